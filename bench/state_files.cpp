// Times loading a playback.json whose one setup has 100,000 part keys (about
// 2.3 MB), on its own and as part of loading the Studio, which is what start-up
// waits for. `--ordered` also times the ordered JSON type's own parser, which
// inserts key by key in quadratic time (about half a minute here).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stavel/base/fs.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/session/playback.hpp"
#include "stavel/session/studio.hpp"
#include "score32.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kKeys = 100000;

// Keys as a hand-edited or corrupted file might hold them: the first 65,536
// are track numbers, the rest the same numbers with a "+".
std::string big_playback_file() {
  Json parts = Json::object();
  auto& members = parts.get_ref<Json::object_t&>();
  members.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    std::string key = i < 65536 ? std::to_string(i) : "+" + std::to_string(i - 65536);
    // Built unchecked: every key is new, and the ordered type's own insert is
    // the quadratic search this benchmark is about.
    members.Container::emplace_back(std::move(key), Json::object({{"muted", true}}));
  }
  Json setup = Json::object();
  setup["parts"] = std::move(parts);
  setup["startBar"] = 1;
  Json file = Json::array({Json::object({{"rootFile", "/home/user/scores/big.ly"}, {"setup", std::move(setup)}})});
  return file.dump() + '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const bool ordered = argc > 1 && std::strcmp(argv[1], "--ordered") == 0;
  std::string folder = (std::filesystem::temp_directory_path() / "stavel-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) {
    std::perror("state_files: cannot create its folder");
    return 1;
  }
  const std::string path = folder + "/" + std::string(session::playback_file_name);
  const std::string text = big_playback_file();
  if (!base::write_file_bytes(path, text)) {
    std::fprintf(stderr, "state_files: cannot write %s\n", path.c_str());
    return 1;
  }

  base::Runtime rt(2);
  std::vector<double> parse, load, studio;
  std::size_t entries = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    if (!base::parse_json(text)) return 1;
    parse.push_back(bench::ms_since(start));

    start = Clock::now();
    entries = rt.block_on(session::load_playback(path)).size();
    load.push_back(bench::ms_since(start));

    start = Clock::now();
    auto loaded = rt.block_on(session::Studio::load(rt.executor(), session::StudioPaths{folder, folder, std::nullopt}));
    studio.push_back(bench::ms_since(start));
    rt.block_on(loaded->shutdown());
  }

  std::printf("playback.json: %zu bytes, %d keys in one setup, %zu entry kept; median of %d runs\n", text.size(), kKeys,
              entries, kRuns);
  std::printf("  parse_json:        %8.1f ms\n", bench::median(parse));
  std::printf("  load_playback:     %8.1f ms\n", bench::median(load));
  std::printf("  Studio::load:      %8.1f ms\n", bench::median(studio));
  if (ordered) {
    const auto start = Clock::now();
    const Json doc = Json::parse(text, nullptr, false);
    std::printf("  ordered parse:     %8.1f ms (%s)\n", bench::ms_since(start), doc.is_array() ? "read" : "not read");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return entries == 1 ? 0 : 1;
}
