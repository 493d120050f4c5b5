/*
 * Checks folder scanning, the JSON made from its results and the choice of a free score name,
 * using real files in temporary folders. Most scan tests write a small tree, run the coroutine to
 * its end through one blocking helper, then compare relative paths, whose order matters as much as
 * their presence. The JSON tests compare exact text, so key order and left-out keys are part of
 * what they fix.
 */
#include "stavel/engrave/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

FolderListing scan(const std::string& folder) {
  base::Runtime rt(2);
  return rt.block_on(scan_folder(folder));
}

std::vector<std::string> relatives(const FolderListing& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing.files) out.push_back(f.relative);
  return out;
}

TEST(FolderScan, SkipsHiddenBuildFoldersOtherFilesAndLinks) {
  TempDir dir;
  // Folder names are matched whole: "dist" is skipped but "Dist2" is kept, as is the nested "Out".
  // The extension check ignores case, so y.LY is listed.
  for (const char* f : {"a.ly", "B.ily", "notes.txt", ".hidden.ly", "out/x.ly", "dist/x.ly", "node_modules/x.ly",
                        ".git/x.ly", "parts/violin.ily", "parts/Out/kept.lyi", "Dist2/y.LY"})
    dir.write(f, "{ c }");
  std::filesystem::create_symlink(dir / "a.ly", dir / "link.ly");
  std::filesystem::create_symlink(dir / "parts", dir / "linked-parts");
  std::string json;
  // The trailing slash must not survive into the folder or the joined paths, or "//" would appear
  // in the JSON.
  ASSERT_TRUE(folder_listing_json(scan(dir.path() + "/"), json));
  const std::string f = dir.path();
  const std::string name = std::filesystem::path(f).filename().string();
  // In each folder, files come before subfolders, so parts/violin.ily precedes parts/Out/kept.lyi.
  // With no names left out, there is no "unshown" key.
  EXPECT_EQ(json, "{\"folder\":\"" + f + "\",\"name\":\"" + name + "\",\"files\":[" + "{\"path\":\"" + f +
                      "/a.ly\",\"relative\":\"a.ly\"}," + "{\"path\":\"" + f + "/B.ily\",\"relative\":\"B.ily\"}," +
                      "{\"path\":\"" + f + "/Dist2/y.LY\",\"relative\":\"Dist2/y.LY\"}," + "{\"path\":\"" + f +
                      "/parts/violin.ily\",\"relative\":\"parts/violin.ily\"}," + "{\"path\":\"" + f +
                      "/parts/Out/kept.lyi\",\"relative\":\"parts/Out/kept.lyi\"}" + "],\"truncated\":false}");
}

// A name that is not UTF-8 cannot reach the page: the others are listed,
// and the listing says which one was left out.
TEST(FolderScan, ANameThatIsNotUtf8LeavesTheOthersListed) {
  TempDir dir;
  dir.write("a.ly", "{ c }");
  dir.write("sub/b\xFF.ly", "{ c }");
  const FolderListing listing = scan(dir.path());
  EXPECT_EQ(relatives(listing), std::vector<std::string>{"a.ly"});
  // The invalid byte is shown as U+FFFD, three bytes in UTF-8, so the reported path is for display
  // and does not open the file.
  EXPECT_EQ(listing.unshown, std::vector<std::string>{dir.path() + "/sub/b\xEF\xBF\xBD.ly"});
  std::string json;
  ASSERT_TRUE(folder_listing_json(listing, json));
  EXPECT_TRUE(json.ends_with("\"truncated\":false,\"unshown\":[\"" + dir.path() + "/sub/b\xEF\xBF\xBD.ly\"]}")) << json;
}

TEST(FolderScan, NaturalOrderOfNames) {
  TempDir dir;
  for (const char* f : {"2.ly", "10.ly", "1.ly", "b/x.ly", "A/x.ly"}) dir.write(f, "");
  // Digits compare by value, putting 2 before 10.
  EXPECT_EQ(relatives(scan(dir.path())), (std::vector<std::string>{"1.ly", "2.ly", "10.ly", "A/x.ly", "b/x.ly"}));
}

TEST(FolderScan, DepthLimit) {
  TempDir dir;
  dir.write("1/2/3/4/four.ly", "");
  dir.write("1/2/3/4/5/five.ly", "");
  // Four folder levels below the scanned one are read; a fifth is not.
  EXPECT_EQ(relatives(scan(dir.path())), (std::vector<std::string>{"1/2/3/4/four.ly"}));
}

TEST(FolderScan, FileLimit) {
  for (const int count : {500, 501}) {
    TempDir dir;
    for (int i = 0; i < count; ++i) dir.write("f" + std::to_string(i) + ".ly", "");
    const FolderListing listing = scan(dir.path());
    EXPECT_EQ(listing.files.size(), 500u) << count;
    EXPECT_EQ(listing.truncated, count == 501) << count;
    // Sorting comes before the cut: 501 files lose f500, whereas plain text order would end
    // elsewhere.
    EXPECT_EQ(listing.files.back().relative, "f499.ly") << count;
  }
}

TEST(FolderScan, LimitStopsBeforeLaterFolders) {
  TempDir dir;
  // These 499 files plus a/z/deep.ly reach 500. Folder a is finished, subfolders included, before
  // b starts; otherwise b/one.ly would take the last place.
  for (int i = 0; i < 499; ++i) dir.write("a/f" + std::to_string(i) + ".ly", "");
  dir.write("a/z/deep.ly", "");
  dir.write("b/one.ly", "");
  dir.write("b/two.ly", "");
  const FolderListing listing = scan(dir.path());
  EXPECT_TRUE(listing.truncated);
  EXPECT_EQ(listing.files.size(), 500u);
  EXPECT_EQ(listing.files.back().relative, "a/z/deep.ly");
}

TEST(FolderScan, MissingFolderAndRoot) {
  TempDir dir;
  const FolderListing missing = scan(dir / "nope/");
  EXPECT_EQ(missing, (FolderListing{dir / "nope", "nope", {}, false}));
  // Only the name is compared, as the root's contents depend on the machine.
  EXPECT_EQ(scan("/").name, "/");
}

TEST(Opened, JsonLeavesOutAnAbsentFile) {
  Opened opened{{"/s", "s", {{"/s/a.ly", "a.ly"}}, true}, std::nullopt};
  EXPECT_EQ(opened_to_json(opened).value(),
            "{\"listing\":{\"folder\":\"/s\",\"name\":\"s\",\"files\":[{\"path\":\"/s/a.ly\",\"relative\":\"a.ly\"}],"
            "\"truncated\":true}}");
  opened.file = "/s/a.ly";
  EXPECT_TRUE(opened_to_json(opened)->ends_with("\"truncated\":true},\"file\":\"/s/a.ly\"}"));
  // Here a bad path fails the whole conversion, unlike a bad name met during a scan.
  opened.file = "/s/\xFF.ly";
  EXPECT_FALSE(opened_to_json(opened).has_value());
}

TEST(NewScoreName, FirstFreeName) {
  TempDir dir;
  EXPECT_EQ(create_new_score_file(dir.path(), "Untitled", ".ly"), dir / "Untitled.ly");
  dir.write("Untitled.ly", "");
  dir.write("Untitled 2.ly/inner", "");  // a folder takes the name as well
  EXPECT_EQ(create_new_score_file(dir.path(), "Untitled", ".ly"), dir / "Untitled 3.ly");
}

}  // namespace
}  // namespace stavel::engrave
