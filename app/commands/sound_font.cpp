// The General MIDI SoundFont the page's synthesizer plays with. Debian's GM
// SoundFont packages put theirs under sounds/sf2 of a system data folder, and
// "default-GM.sf2" is the one the system chose among those installed.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "commands/command_bodies.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::commands {
namespace {

constexpr std::array<std::string_view, 4> kNames = {"sounds/sf2/default-GM.sf2", "sounds/sf2/FluidR3_GM.sf2",
                                                    "sounds/sf2/TimGM6mb.sf2", "sounds/sf3/default-GM.sf3"};

// A regular file that begins as a SoundFont bank does: a RIFF chunk of form
// "sfbk". Anything else would only fail later, in the page, as a sound bank.
bool is_sound_font(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) return false;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 12> head{};
  if (!in.read(head.data(), head.size())) return false;
  const std::string_view text(head.data(), head.size());
  return text.substr(0, 4) == "RIFF" && text.substr(8, 4) == "sfbk";
}

}  // namespace

std::vector<std::string> sound_font_folders() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  const std::string_view dirs = value && *value ? value : "/usr/local/share:/usr/share";
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(start, end - start);
    while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
    // Relative entries are not data folders by the XDG rules.
    if (dir.starts_with('/')) folders.push_back(base::normalize_path(dir));
    start = end + 1;
  }
  return folders;
}

std::optional<std::string> find_sound_font(const std::vector<std::string>& data_folders) {
  for (std::string_view name : kNames)
    for (const std::string& folder : data_folders) {
      const std::string path = base::join_path(folder, name);
      if (is_sound_font(path)) return path;
    }
  return std::nullopt;
}

Result<Json> sound_font(shell::AssetScope& scope, const std::vector<std::string>& data_folders) {
  auto found = find_sound_font(data_folders);
  if (!found) return Json(nullptr);
  // The page loads it through the asset scheme, which serves admitted files only.
  scope.admit_file(*found);
  return Json(*found);
}

bool has_sound_output(const SoundPlaces& places) {
  if (places.pulse_server && *places.pulse_server) return true;
  auto exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  // PulseAudio's socket, or PipeWire's, which also answers PulseAudio clients.
  if (places.runtime_folder && places.runtime_folder[0] == '/' &&
      (exists(base::join_path(places.runtime_folder, "pulse/native")) ||
       exists(base::join_path(places.runtime_folder, "pipewire-0"))))
    return true;
  // ALSA names a playback device pcmC<card>D<device>p.
  DIR* dir = ::opendir(places.devices.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("pcmC") && name.ends_with('p')) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace stavel::commands
