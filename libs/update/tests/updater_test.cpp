/*
 * Drives the updater itself, without dialogs, through feed check, download, signature check and
 * replacement of an install, using a local HTTPS server. The suite shares the server, two keys and
 * one 0.3.0 bundle; each test starts from a fresh 0.2.0 install in a directory of its own. Most
 * cases build settings for a served feed, make an updater, call check() and pass the offer to
 * download_and_install(), then compare the error text and the files on disk. The install is the
 * sole entry of its parent directory, so counting the entries there reveals leftovers.
 */
#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "stavel/update/install.hpp"
#include "stavel/update/updater.hpp"

using namespace stavel::update;
using stavel::fail;
using stavel::Result;
using stavel::Unit;
using namespace stavel::update::testing;

namespace {

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("stavel-update-test-" + std::to_string(getpid()));
    fs::remove_all(base_);
    server_ = new HttpsServer(base_ / "server");
    key_ = new TestKey(base_ / "key");
    // A second valid key whose public half is not in the settings, for signatures that are well
    // formed but made by the wrong signer.
    other_key_ = new TestKey(base_ / "other-key");
    bundle_ = make_bundle(base_, "0.3.0");
    fs::copy_file(bundle_, server_->www() / "b.tar.gz");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete other_key_;
    fs::remove_all(base_);
  }
  void SetUp() override {
    prefix_ = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The updater's working files go beside the install, in prefix_. Nothing else may be put
    // there, since the tests expect exactly one entry.
    root_ = prefix_ / "stavel-studio";
    fs::create_directories(root_);
    // A script that prints its version, so that a test can run the installed program and see which
    // one it got.
    write_text(root_ / "stavel-studio", "#!/bin/sh\necho 0.2.0\n");
    write_text(root_ / "version.txt", "0.2.0");
    write_text(root_ / kInstallMarker, "");
  }

  // Serves `feed` and returns settings that read it.
  UpdaterSettings settings(const std::string& feed_name, const std::string& feed) {
    UpdaterSettings s = served_feed(*server_, *key_, feed_name, feed, root_);
    // Caps a stuck transfer at ten seconds; tests about the limits set their own values
    // afterwards.
    s.feed_limits.time = s.download_limits.time = std::chrono::seconds(10);
    return s;
  }
  // The trusted comment names the version: the updater refuses a signature without it, or with a
  // version other than the offered one.
  std::string good_signature() { return key_->sign(bundle_, "timestamp:1 file:b.tar.gz version:0.3.0"); }

  // Goes through make, check and download_and_install, and hands back the first error from
  // whichever step failed. Callers therefore compare the error text to tell the steps apart.
  Result<Unit> install_with(const std::string& name, const std::string& served_file, const std::string& signature) {
    auto s = settings(name, feed_json("0.3.0", "", server_->url(served_file), signature));
    auto updater = Updater::make(s);
    if (!updater) return fail(updater.error());
    auto update = updater->check();
    if (!update) return fail(update.error());
    EXPECT_TRUE(update->has_value());
    return updater->download_and_install(**update, {}, {});
  }
  void expect_untouched() {
    // Checks both halves of "nothing happened": the old version is still in place, and the install
    // directory is the one entry in prefix_, with no download or unpacked copy beside it.
    EXPECT_EQ(read_text(root_ / "version.txt"), "0.2.0");
    int entries = 0;
    for (auto& e : fs::directory_iterator(prefix_)) entries += 1, (void)e;
    EXPECT_EQ(entries, 1) << "something was left beside the install";
  }

  static inline fs::path base_;
  static inline HttpsServer* server_ = nullptr;
  static inline TestKey* key_ = nullptr;
  static inline TestKey* other_key_ = nullptr;
  static inline fs::path bundle_;
  fs::path prefix_, root_;
};

TEST_F(UpdaterTest, CheckComparesTheOfferWithTheRunningVersion) {
  struct Case {
    const char* offered;
    bool newer;
  } cases[] = {{"0.2.0", false}, {"0.1.9", false}, {"0.2.0-rc.1", false}, {"0.2.1-beta", true}, {"0.3.0", true}};
  int i = 0;
  for (const auto& c : cases) {
    auto s = settings("feed" + std::to_string(i++) + ".json",
                      feed_json(c.offered, "  Notes.\n", server_->url("b.tar.gz"), "x"));
    auto update = Updater::make(s)->check();
    ASSERT_TRUE(update) << update.error();
    // 0.2.0-rc.1 comes before the running 0.2.0 and is no update, while 0.2.1-beta is newer
    // because its patch number is higher.
    ASSERT_EQ(update->has_value(), c.newer) << c.offered;
    if (c.newer) {
      EXPECT_EQ((*update)->version, c.offered);
      EXPECT_EQ((*update)->current_version, "0.2.0");
      // The notes are passed on as they came, with spaces and line end; trimming belongs to the
      // dialog that shows them.
      EXPECT_EQ((*update)->notes, "  Notes.\n");
    }
  }
}

