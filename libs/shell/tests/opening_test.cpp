/*
 * Covers how score files reach the window, and how a second launch passes its arguments to the
 * instance already running. Paths given to open_paths are filtered, wait in Opening until the page
 * subscribes, and go to the hooks from then on; take_waiting fetches the waiting paths and ends
 * the waiting. SingleInstance::start decides over a socket whether a launch becomes the instance
 * or hands over its arguments and folder. Two tests run threads against each other, because a file
 * or a launch could otherwise be lost or counted twice at the moment of change.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "stavel/shell/commands.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/opening.hpp"
#include "stavel/shell/single_instance.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::shell {
namespace {

TEST(Opening, OnlyExistingScoreFilesPass) {
  testing::TempDir dir;
  std::vector<std::string> pass, drop;
  for (auto name : {"Song.LY", "a.b.ily", "x.Lyi"}) pass.push_back(dir.write(name, "{}"));
  // The extension must match whole, so lyx fails; ly has no dot, and .ly has nothing before it.
  for (auto name : {"score.lyx", "notes.txt", "ly", ".ly"}) drop.push_back(dir.write(name, "{}"));
  drop.push_back(dir.mkdir("x.ly"));
  drop.push_back(dir / "missing.ly");
  // A link is judged by what it leads to: y.ly leads to a file and passes, z.ly leads to a folder
  // and is dropped.
  std::filesystem::create_symlink(pass[0], dir / "y.ly");
  pass.push_back(dir / "y.ly");
  std::filesystem::create_symlink(dir / "x.ly", dir / "z.ly");
  drop.push_back(dir / "z.ly");
  std::vector<std::string> all;
  // Mixes both lists, so the result also has to keep the passing files in the order they were
  // given.
  for (std::size_t i = 0; i < std::max(pass.size(), drop.size()); ++i) {
    if (i < drop.size()) all.push_back(drop[i]);
    if (i < pass.size()) all.push_back(pass[i]);
  }
  EXPECT_EQ(score_files_among(all), pass);
}

TEST(Opening, FilesWaitUntilSubscribedThenOpenAtOnce) {
  testing::TempDir dir;
  const auto a = dir.write("a.ly", ""), b = dir.write("b.ly", "");
  Opening opening;
  int focused = 0;
  std::vector<std::vector<std::string>> spawned;
  OpeningHooks hooks{[&] { ++focused; }, [&](std::vector<std::string> p) { spawned.push_back(std::move(p)); }};

  // Before anyone takes the list, paths only pile up, with no focus and nothing opened. The text
  // file is filtered out, and a is kept twice, as repeats are not merged.
  open_paths(opening, hooks, {a, dir / "notes.txt"});
  open_paths(opening, hooks, {b, a});
  EXPECT_EQ(focused, 0);
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(take_waiting(opening), (std::vector<std::string>{a, b, a}));
  // The first take ended the waiting, so this one finds nothing and the files below go straight to
  // the hooks.
  EXPECT_TRUE(take_waiting(opening).empty());

  // No path survives the filter, so the window is not focused either.
  open_paths(opening, hooks, {dir / "nothing.ly"});
  EXPECT_EQ(focused, 0);
  open_paths(opening, hooks, {b});
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{{b}}));
}

TEST(Opening, LaunchArgumentsResolveAgainstTheFolder) {
  // The program name and arguments that begin with a dash are skipped. Relative paths are joined
  // to the folder and tidied, so ./parts/b.ly loses its dot, while absolute ones stay as they are.
  EXPECT_EQ(
      launch_paths({"/usr/bin/stavel-studio", "a.ly", "-psn_0_1", "./parts/b.ly", "/tmp/c.ly", ""}, "/home/u/scores"),
      (std::vector<std::string>{"/home/u/scores/a.ly", "/home/u/scores/parts/b.ly", "/tmp/c.ly", "/home/u/scores"}));
  // The two dots climb one level: /home/u/songs/../b.ly becomes /home/u/b.ly.
  EXPECT_EQ(launch_paths({"prog", "../b.ly", "-x"}, "/home/u/songs"), (std::vector<std::string>{"/home/u/b.ly"}));
  EXPECT_TRUE(launch_paths({"prog"}, "/x").empty());
  // There may be no program name to skip at all.
  EXPECT_TRUE(launch_paths({}, "/x").empty());
}

TEST(Opening, SecondLaunchFocusesEvenWithNothingToOpen) {
  Opening opening;
  // Ends the waiting, as a subscription would. The launch below brings no file and still focuses
  // the window, unlike open_paths with nothing to open.
  take_waiting(opening);
  int focused = 0;
  std::vector<std::vector<std::string>> spawned;
  OpeningHooks hooks{[&] { ++focused; }, [&](std::vector<std::string> p) { spawned.push_back(std::move(p)); }};
  on_second_instance(opening, hooks, {"prog", "-x"}, "/tmp");
  EXPECT_EQ(focused, 1);
  EXPECT_TRUE(spawned.empty());
}

struct NoPage : PageLink {
  Result<Unit> run_script(std::string) override { return Unit{}; }
};

// A hand-over at the moment the page subscribes is either taken by `subscribe`
// or opened at once: each file exactly once, none lost.
TEST(Opening, SubscribeRacingHandOversOpensEveryFileOnce) {
  testing::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) files.push_back(dir.write("s" + std::to_string(i) + ".ly", ""));
  for (int round = 0; round < 300; ++round) {
    auto states = std::make_shared<States>();
    auto opening = std::make_shared<Opening>();
    std::mutex m;
    std::vector<std::string> opened;
    // Called from both threads, by the hooks on the one that hands over and by the OpenFilesTask
    // on the one that subscribes, hence the mutex.
    auto record = [&](std::vector<std::string> paths) {
      std::lock_guard lock(m);
      opened.insert(opened.end(), paths.begin(), paths.end());
    };
    states->manage(std::make_shared<EventSinkSlot>());
    states->manage(opening);
    states->manage(std::make_shared<OpenFilesTask>(OpenFilesTask{record}));
    OpeningHooks hooks{[] {}, record};
    // Both threads spin on this, so the time a thread needs to start does not keep them apart. The
    // sleep of 0 to 39 microseconds, set by the round, then moves the subscription to different
    // points among the hand-overs.
    std::atomic<bool> go{false};
    std::thread handing([&] {
      while (!go) std::this_thread::yield();
      for (std::size_t i = 0; i < files.size(); ++i) {
        // Odd files take the direct way, even ones that of a second launch, so both are raced
        // against the subscription.
        if (i % 2)
          open_paths(*opening, hooks, {files[i]});
        else
          on_second_instance(*opening, hooks, {"prog", files[i]}, "/");
      }
    });
    std::thread subscribing([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(round % 40));
      dispatch_call(command_table(), Call{"subscribe", Json{{"channel", "__CHANNEL__:1"}}, std::make_shared<NoPage>(),
                                          states, std::make_shared<Responder>([](Json) {})});
    });
    go = true;
    handing.join();
    subscribing.join();
    // The order depends on the race, so sorted lists are compared; a lost or doubled file still
    // makes them differ.
    std::sort(opened.begin(), opened.end());
    auto expected = files;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(opened, expected) << "round " << round;
  }
}

TEST(Opening, FileUrls) {
  // Only the file scheme with no host or with localhost gives a path, and its escapes are decoded.
  // Another host or scheme gives nullopt.
  EXPECT_EQ(file_url_path("file:///tmp/a%20b.ly"), "/tmp/a b.ly");
  EXPECT_EQ(file_url_path("file://localhost/tmp/a%20b.ly"), "/tmp/a b.ly");
  EXPECT_EQ(file_url_path("file://other/tmp/a.ly"), std::nullopt);
  EXPECT_EQ(file_url_path("https://localhost/tmp/a.ly"), std::nullopt);
}

TEST(SingleInstance, HandoverEncodingRoundTrips) {
  // An empty argument and one with an inner zero byte must survive, so the encoding cannot rely on
  // a zero as terminator. The explicit length 3 keeps the string from ending at that zero.
  Handover h{{"prog", "", std::string("\xff\x00z", 3)}, "/w"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->working_folder, "/w");
  // One byte missing at the front or one too many at the end makes the whole message fail.
  EXPECT_FALSE(decode_handover(encode_handover(h).substr(1)));
  EXPECT_FALSE(decode_handover(encode_handover(h) + "x"));
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  testing::TempDir dir;
  const std::string socket = dir / "instance";
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handover> got;
  // The hand-over arrives on another thread, hence the lock and the condition variable.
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
    // The predicate also covers a hand-over that came before the wait began, whose notification
    // would otherwise be missed.
    cv.wait(lock, [&] { return !got.empty(); });
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "b.ly"}));
    EXPECT_EQ(got[0].working_folder, "/home/u");
  }
  // Once the first has gone, a launch becomes the instance itself.
  first->second.reset();
  // Uses the same socket path again, so whatever the first instance left there must not pass for a
  // running one.
  auto third = SingleInstance::start(socket, {{"prog"}, "/"}, [](Handover) {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Outcome::first);
}

// Launches that start at the same moment: one becomes the instance, every
// other hands over to it.
TEST(SingleInstance, SimultaneousLaunchesMakeOneInstance) {
  testing::TempDir dir;
  const std::string socket = dir / "instance";
  for (int round = 0; round < 40; ++round) {
    constexpr int launches = 6;
    // Each thread counts itself in and spins until all six are there, so that the starts fall
    // close together.
    std::atomic<int> handed{0}, ready{0};
    // Sized in advance, and each thread writes only its own slot, so no lock is needed. Declared
    // after handed, so an instance still held here is destroyed before the counter its callback
    // uses.
    std::vector<std::unique_ptr<SingleInstance>> firsts(launches);
    std::vector<std::string> errors(launches);
    std::vector<std::thread> threads;
    for (int i = 0; i < launches; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < launches) std::this_thread::yield();
        auto started = SingleInstance::start(socket, {{"prog"}, "/"}, [&](Handover) { ++handed; });
        if (!started)
          errors[i] = started.error();
        else if (started->first == SingleInstance::Outcome::first)
          firsts[i] = std::move(started->second);
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // A launch that handed over leaves its slot null, so the filled slots are the instances.
    const auto count = std::count_if(firsts.begin(), firsts.end(), [](const auto& f) { return f != nullptr; });
    ASSERT_EQ(count, 1) << "round " << round;
    firsts.clear();  // its guard's thread has run every hand-over by now
    EXPECT_EQ(handed, launches - 1);
  }
}

TEST(SingleInstance, SocketFolderIsPrivate) {
  testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto path = instance_socket_path();
  // The outer value says whether the lookup succeeded, the inner one whether there is a path; both
  // are needed before the double dereference.
  ASSERT_TRUE(path && *path);
  EXPECT_EQ(**path, dir / "stavel-studio/instance");
  auto perms = std::filesystem::status(dir / "stavel-studio").permissions();
  // owner_all is mode 0700, which keeps other users away from the socket.
  EXPECT_EQ(perms, std::filesystem::perms::owner_all);
  unsetenv("XDG_RUNTIME_DIR");

  // Without a runtime folder the guard still has a private folder of its own.
  testing::TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // The user id is part of the name, because a temporary folder may be shared by several users.
  const std::string own = tmp / ("stavel-studio-" + std::to_string(::getuid()));
  auto fallback = instance_socket_path();
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_EQ(**fallback, own + "/instance");
  EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
  // A link planted under that name is not taken for it.
  std::filesystem::remove(own);
  // The link leads to a real folder of the same user, so it can be told apart only by looking at
  // the link itself without following it.
  std::filesystem::create_directory_symlink(dir.path(), own);
  EXPECT_FALSE(instance_socket_path());
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace stavel::shell
