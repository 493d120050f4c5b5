// Stavel Studio's entry: start-up, the setup step, the event loop and the
// exit handling.
#include <fcntl.h>
#include <pthread.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app_command_table.hpp"
#include "gtk/app.hpp"
#include "stavel/base/log.hpp"
#include "stavel/shell/commands.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/folders.hpp"
#include "stavel/shell/page_asset_table.hpp"
#include "stavel/update/update_check.hpp"
#include "stavel/engrave/score_path.hpp"
#include "smoke/smoke_folder.hpp"
#include "stavel/separate/stems.hpp"
#include "stavel/session/score_check.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/runner.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::gtk {

shell::OpeningHooks opening_hooks(App& a) {
  return {[&a] {
            // May run on the single-instance guard's thread; fails only once
            // the event loop has ended, when there is no window to focus.
            (void)post_to_main(a, [&a] { focus_main_window(a); });
          },
          [&a](std::vector<std::string> paths) {
            if (tracing())
              for (const auto& p : paths) base::log::trace("trace: open " + p);
            if (auto task = a.states->try_get<shell::OpenFilesTask>(); task && task->spawn)
              task->spawn(std::move(paths));
          }};
}

namespace {

std::optional<std::string> documents_folder(const std::optional<std::string>& home) {
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && docs[0] == '/')
    return std::string(docs);
  if (!home) return std::nullopt;
  return base::join_path(*home, "Documents");
}

// The folder the program runs from: <root>/bin/stavel-studio.
std::optional<std::string> install_root() {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return std::nullopt;
  std::string root = base::parent_or_root(base::parent_or_root(exe));
  g_free(exe);
  return root;
}

std::optional<std::string> runtime_folder(const App& a) {
  // An install carries its own runtime files; a build tree uses the source folder's.
  std::string installed = a.install_root + "/share/stavel-studio/runtime";
  if (!a.install_root.empty() && g_file_test(installed.c_str(), G_FILE_TEST_IS_DIR)) return installed;
#ifdef STAVEL_SOURCE_RUNTIME
  if (g_file_test(STAVEL_SOURCE_RUNTIME, G_FILE_TEST_IS_DIR)) return std::string(STAVEL_SOURCE_RUNTIME);
#endif
  if (a.install_root.empty()) return std::nullopt;
  return installed;
}

Result<Unit> setup_app(App& a, std::optional<smoke::SmokeFolder> smoke) {
  auto opening = a.states->try_get<shell::Opening>();
  // Score files named on the command line wait for the page; the
  // self-check opens its own project instead.
  std::vector<std::string> launched;
  if (char* cwd = smoke ? nullptr : g_get_current_dir()) {
    launched = shell::score_files_among(shell::launch_paths(a.args, cwd));
    shell::open_paths(*opening, opening_hooks(a), launched);
    g_free(cwd);
  }
  const std::string undetermined = "Path could not be determined";
  auto home = shell::home_folder();
  // The self-check's profile stands in for the data folder for the whole run.
  auto data =
      smoke ? std::optional<std::string>(smoke->profile) : shell::data_folder(home, std::getenv("XDG_DATA_HOME"));
  if (!data) return fail(undetermined);
  auto documents = documents_folder(home);
  if (!documents) return fail(undetermined);
  auto runtime = runtime_folder(a);
  if (!runtime) return fail(undetermined);
  // The shell's half of what the session shares with the page.
  a.states->manage(std::make_shared<shell::EventSinkSlot>());
  a.states->manage(a.asset_scope);
  if (smoke) {
    // The self-check's chats run its substitute program as Claude Code.
    session::Settings settings;
    session::set_agent_path(settings, &session::AgentsSettings::claude, smoke->agent);
    const std::string file = base::join_path(smoke->profile, std::string(session::settings_file_name));
    if (auto written = base::write_file_bytes(file, session::settings_file_text(settings)); !written)
      return fail(written.error().text);
  }
  if (auto loaded = load_session(a, {*data, *documents, *runtime}); !loaded) return loaded;
  const bool scores_named = !launched.empty();
  a.states->try_get<session::Studio>()->expect_scores(std::move(launched));
  if (scores_named) {
    // The check starts the named scores' workers while the window loads,
    // rather than when the page first asks for LilyPond's status.
    asio::co_spawn(
        a.runtime->executor(),
        [](std::shared_ptr<session::Studio> studio) -> Task<void> {
          (void)co_await studio->lilypond_check();
        }(a.states->try_get<session::Studio>()),
        asio::detached);
  }
  if (smoke) {
    // Nothing runs in the Studio yet, so this is as if it had been loaded with the project open.
    a.states->try_get<session::Studio>()->path_state.with(
        [&](engrave::PathState& s) { s.open_folder = smoke->folder; });
  }
  const smoke::ExitRequest exit_request = [&a](int code) { request_exit(a, code); };
  a.states->manage(std::make_shared<smoke::Smoke>(smoke::Smoke{smoke, exit_request, a.runtime->executor()}));
  a.states->manage(a.runtime->block_on(separate::load_separations(*data, a.runtime->executor())));
  if (auto menus = build_menu_bar(a); !menus) return menus;
  if (auto recent = rebuild_open_recent(a, session_recent_paths(a)); !recent) return recent;
  if (auto window = build_main_window(a); !window) return window;
  start_updates(a);
  if (smoke)
    asio::co_spawn(a.runtime->executor(), smoke::smoke_timeout(exit_request, smoke::smoke_time_limit(*smoke)),
                   asio::detached);
  return Unit{};
}

