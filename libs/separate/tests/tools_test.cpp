/*
 * Checks the steps that lead from a user's settings to a tool's command line and back from its
 * output: checking words, finding the project folder and uv, building the command, and reading
 * lines and failures. The lookups take the variable's value, the search path, the home and the
 * working folder as arguments, so the tests pass these in and leave the real environment alone.
 * Folders and marker files are made in temporary folders, and expected messages are compared word
 * for word.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes.hpp"
#include "stavel/separate/tools.hpp"

namespace stavel::separate::testing {
namespace {

TEST(ToolWord, AcceptsPlainWordsOnly) {
  struct Case {
    std::string word;
    bool ok;
  };
  // A dash is fine inside or at the end of a word but not at its start, where a command line would
  // read it as an option. Blanks, slashes, letters outside ASCII and the empty word are refused
  // too.
  const Case cases[] = {{"htdemucs_ft", true}, {"v1.2-b", true}, {"wav-", true}, {"A9", true},   {"", false},
                        {"-x", false},         {"a b", false},   {"a/b", false}, {"Baß", false}, {"--help", false}};
  for (const Case& c : cases) {
    auto checked = check_tool_word("model", c.word);
    EXPECT_EQ(bool(checked), c.ok) << c.word;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Unknown model: " + c.word);
    }
  }
}

TEST(ProjectLookup, VariableThenBuiltIn) {
  TempDir dir;
  dir.write("built/pyproject.toml", "");
  dir.write("given/pyproject.toml", "");
  dir.mkdir("empty");
  // Here the marker's name belongs to a folder; the lookup further down fails, because the marker
  // has to be a file.
  dir.mkdir("dir-marker/pyproject.toml");
  // The detour through ".." is there to show that the path comes back canonical, as dir / "built".
  const ProjectLookup lookup{"RENDLO_ROOT", dir / "built/../built", "missing"};

  // Empty counts as unset: the built-in folder, canonical.
  auto built = find_project(lookup, std::string(), "/");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->path, dir / "built");
  EXPECT_EQ(root_source_name(built->source), "default");

  // A folder without the marker file fails even though the built-in one is there.
  auto without = find_project(lookup, dir / "empty", "/");
  EXPECT_EQ(without.error(), "RENDLO_ROOT names " + (dir / "empty") + ", which has no pyproject.toml.");
  EXPECT_FALSE(find_project(lookup, dir / "dir-marker", "/"));

  // A relative value is taken from the working folder and made absolute.
  auto relative = find_project(lookup, std::string("given"), dir.path());
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->path, dir / "given");
  EXPECT_EQ(root_source_name(relative->source), "variable");
  // The same value fails from another working folder, and the message repeats it as given, not as
  // an absolute path.
  EXPECT_EQ(find_project(lookup, std::string("given"), "/").error(),
            "RENDLO_ROOT names given, which has no pyproject.toml.");

  const ProjectLookup none{"RENDLO_ROOT", dir / "nowhere", "missing"};
  // With no variable set and no project in the built-in folder, the lookup's own message is the
  // error.
  EXPECT_EQ(find_project(none, std::nullopt, "/").error(), "missing");
  // One sentence for a user: what to install, or which variable to set.
  for (const ProjectLookup& lookup : {separation_lookup(), transcription_lookup()}) {
    const std::string& message = lookup.missing_message;
    EXPECT_NE(message.find("install it with Stavel Studio, or set " + std::string(lookup.variable)), std::string::npos)
        << message;
    // A full stop followed by a blank would mean a second sentence.
    EXPECT_EQ(message.find(". "), std::string::npos) << message;
  }
  EXPECT_EQ(std::string(kUvMissing).find(". "), std::string::npos);
}

TEST(FindProject, AnInstalledCopyLooksInItsOwnDataFolders) {
  struct Case {
    std::string what;
    std::string program;
    const char* data_home;
    const char* data_dirs;
    std::optional<std::string> home;
    std::vector<std::string> expected;
  };
  // The first folder comes from the program's place: "/opt/stavel/bin/stavel-studio" leads to
  // "/opt/stavel/share". In the second case the unset and empty values fall back to the defaults,
  // and "/usr/share", already listed for the program, is not repeated. In the third no home is
  // known, so the relative data home has nothing to replace it.
  for (const Case& c : std::vector<Case>{
           {"beside the program, then the XDG folders",
            "/opt/stavel/bin/stavel-studio",
            "/h/data",
            "/a:/b/",
            "/h",
            {"/opt/stavel/share/stavel-studio/separate", "/h/data/stavel-studio/separate", "/a/stavel-studio/separate",
             "/b/stavel-studio/separate"}},
           {"the defaults, each folder once",
            "/usr/bin/stavel-studio",
            nullptr,
            "",
            "/home/u",
            {"/usr/share/stavel-studio/separate", "/home/u/.local/share/stavel-studio/separate",
             "/usr/local/share/stavel-studio/separate"}},
           {"relative entries and an unknown program are no folders",
            "",
            "rel",
            "rel:/c",
            std::nullopt,
            {"/c/stavel-studio/separate"}},
       })
    EXPECT_EQ(installed_project_folders("separate", c.program, c.data_home, c.data_dirs, c.home), c.expected) << c.what;

  // Without a checkout to look in, the installed folders are tried in order.
  TempDir dir;
  dir.write("second/pyproject.toml", "");
  // The empty second field stands for no built-in folder, and the list at the end is tried
  // instead. "first" was never created, so the search goes on to "second".
  const ProjectLookup installed{"RENDLO_ROOT", "", "missing", {dir / "first", dir / "second"}};
  auto found = find_project(installed, std::nullopt, "/");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, dir / "second");
  EXPECT_EQ(root_source_name(found->source), "default");
  const ProjectLookup nothing{"RENDLO_ROOT", "", "missing", {dir / "first"}};
  EXPECT_EQ(find_project(nothing, std::nullopt, "/").error(), "missing");
}

TEST(FindUv, SearchOrderAndExecutableFilesOnly) {
  // Empty entries of the search path are dropped; a shell would take them for the current folder.
  // The fixed folders follow the given ones, and those below the home come last, or not at all
  // when no home is known.
  EXPECT_EQ(uv_candidate_folders(":/a::/b:", std::string("/home/u")),
            (std::vector<std::string>{"/a", "/b", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                      "/home/u/.local/bin", "/home/u/.cargo/bin"}));
  EXPECT_EQ(uv_candidate_folders("", std::nullopt),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));

  TempDir dir;
  dir.mkdir("a/uv");                 // a folder of that name
  dir.write("b/uv", "#!/bin/sh\n");  // not executable
  const std::string good = dir.write("c/uv", "#!/bin/sh\n");
  chmod(good.c_str(), 0755);
  // The entries "a" and "b" each hold a uv that cannot be run, so the search has to go on past
  // both instead of stopping at the first match by name.
  auto found = find_uv(dir / "a" + ":" + dir / "b" + ":" + dir / "c", std::nullopt);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, good);
  // Only when no uv is installed on this machine.
  if (!find_uv("", std::nullopt)) {
    EXPECT_EQ(find_uv(dir / "a", std::nullopt).error(), std::string(kUvMissing));
  }
}

TEST(UvCommand, LineFolderAndPath) {
  const UvProject project{"/opt/uv", "/p/rendlo", "/x:/y"};
  const base::ChildSpec spec = uv_command(project, "rendlo", {"models"});
  EXPECT_EQ(spec.program, "/opt/uv");
  // The tool's name follows uv's own options, and "--json" is put in front of the caller's
  // arguments.
  EXPECT_EQ(spec.args,
            (std::vector<std::string>{"run", "--quiet", "--project", "/p/rendlo", "rendlo", "--json", "models"}));
  EXPECT_EQ(spec.cwd, "/p/rendlo");
  ASSERT_EQ(spec.env.size(), 1u);
  EXPECT_EQ(spec.env[0].name, "PATH");
  // The fixed folders come first and the project's own search path is added behind them.
  EXPECT_EQ(spec.env[0].value, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/x:/y");
  // With no input attached, a tool that tries to read some does not wait for it.
  EXPECT_EQ(spec.stdin_mode, base::Stdio::Null);
  // An empty search path adds no trailing colon, which would put the current folder on the PATH.
  EXPECT_EQ(tool_path_value(UvProject{"", "", ""}), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
}

TEST(ToolFailure, LastSixLinesOrTheStatus) {
  // Lines are trimmed and blank ones dropped, so a carriage return or an indent does not reach the
  // message.
  EXPECT_EQ(tool_failure_text("rendlo", "\n  first  \r\n\n\tsecond\n   \n", std::nullopt), "first\nsecond");
  // Of eight lines the last six stay, 3 to 8.
  EXPECT_EQ(tool_failure_text("rendlo", "1\n2\n3\n4\n5\n6\n7\n8", std::nullopt), "3\n4\n5\n6\n7\n8");
  EXPECT_EQ(tool_failure_text("rendlo", "", base::ExitStatus{2, 0}), "rendlo ended without a result (exit status: 2).");
  // Output of nothing but blanks counts as none, so the message falls back to the status.
  // ExitStatus holds an exit code or, as here, a signal number.
  EXPECT_EQ(tool_failure_text("rendlo", " \n", base::ExitStatus{std::nullopt, SIGTERM}),
            "rendlo ended without a result (signal: 15 (SIGTERM)).");
  EXPECT_EQ(exit_status_text(base::ExitStatus{std::nullopt, SIGSEGV, true}), "signal: 11 (SIGSEGV) (core dumped)");
  // Without a status the sentence ends without the bracket.
  EXPECT_EQ(tool_failure_text("stavel-transcribe", "", std::nullopt), "stavel-transcribe ended without a result.");
}

TEST(ToolLines, OneValuePerLine) {
  // A carriage return before the line feed is removed, and an empty line is kept as an entry;
  // parse_tool_line then gives no value for it.
  EXPECT_EQ(split_tool_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(parse_tool_line("  {\"event\": \"done\"} ")->dump(), R"({"event":"done"})");
  // A bare number is a value too, so a caller cannot count on getting an object.
  EXPECT_EQ(parse_tool_line("3")->dump(), "3");
  EXPECT_FALSE(parse_tool_line("{} {}"));
  EXPECT_FALSE(parse_tool_line("progress 50%"));
  // The byte 0xff never occurs in valid UTF-8, so the line is refused although its JSON is
  // otherwise well formed.
  EXPECT_FALSE(parse_tool_line("{\"stage\": \"\xff\"}"));
  EXPECT_FALSE(parse_tool_line(""));
  ::testing::internal::CaptureStderr();
  // The brackets are balanced, so the depth alone is the reason for refusing the line. The text
  // expected below is the whole of what was written to stderr meanwhile.
  EXPECT_FALSE(parse_tool_line(R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "stems: a tool's line was not read: nested more than 256 levels deep.\n");
}

}  // namespace
}  // namespace stavel::separate::testing
