/*
 * Finds the Python project of each tool and the uv program, builds the command that runs a tool,
 * and makes sense of what the tool prints. A project is looked for in the folder named by an
 * environment variable, then in the checkout, then in the installed data folders. run_tool_job
 * takes the command from uv_command, feeds output lines to parse_tool_line, and falls back on
 * tool_failure_text when no result line came. Apart from the environment, the file system and the
 * log, no state is shared between calls.
 */
#include "stavel/separate/tools.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "stavel/base/json.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/text.hpp"

namespace stavel::separate {
namespace {

// stat follows symbolic links, so a link to a regular file counts. A missing file, or one that
// cannot be examined, gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A variable that is set but empty gives an empty string, not nullopt; find_project treats both as
// unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The current folder cannot be named once it has been removed, for example; the root then serves
// as the base for relative paths.
std::string working_folder() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

#ifndef STAVEL_SEPARATE_PROJECT
#define STAVEL_SEPARATE_PROJECT "packages/separate"
#endif
#ifndef STAVEL_TRANSCRIBE_PROJECT
#define STAVEL_TRANSCRIBE_PROJECT "packages/transcribe"
#endif
#ifndef STAVEL_BUILD_TREE
// An empty tree switches the checkout lookup off, so the two project paths above matter only when
// the build defines this one.
#define STAVEL_BUILD_TREE ""
#endif

// Reads the link that Linux keeps to the running executable. On failure the empty result matches
// neither the build tree nor an absolute path, so both lookups based on it are skipped.
std::string running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// The developer's checkout is looked in only by a program that runs from its
// build tree; an installed copy never looks there.
std::string checkout_project(const char* folder) {
  const std::string tree = STAVEL_BUILD_TREE;
  const std::string program = running_program();
  // The added slash makes the match end at a folder name: a tree "/src/out" does not match a
  // program in "/src/out2".
  if (tree.empty() || !program.starts_with(tree + "/")) return {};
  return folder;
}

std::vector<std::string> installed_folders(std::string_view name) {
  return installed_project_folders(name, running_program(), std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"),
                                   variable("HOME"));
}

}  // namespace

// The order is the order of preference, as find_project takes the first folder that fits. For
// "separate", program "/opt/s/bin/app", home "/home/u" and no XDG variables, the shares are
// "/opt/s/share", "/home/u/.local/share", "/usr/local/share" and "/usr/share", each followed by
// "/stavel-studio/separate".
std::vector<std::string> installed_project_folders(std::string_view name, const std::string& program,
                                                   const char* xdg_data_home, const char* xdg_data_dirs,
                                                   const std::optional<std::string>& home) {
  std::vector<std::string> shares;
  if (program.starts_with('/')) {
    const std::filesystem::path bin = std::filesystem::path(program).parent_path();
    shares.push_back((bin.parent_path() / "share").string());
  }
  // A relative XDG_DATA_HOME is treated as unset and falls through to the home folder.
  if (xdg_data_home && xdg_data_home[0] == '/')
    shares.emplace_back(xdg_data_home);
  else if (home && !home->empty())
    shares.push_back(join(*home, ".local/share"));
  const std::string_view dirs = xdg_data_dirs && *xdg_data_dirs ? xdg_data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Each round handles one entry, and end + 1 steps over the colon. After the last entry start is
  // one past the size, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    // Relative entries are not data folders by the XDG rules.
    if (end > start && dirs[start] == '/') shares.emplace_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> folders;
  for (const std::string& share : shares) {
    std::string folder = join(join(share, "stavel-studio"), name);
    // A program in /usr/bin yields /usr/share, which the default list names again; the earlier
    // place is kept.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::string_view root_source_name(RootSource source) { return source == RootSource::variable ? "variable" : "default"; }

// The variable named here only serves the error text of find_project. Its value is read in
// separation_root, so the two names must stay the same.
ProjectLookup separation_lookup() {
  return {"RENDLO_ROOT", checkout_project(STAVEL_SEPARATE_PROJECT),
          "Stavel Studio's separation tool was not found: install it with Stavel Studio, or set RENDLO_ROOT to "
          "its folder.",
          installed_folders("separate")};
}

ProjectLookup transcription_lookup() {
  return {"STAVEL_TRANSCRIBE_ROOT", checkout_project(STAVEL_TRANSCRIBE_PROJECT),
          "Stavel Studio's transcriber was not found: install it with Stavel Studio, or set "
          "STAVEL_TRANSCRIBE_ROOT to its folder.",
          installed_folders("transcribe")};
}

bool is_project_folder(const std::string& folder) { return is_regular_file(join(folder, "pyproject.toml")); }

// A variable that is set decides alone: if its folder has no pyproject.toml the search fails
// instead of going on to the other folders. Without it, the checkout comes before the installed
// folders.
Result<ProjectRoot> find_project(const ProjectLookup& lookup, std::optional<std::string> value,
                                 const std::string& cwd) {
  if (value && !value->empty()) {
    // The tool runs in this folder and is told it as --project: both must
    // name the same place whatever the child's own working folder.
    std::string path = value->front() == '/' ? *value : join(cwd, *value);
    if (!is_project_folder(path))
      return fail(std::string(lookup.variable) + " names " + *value + ", which has no pyproject.toml.");
    return ProjectRoot{std::move(path), RootSource::variable};
  }
  std::vector<std::string> folders;
  if (!lookup.built_in.empty()) folders.push_back(lookup.built_in);
  folders.insert(folders.end(), lookup.installed.begin(), lookup.installed.end());
  for (const std::string& folder : folders) {
    if (!is_project_folder(folder)) continue;
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    // Installed folders are reported as built_in too, not just the checkout. If the canonical form
    // cannot be had, the folder is used as it was spelled.
    return ProjectRoot{error ? folder : canonical.string(), RootSource::built_in};
  }
  return fail(lookup.missing_message);
}

Result<ProjectRoot> separation_root() {
  return find_project(separation_lookup(), variable("RENDLO_ROOT"), working_folder());
}

Result<std::string> transcription_root() {
  auto found = find_project(transcription_lookup(), variable("STAVEL_TRANSCRIBE_ROOT"), working_folder());
  if (!found) return fail(std::move(found).error());
  return std::move(found->path);
}

const std::string_view kUvMissing =
    "Stems and transcriptions need uv, which was not found: install it as "
    "https://docs.astral.sh/uv/getting-started/installation/ shows.";

// The caller's search path comes first, then the fixed folders, then those under home. Empty
// entries, which a shell would read as the current folder, are dropped. Duplicates may stay, as
// they only cost a second look.
std::vector<std::string> uv_candidate_folders(std::string_view search_path, const std::optional<std::string>& home) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    if (end > start) folders.emplace_back(search_path.substr(start, end - start));
    start = end + 1;
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(fixed);
  if (home) {
    folders.push_back(join(*home, ".local/bin"));
    folders.push_back(join(*home, ".cargo/bin"));
  }
  return folders;
}

Result<std::string> find_uv(std::string_view search_path, const std::optional<std::string>& home) {
  for (const std::string& folder : uv_candidate_folders(search_path, home)) {
    const std::string candidate = join(folder, "uv");
    // A file we could not start would fail later with a worse message.
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fail(std::string(kUvMissing));
}

std::optional<std::string> home_variable() { return variable("HOME"); }

// Accepts words such as "v2.1-large" and refuses "", "a/b" and "a b". A leading '-' is refused
// because a command line could take the word for an option.
Result<Unit> check_tool_word(std::string_view kind, std::string_view word) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  bool ok = !word.empty() && word.front() != '-';
  for (char c : word) ok = ok && allowed(c);
  if (!ok) return fail("Unknown " + std::string(kind) + ": " + std::string(word));
  return Unit{};
}

// Here the fixed folders come before the search path, the reverse of uv_candidate_folders. An
// empty search path adds nothing, not even a colon, since an empty PATH entry means the current
// folder.
std::string tool_path_value(const UvProject& project) {
  // /usr/bin and /bin too: on Linux the tools' own helpers live there.
  std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  if (!project.search_path.empty()) path += ":" + project.search_path;
  return path;
}

base::ChildSpec uv_command(const UvProject& project, std::string_view tool, const std::vector<std::string>& args) {
  base::ChildSpec spec;
  spec.program = project.uv;
  // The order matters: what stands before the tool's name is for uv, what follows it goes to the
  // tool. The caller's args therefore come after --json.
  spec.args = {"run", "--quiet", "--project", project.root, std::string(tool), "--json"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = project.root;
  spec.env = {{"PATH", tool_path_value(project)}};
  spec.stdin_mode = base::Stdio::Null;
  return spec;
}

std::string exit_status_text(const base::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  std::string text = "signal: " + std::to_string(status.signal);
  // sigabbrev_np gives the name without its prefix, or null for an unknown number. Signal 9 reads
  // "signal: 9 (SIGKILL)".
  if (const char* abbrev = sigabbrev_np(status.signal)) text += std::string(" (SIG") + abbrev + ")";
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

// Prefers the tool's own words: the last six lines of standard error that are not blank, in their
// order. Only when there are none does the text name the exit status, which is absent when the run
// itself failed.
std::string tool_failure_text(std::string_view tool, std::string_view stderr_text,
                              const std::optional<base::ExitStatus>& status) {
  std::vector<std::string_view> kept;
  for (std::string_view line : split_tool_lines(stderr_text)) {
    line = base::trim_blanks(line);
    if (!line.empty()) kept.push_back(line);
  }
  if (kept.size() > 6) kept.erase(kept.begin(), kept.end() - 6);
  if (!kept.empty()) {
    std::string message;
    for (std::string_view line : kept) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    return message;
  }
  if (status) return std::string(tool) + " ended without a result (" + exit_status_text(*status) + ").";
  return std::string(tool) + " ended without a result.";
}

// A final newline adds no empty line, but empty lines in between are kept. '\r' goes only where a
// newline follows: "a\r\nb\r" gives "a" and "b\r". The views point into text, which must outlive
// them.
std::vector<std::string_view> split_tool_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Any JSON value is returned, a bare number included, so the caller must check for an object.
// Lines that are not UTF-8 or not JSON give nullopt.
std::optional<Json> parse_tool_line(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  auto value = base::parse_json(line);
  if (!value) {
    // Progress text is expected; a line meant as JSON that fails is worth a word.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos && (line[start] == '{' || line[start] == '['))
      base::log::warning("stems: a tool's line was not read: " + value.error() + ".");
    return std::nullopt;
  }
  return std::move(value).value();
}

}  // namespace stavel::separate
