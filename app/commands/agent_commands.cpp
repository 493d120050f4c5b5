// The agents panel's commands: the agent programs' setup, the chat records
// and the chat turns. The work lies in the agents library; these read the
// Studio's open folder and settings for it.
#include <cstdlib>

#include "commands/command_bodies.hpp"
#include "stavel/agents/images.hpp"
#include "stavel/agents/turns.hpp"
#include "stavel/base/base64.hpp"
#include "stavel/base/text.hpp"

namespace stavel::commands {

namespace {
// Takes the raw JSON so that a wrong type and an unknown id end in the same message. The argument
// is dumped as JSON, so 7 gives "Unknown agent: 7" and a string keeps its quotes; the replace
// handler keeps dump from throwing on bytes that are not UTF-8.
Result<agents::AgentKind> agent_argument(const Json& agent) {
  if (agent.is_string())
    if (auto kind = agents::agent_from_id(agent.get_ref<const std::string&>())) return *kind;
  return fail("Unknown agent: " + agent.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Gives a pointer to member, so that one settings function can write either agent's entry.
// Anything but Claude falls to codex, so a further kind needs its own case here.
session::AgentSlot slot_of(agents::AgentKind kind) {
  return kind == agents::AgentKind::Claude ? &session::AgentsSettings::claude : &session::AgentsSettings::codex;
}

shell::OpenPanelRequest choose_agent_request(agents::AgentKind kind) {
  const std::string program(agents::agent_program(kind));
  shell::OpenPanelRequest request;
  request.title = "Choose " + std::string(agents::agent_display_name(kind));
  request.message = "Choose the " + program + " program. In a terminal, `which " + program + "` prints where it is.";
  request.prompt = "Choose";
  // getenv gives null when HOME is unset, and a std::string must not be built from null; the panel
  // is then pointed at "/.local/bin".
  const char* home = std::getenv("HOME");
  request.directory = std::string(home ? home : "") + "/.local/bin";
  request.choose_files = true;
  // The starting folder lies under a dot folder, which a panel may hide by default.
  request.show_hidden = true;
  return request;
}
}  // namespace

// The agents are asked one after another, so the array keeps the order of kAgentKinds.
Task<Result<Json>> agent_status(StudioRef studio) {
  Json out = Json::array();
  for (agents::AgentKind kind : agents::kAgentKinds) {
    agents::AgentStatus status = co_await studio->agent_status(kind);
    out.push_back(agents::agent_status_json(status));
  }
  co_return out;
}

Task<Result<Json>> choose_agent(StudioRef studio, DialogsRef dialogs, Json agent) {
  CO_TRY(const auto kind, agent_argument(agent));
  shell::OpenPanelRequest request = choose_agent_request(kind);
  auto pending = dialogs->open_panel(std::move(request));
  CO_TRY(const std::optional<std::string> chosen, co_await std::move(pending));
  // A closed panel is no failure: the page gets null and the settings stay as they were.
  if (!chosen) co_return Json(nullptr);
  const std::string path = base::lossy_utf8(*chosen);
  const session::AgentSlot slot = slot_of(kind);
  // Captures path by reference, which holds only because the save is awaited below while this
  // coroutine's frame keeps path alive.
  std::function<void(session::Settings&)> change = [&path, slot](session::Settings& s) {
    session::set_agent_path(s, slot, path);
  };
  CO_TRY_OK(co_await save_settings(studio->settings, std::move(change)));
  // Asked after the save, so that the status can take the newly chosen path into account.
  agents::AgentStatus status = co_await studio->agent_status(kind);
  co_return agents::agent_status_json(status);
}

// The model text goes into the settings as it came; no check is made here, not even for an empty
// one.
Task<Result<Json>> set_agent_model(StudioRef studio, Json agent, std::string model) {
  CO_TRY(const auto kind, agent_argument(agent));
  const session::AgentSlot slot = slot_of(kind);
  std::function<void(session::Settings&)> change = [&model, slot](session::Settings& s) {
    session::set_agent_model(s, slot, model);
  };
  CO_TRY_OK(co_await save_settings(studio->settings, std::move(change)));
  co_return Json(nullptr);
}

Task<Result<Json>> chat_list(StudioRef studio) {
  Json out = co_await agents::chat_list(studio->agents, studio->open_folder_text());
  co_return out;
}

Task<Result<Json>> chat_get(StudioRef studio, Json chat_id) {
  Json out = co_await agents::chat_get(studio->agents, studio->open_folder_text(), std::move(chat_id));
  co_return out;
}

Task<Result<Json>> chat_delete(StudioRef studio, Json chat_id) {
  co_return co_await agents::chat_delete(studio->agents, studio->open_folder_text(), std::move(chat_id));
}

Task<Result<Json>> chat_image(StudioRef studio, std::string file) {
  Json out = co_await agents::chat_image(studio->agents, std::move(file));
  co_return out;
}

// No image and an image without bytes both answer null. The limit is held against the raw bytes,
// not the base64 text, which is about a third longer; the shift by 20 turns the limit into units
// of 1048576 bytes for the message.
Task<Result<Json>> clipboard_image(std::shared_ptr<Clipboard> clipboard) {
  auto pending = clipboard->image();
  CO_TRY(std::optional<ClipboardImage> image, co_await std::move(pending));
  if (!image || image->bytes.empty()) co_return Json(nullptr);
  // The page would refuse it too, after carrying it over in base64.
  if (image->bytes.size() > agents::kMaxImageBytes)
    co_return fail("The image is too large; the limit is " + std::to_string(agents::kMaxImageBytes >> 20) + " MB.");
  co_return Json{{"mediaType", std::move(image->media_type)}, {"data", base::base64_encode(image->bytes)}};
}

Result<Json> chat_stop(const StudioRef& studio, const Json& chat_id) {
  return agents::chat_stop(*studio->agents, chat_id);
}

Task<Result<Json>> chat_send(StudioRef studio, Json message) {
  // The message is read before the folder is looked at, so a malformed one is reported even when
  // no folder is open.
  CO_TRY(agents::ChatMessage read, agents::read_chat_message(message));
  // A copy taken once: the turn starts in the folder that was open at this point, even if another
  // is opened while it starts.
  const std::optional<std::string> folder = studio->open_folder_text();
  if (!folder) co_return fail(agents::kNoFolder);
  CO_TRY(const std::string started, co_await agents::start_chat_turn(studio->agents, *folder, std::move(read)));
  co_return Json(started);
}

Task<Result<Json>> chat_answer(StudioRef studio, Json chat_id, Json ask_id, Json decision) {
  co_return co_await agents::chat_answer(studio->agents, studio->open_folder_text(), std::move(chat_id),
                                         std::move(ask_id), std::move(decision));
}

}  // namespace stavel::commands
