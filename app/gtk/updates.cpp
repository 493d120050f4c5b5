// The update checks of the running application: its updater settings, the
// dialogs on the main window, and the restart from the install folder.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gtk/app.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/log.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/shell/ask_to_save.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/update/update_check.hpp"
#include "stavel/update/install.hpp"

namespace stavel::gtk {
namespace {

// Where updates come from: the feed and key compiled in.
struct UpdateSource {
  shell::UpdaterSettings settings;
  std::string ca_file;  // empty: the system's trust store
};

UpdateSource update_source(const App& a) {
  UpdateSource source{a.context->updater, {}};
#ifdef STAVEL_UPDATE_SOURCE_FROM_ENVIRONMENT
  // Only the test build of the program (never installed) takes a loopback
  // feed, its key and its test CA from the environment.
  if (const char* feed = std::getenv("STAVEL_TEST_UPDATE_FEED")) source.settings.endpoints = {feed};
  if (const char* key = std::getenv("STAVEL_TEST_UPDATE_PUBKEY")) source.settings.pubkey = key;
  if (const char* ca = std::getenv("STAVEL_TEST_UPDATE_CA_FILE")) source.ca_file = ca;
#endif
  return source;
}

std::shared_ptr<update::UpdateCheckHost> update_host(App& a) {
  auto host = std::make_shared<update::UpdateCheckHost>();
  host->checking = a.states->try_get<update::Checking>();
  host->version = a.context->version;
  host->make_updater = [&a] {
    auto source = update_source(a);
    update::UpdaterSettings s;
    s.endpoints = source.settings.endpoints;
    s.pubkey = source.settings.pubkey;
    s.require_signed_version = source.settings.require_signed_version;
    s.feed_limits.ca_file = s.download_limits.ca_file = source.ca_file;
    s.current_version = a.context->version;
    s.install_root = a.install_root;
    s.executable = kInstalledExecutable;
    return update::Updater::make(std::move(s));
  };
  host->run_alert = [&a](shell::AlertRequest r) { return a.dialogs->run_alert(std::move(r)); };
  host->unsaved = [&a] {
    auto studio = a.states->try_get<session::Studio>();
    return studio && studio->dirty();
  };
  host->save_prompt = [&a]() -> std::optional<std::function<Task<bool>()>> {
    auto studio = a.states->try_get<session::Studio>();
    if (!studio) return std::nullopt;
    return [&a, studio]() -> Task<bool> {
      // The window pointer belongs to the main thread; without a window nobody is asked.
      auto looking =
          shell::on_main_thread<bool>([&a](std::function<void()> job) { return post_to_main(a, std::move(job)); },
                                      [&a] { return a.window != nullptr; });
      auto has_window = co_await std::move(looking);
      if (!has_window || !*has_window) co_return true;
      auto run_alert = [&a](shell::AlertRequest r) { return a.dialogs->run_alert(std::move(r)); };
      auto asking = shell::ask_to_save(
          run_alert, [&a] { emit_event(a, shell::command_event("save-all")); }, studio->dirty_flag(),
          shell::real_save_wait());
      co_return co_await std::move(asking);
    };
  };
  host->request_restart = [&a] { request_restart(a); };
  host->write_error = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  host->sleep = [](std::chrono::nanoseconds pause) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return host;
}

// A folder the installer made, the only kind an update replaces.
bool installed(const std::string& root) {
  std::error_code ec;
  return !root.empty() && std::filesystem::exists(std::filesystem::path(root) / update::kInstallMarker, ec);
}

}  // namespace

UpdatesOff updates_off(const App& a) {
  if (!a.context) return UpdatesOff::no_source;
  auto source = update_source(a).settings;
  if (source.endpoints.empty() || source.endpoints.front().empty() || source.pubkey.empty())
    return UpdatesOff::no_source;
  // Only what the installer made can be replaced: a build folder is updated by building.
  if (!installed(a.install_root)) return UpdatesOff::not_installed;
  return UpdatesOff::no;
}

bool updates_on(const App& a) { return !a.self_check && updates_off(a) == UpdatesOff::no; }

void spawn_update_check(App& a, bool manual) {
  if (manual)
    asio::co_spawn(a.runtime->executor(), update::check_for_updates(update_host(a), true), asio::detached);
  else
    asio::co_spawn(a.runtime->executor(), update::startup_update_check(update_host(a)), asio::detached);
}

void start_updates(App& a) {
  if (a.self_check) return;
  // An update that died midway left its folders beside the install.
  asio::co_spawn(
      a.runtime->executor(),
      [](std::string root) -> Task<void> {
        auto clearing = base::on_blocking([root] {
          if (installed(root)) update::remove_update_leftovers(root);
        });
        co_await std::move(clearing);
      }(a.install_root),
      asio::detached);
  if (updates_on(a)) spawn_update_check(a, false);
}

void request_restart(App& a) {
  a.restart_requested = true;
  request_exit(a, 0);
}

void restart_from_install(App& a) {
  // The install folder may hold a new program by now: start that one.
  std::string program = a.install_root + "/" + kInstalledExecutable;
  char* argv[] = {program.data(), nullptr};
  execv(program.c_str(), argv);
  base::log::error(std::string("Stavel Studio could not start again: ") + std::strerror(errno));
}

}  // namespace stavel::gtk
