#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "fakes.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/separate/history.hpp"

namespace stavel::separate::testing {
namespace {

Separation entry(std::string folder, std::optional<double> seconds = std::nullopt, std::uint64_t opened = 7) {
  return Separation{
      folder, {{"vocals", folder + "/S - vocals.wav"}, {"bass", folder + "/S - bass.wav"}}, seconds, opened};
}

std::vector<std::string> folders(const std::vector<Separation>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.folder);
  return out;
}

TEST(HistoryFile, Golden) {
  const std::vector<Separation> list{entry("/m/A", 12.0, 1700000000000), entry("/m/B", 0.1), entry("/m/C"),
                                     entry("/m/D", std::nan(""))};
  const std::string golden =
      "[\n"
      "  {\n"
      "    \"folder\": \"/m/A\",\n"
      "    \"outputs\": [\n"
      "      {\n"
      "        \"stem\": \"vocals\",\n"
      "        \"path\": \"/m/A/S - vocals.wav\"\n"
      "      },\n"
      "      {\n"
      "        \"stem\": \"bass\",\n"
      "        \"path\": \"/m/A/S - bass.wav\"\n"
      "      }\n"
      "    ],\n"
      "    \"seconds\": 12.0,\n"
      "    \"opened\": 1700000000000\n"
      "  },\n"
      "  {\n"
      "    \"folder\": \"/m/B\",\n";
  const std::string text = separations_file_text(list);
  EXPECT_EQ(text.substr(0, golden.size()), golden);
  EXPECT_NE(text.find("\"seconds\": 0.1,\n"), std::string::npos);
  EXPECT_NE(text.find("\"seconds\": null,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  }\n]\n"));
  EXPECT_EQ(separations_file_text({}), "[]\n");
  // The compact form of the command results.
  EXPECT_EQ(
      separation_json(entry("/m/C")).dump(),
      R"({"folder":"/m/C","outputs":[{"stem":"vocals","path":"/m/C/S - vocals.wav"},{"stem":"bass","path":"/m/C/S - bass.wav"}],"opened":7})");
  // What is written reads back the same.
  const auto back = separations_from_text(separations_file_text({entry("/m/A", 12.0), entry("/m/C")}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(same_separation(back[0], entry("/m/A", 12.0)));
  EXPECT_TRUE(same_separation(back[1], entry("/m/C")));
}

TEST(HistoryFile, ReadingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> folders;
  };
  const std::string good = R"({"folder":"/g","outputs":[],"opened":1})";
  const Case cases[] = {
      {"{}", {}},
      {"not json", {}},
      {"[" + good + "] x", {}},
      {"[" + good + "]", {"/g"}},
      // The four-element form, with outputs as pairs.
      {R"([["/f", [["vocals", "/f/S - vocals.wav"]], 3.5, 2]])", {"/f"}},
      {R"([["/f", [], null, 2], ["/x", [], 2]])", {"/f"}},
      // A missing `opened`, or one that is no plain integer, drops that element only.
      {"[" + good + R"(, {"folder":"/a","outputs":[]}])", {"/g"}},
      {R"([{"folder":"/a","outputs":[],"opened":1.0}, {"folder":"/b","outputs":[],"opened":-1},
          {"folder":"/c","outputs":[],"opened":"1"}, {"folder":"/d","outputs":[],"opened":1e3},
          {"folder":"/e","outputs":[],"opened":18446744073709551615}])",
       {"/e"}},
      // A key given twice spoils its element; other keys are ignored.
      {R"([{"folder":"/a","folder":"/b","outputs":[],"opened":1}, {"folder":"/c","outputs":[],"opened":1,"x":1,"x":2}])",
       {"/c"}},
      {R"([{"folder":"/a","outputs":[{"stem":"a","stem":"b","path":"/p"}],"opened":1}])", {}},
      // One bad output spoils the element; so do a string `seconds` and an empty folder.
      {R"([{"folder":"/a","outputs":[["vocals"]],"opened":1}, {"folder":"/b","outputs":[],"seconds":"1","opened":1},
          {"folder":"","outputs":[],"opened":1}])",
       {}},
      // The first occurrence of a folder wins, at its place.
      {R"([{"folder":"/a","outputs":[],"opened":1}, {"folder":"/b","outputs":[],"opened":2}, {"folder":"/a","outputs":[],"opened":3}])",
       {"/a", "/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(folders(separations_from_text(c.text)), c.folders) << c.text;
  const auto first =
      separations_from_text(R"([{"folder":"/a","outputs":[],"opened":1}, {"folder":"/a","outputs":[],"opened":3}])");
  EXPECT_EQ(first.at(0).opened, 1u);

  std::string many = "[";
  for (int i = 0; i < 25; ++i)
    many += std::string(i ? "," : "") + R"({"folder":"/f)" + std::to_string(i) + R"(","outputs":[],"opened":1})";
  const auto twenty = separations_from_text(many + "]");
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front().folder, "/f0");
  EXPECT_EQ(twenty.back().folder, "/f19");
}

