/*
 * Checks reading, changing and saving the program settings, and how the three state files behave
 * when a write fails. Parsing and writing are first tested as plain text conversions, then through
 * a SettingsStore. A save applies a change function to the settings in memory and then writes the
 * whole file. When writing fails, the change stays in memory and the old file stays as it was.
 */
#include "stavel/session/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/session/playback.hpp"
#include "stavel/session/recent.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::session {
namespace {

using testing::TempDir;

// One runtime serves all tests here. It is built on first use and stays alive between tests, so
// their tasks always have threads to run on.
base::Runtime& runtime() {
  static base::Runtime shared(2);
  return shared;
}

template <class T>
T run(Task<T> task) {
  return runtime().block_on(std::move(task));
}

std::string read(const std::string& path) { return base::read_file_bytes(path).value(); }

AgentSettings agent(std::optional<std::string> path, std::optional<std::string> model) { return {path, model}; }

// A text that is not one valid JSON object gives the defaults. Inside an object each field stands
// alone: a wrong type or an empty string leaves just that field unset. An agent with no usable
// field counts as absent, and an agents record without agents does too, so {"claude": {}, "codex":
// {}} equals the defaults.
TEST(SettingsFromJson, KeepsWhatIsUsableAndDropsTheRest) {
  const Settings defaults;
  const struct {
    std::string text;
    Settings expected;
  } cases[] = {
      {"", defaults},
      {"not json", defaults},
      {"[]", defaults},
      {"\"x\"", defaults},
      {"{\"lilypondPath\": \"/a\"} trailing", defaults},
      {"{\"lilypondPath\": \"\xFF\"}", defaults},
      {"{\"lilypondPath\": \"\"}", defaults},
      {"{\"lilypondPath\": 5, \"agents\": null}", defaults},
      {"{\"lilypondPath\": \"/opt/lily\", \"other\": true}", {"/opt/lily", std::nullopt}},
      {"{\"agents\": {\"claude\": {\"path\": \"\", \"model\": \"\"}}}", defaults},
      {"{\"agents\": []}", defaults},
      {"{\"agents\": {\"codex\": {\"model\": \"o3\"}}}",
       {std::nullopt, AgentsSettings{std::nullopt, agent(std::nullopt, "o3")}}},
      {"{\"agents\": {\"claude\": {\"path\": 3, \"model\": \"m\"}, \"codex\": \"x\"}, \"lilypondPath\": null}",
       {std::nullopt, AgentsSettings{agent(std::nullopt, "m"), std::nullopt}}},
      {"{\"agents\": {\"claude\": {}, \"codex\": {}}}", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_from_json(c.text), c.expected) << c.text;
}

// lilypondPath comes before agents, claude before codex and path before model. Records that are
// present but empty are written as {}, so writing and reading back need not give an equal value.
TEST(SettingsFileText, WritesOnlyWhatIsSetInTheFixedOrder) {
  const Settings full{"/l\"y", AgentsSettings{agent("/c", "opus"), agent(std::nullopt, "o3")}};
  const struct {
    Settings settings;
    std::string text;
    Settings read_back;  // empty records read back as none
  } cases[] = {
      {{}, "{}\n", {}},
      {{"/usr/bin/lilypond", std::nullopt},
       "{\n  \"lilypondPath\": \"/usr/bin/lilypond\"\n}\n",
       {"/usr/bin/lilypond", std::nullopt}},
      {{std::nullopt, AgentsSettings{}}, "{\n  \"agents\": {}\n}\n", {}},
      {{std::nullopt, AgentsSettings{std::nullopt, AgentSettings{}}},
       "{\n  \"agents\": {\n    \"codex\": {}\n  }\n}\n",
       {}},
      {full,
       "{\n  \"lilypondPath\": \"/l\\\"y\",\n  \"agents\": {\n    \"claude\": {\n      \"path\": \"/c\",\n"
       "      \"model\": \"opus\"\n    },\n    \"codex\": {\n      \"model\": \"o3\"\n    }\n  }\n}\n",
       full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_file_text(c.settings), c.text);
    EXPECT_EQ(settings_from_json(c.text), c.read_back) << c.text;
  }
}

TEST(SettingsChanges, ModelIsTrimmedAndPathAndModelKeepEachOther) {
  Settings s;
  // Trimming covers Unicode spaces such as U+2003 and U+00A0, not just ASCII ones. A name that is
  // blank after trimming means no model.
  set_agent_model(s, &AgentsSettings::claude, " \t\u2003");
  // The agents record appears, but an agent without an entry stays without one.
  EXPECT_EQ(s.agents, AgentsSettings{});
  set_agent_model(s, &AgentsSettings::claude, "\u00A0 opus 4\n");
  // Setting the path must leave the model alone, and the byte that is not UTF-8 becomes U+FFFD.
  set_agent_path(s, &AgentsSettings::claude, "/bin/claude\xFF");
  EXPECT_EQ(agent_settings(s, &AgentsSettings::claude), agent("/bin/claude\uFFFD", "opus 4"));
  set_agent_model(s, &AgentsSettings::claude, "  ");
  EXPECT_EQ(agent_settings(s, &AgentsSettings::claude), agent("/bin/claude\uFFFD", std::nullopt));
  set_agent_path(s, &AgentsSettings::codex, "/bin/codex");
  EXPECT_EQ(agent_settings(s, &AgentsSettings::codex), agent("/bin/codex", std::nullopt));
  // Reading an agent from settings without an agents record gives an empty value, so callers need
  // no check of their own.
  EXPECT_EQ(agent_settings(Settings{}, &AgentsSettings::codex), AgentSettings{});
  set_lilypond_path(s, "/opt/lilypond/bin");
  EXPECT_EQ(s.lilypond_path, "/opt/lilypond/bin");
}

TEST(SettingsFile, LoadFallsBackToDefaultsAndSaveWritesTheWholeFile) {
  TempDir dir;
  EXPECT_EQ(run(load_settings(dir / "missing/settings.json")), Settings{});
  dir.mkdir("folder/settings.json");
  EXPECT_EQ(run(load_settings(dir / "folder/settings.json")), Settings{});

  const std::string path = dir.write("settings.json", "{\"agents\": {\"claude\": {\"path\": \"\"}}, \"x\": 1}");
  // The store does not read the file by itself here: the loaded settings are passed in, and the
  // path serves for saving.
  SettingsStore store(path, run(load_settings(path)));
  EXPECT_EQ(store.get(), Settings{});
  // A change that does nothing still writes the file. The unknown key and the empty path
  // disappear, because the text is made from the settings and not from the old file.
  ASSERT_TRUE(run(save_settings(store, [](Settings&) {})));
  EXPECT_EQ(read(path), "{}\n");

  // The data folder and its parents are created on the first save.
  SettingsStore fresh(dir / "a/b/settings.json", {});
  ASSERT_TRUE(run(save_settings(fresh, [](Settings& s) { set_lilypond_path(s, "/ly"); })));
  EXPECT_EQ(read(dir / "a/b/settings.json"), "{\n  \"lilypondPath\": \"/ly\"\n}\n");
}

TEST(SettingsFile, OverlappingSavesEndWithTheNewestSettings) {
  TempDir dir;
  SettingsStore store(dir / "settings.json", {});
  std::vector<std::future<Result<Unit>>> saves;
  // The 40 saves run on two threads and may finish in any order, so no particular number can be
  // expected at the end. What must hold is that the file matches memory: an older text written
  // last would break that.
  for (int i = 0; i < 40; ++i)
    saves.push_back(
        runtime().spawn(save_settings(store, [i](Settings& s) { set_lilypond_path(s, std::to_string(i)); })));
  for (auto& save : saves) EXPECT_TRUE(save.get());
  EXPECT_EQ(read(dir / "settings.json"), settings_file_text(store.get()));
}

TEST(SettingsFile, AFailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  SettingsStore store(dir.write("plain", "") + "/data/settings.json", {});
  // Unlike the recent and playback stores, this one returns the bare system error without a
  // sentence in front.
  const auto saved = run(save_settings(store, [](Settings& s) { set_lilypond_path(s, "/ly"); }));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  EXPECT_EQ(store.get().lilypond_path, "/ly");
}

// Writes beyond `bytes` fail as on a full disk, for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process when a write passes the limit. With it ignored, the
    // write fails with error 27 instead, which the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Lowers the soft limit alone. The hard limit stays, so the destructor can raise the soft one
    // again without special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST(StateFiles, AWriteThatFailsMidwayLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string old_text = "old\n";
  // Forty characters make each file's new text longer than the 16 bytes allowed below, so every
  // write breaks off partway.
  const std::string long_path(40, 'p');
  const struct {
    std::string name;
    std::function<Result<Unit>(const std::string&)> save;
    std::string message;
  } cases[] = {
      {"settings.json",
       [&](const std::string& path) {
         SettingsStore store(path, {});
         return run(save_settings(store, [&](Settings& s) { set_lilypond_path(s, "/" + long_path); }));
       },
       ""},
      {"recent.json",
       [&](const std::string& path) {
         RecentStore store(path, {});
         return run(recent_add(store, "/" + long_path, RecentKind::file));
       },
       "The recent list could not be saved: "},
      {"playback.json",
       [&](const std::string& path) {
         PlaybackStore store(path, {});
         return run(playback_set(store, "/" + long_path, Json::parse(R"({"startBar": 2})")));
       },
       "The playback setup could not be saved: "},
  };
  for (const auto& c : cases) {
    // The old file is written before the limit is set, and at four bytes it would fit under it
    // anyway.
    const std::string path = dir.write(c.name, old_text);
    Result<Unit> saved = Unit{};
    {
      // The limit covers the whole process, including the runtime's threads that may do the
      // writing. The block ends it before the checks run, so their own output is not cut off.
      FileSizeLimit limit(16);
      saved = c.save(path);
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.message + "File too large (os error 27)");
    EXPECT_EQ(read(path), old_text);
  }
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // One file per case. A leftover temporary file would raise the count.
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace stavel::session
