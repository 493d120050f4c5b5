// The App's hop to the main thread, its exit request and its events: what
// the window and the command platform use of it.
#include <map>
#include <mutex>

#include "gtk/app.hpp"
#include "stavel/shell/event_sink.hpp"

namespace stavel::gtk {

namespace {

// The idle source's data: which job of which queue.
struct PostedJob {
  MainJobs* jobs;
  std::uint64_t id;
};

gboolean run_main_job(gpointer data) {
  const auto* posted = static_cast<const PostedJob*>(data);
  MainJobs& jobs = *posted->jobs;
  std::function<void()> job;
  {
    std::lock_guard lock(jobs.mutex);
    auto it = jobs.pending.find(posted->id);
    if (it == jobs.pending.end()) return G_SOURCE_REMOVE;
    job = std::move(it->second);
    jobs.pending.erase(it);
  }
  job();
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Unit> post_to_main(App& a, std::function<void()> job) {
  MainJobs& jobs = a.main_jobs;
  std::uint64_t id;
  {
    std::lock_guard lock(jobs.mutex);
    if (jobs.ended) return fail("The application's event loop has ended.");
    id = ++jobs.next;
    jobs.pending.emplace(id, std::move(job));
  }
  // Always through the loop, never run in place: posts keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, new PostedJob{&jobs, id},
                  [](gpointer data) { delete static_cast<PostedJob*>(data); });
  return Unit{};
}

void drop_pending_main_jobs(App& a) {
  std::map<std::uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(a.main_jobs.mutex);
    a.main_jobs.ended = true;
    dropped.swap(a.main_jobs.pending);
  }
}

void request_exit(App& a, int code) {
  // Fails only once the event loop has ended: the program is leaving anyway.
  (void)post_to_main(a, [&a, code] {
    // The first request decides the code.
    if (a.exit_requested) return;
    a.exit_requested = true;
    a.exit_code = code;
    gtk_main_quit();
  });
}

void emit_event(App& a, const Json& event) {
  if (auto slot = a.states->try_get<shell::EventSinkSlot>()) slot->emit(event);
}

void focus_main_window(App& a) {
  GtkWidget* window = a.window;
  // Presenting would show a window whose page has not loaded yet; the
  // page-load hook shows it.
  if (!window || !gtk_widget_get_visible(window)) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace stavel::gtk
