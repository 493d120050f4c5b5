// Stavel Studio's entry: start-up, the setup step, the event loop and the
// exit handling.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "gtk/app.hpp"
#include "stavel/shell/commands.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/folders.hpp"
#include "stavel/shell/page_asset_table.hpp"
#include "stavel/engrave/paths.hpp"
#include "smoke/smoke_folder.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::gtk {

App& app() {
  static App instance;
  return instance;
}

namespace {

struct MainJobs {
  std::mutex mutex;
  bool ended = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> pending;
};

MainJobs& main_jobs() {
  static MainJobs jobs;
  return jobs;
}

gboolean run_main_job(gpointer data) {
  auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  std::function<void()> job;
  {
    auto& jobs = main_jobs();
    std::lock_guard lock(jobs.mutex);
    auto it = jobs.pending.find(id);
    if (it == jobs.pending.end()) return G_SOURCE_REMOVE;
    job = std::move(it->second);
    jobs.pending.erase(it);
  }
  job();
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Unit> post_to_main(std::function<void()> job) {
  auto& jobs = main_jobs();
  std::uint64_t id;
  {
    std::lock_guard lock(jobs.mutex);
    if (jobs.ended) return fail("The application's event loop has ended.");
    id = ++jobs.next;
    jobs.pending.emplace(id, std::move(job));
  }
  // Always through the loop, never run in place: posts keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)), nullptr);
  return Unit{};
}

void drop_pending_main_jobs() {
  std::map<std::uint64_t, std::function<void()>> dropped;
  {
    auto& jobs = main_jobs();
    std::lock_guard lock(jobs.mutex);
    jobs.ended = true;
    dropped.swap(jobs.pending);
  }
}

void request_exit(int code) {
  post_to_main([code] {
    App& a = app();
    // The first request decides the code.
    if (a.exit_requested) return;
    a.exit_requested = true;
    a.exit_code = code;
    gtk_main_quit();
  });
}

void emit_event(const Json& event) {
  if (auto slot = app().states->try_get<shell::EventSinkSlot>()) slot->emit(event);
}

void focus_main_window() {
  GtkWidget* window = app().window;
  // Presenting would show a window whose page has not loaded yet; the
  // page-load hook shows it.
  if (!window || !gtk_widget_get_visible(window)) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

shell::OpeningHooks opening_hooks() {
  return {[] {
            // May run on the single-instance guard's thread.
            post_to_main([] { focus_main_window(); });
          },
          [](std::vector<std::string> paths) {
            if (tracing())
              for (const auto& p : paths) std::fprintf(stderr, "trace: open %s\n", p.c_str());
            if (auto task = app().states->try_get<shell::OpenFilesTask>(); task && task->spawn) task->spawn(std::move(paths));
          }};
}

namespace {

std::optional<std::string> documents_folder(const std::optional<std::string>& home) {
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && docs[0] == '/')
    return std::string(docs);
  if (!home) return std::nullopt;
  return engrave::join_path(*home, "Documents");
}

std::optional<std::string> runtime_folder() {
#ifdef STAVEL_SOURCE_RUNTIME
  // A build tree uses the source folder's runtime files.
  if (g_file_test(STAVEL_SOURCE_RUNTIME, G_FILE_TEST_IS_DIR)) return std::string(STAVEL_SOURCE_RUNTIME);
#endif
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return std::nullopt;
  std::string installed = engrave::parent_or_root(engrave::parent_or_root(exe)) + "/share/stavel-studio/runtime";
  g_free(exe);
  return installed;
}

Result<Unit> setup_app(std::optional<smoke::SmokeFolder> smoke) {
  App& a = app();
  auto opening = a.states->try_get<shell::Opening>();
  // Score files named on the command line wait for the page; the
  // self-check opens its own project instead.
  if (char* cwd = smoke ? nullptr : g_get_current_dir()) {
    shell::open_paths(*opening, opening_hooks(), shell::launch_paths(a.args, cwd));
    g_free(cwd);
  }
  const std::string undetermined = "Path could not be determined";
  auto home = shell::home_folder();
  // The self-check's profile stands in for the data folder for the whole run.
  auto data = smoke ? std::optional<std::string>(smoke->profile) : shell::data_folder(home, std::getenv("XDG_DATA_HOME"));
  if (!data) return fail(undetermined);
  auto documents = documents_folder(home);
  if (!documents) return fail(undetermined);
  auto runtime = runtime_folder();
  if (!runtime) return fail(undetermined);
  // The shell's half of what the session shares with the page.
  a.states->manage(std::make_shared<shell::EventSinkSlot>());
  a.states->manage(a.asset_scope);
  if (auto loaded = load_session({*data, *documents, *runtime}); !loaded) return loaded;
  if (smoke) {
    // Nothing runs in the Studio yet, so this is as if it had been loaded with the project open.
    a.states->try_get<session::Studio>()->path_state.with([&](engrave::PathState& s) { s.open_folder = smoke->folder; });
  }
  a.states->manage(std::make_shared<smoke::Smoke>(smoke::Smoke{smoke, request_exit, a.runtime->executor()}));
  if (auto menus = build_menu_bar(); !menus) return menus;
  if (auto recent = rebuild_open_recent(session_recent_paths()); !recent) return recent;
  if (auto window = build_main_window(); !window) return window;
  if (smoke) asio::co_spawn(a.runtime->executor(), smoke::smoke_timeout(request_exit, smoke::smoke_time_limit(*smoke)), asio::detached);
  return Unit{};
}

void exit_handling() {
  App& a = app();
  shut_down_session();
  if (auto smoke = a.states->try_get<smoke::Smoke>(); smoke && smoke->folder) smoke::remove_smoke_folders(*smoke->folder);
  a.guard.reset();
}

void on_second_launch(shell::Handover handover) {
  // The guard's thread: everything else happens on the main thread.
  if (tracing()) std::fprintf(stderr, "trace: second launch in %s\n", handover.working_folder.c_str());
  post_to_main([h = std::move(handover)] {
    on_second_instance(*app().states->try_get<shell::Opening>(), opening_hooks(), h.args, h.working_folder);
  });
}

[[noreturn]] void run(int argc, char** argv) {
  App& a = app();
  a.args.assign(argv, argv + argc);
  a.self_check = std::find(a.args.begin(), a.args.end(), "--smoke-test") != a.args.end();
  std::optional<smoke::SmokeFolder> smoke;
  if (a.self_check) {
    auto prepared = smoke::prepare_smoke_folder();
    if (!prepared) {
      std::fprintf(stderr, "%s\n", smoke::smoke_prepare_failure(prepared.error()).c_str());
      std::exit(1);
    }
    smoke = std::move(*prepared);
  }
  a.states->manage(std::make_shared<shell::Opening>());

  // A later launch hands its files to the running instance and ends. The
  // self-check runs beside any other instance.
  Result<std::optional<std::string>> socket = std::optional<std::string>();
  if (!a.self_check) socket = shell::instance_socket_path();
  if (socket && *socket) {
    char* cwd = g_get_current_dir();
    shell::Handover mine{a.args, cwd ? cwd : ""};
    g_free(cwd);
    auto started = shell::SingleInstance::start(**socket, mine, on_second_launch);
    if (!started) {
      std::fprintf(stderr, "Stavel Studio could not start: %s\n", started.error().c_str());
      std::exit(1);
    }
    if (started->first == shell::SingleInstance::Outcome::handed_over) std::exit(0);
    a.guard = std::move(started->second);
  }

  // The page's configuration, made on a thread of its own with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto make = [](void*) -> void* {
    app().context.emplace(shell::make_app_context(shell::page_assets(), STAVEL_UPDATE_ENDPOINT, STAVEL_UPDATE_PUBKEY));
    return nullptr;
  };
  if (pthread_create(&thread, &attr, make, nullptr) != 0) {
    std::fprintf(stderr, "The generated configuration could not be created: no thread for it.\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  a.runtime = std::make_unique<base::Runtime>();
  a.dialogs = std::make_unique<shell::Dialogs>(post_to_main, gtk_dialog_bodies());
  if (auto built = setup_app(std::move(smoke)); !built) {
    std::fprintf(stderr, "Stavel Studio could not start: %s\n", built.error().c_str());
    std::exit(1);
  }
  gtk_main();
  drop_pending_main_jobs();
  exit_handling();
  std::fflush(stdout);
  std::fflush(stderr);
  // WebKit's and the run time's threads are left to the end of the process.
  std::_Exit(a.exit_code);
}

}  // namespace
}  // namespace stavel::gtk

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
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
  gtk_init(&argc, &argv);
  stavel::gtk::run(argc, argv);
}
