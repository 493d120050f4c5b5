/*
 * Separates songs into stems, mixes and transcribes them, and reopens earlier separations by
 * running command-line tools through uv. A command finds uv and a project, then runs either a
 * one-shot tool through run_collected or a job through run_tool_job, whose events go on to the
 * studio. allow_stem_folder makes a folder of stems playable and enters it in stems.allowed.
 * Transcribing, mixing, revealing and starting a score from a stem check their paths against that
 * list, so a folder has to be separated or opened first. The history in stems keeps the
 * separations that can be listed, opened again or forgotten.
 */
#include "commands/separate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "commands/support.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/files.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/engrave/score_path.hpp"
#include "stavel/shell/command.hpp"

namespace stavel::commands {
namespace {

using separate::Output;
using separate::Separation;

// stat follows links, so a link to a regular file counts; a path that cannot be examined is simply
// false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves links and dots, and gives none when the path does not exist. The folder comparisons
// below rest on this form, because two spellings of one folder compare equal only once resolved.
std::optional<std::string> canonical(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

std::string parent_of(const std::string& path) { return base::parent_or_root(path); }

// A path the page gets back must be UTF-8.
Result<Json> path_result(const std::string& path) {
  if (!base::is_valid_utf8(path)) return fail(session::kInvalidUtf8Path);
  return Json(path);
}

// The search path is read once, so the value that finds uv is the one stored in the project.
Result<separate::UvProject> uv_project(session::Studio& studio, std::string root) {
  const std::string search_path = studio.child_path->get();
  auto uv = separate::find_uv(search_path, separate::home_variable());
  if (!uv) return fail(std::move(uv).error());
  return separate::UvProject{std::move(*uv), std::move(root), search_path};
}

Json separation_result(const Separation& entry) { return separate::separation_json(entry); }

// The dumped text is thrown away: dump throws on a string that is not UTF-8, and trying it here
// turns that into a readable reason before the answer leaves.
Result<Json> separation_answer(const Separation& entry) {
  Json out = separation_result(entry);
  // Strings from the file system may not be UTF-8.
  try {
    (void)out.dump();
  } catch (const Json::exception&) {
    return fail(session::kInvalidUtf8Path);
  }
  return out;
}

// A tool's arguments, made outside the coroutines: g++ 12 mishandles an
// initializer list's strings in a coroutine frame.
std::vector<std::string> words(std::initializer_list<std::string_view> list) {
  // The strings are copied, so the views need to last only for the call.
  return std::vector<std::string>(list.begin(), list.end());
}

// Runs a one-shot tool and collects its output whole.
Task<Result<base::ChildOutput>> run_collected(const separate::UvProject& project,
                                              const std::vector<std::string>& args) {
  // Both streams are collected: stdout holds the answer, and stderr goes into the failure text the
  // callers build.
  base::ChildSpec spec = separate::uv_command(project, "rendlo", args);
  spec.stdout_mode = base::Stdio::Pipe;
  spec.stderr_mode = base::Stdio::Pipe;
  const auto ex = co_await asio::this_coro::executor;
  auto child = base::Child::spawn(ex, spec);
  if (!child) co_return fail("uv did not start: " + child.error().text);
  auto output = co_await base::collect_output(*child, std::chrono::milliseconds(0), nullptr);
  if (!output) co_return fail("uv did not start: " + output.error().text);
  // A tool that ran and failed still counts as a result here. separation_models judges the exit
  // status at once, mix_stems only after looking for a done or error line.
  co_return std::move(*output);
}

// Adopting a folder: admitted, then recorded; a failed save is only printed.
Task<Result<Unit>> adopt_separated_folder(StemsRef stems, ScopeRef scope, Separation entry) {
  // Admission comes first, so a folder that fails the check does not enter the history.
  if (auto allowed = allow_stem_folder(*stems, *scope, entry.folder, entry.outputs); !allowed) co_return allowed;
  auto recorded = co_await stems->history.record(std::move(entry));
  if (!recorded) base::log::warning("separation: " + recorded.error());
  co_return Unit{};
}

// The whole output as one JSON value, or the reader's reason with its line and column.
Result<Json> model_list(const std::string& out) {
  auto list = base::parse_json(out);
  if (!list) return fail("rendlo listed its models unreadably: " + list.error());
  return list;
}

// A done line names the folder the tool wrote: only one beside the song and
// named after it is the song's, so no line can make another folder playable.
Result<Unit> check_song_stems_folder(const std::string& song, const std::string& folder) {
  // Both folders are resolved before they are compared, so a link or ".." in the tool's line
  // cannot make a distant folder look like a neighbour.
  const auto song_folder = canonical(parent_of(song));
  const auto stems_folder = canonical(folder);
  std::string song_name(base::file_name(song).value_or(""));
  // For "/music/Song.mp3" the name becomes "Song", so "/music/Song (karaoke)" passes and
  // "/music/Other" does not. With dot > 0 a name such as ".song" stays whole instead of becoming
  // empty; an empty name is refused below, since every folder name would start with it.
  if (const auto dot = song_name.rfind('.'); dot != std::string::npos && dot > 0) song_name.resize(dot);
  const std::string_view name = stems_folder ? base::file_name(*stems_folder).value_or("") : "";
  if (!song_folder || !stems_folder || parent_of(*stems_folder) != *song_folder || song_name.empty() ||
      !name.starts_with(song_name))
    return fail(folder + " is not the folder of the song's stems.");
  return Unit{};
}

// Without dots or slashes in the allowed set, a name can neither lead out of the stem's folder nor
// bring its own extension. "Take 2" passes; "-x", "a/b" and an empty name do not.
bool is_score_name(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

// All or nothing: one output that is missing, is not audio or lies elsewhere refuses the whole
// folder, and then neither scope nor stems.allowed changes. An empty list is refused too.
Result<Unit> allow_stem_folder(separate::Stems& stems, shell::AssetScope& scope, const std::string& folder,
                               const std::vector<Output>& outputs) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(folder, error);
  if (error) return fail(folder + ": " + base::IoError::from_errno(error.value()).text);
  const std::string canonical_folder = resolved.string();
  // Only a folder that holds the stems it is said to hold becomes playable.
  bool holds = is_folder(canonical_folder) && !outputs.empty();
  for (const Output& o : outputs) {
    auto stem = canonical(o.path);
    // The parent is taken from the resolved stem, so a link in the folder that points to a file
    // elsewhere fails here.
    holds = holds && stem && separate::is_audio_file_name(*stem) && is_regular(*stem) &&
            parent_of(*stem) == canonical_folder;
  }
  if (!holds) return fail(folder + " is not a folder of the stems it names.");
  // The two lists are kept in step: scope makes the folder playable, and stems.allowed is what
  // later commands check their paths against. Both get the resolved folder.
  scope.admit_folder(canonical_folder);
  stems.allowed.add(canonical_folder);
  return Unit{};
}

// uv first: without it no tool runs, whichever project is found.
Result<separate::UvProject> locate_separation_tools(session::Studio& studio) {
  // This lookup only settles which error comes first; uv_project looks uv up again when it fills
  // the project.
  auto uv = separate::find_uv(studio.child_path->get(), separate::home_variable());
  if (!uv) return fail(std::move(uv).error());
  auto root = separate::separation_root();
  if (!root) return fail(std::move(root).error());
  return uv_project(studio, std::move(root->path));
}

Result<Json> separation_status(session::Studio& studio, separate::Stems& stems) {
  // A missing tool is no failure here. Whatever was found is reported, the reason for a gap goes
  // into "problem", and the page still learns whether a separation is running.
  auto root = separate::separation_root();
  auto uv = separate::find_uv(studio.child_path->get(), separate::home_variable());
  Json out = Json::object();
  if (root) {
    if (!base::is_valid_utf8(root->path)) return fail(session::kInvalidUtf8Path);
    out["root"] = Json{{"path", root->path}, {"source", separate::root_source_name(root->source)}};
  }
  if (uv) {
    if (!base::is_valid_utf8(*uv)) return fail(session::kInvalidUtf8Path);
    out["uv"] = *uv;
  }
  // One problem is told at a time, uv's first, in the same order as locate_separation_tools fails.
  if (!uv)
    out["problem"] = uv.error();
  else if (!root)
    out["problem"] = root.error();
  out["running"] = stems.separation.is_running();
  return out;
}

Result<Json> separation_cancel(separate::Stems& stems) { return Json(stems.separation.cancel()); }

Task<Result<Json>> separation_models(StudioRef studio) {
  auto project = locate_separation_tools(*studio);
  if (!project) co_return fail(std::move(project).error());
  // Filled with push_back, so that no initializer list of strings lands in the coroutine frame.
  std::vector<std::string> args;
  args.push_back("models");
  auto ran = co_await run_collected(*project, args);
  if (!ran) co_return fail(std::move(ran).error());
  // The status is judged before the output is parsed, so a failed run is explained by its stderr
  // and not as an unreadable model list.
  if (!ran->status.success())
    co_return fail(separate::tool_failure_text("rendlo", base::lossy_utf8(ran->err), ran->status));
  co_return model_list(ran->out);
}

Task<Result<Json>> choose_song(DialogsRef dialogs, std::optional<std::string> music_folder) {
  shell::OpenPanelRequest request;
  request.title = "Choose a Song";
  request.prompt = "Choose";
  request.directory = std::move(music_folder);
  request.choose_files = true;
  request.choose_directories = false;
  request.file_types = separate::song_file_types();
  auto chosen = co_await dialogs->open_panel(std::move(request));
  if (!chosen) co_return fail(std::move(chosen).error());
  // There are two layers: the result fails when the dialog failed, while the optional is empty
  // when the user cancelled, which answers null and is no error.
  if (!*chosen) co_return Json(nullptr);
  co_return path_result(**chosen);
}

// The three strings are required and tested in table order, so the first one missing or of the
// wrong type gives the reason. Only their types are settled here; separate_song checks what they
// say.
Result<SeparationRequest> decode_separation_request(const Json& value) {
  if (!value.is_object()) return fail(shell::wrong_type_reason(value, "struct Request"));
  SeparationRequest request;
  const std::pair<const char*, std::string*> fields[] = {
      {"input", &request.input}, {"model", &request.model}, {"format", &request.format}};
  for (auto [key, into] : fields) {
    if (!value.contains(key)) return fail("missing field `" + std::string(key) + "`");
    if (!value[key].is_string()) return fail(shell::wrong_type_reason(value[key], "a string"));
    *into = value[key].get<std::string>();
  }
  // An absent overlap and a null one both leave it unset, and separate_song then passes no
  // --overlap.
  if (value.contains("overlap") && !value["overlap"].is_null()) {
    const Json& overlap = value["overlap"];
    // Negative numbers and fractions such as 2.5 are refused. 4294967295 is the largest value
    // accepted; the range test has to come before the cast, which would turn 4294967296 into 0.
    if (!overlap.is_number_unsigned() || overlap.get<std::uint64_t>() > 0xFFFFFFFFu)
      return fail(shell::wrong_type_reason(overlap, "u32"));
    request.overlap = static_cast<std::uint32_t>(overlap.get<std::uint64_t>());
  }
  return request;
}

// The outcome arrives in two steps. While the tool runs, on_event sees the done line, admits the
// folder and leaves a record in pending; once the job has ended, that record goes into the history
// and the folder is the answer.
Task<Result<Json>> separate_song(StudioRef studio, StemsRef stems, ScopeRef scope, SeparationRequest request) {
  auto project = locate_separation_tools(*studio);
  if (!project) co_return fail(std::move(project).error());
  const std::string& input = request.input;
  if (input.empty() || input.front() != '/' || !is_regular(input)) co_return fail(input + " is not a song file.");
  std::vector<std::string> args = words({"separate", input, "--model", request.model});
  // The model reaches the tool's command line as the caller sent it, so it has to pass this check
  // before the job starts. The format below is held to the same rule.
  if (auto checked = separate::check_tool_word("model", request.model); !checked)
    co_return fail(std::move(checked).error());
  if (request.overlap) {
    args.push_back("--overlap");
    args.push_back(std::to_string(*request.overlap));
  }
  args.push_back("--format");
  args.push_back(request.format);
  if (auto checked = separate::check_tool_word("format", request.format); !checked)
    co_return fail(std::move(checked).error());

  // Shared, because the callback fills it and the coroutine empties it after the job; guarded, so
  // neither depends on the thread the other runs on.
  auto pending = std::make_shared<base::Guarded<std::optional<Separation>>>();
  separate::ToolEvents on_event = [studio, stems, scope, pending, input](const Json& value, std::string_view line) {
    if (value.is_object() && value.value("event", Json()) == "done") {
      std::optional<Separation> record;
      const Json& folder = value.contains("folder") ? value["folder"] : Json();
      const std::string path = folder.is_string() ? folder.get<std::string>() : std::string();
      auto songs = check_song_stems_folder(input, path);
      // Only a warning: the job goes on and its folder can still be the answer, but the folder is
      // neither admitted nor recorded.
      if (folder.is_string() && !songs) base::log::warning("separation: the stems cannot be played: " + songs.error());
      if (folder.is_string() && songs) {
        // Read again with repeated keys marked: a repeated member spoils the list.
        auto marked = base::parse_json_marking_repeats(line);
        std::optional<std::vector<Output>> outputs;
        if (marked && marked->is_object() && marked->contains("outputs"))
          outputs = separate::outputs_from_json((*marked)["outputs"]);
        // An unreadable list is handed on as an empty one, which allow_stem_folder refuses. The
        // folder then stays out of the allowed list and, with outputs unset, out of the history.
        auto allowed = allow_stem_folder(*stems, *scope, path, outputs ? *outputs : std::vector<Output>{});
        if (!allowed) base::log::warning("separation: the stems cannot be played: " + allowed.error());
        // A folder that was refused just above is still recorded when its list could be read;
        // open_separation repeats the check before it admits the folder.
        if (outputs) {
          std::optional<double> seconds;
          if (value.contains("seconds") && value["seconds"].is_number()) seconds = value["seconds"].get<double>();
          record = Separation{path, std::move(*outputs), seconds, separate::now_in_milliseconds()};
        }
      }
      // Stored even when record is empty, so a later done line replaces what an earlier one left.
      pending->with([&](std::optional<Separation>& p) { p = std::move(record); });
    }
    // Sent after the admission, so a page that loads the stems on the done event finds their
    // folder already admitted. Events other than done are passed on as well.
    studio->emit(session::studio_event::Separation{value});
  };
  auto done = co_await separate::run_tool_job(separate::kSeparationJob, stems->separation, std::move(*project),
                                              std::move(args), std::move(on_event));
  if (!done) co_return fail(std::move(done).error());
  const Json folder = done->contains("folder") ? (*done)["folder"] : Json();
  if (!folder.is_string()) co_return fail("The separation finished without its folder.");
  // The record is taken out under the guard and none left in its place, so the awaited write to
  // the history happens outside the guard.
  auto record = pending->with([](std::optional<Separation>& p) { return std::exchange(p, std::nullopt); });
  if (record) {
    // A history that cannot be saved does not undo the separation, so the failure is logged and
    // the folder still answered.
    auto recorded = co_await stems->history.record(std::move(*record));
    if (!recorded) base::log::warning("separation: " + recorded.error());
  }
  co_return folder;
}

Task<Result<Json>> transcribe_stem(StudioRef studio, StemsRef stems, std::string stem, std::string instrument) {
  // From here on the path returned by the check is used, not the text the caller sent.
  auto checked = stems->allowed.check(stem);
  if (!checked) co_return fail(std::move(checked).error());
  const std::string path = std::move(*checked);
  if (auto uv = separate::find_uv(studio->child_path->get(), separate::home_variable()); !uv)
    co_return fail(std::move(uv).error());
  // Transcription has a project root of its own, so locate_separation_tools does not serve here.
  // uv is tested above it to keep the same order of errors.
  auto root = separate::transcription_root();
  if (!root) co_return fail(std::move(root).error());
  auto project = uv_project(*studio, std::move(*root));
  if (!project) co_return fail(std::move(project).error());
  if (path.empty() || path.front() != '/' || !is_regular(path)) co_return fail(path + " is not a stem.");
  if (auto word = separate::check_tool_word("instrument", instrument); !word) co_return fail(std::move(word).error());
  std::vector<std::string> args = words({"transcribe", path, "--instrument", instrument});
  // Named, not a temporary of the await: g++ 12 destroys such a lambda twice.
  separate::ToolEvents on_event = [studio](const Json& value, std::string_view) {
    studio->emit(session::studio_event::Transcription{value});
  };
  auto done = co_await separate::run_tool_job(separate::kTranscriptionJob, stems->transcription, std::move(*project),
                                              std::move(args), std::move(on_event));
  if (!done) co_return fail(std::move(done).error());
  // The notes must be an object because the warnings are added to it as a member below; indexing
  // an array or a string by key would throw.
  if (!done->contains("transcription") || !(*done)["transcription"].is_object())
    co_return fail("The transcription finished without its notes.");
  Json answer = (*done)["transcription"];
  // In the done line the warnings stand beside the notes; they are put inside so that the page
  // gets one value. Anything but an array is left out.
  if (done->contains("warnings") && (*done)["warnings"].is_array()) answer["warnings"] = (*done)["warnings"];
  co_return answer;
}

Task<Result<Json>> mix_stems(StudioRef studio, StemsRef stems, DialogsRef dialogs, bool self_check,
                             std::vector<std::string> files) {
  std::vector<std::string> canonical_stems;
  // Each file has to pass before a panel opens or a tool runs, so one refused stem ends the whole
  // mix.
  for (const std::string& file : files) {
    auto checked = stems->allowed.check(file);
    if (!checked) co_return fail(std::move(checked).error());
    canonical_stems.push_back(std::move(*checked));
  }
  if (canonical_stems.empty()) co_return fail("No stems to mix.");
  // The folder and the title come from the first stem alone, wherever the others lie.
  const std::string folder = parent_of(canonical_stems.front());
  const std::string proposed = separate::song_title(folder) + " - mix.wav";
  std::string output;
  // With self_check no panel opens, and the mix goes beside the first stem under the proposed
  // name.
  if (self_check) {
    output = base::join_path(folder, proposed);
  } else {
    shell::SavePanelRequest request;
    request.title = "Export Mix";
    request.prompt = "Export";
    request.file_types = words({"wav", "flac", "mp3"});
    request.directory = folder;
    request.file_name = proposed;
    auto chosen = co_await dialogs->save_panel(std::move(request));
    if (!chosen) co_return fail(std::move(chosen).error());
    if (!*chosen) co_return Json(nullptr);
    output = (*chosen)->path;
  }
  // Looked for after the panel, so cancelling answers null even when uv is missing.
  auto project = locate_separation_tools(*studio);
  if (!project) co_return fail(std::move(project).error());
  std::vector<std::string> args = words({"mix", "--output", output});
  for (const std::string& s : canonical_stems) {
    // The stems follow as plain arguments, and the leading slash keeps any of them from being read
    // as an option.
    if (s.empty() || s.front() != '/') co_return fail(s + " is not an absolute path.");
    args.push_back(s);
  }
  if (output.empty() || output.front() != '/') co_return fail(output + " is not an absolute path.");
  auto ran = co_await run_collected(*project, args);
  if (!ran) co_return fail(std::move(ran).error());
  // The done or error line wherever it comes: a tool may report progress first.
  const std::string out = base::lossy_utf8(ran->out);
  // The first done or error line decides, whatever the exit status; stderr and the status are used
  // only when neither line appears.
  for (std::string_view line : separate::split_tool_lines(out)) {
    auto value = separate::parse_tool_line(line);
    // Lines that are not JSON objects are passed over, so stray text on stdout does not fail the
    // mix.
    if (!value || !value->is_object()) continue;
    const Json event = value->value("event", Json());
    if (event == "done") {
      // The path the tool reports wins over the one it was asked to write; output is the answer
      // only when no path can be read.
      const Json outputs = value->value("outputs", Json());
      if (outputs.is_array() && !outputs.empty() && outputs[0].is_object() && outputs[0].contains("path") &&
          outputs[0]["path"].is_string())
        co_return outputs[0]["path"];
      co_return path_result(output);
    }
    if (event == "error") {
      const Json message = value->value("message", Json());
      co_return fail(message.is_string() ? message.get<std::string>() : std::string("The mix failed."));
    }
  }
  co_return fail(separate::tool_failure_text("rendlo", base::lossy_utf8(ran->err), ran->status));
}

Task<Result<Json>> separations(StemsRef stems) {
  // The loop walks a list of its own, so the history may change during the awaits below.
  const auto list = co_await stems->history.copy();
  Json out = Json::array();
  for (const Separation& entry : list) {
    // One folder after the other, on the blocking pool.
    // By reference: g++ 12 destroys a lambda's own captures twice across this await.
    const std::string& folder = entry.folder;
    const bool exists = co_await base::on_blocking([&folder] { return is_folder(folder); });
    Json item = separation_result(entry);
    // A folder that is gone stays in the list with exists false; open_separation gives the reason
    // when it is chosen.
    item["exists"] = exists;
    out.push_back(std::move(item));
  }
  co_return out;
}

Task<Result<Json>> forget_separation(StemsRef stems, std::string folder) {
  auto forgot = co_await stems->history.forget(std::move(folder));
  if (!forgot) co_return fail(std::move(forgot).error());
  co_return Json(nullptr);
}

Task<Result<Json>> open_separation(StemsRef stems, ScopeRef scope, std::string folder) {
  auto found = co_await stems->history.find(folder);
  if (!found) co_return fail(folder + " is not among the separated songs.");
  if (!is_folder(found->folder))
    co_return fail(found->folder +
                   " is no longer there. It was moved, renamed or deleted, or its disk is not connected.");
  std::vector<Output> outputs;
  for (const Output& o : found->outputs)
    if (is_regular(o.path)) outputs.push_back(o);
  // Recorded stems that have since vanished are dropped: with one of four missing, three are
  // opened. Only when none is left is the folder itself listed, which can pick up stems under new
  // names.
  if (outputs.empty()) {
    auto listed = separate::stems_in_folder(found->folder);
    if (!listed) co_return fail(std::move(listed).error());
    outputs = std::move(*listed);
  }
  // Built from the stems found now, so adopting it records the current list, while seconds and
  // opened are carried over from the old entry.
  Separation opened{found->folder, std::move(outputs), found->seconds, found->opened};
  if (auto adopted = co_await adopt_separated_folder(stems, scope, opened); !adopted)
    co_return fail(std::move(adopted).error());
  co_return separation_answer(opened);
}

Task<Result<Json>> choose_separation(StemsRef stems, ScopeRef scope, DialogsRef dialogs,
                                     std::optional<std::string> music_folder) {
  shell::OpenPanelRequest request;
  request.title = "Open Stems";
  request.message = "Choose a folder of stems, such as \u201cSong (karaoke)\u201d.";
  request.prompt = "Open";
  request.directory = std::move(music_folder);
  request.choose_files = false;
  request.choose_directories = true;
  auto chosen = co_await dialogs->open_panel(std::move(request));
  if (!chosen) co_return fail(std::move(chosen).error());
  if (!*chosen) co_return Json(nullptr);
  auto listed = separate::stems_in_folder(**chosen);
  if (!listed) co_return fail(std::move(listed).error());
  // A folder picked by hand has no done line to take seconds from, so they stay unset.
  Separation entry{base::lossy_utf8(**chosen), std::move(*listed), std::nullopt, 0};
  if (auto adopted = co_await adopt_separated_folder(stems, scope, entry); !adopted)
    co_return fail(std::move(adopted).error());
  co_return separation_answer(entry);
}

Result<Json> attach_stem(session::Studio& studio, shell::AssetScope& scope, const Json& score,
                         const std::string& stem) {
  auto checked = engrave::require_absolute_path(studio.path_state, score);
  if (!checked) return fail(std::move(checked).error());
  // One text serves the refusals below, so the answer does not tell which test failed.
  const std::string refused = stem + " is not a stem beside " + *checked + ".";
  // The stem must be a bare name: a separator or ".." could lead out of the score's folder, and
  // "." names the folder itself.
  if (stem.empty() || stem == "." || stem == ".." || stem.find_first_of("/\\") != std::string::npos)
    return fail(refused);
  auto folder = canonical(parent_of(*checked));
  if (!folder) return fail(refused);
  auto file = canonical(base::join_path(*folder, stem));
  // A link that leads out of the score's folder is no stem beside it.
  if (!file || !separate::is_audio_file_name(*file) || !is_regular(*file) || parent_of(*file) != *folder)
    return fail(refused);
  // Only this file is admitted, not its folder, and stems.allowed is left alone. Attaching a stem
  // makes it playable but does not by itself open it to the commands that check that list.
  scope.admit_file(*file);
  return path_result(*file);
}

Result<Json> reveal_in_finder(separate::Stems& stems, Revealer& revealer, const std::string& path) {
  auto checked = stems.allowed.check(path);
  if (!checked) return fail(std::move(checked).error());
  // The file manager gets the path the check returned, not the one the caller sent.
  if (auto shown = revealer.reveal(*checked); !shown) return fail(std::move(shown).error());
  return Json(nullptr);
}

Task<Result<Json>> new_score_for_stem(StudioRef studio, StemsRef stems, std::string stem, std::string name,
                                      std::string text) {
  auto checked = stems->allowed.check(stem);
  if (!checked) co_return fail(std::move(checked).error());
  const std::string path = std::move(*checked);
  if (path == "/" || !is_regular(path)) co_return fail(path + " is not a stem.");
  if (!is_score_name(name)) co_return fail("\u201c" + name + "\u201d cannot name a score.");
  const std::string file = engrave::create_new_score_file(parent_of(path), name, ".ly");
  auto written = co_await base::on_blocking([&file, &text]() -> base::IoResult<Unit> {
    // Never over an existing file: a name taken meanwhile fails instead.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail(base::IoError::last());
    std::string_view rest = text;
    // write may take fewer bytes than it is offered: with 10 left and 4 taken, the next round
    // offers the remaining 6. A call interrupted by a signal before writing anything is simply
    // repeated.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::IoError::last());
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because some write errors show only at close. release gives up ownership
    // first, so the descriptor is not closed a second time when fd is destroyed.
    if (::close(fd.release()) != 0) return fail(base::IoError::last());
    return Unit{};
  });
  if (!written) co_return fail(file + ": " + written.error().text);
  co_return co_await open_path_result(studio, file, true);
}

}  // namespace stavel::commands
