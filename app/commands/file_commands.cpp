// Open Folder, Open Score, the folder listing, and reading and saving scores.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "commands/command_bodies.hpp"
#include "stavel/base/fs.hpp"
#include "commands/support.hpp"
#include "stavel/base/text.hpp"

namespace stavel::commands {
namespace {

// The shared path of both open commands: the panel starts in the open folder, if there is one, and
// the flag tells open_path_result whether a file or a folder was chosen. A closed panel answers
// null and opens nothing.
Task<Result<Json>> open_chosen(StudioRef studio, DialogsRef dialogs, shell::OpenPanelRequest request, bool file) {
  request.directory = open_folder_of(*studio);
  auto pending = dialogs->open_panel(std::move(request));
  CO_TRY(std::optional<std::string> chosen, co_await std::move(pending));
  if (!chosen) co_return Json(nullptr);
  co_return co_await open_path_result(std::move(studio), std::move(*chosen), file);
}

// Holds the service for as long as the compile runs.
Task<void> compile_saved(std::shared_ptr<engrave::CompileService> service, std::string file) {
  co_await service->compile_request_task(std::move(file));
}

}  // namespace

Task<Result<Json>> open_folder(StudioRef studio, DialogsRef dialogs) {
  shell::OpenPanelRequest request;
  request.title = "Open Folder";
  request.choose_directories = true;
  request.create_directories = true;
  co_return co_await open_chosen(std::move(studio), std::move(dialogs), std::move(request), false);
}

Task<Result<Json>> open_file(StudioRef studio, DialogsRef dialogs) {
  shell::OpenPanelRequest request;
  request.title = "Open Score";
  request.choose_files = true;
  request.file_types = session::source_extensions();
  co_return co_await open_chosen(std::move(studio), std::move(dialogs), std::move(request), true);
}

Task<Result<Json>> list_folder(StudioRef studio) {
  // Without an open folder the answer is null, not a failure.
  const auto folder = open_folder_of(*studio);
  if (!folder) co_return Json(nullptr);
  const engrave::FolderListing listing = co_await engrave::scan_folder(*folder);
  std::string text;
  std::optional<std::string> json;
  // The text is used only when the listing could be written as JSON; otherwise json stays empty
  // and json_text_result decides the answer.
  if (engrave::folder_listing_json(listing, text)) json = std::move(text);
  co_return json_text_result(json);
}

Task<Result<Json>> read_file(StudioRef studio, Json file) {
  CO_TRY(const std::string path, require_absolute_path(studio->path_state, file));
  const std::string folder = confining_folder(*studio, path);
  // Reads away from the coroutine's own thread, and may borrow folder and path because the result
  // is awaited. A failed read passes through unchanged; bytes that are not UTF-8 become a failure,
  // as the text is to travel as JSON.
  auto text = co_await base::blocking_io([&folder, &path]() -> base::IoResult<std::string> {
    auto bytes = base::read_file_beneath(folder, path);
    if (bytes && !base::is_valid_utf8(*bytes))
      return fail(base::IoError::with_text(0, "stream did not contain valid UTF-8"));
    return bytes;
  });
  if (!text) co_return fail(std::move(text).error().text);
  // Reached only after a successful read, so a file that could not be read is neither marked as
  // open nor tracked.
  studio->path_state.with([&](engrave::PathState& s) { s.open_files.insert(path); });
  // The watcher is given the text as read, so this has to come before the text is moved into the
  // answer.
  co_await studio->watcher->track_open_file(path, *text);
  co_return Json(std::move(*text));
}

Task<Result<Json>> save_file(StudioRef studio, Json file, std::string text) {
  CO_TRY(const std::string path, require_absolute_path(studio->path_state, file));
  // Before the write, so that the change it causes on disk is not reported
  // as another program's.
  co_await studio->watcher->ignore_own_write(path, text);
  const std::string folder = confining_folder(*studio, path);
  auto written = co_await base::blocking_io([&folder, &path, &text] { return write_whole_file(folder, path, text); });
  // A failed write ends here, so no compile is started for it.
  if (!written) co_return fail(std::move(written).error().text);
  // Detached, so the save is answered without waiting for the compile, and the compile's outcome
  // is not part of this answer. The task gets its own share of the service and its own copy of the
  // path, since this coroutine may end first.
  asio::co_spawn(studio->executor, compile_saved(studio->compile, path), asio::detached);
  co_return Json(nullptr);
}

}  // namespace stavel::commands
