/*
 * Turns settings into JSON text and back, edits them and saves them. Reading is forgiving: a value
 * that is missing, empty or of the wrong type becomes an unset one instead of an error. The
 * setters follow the same rule, so an empty text clears a field. load_settings supplies the
 * Settings that a SettingsStore can start from; save_settings changes the store's copy in memory
 * and then rewrites the file under the store's write lock.
 */
#include "stavel/session/settings.hpp"

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::session {
namespace {

std::optional<std::string> non_empty_string(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Steps by code points, not bytes, so a multi-byte character is never cut. `end` moves only past a
// code point that is not white space: for " a b " start is 1 and end becomes 2, then 4, which
// gives "a b". Text of nothing but white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!base::is_white_space(base::next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start, pos = start;
  while (pos < text.size()) {
    if (!base::is_white_space(base::next_code_point(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

Json agent_json(const AgentSettings& agent) {
  Json out = Json::object();
  if (agent.path) out["path"] = *agent.path;
  if (agent.model) out["model"] = *agent.model;
  return out;
}

// Creates the agents block and the slot if they are missing, so the result can be written to at
// once. The reference points into `settings` and is good only while that entry exists.
AgentSettings& agent_entry(Settings& settings, AgentSlot agent) {
  if (!settings.agents) settings.agents.emplace();
  auto& entry = (*settings.agents).*agent;
  if (!entry) entry.emplace();
  return *entry;
}

}  // namespace

std::optional<AgentSettings> agent_settings_from_json(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  AgentSettings agent{non_empty_string(*value, "path"), non_empty_string(*value, "model")};
  // An entry without a usable field counts as no entry: {"path": "", "model": 5} reads the same as
  // a missing agent.
  if (!agent.path && !agent.model) return std::nullopt;
  return agent;
}

Settings settings_from_json(std::string_view text) {
  // Text that does not parse becomes a null value here, which fails the object test and gives
  // default settings.
  const Json doc = base::parse_json(text).value_or(Json());
  if (!doc.is_object()) return {};
  Settings settings{non_empty_string(doc, "lilypondPath"), std::nullopt};
  const auto agents = doc.find("agents");
  if (agents != doc.end() && agents->is_object()) {
    const auto member = [&](const char* key) {
      const auto it = agents->find(key);
      return agent_settings_from_json(it == agents->end() ? nullptr : &*it);
    };
    AgentsSettings read{member("claude"), member("codex")};
    if (read.claude || read.codex) settings.agents = std::move(read);
  }
  return settings;
}

std::string settings_file_text(const Settings& settings) {
  Json out = Json::object();
  if (settings.lilypond_path) out["lilypondPath"] = *settings.lilypond_path;
  if (settings.agents) {
    Json agents = Json::object();
    if (settings.agents->claude) agents["claude"] = agent_json(*settings.agents->claude);
    if (settings.agents->codex) agents["codex"] = agent_json(*settings.agents->codex);
    out["agents"] = std::move(agents);
  }
  return base::pretty_json(out) + '\n';
}

void set_lilypond_path(Settings& settings, std::string_view path) {
  settings.lilypond_path = non_empty(base::lossy_utf8(path));
}

void set_agent_path(Settings& settings, AgentSlot agent, std::string_view path) {
  agent_entry(settings, agent).path = non_empty(base::lossy_utf8(path));
}

void set_agent_model(Settings& settings, AgentSlot agent, std::string_view model) {
  // The trimmed view points into the temporary from lossy_utf8, so it is copied into a string
  // before the statement ends.
  auto value = non_empty(std::string(trim_white_space(base::lossy_utf8(model))));
  if (!settings.agents) settings.agents.emplace();
  // An agent without an entry that is given no model keeps no entry.
  if (!value && !((*settings.agents).*agent)) return;
  agent_entry(settings, agent).model = std::move(value);
}

AgentSettings agent_settings(const Settings& settings, AgentSlot agent) {
  if (!settings.agents || !((*settings.agents).*agent)) return {};
  return *((*settings.agents).*agent);
}

Task<Settings> load_settings(std::string path) {
  auto bytes = co_await base::on_blocking([&path] { return base::read_state_file(path); });
  co_return bytes ? settings_from_json(*bytes) : Settings{};
}

SettingsStore::SettingsStore(std::string path, Settings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

Task<Result<Unit>> save_settings(SettingsStore& store, std::function<void(Settings&)> change) {
  // Memory is changed first and keeps the change even when the write below fails.
  store.settings_.with(change);
  co_return co_await base::on_blocking([&store]() -> Result<Unit> {
    // Whoever writes last writes the newest settings: the copy is taken only
    // once the earlier writes are done.
    std::lock_guard lock(store.write_mutex_);
    const std::string text = settings_file_text(store.settings_.copy());
    base::IoResult<Unit> saved = base::create_folders(base::parent_or_root(store.path_));
    if (saved) saved = base::write_file_atomic(store.path_, text);
    if (!saved) return fail(std::move(saved).error().text);
    return Unit{};
  });
}

}  // namespace stavel::session
