/*
 * Lists the source files under a folder and turns the result into JSON. scan_folder makes the path
 * absolute, then walk_sources recurses: each directory is read in one blocking call, sorted, its
 * files appended to a shared vector and its folders entered in turn. The file limit counts across
 * the whole walk, and the truncated flag, once set, ends it at every level. The JSON writers build
 * nested text in local strings and append it only on success. A separate helper picks an unused
 * file name.
 */
#include "stavel/engrave/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "collate.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::engrave {
namespace {

struct DirEntries {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

bool skipped_folder(std::string_view name) { return name == "out" || name == "dist" || name == "node_modules"; }

// One directory read: its source files and the folders to enter, by their
// own type (links are not followed).
DirEntries read_dir_entries(const std::string& dir) {
  // A directory that cannot be opened gives empty lists, so the walk passes over it without an
  // error.
  DirEntries out;
  base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  DIR* d = fdopendir(fd.get());
  if (!d) return out;
  // The stream owns the descriptor now: closedir closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
  // Released only after fdopendir succeeded, so on failure the UniqueFd still closes it. The
  // number stays usable for fstatat while the stream is open.
  const int dir_fd = fd.release();
  while (dirent* e = readdir(d)) {
    const std::string name = base::lossy_utf8(e->d_name);
    // Besides hidden entries this drops "." and "..", which would otherwise send the walk back
    // into itself or its parent.
    if (name.starts_with(".")) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report a type in readdir, so it is looked up, again without
    // following links.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    // The tests use the repaired name, but the raw bytes are stored, since only they open the file
    // again.
    if (type == DT_REG && base::is_source_extension(base::lowercase_extension(name)))
      out.files.emplace_back(e->d_name);
    else if (type == DT_DIR && !skipped_folder(name))
      out.folders.emplace_back(e->d_name);
  }
  return out;
}

void sort_names(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return collate_compare(a, b, false) < 0; });
}

std::vector<std::string_view> parts_of(const std::string& path) {
  auto parts = base::path_components(path);
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  return parts;
}

// Drops the shared leading parts, then climbs with ".." for what is left of root: root /a/b and
// file /a/c/d share one part and give ../c/d.
std::string relative_to(const std::string& root, const std::string& file) {
  const std::string a = base::absolutize(root), b = base::absolutize(file);
  const auto rp = parts_of(a), fp = parts_of(b);
  std::size_t shared = 0;
  while (shared < rp.size() && shared < fp.size() && rp[shared] == fp[shared]) ++shared;
  std::string out;
  const auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = shared; i < rp.size(); ++i) add("..");
  for (std::size_t i = shared; i < fp.size(); ++i) add(fp[i]);
  return base::lossy_utf8(out);
}

}  // namespace

// The caller keeps root, files and truncated alive until the walk ends, as they are held by
// reference across suspensions.
Task<void> walk_sources(std::string dir, const std::string& root, int depth, std::vector<ScoreFile>& files,
                        bool& truncated, std::vector<std::string>* unshown) {
  DirEntries entries = co_await base::on_blocking([&dir] { return read_dir_entries(dir); });
  sort_names(entries.files);
  sort_names(entries.folders);
  for (const std::string& name : entries.files) {
    // Checked before adding, so exactly kListingLimit files with none after them do not count as
    // truncated.
    if (files.size() >= kListingLimit) {
      truncated = true;
      co_return;
    }
    std::string path = base::join_path(dir, name);
    // A name that is not UTF-8 cannot reach the page: the others are listed.
    if (!base::is_valid_utf8(path)) {
      if (unshown) unshown->push_back(base::lossy_utf8(path));
      continue;
    }
    std::string relative = relative_to(root, path);
    files.push_back({std::move(path), std::move(relative)});
  }
  // Files at the deepest level are still listed; only its folders are left unentered, and
  // truncated is not set for them.
  if (depth >= kListingDepth) co_return;
  for (const std::string& name : entries.folders) {
    auto walk = walk_sources(base::join_path(dir, name), root, depth + 1, files, truncated, unshown);
    co_await std::move(walk);
    if (truncated) co_return;
  }
}

Task<FolderListing> scan_folder(std::string folder) {
  FolderListing listing;
  listing.folder = base::absolutize(folder);
  const auto last = base::file_name(listing.folder);
  // A path without a last part, such as "/", is named by the whole path.
  listing.name = last && !last->empty() ? base::lossy_utf8(*last) : base::lossy_utf8(listing.folder);
  auto walk = walk_sources(listing.folder, listing.folder, 0, listing.files, listing.truncated, &listing.unshown);
  co_await std::move(walk);
  co_return listing;
}

// On false, out is left as it was, because the text grows in s first.
bool folder_listing_json(const FolderListing& listing, std::string& out) {
  std::string s = "{\"folder\":";
  if (!base::append_json_string(s, listing.folder)) return false;
  s += ",\"name\":";
  base::append_json_string(s, base::lossy_utf8(listing.name));
  s += ",\"files\":[";
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    if (i) s += ',';
    s += "{\"path\":";
    if (!base::append_json_string(s, listing.files[i].path)) return false;
    s += ",\"relative\":";
    base::append_json_string(s, base::lossy_utf8(listing.files[i].relative));
    s += '}';
  }
  s += listing.truncated ? "],\"truncated\":true" : "],\"truncated\":false";
  if (!listing.unshown.empty()) {
    s += ",\"unshown\":[";
    for (std::size_t i = 0; i < listing.unshown.size(); ++i) {
      if (i) s += ',';
      base::append_json_string(s, listing.unshown[i]);
    }
    s += ']';
  }
  s += '}';
  out += s;
  return true;
}

bool opened_json(const Opened& opened, std::string& out) {
  std::string s = "{\"listing\":";
  if (!folder_listing_json(opened.listing, s)) return false;
  if (opened.file) {
    s += ",\"file\":";
    if (!base::append_json_string(s, *opened.file)) return false;
  }
  s += '}';
  out += s;
  return true;
}

std::optional<std::string> opened_to_json(const Opened& opened) {
  std::string out;
  if (!opened_json(opened, out)) return std::nullopt;
  return out;
}

// With base "Score" and extension ".x" it tries "Score.x", then "Score 2.x", "Score 3.x". It
// returns a path and creates nothing.
std::string create_new_score_file(std::string_view folder, std::string_view base, std::string_view extension) {
  for (unsigned long n = 1;; ++n) {
    std::string name(base);
    if (n > 1) name += " " + std::to_string(n);
    name += extension;
    std::string path = base::join_path(folder, name);
    struct stat st;
    // lstat does not follow links, so a dangling link also counts as a taken name.
    if (lstat(path.c_str(), &st) != 0) return path;
  }
}

}  // namespace stavel::engrave
