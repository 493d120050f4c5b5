/*
 * Turns chats into JSON for the page and for the chats file, reads them back, and decides when and
 * how the file is written. The file is loaded on first need, and a save loads it first, so chats
 * already on disk are not replaced by an empty list. save_soon spaces frequent saves out and flush
 * writes what was held back. pace_mutex_ guards only the timing and is released before save_mutex_
 * and then mutex_ are taken; file writing happens under save_mutex_ alone.
 */
#include "stavel/agents/chats.hpp"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "stavel/base/fs.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/text.hpp"

namespace stavel::agents {

namespace {

using SortedJson = nlohmann::json;  // members in byte order of their keys

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<ChatRole> role_from(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "user") return ChatRole::User;
  if (s == "agent") return ChatRole::Agent;
  if (s == "tool") return ChatRole::Tool;
  if (s == "error") return ChatRole::Error;
  return std::nullopt;
}

// Lenient: a missing key or a value that is not an array gives an empty list, and elements that
// are not strings are dropped.
std::vector<std::string> strings_of(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Every JSON number becomes a time: fractions are cut towards zero (1.9 gives 1), values out of
// range are clamped and NaN gives 0. Anything but a number gives none, which makes chat_from_json
// reject the record.
std::optional<std::int64_t> time_from(const Json& v) {
  // Asked first because the library also counts unsigned numbers as integers; a direct read of one
  // above kMax as signed would wrap to a negative time.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, one more than kMax, so what passes both bounds
    // fits and the cast below is defined.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

template <class J>
J entry_to(const ChatEntry& e) {
  // The page's form puts role and text first, the file's form follows key order. Both leave images
  // out when empty, and strings_of reads the missing key back as an empty list.
  J j = J::object();
  if constexpr (std::is_same_v<J, Json>) {
    j["role"] = role_name(e.role);
    j["text"] = e.text;
    if (!e.images.empty()) j["images"] = e.images;
  } else {
    if (!e.images.empty()) j["images"] = e.images;
    j["role"] = role_name(e.role);
    j["text"] = e.text;
  }
  return j;
}

}  // namespace

std::string_view role_name(ChatRole role) {
  switch (role) {
    case ChatRole::User: return "user";
    case ChatRole::Agent: return "agent";
    case ChatRole::Tool: return "tool";
    case ChatRole::Error: return "error";
  }
  // Reached only by a value that is none of the enumerators.
  return "error";
}

// Milliseconds since 1970; a system clock set before that gives 0, not a negative time.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string new_uuid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round goes on behind those already
  // received.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Marks the bytes as a random (version 4) UUID: the high half of byte 6 becomes 4 and the top
  // two bits of byte 8 become 10. So 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where is_uuid
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Checks the shape only, not version or variant bits, and takes lower-case digits alone, as
// new_uuid writes them. An id that passes has no slash or dot, which matters because it also names
// the chat's image folder.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Json entry_json(const ChatEntry& entry) { return entry_to<Json>(entry); }

Json ask_json(const PendingAsk& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["text"] = a.text;
  j["question"] = a.question;
  j["subject"] = a.subject;
  if (!a.detail.empty()) j["detail"] = a.detail;
  j["always"] = a.always;
  if (!a.allows.empty()) j["allows"] = a.allows;
  return j;
}

namespace {
Json chat_head(const Chat& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["agent"] = agent_id(c.agent);
  j["folder"] = c.folder;
  j["title"] = c.title;
  if (c.session_id) j["sessionId"] = *c.session_id;
  j["created"] = c.created;
  j["updated"] = c.updated;
  return j;
}
}  // namespace

Json chat_info_json(const Chat& chat, bool running, bool asking) {
  Json j = chat_head(chat);
  j["running"] = running;
  j["asking"] = asking;
  return j;
}

Json open_chat_json(const Chat& chat, bool running, const std::vector<PendingAsk>& asks) {
  Json j = chat_head(chat);
  Json entries = Json::array();
  for (const auto& e : chat.entries) entries.push_back(entry_json(e));
  j["entries"] = std::move(entries);
  if (!chat.allowed_tools.empty()) j["allowedTools"] = chat.allowed_tools;
  if (!chat.allowed_dirs.empty()) j["allowedDirs"] = chat.allowed_dirs;
  j["running"] = running;
  Json list = Json::array();
  for (const auto& a : asks) list.push_back(ask_json(a));
  j["asks"] = std::move(list);
  return j;
}

// Strict about role and text, lenient about images: an unknown role rejects the entry, while a
// malformed image list only comes out shorter or empty.
std::optional<ChatEntry> entry_from_json(const Json& v) {
  if (!v.is_object() || v.empty()) return std::nullopt;
  auto role = v.find("role");
  auto text = v.find("text");
  if (role == v.end() || text == v.end() || !text->is_string()) return std::nullopt;
  auto r = role_from(*role);
  if (!r) return std::nullopt;
  return ChatEntry{*r, text->get<std::string>(), strings_of(v, "images")};
}

// A record is taken whole or not at all: one bad entry, an unknown agent or a missing time rejects
// the chat. Only the two allowed lists are read leniently. A sessionId may be absent, but one that
// is present and not a string, null included, rejects the record too.
std::optional<Chat> chat_from_json(const Json& v) {
  if (!v.is_object() || v.empty()) return std::nullopt;
  Chat c;
  if (auto s = v.find("sessionId"); s != v.end()) {
    if (!s->is_string()) return std::nullopt;
    c.session_id = s->get<std::string>();
  }
  auto entries = v.find("entries");
  if (entries == v.end() || !entries->is_array()) return std::nullopt;
  for (const auto& e : *entries) {
    auto entry = entry_from_json(e);
    if (!entry) return std::nullopt;
    c.entries.push_back(std::move(*entry));
  }
  auto str = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id = str("id");
  if (!id || !is_uuid(*id)) return std::nullopt;
  c.id = *id;
  const std::string* agent = str("agent");
  if (!agent) return std::nullopt;
  auto kind = agent_from_id(*agent);
  if (!kind) return std::nullopt;
  c.agent = *kind;
  const std::string* folder = str("folder");
  const std::string* title = str("title");
  if (!folder || !title) return std::nullopt;
  c.folder = *folder;
  c.title = *title;
  auto created = v.find("created");
  auto updated = v.find("updated");
  if (created == v.end() || updated == v.end()) return std::nullopt;
  auto cr = time_from(*created);
  auto up = time_from(*updated);
  if (!cr || !up) return std::nullopt;
  c.created = *cr;
  c.updated = *up;
  c.allowed_tools = strings_of(v, "allowedTools");
  c.allowed_dirs = strings_of(v, "allowedDirs");
  return c;
}

std::string chats_file_text(const std::vector<Chat>& chats) {
  SortedJson list = SortedJson::array();
  for (const Chat& c : chats) {
    SortedJson j = SortedJson::object();
    j["agent"] = agent_id(c.agent);
    if (!c.allowed_dirs.empty()) j["allowedDirs"] = c.allowed_dirs;
    if (!c.allowed_tools.empty()) j["allowedTools"] = c.allowed_tools;
    j["created"] = c.created;
    SortedJson entries = SortedJson::array();
    for (const auto& e : c.entries) entries.push_back(entry_to<SortedJson>(e));
    j["entries"] = std::move(entries);
    j["folder"] = c.folder;
    j["id"] = c.id;
    if (c.session_id) j["sessionId"] = *c.session_id;
    j["title"] = c.title;
    j["updated"] = c.updated;
    list.push_back(std::move(j));
  }
  SortedJson file = SortedJson::object();
  file["chats"] = std::move(list);
  // Compact, with non-ASCII text left as it is. The replace handler puts U+FFFD for invalid UTF-8,
  // where the default handler would throw and the save would fail.
  return file.dump(-1, ' ', false, SortedJson::error_handler_t::replace) + "\n";
}

// None means the text as a whole is unusable, and load_locked then has the file kept aside. An
// empty chats array is a valid, empty result, and a single unreadable record is skipped without
// failing the others.
std::optional<std::vector<Chat>> chats_from_file_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  auto it = value.find("chats");
  if (it == value.end() || !it->is_array()) return std::nullopt;
  std::vector<Chat> out;
  for (const auto& record : *it)
    if (auto chat = chat_from_json(record)) out.push_back(std::move(*chat));
  return out;
}

// The caller holds mutex_. loaded_ is set before reading, so a failed read is not tried again. A
// missing file just means no chats yet; any other failure sets keep_aside_, so that the next save
// moves the old file away before writing.
void ChatStore::load_locked() {
  loaded_ = true;
  auto bytes = base::read_file_bytes(path_);
  if (!bytes) {
    if (!bytes.error().not_found()) keep_aside_ = true;
    return;
  }
  auto chats = chats_from_file_text(*bytes);
  if (!chats) {
    keep_aside_ = true;
    return;
  }
  chats_ = std::move(*chats);
}

// Saves at once when the last save is at least kSaveEvery old. Otherwise it marks the change as
// unsaved and returns how long to wait before calling flush. Only the first held-back call gets a
// delay; later ones get none, as one flush covers them all.
std::optional<std::chrono::milliseconds> ChatStore::save_soon() {
  std::unique_lock pace(pace_mutex_);
  const auto now = clock_();
  if (!last_save_ || now - *last_save_ >= kSaveEvery) {
    // save() locks pace_mutex_ itself, so it must be free by now.
    pace.unlock();
    save();
    return std::nullopt;
  }
  unsaved_ = true;
  if (std::exchange(flush_asked_, true)) return std::nullopt;
  // With an interval of 1000 ms and a save 300 ms ago this gives 700. Rounding up keeps the flush
  // from coming before the interval is over.
  return std::chrono::ceil<std::chrono::milliseconds>(*last_save_ + kSaveEvery - now);
}

void ChatStore::flush() {
  {
    std::lock_guard pace(pace_mutex_);
    // Cleared even when nothing is left to write, so the next held-back change can ask for a flush
    // again.
    flush_asked_ = false;
    if (!unsaved_) return;
  }
  save();
}

void ChatStore::save() {
  {
    std::lock_guard pace(pace_mutex_);
    last_save_ = clock_();
    // Cleared before the text is taken: a change held back while this save is writing sets it
    // again and is not lost.
    unsaved_ = false;
  }
  // Held from taking the text to the end of the write, so that of two overlapping saves the later
  // one also writes the newer state.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  bool aside = false;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_) load_locked();
    text = chats_file_text(chats_);
    // Takes the flag over, so only this save moves the old file; it is put back below if the move
    // fails.
    aside = std::exchange(keep_aside_, false);
  }
  auto report = [](const std::string& why) { base::log::warning("chats.json: " + why); };
  if (aside) {
    const std::string kept = path_ + ".unreadable-" + std::to_string(now_ms());
    if (std::rename(path_.c_str(), kept.c_str()) == 0) {
      // ENOENT means the old file is gone and nothing needs keeping, so the write goes ahead.
      base::log::warning("chats.json: the file could not be read; it was kept as " + kept);
    } else if (errno != ENOENT) {
      // Never write over what we could not read.
      report(base::errno_description(errno));
      std::lock_guard lock(mutex_);
      keep_aside_ = true;
      return;
    }
  }
  const auto slash = path_.rfind('/');
  // A bare file name or a file directly under the root has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    auto made = base::create_folders(path_.substr(0, slash));
    if (!made) return report(made.error().text);
  }
  // As every state file: replaced whole, through a link, keeping its mode.
  auto written = base::write_file_atomic(path_, text);
  if (!written) report(written.error().text);
}

}  // namespace stavel::agents
