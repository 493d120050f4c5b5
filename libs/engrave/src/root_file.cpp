#include "stavel/engrave/root_file.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {
namespace {

// Alternatives, first match wins at each position: a literal include, a bare
// keyword, a block comment, a line comment, a string. Comments and strings
// are matched only so that an \include inside them is passed over. The
// space class is Unicode White_Space, which RE2's \s is not.
const re2::RE2& include_pattern() {
  static const re2::RE2 re(
      R"re(\\include[\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]*)re"
      R"re("((?:[^"\\]|\\[\s\S])*)"|\\include\b|%\{[\s\S]*?(?:%\}|$)|%[^\n]*|"(?:[^"\\]|\\[\s\S])*(?:"|$))re");
  return re;
}

constexpr std::string_view kKeyword = "\\include";

// A backslash followed by any character stands for that character.
std::string unescape_name(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

std::string source_identity_now(const std::string& path) {
  auto existing = existing_source_file_now(path);
  return existing ? std::move(*existing) : base::absolutize(path);
}

// Includes the walk cannot follow: its score may pull in files unseen.
bool has_dynamic_include(std::string_view text, const std::vector<IncludeRef>& refs) {
  for (const IncludeRef& ref : refs)
    if (!ref.target) return true;
  return text.find("ly:parser-include") != std::string_view::npos;
}

struct Walk {
  ScoreDependencies deps;
  bool dynamic = false;  // some reached file has an include the walk cannot see
};

// What one search learns about files, kept across the walks of its
// candidates: a file's includes and a path's source file are looked up once.
class SourceCache {
 public:
  explicit SourceCache(const base::PathTextMap& texts) : texts_(texts) {}

  struct Scan {
    std::vector<std::string> targets;  // literal includes, in text order
    bool dynamic = false;
  };

  // None when the file cannot be read: no includes, still part of the score.
  const Scan* scan(const std::string& file) {
    auto [it, added] = scans_.try_emplace(file);
    if (added) {
      std::string read;
      const std::string* text = nullptr;
      if (auto t = texts_.find(file); t != texts_.end()) {
        text = &t->second;
      } else if (auto bytes = read_source_text(file)) {
        read = std::move(*bytes);
        text = &read;
      }
      if (text) {
        const std::vector<IncludeRef> refs = scan_includes(*text);
        Scan scanned;
        scanned.dynamic = has_dynamic_include(*text, refs);
        for (const IncludeRef& ref : refs)
          if (ref.target) scanned.targets.push_back(*ref.target);
        it->second = std::move(scanned);
      }
    }
    return it->second ? &*it->second : nullptr;
  }

  // A path that names no file is its own identity, and may be an editor text.
  const std::optional<std::string>& hit(const std::string& candidate) {
    auto [it, added] = hits_.try_emplace(candidate);
    if (added) {
      it->second = existing_source_file_now(candidate);
      if (!it->second && texts_.contains(candidate)) it->second = candidate;
    }
    return it->second;
  }

  const base::PathTextMap& texts() const { return texts_; }

 private:
  const base::PathTextMap& texts_;
  std::unordered_map<std::string, std::optional<Scan>> scans_;
  std::unordered_map<std::string, std::optional<std::string>> hits_;
};

// With `stop_at`, the walk ends once that file is reached or an include the
// walk cannot follow is seen: either decides that the root is a root of it.
Walk walk_dependencies(const std::string& root, const std::vector<std::string>& include_dirs, SourceCache& cache,
                       const std::string* stop_at = nullptr) {
  Walk walk;
  const std::string r = source_identity_now(root);
  const std::string root_folder = base::parent_or_root(r);
  walk.deps.files.insert(r);
  if (stop_at && base::same_path(r, *stop_at)) return walk;
  base::PathSet missing;
  std::deque<std::string> queue{r};
  while (!queue.empty()) {
    const std::string f = std::move(queue.front());
    queue.pop_front();
    const SourceCache::Scan* scan = cache.scan(f);
    if (!scan) continue;
    walk.dynamic = walk.dynamic || scan->dynamic;
    if (stop_at && walk.dynamic) return walk;

    std::vector<std::string> folders;
    const auto add_folder = [&folders](std::string folder) {
      for (const std::string& known : folders)
        if (base::same_path(known, folder)) return;
      folders.push_back(std::move(folder));
    };
    add_folder(base::parent_or_root(f));
    add_folder(root_folder);
    for (const std::string& dir : include_dirs) add_folder(dir);

    for (const std::string& target : scan->targets) {
      bool found = false;
      std::vector<std::string> tried;
      // Every folder is tried, also after a hit: one include can add several files.
      for (const std::string& folder : folders) {
        std::string candidate = base::resolve_path(folder, target);
        if (const std::optional<std::string>& hit = cache.hit(candidate)) {
          found = true;
          if (walk.deps.files.insert(*hit).second) {
            if (stop_at && base::same_path(*hit, *stop_at)) return walk;
            queue.push_back(*hit);
          }
        }
        tried.push_back(std::move(candidate));
      }
      if (found) continue;
      for (std::string& candidate : tried)
        if (missing.insert(candidate).second) walk.deps.missing.push_back(std::move(candidate));
    }
  }
  return walk;
}

}  // namespace

std::vector<IncludeRef> scan_includes(std::string_view text) {
  const re2::RE2& re = include_pattern();
  std::vector<IncludeRef> refs;
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  // Every alternative matches at least one character, so the search advances.
  while (pos < text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    const std::string_view match(groups[0].data(), groups[0].size());
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    pos = start + match.size();
    if (!match.starts_with(kKeyword)) continue;
    IncludeRef ref;
    const std::size_t quote = match.find('"');
    ref.start = quote == std::string_view::npos ? start : start + quote;
    ref.end = pos;
    if (groups[1].data()) ref.target = unescape_name(std::string_view(groups[1].data(), groups[1].size()));
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::vector<std::string> literal_include_paths(std::string_view text) {
  std::vector<std::string> targets;
  for (IncludeRef& ref : scan_includes(text))
    if (ref.target) targets.push_back(std::move(*ref.target));
  return targets;
}

std::optional<std::string> existing_source_file_now(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st;
  if (stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return canonical;
}

base::IoResult<std::string> read_source_text(const std::string& path) {
  auto bytes = base::read_file_bytes(path);
  if (bytes && !base::is_valid_utf8(*bytes))
    return fail(base::IoError::with_text(EILSEQ, base::lossy_utf8(path) + " is not UTF-8 text."));
  return bytes;
}

Task<std::optional<std::string>> existing_source_file(std::string path) {
  co_return co_await base::on_blocking([&path] { return existing_source_file_now(path); });
}

Task<std::string> canonical_source_path(std::string path) {
  co_return co_await base::on_blocking([&path] { return source_identity_now(path); });
}

Task<ScoreDependencies> score_dependencies(std::string root, IncludeInputs inputs) {
  base::PathTextMap texts;
  if (inputs.unsaved) texts = co_await canonical_text_map(std::move(*inputs.unsaved));
  co_return co_await base::on_blocking([&] {
    SourceCache cache(texts);
    return walk_dependencies(root, inputs.include_dirs, cache).deps;
  });
}

namespace {

// The candidates that are roots of `file`, in order, the search ending after
// `limit` of them.
Task<std::vector<std::string>> roots_of(std::string file, std::vector<std::string> candidates,
                                        std::optional<base::PathTextMap> unsaved, std::size_t limit) {
  const std::string target = co_await canonical_source_path(file);
  base::PathTextMap texts;
  if (unsaved) texts = co_await canonical_text_map(std::move(*unsaved));
  co_return co_await base::on_blocking([&] {
    SourceCache cache(texts);
    std::vector<std::string> roots;
    for (const std::string& candidate : candidates) {
      const Walk walk = walk_dependencies(candidate, {}, cache, &target);
      if (walk.deps.files.contains(target) || walk.dynamic) roots.push_back(candidate);
      if (roots.size() >= limit) break;
    }
    return roots;
  });
}

}  // namespace

Task<std::vector<std::string>> find_root_file(std::string file, std::vector<std::string> candidates,
                                              std::optional<base::PathTextMap> unsaved) {
  co_return co_await roots_of(std::move(file), std::move(candidates), std::move(unsaved),
                              std::numeric_limits<std::size_t>::max());
}

Task<std::optional<std::string>> first_root_file(std::string file, std::vector<std::string> candidates,
                                                 std::optional<base::PathTextMap> unsaved) {
  std::vector<std::string> roots = co_await roots_of(std::move(file), std::move(candidates), std::move(unsaved), 1);
  if (roots.empty()) co_return std::nullopt;
  co_return std::move(roots.front());
}

}  // namespace stavel::engrave
