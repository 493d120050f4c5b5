// Times edits through live preview until their finished outcomes, with the
// warm LilyPond worker, for scores of several sizes, clean edits and edits
// that make an error, against the peers: a 750 ms pause after the last key and
// then a cold `lilypond -dbackend=svg -dpoint-and-click`, as Debian ships it
// and with its compiled Scheme, and a cold PDF with compiled Scheme. Prints
// medians, wall-clock and CPU time (ours and LilyPond's), and ratios, so that
// a loaded machine does not hide a change. The first size is also run with
// the collector as Guile sets it up by itself, to show the worker's tuning.
// Bursts of 12 keys 120 ms apart are timed from the last key to the preview of
// the last text, with the number of previews each burst started. The first
// preview of a score is timed with and without its worker started ahead.
//
// Usage: bench_live_preview [--quick] [BARS...]   (multiples of four; default
// 32 64 128). --quick leaves out the peers, the untuned collector and the first
// previews, and times fewer edits: enough to compare a change in one sitting.
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "stavel/engrave/compile_service.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/engrave/live.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

int edit_count = 7;
int error_edit_count = 5;
constexpr double kPeerPauseMs = 750;
constexpr int kBurstKeys = 12;
constexpr auto kKeyGap = std::chrono::milliseconds(120);

// The final note of key k of burst b, with a mark that the pages show.
std::string burst_note(int b, int k) {
  char mark[32];
  std::snprintf(mark, sizeof mark, "burst-%d-key-%02d", b, k);
  return std::string("c2^\"") + mark + "\"";
}

bool shows(const engrave::CompileOutcome& o, int b, int k) {
  const std::string note = burst_note(b, k);
  const std::string mark = note.substr(4, note.size() - 5);
  for (const auto& page : o.svg)
    if (page.find(mark) != std::string::npos) return true;
  return false;
}

double timeval_ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// CPU time of this process, its reaped children and its descendants still
// running (the warm worker, a grandchild under the sandbox), in ms. Runs
// that have ended under the sandbox are not seen: bubblewrap's own child
// reaps them, so the cold runs' CPU time is not printed.
double cpu_ms() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  double total = timeval_ms(self.ru_utime) + timeval_ms(self.ru_stime) + timeval_ms(children.ru_utime) +
                 timeval_ms(children.ru_stime);
  const long ticks = sysconf(_SC_CLK_TCK);
  struct Proc {
    long ppid = 0;
    double ticks = 0;  // its own time and its reaped children's
  };
  std::map<long, Proc> procs;
  DIR* proc = opendir("/proc");
  if (!proc) return total;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, skip;
    Proc p;
    fields >> state >> p.ppid;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    p.ticks = utime + stime + cutime + cstime;
    procs[std::atol(entry->d_name)] = p;
  }
  closedir(proc);
  std::set<long> ours = {static_cast<long>(getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : procs)
      if (ours.contains(p.ppid) && ours.insert(pid).second) grew = true;
  }
  for (const auto& [pid, p] : procs)
    if (pid != getpid() && ours.contains(pid)) total += p.ticks * 1e3 / static_cast<double>(ticks);
  return total;
}

struct Times {
  double wall = 0;
  double cpu = 0;
};

struct Series {
  std::vector<double> wall, cpu;
  Times median() const { return {bench::median(wall), bench::median(cpu)}; }
};

struct Size {
  int bars = 0;
  Times clean, error, plain, compiled, pdf;
  Times burst;                // the last key of a burst to the preview of its text
  double burst_requests = 0;  // previews started per burst, median
  std::vector<std::string> messages;
};

