/*
 * Finds, downloads and installs a newer version of the program. Updater::make refuses settings it
 * cannot work with and keeps the parsed public key, check() reads a feed through parse_feed and
 * compares its version with the running one, and download_and_install takes the Update that
 * check() returned. Nothing reaches replace_install before verify_file has accepted the whole
 * download under that key. Failures travel back as Result values.
 */
#include "stavel/update/updater.hpp"

#include <fstream>

#include "stavel/base/json.hpp"
#include "stavel/update/install.hpp"
#include "stavel/update/version.hpp"

namespace stavel::update {
namespace {

// A missing key and a value of another type both give nullopt, so callers need one test for
// either.
std::optional<std::string> string_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The words of a trusted comment, e.g. "timestamp:1700000000 file:x.tar.gz version:1.2.0".
std::optional<std::string> signed_version(const std::string& comment) {
  std::size_t at = 0;
  while (at < comment.size()) {
    auto end = comment.find_first_of(" \t", at);
    auto word = comment.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The first such word wins, and 8 is the length of the prefix: version:1.2.0 gives 1.2.0. A
    // bare prefix gives an empty string, which still counts as a version found.
    if (word.starts_with("version:")) return word.substr(8);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<Update> parse_feed(std::string_view body) {
  const char* unreadable = "The update feed is not a valid update description.";
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) return fail("The update feed is not JSON.");
  const Json& doc = *parsed;
  Update u;
  auto version = string_at(doc, "version");
  if (!version) return fail(unreadable);
  // Checked here so that check() can parse the same text again and use the result without a test.
  if (auto v = parse_version(*version); !v) return fail("The update feed offers " + std::move(v).error());
  u.version = *version;
  u.notes = string_at(doc, "notes");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return fail(unreadable);
  auto mine = platforms->find(kPlatform);
  if (mine == platforms->end() || !mine->is_object())
    return fail(std::string("The update feed offers no download for ") + kPlatform + ".");
  auto url = string_at(*mine, "url");
  auto signature = string_at(*mine, "signature");
  if (!url || !signature) return fail(unreadable);
  if (!url->starts_with("https://")) return fail(kInsecureEndpointText);
  u.url = *url;
  u.signature = *signature;
  return u;
}

Result<Updater> Updater::make(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return fail("No update feed is configured for this build.");
  for (const auto& e : settings.endpoints)
    if (!e.starts_with("https://")) return fail(kInsecureEndpointText);
  if (auto v = parse_version(settings.current_version); !v) return fail("The running " + std::move(v).error());
  auto key = parse_public_key(settings.pubkey);
  if (!key) return fail(std::move(key).error());
  return Updater(std::move(settings), *key);
}

Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    // Only a failed fetch moves on to the next endpoint; the first body that arrives decides the
    // outcome, even if it does not parse.
    auto body = fetch_text(endpoint, settings_.feed_limits);
    if (!body) {
      last_error = std::move(body).error();
      continue;
    }
    auto update = parse_feed(*body);
    if (!update) return fail(std::move(update).error());
    update->current_version = settings_.current_version;
    auto offered = parse_version(update->version);
    auto running = parse_version(settings_.current_version);
    // An equal or older offer is a success with no update: with 1.2.0 running, an offered 1.2.0 or
    // 1.2.0-rc.1 ends here.
    if (compare_versions(*offered, *running) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(*update));
  }
  return fail(last_error);
}

Result<Unit> Updater::download_and_install(const Update& update, const std::function<void(std::size_t)>& on_chunk,
                                           const std::function<void()>& on_done) const {
  const auto& root = settings_.install_root;
  // Refuse before downloading anything the install could not take.
  if (auto ok = check_replaceable(root); !ok) return ok;
  auto signature = parse_signature(update.signature);
  if (!signature) return fail(std::move(signature).error());
  // A cheap test before the download; the signature itself is checked by verify_file once the file
  // is complete.
  if (signature->key_id != key_.key_id) return fail("The update was signed with another key than this program trusts.");
  remove_update_leftovers(root);
  auto file = download_path(root);
  std::error_code ec;
  auto cleanup = [&] { std::filesystem::remove(file, ec); };
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail("The update could not be saved beside the program in " + root.parent_path().string() + ".");
    auto got = fetch(update.url, settings_.download_limits, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (on_chunk) on_chunk(piece.size());
      return static_cast<bool>(out);
    });
    // Closing flushes what is still buffered, so a disk that fills up at the very end shows in the
    // test below.
    out.close();
    if (!got || !out) {
      cleanup();
      return got ? fail("The update could not be saved beside the program.") : fail(std::move(got).error());
    }
  }
  if (on_done) on_done();
  // Never unpack what does not verify.
  auto comment = verify_file(key_, *signature, file.string());
  if (!comment) {
    cleanup();
    return fail(std::move(comment).error());
  }
  auto version = signed_version(*comment);
  if (settings_.require_signed_version && !version) {
    cleanup();
    return fail(kUnsignedVersionText);
  }
  // The texts are compared, not the parsed versions, so v1.2.0 and 1.2.0 do not match. A comment
  // without a version passes when the setting does not require one.
  if (version && *version != update.version) {
    cleanup();
    return fail("The update was signed for version " + *version + ", not for the offered " + update.version + ".");
  }
  auto installed = replace_install(root, file, settings_.executable);
  // The download goes whether or not the install succeeded.
  cleanup();
  return installed;
}

}  // namespace stavel::update
