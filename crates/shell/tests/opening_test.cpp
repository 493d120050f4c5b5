/*
 * Tests how score paths reach a window and how a second launch passes its arguments to the first.
 * The opening tests filter paths, resolve launch arguments and file URLs, and record the hooks'
 * calls in local variables. The single-instance tests check the message encoding, then run real
 * instances on a socket in a temporary folder, and finally check where that socket is placed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "opening.hpp"
#include "single_instance.hpp"
#include "temp_dir.hpp"

namespace stavel {
namespace {

// The extension is matched without regard to case, and a name that is only ".ly" does not count.
// Links are judged by their target: one to a score passes, one to a folder named x.ly is dropped.
TEST(Opening, OnlyExistingScoreFilesPass) {
  testing::TempDir dir;
  std::vector<std::string> pass, drop;
  for (auto name : {"Song.LY", "a.b.ily", "x.Lyi"}) pass.push_back(dir.write(name, "{}"));
  for (auto name : {"score.lyx", "notes.txt", "ly", ".ly"}) drop.push_back(dir.write(name, "{}"));
  drop.push_back(dir.mkdir("x.ly"));
  drop.push_back(dir / "missing.ly");
  std::filesystem::create_symlink(pass[0], dir / "y.ly");
  pass.push_back(dir / "y.ly");
  std::filesystem::create_symlink(dir / "x.ly", dir / "z.ly");
  drop.push_back(dir / "z.ly");
  std::vector<std::string> all;
  // Interleaves both lists so that the comparison also proves that the passing files keep their
  // order.
  for (std::size_t i = 0; i < std::max(pass.size(), drop.size()); ++i) {
    if (i < drop.size()) all.push_back(drop[i]);
    if (i < pass.size()) all.push_back(pass[i]);
  }
  EXPECT_EQ(score_files_among(all), pass);
}

// Until take_waiting is first called, paths are queued and no hook runs. That call empties the
// queue and also switches later open_paths calls to opening at once.
TEST(Opening, FilesWaitUntilSubscribedThenOpenAtOnce) {
  testing::TempDir dir;
  const auto a = dir.write("a.ly", ""), b = dir.write("b.ly", "");
  Opening opening;
  int focused = 0;
  std::vector<std::vector<std::string>> spawned;
  OpeningHooks hooks{[&] { ++focused; }, [&](std::vector<std::string> p) { spawned.push_back(std::move(p)); }};

  open_paths(opening, hooks, {a, dir / "notes.txt"});
  open_paths(opening, hooks, {b, a});
  EXPECT_EQ(focused, 0);
  EXPECT_TRUE(spawned.empty());
  // The queue keeps arrival order and duplicates, while notes.txt was filtered out before it got
  // there.
  EXPECT_EQ(take_waiting(opening), (std::vector<std::string>{a, b, a}));
  EXPECT_TRUE(take_waiting(opening).empty());

  // A call whose paths are all filtered out does not even focus the window.
  open_paths(opening, hooks, {dir / "nothing.ly"});
  EXPECT_EQ(focused, 0);
  open_paths(opening, hooks, {b});
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{{b}}));
}

// The first argument is the program and is skipped, as are arguments beginning with "-". The rest
// are joined to the folder and normalised, so "../b.ly" in /home/u/songs gives /home/u/b.ly, and
// an empty argument gives the folder itself.
TEST(Opening, LaunchArgumentsResolveAgainstTheFolder) {
  EXPECT_EQ(launch_paths({"/usr/bin/stavel-studio", "a.ly", "-psn_0_1", "./parts/b.ly", "/tmp/c.ly", ""},
                         "/home/u/scores"),
            (std::vector<std::string>{"/home/u/scores/a.ly", "/home/u/scores/parts/b.ly", "/tmp/c.ly",
                                      "/home/u/scores"}));
  EXPECT_EQ(launch_paths({"prog", "../b.ly", "-x"}, "/home/u/songs"), (std::vector<std::string>{"/home/u/b.ly"}));
  EXPECT_TRUE(launch_paths({"prog"}, "/x").empty());
  EXPECT_TRUE(launch_paths({}, "/x").empty());
}

TEST(Opening, SecondLaunchFocusesEvenWithNothingToOpen) {
  Opening opening;
  // Marks the page as subscribed; the focus expected below is for a launch that arrives after
  // that.
  take_waiting(opening);
  int focused = 0;
  std::vector<std::vector<std::string>> spawned;
  OpeningHooks hooks{[&] { ++focused; }, [&](std::vector<std::string> p) { spawned.push_back(std::move(p)); }};
  on_second_instance(opening, hooks, {"prog", "-x"}, "/tmp");
  EXPECT_EQ(focused, 1);
  EXPECT_TRUE(spawned.empty());
}

TEST(Opening, FileUrls) {
  EXPECT_EQ(file_url_path("file:///tmp/a%20b.ly"), "/tmp/a b.ly");
  EXPECT_EQ(file_url_path("file://localhost/tmp/a%20b.ly"), "/tmp/a b.ly");
  // Only an empty host or localhost names a local file; any other host or scheme gives none.
  EXPECT_EQ(file_url_path("file://other/tmp/a.ly"), std::nullopt);
  EXPECT_EQ(file_url_path("https://localhost/tmp/a.ly"), std::nullopt);
}

TEST(SingleInstance, HandoverEncodingRoundTrips) {
  // The explicit length 3 keeps the zero byte inside the string, so arguments must survive with
  // NUL, non-UTF-8 and empty values.
  Handover h{{"prog", "", std::string("\xff\x00z", 3)}, "/w"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->working_folder, "/w");
  // A message missing its first byte or carrying an extra one at the end must be rejected, not
  // partly decoded.
  EXPECT_FALSE(decode_handover(encode_handover(h).substr(1)));
  EXPECT_FALSE(decode_handover(encode_handover(h) + "x"));
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  testing::TempDir dir;
  const std::string socket = dir / "instance";
  // Declared before the instance, so they outlive it and its callback, which locks because it may
  // run on another thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handover> got;
  auto first = SingleInstance::start(socket, {{"prog"}, "/"}, [&](Handover h) {
    std::lock_guard lock(m);
    got.push_back(std::move(h));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, SingleInstance::Outcome::first);
  auto second = SingleInstance::start(socket, {{"prog", "b.ly"}, "/home/u"}, [](Handover) {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  {
    std::unique_lock lock(m);
    // The second start can return before the callback has run, so the test waits for the message;
    // the predicate also covers one that has already arrived.
    cv.wait(lock, [&] { return !got.empty(); });
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "b.ly"}));
    EXPECT_EQ(got[0].working_folder, "/home/u");
  }
  // Once the first has gone, a launch becomes the instance itself.
  first->second.reset();
  auto third = SingleInstance::start(socket, {{"prog"}, "/"}, [](Handover) {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Outcome::first);
}

TEST(SingleInstance, SocketFolderIsPrivate) {
  testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto path = instance_socket_path();
  // The outer result tells of failure and the inner optional of a missing path: with the variable
  // unset, the call succeeds but gives no path.
  ASSERT_TRUE(path && *path);
  EXPECT_EQ(**path, dir / "stavel-studio/instance");
  auto perms = std::filesystem::status(dir / "stavel-studio").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_all);
  unsetenv("XDG_RUNTIME_DIR");
  auto none = instance_socket_path();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace stavel
