/*
 * Checks how stem files are found and named in a folder, which paths count as inside a separated
 * folder, and how running jobs are ended at exit. The file tests build small temporary folders
 * with links and misleading names, then compare exact lists, paths and messages. The last test
 * loads the shared state, starts a stubborn tool in its separation slot and stops it with
 * cancel_jobs followed by finish_jobs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/separate/stems.hpp"

namespace stavel::separate::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> stems_of(const std::vector<Output>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) out.push_back(o.stem);
  return out;
}

TEST(StemFiles, NamesAndOrder) {
  TempDir dir;
  for (const char* name :
       {"Song - vocals.wav", "Song - Drums.wav", "Song - mix.wav", "Song - bass.MP3", "Song - other.ogg", "notes.txt",
        "Song - guitar.flac", "Song - instrumental.wav", "Song - zz.wav"})
    dir.write(name, "x");
  dir.mkdir("Song - piano.wav");  // a folder
  // A link is left out even though it leads to a real stem: "other" is missing from the list
  // below.
  symlink((dir / "Song - vocals.wav").c_str(), (dir / "Song - other.wav").c_str());
  auto found = stems_in_folder(dir.path());
  ASSERT_TRUE(found) << found.error();
  // The order is not alphabetical, and the unfamiliar "zz" comes last. "bass.MP3" shows that the
  // extension's case does not matter, while "Drums", "mix" and the .ogg file are passed over.
  EXPECT_EQ(stems_of(*found), (std::vector<std::string>{"instrumental", "vocals", "bass", "guitar", "zz"}));
  EXPECT_EQ((*found)[1].path, dir / "Song - vocals.wav");

  // The last " - " divides song from stem, so a song name may contain one itself, or be empty as
  // in the next line. Without the blanks around the dash, or with a blank in the stem, there is no
  // stem.
  EXPECT_EQ(stem_of_file_name("My - Song - vocals.flac"), "vocals");
  EXPECT_EQ(stem_of_file_name(" - drums.wav"), "drums");
  EXPECT_FALSE(stem_of_file_name("Song-vocals.wav"));
  EXPECT_FALSE(stem_of_file_name("Song - .wav"));
  EXPECT_FALSE(stem_of_file_name("Song - vo cals.wav"));

  TempDir none;
  none.write("take one.wav", "x");
  EXPECT_EQ(stems_in_folder(none.path()).error(),
            none.path() +
                " holds no stems: files named \u201c<song> - vocals.wav\u201d and so on, as separating writes them.");
  // A folder that cannot be read gives the system's error, not the message about missing stems.
  EXPECT_EQ(stems_in_folder(none / "gone").error(), none / "gone" + ": No such file or directory (os error 2)");
}

TEST(StemFiles, SongTitle) {
  // One suffix at most is taken off the end, and its case has to match: "Song (karaoke) (stems)"
  // keeps "(karaoke)". A path without a real last name, such as "/" or "..", gives an empty title.
  const std::pair<std::string, std::string> cases[] = {
      {"/m/Song (stems)", "Song"},
      {"/m/Song (karaoke)", "Song"},
      {"/m/Song (karaoke) (stems)", "Song (karaoke)"},
      {"/m/Song (stems) (karaoke)", "Song (stems)"},
      {"/m/Song (Stems)", "Song (Stems)"},
      {"/m/Plain", "Plain"},
      {"/", ""},
      {"/m/..", ""},
  };
  for (const auto& [folder, title] : cases) EXPECT_EQ(song_title(folder), title) << folder;
  EXPECT_TRUE(is_audio_file_name("take.WAV"));
  EXPECT_FALSE(is_audio_file_name("notes.txt"));
  EXPECT_FALSE(is_audio_file_name("wav"));
}

TEST(AllowedFolders, DirectlyInsideOnly) {
  TempDir dir, outside;
  const std::string folder = dir.mkdir("Song (stems)");
  dir.write("Song (stems)/Song - vocals.wav", "x");
  dir.write("Song (stems)/sub/deep.wav", "x");
  outside.write("elsewhere.wav", "x");
  // A link inside leading out, and a link outside leading in.
  symlink((outside / "elsewhere.wav").c_str(), (folder + "/out.wav").c_str());
  symlink((folder + "/Song - vocals.wav").c_str(), (outside / "in.wav").c_str());

  AllowedFolders allowed;
  EXPECT_EQ(allowed.check(folder + "/Song - vocals.wav").error(),
            folder + "/Song - vocals.wav is not in a separated folder.");
  EXPECT_TRUE(allowed.add(folder));
  // add() returns false for a folder that is already allowed.
  EXPECT_FALSE(allowed.add(folder));
  EXPECT_EQ(allowed.check(folder + "/Song - vocals.wav").value(), folder + "/Song - vocals.wav");
  EXPECT_EQ(allowed.check(folder).value(), folder);
  EXPECT_EQ(allowed.check(folder + "/sub/../Song - vocals.wav").value(), folder + "/Song - vocals.wav");
  // The answer is the resolved path, not the one asked for, so a link from outside is judged by
  // where it leads.
  EXPECT_EQ(allowed.check(outside / "in.wav").value(), folder + "/Song - vocals.wav");
  // Refused are a file one level too deep, a link leading out, a missing file and the root. They
  // share one message, which repeats the path as it was asked.
  for (const std::string& refused :
       {folder + "/sub/deep.wav", folder + "/out.wav", folder + "/missing.wav", std::string("/")})
    EXPECT_EQ(allowed.check(refused).error(), refused + " is not in a separated folder.");
}

// At exit nothing of a running job is left, even a tool that ignores SIGTERM.
TEST(StemsState, StopJobsLeavesNoProcess) {
  TempDir dir;
  base::Runtime rt(2);
  auto stems = rt.block_on(load_separations(dir.path(), rt.executor()));
  EXPECT_EQ(stems->history.path(), dir / "separations.json");
  const std::string song = write_song(dir);
  const std::string pids = dir / "pids";
  ScopedEnv env("FAKE_RENDLO_PIDS", pids);
  auto running = rt.spawn(run_tool_job(kSeparationJob, stems->separation, fake_rendlo(),
                                       {"separate", song, "--model", "fake-stubborn", "--format", "wav"},
                                       [](const Json&, std::string_view) {}));
  // Both processes have to exist before the cancel, or the test could pass without having stopped
  // anything.
  ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  // cancel_jobs comes first and finish_jobs then waits for the end. The slot is checked straight
  // afterwards without polling, so it has to be free by the time finish_jobs returns.
  stems->cancel_jobs();
  stems->finish_jobs(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(stems->separation.is_running());
  for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_EQ(running.get().error(), "Cancelled.");
}

}  // namespace
}  // namespace stavel::separate::testing
