/*
 * Runs a whole Studio against temporary folders: loading its state files, opening files and
 * folders, compiling with LilyPond and shutting down. A test writes its files, calls load, then
 * drives the Studio through tasks on the fixture's runtime. Compile results come back as JSON
 * events from other threads, so tests wait for a piece of text to appear among them. Two helpers
 * read /proc to see which LilyPond workers are really running.
 */
#include "stavel/session/studio.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "stavel/base/fs.hpp"
#include "stavel/engrave/point_and_click.hpp"
#include "stavel/testing/studio_fixture.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::session {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct Fixture : testing::StudioFixture {
  // Files that the Studio should find at start must be written before this call. Without a runtime
  // folder none is passed on.
  void load(std::optional<std::string> open_folder = std::nullopt, std::optional<std::string> runtime = std::nullopt) {
    load_studio({data.path(), docs.path(), runtime, open_folder});
  }
  std::optional<std::string> wait_for(const std::string& needle) {
    // Gives up after about a minute: 1200 rounds of 50 ms. The search starts at the oldest event,
    // so a text that has appeared before matches at once; wait for one that is new.
    for (int i = 0; i < 1200; ++i) {
      {
        // Events arrive on other threads. The lock is held for the search alone and released
        // before the sleep, so that new events can be added meanwhile.
        std::lock_guard lock(mutex);
        for (auto& e : events)
          if (e.find(needle) != std::string::npos) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

TEST(StudioLoad, MissingAndMalformedFilesGiveDefaults) {
  {
    Fixture f;
    f.load();
    EXPECT_EQ(f.studio->settings.get(), Settings{});
    EXPECT_TRUE(f.rt->block_on(recent_entries(f.studio->recent)).empty());
    EXPECT_EQ(f.studio->scores_folder, f.docs / "Stavel Studio");
    EXPECT_FALSE(f.studio->path_state.copy().open_folder);
  }
  {
    Fixture f;
    // Valid JSON of the wrong type, next to a playback file that is no JSON at all. The recent
    // file is a good array with one entry lacking a path and one repeated path, whose first
    // occurrence wins with opened 5.
    f.data.write("settings.json", "[]");
    f.data.write("playback.json", "{not json");
    f.data.write("recent.json",
                 R"([{"path":"/s/a.ly","kind":"file","opened":5},{"path":"","kind":"file","opened":1},)"
                 R"({"path":"/s/b","kind":"folder","opened":3},{"path":"/s/a.ly","kind":"file","opened":9}])");
    f.load(std::string("/s"));
    EXPECT_EQ(f.studio->settings.get(), Settings{});
    const auto recent = f.rt->block_on(recent_entries(f.studio->recent));
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0], (RecentEntry{"/s/a.ly", RecentKind::file, 5}));
    EXPECT_EQ(recent[1].path, "/s/b");
    EXPECT_EQ(f.studio->path_state.copy().open_folder, "/s");
  }
}

// Every state file the Studio reads at start, holding a value nested 100,000
// deep (200 KB): each reads as empty, none crashes the program, and each is
// kept aside, so that no save writes over it.
TEST(StudioLoad, DeeplyNestedStateFilesAreKeptAside) {
  // The brackets are balanced, so depth is the sole reason for refusing this text. It is wrapped
  // to fit the outer shape of each file below.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})";
  const std::map<std::string, std::string> files = {
      {"settings.json", deep},
      {"playback.json", "[" + deep + "]"},
      {"recent.json", "[" + deep + "]"},
      {"chats.json", R"({"chats":[)" + deep + "]}"},
  };
  Fixture f;
  for (const auto& [name, text] : files) f.data.write(name, text);
  ::testing::internal::CaptureStderr();
  f.load(std::string("/s"));
  EXPECT_EQ(f.studio->settings.get(), Settings{});
  EXPECT_TRUE(f.rt->block_on(recent_entries(f.studio->recent)).empty());
  EXPECT_TRUE(f.studio->agents->store.with([](std::vector<agents::Chat>& chats) { return chats.empty(); }));
  // Saves right after loading, when writing an empty chat list could destroy the user's data. The
  // copies counted below must still hold the original bytes.
  f.studio->agents->store.save();
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const auto& [name, text] : files) {
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(f.data.path()))
      kept += e.path().filename().string().starts_with(name + ".unreadable-") &&
              base::read_file_bytes(e.path()).value() == text;
    // Exactly one copy per file, found by its name prefix and compared byte for byte.
    EXPECT_EQ(kept, 1u) << name;
  }
  EXPECT_NE(said.find("settings.json: the file is not JSON (nested more than 256 levels deep); it was kept as "),
            std::string::npos)
      << said;
}

