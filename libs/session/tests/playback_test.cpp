/*
 * Checks how playback setups are cleaned, held per score root and kept in a JSON file. The first
 * tests call the cleaning and parsing functions on literal JSON. The others use a fixture whose
 * store writes into a temporary folder: a setup goes through playback_set into memory and the
 * file, and is then read back from either side. Entries run oldest first, so the position in a
 * loaded list tells which root was set last.
 */
#include "stavel/session/playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::session {
namespace {

using testing::TempDir;

// The cleaned setup in compact form, or "none".
std::string cleaned(const std::string& text) {
  // An empty result means that cleaning left nothing to store. Callers compare the dumped text and
  // not Json values, so the order of keys is checked as well.
  const auto setup = clean_playback_setup(Json::parse(text));
  return setup ? setup->dump() : "none";
}

// Volume 100, muted false and startBar 0 are dropped just like the out-of-range program 128, while
// program 0 and volume 0 stay. Numbers must be plain unsigned integers: 5.0, 1e2 and even a
// program of -0 are refused. A part key must read as a number up to 65535; a plus sign or leading
// zeros are allowed and kept, so "+7" and "007" come out as spelled. A part with no value left
// goes too.
TEST(CleanPlaybackSetup, KeepsOnlySaneValuesOfKnownKeys) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"parts": {"1": {"program": 128, "muted": false, "volume": 100}}})", "none"},
      {R"({"parts": {"2": {"program": 0, "volume": 0}}, "startBar": 0})",
       R"({"parts":{"2":{"program":0,"volume":0}}})"},
      {R"({"parts": {"x1": {"muted": true}, "-1": {"muted": true}, "+": {"muted": true}, "": {"muted": true},
                     "65536": {"muted": true}, "+7": {"muted": true}, "007": {"volume": 50},
                     "65535": {"program": 1}}})",
       R"({"parts":{"+7":{"muted":true},"007":{"volume":50},"65535":{"program":1}}})"},
      {R"({"parts": {"1": {"program": 5.0, "volume": -3, "muted": 1}}, "startBar": 99999})", R"({"startBar":99999})"},
      {R"({"startBar": 100000})", "none"},
      {R"({"startBar": 1.0, "parts": {"1": {"program": "5", "muted": "true", "volume": 1e2}}})", "none"},
      {R"({"startBar": -0, "parts": {"1": {"program": -0}}})", "none"},
      {R"({"parts": {"3": 1, "4": [], "5": {}}, "tempo": 90})", "none"},
      {R"({"parts": [{"program": 1}], "startBar": 2})", R"({"startBar":2})"},
      // Every object comes out in byte-wise key order.
      {R"({"startBar": 3, "parts": {"9": {"volume": 7, "program": 1, "muted": true, "pan": 3}, "10": {"program": 2}}})",
       R"({"parts":{"10":{"program":2},"9":{"muted":true,"program":1,"volume":7}},"startBar":3})"},
      {"[]", "none"},
      {R"("setup")", "none"},
      {"null", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.input), c.expected) << c.input;
}

TEST(CleanPlaybackSetup, LooksAtTheFirst128PartsInKeyOrderOnly) {
  Json parts = Json::object();
  // This makes 130 keys, 100 to 229, all of three digits so that byte order and number order
  // agree. They go in from the highest down, so a cut made in insertion order would keep the wrong
  // end.
  for (int track = 229; track >= 100; --track) parts[std::to_string(track)] = {{"muted", true}};
  // Keys that are skipped still count towards the 128.
  Json with_bad = parts;
  // "0x" sorts before "100" and is no track number. It uses up one of the 128 places without being
  // kept, so the last part moves from 227 to 226.
  with_bad["0x"] = {{"muted", true}};
  for (const auto& [setup, last] : {std::pair{parts, "227"}, std::pair{with_bad, "226"}}) {
    const auto kept = clean_playback_setup({{"parts", setup}}).value()["parts"];
    EXPECT_EQ(kept.begin().key(), "100");
    EXPECT_EQ((--kept.end()).key(), last);
  }
}

