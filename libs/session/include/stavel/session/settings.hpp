// The user's settings: settings.json in the data folder ($XDG_DATA_HOME/Stavel
// Studio, by default ~/.local/share/Stavel Studio).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/guarded.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::session {

inline constexpr std::string_view settings_file_name = "settings.json";

// None means "search for the program" and "the agent's default model". An
// empty text is never kept: it is none.
struct AgentSettings {
  std::optional<std::string> path;
  std::optional<std::string> model;
  bool operator==(const AgentSettings&) const = default;
};

struct AgentsSettings {
  std::optional<AgentSettings> claude;
  std::optional<AgentSettings> codex;
  bool operator==(const AgentsSettings&) const = default;
};

struct Settings {
  // A LilyPond program, or a folder holding one.
  std::optional<std::string> lilypond_path;
  std::optional<AgentsSettings> agents;
  bool operator==(const Settings&) const = default;
};

// One agent's place in the settings: &AgentsSettings::claude or ::codex.
using AgentSlot = std::optional<AgentSettings> AgentsSettings::*;

// The settings in a file's text; the defaults when it is not a JSON object,
// and none for each field of the wrong type or empty.
Settings settings_from_json(std::string_view text);
// One agent's entry (nullptr: absent); none unless it sets something.
std::optional<AgentSettings> agent_settings_from_json(const Json* value);
// The file's bytes: pretty JSON with the keys in their fixed order, absent
// parts left out, and a final line feed.
std::string settings_file_text(const Settings& settings);

// The changes the commands make (paths and models that are not valid UTF-8
// get U+FFFD).
void set_lilypond_path(Settings& settings, std::string_view path);
// Sets the agent's program and keeps its model.
void set_agent_path(Settings& settings, AgentSlot agent, std::string_view path);
// Sets the agent's model, trimmed of white space (empty clears it), and keeps
// its program.
void set_agent_model(Settings& settings, AgentSlot agent, std::string_view model);
// The agent's program and model, both none when the agent has no entry.
AgentSettings agent_settings(const Settings& settings, AgentSlot agent);

// Reads the settings file; any problem with it gives the defaults.
Task<Settings> load_settings(std::string path);

// The settings in memory and their file. Every change is written at once, and
// the writes are serialised, each writing the settings as they are when it
// starts, so the file always ends with the newest change.
class SettingsStore {
 public:
  SettingsStore(std::string path, Settings settings);

  const std::string& path() const { return path_; }
  Settings get() const { return settings_.copy(); }

 private:
  friend Task<Result<Unit>> save_settings(SettingsStore& store, std::function<void(Settings&)> change);

  const std::string path_;
  base::Guarded<Settings> settings_;
  std::mutex write_mutex_;  // held only inside the blocking write
};

// Applies `change` at once, then writes the whole file, creating the data
// folder when it is missing. A failed write keeps the change in memory and
// gives the operating system's description of the error.
// (g++ 12 destroys a lambda temporary in a co_await expression twice: give
// `change` a lambda that captures by reference.)
Task<Result<Unit>> save_settings(SettingsStore& store, std::function<void(Settings&)> change);

}  // namespace stavel::session
