// What the SVG pages cost a warm preview: one warm worker engraves each score
// as previews do, another with the same arguments writes no pages (its SVG
// output is replaced by nothing once the worker is warm), so the difference
// is the SVG side; a cold PDF run of the same score is printed beside them.
// Requests to the two workers alternate, and the ratios are printed, so that a
// loaded machine does not hide a change. Run it against another runtime
// folder (an older checkout's) to compare in one sitting.
//
// Usage: bench_svg_output [--runtime FOLDER] [BARS...]   (multiples of four; default 32 128 260)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/engrave/accelerator.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

constexpr const char* kLilyPond = "/usr/bin/lilypond";
constexpr std::uint64_t kLimitMs = 180000;
// Longer than a worker's warm-up (0.5-0.9 s).
constexpr auto kWarmUpWait = std::chrono::seconds(3);

// Loaded before worker.scm: once LilyPond's SVG framework is loaded (by the
// worker's warm-up), each book's pages are laid out but not written.
constexpr const char* kNoPages = R"((let* ((lily (resolve-module '(lily)))
       (process (module-ref lily 'ly:book-process)))
  (module-set! lily 'ly:book-process
    (lambda args
      (let ((svg (resolve-module '(lily framework-svg) #f #:ensure #f)))
        (if (and (module? svg) (module-bound? svg 'output-stencils))
            (module-set! svg 'output-stencils (lambda _ *unspecified*))))
      (apply process args))))
)";

bool has_pages(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".svg") return true;
  return false;
}

struct Medians {
  double svg = 0, layout = 0, pdf = 0;
};

class Bench {
 public:
  explicit Bench(std::string runtime)
      : runtime_(std::move(runtime)),
        search_(
            std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs("/usr/bin", std::getenv("PATH")))),
        accelerator_(std::make_shared<engrave::Accelerator>(runtime_, search_)) {}

  std::optional<Medians> measure(int bars) {
    const auto made = bench::score32_folder("svg_output");
    if (!made) return std::nullopt;
    const std::string folder = *made, score = folder + "/score.ly", no_pages = folder + "/no-pages.scm";
    if (!base::write_file_bytes(score, bench::score_bars(bars)) || !base::write_file_bytes(no_pages, kNoPages)) {
      std::fprintf(stderr, "svg_output: cannot write the score\n");
      return std::nullopt;
    }
    const auto key = rt_.block_on(accelerator_->qualify(kLilyPond));
    if (!key) {
      std::fprintf(stderr, "svg_output: %s does not qualify for the runtime in %s\n", kLilyPond, runtime_.c_str());
      return std::nullopt;
    }
    std::vector<std::string> args = {"--loglevel=WARNING", "--svg", "-dpoint-and-click",
                                     "-dinclude-settings=" + runtime_ + "/settings.ly"};
    for (auto& a : accelerator_->glyph_cache_args()) args.push_back(a);
    std::vector<std::string> layout_args = args;
    layout_args.insert(layout_args.end(), {"-e", "(load " + engrave::scheme_string_literal(no_pages) + ")"});
    for (auto* list : {&args, &layout_args}) list->insert(list->end(), {"-o", "score"});
    const engrave::SandboxPlan sandbox{{folder}, {folder}};
    auto svg_worker = rt_.block_on(accelerator_->spawn_warm_compiler(score, *key, kLilyPond, args, sandbox));
    auto layout_worker = rt_.block_on(accelerator_->spawn_warm_compiler(score, *key, kLilyPond, layout_args, sandbox));
    if (!svg_worker || !layout_worker) {
      std::fprintf(stderr, "svg_output: no worker\n");
      return std::nullopt;
    }
    const int runs = bars >= 128 ? 5 : 7;
    std::vector<double> svg, layout;
    bool ok = true;
    // The first request of each worker is not counted: it comes before the
    // worker's warm-up, so the layout worker still writes its pages, and the
    // warm-up that follows it is given time to end.
    for (int i = 0; ok && i <= runs; ++i) {
      if (i == 1) std::this_thread::sleep_for(kWarmUpWait);
      for (bool pages : {true, false}) {
        const std::string work = folder + "/" + (pages ? "svg-" : "layout-") + std::to_string(i);
        std::filesystem::create_directories(work);
        const auto start = Clock::now();
        auto run = rt_.block_on(accelerator_->warm_request(pages ? svg_worker : layout_worker, score, work, kLimitMs));
        const double ms = bench::ms_since(start);
        if (!run || run->exit_code != 0 || (i > 0 && has_pages(work) != pages)) {
          std::fprintf(stderr, "svg_output: a warm request failed%s%s\n", run ? "" : ": ",
                       run ? "" : run.error().text.c_str());
          ok = false;
          break;
        }
        if (i > 0) (pages ? svg : layout).push_back(ms);
      }
    }
    accelerator_->shutdown();
    std::vector<double> pdf;
    for (int i = 0; ok && i < 3; ++i) {
      engrave::RunRequest request = ordinary_run_request({"--loglevel=WARNING"}, false, {}, folder + "/cold", score,
                                                         kLilyPond, folder, 0, nullptr, search_);
      const auto start = Clock::now();
      auto run = rt_.block_on(engrave::run_lilypond(request));
      if (!run || run->exit_code != 0) {
        std::fprintf(stderr, "svg_output: a cold PDF run failed\n");
        ok = false;
        break;
      }
      pdf.push_back(bench::ms_since(start));
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ok) return std::nullopt;
    return Medians{bench::median(svg), bench::median(layout), bench::median(pdf)};
  }

 private:
  std::string runtime_;
  base::Runtime rt_{4};
  std::shared_ptr<engrave::SharedSearchPath> search_;
  std::shared_ptr<engrave::Accelerator> accelerator_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string runtime = STAVEL_RUNTIME_DIR;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runtime") == 0 && i + 1 < argc)
      runtime = std::filesystem::absolute(argv[++i]).string();
    else
      sizes.push_back(std::atoi(argv[i]) / 4 * 4);
  }
  if (sizes.empty()) sizes = {32, 128, 260};
  Bench bench(runtime);
  std::printf("warm requests, request to reply, medians; runtime %s\n", runtime.c_str());
  std::printf("%6s %12s %12s %12s %12s %12s %12s\n", "bars", "warm SVG", "warm layout", "SVG side", "SVG/layout",
              "cold PDF", "SVG/PDF");
  for (int bars : sizes) {
    if (bars <= 0) continue;
    const auto m = bench.measure(bars);
    if (!m) return 1;
    std::printf("%6d %9.0f ms %9.0f ms %9.0f ms %12.2f %9.0f ms %12.2f\n", bars, m->svg, m->layout, m->svg - m->layout,
                m->svg / m->layout, m->pdf, m->svg / m->pdf);
    std::fflush(stdout);
  }
  return 0;
}