TEST(History, RecordAndForget) {
  TempDir dir;
  base::Runtime rt(2);
  const std::string path = dir / "data/Stavel Studio/separations.json";
  History history(path, {});
  // The first record creates the folders and the file.
  ASSERT_TRUE(rt.block_on(history.record(entry("/a"))));
  ASSERT_TRUE(rt.block_on(history.record(entry("/b"))));
  auto list = separations_from_text(read_all(path));
  EXPECT_EQ(folders(list), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_GT(list[0].opened, 1600000000000u);

  // Recording a folder again moves it first with a new time.
  ASSERT_TRUE(rt.block_on(history.record(entry("/a"))));
  EXPECT_EQ(folders(separations_from_text(read_all(path))), (std::vector<std::string>{"/a", "/b"}));

  // A 21st folder pushes the oldest out.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(rt.block_on(history.record(entry("/n" + std::to_string(i)))));
  list = separations_from_text(read_all(path));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back().folder, "/a");

  // Forgetting a folder that is not there writes nothing.
  std::filesystem::remove(path);
  ASSERT_TRUE(rt.block_on(history.forget("/zzz")));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(rt.block_on(history.forget("/a")));
  EXPECT_EQ(separations_from_text(read_all(path)).size(), 19u);
}

// A file nested 100,000 deep reads as an empty history and is kept aside,
// so that the next record does not write over it.
TEST(History, DeeplyNestedFileIsKeptAside) {
  TempDir dir;
  base::Runtime rt(2);
  const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  const std::string path = dir.write(std::string(kHistoryFileName), deep);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rt.block_on(load_history_list(path)).empty());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("separations.json: the file is not JSON (nested more than 256 levels deep); it was kept as "),
            std::string::npos)
      << said;
  EXPECT_FALSE(std::filesystem::exists(path));
  std::size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    kept += e.path().filename().string().starts_with("separations.json.unreadable-") && read_all(e.path()) == deep;
  EXPECT_EQ(kept, 1u);
}

TEST(History, AFailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  base::Runtime rt(2);
  dir.write("file", "x");
  History history(dir / "file/separations.json", {});
  auto recorded = rt.block_on(history.record(entry("/a")));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().rfind("The separated songs could not be saved: ", 0), 0u) << recorded.error();
  EXPECT_EQ(folders(rt.block_on(history.copy())), (std::vector<std::string>{"/a"}));
}

// A process killed at random while it saves, again and again: the file is
// always one whole state, never a cut one.
TEST(History, CrashMidSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "separations.json";
  std::vector<Separation> small{entry("/small")}, big;
  for (int i = 0; i < 20; ++i) big.push_back(entry("/big/" + std::string(2000, 'x') + std::to_string(i), 1.5));
  ASSERT_TRUE(save_separations(small, path));
  const std::string small_text = separations_file_text(small), big_text = separations_file_text(big);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Killed mid-save by the parent: what each save says is never read.
      for (int i = 0;; ++i) (void)save_separations(i % 2 ? small : big, path);
    }
    usleep(2000 + 1500 * round);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string text = read_all(path);
    ASSERT_TRUE(text == small_text || text == big_text) << "round " << round << ": " << text.size() << " bytes";
    EXPECT_FALSE(separations_from_text(text).empty());
  }
}

}  // namespace
}  // namespace stavel::separate::testing
