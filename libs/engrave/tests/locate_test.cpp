/*
 * Runs the LilyPond lookup, the version check and the child environment builder against shell
 * scripts in a temporary folder and against the LilyPond that the machine must have in /usr/bin.
 * Coroutines are driven to their end with block_on. The status tests go through check, which by
 * default searches no install folders, so a result can be traced to the configured path or the
 * search path. HOME, the current folder and environment variables belong to the whole process, so
 * tests that change them restore or unset them before they end.
 */
#include "stavel/engrave/locate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The tests expect version 2.24.1 here and its compiled Scheme files under
// /usr/lib/x86_64-linux-gnu, so a machine with another release or layout fails them.
constexpr const char* kRealLilyPond = "/usr/bin/lilypond";

// The execute bits matter as much as the text: a file without them is not accepted, as
// plain/lilypond in ConfiguredPaths shows.
std::string write_program(const TempDir& dir, const std::string& relative, const std::string& script) {
  const std::string path = dir.write(relative, "#!/bin/sh\n" + script + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// The default for install_dirs is an empty list, not nullopt, so a LilyPond in a usual place
// cannot turn an expected Missing into Ready. With a null probe the program found is really
// started.
LilyPondStatus check(base::Runtime& rt, std::string search_path, std::optional<std::string> configured,
                     std::optional<std::vector<std::string>> install_dirs = std::vector<std::string>{},
                     VersionProbe probe = nullptr) {
  return rt.block_on(check_lilypond(std::move(search_path), std::move(configured), std::move(install_dirs), probe));
}

TEST(CheckLilyPond, TheInstalledLilyPondIsReady) {
  base::Runtime rt(2);
  const LilyPondStatus status = check(rt, "/nowhere:/usr/bin", std::nullopt);
  EXPECT_EQ(status.state, LilyPondState::Ready);
  EXPECT_EQ(status.path, kRealLilyPond);
  EXPECT_EQ(status.version, "2.24.1");
  EXPECT_EQ(status.source, LilyPondSource::Path);
  EXPECT_EQ(status.chosen, std::nullopt);
  EXPECT_EQ(lilypond_status_json(status).dump(),
            R"({"state":"ready","path":"/usr/bin/lilypond","version":"2.24.1","source":"path",)"
            R"("message":"LilyPond 2.24.1 is ready."})");

  const LilyPondStatus well_known = check(rt, "", std::nullopt, std::vector<std::string>{"/usr/bin"});
  EXPECT_EQ(well_known.state, LilyPondState::Ready);
  EXPECT_EQ(well_known.source, LilyPondSource::WellKnown);
}

TEST(CheckLilyPond, WhatTheProgramPrintsDecides) {
  base::Runtime rt(2);
  TempDir dir;
  struct Case {
    const char* script;
    LilyPondState state;
    std::optional<std::string> version;
    std::string message;  // {} is the program's path
  } cases[] = {
      {"exit 1", LilyPondState::Broken, std::nullopt,
       "LilyPond was found at {}, but it did not start. Installing it again usually helps."},
      {"echo 'GNU LilyPond 2.24.1' >&2", LilyPondState::Broken, std::nullopt,
       "The program at {} does not seem to be LilyPond."},
      {"echo 'GNU LilyPond 2.23.82'", LilyPondState::TooOld, "2.23.82",
       "LilyPond 2.23.82 is installed, but Stavel Studio needs 2.24.0 or newer. Install the latest version."},
      {"echo 'LilyPond 2.24'", LilyPondState::Ready, "2.24", "LilyPond 2.24 is ready."},
      {"printf 'hello\\nlilypond \\t 2.25.3.9 (running Guile)\\nLilyPond 1.0\\n'", LilyPondState::Ready, "2.25.3",
       "LilyPond 2.25.3 is ready."},
      {"echo 'LilyPond 10'", LilyPondState::Broken, std::nullopt, "The program at {} does not seem to be LilyPond."},
      {"kill -TERM $$", LilyPondState::Broken, std::nullopt,
       "LilyPond was found at {}, but it did not start. Installing it again usually helps."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string program = write_program(dir, "fake-" + std::to_string(n++), c.script);
    // The blanks around the path must be trimmed, since path and chosen are compared with the bare
    // program below. /usr/bin stays on the search path so that a fallback to the real LilyPond
    // would show.
    const LilyPondStatus status = check(rt, "/usr/bin", "  " + program + "\n");
    EXPECT_EQ(status.state, c.state) << c.script;
    EXPECT_EQ(status.path, program);
    EXPECT_EQ(status.source, LilyPondSource::Setting);
    EXPECT_EQ(status.chosen, program);
    EXPECT_EQ(status.version, c.version) << c.script;
    std::string message = c.message;
    if (const auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, program);
    EXPECT_EQ(status.message, message) << c.script;
  }
}

TEST(CheckLilyPond, TheProbeSeesTheChildEnvironment) {
  base::Runtime rt(2);
  TempDir dir;
  // Prints its version only when it got the search path and the language.
  const std::string program =
      write_program(dir, "bin/lilypond", "[ \"$PATH\" = /x:/y ] && [ \"$LANGUAGE\" = en ] && echo 'LilyPond 2.24.0'");
  // The bracket tests and echo are shell builtins, so the made-up PATH does not stop the script.
  // If either variable differs, it exits with failure and the state becomes Broken.
  const LilyPondStatus status = check(rt, "/x:/y", program);
  EXPECT_EQ(status.state, LilyPondState::Ready) << status.message;
}

TEST(CheckLilyPond, AProgramThatHangsIsStoppedAtTheLimit) {
  base::Runtime rt(2);
  TempDir dir;
  // The shell waits for a sleep that also holds the output pipes.
  const std::string program = write_program(dir, "hangs", "sleep 100; echo 'LilyPond 2.24.0'");
  // A Ready here would mean that the whole sleep was waited for. Stopping the shell alone does not
  // end a read of its output, because the sleep keeps the pipes open.
  const LilyPondStatus status = check(rt, "/usr/bin", program);
  EXPECT_EQ(status.state, LilyPondState::Broken);
  EXPECT_EQ(status.message,
            "LilyPond was found at " + program + ", but it did not start. Installing it again usually helps.");
}

TEST(CheckLilyPond, MissingAndWhatWasChosen) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string on_path = write_program(dir, "path/lilypond", "echo 'LilyPond 2.24.0'");
  const std::string search = dir / "path";

  const LilyPondStatus nothing = check(rt, dir / "empty", std::nullopt);
  EXPECT_EQ(nothing.state, LilyPondState::Missing);
  EXPECT_EQ(lilypond_status_json(nothing).dump(),
            R"({"state":"missing","message":"LilyPond, the program that engraves your music, is not installed on )"
            R"(this computer yet."})");

  // A configured path that is gone wins over the LilyPond on the search path.
  const LilyPondStatus gone = check(rt, search, " " + dir / "gone/lilypond");
  EXPECT_EQ(gone.state, LilyPondState::Missing);
  EXPECT_EQ(gone.chosen, dir / "gone/lilypond");
  EXPECT_EQ(gone.path, std::nullopt);
  EXPECT_EQ(gone.source, std::nullopt);
  EXPECT_EQ(gone.message, "The LilyPond you chose (" + dir / "gone/lilypond" +
                              ") could not be found any more. Choose it again, or install LilyPond.");
  EXPECT_EQ(lilypond_status_json(gone).dump(),
            R"({"state":"missing","chosen":")" + dir / "gone/lilypond" + R"(","message":")" + gone.message + "\"}");

  // Blanks only: as if nothing were configured.
  const LilyPondStatus blank = check(rt, search, " \t\xC2\xA0\xEF\xBB\xBF ");
  // The value holds a tab, a no-break space (C2 A0) and a byte order mark (EF BB BF). Trimming
  // ASCII blanks alone would leave a path to look for and end in Missing.
  EXPECT_EQ(blank.state, LilyPondState::Ready);
  EXPECT_EQ(blank.path, on_path);
  EXPECT_EQ(blank.chosen, std::nullopt);
}

