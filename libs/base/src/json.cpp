#include "stavel/base/json.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "stavel/base/fs.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::base {
namespace {

// Builds the document in one pass. The ordered object type looks keys up one
// by one, so inserting through it costs time quadratic in the keys of an
// object; here every open object has a hash index of its keys and new members
// go straight to the end of its list. A key given twice either keeps its first
// place and takes the last value, as the ordinary parser does, or is left with
// a discarded value, so that reading it fails as for a value of the wrong type.
class LinearBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LinearBuilder(bool mark_repeats) : mark_repeats_(mark_repeats) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& key) {
    Open& object = open_.back();
    auto& members = static_cast<Members&>(object.value->get_ref<Json::object_t&>());
    const std::optional<std::size_t> at = find(object, members, key);
    if (!at) {
      if (!object.keys.empty() || members.size() == kIndexed)
        for (std::size_t i = object.keys.size(); i <= members.size(); ++i)
          object.keys.emplace(i < members.size() ? members[i].first : key, i);
      members.emplace_back(std::move(key), Json());
      slot_ = &members.back().second;
    } else if (mark_repeats_) {
      members[*at].second = Json(Json::value_t::discarded);
      // The repeated value is still built, out of the document.
      dropped_.push_back(std::make_unique<Json>());
      slot_ = dropped_.back().get();
    } else {
      slot_ = &members[*at].second;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 11: …"
    reason_ = e.what();
    if (auto end = reason_.find("] "); reason_.starts_with("[json.") && end != std::string::npos)
      reason_.erase(0, end + 2);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& reason() const { return reason_; }

 private:
  using Members = Json::object_t::Container;
  // Small objects, most of them, are searched in place; from this many keys
  // on an object gets its index.
  static constexpr std::size_t kIndexed = 16;
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> keys;  // key -> place in the list, once indexed
  };

  static std::optional<std::size_t> find(const Open& object, const Members& members, const std::string& key) {
    if (!object.keys.empty()) {
      const auto it = object.keys.find(key);
      return it == object.keys.end() ? std::nullopt : std::optional(it->second);
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key) return i;
    return std::nullopt;
  }

  // Members of an object are not added while a member's own value is open,
  // so the pointers kept here stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    if (open_.size() == kJsonDepthLimit) {
      reason_ = "nested more than " + std::to_string(kJsonDepthLimit) + " levels deep";
      return false;
    }
    open_.push_back(Open{place(std::move(value)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const bool mark_repeats_;
  Json root_;
  std::vector<Open> open_;  // the containers being read, innermost last
  Json* slot_ = nullptr;    // where the value after a key goes
  std::vector<std::unique_ptr<Json>> dropped_;
  std::string reason_;
};

Result<Json> parse_linear(std::string_view bytes, bool mark_repeats) {
  if (bytes.size() > kJsonSizeLimit) return fail("longer than " + std::to_string(kJsonSizeLimit >> 20) + " MiB");
  LinearBuilder builder(mark_repeats);
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
    if (builder.reason().empty()) return fail("not JSON");
    return fail(builder.reason());
  }
  return builder.take();
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view bytes) { return parse_linear(bytes, false); }

Result<Json> parse_json_marking_repeats(std::string_view bytes) { return parse_linear(bytes, true); }

std::optional<std::string> read_state_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  // Read here for its reason only; the caller reads the bytes its own way.
  auto parsed = parse_json(*bytes);
  if (parsed) return std::move(*bytes);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string kept = path + ".unreadable-" + std::to_string(std::max<std::int64_t>(0, ms.count()));
  const std::string name(file_name(path).value_or(std::string_view(path)));
  if (std::rename(path.c_str(), kept.c_str()) == 0)
    log::warning(name + ": the file is not JSON (" + parsed.error() + "); it was kept as " + kept);
  else
    log::warning(name + ": the file is not JSON (" + parsed.error() +
                 ") and could not be kept aside: " + errno_description(errno));
  return std::nullopt;
}

}  // namespace stavel::base
