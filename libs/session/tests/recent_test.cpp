/*
 * Checks the list of recently opened files and folders: inserting, parsing, storing, and the
 * callback that reports changes. The first tests work on plain vectors and text. The fixture tests
 * then run the store's tasks to completion and compare three views of one list: what the store
 * returns, what the callback received and what the file holds. The list runs newest first and is
 * cut at ten entries.
 */
#include "stavel/session/recent.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::session {
namespace {

using testing::TempDir;

RecentEntry file(std::string path, std::uint64_t opened = 1) { return {std::move(path), RecentKind::file, opened}; }

// Reduces entries to their paths, so that a test can check the order without knowing the opened
// times.
std::vector<std::string> paths(const std::vector<RecentEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(RecentInsert, PutsFirstRemovesTheSamePathAndKeepsTen) {
  std::vector<RecentEntry> entries;
  // Each insert goes to the front, so after the loop the list reads /9 down to /0 and is exactly
  // full.
  for (int i = 0; i < 10; ++i) recent_insert(entries, file("/" + std::to_string(i)));
  // The path is already listed, so it moves to the front with its new time and nothing is pushed
  // out. The new spelling below makes an eleventh entry, and /0 falls off the end.
  recent_insert(entries, file("/4", 99));
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"/4", "/9", "/8", "/7", "/6", "/5", "/3", "/2", "/1", "/0"}));
  EXPECT_EQ(entries[0].opened, 99u);
  // Byte for byte: another spelling of a path is another entry.
  recent_insert(entries, file("/4/"));
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"/4/", "/4", "/9", "/8", "/7", "/6", "/5", "/3", "/2", "/1"}));
}

// Text that is not one complete array yields an empty list; within an array, each bad element is
// skipped alone. An entry may be an object or an array of exactly path, kind and opened, and a
// kind may be a string or an object such as {"folder": null}. The opened value covers the full
// unsigned 64-bit range: 18446744073709551615 loads, one more does not, nor do -0 and 5.0. A
// repeated path, kind or opened key spoils its element.
TEST(RecentFromJson, SkipsInvalidElementsAndKeepsFirstOccurrences) {
  const struct {
    std::string text;
    std::vector<RecentEntry> expected;
  } cases[] = {
      {"", {}},
      {"{\"path\": \"/a\", \"kind\": \"file\", \"opened\": 1}", {}},
      {"[{\"path\": \"/a\", \"kind\": \"file\", \"opened\": 1}] x", {}},
      {"[]", {}},
      {R"([{"path": "/a", "kind": "file", "opened": 5, "extra": [1]},
           ["/b", "folder", 18446744073709551615],
           {"kind": {"folder": null}, "opened": 0, "path": "/c"}])",
       {file("/a", 5), {"/b", RecentKind::folder, 18446744073709551615u}, {"/c", RecentKind::folder, 0}}},
      {R"([{"path": "/a", "kind": "file", "opened": 1},
           {"path": "/b", "kind": "file", "opened": 2},
           {"path": "/a", "kind": "folder", "opened": 3}])",
       {file("/a", 1), file("/b", 2)}},
      // Each of these elements is invalid.
      {R"([{"path": "/m", "kind": "file"},
           {"path": 1, "kind": "file", "opened": 1},
           {"path": "/k", "kind": "dir", "opened": 1},
           {"path": "/k", "kind": {"file": 1}, "opened": 1},
           {"path": "/k", "kind": {"file": null, "folder": null}, "opened": 1},
           {"path": "/k", "kind": {"file": null, "file": null}, "opened": 1},
           {"path": "/n", "kind": "file", "opened": -1},
           {"path": "/n", "kind": "file", "opened": -0},
           {"path": "/n", "kind": "file", "opened": 5.0},
           {"path": "/n", "kind": "file", "opened": 18446744073709551616},
           {"path": "/d", "path": "/d", "kind": "file", "opened": 1},
           {"path": "/d", "kind": "file", "opened": 1, "opened": 1},
           {"path": "", "kind": "file", "opened": 1},
           ["/s", "file"],
           ["/s", "file", 1, 2],
           "/s", null, 3]
       )",
       {}},
      // A repeated key that is not one of the entry's is ignored.
      {R"([{"path": "/x", "kind": "file", "opened": 1, "y": 1, "y": {"z": 1, "z": 2}}])", {file("/x", 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_from_json(c.text), c.expected) << c.text;
}

TEST(RecentFromJson, TwelveDistinctEntriesLoadAsTheFirstTen) {
  std::vector<RecentEntry> twelve;
  // The opened times rise from 0 to 11 down the list, against the usual order. The ten kept
  // entries therefore have the lowest times, which shows that loading cuts by position and does
  // not sort by time.
  for (int i = 0; i < 12; ++i) twelve.push_back(file("/" + std::to_string(i), i));
  const auto loaded = recent_from_json(recent_file_text(twelve));
  EXPECT_EQ(loaded, std::vector<RecentEntry>(twelve.begin(), twelve.begin() + 10));
}

// As the path depends on dir and the store on the path, these members must stay in the order they
// are declared in.
class RecentStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  std::string file_text() { return base::read_file_bytes(path).value(); }
  bool file_exists() { return std::filesystem::exists(path); }

  base::Runtime runtime{2};
  TempDir dir;
  std::string path = dir / "data/recent.json";
  RecentStore store{path, {}};
  // One copy of the list for each callback, in order of arrival; it stays empty until listen() is
  // called.
  std::vector<std::vector<RecentEntry>> calls;

  void listen() {
    set_on_change(store, [this](const std::vector<RecentEntry>& entries) { calls.push_back(entries); });
  }
};

