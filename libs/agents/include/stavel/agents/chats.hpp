// Chat records, their JSON forms and the chats file (chats.json in the data
// folder, all folders' chats in one file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stavel/agents/agent_kind.hpp"
#include "stavel/base/json.hpp"

namespace stavel::agents {

enum class ChatRole { User, Agent, Tool, Error };
std::string_view role_name(ChatRole role);

struct ChatEntry {
  ChatRole role = ChatRole::User;
  std::string text;
  std::vector<std::string> images;  // absolute paths, user entries only
  bool operator==(const ChatEntry&) const = default;
};

struct Chat {
  std::string id;
  AgentKind agent = AgentKind::Claude;
  std::string folder;
  std::string title;
  std::optional<std::string> session_id;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::vector<ChatEntry> entries;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> allowed_dirs;
  bool operator==(const Chat&) const = default;
};

// A permission question of a running turn that waits for the user.
struct PendingAsk {
  std::string id;  // the agent's request id
  std::string text;
  std::string question;
  std::string subject;
  std::string detail;
  bool always = false;
  std::vector<std::string> allows;
  Json tool_input = Json::object();
  std::vector<Json> suggestions;
  std::string tool_use_id;
};

// Milliseconds since 1970, saturating; 0 before 1970.
std::int64_t now_ms();
// A fresh random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();
// 8-4-4-4-12 lower-case hexadecimal digits, the only ids we accept from the
// file: they name folders that a delete removes.
bool is_uuid(std::string_view text);

// The page's forms, compact, members in their fixed order.
Json entry_json(const ChatEntry& entry);
Json ask_json(const PendingAsk& ask);
Json chat_info_json(const Chat& chat, bool running, bool asking);
Json open_chat_json(const Chat& chat, bool running, const std::vector<PendingAsk>& asks);

// The file's forms. chat_from_json gives none for a record it rejects.
std::optional<Chat> chat_from_json(const Json& value);
std::optional<ChatEntry> entry_from_json(const Json& value);
// The whole file's text: compact, keys in byte order, one final line feed.
std::string chats_file_text(const std::vector<Chat>& chats);
// The chats of a file's text; none when the text is not a chats file at all.
std::optional<std::vector<Chat>> chats_from_file_text(std::string_view text);

// The chats of all folders, read from the file on first use and from then on
// kept in memory and written whole: at once after a change the user makes,
// at most once a second while a turn adds entries (the file may be large, the
// entries many), and at a turn's end and at exit.
class ChatStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kSaveEvery{1000};

  explicit ChatStore(std::string path, Clock clock = std::chrono::steady_clock::now)
      : path_(std::move(path)), clock_(std::move(clock)) {}
  const std::string& path() const { return path_; }

  // Runs f(chats) under the store's lock, reading the file first the first
  // time. Blocking (the first call reads a file): call it on the blocking
  // pool. Never hold it across anything else.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    if (!loaded_) load_locked();
    return std::forward<F>(f)(chats_);
  }

  // Writes the list as it is now; failures go to standard error as one
  // "chats.json: …" line and the list in memory keeps every change.
  // Blocking.
  void save();
  // For a change of a running turn: written now when the last write is
  // kSaveEvery old, else left to a later write. Gives the wait after which
  // `flush` must be called, once for every run of changes left unwritten.
  // Blocking.
  std::optional<std::chrono::milliseconds> save_soon();
  // Writes what `save_soon` left unwritten, if anything. Blocking.
  void flush();

 private:
  void load_locked();

  const std::string path_;
  const Clock clock_;
  std::mutex pace_mutex_;  // never held with the other two
  std::optional<std::chrono::steady_clock::time_point> last_save_;
  bool unsaved_ = false;      // save_soon left changes unwritten
  bool flush_asked_ = false;  // and a flush is due
  std::mutex save_mutex_;     // always taken before mutex_
  std::mutex mutex_;
  std::vector<Chat> chats_;
  bool loaded_ = false;
  // The file was there but was no chats file: it is moved aside before the
  // first save so that it is never lost.
  bool keep_aside_ = false;
};

}  // namespace stavel::agents