// An element needs a string rootFile and a setup that still holds something after cleaning, so
// /a.ly with startBar 0 is left out. Extra keys do no harm. The two /b.ly elements both stay:
// parsing does not merge equal roots.
TEST(PlaybackFromJson, TakesValidElementsInFileOrder) {
  const Json elements = Json::parse(R"([
    {"rootFile": "/b.ly", "setup": {"startBar": 2}},
    {"rootFile": "/a.ly", "setup": {"startBar": 0}},
    {"rootFile": 7, "setup": {"startBar": 2}},
    {"setup": {"startBar": 2}},
    {"rootFile": "/c.ly"},
    ["/c.ly", {"startBar": 2}],
    {"rootFile": "/b.ly", "setup": {"startBar": 3, "extra": 1}, "more": 1}
  ])");
  const std::vector<PlaybackEntry> expected{{"/b.ly", {{"startBar", 2}}}, {"/b.ly", {{"startBar", 3}}}};
  EXPECT_EQ(playback_from_json(elements), expected);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and a
// folder of its own.
class PlaybackStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    // Blocks the test thread until the task is done, so a result can be checked on the next line.
    return runtime.block_on(std::move(task));
  }
  Result<Unit> set(const std::string& root, const std::string& setup) {
    return run(playback_set(store, root, Json::parse(setup)));
  }
  std::string file_text() { return base::read_file_bytes(path).value(); }

  base::Runtime runtime{2};
  TempDir dir;
  // The path is built from dir, and the store from the path. Members are initialised in the order
  // they are declared, so these three must keep theirs.
  std::string path = dir / "data/playback.json";
  PlaybackStore store{path, {}};
};

// The input names startBar before parts and volume before muted; the file shows them sorted,
// indented by two spaces and closed with a newline.
TEST_F(PlaybackStoreTest, SetWritesSortedPrettyJsonAndGetGivesItBack) {
  ASSERT_TRUE(set("/Users/me/Scores/song.ly", R"({"startBar": 5, "parts": {"1": {"volume": 80, "muted": true}}})"));
  EXPECT_EQ(file_text(),
            "[\n  {\n    \"rootFile\": \"/Users/me/Scores/song.ly\",\n    \"setup\": {\n      \"parts\": {\n"
            "        \"1\": {\n          \"muted\": true,\n          \"volume\": 80\n        }\n      },\n"
            "      \"startBar\": 5\n    }\n  }\n]\n");
  EXPECT_EQ(run(playback_get(store, "/Users/me/Scores/song.ly"))->dump(),
            R"({"parts":{"1":{"muted":true,"volume":80}},"startBar":5})");
  // Roots are compared as given, not as paths.
  EXPECT_FALSE(run(playback_get(store, "/Users/me/Scores//song.ly")));
  EXPECT_EQ(run(load_playback(path)),
            (std::vector<PlaybackEntry>{
                {"/Users/me/Scores/song.ly", *run(playback_get(store, "/Users/me/Scores/song.ly"))}}));
}

// Setting a root again moves it to the end of the list instead of adding a second entry: /a, /b,
// /a is stored as /b, /a.
TEST_F(PlaybackStoreTest, SettingAgainMakesTheRootNewestAndNothingLeftForgetsIt) {
  ASSERT_TRUE(set("/a", R"({"startBar": 2})"));
  ASSERT_TRUE(set("/b", R"({"startBar": 3})"));
  ASSERT_TRUE(set("/a", R"({"startBar": 4})"));
  auto loaded = run(load_playback(path));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].root, "/b");
  EXPECT_EQ(loaded[1], (PlaybackEntry{"/a", {{"startBar", 4}}}));
  // Each of these cleans to nothing, which removes the entry. From the second round on /b is
  // already gone, and setting it to nothing still succeeds.
  for (const char* nothing : {R"({"startBar": 0})", "[]", R"("x")"}) {
    ASSERT_TRUE(set("/b", nothing));
    EXPECT_FALSE(run(playback_get(store, "/b")));
  }
  EXPECT_EQ(file_text(), "[\n  {\n    \"rootFile\": \"/a\",\n    \"setup\": {\n      \"startBar\": 4\n    }\n  }\n]\n");
  // Forgetting the last root writes an empty array; the file itself stays.
  ASSERT_TRUE(set("/a", "{}"));
  EXPECT_EQ(file_text(), "[]\n");
}

