// The checked-in command table (common/commands.json), which the page is
// built against, and the dispatcher's table agree: the same commands, each
// reading the listed arguments in the listed order with the listed readers.
#include <fstream>
#include <map>
#include <set>

#include "app_command_table.hpp"
#include "dispatch.hpp"
#include "smoke/smoke_folder.hpp"
#include "stavel/separate/stems.hpp"
#include "stavel/shell/asset_scope.hpp"

namespace stavel::commands::testing {
namespace {

struct Argument {
  std::string key;
  std::string kind;
};

struct Listed {
  std::string name;
  bool built = false;
  std::vector<Argument> arguments;
};

struct Table {
  std::set<std::string> kinds;
  std::vector<Listed> commands;
};

const Table& table() {
  static const Table loaded = [] {
    std::ifstream in(STAVEL_COMMAND_TABLE);
    if (!in) throw std::runtime_error("cannot read " STAVEL_COMMAND_TABLE);
    const Json json = Json::parse(in);
    Table t;
    for (const auto& [kind, meaning] : json.at("argumentKinds").items()) t.kinds.insert(kind);
    for (const Json& c : json.at("commands")) {
      Listed listed{c.at("name").get<std::string>(), c.at("built").get<bool>(), {}};
      for (const Json& a : c.at("arguments"))
        listed.arguments.push_back({a.at("key").get<std::string>(), a.at("kind").get<std::string>()});
      t.commands.push_back(std::move(listed));
    }
    return t;
  }();
  return loaded;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The application's table over the states the self-check's commands look up too.
struct AppDispatch : Dispatch {
  AppDispatch() : Dispatch(app::app_command_table()) {
    states->manage(std::make_shared<smoke::Smoke>());
    states->manage(run(separate::load_separations(data.path(), rt->executor())));
    // As the program manages it: sound_font admits the SoundFont to it.
    states->manage(std::make_shared<shell::AssetScope>());
  }
};

void answer_null(shell::Call& call) { call.responder->ok(nullptr); }

bool lower_words(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_' || name.find("__") != name.npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

TEST(CommandContract, TheTableNamesEachCommandOnceWithKnownArgumentKinds) {
  std::set<std::string> seen;
  for (const Listed& c : table().commands) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name << " is listed twice";
    EXPECT_TRUE(lower_words(c.name)) << c.name << " is not lower-case words joined by underscores";
    std::set<std::string> keys;
    for (const Argument& a : c.arguments) {
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " lists `" << a.key << "` twice";
      EXPECT_TRUE(table().kinds.contains(a.kind)) << c.name << " `" << a.key << "`: unknown kind " << a.kind;
    }
  }
}

// The dispatcher turns some names away before it compares them (by length):
// every listed name, built or not yet, reaches its entry.
TEST(CommandContract, TheDispatcherReachesEveryListedName) {
  std::vector<shell::CommandEntry> entries;
  for (const Listed& c : table().commands) entries.push_back({c.name, &answer_null});
  for (const Listed& c : table().commands) {
    std::optional<Json> answer;
    shell::dispatch_call(entries,
                         shell::Call{c.name, Json::object(), nullptr, std::make_shared<shell::States>(),
                                     std::make_shared<shell::Responder>([&](Json envelope) { answer = envelope; })});
    EXPECT_EQ(answer, std::optional<Json>(ok(nullptr))) << c.name << " does not reach its entry";
  }
}

TEST(CommandContract, TheDispatcherHasEveryBuiltCommandAndNoOther) {
  std::set<std::string> native;
  for (const shell::CommandEntry& entry : app::app_command_table())
    EXPECT_TRUE(native.insert(std::string(entry.name)).second) << entry.name << " is in the dispatcher's table twice";
  std::set<std::string> missing, unlisted, listed;
  for (const Listed& c : table().commands) {
    listed.insert(c.name);
    if (c.built && !native.contains(c.name)) missing.insert(c.name);
    if (!c.built && native.contains(c.name)) unlisted.insert(c.name + " (listed as not built)");
  }
  for (const auto& name : native)
    if (!listed.contains(name)) unlisted.insert(name);
  EXPECT_TRUE(missing.empty()) << "built in the table but not in the dispatcher: " << joined(missing);
  EXPECT_TRUE(unlisted.empty()) << "in the dispatcher but not built in the table: " << joined(unlisted);
}

// What the page sends for an argument of each kind, and what no reader of
// that kind accepts with the reason it gives.
std::vector<Json> accepted(const std::string& kind) {
  if (kind == "boolean") return {false};
  if (kind == "path list") return {Json::array()};
  // The last: a separation request with its required members.
  if (kind == "record") return {Json::array(), Json::object(), Json{{"input", ""}, {"model", ""}, {"format", ""}}};
  if (kind == "channel") return {"__CHANNEL__:1"};
  if (kind == "value" || kind == "optional string") return {nullptr};
  return {""};
}

const Json kRefused = 7;

std::optional<std::string> refusal(const std::string& kind) {
  static const std::map<std::string, std::string> expected = {{"string", "a string"},   {"optional string", "a string"},
                                                              {"channel", "a string"},  {"path", "path string"},
                                                              {"boolean", "a boolean"}, {"path list", "a sequence"}};
  if (auto it = expected.find(kind); it != expected.end()) return shell::wrong_type_reason(kRefused, it->second);
  return std::nullopt;  // a value takes anything; a record's decoder gives its own reason
}

std::string failure_of(const Json& answer) {
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
}

// Each argument is found missing, then refused in the wrong type, in the
// table's order; with every argument given the command gets past its reading.
// The calls run the real bodies on harmless values.
TEST(CommandContract, EachBuiltCommandReadsTheListedArgumentsInOrder) {
  AppDispatch d;
  for (const Listed& c : table().commands) {
    if (!c.built) continue;
    SCOPED_TRACE(c.name);
    Json args = Json::object();
    for (const Argument& a : c.arguments) {
      const std::string prefix = "invalid args `" + a.key + "` for command `" + c.name + "`: ";
      if (a.kind != "optional string") {
        EXPECT_EQ(d.call(c.name, args),
                  err(shell::invalid_args_text(a.key, c.name, shell::missing_key_reason(c.name, a.key))))
            << "`" << a.key << "` is not the next argument read";
      }
      if (a.kind != "value") {
        Json wrong = args;
        wrong[a.key] = kRefused;
        const std::string answer = failure_of(d.call(c.name, wrong));
        if (auto reason = refusal(a.kind)) {
          EXPECT_EQ(answer, prefix + *reason) << "`" << a.key << "` is not read as " << a.kind;
        } else {
          EXPECT_TRUE(answer.starts_with(prefix)) << "`" << a.key << "` is not read as " << a.kind << ": " << answer;
        }
      }
      // The first value of its kind that the reader takes.
      const std::vector<Json> values = accepted(a.kind);
      for (const Json& value : values) {
        args[a.key] = value;
        if (values.size() == 1 || !failure_of(d.call(c.name, args)).starts_with(prefix)) break;
      }
    }
    const Json answer = d.call(c.name, args);
    const std::string failure = failure_of(answer);
    EXPECT_FALSE(answer == "no answer" || failure.starts_with("invalid args `") ||
                 failure.starts_with("state not managed") || failure == shell::not_found_text(c.name))
        << "with " << args.dump() << " it answers " << answer.dump();
  }
}

}  // namespace
}  // namespace stavel::commands::testing