TEST(StudioOpen, FilesAndFolders) {
  Fixture f;
  f.scores.write("parts/violin.ily", "v = { c' }");
  f.scores.write("main.ly", "{ c' }");
  f.load();
  // Opening a single file lists its parent folder, here parts and not the scores folder above it.
  const engrave::Opened file = f.rt->block_on(open_file_path(f.studio, f.scores / "parts/violin.ily"));
  EXPECT_EQ(file.listing.folder, f.scores / "parts");
  EXPECT_EQ(file.file, f.scores / "parts/violin.ily");
  // The same file with a doubled slash. It must not count as a second open file, and it adds no
  // second recent entry either.
  f.rt->block_on(open_file_path(f.studio, f.scores / "parts//violin.ily"));
  engrave::PathState paths = f.studio->path_state.copy();
  EXPECT_EQ(paths.open_folder, f.scores / "parts");
  EXPECT_EQ(paths.open_files.size(), 1u);

  const engrave::Opened folder = f.rt->block_on(open_folder_path(f.studio, f.scores.path() + "/", std::nullopt));
  EXPECT_EQ(folder.listing.folder, f.scores.path());
  EXPECT_FALSE(folder.file);
  // The listing goes into subfolders: main.ly and parts/violin.ily make two.
  EXPECT_EQ(folder.listing.files.size(), 2u);
  const auto recent = f.rt->block_on(recent_entries(f.studio->recent));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].path, f.scores.path());
  EXPECT_EQ(recent[0].kind, RecentKind::folder);
  EXPECT_EQ(recent[1].path, f.scores / "parts/violin.ily");
  EXPECT_TRUE(fs::exists(f.data / "recent.json"));
}

TEST(StudioOpen, ARecentListThatCannotBeSavedStillOpens) {
  Fixture f;
  f.load();
  // The data folder becomes a file, so nothing can be written into it.
  fs::remove_all(f.data.path());
  std::ofstream(f.data.path()) << "x";
  ::testing::internal::CaptureStderr();
  const engrave::Opened opened = f.rt->block_on(open_folder_path(f.studio, f.scores.path(), std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failure is reported on stderr and does not reach the caller, who still gets the folder.
  EXPECT_TRUE(err.starts_with("The recent list could not be saved: ")) << err;
  EXPECT_EQ(opened.listing.folder, f.scores.path());
}

// Home is shortened only at a path boundary: /Users/me2 begins with the same letters as /Users/me
// but is another folder. Without a known home the path stays whole.
TEST(DisplayPath, RelativeToHome) {
  EXPECT_EQ(base::display_path("/Users/me", std::string("/Users/me")), "~");
  EXPECT_EQ(base::display_path("/Users/me/Scores/a.ly", std::string("/Users/me")), "~/Scores/a.ly");
  EXPECT_EQ(base::display_path("/Users/me2/a.ly", std::string("/Users/me")), "/Users/me2/a.ly");
  EXPECT_EQ(base::display_path("/x", std::nullopt), "/x");
}

// Warm LilyPond workers of this process still running (zombies do not
// count). A worker's working folder is not a sign: its warm-up runs in a
// folder of its own.
int running_lilyponds() {
  struct Proc {
    long ppid = 0;
    bool live = false;
    bool worker = false;
  };
  // A snapshot of all processes by id. It is filled completely before counting, because a worker
  // may be a grandchild with a sandbox process in between, and its ancestors have to be looked up.
  std::map<long, Proc> procs;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::read_file_bytes("/proc/" + pid + "/cmdline");
    auto stat = base::read_file_bytes("/proc/" + pid + "/stat");
    // A process can end between the listing and these reads; it is then left out.
    if (!cmdline || !stat) continue;
    // "pid (comm) state ppid ...": comm may hold anything, even ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    Proc proc;
    if (!(rest >> state >> proc.ppid)) continue;
    proc.live = state != 'Z' && state != 'X';
    // LilyPond itself, not the sandbox around it.
    proc.worker = cmdline->find("worker.scm") != std::string::npos &&
                  cmdline->substr(0, cmdline->find('\0')).ends_with("lilypond");
    procs[std::stol(pid)] = proc;
  }
  // Climbs from parent to parent until it meets this process: for a worker inside a sandbox, the
  // first step is the sandbox and the next is the test. The depth limit ends the walk even if the
  // snapshot, taken while processes change, does not fit together.
  const auto mine = [&](long pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (pid == getpid()) return true;
      const auto it = procs.find(pid);
      if (it == procs.end()) return false;
      pid = it->second.ppid;
    }
    return false;
  };
  int count = 0;
  for (const auto& [pid, proc] : procs)
    if (proc.worker && proc.live && mine(proc.ppid)) ++count;
  return count;
}