TEST(CheckLilyPond, AReplacementProbeIsUsed) {
  base::Runtime rt(2);
  std::vector<std::string> asked;
  VersionProbe probe = [&](const std::string& path) -> Task<Result<std::string>> {
    asked.push_back(path);
    co_return std::string("LilyPond 2.26.0");
  };
  VersionProbe failing = [](const std::string&) -> Task<Result<std::string>> { co_return fail("no"); };
  EXPECT_EQ(check(rt, "/usr/bin", std::nullopt, std::nullopt, probe).message, "LilyPond 2.26.0 is ready.");
  EXPECT_EQ(asked, std::vector<std::string>{kRealLilyPond});
  EXPECT_EQ(check(rt, "/usr/bin", std::nullopt, std::nullopt, failing).state, LilyPondState::Broken);
}

TEST(LocateLilyPond, ConfiguredPaths) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string bundled = write_program(dir, "Bundle/Resources/bin/lilypond", "true");
  const std::string renamed = write_program(dir, "path/lilypond-2.25", "true");
  const std::string plain = dir.write("plain/lilypond", "not executable");
  fs::create_symlink(renamed, dir / "link");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  const fs::path cwd = fs::current_path();
  // HOME and the current folder now point into dir for the ~ and relative cases; both are set back
  // after the last lookup.
  setenv("HOME", dir.path().c_str(), 1);
  fs::current_path(dir.path());
  const std::string search = "/nowhere:" + dir / "path";

  struct Case {
    std::string configured;
    // The exact text expected. A trailing slash and a .. step are cleaned out of the path, but a
    // symbolic link is not replaced by its target.
    std::optional<std::string> found;
  } cases[] = {
      {"lilypond-2.25", renamed},                // a bare name: the search path only
      {dir / "Bundle/Resources", bundled},       // a folder: its bin/lilypond
      {dir / "Bundle/Resources/", bundled},      //
      {dir / "Bundle/Resources/bin", bundled},   // the bin folder itself
      {dir / "Bundle/Resources/bin/", bundled},  //
      {"/usr/bin", kRealLilyPond},               // a system folder holding it
      {dir / "Bundle/Resources/bin/../bin/lilypond", bundled},
      {"~/path/lilypond-2.25", renamed},
      {"Bundle/Resources", bundled},  // relative to the current folder
      {dir / "link", dir / "link"},   // links are followed, the path is kept
      {"Bundle", std::nullopt},       // a folder without bin/lilypond
      {dir / "plain/lilypond", std::nullopt},
      {dir / "plain", std::nullopt},
      {"lilypond-2.26", std::nullopt},
      {"path\\lilypond-2.25", std::nullopt},
  };
  for (const Case& c : cases) {
    // /usr/bin is among the install folders, so the failing cases also show that a bad choice does
    // not fall back to the installed program.
    auto located = rt.block_on(locate_lilypond(search, c.configured, std::vector<std::string>{"/usr/bin"}));
    if (c.found) {
      ASSERT_TRUE(located.ok()) << c.configured;
      EXPECT_EQ(located->path, *c.found) << c.configured;
      EXPECT_EQ(located->source, LilyPondSource::Setting);
    } else {
      ASSERT_FALSE(located.ok()) << c.configured;
      EXPECT_EQ(located.error().message,
                "The configured LilyPond path \"" + c.configured + "\" is not an executable file.");
      EXPECT_EQ(located.error().configured, c.configured);
    }
  }

  auto none = rt.block_on(locate_lilypond(dir / "plain", std::nullopt, std::vector<std::string>{dir / "nowhere"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "LilyPond was not found on PATH or in the usual install locations.");
  EXPECT_EQ(none.error().configured, std::nullopt);
  setenv("HOME", home.c_str(), 1);
  fs::current_path(cwd);
}

TEST(LocatePieces, SearchPathsAndTilde) {
  // The first argument leads, then the entries of the second, then /usr/local/bin, /usr/bin and
  // /opt/lilypond/bin where they are not listed yet. Here the last one alone is new.
  EXPECT_EQ(search_path_dirs("/opt/homebrew/bin", "/usr/bin::/usr/local/bin"),
            "/opt/homebrew/bin:/usr/bin:/usr/local/bin:/opt/lilypond/bin");
  EXPECT_EQ(search_path_dirs(std::nullopt, std::nullopt), "/usr/local/bin:/usr/bin:/opt/lilypond/bin");
  EXPECT_EQ(search_path_dirs("", ":/a:/a/:/a"), "/a:/a/:/usr/local/bin:/usr/bin:/opt/lilypond/bin");
  // Splitting drops empty entries but keeps repeats. search_path_dirs removes those by comparing
  // text, which is why /a/ stays beside /a above.
  EXPECT_EQ(split_search_path("::/a::/b:/a:"), (std::vector<std::string>{"/a", "/b", "/a"}));
  EXPECT_EQ(split_search_path(""), std::vector<std::string>{});

  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  setenv("HOME", "/home/u", 1);
  // A leading ~ is expanded when it stands alone or before a slash or backslash, and the backslash
  // becomes a slash.
  EXPECT_EQ(expand_tilde("~"), "/home/u");
  EXPECT_EQ(expand_tilde("~/bin/lilypond"), "/home/u/bin/lilypond");
  EXPECT_EQ(expand_tilde("~\\bin"), "/home/u/bin");
  EXPECT_EQ(expand_tilde("~other/bin"), "~other/bin");
  EXPECT_EQ(expand_tilde("/a/~"), "/a/~");
  unsetenv("HOME");
  EXPECT_EQ(expand_tilde("~/x"), "/x");
  setenv("HOME", home.c_str(), 1);
}

TEST(LocatePieces, Versions) {
  struct Case {
    const char* text;
    // One number for each piece between dots, so even an empty text gives one. A single sign is
    // allowed. A piece that is not wholly a number gives 0, and so does one too large for 64 bits:
    // it is not clamped to the maximum.
    std::vector<std::int64_t> parts;
  } cases[] = {
      {"2.24.1", {2, 24, 1}},
      {"2.24", {2, 24}},
      {"+3.-4.x.", {3, -4, 0, 0}},
      {"9223372036854775807.9223372036854775808", {9223372036854775807, 0}},
      {"-9223372036854775808", {INT64_MIN}},
      {"+-1.- .1a.++1", {0, 0, 0, 0}},
      {"", {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

TEST(LocatePieces, ConfiguredPathRule) {
  setenv("LILYPOND_PATH", "/from/env", 1);
  // The setting beats the variable, which is used when no setting is given. A variable that is set
  // but empty gives an empty string, not nullopt, while one that is not UTF-8 counts as unset.
  EXPECT_EQ(configured_lilypond_path("/from/setting"), "/from/setting");
  EXPECT_EQ(configured_lilypond_path(std::nullopt), "/from/env");
  setenv("LILYPOND_PATH", "", 1);
  EXPECT_EQ(configured_lilypond_path(std::nullopt), "");
  setenv("LILYPOND_PATH", "/bad\xFF", 1);
  EXPECT_EQ(configured_lilypond_path(std::nullopt), std::nullopt);
  unsetenv("LILYPOND_PATH");
  EXPECT_EQ(configured_lilypond_path(std::nullopt), std::nullopt);
}

TEST(LilyPondEnvironment, CompiledSchemeFolder) {
  base::Runtime rt(2);
  TempDir dir;
  const std::string one = write_program(dir, "one/bin/lilypond", "true");
  dir.mkdir("one/lib/lilypond/2.99.0/ccache");
  const std::string triplet = write_program(dir, "triplet/bin/lilypond", "true");
  dir.mkdir("triplet/lib/x86_64-linux-gnu/lilypond/2.99.0/ccache");
  dir.mkdir("triplet/lib/other/nothing");
  // Two candidates give no answer: a folder is returned when exactly one matches.
  const std::string two = write_program(dir, "two/bin/lilypond", "true");
  dir.mkdir("two/lib/lilypond/2.98.0/ccache");
  dir.mkdir("two/lib/lilypond/2.99.0/ccache");
  // Here lib stands beside the program, not beside a bin folder that holds it, so it is not used.
  const std::string outside = write_program(dir, "elsewhere/lilypond", "true");
  dir.mkdir("elsewhere/lib/lilypond/2.99.0/ccache");
  // The link itself is not in a bin folder, so finding the Scheme folder requires following the
  // link first.
  fs::create_symlink(one, dir / "link-to-one");

  struct Case {
    std::string program;
    std::optional<std::string> dir;
  } cases[] = {
      {kRealLilyPond, "/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache"},
      {one, dir / "one/lib/lilypond/2.99.0/ccache"},
      {dir / "link-to-one", dir / "one/lib/lilypond/2.99.0/ccache"},
      {triplet, dir / "triplet/lib/x86_64-linux-gnu/lilypond/2.99.0/ccache"},
      {two, std::nullopt},
      {outside, std::nullopt},
      {dir / "missing/bin/lilypond", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rt.block_on(lilypond_compiled_scheme_dir(c.program)), c.dir) << c.program;

  // The third entry is added when a compiled Scheme folder is found and GUILE_LOAD_COMPILED_PATH
  // is unset, so this count needs a test environment without that variable.
  auto env = rt.block_on(lilypond_child_environment(kRealLilyPond, "/a:/b"));
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].name, "PATH");
  EXPECT_EQ(env[0].value, "/a:/b");
  EXPECT_EQ(env[1].name, "LANGUAGE");
  EXPECT_EQ(env[1].value, "en");
  EXPECT_EQ(env[2].name, "GUILE_LOAD_COMPILED_PATH");
  EXPECT_EQ(env[2].value, "/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache");

  // What the user's environment sets is left alone.
  setenv("GUILE_LOAD_COMPILED_PATH", "/mine", 1);
  EXPECT_EQ(rt.block_on(lilypond_child_environment(kRealLilyPond, "/a")).size(), 2u);
  unsetenv("GUILE_LOAD_COMPILED_PATH");
  EXPECT_EQ(rt.block_on(lilypond_child_environment(dir / "missing", "/a")).size(), 2u);
}

}  // namespace
}  // namespace stavel::engrave