class Bench {
 public:
  Bench()
      : search_(
            std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs("/usr/bin", std::getenv("PATH")))) {}

  // Cold runs of LilyPond: as Debian ships it (an empty
  // GUILE_LOAD_COMPILED_PATH is left alone by the child environment), or
  // with its compiled Scheme, as our ordinary runs use it.
  std::optional<Times> cold(const std::string& folder, const std::string& score, bool compiled, bool svg, int runs) {
    if (compiled)
      unsetenv("GUILE_LOAD_COMPILED_PATH");
    else
      setenv("GUILE_LOAD_COMPILED_PATH", "", 1);
    std::vector<std::string> args = {"--loglevel=WARNING"};
    if (svg) {
      args.push_back("-dbackend=svg");
      args.push_back("-dpoint-and-click");
    }
    Series series;
    for (int i = 0; i < runs; ++i) {
      engrave::RunRequest request = ordinary_run_request(args, false, {}, folder + "/cold", score, "/usr/bin/lilypond",
                                                         folder, 0, nullptr, search_);
      const auto start = Clock::now();
      const double cpu_start = cpu_ms();
      auto run = rt_.block_on(engrave::run_lilypond(request));
      if (!run || run->exit_code != 0) {
        unsetenv("GUILE_LOAD_COMPILED_PATH");
        return std::nullopt;
      }
      series.wall.push_back(bench::ms_since(start));
      series.cpu.push_back(cpu_ms() - cpu_start);
    }
    unsetenv("GUILE_LOAD_COMPILED_PATH");
    return series.median();
  }

  // Clean edits and edits that make an error, through live preview with one
  // warm worker; the first edit starts the worker and is not counted.
  bool warm(const std::string& folder, const std::string& score, int bars, Size& size) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<engrave::CompileOutcome> finished;
    int started = 0;
    auto accelerator = std::make_shared<engrave::Accelerator>(std::string(STAVEL_RUNTIME_DIR), search_);
    auto compiler = std::make_shared<engrave::Compiler>(folder, search_, accelerator);
    auto state = std::make_shared<engrave::LiveState>();
    engrave::CompileServiceHooks hooks;
    hooks.event_sink = [&](engrave::CompileEvent e) {
      std::lock_guard lock(mutex);
      if (auto* o = std::get_if<engrave::CompileOutcome>(&e)) {
        finished.push_back(*o);
        changed.notify_all();
      } else {
        ++started;
      }
    };
    hooks.unsaved_texts = [state] { return std::optional<base::PathTextMap>(state->unsaved_texts()); };
    auto service = std::make_shared<engrave::CompileService>(rt_.executor(), compiler, search_, std::move(hooks));
    auto live = std::make_shared<engrave::LivePreview>(rt_.executor(), service, state);
    base::Guarded<engrave::PathState> paths(engrave::PathState{folder, {}, std::nullopt});

    const char* notes[] = {"d2", "e2", "f2", "g2", "a2", "b2", "c'2", "b2", "a2", "g2"};
    Series clean, error;
    bool ok = true;
    for (int i = 0; ok && i <= edit_count + error_edit_count; ++i) {
      const bool makes_error = i > edit_count;
      std::string last = notes[i % 10];
      if (makes_error) last = "\\notACommand " + last;
      std::size_t before;
      {
        std::lock_guard lock(mutex);
        before = finished.size();
      }
      const auto start = Clock::now();
      const double cpu_start = cpu_ms();
      live->note_edited_text(paths, score, bench::score_bars(bars, last));
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(180), [&] { return finished.size() > before; })) {
        std::fprintf(stderr, "live_preview: no outcome within 180 s\n");
        ok = false;
        break;
      }
      const engrave::CompileOutcome& outcome = finished.back();
      const auto expected = makes_error ? engrave::CompileState::Failed : engrave::CompileState::Ok;
      if (outcome.state != expected) {
        std::fprintf(stderr, "live_preview: the preview ended %s\n", engrave::compile_state_text(outcome.state));
        ok = false;
        break;
      }
      if (outcome.message) size.messages.push_back(*outcome.message);
      if (i == 0) continue;
      (makes_error ? error : clean).wall.push_back(bench::ms_since(start));
      (makes_error ? error : clean).cpu.push_back(cpu_ms() - cpu_start);
    }

    // Bursts of keys 120 ms apart, timed from the last key to the preview of
    // the burst's last text, which a mark in the pages tells apart.
    Series burst;
    std::vector<double> requests;
    const int bursts = bars >= 128 ? 1 : 3;
    for (int b = 0; ok && b < bursts; ++b) {
      int started_before = 0;
      {
        std::lock_guard lock(mutex);
        started_before = started;
      }
      Clock::time_point last_key;
      double cpu_start = cpu_ms();
      for (int k = 0; ok && k < kBurstKeys; ++k) {
        if (k) std::this_thread::sleep_for(kKeyGap);
        last_key = Clock::now();
        live->note_edited_text(paths, score, bench::score_bars(bars, burst_note(b, k)));
      }
      std::unique_lock lock(mutex);
      ok = ok && changed.wait_for(lock, std::chrono::seconds(300),
                                  [&] { return !finished.empty() && shows(finished.back(), b, kBurstKeys - 1); });
      if (!ok) {
        std::fprintf(stderr, "live_preview: no preview of a burst's last text within 300 s\n");
        break;
      }
      burst.wall.push_back(bench::ms_since(last_key));
      burst.cpu.push_back(cpu_ms() - cpu_start);
      requests.push_back(started - started_before);
    }

    live->shutdown();
    rt_.block_on(service->shutdown());
    if (!ok) return false;
    size.clean = clean.median();
    size.error = error.median();
    size.burst = burst.median();
    size.burst_requests = bench::median(requests);
    return true;
  }

  // The first preview of a score on a fresh service, from its request to its
  // outcome: with no worker yet, or with the worker started `lead` earlier,
  // as the LilyPond check at launch starts it about a second before the page
  // opens the score. Medians of `runs`.
  std::optional<double> first_preview(int bars, std::optional<std::chrono::milliseconds> lead, int runs) {
    std::vector<double> wall;
    for (int i = 0; i < runs; ++i) {
      const auto made = bench::score32_folder("live_preview");
      if (!made) return std::nullopt;
      const std::string score = *made + "/score.ly";
      if (!base::write_file_bytes(score, bench::score_bars(bars))) return std::nullopt;
      auto accelerator = std::make_shared<engrave::Accelerator>(std::string(STAVEL_RUNTIME_DIR), search_);
      auto compiler = std::make_shared<engrave::Compiler>(*made, search_, accelerator);
      auto service =
          std::make_shared<engrave::CompileService>(rt_.executor(), compiler, search_, engrave::CompileServiceHooks{});
      if (lead) {
        auto warming = rt_.spawn(service->warm_up(score));
        std::this_thread::sleep_for(*lead);
        warming.get();
      }
      const auto start = Clock::now();
      auto outcome = rt_.block_on(service->request_job(score));
      if (!outcome || outcome->state != engrave::CompileState::Ok) return std::nullopt;
      wall.push_back(bench::ms_since(start));
      rt_.block_on(service->shutdown());
      std::error_code ec;
      std::filesystem::remove_all(*made, ec);
    }
    return bench::median(wall);
  }

  std::optional<Size> measure(int bars, bool peers) {
    const auto made = bench::score32_folder("live_preview");
    if (!made) return std::nullopt;
    const std::string folder = *made;
    const std::string score = folder + "/score.ly";
    Size size;
    size.bars = bars;
    bool ok = base::write_file_bytes(score, bench::score_bars(bars)).ok();
    if (ok && peers) {
      const int runs = bars >= 128 ? 1 : 3;
      auto plain = cold(folder, score, false, true, runs);
      auto compiled = cold(folder, score, true, true, runs);
      auto pdf = cold(folder, score, true, false, runs);
      ok = plain && compiled && pdf;
      if (ok) {
        size.plain = *plain;
        size.compiled = *compiled;
        size.pdf = *pdf;
      } else {
        std::fprintf(stderr, "live_preview: a cold run failed\n");
      }
    }
    ok = ok && warm(folder, score, bars, size);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ok) return std::nullopt;
    return size;
  }

 private:
  base::Runtime rt_{4};
  std::shared_ptr<engrave::SharedSearchPath> search_;
};

