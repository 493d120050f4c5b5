// Scanning a score folder for its LilyPond sources, and the listing's JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

inline constexpr std::size_t kListingLimit = 500;
inline constexpr int kListingDepth = 4;

struct ScoreFile {
  std::string path;
  std::string relative;
  bool operator==(const ScoreFile&) const = default;
};

struct FolderListing {
  std::string folder;
  std::string name;
  std::vector<ScoreFile> files;
  bool truncated = false;
  // Source files left out because their names are not UTF-8, as shown with
  // U+FFFD in place of what could not be read.
  std::vector<std::string> unshown;
  bool operator==(const FolderListing&) const = default;
};

struct Opened {
  FolderListing listing;
  std::optional<std::string> file;
};

Task<FolderListing> scan_folder(std::string folder);
// Names that are not UTF-8 are left out, and added to `unshown` when given.
Task<void> walk_sources(std::string dir, const std::string& root, int depth, std::vector<ScoreFile>& files,
                        bool& truncated, std::vector<std::string>* unshown = nullptr);

// Each fails (appending nothing) when a path is not valid UTF-8.
bool folder_listing_json(const FolderListing& listing, std::string& out);
bool opened_json(const Opened& opened, std::string& out);
std::optional<std::string> opened_to_json(const Opened& opened);

// A path in `folder` that names nothing yet: "Untitled.ly", "Untitled 2.ly", …
std::string create_new_score_file(std::string_view folder, std::string_view base, std::string_view extension);

}  // namespace stavel::engrave