TEST_F(UpdaterTest, BadFeedsAndEndpointsFailWithClearTexts) {
  auto s = settings("plain.json", "<html>not json</html>");
  EXPECT_EQ(Updater::make(s)->check().error(), "The update feed is not JSON.");
  // Nested 100,000 deep: refused, not followed down.
  s = settings("deep.json", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})");
  EXPECT_EQ(Updater::make(s)->check().error(), "The update feed is not JSON.");
  s = settings("nolinux.json",
               R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"}}})");
  EXPECT_EQ(Updater::make(s)->check().error(), "The update feed offers no download for linux-x86_64.");
  s = settings("httpurl.json", feed_json("0.3.0", "", "http://127.0.0.1/b.tar.gz", "s"));
  // A plain http download address is refused during the check, before anything is fetched from it.
  EXPECT_EQ(Updater::make(s)->check().error(), kInsecureEndpointText);
  s.endpoints = {"http://127.0.0.1/dist/latest.json"};
  // An insecure endpoint fails earlier still: make() itself returns the error and there is no
  // updater to call.
  EXPECT_EQ(Updater::make(s).error(), kInsecureEndpointText);
  s = settings("missing.json", "{}");
  s.endpoints = {"https://127.0.0.1:1/dist/latest.json"};  // nobody listens there
  EXPECT_NE(Updater::make(s)->check().error().find("could not be reached"), std::string::npos);
  // An unknown certificate authority is refused: TLS is verified.
  s = settings("feed.json", feed_json("0.3.0", "", server_->url("b.tar.gz"), "x"));
  // Without this file the test server's certificate leads to no known authority, so the TLS
  // handshake has to fail.
  s.feed_limits.ca_file.clear();
  auto untrusted = Updater::make(s)->check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(UpdaterTest, AServerThatNeverAnswersHitsTheTimeLimit) {
  SilentServer silent;
  auto s = settings("unused.json", "{}");
  s.endpoints = {silent.url()};
  s.feed_limits.time = std::chrono::milliseconds(1500);
  auto result = Updater::make(s)->check();
  ASSERT_FALSE(result);
  // The text gives whole seconds, rounded down: 1500 ms reads as 1 s.
  EXPECT_EQ(result.error(), "The update server did not answer within 1 s.");
}

TEST_F(UpdaterTest, AVerifiedBundleReplacesTheInstall) {
  auto done = install_with("good.json", "b.tar.gz", good_signature());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.3.0");
  EXPECT_TRUE(fs::exists(root_ / kInstallMarker));
  // Running the program shows that the new file arrived complete and kept its execute permission.
  EXPECT_EQ(run_output((root_ / "stavel-studio").string()), "0.3.0\n");
  int entries = 0;
  for (auto& e : fs::directory_iterator(prefix_)) entries += 1, (void)e;
  EXPECT_EQ(entries, 1) << "the old install or the download was left behind";
}

TEST_F(UpdaterTest, DownloadsThatDoNotVerifyAreNeverUnpacked) {
  auto other_file = base_ / "other.bin";
  write_text(other_file, "something else");
  auto truncated = read_text(bundle_);
  // Served with the signature of the full bundle, so the hash can't match.
  write_text(server_->www() / "short.tar.gz", truncated.substr(0, truncated.size() / 2));
  struct Case {
    const char* name;
    std::string served, signature, error;
  } cases[] = {
      {"forged", "b.tar.gz", key_->sign(other_file, "version:0.3.0"),
       "The update's signature does not match the download."},
      {"other key", "b.tar.gz", other_key_->sign(bundle_, "version:0.3.0"),
       "The update was signed with another key than this program trusts."},
      {"truncated", "short.tar.gz", good_signature(), "The update's signature does not match the download."},
      // Written out: the text names no setting the user does not have, and says what to do instead.
      {"no version", "b.tar.gz", key_->sign(bundle_, "timestamp:1 file:b.tar.gz"),
       "The update signature does not specify the version it was signed for, so this program will not install it. "
       "Install the new version by hand from its publisher, or ask them to sign the release with its version."},
      {"wrong version", "b.tar.gz", key_->sign(bundle_, "version:0.9.0"),
       "The update was signed for version 0.9.0, not for the offered 0.3.0."},
      {"garbage", "b.tar.gz", "not a signature", "The update's signature is not a minisign signature."},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case must end in its own text, which shows that it was stopped by the intended test
    // and not by an earlier one.
    auto got = install_with("bad" + std::to_string(i++) + ".json", c.served, c.signature);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    // The cases share one install, so this also makes sure that the next case starts from an
    // unchanged one.
    expect_untouched();
  }
  // A changed trusted comment no longer matches the global signature.
  auto sig = good_signature();
  auto at = sig.find("version:0.3.0");
  // 13 is the length of "version:0.3.0". Only the readable comment changes; the signature over the
  // file stays valid, so the global signature alone can reveal the edit.
  sig.replace(at, 13, "version:0.3.0 x");
  auto got = install_with("tampered.json", "b.tar.gz", sig);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The update's trusted comment does not match its signature.");
  expect_untouched();
}