TEST_F(RecentStoreTest, AddWritesTheFileAndTellsTheCallback) {
  listen();
  // The first callback registered stays in place. This one fails the test if it ever runs.
  set_on_change(store, [](const auto&) { FAIL() << "a second callback is never called"; });
  ASSERT_TRUE(run(recent_add(store, "/s/a.ly", RecentKind::file)));
  // A lone 0xFF byte is not valid UTF-8 and could not be written as JSON text, so it is stored as
  // U+FFFD.
  ASSERT_TRUE(run(recent_add(store, "/s\xFF", RecentKind::folder)));
  const auto entries = run(recent_entries(store));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/s\uFFFD");
  EXPECT_EQ(entries[0].kind, RecentKind::folder);
  // Both entries may be added within the same tick of the clock, so equal times must pass.
  EXPECT_GE(entries[0].opened, entries[1].opened);
  // The bound tells milliseconds since 1970 from seconds, which would be about a thousand times
  // smaller.
  EXPECT_GT(entries[1].opened, 1'600'000'000'000u);
  EXPECT_EQ(file_text(), "[\n  {\n    \"path\": \"/s\uFFFD\",\n    \"kind\": \"folder\",\n    \"opened\": " +
                             std::to_string(entries[0].opened) +
                             "\n  },\n  {\n    \"path\": \"/s/a.ly\",\n    \"kind\": \"file\",\n    \"opened\": " +
                             std::to_string(entries[1].opened) + "\n  }\n]\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], entries);
  // What was written loads back as it is.
  EXPECT_EQ(run(load_recent(path)), entries);
}

TEST_F(RecentStoreTest, ChangesThatChangeNothingWriteNothingAndCallNothing) {
  listen();
  ASSERT_TRUE(run(recent_clear(store)));
  ASSERT_TRUE(run(recent_forget(store, "/absent")));
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(calls.empty());

  ASSERT_TRUE(run(recent_add(store, "/a", RecentKind::file)));
  // With the file removed, its reappearance shows that a save took place. Forgetting "/a/" matches
  // nothing and leaves it missing; forgetting "/a" writes it again.
  std::filesystem::remove(path);
  ASSERT_TRUE(run(recent_forget(store, "/a/")));
  EXPECT_FALSE(file_exists());
  ASSERT_TRUE(run(recent_forget(store, "/a")));
  EXPECT_EQ(file_text(), "[]\n");
  ASSERT_TRUE(run(recent_add(store, "/b", RecentKind::file)));
  ASSERT_TRUE(run(recent_clear(store)));
  EXPECT_EQ(file_text(), "[]\n");
  // Four changes had an effect: adding /a, forgetting /a, adding /b and clearing. The calls that
  // found nothing to change are not among them.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls.back().empty());
}

TEST_F(RecentStoreTest, EleventhPathDropsTheOldest) {
  // Paths /0 to /10 are added in turn, so /10 ends up in front and /0 is the one dropped.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(run(recent_add(store, "/" + std::to_string(i), RecentKind::file)));
  const auto entries = run(recent_entries(store));
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.front().path, "/10");
  EXPECT_EQ(entries.back().path, "/1");
  EXPECT_EQ(run(load_recent(path)), entries);
}

TEST_F(RecentStoreTest, AFailedSaveKeepsTheChangeAndStillCallsBack) {
  // The parent of the target path is a regular file, so the save cannot succeed, while the list in
  // memory is not affected.
  RecentStore broken(dir.write("plain", "") + "/recent.json", {});
  int called = 0;
  // Adds up list sizes, so the 1 expected below stands for a call that already carried the new
  // entry.
  set_on_change(broken, [&](const auto& entries) { called += static_cast<int>(entries.size()); });
  const auto added = run(recent_add(broken, "/a", RecentKind::file));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "The recent list could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(called, 1);
  EXPECT_EQ(paths(run(recent_entries(broken))), std::vector<std::string>{"/a"});
}

TEST_F(RecentStoreTest, LoadGivesAnEmptyListForAMissingOrUnreadableFile) {
  EXPECT_TRUE(run(load_recent(path)).empty());
  // A folder with the file's name makes reading fail in another way than a missing file does.
  dir.mkdir("data/recent.json");
  EXPECT_TRUE(run(load_recent(path)).empty());
}

TEST_F(RecentStoreTest, EntryExistsWhenThePathIsStillOfItsKind) {
  const std::string score = dir.write("s/a.ly", "{}");
  // The link is followed: it counts as a file because its target is one. A path that exists but is
  // of the other kind counts as gone.
  std::filesystem::create_symlink(score, dir / "link.ly");
  const struct {
    std::string path;
    RecentKind kind;
    bool exists;
  } cases[] = {
      {score, RecentKind::file, true},           {score, RecentKind::folder, false},
      {dir / "s", RecentKind::folder, true},     {dir / "s", RecentKind::file, false},
      {dir / "link.ly", RecentKind::file, true}, {dir / "gone.ly", RecentKind::file, false},
  };
  for (const auto& c : cases) EXPECT_EQ(run(recent_entry_exists({c.path, c.kind, 0})), c.exists) << c.path;
}

}  // namespace
}  // namespace stavel::session
