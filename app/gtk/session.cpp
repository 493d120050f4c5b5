// The session in the running application: the Studio is loaded before any
// window exists, shares the page's channel with the shell, opens the files
// handed over from outside, and answers the commands whose bodies it holds.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>

#include "gtk/app.hpp"
#include "commands/command_table.hpp"
#include "stavel/shell/commands.hpp"
#include "stavel/engrave/point_and_click.hpp"
#include "smoke/smoke_commands.hpp"
#include "stavel/session/studio.hpp"

namespace stavel::gtk {
namespace {

std::vector<std::string> paths_of(const std::vector<session::RecentEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

// Files from the command line or a second launch, opened one after the other.
Task<void> open_paths_task(std::shared_ptr<session::Studio> studio, std::vector<std::string> paths) {
  for (auto& path : paths) {
    engrave::Opened opened = co_await open_file_path(studio, std::move(path));
    studio->emit(session::studio_event::OpenedScore{std::move(opened)});
  }
}

bool studio_of(shell::Call& call, std::shared_ptr<session::Studio>& studio) {
  return take(call, lookup_state<session::Studio>(call, "studio"), studio);
}

// `edited`: inline; `file` passes as the page sent it, `text` may be null.
void edited_command(shell::Call& call) {
  std::shared_ptr<session::Studio> studio;
  Json file;
  std::optional<std::string> text;
  if (!studio_of(call, studio) || !take(call, read_value(call, "file"), file) ||
      !take(call, read_optional_string(call, "text"), text))
    return;
  studio->live->note_edited_text(studio->path_state, file, std::move(text));
  call.responder->ok(nullptr);
}

void set_live_command(shell::Call& call) {
  std::shared_ptr<session::Studio> studio;
  bool on = false;
  if (!studio_of(call, studio) || !take(call, read_bool(call, "on"), on)) return;
  studio->live->set_live_preview(on);
  call.responder->ok(nullptr);
}

// `reveal_source`: the place a point-and-click link leads to, or null.
void reveal_source_command(shell::Call& call) {
  std::shared_ptr<session::Studio> studio;
  Json href;
  std::optional<engrave::SourceLocation> place;
  if (!studio_of(call, studio) || !take(call, read_value(call, "href"), href) ||
      !take(call, engrave::parse_textedit_link(studio->path_state, href), place))
    return;
  call.responder->ok(engrave::source_location_json(place));
}

constexpr shell::CommandEntry kSessionCommands[] = {
    {"edited", &edited_command},
    {"set_live", &set_live_command},
    {"reveal_source", &reveal_source_command},
};

}  // namespace

std::span<const shell::CommandEntry> app_command_table() {
  static const std::vector<shell::CommandEntry> table = [] {
    std::vector<shell::CommandEntry> all(shell::command_table().begin(), shell::command_table().end());
    all.insert(all.end(), std::begin(kSessionCommands), std::end(kSessionCommands));
    for (auto part : {commands::score_command_table(), smoke::smoke_command_table()}) all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

Result<Unit> load_session(App& a, const Folders& folders) {
  auto studio = a.runtime->block_on(
      session::Studio::load(a.runtime->executor(), session::StudioPaths{folders.data, folders.documents, folders.runtime}));
  // The Studio's events reach the page through the channel of the latest subscription.
  auto slot = a.states->try_get<shell::EventSinkSlot>();
  studio->set_sink(session::send_studio_event([slot](const std::string& json) { return slot->emit_text(json); }));
  a.states->manage(studio);
  a.states->manage(gtk_command_platform(a));
  set_on_change(studio->recent,
                [&a](const std::vector<session::RecentEntry>& entries) { on_recent_changed(a, paths_of(entries)); });
  auto executor = a.runtime->executor();
  a.states->manage(std::make_shared<shell::OpenFilesTask>(shell::OpenFilesTask{[studio, executor](std::vector<std::string> paths) {
    asio::co_spawn(executor, open_paths_task(studio, std::move(paths)), asio::detached);
  }}));
  return Unit{};
}

std::vector<std::string> session_recent_paths(App& a) {
  auto studio = a.states->try_get<session::Studio>();
  if (!studio) return {};
  return paths_of(a.runtime->block_on(session::recent_entries(studio->recent)));
}

void clear_recent_task(App& a) {
  auto studio = a.states->try_get<session::Studio>();
  if (!studio) return;
  asio::co_spawn(
      a.runtime->executor(),
      [](std::shared_ptr<session::Studio> s) -> Task<void> {
        Result<Unit> cleared = co_await session::recent_clear(s->recent);
        if (!cleared) std::fprintf(stderr, "%s\n", cleared.error().c_str());
      }(studio),
      asio::detached);
}

void shut_down_session(App& a) {
  if (auto studio = a.states->try_get<session::Studio>()) a.runtime->block_on(studio->shutdown());
}

}  // namespace stavel::gtk
