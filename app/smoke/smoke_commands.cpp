/*
 * Lets the page of a self-check run drive the program and report back: it asks for the scratch
 * project, triggers menu commands and file drops, logs, works on files and ends the run. Each
 * handler first fetches the shared Smoke state, then has project_of refuse the call when there is
 * no scratch folder, as in a normal run. The list, read and write handlers start a coroutine that
 * passes the path through smoke_confined_path before touching the file, and answer when it is
 * done; the others answer before they return.
 */
#include "smoke/smoke_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "smoke/smoke_scripts.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::smoke {
namespace {

// With a song set, the whole folder that holds it is allowed: /a/b/song.wav also admits
// /a/b/other.wav. Without one, only the project and the profile count.
bool inside_any(const SmokeFolder& folder, std::string_view path) {
  if (base::path_is_inside(folder.folder, path) || base::path_is_inside(folder.profile, path)) return true;
  if (!folder.song) return false;
  auto song_folder = base::parent_path(*folder.song);
  return song_folder && base::path_is_inside(*song_folder, path);
}

// The self-check's project, or the refusal already answered.
const SmokeFolder* project_of(shell::Call& call, const Smoke& smoke) {
  // setup_app registers a Smoke in normal runs too, so finding the state proves nothing; the empty
  // folder is what marks a normal run. The pointer returned points into smoke, so the caller must
  // keep its shared_ptr while using it.
  if (!smoke.folder) call.responder->err(kOnlyInSmokeTest);
  return smoke.folder ? &*smoke.folder : nullptr;
}

bool smoke_of(shell::Call& call, std::shared_ptr<Smoke>& smoke) {
  return take(call, lookup_state<Smoke>(call, "state"), smoke);
}

// The responder is handed on with the work, so the answer can come after the handler has returned.
void answer_in_task(shell::Call& call, const Smoke& smoke, Task<Result<Json>> work) {
  answer_when_done(smoke.executor, call.responder, std::move(work));
}

// The lambda holds references to project and path. Both are by-value parameters kept in the
// coroutine's frame, so they outlive the job being awaited.
Task<Result<std::string>> confined(SmokeFolder project, std::string path) {
  auto check = [&] { return smoke_confined_path(project, path); };
  auto pending = base::on_blocking(check);
  co_return co_await std::move(pending);
}

Task<Result<Json>> list_task(SmokeFolder project, std::string dir) {
  auto checked = confined(std::move(project), std::move(dir));
  CO_TRY(const std::string path, co_await std::move(checked));
  auto listing = engrave::list_folder_names(path);
  auto names = co_await std::move(listing);
  if (!names) co_return fail(std::move(names).error().text);
  co_return Json(std::move(*names));
}

// A file that can't be read answers null rather than an error, so the page can poll for one not
// yet written. A refused path is still an error.
Task<Result<Json>> read_task(SmokeFolder project, std::string file) {
  auto checked = confined(std::move(project), std::move(file));
  CO_TRY(const std::string path, co_await std::move(checked));
  auto read = [&] { return base::read_file_bytes(path); };
  auto pending = base::on_blocking(read);
  auto bytes = co_await std::move(pending);
  if (!bytes) co_return Json(nullptr);
  co_return Json(base::lossy_utf8(*bytes));
}

Task<Result<Json>> write_task(SmokeFolder project, std::string file, std::string text) {
  auto checked = confined(std::move(project), std::move(file));
  CO_TRY(const std::string path, co_await std::move(checked));
  auto write = [&] { return base::write_file_bytes(path, text); };
  auto pending = base::on_blocking(write);
  auto written = co_await std::move(pending);
  if (!written) co_return fail(std::move(written).error().text);
  co_return Json(nullptr);
}

void write_line(std::FILE* stream, std::string line) {
  // The newline joins the text before the lock is taken, so a single fwrite carries the complete
  // line.
  line += '\n';
  // One write under the stream's lock: lines of other threads never cut in.
  flockfile(stream);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

Result<std::string> smoke_confined_path(const SmokeFolder& folder, std::string_view path) {
  const std::string outside = std::string(path) + " is outside the smoke test's folders.";
  if (!path.starts_with('/')) return fail(outside);
  std::string normal = base::normalize_path(path);
  // The path as spelled is tested here, and the place it really leads to in the loop below. A link
  // inside the project that points out of it passes this test and fails the later one.
  if (!inside_any(folder, normal)) return fail(outside);
  // Where it really leads: the path itself, else the nearest folder above it
  // that exists. A link that points nowhere is not followed.
  struct stat st;
  // For such a link realpath would report ENOENT and the loop would move on to the parent folder,
  // which is inside; a write could then create the link's target elsewhere.
  if (::lstat(normal.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(normal.c_str(), &st) != 0)
    return fail(outside);
  std::string probe = normal;
  // Example: for /p/new/a.ly with only /p existing, realpath fails with ENOENT on the file and on
  // /p/new, then resolves /p, and that result is tested.
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(probe.c_str(), real)) {
      if (!inside_any(folder, real)) return fail(outside);
      break;
    }
    // Saved at once, because the calls that follow may change errno.
    const int error = errno;
    auto parent = base::parent_path(probe);
    // Any other failure is left to the file work, which reports it.
    if (error != ENOENT || !parent) break;
    probe = std::move(*parent);
  }
  // The normalized path is returned, not the resolved one, which may cover just an existing folder
  // above the file.
  return normal;
}

void smoke_folder_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  if (!smoke_of(call, smoke)) return;
  const SmokeFolder* project = project_of(call, *smoke);
  if (!project) return;
  Json answer = Json::object();
  answer["folder"] = project->folder;
  answer["score"] = project->score;
  answer["profile"] = project->profile;
  answer["song"] = project->song ? Json(*project->song) : Json(nullptr);
  call.responder->ok(std::move(answer));
}

