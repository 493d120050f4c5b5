/*
 * Builds what one turn hands to its agent: the argument list, the prompt and the scratch folder.
 * Codex takes the prompt as its last argument; for Claude Code it stays out of the arguments, and
 * claude_input_line wraps it for the stream-json input. The compile command and the scratch folder
 * appear both in the permission rules and in the prompt, so the two functions must keep using the
 * same text.
 */
#include "stavel/agents/command_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "stavel/agents/js.hpp"
#include "stavel/agents/protocol.hpp"
#include "stavel/base/io_error.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/text.hpp"

namespace stavel::agents {

// Any other text, the empty one included, means Edit.
Permission permission_from(std::string_view text) {
  if (text == "read") return Permission::Read;
  if (text == "full") return Permission::Full;
  return Permission::Edit;
}

namespace {
// Stored rules and folders become arguments: one that reads as an option is
// never passed.
bool usable_argument(const std::string& text) {
  if (!text.starts_with('-')) return true;
  base::log::warning("agents: a stored permission that begins with \"-\" was left out: " + text);
  return false;
}
}  // namespace

// One to 200 ASCII letters, digits, dashes or underscores, not starting with a dash, which would
// read as an option. "ab-1" passes; "-ab" and "a/b" do not, and the turn then runs without
// resuming.
bool resumable_session(const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return false;
  const std::string& id = *session_id;
  return id.size() <= 200 && id.front() != '-' && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::vector<std::string> agent_arguments(const TurnArgs& a) {
  std::vector<std::string> out;
  auto add = [&](std::initializer_list<const char*> pieces) {
    for (const char* p : pieces) out.emplace_back(p);
  };
  const bool resumed = resumable_session(a.session_id);
  // An absent or empty id is the normal case of a new chat and gets no warning.
  if (!resumed && a.session_id && !a.session_id->empty())
    base::log::warning("agents: a stored session id that is not a plain id was not resumed.");
  if (a.kind == AgentKind::Claude) {
    add({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"});
    switch (a.permission) {
      case Permission::Read:
        // The default mode is the program's own default: no --permission-mode.
        add({"--allowedTools", "Read", "Glob", "Grep"});
        break;
      case Permission::Edit:
        add({"--permission-mode", "acceptEdits", "--allowedTools", "Read", "Edit", "Write", "Glob", "Grep"});
        // A rule for LilyPond itself would let any option (-e runs Scheme)
        // through: only the sandboxed command is allowed, and without a
        // sandbox nothing, so the agent asks.
        if (a.check_command && !a.check_command->empty()) out.push_back("Bash(" + *a.check_command + ":*)");
        out.push_back("Bash(mkdir -p " + a.scratch + ":*)");
        // --allowedTools takes all words up to the next option, so the stored rules have to be
        // added before --add-dir; after it they would be taken for folders.
        for (const auto& t : a.allowed_tools)
          if (usable_argument(t)) out.push_back(t);
        add({"--add-dir"});
        out.push_back(a.scratch);
        for (const auto& d : a.allowed_dirs)
          if (usable_argument(d)) {
            add({"--add-dir"});
            out.push_back(d);
          }
        // Only Edit has the agent send its permission questions over the stream; Full asks none.
        add({"--permission-prompt-tool", "stdio"});
        break;
      case Permission::Full: add({"--permission-mode", "bypassPermissions"}); break;
    }
    if (resumed) {
      add({"--resume"});
      out.push_back(*a.session_id);
    }
    if (!a.model.empty()) {
      add({"--model"});
      out.push_back(a.model);
    }
    // Opens the folders of the pasted images to the agent, each once and under every permission:
    // "/a/b/1.png" gives "/a/b", "/1.png" gives "/", and a bare name gives nothing.
    std::vector<std::string> folders;
    for (const auto& image : a.images) {
      if (!base::is_valid_utf8(image)) continue;
      const auto slash = image.rfind('/');
      std::string folder = slash == std::string::npos ? std::string() : slash == 0 ? "/" : image.substr(0, slash);
      if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
      folders.push_back(folder);
      add({"--add-dir"});
      out.push_back(folder);
    }
    return out;
  }
  // The order is fixed: the subcommands, then the options, then "--" and the positional arguments.
  add({"exec"});
  if (resumed) add({"resume"});
  add({"--json", "--skip-git-repo-check", "-c"});
  // The value after -c is read as TOML, which is why the quotes are part of the argument.
  out.push_back(a.permission == Permission::Read   ? "sandbox_mode=\"read-only\""
                : a.permission == Permission::Edit ? "sandbox_mode=\"workspace-write\""
                                                   : "sandbox_mode=\"danger-full-access\"");
  // Codex never stops to ask, so the sandbox mode above is what bounds the turn.
  add({"-c", "approval_policy=\"never\""});
  if (!a.model.empty()) {
    add({"-m"});
    out.push_back(a.model);
  }
  for (const auto& image : a.images) {
    add({"--image"});
    out.push_back(image);
  }
  // Always: a message that begins with "-" must never read as an option.
  add({"--"});
  // When resuming, the first positional argument is the session id and the second the prompt;
  // swapped, the message would be taken for the id.
  if (resumed) out.push_back(*a.session_id);
  out.push_back(a.prompt);
  return out;
}

// Collects tagged blocks and joins them with blank lines, the user's own text last. The standing
// instructions go out on the first turn only; editor, attachments and the read-only note describe
// the single message and are built anew each turn.
std::string build_prompt(const PromptInput& in) {
  std::vector<std::string> blocks;
  if (in.first_turn) {
    const std::string lily = in.lilypond && !in.lilypond->empty() ? *in.lilypond : "lilypond";
    // Prefers the sandboxed command, which agent_arguments allows by its prefix. A leading "cd" or
    // "mkdir" would break that match and lead to a question, hence the instruction below to run it
    // as it is. Without it the plain LilyPond call is shown, writing into the scratch folder.
    const std::string check = in.check_command && !in.check_command->empty()
                                  ? *in.check_command + " <score.ly>"
                                  : lily + " -dbackend=svg -o " + in.scratch + "/check <score.ly>";
    const std::string lines[] = {
        "You are working inside Stavel Studio, a desktop editor for LilyPond scores, at the request of its user.",
        "The user may be a musician rather than a programmer: answer briefly and in plain words, and talk about the "
        "music rather than the code.",
        "Edit the .ly and .ily files of this folder directly. Stavel Studio reloads a changed file in its editor and "
        "engraves the score again by itself.",
        "After an edit, check that the score still compiles: `" + check +
            "`, run on the score that has \\score or \\book, even when you edited a file it \\includes.",
        in.scratch +
            " exists already. Run that command on its own, as it is: without cd, mkdir, &&, ||, pipes or "
            "redirections, which Stavel Studio would have to ask the user about.",
        "Never write output files next to the sources. If lilypond reports errors, fix the first one and compile "
        "again.",
        "A `warning: bar check failed` means the bar before that | has the wrong length: recount it, do not remove "
        "the bar check. Keep each file's \\version line."};
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    blocks.push_back("<stavel-studio>\n" + joined + "\n</stavel-studio>");
  }
  if (in.file) {
    std::string rel = relative_path(in.folder, *in.file);
    // An empty relative path means the file and the folder are the same path; the full path is
    // shown then.
    std::string editor = "The file open in the editor is " + (rel.empty() ? *in.file : rel) + ".";
    if (in.selection) {
      const auto& s = *in.selection;
      const std::string range = s.start_line == s.end_line
                                    ? "line " + std::to_string(s.start_line)
                                    : "lines " + std::to_string(s.start_line) + "\u2013" + std::to_string(s.end_line);
      editor += "\nThe user has selected " + range + " of it:\n```lilypond\n" + s.text + "\n```";
    }
    blocks.push_back("<editor>\n" + editor + "\n</editor>");
  }
  if (!in.images.empty()) {
    const std::string count = in.images.size() == 1 ? "an image" : std::to_string(in.images.size()) + " images";
    std::string list;
    for (const auto& p : in.images) list += (list.empty() ? "- " : "\n- ") + p;
    blocks.push_back("<attachments>\nThe user pasted " + count +
                     " with this message. Look at them before you answer; they are saved as:\n" + list +
                     "\n</attachments>");
  }
  if (in.read_only)
    blocks.push_back(
        "<stavel-studio>\nThis turn is read-only: answer without changing any files or running commands.\n"
        "</stavel-studio>");
  blocks.push_back(in.text);
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

// Line feeds in the prompt are escaped by the JSON, so the message stays one line of the protocol.
std::string claude_input_line(const std::string& prompt) {
  return claude_line(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}});
}

// Makes the folder or takes over an existing one, but only a real directory owned by this user.
Result<std::string> private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::IoError::last().text);
  struct stat st {};
  // lstat looks at the path itself: with stat a symbolic link would pass as the directory it
  // points to.
  if (::lstat(path.c_str(), &st) != 0) return fail(base::IoError::last().text);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("The agents' scratch folder " + path + " is not a private folder of this user.");
  // A folder left with wider rights, such as 0755, is narrowed to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail(base::IoError::last().text);
  return path;
}

// Made once per run and then reused; the lock keeps two turns starting together from making two. A
// failure is not remembered, so the next call tries again.
Result<std::string> agent_scratch_folder() {
  static std::mutex mutex;
  static std::optional<std::string> made;
  std::lock_guard lock(mutex);
  if (made) return *made;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, relative or non-UTF-8 runtime folder, or a failure of private_folder, leads to the
  // temporary folder below.
  if (runtime && *runtime == '/' && base::is_valid_utf8(runtime)) {
    auto folder = private_folder(std::string(runtime) + "/stavel-studio-agent");
    if (folder) return *(made = *folder);
  }
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec) temp = "/tmp";
  std::string pattern = temp + "/stavel-studio-agent-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards, and creates the
  // folder with mode 0700.
  if (!::mkdtemp(pattern.data())) return fail(base::IoError::last().text);
  return *(made = base::lossy_utf8(pattern));
}

}  // namespace stavel::agents
