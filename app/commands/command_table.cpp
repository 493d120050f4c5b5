// The command tables: each command reads its states and arguments in its
// fixed order, then answers at once or runs its body on the Studio's run time.
#include "commands/command_table.hpp"

#include <cstdlib>
#include <vector>

#include "commands/command_bodies.hpp"
#include "stavel/engrave/point_and_click.hpp"

namespace stavel::commands {

// On false the call has already been answered with the failure, so a caller just returns and must
// not answer again. The handlers chain these steps with && or ||, which stops at the first failure
// and so gives one answer.
bool studio_of(shell::Call& call, StudioRef& studio) {
  return take(call, lookup_state<session::Studio>(call, "studio"), studio);
}

bool platform_of(shell::Call& call, std::shared_ptr<CommandPlatform>& platform) {
  return take(call, lookup_state<CommandPlatform>(call, "platform"), platform);
}

namespace {

// Only the responder goes along with the work, not the call, which the handler has just by
// reference while it runs. The handler returns at once and the answer follows when the task is
// done.
void later(shell::Call& call, const StudioRef& studio, Task<Result<Json>> work) {
  answer_when_done(studio->executor, call.responder, std::move(work));
}

void templates_command(shell::Call& call) { call.responder->ok(templates()); }

void set_dirty_command(shell::Call& call) {
  // The calling window is taken before the Studio and the flag.
  if (!call.page) {
    call.responder->err(std::string(kNotFromAWindow));
    return;
  }
  StudioRef studio;
  std::shared_ptr<CommandPlatform> platform;
  bool dirty = false;
  // The order of the checks decides which failure the page sees: a missing Studio comes before a
  // bad flag, and a bad flag before a missing platform.
  if (!studio_of(call, studio) || !take(call, read_bool(call, "dirty"), dirty) || !platform_of(call, platform)) return;
  answer(*call.responder, set_dirty(studio, platform->window.get(), dirty));
}

void open_link_command(shell::Call& call) {
  Json link;
  // The link is read first, so a call without one is told so before the platform is looked up.
  // Whether the value names a known page is left to open_link.
  if (!take(call, read_value(call, "link"), link)) return;
  std::shared_ptr<CommandPlatform> platform;
  if (platform_of(call, platform)) answer(*call.responder, open_link(*platform->opener, link));
}

// Task commands that take only the Studio.
template <Task<Result<Json>> (*Body)(StudioRef)>
void studio_task(shell::Call& call) {
  // Body is a template argument, not a parameter, so each instantiation is a plain function taking
  // just the call, which the constexpr tables below can point to.
  StudioRef studio;
  // The body takes its own shared pointer by value, which keeps the Studio alive until the task
  // ends.
  if (studio_of(call, studio)) later(call, studio, Body(studio));
}

template <Task<Result<Json>> (*Body)(StudioRef, DialogsRef)>
void dialog_task(shell::Call& call) {
  // The platform is needed here just for its dialogs; the body gets a share in them and not the
  // whole platform.
  StudioRef studio;
  std::shared_ptr<CommandPlatform> platform;
  if (studio_of(call, studio) && platform_of(call, platform)) later(call, studio, Body(studio, platform->dialogs));
}

// Task commands that take the Studio and one argument.
template <Task<Result<Json>> (*Body)(StudioRef, Json)>
void file_task(shell::Call& call, std::string_view key) {
  // The argument is passed on as raw JSON of whatever type the page sent, so the body has to check
  // it: read_file wants an absolute path, for example, while chat_send reads a whole message
  // record.
  StudioRef studio;
  Json file;
  if (studio_of(call, studio) && take(call, read_value(call, key), file))
    later(call, studio, Body(studio, std::move(file)));
}

template <Task<Result<Json>> (*Body)(StudioRef, std::string)>
void text_task(shell::Call& call, std::string_view key) {
  // Unlike file_task, the type is settled here: the body runs only once read_string has given a
  // string.
  StudioRef studio;
  std::string text;
  if (studio_of(call, studio) && take(call, read_string(call, key), text))
    later(call, studio, Body(studio, std::move(text)));
}

// The key is an ordinary argument of the templates, which therefore do not fit the tables' handler
// type; each of these wrappers fixes one body and one key. The key must match the name the page
// sends, "file" for some and "rootFile" for others.
void read_file_command(shell::Call& call) { file_task<&read_file>(call, "file"); }
void show_score_command(shell::Call& call) { file_task<&show_score>(call, "file"); }
void compile_pdf_command(shell::Call& call) { file_task<&compile_pdf>(call, "rootFile"); }
void export_pdf_command(shell::Call& call) { file_task<&export_pdf>(call, "rootFile"); }
void open_recent_command(shell::Call& call) { text_task<&open_recent>(call, "path"); }
void forget_recent_command(shell::Call& call) { text_task<&forget_recent>(call, "path"); }
void playback_setup_command(shell::Call& call) { text_task<&playback_setup>(call, "rootFile"); }

// Task commands that take the Studio, a value and a text.
template <Task<Result<Json>> (*Body)(StudioRef, Json, std::string)>
void value_text_task(shell::Call& call, std::string_view value_key, std::string_view text_key) {
  // The value is read before the text, so when both are missing the failure is about the value.
  // For save_file that means "file" is reported before "text".
  StudioRef studio;
  Json value;
  std::string text;
  if (studio_of(call, studio) && take(call, read_value(call, value_key), value) &&
      take(call, read_string(call, text_key), text))
    later(call, studio, Body(studio, std::move(value), std::move(text)));
}

void save_file_command(shell::Call& call) { value_text_task<&save_file>(call, "file", "text"); }

void new_score_command(shell::Call& call) {
  StudioRef studio;
  std::string id;
  std::shared_ptr<CommandPlatform> platform;
  // The template id is only read as a string here; finding the template is the body's work.
  if (studio_of(call, studio) && take(call, read_string(call, "template"), id) && platform_of(call, platform))
    later(call, studio, new_score(studio, platform->dialogs, std::move(id)));
}

void confirm_reload_command(shell::Call& call) {
  StudioRef studio;
  Json file;
  std::shared_ptr<CommandPlatform> platform;
  // The self_check flag is copied out of the platform when the call arrives, so the task needs no
  // hold on the platform itself.
  if (studio_of(call, studio) && take(call, read_value(call, "file"), file) && platform_of(call, platform))
    later(call, studio, confirm_reload(studio, platform->dialogs, platform->self_check, std::move(file)));
}

void export_midi_command(shell::Call& call) {
  StudioRef studio;
  Json root;
  std::string midi;
  std::vector<MutedPart> muted;
  std::shared_ptr<CommandPlatform> platform;
  // The decoder's result type has to match muted. When it refuses the list, take answers with its
  // reason, so a bad record ends the call before the platform is looked up and before the MIDI
  // text is decoded.
  const std::function<Result<std::vector<MutedPart>>(const Json&)> decode = decode_muted_parts;
  if (studio_of(call, studio) && take(call, read_value(call, "rootFile"), root) &&
      take(call, read_string(call, "midi"), midi) && take(call, read_record(call, "muted", decode), muted) &&
      platform_of(call, platform))
    later(call, studio,
          export_midi(studio, platform->dialogs, platform->self_check, std::move(root), std::move(midi),
                      std::move(muted)));
}

void set_playback_setup_command(shell::Call& call) {
  StudioRef studio;
  std::string root;
  Json setup;
  // The setup stays raw JSON and is handed on unchecked; only rootFile has to be a string at this
  // point.
  if (studio_of(call, studio) && take(call, read_string(call, "rootFile"), root) &&
      take(call, read_value(call, "setup"), setup))
    later(call, studio, set_playback_setup(studio, std::move(root), std::move(setup)));
}

// `edited`: `file` passes as the page sent it, `text` may be null.
void edited_command(shell::Call& call) {
  // Runs inside the call and not as a task, so edits are noted in the order in which the calls are
  // handled. A null text leaves the optional empty, which note_edited_text receives as such.
  StudioRef studio;
  Json file;
  std::optional<std::string> text;
  if (!studio_of(call, studio) || !take(call, read_value(call, "file"), file) ||
      !take(call, read_optional_string(call, "text"), text))
    return;
  studio->live->note_edited_text(studio->path_state, file, std::move(text));
  call.responder->ok(nullptr);
}

void set_live_command(shell::Call& call) {
  StudioRef studio;
  bool on = false;
  // A flag that is missing or of another type is answered as a failure and leaves the preview
  // setting untouched.
  if (!studio_of(call, studio) || !take(call, read_bool(call, "on"), on)) return;
  studio->live->set_live_preview(on);
  call.responder->ok(nullptr);
}

// `reveal_source`: the place a point-and-click link leads to, or null.
void reveal_source_command(shell::Call& call) {
  StudioRef studio;
  Json href;
  // Two outcomes are kept apart: a failed parse answers the call with an error inside take, while
  // a successful one may still leave this empty, and that is a normal answer.
  std::optional<engrave::SourceLocation> place;
  if (!studio_of(call, studio) || !take(call, read_value(call, "href"), href) ||
      !take(call, engrave::parse_textedit_link(studio->path_state, href), place))
    return;
  call.responder->ok(engrave::source_location_json(place));
}

void chat_get_command(shell::Call& call) { file_task<&chat_get>(call, "chatId"); }
void chat_delete_command(shell::Call& call) { file_task<&chat_delete>(call, "chatId"); }
void chat_send_command(shell::Call& call) { file_task<&chat_send>(call, "message"); }
void chat_image_command(shell::Call& call) { text_task<&chat_image>(call, "file"); }

void clipboard_image_command(shell::Call& call) {
  StudioRef studio;
  std::shared_ptr<CommandPlatform> platform;
  // The Studio serves only to supply the executor; the body works on the clipboard alone.
  if (studio_of(call, studio) && platform_of(call, platform)) later(call, studio, clipboard_image(platform->clipboard));
}

// Answers within the call instead of going through later, so a stop does not wait behind work
// queued on the Studio's executor.
void chat_stop_command(shell::Call& call) {
  StudioRef studio;
  Json chat_id;
  if (studio_of(call, studio) && take(call, read_value(call, "chatId"), chat_id))
    answer(*call.responder, chat_stop(studio, chat_id));
}

void choose_agent_command(shell::Call& call) {
  StudioRef studio;
  Json agent;
  std::shared_ptr<CommandPlatform> platform;
  if (studio_of(call, studio) && take(call, read_value(call, "agent"), agent) && platform_of(call, platform))
    later(call, studio, choose_agent(studio, platform->dialogs, std::move(agent)));
}

void set_agent_model_command(shell::Call& call) { value_text_task<&set_agent_model>(call, "agent", "model"); }

void chat_answer_command(shell::Call& call) {
  StudioRef studio;
  Json chat_id, ask_id, decision;
  // The three values are read in a fixed order, so the first one missing is the one reported;
  // their types are left to the agents library.
  if (studio_of(call, studio) && take(call, read_value(call, "chatId"), chat_id) &&
      take(call, read_value(call, "askId"), ask_id) && take(call, read_value(call, "decision"), decision))
    later(call, studio, chat_answer(studio, std::move(chat_id), std::move(ask_id), std::move(decision)));
}

// Needs neither the Studio nor the platform, only the asset scope, to which the font is admitted.
// The folders are worked out afresh and searched on each call, before the handler returns.
void sound_font_command(shell::Call& call) {
  std::shared_ptr<shell::AssetScope> scope;
  if (take(call, lookup_state<shell::AssetScope>(call, "assets"), scope))
    answer(*call.responder, sound_font(*scope, sound_font_folders()));
}

void sound_output_command(shell::Call& call) {
  // The devices folder keeps its default. getenv gives null for an unset variable, the same as the
  // fields' defaults; the pointers refer to the environment's own storage and are used at once,
  // not kept.
  SoundPlaces places;
  places.pulse_server = std::getenv("PULSE_SERVER");
  places.runtime_folder = std::getenv("XDG_RUNTIME_DIR");
  answer(*call.responder, Json(has_sound_output(places)));
}

}  // namespace

std::span<const shell::CommandEntry> session_command_table() {
  // Static storage, so the returned span stays valid after the function ends.
  static constexpr shell::CommandEntry table[] = {
      {"edited", &edited_command},
      {"set_live", &set_live_command},
      {"reveal_source", &reveal_source_command},
  };
  return table;
}

std::span<const shell::CommandEntry> score_command_table() {
  // A row ties the name the page calls to its handler, and a handler without a row cannot be
  // reached through this table. Handlers that need a key or several arguments have a named
  // function; the others instantiate a template in place.
  static constexpr shell::CommandEntry table[] = {
      {"templates", &templates_command},
      {"set_dirty", &set_dirty_command},
      {"open_link", &open_link_command},
      {"open_folder", &dialog_task<&open_folder>},
      {"open_file", &dialog_task<&open_file>},
      {"list_folder", &studio_task<&list_folder>},
      {"read_file", &read_file_command},
      {"save_file", &save_file_command},
      {"new_score", &new_score_command},
      {"show_score", &show_score_command},
      {"page_state", &studio_task<&page_state>},
      {"compile_pdf", &compile_pdf_command},
      {"export_pdf", &export_pdf_command},
      {"export_midi", &export_midi_command},
      {"confirm_reload", &confirm_reload_command},
      {"lilypond_status", &studio_task<&lilypond_status>},
      {"choose_lilypond", &dialog_task<&choose_lilypond>},
      {"open_sample", &studio_task<&open_sample>},
      {"recent_list", &studio_task<&recent_list>},
      {"open_recent", &open_recent_command},
      {"forget_recent", &forget_recent_command},
      {"clear_recent", &studio_task<&clear_recent>},
      {"playback_setup", &playback_setup_command},
      {"set_playback_setup", &set_playback_setup_command},
      {"agent_status", &studio_task<&agent_status>},
      {"choose_agent", &choose_agent_command},
      {"set_agent_model", &set_agent_model_command},
      {"chat_list", &studio_task<&chat_list>},
      {"chat_get", &chat_get_command},
      {"chat_delete", &chat_delete_command},
      {"chat_image", &chat_image_command},
      {"clipboard_image", &clipboard_image_command},
      {"chat_stop", &chat_stop_command},
      {"chat_send", &chat_send_command},
      {"chat_answer", &chat_answer_command},
      {"sound_font", &sound_font_command},
      {"sound_output", &sound_output_command},
  };
  return table;
}

}  // namespace stavel::commands
