// Export MIDI: the page's MIDI bytes, optionally without the muted parts.
#include "stavel/base/base64.hpp"
#include "commands/command_bodies.hpp"
#include "stavel/session/midi_export.hpp"
#include "commands/support.hpp"

namespace stavel::commands {
namespace {

// Words the found type for the error messages, such as boolean `true`, string "x" or map. Signed
// and unsigned integers share the default case, so -1 becomes integer `-1`.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    default: return "integer `" + value.dump() + "`";
  }
}

// Both fields must be present before either type is checked, so {"track": "a"} is told that `name`
// is missing. A negative or fractional track is not an unsigned number in the JSON library: -1
// gives "invalid type: integer `-1`, expected u64". Further fields are ignored.
Result<MutedPart> decode_muted_part(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + describe(value) + ", expected struct MutedPart");
  const auto track = value.find("track");
  const auto name = value.find("name");
  if (track == value.end()) return fail("missing field `track`");
  if (name == value.end()) return fail("missing field `name`");
  if (!track->is_number_unsigned()) return fail("invalid type: " + describe(*track) + ", expected u64");
  if (!name->is_string()) return fail("invalid type: " + describe(*name) + ", expected a string");
  return MutedPart{track->get<std::uint64_t>(), name->get<std::string>()};
}

// Where the text stops being standard base64.
std::string base64_fault(std::string_view text) {
  // Holds "=" as well, so misplaced padding is not taken for a foreign symbol and falls through to
  // the checks below. For "TQ*=" the asterisk is found first: "Invalid symbol 42, offset 2."
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (std::size_t i = 0; i < text.size(); ++i)
    if (alphabet.find(text[i]) == std::string_view::npos)
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " + std::to_string(i) +
             ".";
  if (text.size() % 4 != 0) return "Invalid input length.";
  // Reached by elimination, which is sound only because the caller asks after decoding has failed;
  // a correct text would end here too.
  return "Invalid padding.";
}

}  // namespace

// The first bad record fails the whole list. An empty array is valid and gives an empty vector,
// meaning that nothing is muted.
Result<std::vector<MutedPart>> decode_muted_parts(const Json& value) {
  if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<MutedPart> parts;
  for (const Json& item : value) {
    parts.push_back(TRY(decode_muted_part(item)));
  }
  return parts;
}

Task<Result<Json>> export_midi(StudioRef studio, DialogsRef dialogs, bool self_check, Json root_file, std::string midi,
                               std::vector<MutedPart> muted) {
  CO_TRY(const std::string score, require_absolute_path(studio->path_state, root_file));
  const auto bytes = base::base64_decode(midi);
  if (!bytes) co_return fail("The MIDI could not be exported: " + base64_fault(midi));
  // Refuses bytes that are no usable MIDI file before any panel is shown.
  if (auto usable = session::strip_muted_tracks(*bytes, {}); !usable) co_return fail(std::move(usable).error());

  std::vector<std::string> names;
  for (const auto& part : muted) names.push_back(part.name);
  const auto folder = base::parent_path(score);
  // The fallback name serves a path that has no file name; otherwise a score with the stem "Song"
  // is proposed as "Song.mid".
  const auto stem = base::file_name(score) ? engrave::file_stem_text(score) : std::string("score");
  const std::string proposed = stem + ".mid";

  std::string target;
  bool leave_out = false;
  // The self-check writes beside the score without a panel and leaves out whatever is muted.
  // Without a parent folder there is no place to write, so the panel is used even then.
  if (self_check && folder) {
    target = base::join_path(*folder, proposed);
    leave_out = !muted.empty();
  } else {
    shell::SavePanelRequest request;
    request.title = "Export MIDI";
    request.prompt = "Export";
    request.directory = folder;
    request.file_name = proposed;
    request.file_types = {"mid", "midi"};
    // The checkbox is offered, already ticked, only when there are muted parts to leave out.
    if (!names.empty()) {
      request.checkbox = session::left_out_label(names);
      request.checkbox_on = true;
    }
    auto pending = dialogs->save_panel(std::move(request));
    CO_TRY(const std::optional<SaveChoice> answer, co_await std::move(pending));
    if (!answer) co_return Json(nullptr);
    target = answer->path;
    // With no muted parts no checkbox was offered, so its state is not relied on.
    leave_out = answer->checkbox_on && !names.empty();
  }

  // Stays empty when the muted parts are kept. Otherwise muted tracks 2 and 5 give {2, 5},
  // positions among the track chunks.
  std::vector<std::size_t> drop;
  if (leave_out)
    for (const auto& part : muted) drop.push_back(static_cast<std::size_t>(part.track));
  CO_TRY(const std::string kept, session::strip_muted_tracks(*bytes, drop));
  const std::string confined = confining_folder(*studio, target);
  // The lambda borrows locals of this coroutine; they live on in its frame because the write is
  // awaited here.
  auto written = co_await base::blocking_io([&] { return write_whole_file(confined, target, kept); });
  if (!written) co_return fail(target + " could not be written: " + written.error().text);
  // The path goes into the JSON answer, which has to be UTF-8. The check follows the write, so the
  // file exists by the time this failure is reported.
  if (!base::is_valid_utf8(target)) co_return fail(session::kInvalidUtf8Path);
  co_return Json{{"file", target}, {"leftOut", leave_out ? muted.size() : 0}};
}

}  // namespace stavel::commands
