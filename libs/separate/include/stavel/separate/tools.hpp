// The outside separation and transcription tools: finding their project
// folders and uv, the words a tool accepts, the command line a tool runs
// with, the lines it writes and the message made from a tool that ended
// without an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/result.hpp"

namespace stavel::separate {

enum class RootSource { variable, built_in };
// "variable" or "default", as the page reads it.
std::string_view root_source_name(RootSource source);

struct ProjectRoot {
  std::string path;
  RootSource source = RootSource::built_in;
};

// What every launch of a tool needs.
struct UvProject {
  std::string uv;
  std::string root;
  std::string search_path;  // folders joined by ":", possibly empty
};

// One of the two projects: its variable, its built-in folder and the
// message when neither leads to a project.
struct ProjectLookup {
  std::string_view variable;
  std::string built_in;  // may hold ".." steps; empty for an installed copy
  std::string missing_message;
  std::vector<std::string> installed = {};  // tried after built_in, in order
};

// Where a copy of the program keeps a tool's project ("separate" or
// "transcribe"): stavel-studio/NAME under the share folder beside its bin
// folder, then under each XDG data folder. Empty values count as unset.
std::vector<std::string> installed_project_folders(std::string_view name, const std::string& program,
                                                   const char* xdg_data_home, const char* xdg_data_dirs,
                                                   const std::optional<std::string>& home);

ProjectLookup separation_lookup();
ProjectLookup transcription_lookup();

// A folder is a project when it holds a regular file "pyproject.toml".
bool is_project_folder(const std::string& folder);

// The variable's value when set and not empty (a relative value made
// absolute against `working_folder`), else the built-in folder, canonical.
Result<ProjectRoot> find_project(const ProjectLookup& lookup, std::optional<std::string> value,
                                 const std::string& working_folder);
// The same with the environment and the process's working folder.
Result<ProjectRoot> separation_root();
Result<std::string> transcription_root();

extern const std::string_view kUvMissing;
// The folders uv is looked for in, in order.
std::vector<std::string> uv_candidate_folders(std::string_view search_path, const std::optional<std::string>& home);
// The first executable regular file named "uv" in those folders.
Result<std::string> find_uv(std::string_view search_path, const std::optional<std::string>& home);
std::optional<std::string> home_variable();

// Letters, digits, ".", "_" and "-", not empty, not beginning with "-".
Result<Unit> check_tool_word(std::string_view kind, std::string_view word);

// PATH for a tool: the usual program folders, then the search path.
std::string tool_path_value(const UvProject& project);

// `uv run --quiet --project <root> <tool> --json <args…>` in the project
// folder, PATH set, standard input the null device; standard output and
// error are the caller's.
base::ChildSpec uv_command(const UvProject& project, std::string_view tool, const std::vector<std::string>& args);

// "exit status: 2", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const base::ExitStatus& status);
// The last six non-blank lines of standard error, trimmed, or
// "{tool} ended without a result ({status})." when there are none.
std::string tool_failure_text(std::string_view tool, std::string_view stderr_text,
                              const std::optional<base::ExitStatus>& status);

// Lines at "\n", a "\r" before it dropped; the last line may lack its "\n".
std::vector<std::string_view> split_tool_lines(std::string_view text);
// One output line as one JSON value, or none when it is not one (or is not
// valid UTF-8).
std::optional<Json> parse_tool_line(std::string_view line);

}  // namespace stavel::separate
