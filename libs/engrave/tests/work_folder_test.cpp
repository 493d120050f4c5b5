/*
 * Checks the work folder helpers against real files: clearing and removing a folder, listing it,
 * reading its side files, and the rules for names and paths. Each test that touches the disk makes
 * its own TempDir, and block_on waits for a helper's result, so the checks after it see the
 * finished state. Names that come in directory order are sorted before they are compared.
 */
#include "stavel/engrave/work_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Directory iteration has no fixed order, hence the sort. Dot names are included and subfolders
// are not entered; a missing folder throws.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkFolder, ClearingOutputsKeepsOnlySources) {
  base::Runtime rt(2);
  TempDir dir;
  dir.write("sources/0/main.ly", "{ c }");
  dir.write(".sources/0/sources.ly", "{ c }");
  dir.write("score.svg", "<svg/>");
  dir.write("score.midi", "MThd");
  dir.write("tmp/deep/x", "");
  // The link points at a folder that is kept: clearing must remove the link itself and leave
  // main.ly behind it in place.
  fs::create_symlink(dir / "sources", dir / "link");
  ASSERT_TRUE(rt.block_on(clear_work_outputs(dir.path())).ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".sources", "sources"}));
  EXPECT_TRUE(fs::exists(dir / "sources/0/main.ly"));
  EXPECT_FALSE(rt.block_on(clear_work_outputs(dir / "missing")).ok());
}

TEST(WorkFolder, RemovalIsRecursiveAndAcceptsAGoneFolder) {
  base::Runtime rt(2);
  TempDir dir;
  dir.write("w/a/b", "x");
  rt.block_on(remove_work_folder(dir / "w"));
  EXPECT_FALSE(fs::exists(dir / "w"));
  // The folder is gone by now, and the next call names none at all; with no result to check, the
  // test asks only that neither throws.
  rt.block_on(remove_work_folder(dir / "w"));
  rt.block_on(remove_work_folder(std::nullopt));
}

TEST(WorkFolder, ListingAndSideFiles) {
  base::Runtime rt(2);
  TempDir dir;
  dir.write("a.svg", "");
  dir.write("t.json", "caf\xC3\xA9 \xFF");
  auto names = rt.block_on(list_folder_names(dir.path()));
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.svg", "t.json"}));
  EXPECT_EQ(rt.block_on(list_folder_names(dir / "nope")).error().text, "No such file or directory (os error 2)");
  // The byte FF never occurs in UTF-8, so it becomes U+FFFD (EF BF BD), while the valid C3 A9
  // before it stays.
  EXPECT_EQ(rt.block_on(read_text_or_empty(dir / "t.json")), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(rt.block_on(read_text_or_empty(dir / "nope")), "");
  EXPECT_EQ(rt.block_on(read_text_or_empty(dir.path())), "");
  // A log longer than is kept: its start and the line that says so.
  dir.write("worker.stderr", std::string(base::kReadLimit + 10, 'w'));
  EXPECT_EQ(rt.block_on(read_text_or_empty(dir / "worker.stderr")),
            std::string(base::kReadLimit, 'w') + std::string(kLogCutLine));
  // A warm log past what is read: whole lines up to the limit, then the line
  // that an ordinary run's cut log ends with too.
  {
    const std::string line = "warning: w\n";
    std::string flood;
    while (flood.size() <= kLogReadLimit) flood += line;
    dir.write("flood.stderr", flood);
    flood.clear();
    const std::string kept = rt.block_on(read_log_or_empty(dir / "flood.stderr"));
    EXPECT_LE(kept.size(), kLogReadLimit + kLogCutLine.size());
    // The last whole line's own line feed stands in for the first character of kLogCutLine, hence
    // substr(1).
    EXPECT_TRUE(kept.ends_with(line + std::string(kLogCutLine.substr(1))));
    // Without that tail the size must be a multiple of the line's 11 bytes, so no line was cut in
    // the middle.
    EXPECT_EQ((kept.size() - (kLogCutLine.size() - 1)) % line.size(), 0u);
  }
  EXPECT_EQ(join_names("/w", {"a", "b"}), (std::vector<std::string>{"/w/a", "/w/b"}));
}

TEST(WorkFolder, NameParts) {
  EXPECT_EQ(snapshot_folder_name("score"), "sources");
  EXPECT_EQ(snapshot_folder_name("sources"), ".sources");
  EXPECT_EQ(file_stem_text("/s/a.b.ly"), "a.b");
  // A leading dot starts the name, not an extension; above, only the last suffix goes.
  EXPECT_EQ(file_stem_text("/s/.hidden"), ".hidden");
  EXPECT_EQ(file_stem_text("score"), "score");
  EXPECT_EQ(file_stem_text("/"), "");
  EXPECT_EQ(file_name_text("/s/x.ly"), "x.ly");
  EXPECT_EQ(file_name_text("/"), "");
}

TEST(WorkFolder, CanonicalTextMapResolvesLinksAndKeepsUnsavedPaths) {
  base::Runtime rt(2);
  TempDir dir;
  dir.write("real.ly", "");
  fs::create_symlink(dir / "real.ly", dir / "alias.ly");
  // The folder "new" does not exist, so its ".." step has to be resolved without the disk's help.
  base::PathTextMap texts{{dir / "alias.ly", "edited"}, {dir / "new/../unsaved.ly", "fresh"}};
  const base::PathTextMap out = rt.block_on(canonical_text_map(texts));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at(dir / "real.ly"), "edited");
  EXPECT_EQ(out.at(dir / "unsaved.ly"), "fresh");
}

}  // namespace
}  // namespace stavel::engrave
