/*
 * Tests the reading of signatures and the checking of files, with keys and signatures made by the
 * sign tool itself. The first test gives parse_signature one signature in several forms and in
 * damaged copies; the second takes key, signature and file through verify_file, then changes the
 * file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "https_fixture.hpp"
#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/update/minisign.hpp"

using namespace stavel::update;
using namespace stavel::update::testing;

namespace {

class MinisignTest : public ::testing::Test {
 protected:
  // TestKey creates the folder again, so the key must come after the removal.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stavel-minisign-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    key_ = std::make_unique<TestKey>(dir_ / "key");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<TestKey> key_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text; starting at the match again would find the line
  // feed inside CR LF for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(MinisignTest, SignatureFilesAreReadInEveryFormTheyArriveIn) {
  write_text(dir_ / "small", "bytes");
  const std::string file = key_->sign(dir_ / "small", "version:0.3.0");
  const std::string bad = "The update's signature is not a minisign signature.";
  // Line n counted from 0, without its line feed: 0 is the untrusted comment, 1 the signature, 2
  // the trusted comment and 3 the signature that covers the trusted comment.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = file.find('\n', at) + 1;
    return file.substr(at, file.find('\n', at) - at);
  };
  // The made-up signature has 2 + 72 = 74 bytes, as many as a real one with its algorithm, key id
  // and signature, so its length gives no reason to refuse it.
  struct Case {
    const char* name;
    std::string text;
    bool good;
  } cases[] = {
      {"as written", file, true},
      {"no final line feed", file.substr(0, file.size() - 1), true},
      {"CRLF line ends", replace_all(file, "\n", "\r\n"), true},
      {"blank lines around", "\n\n" + file + "\n", true},
      {"the whole file as base64", stavel::base::base64_encode(file), true},
      // What a signing step that failed leaves in a feed.
      {"empty", "", false},
      {"no untrusted comment", line(1) + "\n" + line(2) + "\n" + line(3) + "\n", false},
      {"no trusted comment", line(0) + "\n" + line(1) + "\n" + line(3) + "\n", false},
      {"padding cut off", line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + replace_all(line(3), "=", "") + "\n",
       false},
      {"unknown algorithm",
       line(0) + "\n" + stavel::base::base64_encode("Xx" + std::string(72, 'a')) + "\n" + line(2) + "\n" + line(3) +
           "\n",
       false},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.text);
    ASSERT_EQ(static_cast<bool>(sig), c.good) << c.name;
    if (c.good) {
      EXPECT_TRUE(sig->prehashed) << c.name;
      EXPECT_EQ(sig->trusted_comment, "version:0.3.0") << c.name;
    } else {
      EXPECT_EQ(sig.error(), bad) << c.name;
    }
  }
}

// Bundles are larger than a whole-file read takes: signing and checking one
// must read it piece by piece.
TEST_F(MinisignTest, ABundleLargerThanAWholeFileReadIsSignedAndVerified) {
  auto big = dir_ / "big.tar.gz";
  write_text(big, "start");
  // Growing the file fills it with zero bytes, so no text of that size is built in memory.
  fs::resize_file(big, stavel::base::kReadLimit + (1 << 20));
  auto key = parse_public_key(key_->public_key);
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_signature(key_->sign(big, "timestamp:1 file:big.tar.gz version:0.3.0"));
  ASSERT_TRUE(sig) << sig.error();
  auto comment = verify_file(*key, *sig, big.string());
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(*comment, "timestamp:1 file:big.tar.gz version:0.3.0");
  // One byte more is enough, with key and signature unchanged. The stream closes at the end of the
  // statement, so verify_file sees the byte.
  std::ofstream(big, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(verify_file(*key, *sig, big.string()).error(), "The update's signature does not match the download.");
}

}  // namespace
