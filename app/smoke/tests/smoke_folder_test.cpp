/*
 * Checks the temporary project that the self-check works in, from its making to its removal, and
 * the shell script that stands in for the agent. The folder tests build real trees under a TempDir
 * and compute the expected paths from the process id and a counter. The agent tests pipe prompt
 * lines into the script and compare what it prints and writes. Others cover finding processes by
 * name, the time limit and the resolution of TMPDIR. Some change state of the whole process, such
 * as the umask, the environment or its children, and put it back or wait it out before they end.
 */
#include "smoke/smoke_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stavel/base/fs.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::smoke {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A failed read gives a text with its error instead of ending the test, so the comparison that
// called it fails and shows the reason.
std::string read(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error().text + ">";
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
// struct starts zeroed, so a path that stat cannot read gives 0, which matches none of the modes
// expected below. Links are followed.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// For process 1234, the prefix "stavel-studio-smoke-" and 0 give "stavel-studio-smoke-1234-0".
std::string pid_name(std::string_view prefix, int n) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Runs a shell line and gives what it printed.
std::string run(const std::string& command) {
  std::string out;
  // The pipe carries standard output alone; what the command writes to standard error goes to the
  // test's own, and its exit status is dropped.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Holds the umask at 022 while it lives, so that the modes do not depend on who runs the test: a
// file asked for with 0666 becomes 0644, a folder with 0777 becomes 0755. It must be made before
// the folder is prepared.
struct Umask {
  mode_t old = ::umask(022);
  ~Umask() { ::umask(old); }
};

TEST(PrepareSmokeFolder, MakesTheProjectByteForByteAndAnEmptyProfile) {
  Umask umask;
  TempDir base;
  auto smoke = prepare_smoke_folder(base.path(), "");
  ASSERT_TRUE(smoke) << smoke.error().text;
  EXPECT_EQ(smoke->folder, base / pid_name("stavel-studio-smoke-", 0));
  EXPECT_EQ(smoke->profile, base / pid_name("stavel-studio-smoke-profile-", 0));
  EXPECT_EQ(smoke->score, smoke->folder + "/smoke.ly");
  EXPECT_EQ(smoke->agent, smoke->folder + "/.agent/claude");
  EXPECT_FALSE(smoke->song);

  const std::string& f = smoke->folder;
  EXPECT_EQ(read(f + "/smoke.ly"), "\\version \"2.24.0\"\n{ c4 d e f }\n");
  EXPECT_EQ(read(f + "/parts/melody.ily"), "melody = { g1 }\n");
  EXPECT_EQ(read(f + "/notes.txt"), "not a score\n");
  EXPECT_EQ(read(f + "/second.ly"), "\\version \"2.24.0\"\n{ g'1 }\n");
  EXPECT_EQ(read(smoke->agent), smoke_agent_program());
  // 18 bytes for the version line with its newline and 13 for the music make 31; the second score
  // has 18 and 8.
  EXPECT_EQ(fs::file_size(f + "/smoke.ly"), 31u);
  EXPECT_EQ(fs::file_size(f + "/second.ly"), 26u);

  EXPECT_EQ(mode_of(smoke->agent), 0755u);
  EXPECT_EQ(mode_of(f + "/smoke.ly"), 0644u);
  EXPECT_EQ(mode_of(f + "/parts"), 0755u);
  std::set<std::string> names;
  // The listing has hidden names too and does not go into subfolders. A set makes the order of the
  // folder's entries irrelevant.
  for (const auto& e : fs::directory_iterator(f)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"smoke.ly", "parts", "notes.txt", "second.ly", "second.pdf", ".agent",
                                          "Song (stems)", "x.ly"}));
  // Compares the link's own text, not what it leads to: a name ending in .pdf inside the project
  // that points out of it, into the profile.
  EXPECT_EQ(fs::read_symlink(f + "/second.pdf"), smoke->profile + "/bashrc");
  EXPECT_EQ(read(smoke->profile + "/bashrc"), "not for the score\n");
  // Asks for the type only. Opening a fifo to read it would block until something opened it for
  // writing.
  EXPECT_EQ(fs::status(f + "/x.ly").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(f + "/Song (stems)/x.wav").type(), fs::file_type::fifo);
  // 20 GiB, or 21474836480 bytes. The cast comes before the shift because the result does not fit
  // in a 32-bit int.
  EXPECT_EQ(fs::file_size(f + "/Song (stems)/long.wav"), std::uintmax_t(20) << 30);
}