TEST(Studio, OpenCompileClickAndShutdown) {
  Fixture f;
  const std::string root = f.scores.write("tune.ly", "\\version \"2.24.0\"\n{ c'4 d'4 e'2 }\n");
  f.load(std::nullopt, std::string(STAVEL_RUNTIME_DIR));
  f.rt->block_on(open_folder_path(f.studio, f.scores.path(), root));
  f.studio->compile->request(root);
  // request does not wait for the compile, so its end is learned from the event.
  const auto finished = f.wait_for("\"kind\":\"finished\"");
  ASSERT_TRUE(finished);
  const Json event = Json::parse(*finished);
  const Json& outcome = event["event"]["outcome"];
  EXPECT_EQ(outcome["state"], "ok");
  EXPECT_EQ(outcome["rootFile"], root);
  ASSERT_EQ(outcome["svg"].size(), 1u);
  ASSERT_TRUE(f.studio->last_outcome(root));

  // A link from the page leads back to the clicked note: d'4 on line 2.
  static const re2::RE2 link("(textedit://[^\"]+:2:6:7)");
  std::string href;
  ASSERT_TRUE(re2::RE2::PartialMatch(outcome["svg"][0].get<std::string>(), link, &href));
  auto place = engrave::parse_textedit_link(f.studio->path_state, Json(href));
  ASSERT_TRUE(place.ok() && place->has_value()) << (place.ok() ? "no place" : place.error());
  EXPECT_EQ(**place, (engrave::SourceLocation{root, 2, 6}));

  // A warm worker serves the previews of this root, and the work folder of
  // the preview is kept; shutdown stops the one and removes the other.
  EXPECT_EQ(running_lilyponds(), 1);
  EXPECT_FALSE(fs::is_empty(f.tmp.path()));
  f.rt->block_on(f.studio->shutdown());
  // A stopped process may take a moment to disappear, so this allows about five seconds.
  for (int i = 0; i < 100 && running_lilyponds() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running_lilyponds(), 0);
  // The Studio is destroyed before looking for leftovers, so that work folders held until then are
  // gone too.
  f.studio.reset();
  for (const auto& e : fs::directory_iterator(f.tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("stavel-")) << e.path();
}

TEST(Studio, NoLilyPondThenCheckRecompiles) {
  Fixture f;
  const std::string root = f.scores.write("tune.ly", "\\version \"2.24.0\"\n{ c'4 }\n");
  f.load();
  // The name points into the scores folder, where no such program exists, so the compile ends with
  // no-lilypond.
  ASSERT_TRUE(f.rt->block_on(
      save_settings(f.studio->settings, [&](Settings& s) { set_lilypond_path(s, f.scores / "no-lilypond"); })));
  f.studio->compile->request(root);
  ASSERT_TRUE(f.wait_for("\"state\":\"no-lilypond\""));
  EXPECT_TRUE(f.studio->missing_lilypond.load());
  // With the configured path cleared, the check looks LilyPond up by itself. The test makes no
  // second compile request: the ok event must come from the check running the failed compile
  // again.
  ASSERT_TRUE(f.rt->block_on(save_settings(f.studio->settings, [&](Settings& s) { s.lilypond_path.reset(); })));
  const engrave::LilyPondStatus status = f.rt->block_on(f.studio->lilypond_check());
  EXPECT_EQ(status.state, engrave::LilyPondState::Ready);
  EXPECT_EQ(f.studio->chosen_lilypond_path.copy(), status.path);
  ASSERT_TRUE(f.wait_for("\"state\":\"ok\""));
}

// What a chat turn is told about compiling, before any compile has found
// LilyPond: the lookup runs then, and the sandboxed command is offered only
// with a program to name and a sandbox that runs here.
TEST(Studio, AgentsLookUpLilyPondAndTheirCompileCommand) {
  // Tries a sandbox for real, as bwrap may be installed and still not be allowed to run. The
  // result decides which answer is expected below.
  const bool sandbox = system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
  for (const std::optional<std::string>& program :
       {std::optional<std::string>(), std::optional<std::string>("/opt/stavel/bin/stavel-studio"),
        std::optional<std::string>("/opt/my apps/stavel-studio")}) {
    Fixture f;
    session::StudioPaths paths{f.data.path(), f.docs.path()};
    paths.check_program = program;
    f.load_studio(paths);
    // Nothing has been chosen yet, so the path returned next can only come from a lookup made by
    // that call.
    ASSERT_EQ(f.studio->chosen_lilypond_path.copy(), std::nullopt);
    const agents::LilyPondForAgents told = f.rt->block_on(f.studio->agents->services.lilypond());
    ASSERT_TRUE(told.path);
    EXPECT_TRUE(told.path->ends_with("/lilypond")) << *told.path;
    // The command is offered when all three hold: a working sandbox, a known program and a path
    // without a space. "/opt/my apps/stavel-studio" therefore gets none.
    if (sandbox && program && program->find(' ') == std::string::npos)
      EXPECT_EQ(told.check_command, *program + " --check-score");
    else
      EXPECT_EQ(told.check_command, std::nullopt);
  }
}

// Our children whose command line names the runtime's worker.scm.
std::vector<std::string> warm_workers() {
  // Holds process ids as text, so comparing two results tells whether the same processes are still
  // running.
  std::vector<std::string> out;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto paren = text.rfind(')');
    // The state letter stands two places after the last closing bracket, as in ") S 123". The
    // length is checked before it is read, and zombies are passed over.
    if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z') continue;
    std::istringstream rest(text.substr(paren + 2));
    std::string state, ppid;
    // Direct children only, unlike running_lilyponds, which follows the chain of parents and also
    // requires the program to be lilypond.
    if (!(rest >> state >> ppid) || ppid != me) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(std::string(STAVEL_RUNTIME_DIR) + "/worker.scm") != std::string::npos)
      out.push_back(e.path().filename());
  }
  return out;
}

