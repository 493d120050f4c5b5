// LilyPond setup, the recent list, playback setups and links.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "commands/command_bodies.hpp"
#include "commands/support.hpp"

namespace stavel::commands {
namespace {

// An unset HOME gives none, but a HOME set to nothing gives an empty string. The value is copied
// because the environment's own text can change under a kept pointer.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

// For commands that have nothing to report: success becomes JSON null and an error keeps its text.
Result<Json> done(const Result<Unit>& result) {
  if (!result) return fail(result.error());
  return Json(nullptr);
}

}  // namespace

Task<Result<Json>> lilypond_status(StudioRef studio) {
  const engrave::LilyPondStatus status = co_await studio->lilypond_check();
  co_return engrave::lilypond_status_json(status);
}

// Saves a choice only after it has been checked. A cancelled panel answers null and changes
// nothing.
Task<Result<Json>> choose_lilypond(StudioRef studio, DialogsRef dialogs) {
  shell::OpenPanelRequest request;
  request.title = "Choose LilyPond";
  request.message = "Choose the LilyPond folder you downloaded, or the lilypond program in its bin folder.";
  request.prompt = "Choose";
  request.directory = "/usr/bin";
  request.choose_files = true;
  request.choose_directories = true;
  auto pending = dialogs->open_panel(std::move(request));
  CO_TRY(const std::optional<std::string> chosen, co_await std::move(pending));
  if (!chosen) co_return Json(nullptr);

  const std::string item = base::lossy_utf8(*chosen);
  // An application bundle holds its programs in Contents/Resources/bin.
  const bool bundle = item.ends_with(".app") || item.ends_with(".app/");
  // Choosing "/opt/LilyPond.app/" gives "/opt/LilyPond.app/Contents/Resources/bin"; a folder or a
  // program is kept as chosen.
  const std::string configured = bundle ? base::normalize_path(base::join_path(item, "Contents/Resources/bin")) : item;
  const std::string search_path = studio->child_path->get();
  const std::optional<std::string> setting = configured;
  const engrave::LilyPondStatus status = co_await engrave::check_lilypond(search_path, setting);
  // Only Missing is refused. A status in another state is still saved, and the page learns of it
  // from the answer. Returning here keeps the earlier setting.
  if (status.state == engrave::LilyPondState::Missing)
    co_return fail("There is no LilyPond in " + item +
                   ". Choose the folder you downloaded from lilypond.org, or the lilypond program inside its bin "
                   "folder.");
  // The lambda refers to `configured` in this coroutine's frame. That holds because the save is
  // awaited below; a save left running after the return would read a dead string.
  std::function<void(session::Settings&)> change = [&configured](session::Settings& s) {
    session::set_lilypond_path(s, configured);
  };
  // A failed save returns here, before the compile service hears of the new path, so the running
  // program never uses a choice that was not stored.
  CO_TRY_OK(co_await save_settings(studio->settings, std::move(change)));
  co_return engrave::lilypond_status_json(studio->compile->update_child_path(status));
}

// Entries whose file or folder is gone stay in the list, marked `exists: false`. The entries are
// looked at one after another, so one slow disk delays the whole answer.
Task<Result<Json>> recent_list(StudioRef studio) {
  const auto home = home_folder();
  const std::vector<session::RecentEntry> entries = co_await recent_entries(studio->recent);
  Json list = Json::array();
  for (const session::RecentEntry& entry : entries) {
    const bool exists = co_await recent_entry_exists(entry);
    Json item = recent_entry_json(entry);
    item["exists"] = exists;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  // Without HOME the key is left out; it is not sent as null.
  if (home) out["home"] = base::lossy_utf8(*home);
  out["entries"] = std::move(list);
  co_return out;
}

Task<Result<Json>> open_recent(StudioRef studio, std::string path) {
  const auto home = home_folder();
  const std::vector<session::RecentEntry> entries = co_await recent_entries(studio->recent);
  // The comparison is exact text: "/a/b/" does not find an entry stored as "/a/b". The page has to
  // send the path as the list gave it.
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const session::RecentEntry& e) { return e.path == path; });
  if (found == entries.end()) co_return fail(path + " is not on the recent list.");
  // The list may name things that are gone, so the entry is checked again here to give a fuller
  // message than a failed open.
  const session::RecentEntry entry = *found;
  const bool exists = co_await session::recent_entry_exists(entry);
  if (!exists) {
    const auto name = base::file_name(entry.path);
    co_return fail("The " + std::string(entry.kind == session::RecentKind::file ? "score" : "folder") + " " +
                   (name ? base::lossy_utf8(*name) : entry.path) + " is no longer in " +
                   base::display_path(base::parent_or_root(entry.path), home) +
                   ". It was moved, renamed or deleted, or its disk is not connected.");
  }
  // The entry's own kind decides between opening a file and a folder; the page does not say which.
  co_return co_await open_path_result(std::move(studio), entry.path, entry.kind == session::RecentKind::file);
}

Task<Result<Json>> forget_recent(StudioRef studio, std::string path) {
  const auto result = co_await recent_forget(studio->recent, std::move(path));
  co_return done(result);
}

Task<Result<Json>> clear_recent(StudioRef studio) {
  const auto result = co_await recent_clear(studio->recent);
  co_return done(result);
}

// Having no setup for this score is not an error; it answers null.
Task<Result<Json>> playback_setup(StudioRef studio, std::string root_file) {
  auto setup = co_await playback_get(studio->playback, std::move(root_file));
  if (!setup) co_return Json(nullptr);
  co_return std::move(*setup);
}

Task<Result<Json>> set_playback_setup(StudioRef studio, std::string root_file, Json setup) {
  const auto result = co_await playback_set(studio->playback, std::move(root_file), std::move(setup));
  co_return done(result);
}

// Built once and kept for the whole run, so the pointer `open_link` takes into it stays valid.
// Entries without a third value have no install command.
const std::vector<LinkTarget>& link_targets() {
  static const std::vector<LinkTarget> table{
      {"download", "https://lilypond.org/download.html"},
      {"learn", "https://lilypond.org/doc/v2.24/Documentation/learning/index.html"},
      {"claude", "https://docs.anthropic.com/en/docs/claude-code/setup", "npm install -g @anthropic-ai/claude-code"},
      {"codex", "https://developers.openai.com/codex/cli", "npm install -g @openai/codex"},
  };
  return table;
}

// The page sends an id from the table, so it cannot have an address of its own opened. A value
// that is not a string leaves `target` null and ends in the same error as an unknown id: 5 gives
// "Unknown link: 5".
Result<Json> open_link(Opener& opener, const Json& link) {
  const LinkTarget* target = nullptr;
  if (link.is_string())
    for (const auto& t : link_targets())
      if (link.get_ref<const std::string&>() == t.id) target = &t;
  if (!target) return fail("Unknown link: " + link.dump());
  if (auto opened = opener.open_url(std::string(target->url)); !opened) {
    // With no browser the page's address, and the command, are what helps.
    std::string reason = opened.error();
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    // The reason has lost its closing periods and spaces by now, so "Not found. " ends the
    // sentence as "Not found." with a single period.
    std::string text = "No browser could open " + std::string(target->url) + ": " + reason + ".";
    if (!target->install.empty()) text += " To install it, run `" + std::string(target->install) + "` in a terminal.";
    return fail(text);
  }
  return Json(nullptr);
}

}  // namespace stavel::commands