void smoke_menu_command(shell::Call& call) {
  std::shared_ptr<session::Studio> studio;
  std::shared_ptr<Smoke> smoke;
  std::string command;
  // The chain stops at the first failure, so project_of sends its refusal only after the earlier
  // steps have succeeded.
  if (!take(call, lookup_state<session::Studio>(call, "studio"), studio) || !smoke_of(call, smoke) ||
      !take(call, read_string(call, "command"), command) || !project_of(call, *smoke))
    return;
  studio->emit(session::studio_event::Command{std::move(command)});
  call.responder->ok(nullptr);
}

void smoke_drop_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  std::vector<std::string> paths;
  if (!smoke_of(call, smoke) || !take(call, read_path_list(call, "paths"), paths) || !project_of(call, *smoke)) return;
  if (!call.page) return call.responder->err("The page that called is gone.");
  auto sent = call.page->run_script(file_drop_script(paths));
  if (!sent) return call.responder->err(sent.error());
  call.responder->ok(nullptr);
}

void smoke_log_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  std::string level, message;
  if (!smoke_of(call, smoke) || !take(call, read_string(call, "level"), level) ||
      !take(call, read_string(call, "message"), message) || !project_of(call, *smoke))
    return;
  // Page messages go to stderr, apart from the final report, which smoke_done_command prints on
  // stdout.
  write_line(stderr, "page " + level + ": " + message);
  call.responder->ok(nullptr);
}

void smoke_done_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  bool ok = false;
  std::string report;
  if (!smoke_of(call, smoke) || !take(call, read_bool(call, "ok"), ok) ||
      !take(call, read_string(call, "report"), report) || !project_of(call, *smoke))
    return;
  write_line(stdout, std::move(report));
  call.responder->ok(nullptr);
  // Comes last, so the report is flushed and the call answered before the exit is requested. A 0
  // can still become 1 in exit_handling, when scratch folders are left behind.
  if (smoke->request_exit) smoke->request_exit(ok ? 0 : 1);
}

void smoke_list_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  std::string dir;
  if (!smoke_of(call, smoke) || !take(call, read_path(call, "dir"), dir)) return;
  if (const SmokeFolder* project = project_of(call, *smoke))
    answer_in_task(call, *smoke, list_task(*project, std::move(dir)));
}

void smoke_read_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  std::string file;
  if (!smoke_of(call, smoke) || !take(call, read_path(call, "file"), file)) return;
  if (const SmokeFolder* project = project_of(call, *smoke))
    answer_in_task(call, *smoke, read_task(*project, std::move(file)));
}

void smoke_write_command(shell::Call& call) {
  std::shared_ptr<Smoke> smoke;
  std::string file, text;
  if (!smoke_of(call, smoke) || !take(call, read_path(call, "file"), file) ||
      !take(call, read_string(call, "text"), text))
    return;
  if (const SmokeFolder* project = project_of(call, *smoke))
    answer_in_task(call, *smoke, write_task(*project, std::move(file), std::move(text)));
}

std::span<const shell::CommandEntry> smoke_command_table() {
  // Static, because the returned span only refers to the table and must stay valid after the call.
  static constexpr shell::CommandEntry table[] = {
      {"smoke_folder", &smoke_folder_command}, {"smoke_menu", &smoke_menu_command},
      {"smoke_drop", &smoke_drop_command},     {"smoke_log", &smoke_log_command},
      {"smoke_done", &smoke_done_command},     {"smoke_list", &smoke_list_command},
      {"smoke_read", &smoke_read_command},     {"smoke_write", &smoke_write_command},
  };
  return table;
}

}  // namespace stavel::smoke