void exit_handling(App& a) {
  auto stems = a.states->try_get<separate::Stems>();
  if (stems) stems->cancel_jobs();
  if (a.asset_server) a.asset_server->stop();
  shut_down_session(a);
  // The process ends next: an agent or a tool still running, or a helper of
  // one, is waited for a moment and then killed rather than left behind.
  if (!base::end_all_runs(std::chrono::seconds(5))) base::log::warning("a child process did not end at the exit");
  if (stems) stems->finish_jobs();
  if (auto smoke = a.states->try_get<smoke::Smoke>(); smoke && smoke->folder) {
    end_self_check_web_processes(a, std::chrono::seconds(5));
    const auto left = smoke::remove_smoke_folders(*smoke->folder, std::chrono::seconds(5));
    for (const std::string& line : left) base::log::error("smoke test: scratch folder left behind: " + line);
    if (!left.empty() && a.exit_code == 0) a.exit_code = 1;
  }
  a.guard.reset();
}

void on_second_launch(App& a, shell::Handover handover) {
  // The guard's thread: everything else happens on the main thread.
  base::log::trace("trace: second launch in " + handover.working_folder);
  // Fails only once the event loop has ended: this instance is quitting.
  (void)post_to_main(a, [&a, h = std::move(handover)] {
    on_second_instance(*a.states->try_get<shell::Opening>(), opening_hooks(a), h.args, h.working_folder);
  });
}

}  // namespace

// The agents' compile command: no window, no display, no second-launch hand-over.
int check_score_mode(int argc, char** argv) {
  std::vector<std::string> words(argv + 2, argv + argc);
  auto data = shell::data_folder(shell::home_folder(), std::getenv("XDG_DATA_HOME"));
  const std::string settings = data ? base::join_path(*data, std::string(session::settings_file_name)) : std::string();
  const char* path = std::getenv("PATH");
  base::Runtime runtime(1);
  const session::ScoreCheck done = runtime.block_on(session::check_score(std::move(words), settings, path ? path : ""));
  std::fwrite(done.output.data(), 1, done.output.size(), done.exit_code == 0 ? stdout : stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return done.exit_code;
}

int run(App& a, int argc, char** argv) {
  a.args.assign(argv, argv + argc);
  a.self_check = std::find(a.args.begin(), a.args.end(), "--smoke-test") != a.args.end();
  std::optional<smoke::SmokeFolder> smoke;
  if (a.self_check) {
    auto prepared = smoke::prepare_smoke_folder();
    if (!prepared) {
      base::log::error(smoke::smoke_prepare_failure(prepared.error()));
      return 1;
    }
    smoke = std::move(*prepared);
  }
  a.states->manage(std::make_shared<shell::Opening>());
  if (!a.self_check) a.states->manage(std::make_shared<update::Checking>());
  if (auto root = install_root()) a.install_root = *root;

  // A later launch hands its files to the running instance and ends. The
  // self-check runs beside any other instance.
  Result<std::optional<std::string>> socket = std::optional<std::string>();
  if (!a.self_check) socket = shell::instance_socket_path();
  if (socket && *socket) {
    char* cwd = g_get_current_dir();
    shell::Handover mine{a.args, cwd ? cwd : ""};
    g_free(cwd);
    auto started =
        shell::SingleInstance::start(**socket, mine, [&a](shell::Handover h) { on_second_launch(a, std::move(h)); });
    if (!started) {
      base::log::error("Stavel Studio could not start: " + started.error());
      return 1;
    }
    if (started->first == shell::SingleInstance::Outcome::handed_over) return 0;
    a.guard = std::move(started->second);
  }

  // The page's configuration, made on a thread of its own with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto make = [](void* data) -> void* {
    static_cast<App*>(data)->context.emplace(
        shell::make_app_context(shell::page_assets(), STAVEL_UPDATE_ENDPOINT, STAVEL_UPDATE_PUBKEY));
    return nullptr;
  };
  if (pthread_create(&thread, &attr, make, &a) != 0) {
    base::log::error("The generated configuration could not be created: no thread for it.");
    return 101;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  a.runtime = std::make_unique<base::Runtime>();
  a.dialogs = std::make_unique<shell::Dialogs>(
      [&a](std::function<void()> job) { return post_to_main(a, std::move(job)); }, gtk_dialog_bodies(a));
  if (auto built = setup_app(a, std::move(smoke)); !built) {
    base::log::error("Stavel Studio could not start: " + built.error());
    return 1;
  }
  // A termination request ends the run as Quit does, so that the session
  // shuts down, work folders go and no LilyPond is left running.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer app) -> gboolean {
          request_exit(*static_cast<App*>(app), 0);
          return G_SOURCE_CONTINUE;
        },
        &a);
  gtk_main();
  drop_pending_main_jobs(a);
  exit_handling(a);
  std::fflush(stdout);
  std::fflush(stderr);
  if (a.restart_requested) restart_from_install(a);
  // WebKit's and the run time's threads are left to the end of the process.
  std::_Exit(a.exit_code);
}

}  // namespace stavel::gtk

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Before any thread: what our children leave behind stays ours to end.
  stavel::base::become_child_subreaper();
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) {
      // A closed standard stream is taken by /dev/null, never by the next file we open.
      stavel::base::UniqueFd null(open("/dev/null", O_RDWR));
      if (null.get() == fd)
        null.release();
      else if (null)
        dup2(null.get(), fd);
    }
  pthread_setname_np(pthread_self(), "main");
  if (argc >= 2 && stavel::session::kCheckScoreOption == argv[1]) return stavel::gtk::check_score_mode(argc, argv);
  gtk_init(&argc, &argv);
  // The shell tests read the trace lines.
  if (stavel::gtk::tracing()) stavel::base::log::set_threshold(stavel::base::log::Level::Trace);
  // Lives until the process ends: a normal exit never leaves run().
  stavel::gtk::App app;
  app.commands = stavel::app::app_command_table();
  return stavel::gtk::run(app, argc, argv);
}
