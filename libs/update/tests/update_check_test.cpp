/*
 * Runs whole update checks, from the feed to the installed files, against a local HTTPS server,
 * with the user's side replaced by scripted dialogs. The suite shares one server, one key and one
 * signed 0.3.0 bundle, while each test gets its own 0.2.0 install directory and its own host of
 * callbacks. A test serves a feed, queues the button answers, runs a check to its end and then
 * compares the recorded dialogs, error lines, restarts and installed version. The callbacks read
 * the fixture's members when they are called, so settings and flags may be changed between two
 * checks.
 */
#include <gtest/gtest.h>

#include <deque>

#include "https_fixture.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/shell/ask_to_save.hpp"
#include "stavel/update/update_check.hpp"
#include "stavel/update/install.hpp"

namespace stavel::update {
namespace {

using namespace update::testing;

// Answers dialogs from a script and records what was shown.
struct ScriptedDialogs {
  // Button indexes, one taken from the front for each dialog. In an offer 0 is "Install and
  // Relaunch" and 1 is "Later".
  std::deque<std::size_t> answers;
  std::vector<shell::AlertRequest> shown;
  std::function<Task<void>(const shell::AlertRequest&)> while_open;  // runs while the dialog is up
  Task<Result<std::size_t>> run(shell::AlertRequest request) {
    // Recorded before anything can suspend or fail, so a dialog that gets no answer is still
    // listed in shown.
    shown.push_back(request);
    if (while_open) {
      auto during = while_open(request);
      co_await std::move(during);
    }
    // An empty queue acts as a dialog that was closed or could not be run; a test that queues too
    // few answers gets this failure and does not hang.
    if (answers.empty()) co_return fail(std::string(shell::kDialogClosedText));
    auto answer = answers.front();
    answers.pop_front();
    co_return answer;
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time apart; what an earlier process
    // with the same id left is removed first.
    base_ = fs::temp_directory_path() / ("stavel-update-check-" + std::to_string(getpid()));
    fs::remove_all(base_);
    server_ = new HttpsServer(base_ / "server");
    key_ = new TestKey(base_ / "key");
    auto bundle = make_bundle(base_, "0.3.0");
    fs::copy_file(bundle, server_->www() / "b.tar.gz");
    // The signature is made over the original bundle and holds for the served copy too, since both
    // have the same bytes.
    signature_ = key_->sign(bundle, "timestamp:1 version:0.3.0");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    fs::remove_all(base_);
  }

  void SetUp() override {
    auto name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Named after the test, so an install made by one test is not seen by the next.
    root_ = base_ / name / "stavel-studio";
    fs::create_directories(root_);
    write_text(root_ / "version.txt", "0.2.0");
    write_text(root_ / update::kInstallMarker, "");
    serve(std::string(name) + ".json", feed_json("0.3.0", "", server_->url("b.tar.gz"), signature_));
    host_ = std::make_shared<UpdateCheckHost>();
    host_->checking = std::make_shared<Checking>();
    host_->version = "0.2.0";
    // The updater is built from settings_ at the time of the call, so a test may still change
    // endpoints or limits after SetUp().
    host_->make_updater = [this] { return update::Updater::make(settings_); };
    host_->run_alert = [this](shell::AlertRequest r) { return dialogs_.run(std::move(r)); };
    host_->unsaved = [this] { return unsaved_.load(std::memory_order_acquire); };
    // Without a window there is no prompt at all, which differs from a prompt that was answered.
    // With one, the real ask_to_save() runs over the scripted dialogs, and its clock stands still
    // and its sleep returns at once, so no real time is spent waiting.
    host_->save_prompt = [this]() -> std::optional<std::function<Task<bool>()>> {
      if (!window_) return std::nullopt;
      return [this] {
        return shell::ask_to_save(
            host_->run_alert, [this] { ++saves_; }, unsaved_,
            shell::SaveWait{[] { return std::chrono::steady_clock::time_point{}; },
                            [](std::chrono::nanoseconds) -> Task<void> { co_return; }});
      };
    };
    host_->request_restart = [this] { ++restarts_; };
    host_->write_error = [this](const std::string& line) { errors_ += line; };
    // Records the requested pause and returns without waiting. during_sleep_ lets a test act at
    // the moment when the program would be pausing.
    host_->sleep = [this](std::chrono::nanoseconds d) -> Task<void> {
      sleeps_.push_back(d);
      if (during_sleep_) {
        auto during = during_sleep_();
        co_await std::move(during);
      }
    };
  }