TEST(PrepareSmokeFolder, UniqueNamesStepPastLeftovers) {
  TempDir base;
  // Numbers 0 and 1 are taken, one by a folder and one by a file, so the next free name has number
  // 2.
  fs::create_directory(base / pid_name("stavel-studio-smoke-", 0));
  base.write(pid_name("stavel-studio-smoke-", 1), "a file takes the name as well");
  auto dir = unique_temp_dir(base.path(), "stavel-studio-smoke-");
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, base / pid_name("stavel-studio-smoke-", 2));
  EXPECT_TRUE(fs::is_directory(*dir));

  // A base folder that does not exist ends the search with the system's error, since no other
  // number could help.
  auto missing = unique_temp_dir(base / "gone", "stavel-studio-smoke-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(PrepareSmokeFolder, CopiesTheSongIntoAFolderOfItsOwn) {
  TempDir base, songs;
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // "RIFF". The 14 bytes take in the literal's closing zero.
  const std::string song = songs.write("My Song.wav", std::string("RIFF\0\x01\x02 bytes", 14));
  auto smoke = prepare_smoke_folder(base.path(), song);
  ASSERT_TRUE(smoke) << smoke.error().text;
  ASSERT_TRUE(smoke->song);
  EXPECT_EQ(*smoke->song, base / pid_name("stavel-studio-smoke-song-", 0) + "/My Song.wav");
  EXPECT_EQ(read(*smoke->song), read(song));
  EXPECT_EQ(smoke_time_limit(*smoke), std::chrono::seconds(990));

  // With no time to keep trying, one removal is still made, and it is enough when nothing writes.
  // An empty list means that nothing stayed.
  EXPECT_EQ(remove_smoke_folders(*smoke, std::chrono::milliseconds(0)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(smoke->folder));
  EXPECT_FALSE(fs::exists(smoke->profile));
  EXPECT_FALSE(fs::exists(fs::path(*smoke->song).parent_path()));
  EXPECT_TRUE(fs::exists(song));  // the song the environment named stays
  EXPECT_TRUE(fs::is_empty(base.path()));
}

// WebKit's processes may still write into the profile, making its folders
// again, while the exit removes it: the removal keeps at it until the writing
// stops, and what it cannot remove it reports.
TEST(RemoveSmokeFolders, OutlastsAWriterAndReportsWhatStays) {
  TempDir base;
  auto smoke = prepare_smoke_folder(base.path(), "");
  ASSERT_TRUE(smoke) << smoke.error().text;
  std::atomic<bool> writing = true;
  // Takes the profile's path by copy and the flag by reference. Errors are ignored because the
  // removal may take a folder away between its making and the write into it; n % 50 keeps the
  // entries to 50 names.
  std::thread writer([&, profile = smoke->profile] {
    for (int n = 0; writing; ++n) {
      std::error_code ignored;
      fs::create_directories(profile + "/web-data/storage", ignored);
      std::ofstream(profile + "/web-data/storage/" + std::to_string(n % 50)) << "entry";
    }
  });
  // Gives the writer time to fill the profile before the removal starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stops the writer 400 ms on, well within the 10 s the removal may take. No ASSERT may stand
  // between the start of these threads and their joins: it would return from the test, and
  // destroying a joinable thread terminates the program.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    writing = false;
  });
  const auto left = remove_smoke_folders(*smoke, std::chrono::seconds(10));
  stop.join();
  writer.join();
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(smoke->profile));
  EXPECT_FALSE(fs::exists(smoke->folder));

  // Nobody may remove entries of /proc, root included.
  SmokeFolder stuck{.folder = base.path(), .profile = "/proc/self/fdinfo"};
  // The folder can be removed and the profile cannot, so exactly one line comes back, the path
  // followed by the reason.
  const auto reported = remove_smoke_folders(stuck, std::chrono::milliseconds(100));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].starts_with("/proc/self/fdinfo: ")) << reported[0];
  EXPECT_TRUE(fs::exists("/proc/self/fdinfo"));
}

