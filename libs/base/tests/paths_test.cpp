/*
 * Checks the path helpers against fixed inputs and expected results. Most cases are pure string
 * work, but the relative ones are measured against the current folder. That folder belongs to the
 * whole process, so the test that moves away from it goes back before it ends.
 */
#include "stavel/base/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::base {
namespace {

using testing::TempDir;

// "/a/./b//../c/" loses the dot part, the empty part and then "b" with its "..", which leaves
// "/a/c/". A trailing slash is kept, and ".." at the root is dropped.
TEST(Paths, NormalizeIsLexical) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/a/./b//../c/", "/a/c/"},
      {"a/../..", ".."},
      {"/../x", "/x"},
      {"a/..", "."},
      {"a/../", "./"},
      {"/", "/"},
      {"//", "/"},
      {"../a/../b", "../b"},
      {"a/b/../../..", ".."},
      {"./x/", "x/"},
      {"/a/b/.", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(Paths, AbsolutizeAndResolve) {
  const std::string cwd = current_dir_or_root();
  EXPECT_EQ(absolutize(""), cwd);
  EXPECT_EQ(absolutize("/"), "/");
  // Unlike normalize_path, absolutize drops a trailing slash.
  EXPECT_EQ(absolutize("/a//b/"), "/a/b");
  EXPECT_EQ(absolutize("x/../y.ly"), normalize_path(cwd + "/y.ly"));
  EXPECT_EQ(resolve_path("/s/parts", "../defs.ily"), "/s/defs.ily");
  EXPECT_EQ(resolve_path("/s", "/abs/x.ly"), "/abs/x.ly");
  EXPECT_EQ(resolve_path("rel", "x.ly"), normalize_path(cwd + "/rel/x.ly"));
}

TEST(Paths, UnreadableCurrentFolderCountsAsRoot) {
  TempDir dir;
  const std::string gone = dir.mkdir("gone");
  const std::string before = current_dir_or_root();
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Removed while the process stands in it, so its path can no longer be read.
  std::filesystem::remove(gone);
  EXPECT_EQ(current_dir_or_root(), "/");
  EXPECT_EQ(absolutize("x.ly"), "/x.ly");
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(Paths, Inside) {
  EXPECT_TRUE(path_is_inside("/a", "/a"));
  EXPECT_TRUE(path_is_inside("/a/", "/a/b/c"));
  // "/ab" starts with the characters of "/a" but is a different part.
  EXPECT_FALSE(path_is_inside("/a", "/ab/c"));
  EXPECT_FALSE(path_is_inside("/a/b", "/a"));
  EXPECT_FALSE(path_is_inside("/A", "/a/x"));
  EXPECT_TRUE(path_is_inside("/", "/anything"));
}

TEST(Paths, LowercaseExtension) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Song.LY", ".ly"}, {"/x/x.tar.ly", ".ly"}, {"/x/.ly", ""},        {"/x/noext", ""},
      {"/", ""},          {"/x/..", ""},          {"/x/a.ILY/", ".ily"}, {"a.\xC3\x89", ".\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_extension(c.in), c.out) << c.in;
}

TEST(Paths, PathEqualityIsPartByPart) {
  PathSet set{"/s/a.ly"};
  EXPECT_TRUE(path_set_contains(set, "/s//a.ly"));
  EXPECT_TRUE(path_set_contains(set, "/s/./a.ly"));
  EXPECT_TRUE(path_set_contains(set, "/s/a.ly/"));
  EXPECT_FALSE(path_set_contains(set, "/s/A.ly"));
  EXPECT_FALSE(path_set_contains(set, "/s/b/../a.ly"));
}

}  // namespace
}  // namespace stavel::base