  void serve(const std::string& name, const std::string& feed) {
    // Replaces settings_ as a whole: changes to endpoints or limits must come after the call, or
    // they are lost.
    settings_ = served_feed(*server_, *key_, name, feed, root_);
  }
  // Blocks until the check has finished, so the expectations that follow read settled state.
  void check(bool manual) { rt_.block_on(check_for_updates(host_, manual)); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : dialogs_.shown) out.push_back(r.message);
    return out;
  }

  static inline fs::path base_;
  static inline HttpsServer* server_ = nullptr;
  static inline TestKey* key_ = nullptr;
  static inline std::string signature_;
  base::Runtime rt_{2};
  fs::path root_;
  update::UpdaterSettings settings_;
  std::shared_ptr<UpdateCheckHost> host_;
  ScriptedDialogs dialogs_;
  // Atomic because the check runs as a task on the runtime while the test body sets the flag.
  std::atomic<bool> unsaved_{false};
  bool window_ = true;
  int saves_ = 0, restarts_ = 0;
  std::string errors_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<Task<void>()> during_sleep_;
};

TEST_F(UpdateCheckTest, UpToDateShowsOnlyForTheManualCheck) {
  serve("same.json", feed_json("0.2.0", "", server_->url("b.tar.gz"), signature_));
  // No answer is queued and no dialog is expected: an automatic check that finds nothing new
  // neither shows nor prints anything.
  check(false);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(errors_, "");
  dialogs_.answers = {0};
  check(true);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].message, "Stavel Studio is up to date.");
  EXPECT_EQ(dialogs_.shown[0].informative, "Version 0.2.0 is the newest.");
  EXPECT_EQ(dialogs_.shown[0].buttons, std::vector<std::string>{"OK"});
  // The guard must be free again after a check, or later checks would return without doing
  // anything.
  EXPECT_FALSE(host_->checking->running.load());
}

TEST_F(UpdateCheckTest, AnOfferShowsTrimmedNotesAndLaterInstallsNothing) {
  struct Case {
    std::string notes, informative;
  } cases[] = {{"", "You have 0.2.0."},
               {" \n\t ", "You have 0.2.0."},
               {"\n  Faster engraving.\n<b>plain</b>\n ", "You have 0.2.0.\n\nFaster engraving.\n<b>plain</b>"}};
  int i = 0;
  for (const auto& c : cases) {
    // Each round uses a feed name of its own: notes0.json, notes1.json and notes2.json.
    serve("notes" + std::to_string(i++) + ".json", feed_json("0.3.0", c.notes, server_->url("b.tar.gz"), signature_));
    dialogs_.shown.clear();
    dialogs_.answers = {1};  // Later
    // i was already raised above, so it is 1, 2 and 3 here: the second round is a manual check,
    // the others are automatic. The offer must look the same for both kinds.
    check(i % 2 == 0);
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].message, "Stavel Studio 0.3.0 is available.");
    EXPECT_EQ(dialogs_.shown[0].informative, c.informative);
    EXPECT_EQ(dialogs_.shown[0].buttons, (std::vector<std::string>{"Install and Relaunch", "Later"}));
  }
  // A dialog that cannot be run installs nothing either; a later check offers it again.
  dialogs_.answers = {};
  // With no answers left the dialog fails, and that must count as "Later", not as consent to
  // install.
  check(true);
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.2.0");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(dialogs_.shown.back().message, "Stavel Studio 0.3.0 is available.");
}