TEST_F(UpdaterTest, SizeLimitAndUnreplaceableInstallsFailWithoutDamage) {
  auto s = settings("size.json", feed_json("0.3.0", "", server_->url("b.tar.gz"), good_signature()));
  // Far below the size of the bundle. The text counts in whole KB, so 100 bytes appear as 0 KB.
  s.download_limits.bytes = 100;
  auto updater = Updater::make(s);
  auto update = updater->check();
  auto got = updater->download_and_install(**update, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The update server sent more than the 0 KB the updater accepts.");
  expect_untouched();

  fs::remove(root_ / kInstallMarker);
  // The same updater still has its 100 byte limit, yet the expected error is about the install:
  // whether it can be replaced is decided before the download runs into the limit.
  got = updater->download_and_install(**update, {}, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("cannot replace itself"), std::string::npos);
  EXPECT_NE(got.error().find("package manager"), std::string::npos);
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.2.0");

  // Asks check_replaceable() directly, with no feed or download involved.
  EXPECT_NE(check_replaceable("/usr/lib/stavel-studio").error().find("cannot replace itself"), std::string::npos);
}

TEST_F(UpdaterTest, LeftoversOfAStoppedUpdateAreCleared) {
  // A child that has exited and been reaped gives the id of a process that no longer runs. The
  // leftovers below carry it in their names, so they look like those of an updater that died
  // halfway.
  pid_t dead = fork();
  // _exit() leaves out the exit handlers and stream flushes the child inherited from the test
  // process.
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  fs::create_directories(prefix_ / (".stavel-studio.new-" + std::to_string(dead)) / "half");
  write_text(prefix_ / (".stavel-studio.download-" + std::to_string(dead)), "partial");
  auto done = install_with("again.json", "b.tar.gz", good_signature());
  ASSERT_TRUE(done) << done.error();
  int entries = 0;
  for (auto& e : fs::directory_iterator(prefix_)) entries += 1, (void)e;
  // Both the half-unpacked directory and the partial download must be gone, and the update must
  // leave nothing of its own.
  EXPECT_EQ(entries, 1);
}

// A redirect may move the feed or the download to another HTTPS address, never
// to plain http, where anyone on the way could swap the feed.
TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  auto plain = [](std::string url) { return url.replace(0, 5, "http"); };
  auto feed = feed_json("0.3.0", "", server_->url("b.tar.gz"), good_signature());
  // The same feed serves as the target of both redirects, so the scheme of the target is what
  // makes one pass and the other fail.
  write_text(server_->www() / "moved.json", feed);
  auto s = settings("unused.json", "{}");

  s.endpoints = {server_->redirect("feed-to-https", server_->url("moved.json"))};
  auto moved = Updater::make(s)->check();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->has_value());
  s.endpoints = {server_->redirect("feed-to-http", plain(server_->url("moved.json")))};
  auto refused = Updater::make(s)->check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInsecureEndpointText);

  auto download = [&](const std::string& name, const std::string& location) {
    // The feed address is direct and only the bundle goes through the redirect, so check()
    // succeeds and the outcome depends on the download.
    auto with = settings(name + ".json", feed_json("0.3.0", "", server_->redirect(name, location), good_signature()));
    auto updater = Updater::make(with);
    auto update = updater->check();
    if (!update || !update->has_value()) return Result<Unit>(fail("no offer in " + name));
    return updater->download_and_install(**update, {}, {});
  };
  // The refused download has to come first: the second one installs 0.3.0, after which
  // expect_untouched() could no longer hold.
  auto insecure = download("download-to-http", plain(server_->url("b.tar.gz")));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), kInsecureEndpointText);
  expect_untouched();
  auto secure = download("download-to-https", server_->url("b.tar.gz"));
  ASSERT_TRUE(secure) << secure.error();
  EXPECT_EQ(read_text(root_ / "version.txt"), "0.3.0");
}

}  // namespace
