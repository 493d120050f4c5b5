// The shown score, the reload question, the unsaved mark, and PDF engraving.
#include <cerrno>

#include "commands/command_bodies.hpp"
#include "commands/support.hpp"
#include "stavel/base/text.hpp"

namespace stavel::commands {
namespace {

// The root's PDF run; none when a newer compile of the score took it over.
Task<std::optional<engrave::PdfOutcome>> pdf_run(const StudioRef& studio, const std::string& root) {
  engrave::SharedExport job = studio->compile->spawn_export_job(root);
  co_return co_await job->wait();
}

}  // namespace

Task<Result<Json>> show_score(StudioRef studio, Json file) {
  CO_TRY(const std::string path, require_absolute_path(studio->path_state, file));
  studio->shown_file.with([&](std::optional<std::string>& shown) { shown = path; });
  const auto root = co_await studio->compile->resolve_root(path);
  if (!root) co_return Json(nullptr);
  const auto kept = studio->last_outcome(*root);
  // The page learns the outcome from the channel; nobody waits here.
  studio->compile->request(*root);
  Json out = {{"rootFile", *root}};
  if (kept) {
    std::string text;
    std::optional<std::string> json;
    if (write_compile_outcome(*kept, text)) json = std::move(text);
    auto outcome = json_text_result(json);
    if (!outcome) co_return outcome;
    out["kept"] = std::move(*outcome);
  }
  co_return out;
}

// What a page that was reloaded, or whose web process died, had: the file it
// showed and every unsaved text, each still inside what is open.
Task<Result<Json>> page_state(StudioRef studio) {
  auto edited = studio->live->state()->edited_texts();
  const auto shown = studio->shown_file.with([](const std::optional<std::string>& s) { return s; });
  const auto admitted = [&](const std::string& path) {
    return static_cast<bool>(require_absolute_path(studio->path_state, Json(path)));
  };
  Json unsaved = Json::array();
  for (auto& [path, text] : edited)
    if (admitted(path)) unsaved.push_back({{"file", path}, {"text", std::move(text)}});
  Json out = {{"file", nullptr}, {"unsaved", std::move(unsaved)}};
  if (shown && admitted(*shown)) out["file"] = *shown;
  co_return out;
}

Task<Result<Json>> confirm_reload(StudioRef studio, DialogsRef dialogs, bool self_check, Json file) {
  CO_TRY(const std::string path, require_absolute_path(studio->path_state, file));
  if (self_check) co_return Json(false);
  shell::AlertRequest request;
  request.message = engrave::file_name_text(path) + " was changed by another program.";
  request.informative =
      "Reload it and lose the changes you have not saved, or keep your changes? Saving them will replace the "
      "other version.";
  request.buttons = {"Keep My Changes", "Reload"};
  auto pending = dialogs->alert(std::move(request));
  CO_TRY(const std::size_t pressed, co_await std::move(pending));
  co_return Json(pressed == 1);
}

const std::string_view kNotFromAWindow = "current webview is not a WebviewWindow";

Result<Json> set_dirty(const StudioRef& studio, EditedMark* window, bool dirty) {
  if (!window) return fail(std::string(kNotFromAWindow));
  studio->set_dirty(dirty);
  window->set_edited_mark(dirty);
  return Json(nullptr);
}

Task<Result<Json>> compile_pdf(StudioRef studio, Json root_file) {
  CO_TRY(const std::string root, require_absolute_path(studio->path_state, root_file));
  const auto outcome = co_await pdf_run(studio, root);
  if (!outcome) co_return Json(nullptr);
  co_return json_text_result(pdf_outcome_json(*outcome));
}

Task<Result<Json>> export_pdf(StudioRef studio, Json root_file) {
  CO_TRY(const std::string root, require_absolute_path(studio->path_state, root_file));
  auto outcome = co_await pdf_run(studio, root);
  if (!outcome) {
    outcome = co_await pdf_run(studio, root);
  }
  if (!outcome) co_return fail("The PDF was not engraved; try again.");
  if (outcome->state != engrave::PdfState::Ok || outcome->files.empty()) {
    // The notice that LilyPond ran unsandboxed says nothing about why there is no PDF.
    if (outcome->message && !outcome->message_is_notice) co_return fail(*outcome->message);
    // The preview engraves unsaved text, the PDF the saved files: with text
    // unsaved, a clean preview beside a refusal would say the score is fine.
    if (!studio->live->state()->unsaved_texts().empty())
      co_return fail(
          "The saved score has errors, so there is no PDF to export. Save your changes first, or fix the errors.");
    co_return fail("The score has errors, so there is no PDF to export. Fix them first.");
  }

  const std::string folder = base::parent_or_root(root);
  const std::string confined = confining_folder(*studio, root);
  Json written = Json::array();
  for (const engrave::ExportedFile& file : outcome->files) {
    const std::string target = base::join_path(folder, file.name);
    if (!base::is_valid_utf8(target)) co_return fail(session::kInvalidUtf8Path);
    auto done = co_await base::blocking_io([&] { return write_whole_file(confined, target, *file.bytes); });
    if (!done && done.error().code == EXDEV) co_return fail(done.error().text);
    if (!done) co_return fail(done.error().text + ", open '" + target + "'");
    written.push_back(target);
  }
  co_return written;
}

}  // namespace stavel::commands