// A score named at launch gets its warm worker at the LilyPond check, before
// its first preview, which then uses that worker; an include gets none.
TEST(Studio, ExpectedScoreIsWarmedAtTheLilyPondCheck) {
  Fixture f;
  const std::string root = f.scores.write("tune.ly", "\\version \"2.24.0\"\n{ c'4 }\n");
  const std::string part = f.scores.write("part.ily", "tune = { c'4 }\n");
  f.load(std::nullopt, std::string(STAVEL_RUNTIME_DIR));
  // Naming the scores starts nothing yet, as the next check shows; the workers come with the
  // LilyPond check.
  f.studio->expect_scores({root, part});
  EXPECT_TRUE(warm_workers().empty());
  const engrave::LilyPondStatus status = f.rt->block_on(f.studio->lilypond_check());
  ASSERT_EQ(status.state, engrave::LilyPondState::Ready);
  std::vector<std::string> started;
  // The worker starts in the background, so this waits up to 30 seconds for it to show up.
  for (int i = 0; i < 600 && started.empty(); ++i) {
    started = warm_workers();
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(started.size(), 1u);
  f.rt->block_on(f.studio->compile->request_job(root));
  ASSERT_TRUE(f.wait_for("\"state\":\"ok\""));
  // The ids are the same as before the preview, so it neither replaced the warm worker nor started
  // another.
  EXPECT_EQ(warm_workers(), started);
}

TEST(Studio, KeepsTheLastOutcomeOfEightRoots) {
  Fixture f;
  f.load();
  // No LilyPond is needed: a missing configured program still finishes each compile.
  ASSERT_TRUE(f.rt->block_on(
      save_settings(f.studio->settings, [&](Settings& s) { set_lilypond_path(s, "/nonexistent/lilypond"); })));
  std::vector<std::string> roots;
  for (int i = 0; i < 9; ++i) roots.push_back(f.scores.write("s" + std::to_string(i) + ".ly", "{ c' }"));
  for (const auto& root : roots) f.rt->block_on(f.studio->compile->request_job(root));
  // After nine roots the first has been dropped and eight are held. Compiling roots[1] again must
  // replace its own outcome; counted as a ninth, it would push out another root.
  f.rt->block_on(f.studio->compile->request_job(roots[1]));
  EXPECT_FALSE(f.studio->last_outcome(roots[0]));
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(f.studio->last_outcome(roots[i])) << i;
}

}  // namespace
}  // namespace stavel::session
