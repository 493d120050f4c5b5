// Every LilyPond child runs in a bubblewrap sandbox. A score is a program:
// LilyPond 2.24 runs its Scheme as the user and has no safe mode, so a
// downloaded score could otherwise write anywhere, read the whole
// environment and reach the network. Inside, only the system's programs,
// libraries and fonts, the user's font folders and the folders and files
// the run names are there (no home folder, no socket of the desktop); the
// run's own folders are the only writable places, /tmp is private and small,
// every namespace is new (no network, a PID namespace whose processes all end
// with its first), the score's processes and file sizes are limited, no
// Unix or internet socket can be made (a read-only folder does not stop a
// connect to a socket in it), and the sandbox dies with us. Inside,
// STAVEL_OWN_PID_NAMESPACE is set.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/process.hpp"
#include "stavel/base/runtime.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::engrave {

struct SandboxPlan {
  // Bound writable; the first one is HOME when the user has none.
  std::vector<std::string> writable;
  // Folders and files the run reads (the score's folder, include folders
  // and included files, our runtime folder), bound read-only.
  std::vector<std::string> readable;
};

inline constexpr std::string_view kNoSandboxNotice =
    "LilyPond runs without a sandbox: bubblewrap is missing or cannot run here, so a score can change your files.";

// The environment LilyPond gets, as changes to ours: everything removed but
// PATH, LANGUAGE, the compiled-Scheme path, fontconfig's XDG folders, a
// UTF-8 locale and HOME.
std::vector<base::EnvChange> minimal_environment(std::vector<base::EnvChange> lilypond_env, std::string_view home);

// The sandbox's command line around `spec`: bwrap runs the program with the
// plan's binds. The child keeps its stdio, descriptors and process group.
// `sized_tmp`: the bubblewrap can give its private /tmp a size (0.10 on).
// `filter_fd`: when not -1, a descriptor of ours holding the seccomp
// program, handed to bwrap above the child's own descriptors.
base::ChildSpec bwrap_spec(const std::string& bwrap, base::ChildSpec spec, const SandboxPlan& plan,
                           bool sized_tmp = true, int filter_fd = -1);

// The seccomp program (struct sock_filter entries) that makes socket(2) and
// socketpair(2) for Unix, IPv4 and IPv6 sockets fail with EACCES, refuses
// io_uring (which makes sockets past the filter), and every system call of
// another ABI than ours. Empty on an architecture it does not know.
std::string socket_filter();

// A child ready to spawn, and the descriptor it hands bwrap: keep it until
// the child is spawned.
struct Sandboxed {
  base::ChildSpec spec;
  std::shared_ptr<const base::UniqueFd> filter;
};

// The `bwrap` on the search path when it can set up a sandbox here (user
// namespaces may be refused); probed once per program path.
Task<std::optional<std::string>> usable_bwrap(std::string search_path);

// `spec` made ready to run: in the sandbox when one can be set up (the font
// folders of the LilyPond installation around the program cached first,
// outside, as no cache folder is writable inside), else as it is (and noted,
// see take_no_sandbox_notice); either way with the minimal environment.
Task<Sandboxed> sandboxed(base::ChildSpec spec, std::string search_path, SandboxPlan plan);

// True once, for the first caller after a child had to run without the
// sandbox: the notice is said once.
bool take_no_sandbox_notice();

}  // namespace stavel::engrave
