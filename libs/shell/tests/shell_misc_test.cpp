/*
 * Tests the shell's smaller parts: labels for recent files, the page origin check, which files the
 * asset scheme may serve and how, the data folder, the save prompt, the dialogs and the updater's
 * endpoint check. Code that runs as a coroutine is driven to its end by block_on on a one-thread
 * Runtime. FakeTime stands in for the clock and MainPoster lambdas for the main thread, so these
 * tests open no window and sit through no real pause. Tests that need files make them in a TempDir
 * of their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>

#include "stavel/shell/app_context.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/shell/ask_to_save.hpp"
#include "stavel/shell/asset_scope.hpp"
#include "stavel/shell/dialogs.hpp"
#include "stavel/shell/folders.hpp"
#include "stavel/shell/navigation.hpp"
#include "stavel/shell/recent_label.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::shell {
namespace {

// A label is the path's last component. When several paths in the list share it, each of those
// gets its parent folder as well, with the home folder written as ~; other.ly is unique and stays
// bare.
TEST(RecentLabels, DuplicateNamesShowTheirFolder) {
  const std::optional<std::string> home = "/home/u";
  EXPECT_EQ(recent_item_labels({"/home/u/Scores/song.ly"}, home), (std::vector<std::string>{"song.ly"}));
  EXPECT_EQ(recent_item_labels({"/home/u/A/song.ly", "/home/u/B/song.ly", "/home/u/C/other.ly"}, home),
            (std::vector<std::string>{"song.ly \u2014 ~/A", "song.ly \u2014 ~/B", "other.ly"}));
  EXPECT_EQ(recent_item_labels({"/home/u/song.ly", "/media/X/song.ly"}, home),
            (std::vector<std::string>{"song.ly \u2014 ~", "song.ly \u2014 /media/X"}));
  // With no home folder known, nothing is shortened to ~.
  EXPECT_EQ(recent_item_labels({"/home/u/song.ly", "/media/X/song.ly"}, std::nullopt),
            (std::vector<std::string>{"song.ly \u2014 /home/u", "song.ly \u2014 /media/X"}));
  // A folder and a file with the same last component count as equal names.
  EXPECT_EQ(recent_item_labels({"/home/ua/song", "/home/u/x/song"}, home),
            (std::vector<std::string>{"song \u2014 /home/ua", "song \u2014 ~/x"}));
  // The root has no last component, so the path itself is the label.
  EXPECT_EQ(recent_item_labels({"/"}, home), (std::vector<std::string>{"/"}));
}

TEST(Navigation, OnlyThePageOriginItself) {
  // Scheme and host decide; path, query and fragment are free.
  for (auto url : {"stavel://localhost", "stavel://localhost/", "stavel://localhost/index.html?x#y"})
    EXPECT_TRUE(is_page_origin(url)) << url;
  // The first three begin with the page's own origin as text, so a prefix test would accept them:
  // one adds a port, one continues the host name, and in one localhost is only the user part
  // before the real host.
  for (auto url : {"stavel://localhost:8080/", "stavel://localhost.evil.com/", "stavel://localhost@evil/",
                   "stavel://other/", "https://localhost/", "http://localhost/", "file:///etc/passwd",
                   "stavel-asset://localhost/tmp/a.wav", "about:blank"})
    EXPECT_FALSE(is_page_origin(url)) << url;
}

TEST(AssetScope, CanonicalPathsInsideAdmittedFoldersOnly) {
  testing::TempDir dir;
  const auto stem = dir.write("stems/vocals.wav", "RIFF");
  const auto deeper = dir.write("stems/sub/bass.wav", "RIFF");
  const auto secret = dir.write("secret.txt", "x");
  const auto single = dir.write("other/song.mp3", "ID3");
  // The link lies in the admitted folder but its target does not. The target decides, so it is
  // refused below.
  std::filesystem::create_symlink(secret, dir / "stems/link.wav");
  AssetScope scope;
  // A new scope admits nothing.
  EXPECT_FALSE(scope.allowed(stem));
  // Admits the files directly in the folder; stems/sub/bass.wav is refused below.
  scope.admit_folder(dir / "stems");
  scope.admit_file(single);
  // The answer is the canonical path. It equals stem because TempDir resolves its own path when it
  // is made.
  EXPECT_EQ(scope.allowed(stem), stem);
  EXPECT_EQ(scope.allowed(dir / "stems/../stems/vocals.wav"), stem);
  EXPECT_EQ(scope.allowed(single), single);
  EXPECT_FALSE(scope.allowed(deeper));
  EXPECT_FALSE(scope.allowed(dir / "stems/../secret.txt"));
  EXPECT_FALSE(scope.allowed(dir / "stems/link.wav"));
  // Only song.mp3 was admitted from this folder, and none.mp3 does not exist.
  EXPECT_FALSE(scope.allowed(dir / "other/none.mp3"));
  // Escapes are decoded byte by byte: %20 becomes a space, and %C3%A9 the two UTF-8 bytes of one
  // letter.
  EXPECT_EQ(asset_url_path("/tmp/a%20b%C3%A9.wav"), "/tmp/a b\xc3\xa9.wav");
  // Refused as a whole: an escape cut short, an encoded NUL, and a path that is not absolute.
  EXPECT_FALSE(asset_url_path("/tmp/a%2"));
  EXPECT_FALSE(asset_url_path("/tmp/a%00b"));
  EXPECT_FALSE(asset_url_path("tmp"));
}

TEST(AssetScope, ByteRanges) {
  struct Case {
    const char* header;
    std::optional<std::pair<int, int>> range;
    bool satisfiable;
  };
  // The file is 1000 bytes long and both ends are inclusive, so 999 is the last valid position. An
  // end past it is cut back, and -100 means the last 100 bytes, 900 to 999. Only a start at or
  // past the size is unsatisfiable; a reversed range, several ranges or another unit give no range
  // but still count as satisfiable.
  for (const Case& c : std::vector<Case>{{"bytes=0-99", {{0, 99}}, true},
                                         {"bytes=100-", {{100, 999}}, true},
                                         {"bytes=900-5000", {{900, 999}}, true},
                                         {"bytes=-100", {{900, 999}}, true},
                                         {"bytes=1000-", std::nullopt, false},
                                         {"bytes=5-2", std::nullopt, true},
                                         {"bytes=0-1,5-6", std::nullopt, true},
                                         {"items=0-1", std::nullopt, true}}) {
    auto r = parse_range(c.header, 1000);
    EXPECT_EQ(r.satisfiable, c.satisfiable) << c.header;
    // Has to be an ASSERT, as c.range is dereferenced below whenever r.range is set.
    ASSERT_EQ(r.range.has_value(), c.range.has_value()) << c.header;
    if (r.range) {
      EXPECT_EQ(r.range->first, static_cast<std::uint64_t>(c.range->first)) << c.header;
      EXPECT_EQ(r.range->last, static_cast<std::uint64_t>(c.range->second)) << c.header;
    }
  }
}

// What the asset scheme answers for files a song folder may hold: at once,
// never more than the limit in one piece, a long file streamed whole.
TEST(AssetScope, AnswersReadNoMoreThanTheLimit) {
  testing::TempDir dir;
  const std::string fifo = dir / "x.wav";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
  // read_asset must answer 404 without waiting on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir / "huge.wav";
  const std::uint64_t huge = std::uint64_t(20) << 30;  // 20 GiB of holes
  {
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data, so the size is reported in full while the holes need
    // no disk space where the file system supports them.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
    close(fd);
  }
  const std::string song = dir.write("song.wav", "RIFF0123456789");
  const std::string empty = dir.write("empty.wav", "");
  // The end is inclusive, hence one less than the size.
  const std::string all = "bytes=0-" + std::to_string(huge - 1);
  // Here bytes is the length of the piece held in memory. The whole sparse file comes as a stream
  // with that piece empty; asked for by range, it is cut to kReadLimit when the end is given and
  // to 8 MiB when it is open.
  struct Case {
    std::string path;
    std::optional<std::string_view> range;
    int status;
    std::uint64_t first;
    std::size_t bytes;
    bool streamed;
  } cases[] = {
      {song, std::nullopt, 200, 0, 14, false},
      {song, "bytes=4-7", 206, 4, 4, false},
      {song, "bytes=20-", 416, 0, 0, false},
      {empty, std::nullopt, 200, 0, 0, false},
      {sparse, std::nullopt, 200, 0, 0, true},
      {sparse, all, 206, 0, base::kReadLimit, false},
      {sparse, "bytes=100-", 206, 100, std::size_t(8) << 20, false},
      {fifo, std::nullopt, 404, 0, 0, false},
      {"/dev/zero", std::nullopt, 404, 0, 0, false},
      {dir.path(), std::nullopt, 404, 0, 0, false},
      {dir / "gone.wav", std::nullopt, 404, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(c.range.value_or("")));
    const auto started = std::chrono::steady_clock::now();
    const AssetAnswer answer = read_asset(c.path, c.range);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.first, c.first);
    EXPECT_EQ(answer.bytes.size(), c.bytes);
    EXPECT_EQ(static_cast<bool>(answer.stream), c.streamed);
    if (c.status != 404) {
      // The size is that of the whole file, also for a partial answer and for 416: bytes=20- on
      // song still reports 14.
      EXPECT_EQ(answer.size, c.path == sparse ? huge : c.path == song ? 14u : 0u);
    }
  }
  // Offsets 4 to 7 follow the four letters RIFF.
  EXPECT_EQ(read_asset(song, "bytes=4-7").bytes, "0123");
}

TEST(Folders, DataFolderFollowsXdg) {
  EXPECT_EQ(data_folder("/home/u", nullptr), "/home/u/.local/share/Stavel Studio");
  // A relative value is ignored as if it were unset.
  EXPECT_EQ(data_folder("/home/u", "relative"), "/home/u/.local/share/Stavel Studio");
  EXPECT_EQ(data_folder("/home/u", "/data"), "/data/Stavel Studio");
  // With neither a home folder nor an absolute value there is nothing to build a path from.
  EXPECT_EQ(data_folder(std::nullopt, nullptr), std::nullopt);
}

// A clock that moves only when the prompt sleeps.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  // Called after the clock has moved and the pause is counted, so the hook sees the number of the
  // pause it is in.
  std::function<void()> on_sleep;
  // Both callbacks hold this object's address, so it must outlive the prompt.
  SaveWait wait() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds d) -> Task<void> {
              now += d;
              ++sleeps;
              if (on_sleep) on_sleep();
              co_return;
            }};
  }
};

// Runs one prompt to its end. The button is an index into Save, Cancel, Don't Save, and *saves
// goes up each time the prompt asks the page to save. block_on returns only when the prompt is
// done, so the references taken here stay valid throughout.
bool run_prompt(std::size_t button, std::atomic<bool>& unsaved, FakeTime& time, int* saves, bool alert_fails = false) {
  base::Runtime rt(1);
  auto alert = [button, alert_fails](AlertRequest request) -> Task<Result<std::size_t>> {
    EXPECT_EQ(request.message, "Do you want to save the changes you made?");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Save", "Cancel", "Don't Save"}));
    if (alert_fails) co_return fail(std::string(kDialogClosedText));
    co_return button;
  };
  return rt.block_on(ask_to_save(
      alert, [saves] { ++*saves; }, unsaved, time.wait()));
}

TEST(AskToSave, ButtonsAndTheWaitAfterSave) {
  std::atomic<bool> unsaved{true};
  int saves = 0;
  FakeTime t;
  EXPECT_TRUE(run_prompt(2, unsaved, t, &saves));   // Don't Save
  EXPECT_FALSE(run_prompt(1, unsaved, t, &saves));  // Cancel
  // An index beyond the three buttons counts as Cancel.
  EXPECT_FALSE(run_prompt(7, unsaved, t, &saves));
  // The alert itself fails, so the button is never returned and the prompt answers false.
  EXPECT_FALSE(run_prompt(0, unsaved, t, &saves, true));
  // None of the four answers above asks for a save or touches the flag.
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(unsaved.load());

  // The page saves after three pauses: the next look sees it.
  FakeTime saving;
  saving.on_sleep = [&] {
    if (saving.sleeps == 3) unsaved = false;
  };
  EXPECT_TRUE(run_prompt(0, unsaved, saving, &saves));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(saving.sleeps, 3);

  // A page that never saves: false once more than 10 s have passed.
  unsaved = true;
  FakeTime stuck;
  // 200 pauses making 10 s puts each at 50 ms, so the prompt gives up at 10.05 s on the fake
  // clock.
  EXPECT_FALSE(run_prompt(0, unsaved, stuck, &saves));
  EXPECT_EQ(stuck.sleeps, 201);  // 200 pauses reach exactly 10 s, which is not yet past it
  EXPECT_TRUE(unsaved.load());

  // Already clean when the save was asked: no pause at all.
  unsaved = false;
  FakeTime clean;
  EXPECT_TRUE(run_prompt(0, unsaved, clean, &saves));
  EXPECT_EQ(clean.sleeps, 0);
}

TEST(Dialogs, AnswerFromTheMainThreadOrClosedWithTheApplication) {
  base::Runtime rt(1);
  std::vector<std::function<void()>> posted, later;
  // Runs the job, then what the job left for later: a response after the body returned.
  MainPoster keep = [&](std::function<void()> f) -> Result<Unit> {
    f();
    for (auto& job : later) job();
    later.clear();
    return Unit{};
  };
  // Posting succeeds but the job is destroyed without running, so the caller can learn of it only
  // through the lost answer.
  MainPoster drop = [&](std::function<void()> f) -> Result<Unit> {
    posted.push_back(std::move(f));
    posted.clear();  // the application ended before running it
    return Unit{};
  };
  MainPoster refuse = [](std::function<void()>) -> Result<Unit> { return fail("the event loop is gone"); };
  // Answered later, from another job of the main thread, as a dialog's response is.
  DialogBodies bodies{
      [&](const OpenPanelRequest& r, Answer<std::optional<std::string>> done) {
        // The job runs after this body has returned, so it takes copies and does not refer to r.
        later.push_back([done, path = "/chosen/" + r.title] { done(path); });
      },
      [&](const SavePanelRequest& r, Answer<SaveAnswer> done) {
        later.push_back([done, answer = SaveAnswer{r.file_name, r.checkbox.has_value()}] { done(answer); });
      },
      [&](const AlertRequest& r, Answer<std::size_t> done) {
        later.push_back([done, last = r.buttons.size() - 1] { done(last); });
      }};
  // A dialog that goes with the window drops its answer.
  DialogBodies vanishing{[](const OpenPanelRequest&, Answer<std::optional<std::string>>) {},
                         [](const SavePanelRequest&, Answer<SaveAnswer>) {},
                         [](const AlertRequest&, Answer<std::size_t>) {}};
  Dialogs dialogs(keep, bodies);
  auto open = rt.block_on(dialogs.open_panel({.title = "Open Score"}));
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, "/chosen/Open Score");
  // The fake dialog hands file_name back as the chosen path.
  auto save = rt.block_on(dialogs.save_panel({.title = "New Score", .file_name = "a.ly"}));
  ASSERT_TRUE(save);
  EXPECT_EQ(*save, "a.ly");
  auto alert = rt.block_on(dialogs.run_alert({"m", "i", {"Keep My Changes", "Reload"}}));
  ASSERT_TRUE(alert);
  // The fake dialog picks the last button, index 1 of two.
  EXPECT_EQ(*alert, 1u);

  auto closed = rt.block_on(Dialogs(drop, bodies).run_alert({"m", "i", {"OK"}}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "The dialog was closed with the application.");
  // Here the job does run, but the body lets its Answer go uncalled; the caller gets the same
  // error as for a job that never ran.
  auto gone = rt.block_on(Dialogs(keep, vanishing).run_save_panel({.title = "Export PDF"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The dialog was closed with the application.");
  auto refused = rt.block_on(Dialogs(refuse, bodies).open_panel({}));
  ASSERT_FALSE(refused);
  // A failed post reaches the caller with its own text, not as a closed dialog.
  EXPECT_EQ(refused.error(), "the event loop is gone");
}

}  // namespace
}  // namespace stavel::shell

namespace stavel::shell {
namespace {

TEST(AppContext, IdentityAndUpdateEndpoints) {
  auto context = make_app_context(PageAssets({}, {}, {}), "https://updates.example/dist/latest.json", "key");
  EXPECT_EQ(context.product_name, "Stavel Studio");
  // Fixed text: a new version number has to be entered here too.
  EXPECT_EQ(context.version, "0.2.0");
  EXPECT_EQ(context.package_name, "stavel-studio");
  EXPECT_TRUE(check_updater_endpoints(context.updater));
  // Only the scheme differs from the endpoint accepted above, so it alone causes the refusal.
  context.updater.endpoints = {"http://updates.example/dist/latest.json"};
  auto refused = check_updater_endpoints(context.updater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
}  // namespace stavel::shell
