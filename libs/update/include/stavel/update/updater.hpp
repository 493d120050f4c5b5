// The updater: reads the signed feed, compares versions, downloads beside the
// install, verifies the minisign signature and replaces the install.
//
// The feed (the endpoint, path "/dist/latest.json"):
//   {"version": "1.2.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../stavel-studio.tar.gz",
//                                   "signature": "<the .minisig file, as text or base64>"}}}
// The signature's trusted comment states the version it was signed for, as a
// "version:1.2.0" word.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/update/fetch.hpp"
#include "stavel/update/minisign.hpp"
#include "stavel/base/result.hpp"

namespace stavel::update {

inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr const char* kUnsignedVersionText =
    "The update signature does not specify the version it was signed for, so this program will not install it. "
    "Install the new version by hand from its publisher, or ask them to sign the release with its version.";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string current_version;
  std::filesystem::path install_root;  // the folder that is replaced
  std::string executable = "stavel-studio";
  FetchLimits feed_limits{std::chrono::seconds(30), 1 << 20, {}};
  FetchLimits download_limits{std::chrono::minutes(10), std::size_t(512) << 20, {}};
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Reads a feed document; an error text when it is not a usable one.
Result<Update> parse_feed(std::string_view body);

class Updater {
 public:
  static Result<Updater> make(UpdaterSettings settings);

  // Nothing when the feed offers no newer version.
  Result<std::optional<Update>> check() const;

  Result<Unit> download_and_install(const Update& update, const std::function<void(std::size_t)>& on_chunk,
                                    const std::function<void()>& on_done) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, PublicKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  PublicKey key_;
};

}  // namespace stavel::update
