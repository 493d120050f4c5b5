// Times an edit through live preview until its finished outcome, with the
// warm LilyPond worker, against a cold `lilypond --svg` run of the same
// score, and prints the medians and their ratio.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "stavel/engrave/compile_service.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/engrave/live.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

constexpr int kEdits = 9;
constexpr int kColdRuns = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto made = bench::score32_folder("live_preview");
  if (!made) return 1;
  const std::string folder = *made;
  const std::string score = folder + "/score.ly";

  base::Runtime rt(4);
  auto search = std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs("/usr/bin", std::getenv("PATH")));

  // Cold runs of `lilypond --svg -dpoint-and-click`: as Debian ships it (an
  // empty GUILE_LOAD_COMPILED_PATH is left alone by the child environment),
  // and with its compiled Scheme, as our ordinary runs use it.
  const auto cold_median = [&](bool compiled) -> double {
    if (compiled)
      unsetenv("GUILE_LOAD_COMPILED_PATH");
    else
      setenv("GUILE_LOAD_COMPILED_PATH", "", 1);
    std::vector<double> times;
    for (int i = 0; i < kColdRuns; ++i) {
      engrave::RunRequest request = ordinary_run_request({"--loglevel=WARNING", "--svg", "-dpoint-and-click"}, false, {},
                                                folder + "/cold", score, "/usr/bin/lilypond", folder, 0, nullptr,
                                                search);
      const auto start = Clock::now();
      auto run = rt.block_on(engrave::run_lilypond(request));
      if (!run || run->exit_code != 0) return -1;
      times.push_back(ms_since(start));
    }
    unsetenv("GUILE_LOAD_COMPILED_PATH");
    return bench::median(times);
  };
  const double plain = cold_median(false), compiled = cold_median(true);
  if (plain < 0 || compiled < 0) {
    std::fprintf(stderr, "live_preview: a cold run failed\n");
    return 1;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<engrave::CompileOutcome> finished;
  auto accelerator = std::make_shared<engrave::Accelerator>(std::string(STAVEL_RUNTIME_DIR), search);
  auto compiler = std::make_shared<engrave::Compiler>(folder, search, accelerator);
  auto state = std::make_shared<engrave::LiveState>();
  engrave::CompileServiceHooks hooks;
  hooks.event_sink = [&](engrave::CompileEvent e) {
    if (auto* o = std::get_if<engrave::CompileOutcome>(&e)) {
      std::lock_guard lock(mutex);
      finished.push_back(*o);
      changed.notify_all();
    }
  };
  hooks.unsaved_texts = [state] { return std::optional<base::PathTextMap>(state->unsaved_texts()); };
  auto service = std::make_shared<engrave::CompileService>(rt.executor(), compiler, search, std::move(hooks));
  auto live = std::make_shared<engrave::LivePreview>(rt.executor(), service, state);
  base::Guarded<engrave::PathState> paths(engrave::PathState{folder, {}, std::nullopt});

  // The first edit starts the worker; the others are measured.
  const char* notes[] = {"d2", "e2", "f2", "g2", "a2", "b2", "c'2", "b2", "a2", "g2"};
  std::vector<double> warm;
  std::vector<std::string> messages;
  for (int i = 0; i <= kEdits; ++i) {
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = finished.size();
    }
    const auto start = Clock::now();
    live->note_edited_text(paths, score, bench::score32(notes[i]));
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished.size() > before; })) {
      std::fprintf(stderr, "live_preview: no outcome within 60 s\n");
      return 1;
    }
    const engrave::CompileOutcome& outcome = finished.back();
    if (outcome.state != engrave::CompileState::Ok) {
      std::fprintf(stderr, "live_preview: the preview failed\n");
      return 1;
    }
    if (outcome.message) messages.push_back(*outcome.message);
    if (i > 0) warm.push_back(ms_since(start));
  }
  live->shutdown();
  rt.block_on(service->shutdown());
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double w = bench::median(warm);
  std::printf("32-bar score, %d edits through live preview, %d cold runs each\n", kEdits, kColdRuns);
  std::printf("edit to finished outcome (warm worker): median %.0f ms (includes the 150 ms typing pause)\n", w);
  std::printf("cold lilypond --svg -dpoint-and-click:  median %.0f ms\n", plain);
  std::printf("  the same with its compiled Scheme:    median %.0f ms\n", compiled);
  std::printf("cold / warm: %.2f (compiled Scheme: %.2f)\n", plain / w, compiled / w);
  for (const auto& m : messages) std::printf("note: %s\n", m.c_str());
  return 0;
}
