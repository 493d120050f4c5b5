// The bodies of the Stems workspace's commands: separating a song, listing
// models, mixing, transcribing, the history of separated songs, stem access
// and a new score beside a stem.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command_bodies.hpp"
#include "stavel/separate/stems.hpp"
#include "stavel/shell/asset_scope.hpp"

namespace stavel::commands {

using StemsRef = std::shared_ptr<separate::Stems>;
using ScopeRef = std::shared_ptr<shell::AssetScope>;

// The tool lookup for the separation project, with the Studio's search path.
Result<separate::UvProject> locate_separation_tools(session::Studio& studio);

Result<Json> separation_status(session::Studio& studio, separate::Stems& stems);
Result<Json> separation_cancel(separate::Stems& stems);
Task<Result<Json>> separation_models(StudioRef studio);
// The panels start in `music_folder` when there is one.
Task<Result<Json>> choose_song(DialogsRef dialogs, std::optional<std::string> music_folder);

struct SeparationRequest {
  std::string input;
  std::string model;
  std::string format;
  std::optional<std::uint32_t> overlap;
};
// The `request` argument's decoder: the reason when it is not one.
Result<SeparationRequest> decode_separation_request(const Json& value);
Task<Result<Json>> separate_song(StudioRef studio, StemsRef stems, ScopeRef scope, SeparationRequest request);
Task<Result<Json>> transcribe_stem(StudioRef studio, StemsRef stems, std::string stem, std::string instrument);
Task<Result<Json>> mix_stems(StudioRef studio, StemsRef stems, DialogsRef dialogs, bool self_check,
                             std::vector<std::string> files);

Task<Result<Json>> separations(StemsRef stems);
Task<Result<Json>> forget_separation(StemsRef stems, std::string folder);
Task<Result<Json>> open_separation(StemsRef stems, ScopeRef scope, std::string folder);
Task<Result<Json>> choose_separation(StemsRef stems, ScopeRef scope, DialogsRef dialogs,
                                     std::optional<std::string> music_folder);
Result<Json> attach_stem(session::Studio& studio, shell::AssetScope& scope, const Json& score, const std::string& stem);
Result<Json> reveal_in_finder(separate::Stems& stems, Revealer& revealer, const std::string& path);
Task<Result<Json>> new_score_for_stem(StudioRef studio, StemsRef stems, std::string stem, std::string name,
                                      std::string text);

// Admits a separated folder for playback and for the stem commands: it must
// be a folder that holds every stem named (and at least one).
Result<Unit> allow_stem_folder(separate::Stems& stems, shell::AssetScope& scope, const std::string& folder,
                               const std::vector<separate::Output>& outputs);

}  // namespace stavel::commands