void print_times(const char* label, const Times& t) {
  std::printf("  %-46s %8.0f ms wall %8.0f ms CPU\n", label, t.wall, t.cpu);
}

void print_wall(const char* label, const Times& t) { std::printf("  %-46s %8.0f ms wall\n", label, t.wall); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quick")
      quick = true;
    else
      sizes.push_back(std::atoi(argv[i]) / 4 * 4);
  }
  if (sizes.empty()) sizes = {32, 64, 128};
  if (quick) {
    edit_count = 3;
    error_edit_count = 1;
  }
  Bench bench;
  std::vector<Size> results;
  for (int bars : sizes) {
    if (bars <= 0) continue;
    auto size = bench.measure(bars, !quick);
    if (!size) return 1;
    results.push_back(std::move(*size));
  }
  if (quick) {
    for (const Size& s : results) {
      std::printf("%d bars\n", s.bars);
      print_wall("ours, clean edit", s.clean);
      print_wall("ours, an edit that makes an error", s.error);
      print_wall("ours, 12 keys 120 ms apart, last key to preview", s.burst);
      std::printf("  burst / clean edit: %.2f (%+.0f ms); previews started per burst: %.0f\n",
                  s.burst.wall / s.clean.wall, s.burst.wall - s.clean.wall, s.burst_requests);
      for (const auto& m : s.messages) std::printf("  note: %s\n", m.c_str());
    }
    return 0;
  }

  // The collector as Guile sets it up by itself, against the worker's tuning
  // (the worker takes these variables as a user's own).
  const char* const untuned_settings[][2] = {
      {"GC_MARKERS", "1"}, {"GC_INITIAL_HEAP_SIZE", "1M"}, {"STAVEL_FINALIZER_ROOM", "0"}};
  for (const auto& [name, value] : untuned_settings) setenv(name, value, 1);
  auto untuned = bench.measure(sizes.front(), false);
  for (const auto& [name, value] : untuned_settings) unsetenv(name);
  if (!untuned) return 1;

  std::printf(
      "live preview, edit to finished outcome (includes the 150 ms typing pause), medians of %d clean and"
      " %d error edits\n",
      edit_count, error_edit_count);
  std::printf("peers: %.0f ms pause, then cold SVG (Debian's / compiled Scheme); cold PDF with compiled Scheme\n",
              kPeerPauseMs);
  for (const Size& s : results) {
    const double peer_plain = kPeerPauseMs + s.plain.wall, peer_compiled = kPeerPauseMs + s.compiled.wall;
    std::printf("%d bars\n", s.bars);
    print_times("ours, clean edit", s.clean);
    print_times("ours, an edit that makes an error", s.error);
    print_wall("cold SVG, Debian's LilyPond (no pause)", s.plain);
    print_wall("cold SVG, compiled Scheme (no pause)", s.compiled);
    print_wall("cold PDF, compiled Scheme", s.pdf);
    std::printf("  peer / ours, clean: %.1fx (compiled Scheme %.1fx); error: %.1fx (%.1fx); cold PDF / ours %.2f\n",
                peer_plain / s.clean.wall, peer_compiled / s.clean.wall, peer_plain / s.error.wall,
                peer_compiled / s.error.wall, s.pdf.wall / s.clean.wall);
    std::printf("  error edit / clean edit: %.2f\n", s.error.wall / s.clean.wall);
    // A worker stopped for newer text takes its CPU time with it.
    print_wall("ours, 12 keys 120 ms apart, last key to preview", s.burst);
    std::printf("  burst / clean edit: %.2f (%+.0f ms); previews started per burst: %.0f\n",
                s.burst.wall / s.clean.wall, s.burst.wall - s.clean.wall, s.burst_requests);
    for (const auto& m : s.messages) std::printf("  note: %s\n", m.c_str());
  }
  const auto cold_first = bench.first_preview(sizes.front(), std::nullopt, 3);
  const auto warmed_first = bench.first_preview(sizes.front(), std::chrono::milliseconds(1000), 3);
  if (!cold_first || !warmed_first) {
    std::fprintf(stderr, "live_preview: a first preview failed\n");
    return 1;
  }
  std::printf(
      "%d bars, first preview from its request: no worker yet %.0f ms; worker started 1 s before %.0f ms"
      " (%.2f)\n",
      sizes.front(), *cold_first, *warmed_first, *warmed_first / *cold_first);
  const Size& tuned = results.front();
  std::printf("%d bars, the collector untuned (one marker, 1 MiB first heap, no room for finalizers) and tuned\n",
              untuned->bars);
  print_times("untuned, clean edit", untuned->clean);
  print_times("tuned, clean edit", tuned.clean);
  print_times("untuned, an edit that makes an error", untuned->error);
  print_times("tuned, an edit that makes an error", tuned.error);
  std::printf("  untuned / tuned: clean %.2f, error %.2f\n", untuned->clean.wall / tuned.clean.wall,
              untuned->error.wall / tuned.error.wall);
  return 0;
}
