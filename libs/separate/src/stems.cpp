/*
 * Recognises stems by their file names, checks paths against a list of known folders, and ties the
 * history and the two job slots together in Stems. load_separations reads the history first and
 * then builds Stems around it. Listing a folder runs each name through stem_of_file_name and sorts
 * what is left. At shutdown cancel_jobs only asks the tools to stop, while finish_jobs waits for
 * the slots to empty and kills what remains.
 */
#include "stavel/separate/stems.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "stavel/base/text.hpp"

namespace stavel::separate {
namespace {

// Only A to Z change. The bytes of other UTF-8 characters stay as they are, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "a.tar.gz" gives "gz"; a name with no dot, or with a dot at its end, gives an empty view. The
// result points into name.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// "/x/a.wav" gives "/x", "/a.wav" gives "/", and a path without a slash gives an empty string.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string not_in_separated_folder(std::string_view path) {
  return std::string(path) + " is not in a separated folder.";
}

// Folders are compared as text, so the caller must pass the canonical form or check() will not
// match it. False means the folder was already there.
bool AllowedFolders::add(std::string canonical_folder) {
  return folders_.with([&](std::vector<std::string>& folders) {
    if (std::find(folders.begin(), folders.end(), canonical_folder) != folders.end()) return false;
    folders.push_back(std::move(canonical_folder));
    return true;
  });
}

// Links and ".." are resolved before the comparison, and a path that does not exist is refused
// because it has no canonical form. A match is the folder itself or something directly in it: with
// "/m/S" added, "/m/S/a.wav" passes and "/m/S/sub/a.wav" does not. The canonical path is returned,
// not the one given.
Result<std::string> AllowedFolders::check(const std::string& path) const {
  return folders_.with([&](const std::vector<std::string>& folders) -> Result<std::string> {
    std::error_code error;
    const std::string canonical = std::filesystem::canonical(path, error).string();
    if (error || canonical == "/") return fail(not_in_separated_folder(path));
    const std::string parent = parent_of(canonical);
    for (const std::string& folder : folders)
      if (folder == canonical || folder == parent) return canonical;
    return fail(not_in_separated_folder(path));
  });
}

Stems::Stems(std::string history_path, std::vector<Separation> list, asio::any_io_executor executor,
             std::chrono::milliseconds kill_after)
    : executor(executor),
      history(std::move(history_path), std::move(list)),
      separation(executor, kill_after),
      transcription(executor, kill_after) {}

void Stems::cancel_jobs() {
  separation.cancel();
  transcription.cancel();
}

// Both slots share one deadline: with a grace of 5 s, a first job that takes 4 s leaves 1 s for
// the second. Each kill adds at most 2 s of waiting. The wait blocks this thread, so the job must
// be able to end on another one.
void Stems::finish_jobs(std::chrono::milliseconds grace) {
  // The process ends right after this: nothing may be left running.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (JobSlot* slot : {&separation, &transcription}) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, left is negative; a wait of zero still finds out whether the
    // slot is empty.
    if (slot->wait_until_empty(std::max(left, std::chrono::milliseconds(0)))) continue;
    slot->kill_now();
    slot->wait_until_empty(std::chrono::milliseconds(2000));
  }
}

Task<std::shared_ptr<Stems>> load_separations(std::string data_folder, asio::any_io_executor executor) {
  std::string path = data_folder + "/" + std::string(kHistoryFileName);
  auto list = co_await load_history_list(path);
  co_return std::make_shared<Stems>(std::move(path), std::move(list), std::move(executor));
}

// Unknown stems get 7, one past the last known rank, so they sort after the named ones.
int stem_order(std::string_view stem) {
  static constexpr std::string_view names[] = {"instrumental", "vocals", "drums", "bass", "guitar", "piano", "other"};
  for (int i = 0; i < 7; ++i)
    if (names[i] == stem) return i;
  return 7;
}

// The order is rank, then name, then path. Two unknown stems such as "choir" and "synth" share
// rank 7 and fall back to the alphabet. readdir promises no order, so this is what makes a listing
// repeatable.
void sort_outputs(std::vector<Output>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
    const int ra = stem_order(a.stem), rb = stem_order(b.stem);
    if (ra != rb) return ra < rb;
    if (a.stem != b.stem) return a.stem < b.stem;
    return a.path < b.path;
  });
}

// "A - B - vocals.WAV" gives "vocals": the last separator counts and the extension may be in
// capitals. The stem itself may not, so "A - Vocals.wav" is refused, and so is "A - mix.wav".
std::optional<std::string> stem_of_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext != "wav" && ext != "flac" && ext != "mp3") return std::nullopt;
  const std::string_view base = name.substr(0, dot);
  // The local variable does not hide the namespace here: before "::" only namespaces, types and
  // templates are looked up.
  if (!base::is_valid_utf8(base)) return std::nullopt;
  const std::size_t split = base.rfind(" - ");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view stem = base.substr(split + 3);
  if (stem.empty() || stem == "mix") return std::nullopt;
  for (char c : stem)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return std::string(stem);
}

Result<std::vector<Output>> stems_in_folder(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return fail(folder + ": " + base::IoError::last().text);
  std::vector<Output> outputs;
  while (dirent* entry = readdir(dir.get())) {
    // Copied because a later readdir may overwrite the entry.
    const std::string name = entry->d_name;
    auto stem = stem_of_file_name(name);
    if (!stem) continue;
    const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
    // Decided on the entry itself: a symbolic link is no stem.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    outputs.push_back(Output{std::move(*stem), base::lossy_utf8(path)});
  }
  sort_outputs(outputs);
  if (outputs.empty())
    return fail(folder +
                " holds no stems: files named \u201c<song> - vocals.wav\u201d and so on, as separating writes them.");
  return outputs;
}

// "/m/Song (stems)/" gives "Song". At most one suffix is removed; 8 and 10 are the lengths of the
// two suffixes. The root, "." and ".." have no title and give an empty string.
std::string song_title(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  const std::size_t slash = folder.rfind('/');
  std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  std::string title = base::lossy_utf8(name);
  if (title.ends_with(" (stems)"))
    title.resize(title.size() - 8);
  else if (title.ends_with(" (karaoke)"))
    title.resize(title.size() - 10);
  return title;
}

const std::vector<std::string>& song_file_types() {
  static const std::vector<std::string> types{"mp3",  "m4a", "aac", "flac", "wav", "ogg", "opus",
                                              "aiff", "aif", "wma", "mp4",  "mkv", "webm"};
  return types;
}

bool is_audio_file_name(std::string_view name) {
  const std::string ext = ascii_lower(extension_of(name));
  if (ext.empty()) return false;
  const auto& types = song_file_types();
  return std::find(types.begin(), types.end(), ext) != types.end();
}

}  // namespace stavel::separate