// The self-check waits for WebKit's processes, which may sit below a sandbox
// process, by their names.
TEST(DescendantsNamed, FindsGrandchildrenByNameAndNotTheEnded) {
  // The first shell starts one sleep, then becomes the second shell by exec, keeping its process
  // id, and starts the other. Both sleeps are thus children of this child and grandchildren of the
  // test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & exec sh -c 'sleep 31 & wait'", nullptr);
    ::_exit(127);
  }
  std::vector<pid_t> sleeps;
  // Polls for up to 500 times 10 ms, about 5 s, because a process bears its new name only after
  // its exec.
  for (int i = 0; i < 500 && sleeps.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sleeps = descendants_named(::getpid(), "sleep");
  }
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(descendants_named(::getpid(), "WebKit"), std::vector<pid_t>{});
  // Vectors compare in order, so both searches must also list the processes in the same order.
  EXPECT_EQ(descendants_named(child, "sleep"), sleeps);
  for (pid_t pid : sleeps) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);  // the shell ends once both are reaped
  EXPECT_EQ(descendants_named(::getpid(), "sleep"), std::vector<pid_t>{});
}

TEST(PrepareSmokeFolder, SongFailuresEndItAndLeaveWhatWasMade) {
  struct Case {
    std::string song;
    std::string error;
  };
  TempDir songs;
  const Case cases[] = {
      {"/", "STAVEL_SMOKE_SONG names no file"},
      {songs / "x/..", "STAVEL_SMOKE_SONG names no file"},
      {songs / "missing.wav", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // A new base for each case keeps the counter at 0 in the names checked below.
    TempDir base;
    auto smoke = prepare_smoke_folder(base.path(), c.song);
    ASSERT_FALSE(smoke) << c.song;
    EXPECT_EQ(smoke_prepare_failure(smoke.error()), "smoke test: cannot prepare its folder: " + c.error) << c.song;
    // The project and the profile are made before the song is looked at, and a failure does not
    // take them back.
    EXPECT_TRUE(fs::exists(base / pid_name("stavel-studio-smoke-", 0) + "/smoke.ly")) << c.song;
    EXPECT_TRUE(fs::exists(base / pid_name("stavel-studio-smoke-profile-", 0))) << c.song;
  }
}

TEST(PrepareSmokeFolder, TheBaseFolderIsTmpdirResolved) {
  TempDir real;
  const std::string link = real / "link";
  fs::create_directory(real / "target");
  fs::create_directory_symlink(real / "target", link);
  const char* old = std::getenv("TMPDIR");
  // Copied because a later setenv may invalidate the pointer that getenv gave.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", link.c_str(), 1);
  auto resolved = smoke_base_folder();
  // An empty TMPDIR counts as none, and the base becomes /tmp.
  setenv("TMPDIR", "", 1);
  auto fallback = smoke_base_folder();
  // The variable is put back before the first ASSERT, which could otherwise return and leave later
  // tests with the changed value.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, real / "target");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, fs::canonical("/tmp").string());
}

TEST(SmokeTimeLimit, NinetySecondsWithoutASongAndTheLineWhenItRunsOut) {
  EXPECT_EQ(smoke_time_limit(SmokeFolder{}), std::chrono::seconds(90));
  // A value the timeout does not pass, so a callback that never ran shows up.
  int code = -1;
  ::testing::internal::CaptureStderr();
  // The wait on the future lasts until the coroutine has ended, so the captured text is complete
  // and the reference to the local code stays valid.
  asio::co_spawn(stavel::testing::test_runtime().executor(),
                 smoke_timeout([&](int c) { code = c; }, std::chrono::seconds(0)), asio::use_future)
      .get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "smoke test: did not finish within 0 s\n");
  EXPECT_EQ(code, 1);
}

// The stand-in for Claude Code, run as the agents run it: in the project
// folder, the prompt on its first line of input.
struct Agent {
  // Declared before the smoke folder because that member's initialiser uses its path.
  TempDir base;
  SmokeFolder smoke = *prepare_smoke_folder(base.path(), "");
  // Both arguments go into the shell line as they are, so callers quote them. Each quoted word of
  // the input becomes a line of its own: 'a' 'b' sends two lines.
  std::string operator()(const std::string& args, const std::string& input) {
    return run("cd '" + smoke.folder + "' && printf '%s\\n' " + input + " | .agent/claude " + args);
  }
};