TEST_F(UpdateCheckTest, InstallAndRelaunchWithAndWithoutUnsavedChanges) {
  dialogs_.answers = {0};
  // unsaved_ is still false here, so the restart follows the install without a save prompt, even
  // though a window exists.
  check(false);
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.3.0");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Stavel Studio 0.3.0 is available."});

  struct Case {
    std::size_t prompt_answer;
    int restarts;
  } cases[] = {{1, 0} /* Cancel */, {2, 1} /* Don't Save */};
  for (const auto& c : cases) {
    // The round before has installed 0.3.0, so the old install is built anew, including the marker
    // that the updater asks for.
    fs::remove_all(root_);
    fs::create_directories(root_);
    write_text(root_ / "version.txt", "0.2.0");
    write_text(root_ / update::kInstallMarker, "");
    restarts_ = 0;
    dialogs_.shown.clear();
    unsaved_ = true;
    // The first answer accepts the offer, the second goes to the save prompt. {0, 1} installs and
    // then cancels the restart, so restarts_ stays 0; {0, 2} installs and restarts once.
    dialogs_.answers = {0, c.prompt_answer};
    check(true);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Stavel Studio 0.3.0 is available.",
                                                    "Do you want to save the changes you made?"}));
    EXPECT_EQ(restarts_, c.restarts);
    EXPECT_EQ(read_text(root_ / "version.txt"), "0.3.0");  // installed either way
    // Neither answer picks Save, so the save callback must not have run.
    EXPECT_EQ(saves_, 0);
  }
  // Without a main window there is nobody to ask: restart at once.
  window_ = false;
  fs::remove_all(root_);
  fs::create_directories(root_);
  write_text(root_ / update::kInstallMarker, "");
  restarts_ = 0;
  dialogs_.shown.clear();
  // unsaved_ is still true from the loop, so it is the missing window alone that leaves out the
  // prompt. One answer is enough.
  dialogs_.answers = {0};
  check(true);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(dialogs_.shown.size(), 1u);
}

TEST_F(UpdateCheckTest, FailuresShowOrPrintTheUpdatersText) {
  auto bundle = read_text(server_->www() / "b.tar.gz");
  // Half of the bundle, offered below with the signature of the whole one, stands for a download
  // that was cut off.
  write_text(server_->www() / "short.tar.gz", bundle.substr(0, bundle.size() / 2));
  auto other = TestKey(base_ / "other-key");
  struct Case {
    const char* name;
    std::string feed;
    const char* error;
  } installs[] = {
      {"bad signature",
       feed_json("0.3.0", "", server_->url("b.tar.gz"), key_->sign(base_ / "server" / "ca.pem", "version:0.3.0")),
       "The update's signature does not match the download."},
      {"other key",
       feed_json("0.3.0", "", server_->url("b.tar.gz"),
                 other.sign(base_ / "stavel-studio-0.3.0.tar.gz", "version:0.3.0")),
       "The update was signed with another key than this program trusts."},
      {"truncated", feed_json("0.3.0", "", server_->url("short.tar.gz"), signature_),
       "The update's signature does not match the download."},
  };
  int i = 0;
  for (const auto& c : installs)
    for (bool manual : {false, true}) {
      serve("fail" + std::to_string(i++) + ".json", c.feed);
      dialogs_.shown.clear();
      // One answer accepts the offer, the other closes the failure message.
      dialogs_.answers = {0, 0};
      check(manual);
      ASSERT_EQ(dialogs_.shown.size(), 2u) << c.name;
      EXPECT_EQ(dialogs_.shown[1].message, "Stavel Studio could not be updated.") << c.name;
      EXPECT_EQ(dialogs_.shown[1].informative, c.error) << c.name;
      EXPECT_EQ(read_text(root_ / "version.txt"), "0.2.0") << c.name;
      EXPECT_EQ(restarts_, 0);
    }
  // The automatic rounds above must not have printed their failures as well.
  EXPECT_EQ(errors_, "");

  serve("notjson.json", "this is not json");
  dialogs_.shown.clear();
  // The feed fails before there is an offer, so here the kind of check decides: an automatic one
  // prints a line, a manual one opens a dialog.
  check(false);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(errors_, "Check for Updates: The update feed is not JSON.\n");
  dialogs_.answers = {0};
  check(true);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].message, "Stavel Studio could not check for updates.");
  EXPECT_EQ(dialogs_.shown[0].informative, "The update feed is not JSON.");

  settings_.endpoints = {"http://127.0.0.1/dist/latest.json"};
  dialogs_.shown.clear();
  dialogs_.answers = {0};
  check(true);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].informative, "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(UpdateCheckTest, ARedirectToPlainHttpIsRefusedWithTheInsecureText) {
  const std::string refused = "The configured updater endpoint must use a secure protocol like `https`.";
  auto plain = [](std::string url) { return url.replace(0, 5, "http"); };
  write_text(server_->www() / "moved.json", feed_json("0.3.0", "", server_->url("b.tar.gz"), signature_));
  // The feed moved to http: a check failure, shown or printed by the kind of check.
  serve("unused.json", "{}");
  // Only the target of the redirect is plain http, so checking the configured endpoint alone would
  // not catch it.
  settings_.endpoints = {server_->redirect("feed-to-http", plain(server_->url("moved.json")))};
  check(false);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(errors_, "Check for Updates: " + refused + "\n");
  dialogs_.answers = {0};
  check(true);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].message, "Stavel Studio could not check for updates.");
  EXPECT_EQ(dialogs_.shown[0].informative, refused);
  // The download moved to http: the update fails and nothing is installed.
  serve("download-to-http.json",
        feed_json("0.3.0", "", server_->redirect("b-to-http", plain(server_->url("b.tar.gz"))), signature_));
  dialogs_.shown.clear();
  // The feed itself arrives over HTTPS, so the offer is shown and accepted first; the refusal
  // comes with the download, as the second dialog.
  dialogs_.answers = {0, 0};
  check(true);
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[1].message, "Stavel Studio could not be updated.");
  EXPECT_EQ(dialogs_.shown[1].informative, refused);
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.2.0");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateCheckTest, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  SilentServer silent;
  settings_.endpoints = {silent.url()};
  // Kept short because the test really waits this long; the limit also appears in the expected
  // text as "1 s".
  settings_.feed_limits.time = std::chrono::seconds(1);
  check(false);
  EXPECT_EQ(errors_, "Check for Updates: The update server did not answer within 1 s.\n");
  EXPECT_TRUE(dialogs_.shown.empty());
  // A check that ran out of time must free the guard like one that succeeded.
  EXPECT_FALSE(host_->checking->running.load());
}

