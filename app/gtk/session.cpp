// The session in the running application: the Studio is loaded before any
// window exists, shares the page's channel with the shell and opens the files
// handed over from outside.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gtk/app.hpp"
#include "stavel/base/log.hpp"
#include "commands/command_table.hpp"
#include "stavel/shell/commands.hpp"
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

}  // namespace

Result<Unit> load_session(App& a, const Folders& folders) {
  session::StudioPaths paths{folders.data, folders.documents, folders.runtime};
  // The agents compile by running this program again, in its sandboxed mode.
  if (char* self = g_file_read_link("/proc/self/exe", nullptr)) {
    paths.check_program = self;
    g_free(self);
  }
  auto studio = a.runtime->block_on(session::Studio::load(a.runtime->executor(), std::move(paths)));
  // The Studio's events reach the page through the channel of the latest subscription.
  auto slot = a.states->try_get<shell::EventSinkSlot>();
  studio->set_sink(session::send_studio_event([slot](const std::string& json) { return slot->emit_text(json); }));
  a.states->manage(studio);
  a.states->manage(gtk_command_platform(a));
  set_on_change(studio->recent,
                [&a](const std::vector<session::RecentEntry>& entries) { on_recent_changed(a, paths_of(entries)); });
  auto executor = a.runtime->executor();
  a.states->manage(
      std::make_shared<shell::OpenFilesTask>(shell::OpenFilesTask{[studio, executor](std::vector<std::string> paths) {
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
        if (!cleared) base::log::warning(cleared.error());
      }(studio),
      asio::detached);
}

void shut_down_session(App& a) {
  if (auto studio = a.states->try_get<session::Studio>()) a.runtime->block_on(studio->shutdown());
}

}  // namespace stavel::gtk