TEST_F(PlaybackStoreTest, The201stRootPushesTheOldestOut) {
  // The loop sets 201 roots, /0 to /200, one more than the store holds. The first one set is
  // dropped, so the list runs from /1 to /200.
  for (int i = 0; i <= 200; ++i) ASSERT_TRUE(set("/" + std::to_string(i), R"({"startBar": 1})"));
  const auto loaded = run(load_playback(path));
  ASSERT_EQ(loaded.size(), 200u);
  EXPECT_EQ(loaded.front().root, "/1");
  EXPECT_EQ(loaded.back().root, "/200");
  EXPECT_FALSE(run(playback_get(store, "/0")));
}

TEST_F(PlaybackStoreTest, AFailedWriteKeepsTheChangeInMemory) {
  // A regular file stands where the data folder should be, so saving fails with "not a directory"
  // whatever rights the test runs with.
  PlaybackStore broken(dir.write("plain", "") + "/playback.json", {});
  const auto saved = run(playback_set(broken, "/a", Json::parse(R"({"startBar": 2})")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The playback setup could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(run(playback_get(broken, "/a")), Json({{"startBar", 2}}));
}

// Text that is not a complete JSON array gives no entries at all, even when a good element comes
// before the break. Inside a whole array, bad elements are skipped one by one.
TEST_F(PlaybackStoreTest, LoadSkipsWhatItCannotUse) {
  const struct {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"", 0},
      {"{\"rootFile\": \"/a\", \"setup\": {\"startBar\": 2}}", 0},
      {"[{\"rootFile\": \"/a\", \"setup\": {\"startBar\": 2}}", 0},
      {"[{\"rootFile\": \"/a\", \"setup\": {\"startBar\": 2}}, 5, {\"rootFile\": \"/a\", \"setup\": 1}]", 1},
  };
  EXPECT_TRUE(run(load_playback(path)).empty());
  for (const auto& c : cases) {
    dir.write("data/playback.json", c.text);
    EXPECT_EQ(run(load_playback(path)).size(), c.entries) << c.text;
  }
  // A folder now bears the file's name, so it exists but cannot be read as a file. That counts as
  // empty, like the missing file checked first.
  std::filesystem::remove(path);
  dir.mkdir("data/playback.json");
  EXPECT_TRUE(run(load_playback(path)).empty());
}

// A written file loads back to the same entries and writes the same bytes, in
// the file's order of entries and keys; a setup with 100,000 part keys (which
// the ordered reader took half a minute for) keeps the first 128 in key order.
TEST_F(PlaybackStoreTest, LoadedFilesRoundTrip) {
  ASSERT_TRUE(set("/z.ly", R"({"startBar": 3, "parts": {"9": {"program": 4}, "10": {"volume": 50}}})"));
  ASSERT_TRUE(set("/a.ly", R"({"parts": {"+2": {"muted": true}, "1": {"muted": true, "program": 0}}})"));
  const std::string written = file_text();
  const auto loaded = run(load_playback(path));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].root, "/z.ly");
  EXPECT_EQ(loaded[0].setup.dump(), R"({"parts":{"10":{"volume":50},"9":{"program":4}},"startBar":3})");
  EXPECT_EQ(playback_file_text(loaded), written);

  std::string parts;
  // The first 65536 keys are the plain numbers 0 to 65535. The others repeat numbers with "0x"
  // appended, which keeps them distinct but invalid: 65536 gives "00x" and 99999 gives "344630x".
  for (int i = 0; i < 100000; ++i)
    parts += (i ? ",\"" : "\"") + std::to_string(i % 65536) + (i < 65536 ? "" : "0x") + "\":{\"muted\":true}";
  dir.write("data/playback.json", R"([{"rootFile":"/big.ly","setup":{"parts":{)" + parts + R"(},"startBar":7}}])");
  const auto big = run(load_playback(path));
  ASSERT_EQ(big.size(), 1u);
  const Json& kept = big[0].setup.at("parts");
  std::vector<std::string> keys;
  for (const auto& [key, value] : kept.items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (int i = 0; i < 100000; ++i) expected.push_back(std::to_string(i % 65536) + (i < 65536 ? "" : "0x"));
  std::sort(expected.begin(), expected.end());
  // Cut first, then drop the bad keys: "00x" sorts right after "0" and uses up a place. In the
  // other order, 128 good keys would be expected.
  expected.resize(128);
  std::erase_if(expected, [](const std::string& k) { return k.ends_with("0x"); });
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(big[0].setup.at("startBar"), 7);
}

}  // namespace
}  // namespace stavel::session