TEST_F(UpdateCheckTest, ASecondCheckWhileOneRunsShowsNothing) {
  serve("same.json", feed_json("0.2.0", "", server_->url("b.tar.gz"), signature_));
  int inner = 0;
  dialogs_.while_open = [&](const shell::AlertRequest&) -> Task<void> {
    // If the second check did open a dialog, this callback would start yet another check from it;
    // the counter stops that chain, so a broken guard shows up as a wrong message list and not as
    // endless nesting.
    if (inner++ > 0) co_return;
    auto second = check_for_updates(host_, true);
    co_await std::move(second);
  };
  // The first check uses one answer and the refused one uses none, so the second answer is left
  // for the check after the guard was given back.
  dialogs_.answers = {0, 0};
  check(true);
  EXPECT_EQ(messages(), std::vector<std::string>{"Stavel Studio is up to date."});
  // The guard was given back: the next check shows again.
  dialogs_.while_open = nullptr;
  check(true);
  EXPECT_EQ(dialogs_.shown.size(), 2u);
}

TEST_F(UpdateCheckTest, TheStartupCheckTakesTheGuardOnlyAfterItsPause) {
  serve("same.json", feed_json("0.2.0", "", server_->url("b.tar.gz"), signature_));
  // A manual check during the pause runs; the start-up check after it runs too, silently.
  during_sleep_ = [&]() -> Task<void> {
    auto manual = check_for_updates(host_, true);
    co_await std::move(manual);
  };
  // One answer for the manual check. The start-up check that follows finds nothing new and opens
  // no dialog.
  dialogs_.answers = {0};
  rt_.block_on(startup_update_check(host_));
  ASSERT_EQ(sleeps_.size(), 1u);
  // The fake sleep only noted the three seconds; the test does not spend them.
  EXPECT_EQ(sleeps_[0], std::chrono::seconds(3));
  EXPECT_EQ(messages(), std::vector<std::string>{"Stavel Studio is up to date."});

  // A manual check still running when the pause ends: the start-up check returns silently.
  settings_.endpoints = {"https://127.0.0.1:1/dist/latest.json"};  // would print a line if it ran
  during_sleep_ = [&]() -> Task<void> {
    // Setting the flag by hand stands in for a manual check that is still running when the pause
    // ends.
    host_->checking->running.store(true);
    co_return;
  };
  rt_.block_on(startup_update_check(host_));
  EXPECT_EQ(errors_, "");
  // No real check owns the flag, so the test clears it. The run after it does print the line,
  // which proves that the empty errors_ above came from the guard.
  host_->checking->running.store(false);
  during_sleep_ = nullptr;
  rt_.block_on(startup_update_check(host_));
  EXPECT_NE(errors_.find("Check for Updates: The update server could not be reached"), std::string::npos) << errors_;
}

}  // namespace
}  // namespace stavel::update
