// The bodies of the page's file, score, export, LilyPond, recent-list,
// playback-setup and link commands. Each takes its state and its arguments as
// the dispatcher read them and gives the JSON result or the one message the
// page shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/json.hpp"
#include "commands/platform.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/shell/asset_scope.hpp"

namespace stavel::commands {

using StudioRef = std::shared_ptr<session::Studio>;
using DialogsRef = std::shared_ptr<DialogProvider>;

// Folders and files.
Task<Result<Json>> open_folder(StudioRef studio, DialogsRef dialogs);
Task<Result<Json>> open_file(StudioRef studio, DialogsRef dialogs);
Task<Result<Json>> list_folder(StudioRef studio);
Task<Result<Json>> read_file(StudioRef studio, Json file);
Task<Result<Json>> save_file(StudioRef studio, Json file, std::string text);

// New scores.
struct ScoreTemplate {
  std::string_view id;
  std::string_view label;
  std::string_view text;
};
const std::vector<ScoreTemplate>& score_templates();
extern const std::string_view kSampleName;
extern const std::string_view kSampleText;

Json templates();
Task<Result<Json>> new_score(StudioRef studio, DialogsRef dialogs, std::string template_id);
Task<Result<Json>> open_sample(StudioRef studio);

// The shown score, the reload question and the unsaved mark.
Task<Result<Json>> show_score(StudioRef studio, Json file);
Task<Result<Json>> page_state(StudioRef studio);
// `self_check`: the self-check project is running; the question is not shown.
Task<Result<Json>> confirm_reload(StudioRef studio, DialogsRef dialogs, bool self_check, Json file);
// `window`: the calling window, null when the call did not come from one.
extern const std::string_view kNotFromAWindow;
Result<Json> set_dirty(const StudioRef& studio, EditedMark* window, bool dirty);

// PDF.
Task<Result<Json>> compile_pdf(StudioRef studio, Json root_file);
Task<Result<Json>> export_pdf(StudioRef studio, Json root_file);

// MIDI.
struct MutedPart {
  std::uint64_t track = 0;  // the track chunk's position among the track chunks
  std::string name;
  bool operator==(const MutedPart&) const = default;
};
// The `muted` argument's record decoder: the reason when it is not an array
// of {track, name}.
Result<std::vector<MutedPart>> decode_muted_parts(const Json& value);
Task<Result<Json>> export_midi(StudioRef studio, DialogsRef dialogs, bool self_check, Json root_file, std::string midi,
                               std::vector<MutedPart> muted);

// LilyPond setup.
Task<Result<Json>> lilypond_status(StudioRef studio);
Task<Result<Json>> choose_lilypond(StudioRef studio, DialogsRef dialogs);

// The recent list.
Task<Result<Json>> recent_list(StudioRef studio);
Task<Result<Json>> open_recent(StudioRef studio, std::string path);
Task<Result<Json>> forget_recent(StudioRef studio, std::string path);
Task<Result<Json>> clear_recent(StudioRef studio);

// Playback setups.
Task<Result<Json>> playback_setup(StudioRef studio, std::string root_file);
Task<Result<Json>> set_playback_setup(StudioRef studio, std::string root_file, Json setup);

// The General MIDI SoundFont for playback: the data folders to look in (the
// absolute entries of XDG_DATA_DIRS, by default /usr/local/share and
// /usr/share), the first SoundFont found there, and the command's body, which
// admits it to the asset scope and answers its path, or null when there is none.
std::vector<std::string> sound_font_folders();
std::optional<std::string> find_sound_font(const std::vector<std::string>& data_folders);
Result<Json> sound_font(shell::AssetScope& scope, const std::vector<std::string>& data_folders);
// Where a sound output shows itself: a sound server's address or socket, or an ALSA playback device.
struct SoundPlaces {
  const char* pulse_server = nullptr;    // $PULSE_SERVER
  const char* runtime_folder = nullptr;  // $XDG_RUNTIME_DIR
  std::string devices = "/dev/snd";
};
bool has_sound_output(const SoundPlaces& places);

// Links: the page names a page by id, never by address.
struct LinkTarget {
  std::string_view id;
  std::string_view url;
  std::string_view install = {};  // the terminal command that installs an agent
};
const std::vector<LinkTarget>& link_targets();
Result<Json> open_link(Opener& opener, const Json& link);

// Agent setup, chat records and chat turns.
Task<Result<Json>> agent_status(StudioRef studio);
Task<Result<Json>> choose_agent(StudioRef studio, DialogsRef dialogs, Json agent);
Task<Result<Json>> set_agent_model(StudioRef studio, Json agent, std::string model);
Task<Result<Json>> chat_list(StudioRef studio);
Task<Result<Json>> chat_get(StudioRef studio, Json chat_id);
Task<Result<Json>> chat_delete(StudioRef studio, Json chat_id);
Task<Result<Json>> chat_image(StudioRef studio, std::string file);
// The clipboard's image for the message box, {mediaType, data}, or null when
// it holds none; one larger than a chat takes is refused before it reaches the page.
Task<Result<Json>> clipboard_image(std::shared_ptr<Clipboard> clipboard);
// Runs at once, on the thread that delivers commands.
Result<Json> chat_stop(const StudioRef& studio, const Json& chat_id);
Task<Result<Json>> chat_send(StudioRef studio, Json message);
Task<Result<Json>> chat_answer(StudioRef studio, Json chat_id, Json ask_id, Json decision);

}  // namespace stavel::commands
