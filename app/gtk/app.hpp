// The running application: its shared state objects, the asynchronous run
// time, the main window and the main-thread hop. Main thread unless noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stavel/shell/app_context.hpp"
#include "stavel/shell/asset_scope.hpp"
#include "stavel/shell/asset_server.hpp"
#include "stavel/shell/channel.hpp"
#include "stavel/shell/command.hpp"
#include "stavel/shell/dialogs.hpp"
#include "stavel/shell/opening.hpp"
#include "stavel/shell/page_assets.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/shell/single_instance.hpp"
#include "stavel/shell/states.hpp"

namespace stavel::commands {
struct CommandPlatform;
}  // namespace stavel::commands

namespace stavel::gtk {

// The main-thread hop: closures posted from any thread, run in order by the
// GTK loop until it ends.
struct MainJobs {
  std::mutex mutex;
  bool ended = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> pending;
};

// File drags over the window go to the page; WebKit's own drop navigation never runs.
struct DropState {
  bool inside = false;
  bool dropping = false;
  bool have_paths = false;
  Json paths = Json::array();
};

// Made once in main() and handed to whatever needs it; GTK callbacks get it
// as their user data. It lives until the process ends.
struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::vector<std::string> args;
  // The page's commands, which the composition root (main.cpp) hands in.
  std::span<const shell::CommandEntry> commands;
  std::shared_ptr<shell::States> states = std::make_shared<shell::States>();
  std::unique_ptr<base::Runtime> runtime;
  std::optional<shell::AppContext> context;
  std::shared_ptr<shell::AssetScope> asset_scope = std::make_shared<shell::AssetScope>();
  // The asset scope for the page's players, which cannot load from the asset scheme.
  std::shared_ptr<shell::AssetServer> asset_server;
  std::unique_ptr<shell::SingleInstance> guard;
  std::unique_ptr<shell::Dialogs> dialogs;
  MainJobs main_jobs;  // any thread
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkWidget* open_recent_menu = nullptr;
  DropState drop;
  std::shared_ptr<shell::PageLink> page;
  bool self_check = false;
  bool edited_mark = false;  // the page has unsaved changes
  int page_restarts = 0;     // reloads after the page's web process ended
  std::uint64_t calls = 0;   // the page's calls so far, each one's id
  bool exit_requested = false;
  int exit_code = 0;
  bool restart_requested = false;  // start again after the exit handling
  std::string install_root;        // the folder the program was started from
};

// Starts the application and runs it to its end; gives an exit code only
// when it cannot start.
int run(App& app, int argc, char** argv);

// STAVEL_SHELL_TRACE=1 writes every answered call, channel delivery and
// hand-over to standard error, and the page's console to standard output.
bool tracing();

// Posts a closure to the main thread, behind everything posted before it;
// fails once the event loop has ended. Any thread.
Result<Unit> post_to_main(App& app, std::function<void()> job);
// Drops the closures that never ran (at exit): their owners see them gone.
void drop_pending_main_jobs(App& app);

// Ends the event loop with this exit code, through the exit handling; the
// first request wins. Any thread.
void request_exit(App& app, int code);

// Emits a studio event to the page's channel, when a page has subscribed. Any thread.
void emit_event(App& app, const Json& event);

shell::OpeningHooks opening_hooks(App& app);
void focus_main_window(App& app);

// The page's folders of the session.
struct Folders {
  std::string data;
  std::string documents;
  std::string runtime;
};

// The main window with its web view and hooks, hidden until its page loaded.
Result<Unit> build_main_window(App& app);
// The page's title, after a "• " while the page has unsaved changes.
void refresh_window_title(App& app);
// Closing as the user would: through the unsaved-changes prompt.
void close_main_window(App& app);
// At the self-check's exit, before its profile goes: the profile is WebKit's
// data folder too, so the window and its web context go first and WebKit's
// processes are given `patience` to end (then they are ended).
void end_self_check_web_processes(App& app, std::chrono::milliseconds patience);

Result<Unit> build_menu_bar(App& app);
// Refills File > Open Recent from the recent list's paths (newest first).
Result<Unit> rebuild_open_recent(App& app, const std::vector<std::string>& paths);
// The recent list's change listener. Any thread.
void on_recent_changed(App& app, std::vector<std::string> paths);

shell::DialogBodies gtk_dialog_bodies(App& app);

// The program inside its install folder.
inline constexpr const char* kInstalledExecutable = "bin/stavel-studio";
// Why a run does not check for updates: a build without a feed and its key,
// or a copy that was not installed.
enum class UpdatesOff { no, no_source, not_installed };
UpdatesOff updates_off(const App& app);
// Update checks run in the ordinary mode of an installed build with a feed and its key.
bool updates_on(const App& app);
// A manual check, or the start-up check after its pause. Any thread.
void spawn_update_check(App& app, bool manual);
// At start-up: clears what a dead update left beside an install, and starts
// the start-up check when updates are on.
void start_updates(App& app);
// Exits through the exit handling, then starts the program again. Any thread.
void request_restart(App& app);
// Replaces the process with the install folder's program; returns only on failure.
void restart_from_install(App& app);

// Loads the session (the Studio) into the shared state objects and gives it
// the shell's event sink.
Result<Unit> load_session(App& app, const Folders& folders);
// Stops the session at exit, blocking until it has stopped.
void shut_down_session(App& app);
// The recent list's paths, newest first, for Open Recent.
std::vector<std::string> session_recent_paths(App& app);
// "Clear Menu": empties the recent list in the background.
void clear_recent_task(App& app);
// The GTK dialogs, the default URL handler and the window title's mark.
std::shared_ptr<commands::CommandPlatform> gtk_command_platform(App& app);

}  // namespace stavel::gtk
