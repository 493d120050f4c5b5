// The Stems workspace's command table: each command reads its states and
// arguments in its fixed order, then answers at once or runs its body on the
// run time.
#include "commands/command_table.hpp"
#include "commands/separate.hpp"

namespace stavel::commands {
namespace {

// The command functions chain these reads with `&&` and do nothing more once one gives false. A
// failed read therefore has to be answered inside `take`, since no command here has an else
// branch.
bool stems_of(shell::Call& call, StemsRef& stems) {
  return take(call, lookup_state<separate::Stems>(call, "stems"), stems);
}
bool scope_of(shell::Call& call, ScopeRef& scope) {
  return take(call, lookup_state<shell::AssetScope>(call, "scope"), scope);
}

// The command function returns without waiting for `work`. A body run this way must own what it
// uses: its shared pointers and strings are passed by value, so they outlive the locals of the
// command function that started it.
void later(shell::Call& call, const asio::any_io_executor& executor, Task<Result<Json>> work) {
  answer_when_done(executor, call.responder, std::move(work));
}

// The reads run left to right and stop at the first failure. With both states absent, the Studio
// is the one reported.
void separation_status_command(shell::Call& call) {
  StudioRef studio;
  StemsRef stems;
  if (studio_of(call, studio) && stems_of(call, stems)) answer(*call.responder, separation_status(*studio, *stems));
}

// Answered directly, not through `later`, so a cancel does not queue on the executor that a
// running separation uses.
void separation_cancel_command(shell::Call& call) {
  StemsRef stems;
  if (stems_of(call, stems)) answer(*call.responder, separation_cancel(*stems));
}

// Needs no Stems state, so listing the models runs on the Studio's executor.
void separation_models_command(shell::Call& call) {
  StudioRef studio;
  if (studio_of(call, studio)) later(call, studio->executor, separation_models(studio));
}

// Stems is read only for its executor; the body gets just the dialogs and the music folder. The
// command still fails when that state is absent.
void choose_song_command(shell::Call& call) {
  std::shared_ptr<CommandPlatform> platform;
  StemsRef stems;
  if (platform_of(call, platform) && stems_of(call, stems))
    later(call, stems->executor, choose_song(platform->dialogs, platform->music_folder));
}

void separate_command(shell::Call& call) {
  StudioRef studio;
  StemsRef stems;
  SeparationRequest request;
  ScopeRef scope;
  const std::function<Result<SeparationRequest>(const Json&)> decode = decode_separation_request;
  // The request is decoded before the scope is looked up, so a bad request is what the caller
  // hears about first. `studio` is copied into the body, not moved: C++ leaves the order of
  // arguments open, and a move could empty the pointer before `studio->executor` is read.
  if (studio_of(call, studio) && stems_of(call, stems) && take(call, read_record(call, "request", decode), request) &&
      scope_of(call, scope))
    later(call, studio->executor, separate_song(studio, stems, scope, std::move(request)));
}

void transcribe_stem_command(shell::Call& call) {
  StudioRef studio;
  StemsRef stems;
  std::string stem, instrument;
  if (studio_of(call, studio) && stems_of(call, stems) && take(call, read_path(call, "stem"), stem) &&
      take(call, read_string(call, "instrument"), instrument))
    later(call, studio->executor, transcribe_stem(studio, stems, std::move(stem), std::move(instrument)));
}

// The platform is read last, after the file list. Only its dialogs and its self-check flag go on
// to the body, not the platform itself.
void mix_stems_command(shell::Call& call) {
  StudioRef studio;
  StemsRef stems;
  std::vector<std::string> files;
  std::shared_ptr<CommandPlatform> platform;
  // The self-check answers the save panel itself.
  if (studio_of(call, studio) && stems_of(call, stems) && take(call, read_path_list(call, "files"), files) &&
      platform_of(call, platform))
    later(call, studio->executor, mix_stems(studio, stems, platform->dialogs, platform->self_check, std::move(files)));
}

// The history commands run on the Stems' own executor and read no Studio.
void separations_command(shell::Call& call) {
  StemsRef stems;
  if (stems_of(call, stems)) later(call, stems->executor, separations(stems));
}

void forget_separation_command(shell::Call& call) {
  StemsRef stems;
  std::string folder;
  if (stems_of(call, stems) && take(call, read_string(call, "folder"), folder))
    later(call, stems->executor, forget_separation(stems, std::move(folder)));
}

// The folder argument is read between the two states, so a bad folder is reported before an absent
// scope.
void open_separation_command(shell::Call& call) {
  StemsRef stems;
  std::string folder;
  ScopeRef scope;
  if (stems_of(call, stems) && take(call, read_string(call, "folder"), folder) && scope_of(call, scope))
    later(call, stems->executor, open_separation(stems, scope, std::move(folder)));
}

void choose_separation_command(shell::Call& call) {
  StemsRef stems;
  ScopeRef scope;
  std::shared_ptr<CommandPlatform> platform;
  if (stems_of(call, stems) && scope_of(call, scope) && platform_of(call, platform))
    later(call, stems->executor, choose_separation(stems, scope, platform->dialogs, platform->music_folder));
}

// The body takes the Studio, the scope, the score and the stem by reference, and all of them hang
// on this function's locals. It has to finish before the function returns, so it is answered at
// once; handing such references to `later` would leave them dangling.
void attach_stem_command(shell::Call& call) {
  StudioRef studio;
  Json score;
  std::string stem;
  ScopeRef scope;
  if (studio_of(call, studio) && take(call, read_value(call, "score"), score) &&
      take(call, read_string(call, "stem"), stem) && scope_of(call, scope))
    answer(*call.responder, attach_stem(*studio, *scope, score, stem));
}

// Answered at once for the same reason: `path` is a local passed by reference, and the revealer is
// borrowed from the platform.
void reveal_in_finder_command(shell::Call& call) {
  StemsRef stems;
  std::string path;
  std::shared_ptr<CommandPlatform> platform;
  if (stems_of(call, stems) && take(call, read_path(call, "path"), path) && platform_of(call, platform))
    answer(*call.responder, reveal_in_finder(*stems, *platform->revealer, path));
}

// Every string is read before any is moved, so a call that lacks `text` starts no work at all.
void new_score_for_stem_command(shell::Call& call) {
  StudioRef studio;
  StemsRef stems;
  std::string stem, name, text;
  if (studio_of(call, studio) && stems_of(call, stems) && take(call, read_path(call, "stem"), stem) &&
      take(call, read_string(call, "name"), name) && take(call, read_string(call, "text"), text))
    later(call, studio->executor, new_score_for_stem(studio, stems, std::move(stem), std::move(name), std::move(text)));
}

}  // namespace

// A command function above is reached only through its entry here, so a new command needs both.
std::span<const shell::CommandEntry> stems_command_table() {
  static constexpr shell::CommandEntry table[] = {
      {"separation_status", &separation_status_command},
      {"separation_cancel", &separation_cancel_command},
      {"separation_models", &separation_models_command},
      {"choose_song", &choose_song_command},
      {"separate", &separate_command},
      {"transcribe_stem", &transcribe_stem_command},
      {"mix_stems", &mix_stems_command},
      {"separations", &separations_command},
      {"forget_separation", &forget_separation_command},
      {"open_separation", &open_separation_command},
      {"choose_separation", &choose_separation_command},
      {"attach_stem", &attach_stem_command},
      {"reveal_in_finder", &reveal_in_finder_command},
      {"new_score_for_stem", &new_score_for_stem_command},
  };
  // The span only points at the entries, so the table must be static; a plain local would be gone
  // when the caller reads it.
  return table;
}

}  // namespace stavel::commands