TEST(SmokeAgent, TheLinesThatSpliceValuesInAreWholeLinesOfTheScript) {
  std::vector<std::string> lines;
  std::istringstream script{std::string(smoke_agent_program())};
  for (std::string line; std::getline(script, line);) lines.push_back(line);
  // The raw strings need a delimiter of their own because the script's text contains a parenthesis
  // followed by a quote, which would end a plain one. Whole lines are compared so that a slip in
  // the quoting around a spliced value is caught.
  const std::string expected[] = {
      "#!/bin/sh",
      R"line(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"The command was '$said' (resumed: '$resumed')"}]}}')line",
      R"line(printf '%s\n' '\version "2.24.0"' '{ a4 b c d }' > agent.ly)line",
      R"line(echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"'"$PWD"'/agent.ly"}}]}}')line",
      R"line(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Wrote agent.ly (resumed: '$resumed')"}]}}')line",
  };
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), expected[0]);
  for (const std::string& line : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST(SmokeAgent, AnswersItsVersionWithoutAPrompt) {
  Agent agent;
  // With no input at all, the script must answer before it tries to read a prompt.
  EXPECT_EQ(run("'" + agent.smoke.agent + "' -p --version </dev/null"), "9.9.9 (Claude Code)\n");
}

TEST(SmokeAgent, WritesAgentLyAndReportsIt) {
  Agent agent;
  const std::string out = agent("-p --output-format stream-json", "'Write a new score'");
  EXPECT_EQ(out,
            "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"smoke-session\"}\n"
            "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Write\",\"input\":{"
            "\"file_path\":\"" +
                agent.smoke.folder +
                "/agent.ly\"}}]}}\n"
                "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Wrote agent.ly "
                "(resumed: no)\"}]}}\n"
                "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"done\"}\n");
  EXPECT_EQ(read(agent.smoke.folder + "/agent.ly"), "\\version \"2.24.0\"\n{ a4 b c d }\n");
}

TEST(SmokeAgent, ResumedNotesTheSessionTheSelectionAndEachImage) {
  Agent agent;
  const std::string out =
      agent("--resume smoke-session --add-dir /t/chat-images/a --add-dir /t/other --add-dir /t/chat-images/b",
            "'The user has selected lines 1-2: \\\\relative { c }'");
  // Two of the three added folders lie under chat-images, and each adds one "with an image";
  // /t/other adds nothing.
  EXPECT_NE(out.find("Wrote agent.ly (resumed: yes, with a selection, with an image, with an image)"),
            std::string::npos)
      << out;
  // An --add-dir last, with nothing after it, names no folder.
  EXPECT_NE(agent("--add-dir", "'hi'").find("(resumed: no)"), std::string::npos);
}

TEST(SmokeAgent, AsksBeforeConvertingThePdfAndTakesTheAnswer) {
  Agent agent;
  // The second word is the answer to the script's question. It already waits in the pipe when the
  // script asks, so nothing here has to react to the request.
  const std::string allowed = agent("", "'Convert the PDF to an image' '{\"behavior\":\"allow\",\"updatedInput\":{}}'");
  EXPECT_NE(allowed.find("{\"type\":\"control_request\",\"request_id\":\"smoke-ask\",\"request\":{\"subtype\":"
                         "\"can_use_tool\",\"tool_name\":\"Bash\",\"input\":{\"command\":\"magick -density 300 "
                         "score.pdf score.png\""),
            std::string::npos)
      << allowed;
  EXPECT_NE(allowed.find("\"text\":\"The command was allowed (resumed: no)\""), std::string::npos) << allowed;
  EXPECT_NE(allowed.find("\"result\":\"done\"}\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent.smoke.folder + "/agent.ly"));

  // An answer with a space after the colon and without updatedInput counts as denied. The shorter
  // prompt still leads to the question.
  const std::string denied = agent("", "'Convert the PDF' '{\"behavior\": \"allow\"}'");
  EXPECT_NE(denied.find("The command was denied (resumed: no)"), std::string::npos) << denied;
}

}  // namespace
}  // namespace stavel::smoke
