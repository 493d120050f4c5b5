#include "stavel/engrave/sandbox.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "stavel/base/guarded.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/base/paths.hpp"

extern char** environ;

namespace stavel::engrave {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 10000ms;

// Whether a child ran without the sandbox, and whether that was said.
std::atomic<bool> ran_unsandboxed{false};
std::atomic<bool> notice_taken{false};

// The sandbox's fixed part. Every namespace is new, so there is no network
// (and no abstract Unix socket of ours, such as X11's); /tmp and /run are
// private, which also hides the session bus and the desktop's sockets.
const std::vector<std::string>& fixed_args() {
  static const std::vector<std::string> args{
      "--die-with-parent", "--unshare-all", "--ro-bind", "/",   "/", "--dev", "/dev", "--proc", "/proc",
      "--tmpfs",           "/tmp",          "--tmpfs",   "/run"};
  return args;
}

Task<bool> bwrap_works(std::string bwrap) {
  base::ChildSpec spec{.program = bwrap};
  spec.args = fixed_args();
  spec.args.insert(spec.args.end(), {"--", "/bin/true"});
  spec.stdout_mode = base::Stdio::Null;
  spec.stderr_mode = base::Stdio::Null;
  spec.new_process_group = true;
  const auto ex = co_await asio::this_coro::executor;
  auto child = base::Child::spawn(ex, spec);
  if (!child) co_return false;
  auto output = co_await base::collect_output(*child, kProbeLimit, nullptr);
  co_return output && output->stopped == base::StopReason::None && output->status.success();
}

}  // namespace

std::vector<base::EnvChange> minimal_environment(std::vector<base::EnvChange> lilypond_env, std::string_view home) {
  // A compiled-Scheme path of ours is kept; any other variable may hold a
  // secret (an API token) and goes.
  std::vector<base::EnvChange> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name.empty() || name == "GUILE_LOAD_COMPILED_PATH") continue;
    out.push_back({name, std::nullopt});
  }
  for (auto& change : lilypond_env) out.push_back(std::move(change));
  out.push_back({"LC_ALL", "C.UTF-8"});
  out.push_back({"HOME", std::string(home)});
  return out;
}

base::ChildSpec bwrap_spec(const std::string& bwrap, base::ChildSpec spec, const SandboxPlan& plan) {
  std::vector<std::string> args = fixed_args();
  // bwrap cannot mount on a link (/bin is one): each folder is bound at the
  // place it really is, and under the name it was given when that differs.
  auto bind = [&](const char* how, const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    if (!real) return;
    const std::string target(real);
    free(real);
    args.insert(args.end(), {how, target, target});
  };
  // Read-only binds first: a writable folder inside one stays writable.
  for (const std::string& folder : plan.readable) bind("--ro-bind", folder);
  for (const std::string& folder : plan.writable) bind("--bind", folder);
  if (spec.cwd) args.insert(args.end(), {"--chdir", *spec.cwd});
  args.push_back("--");
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.program = bwrap;
  spec.args = std::move(args);
  return spec;
}

Task<std::optional<std::string>> usable_bwrap(std::string search_path) {
  static base::Guarded<std::map<std::string, bool>> probed;
  auto found = co_await probe_lilypond_candidates(split_search_path(search_path), "bwrap");
  if (!found) co_return std::nullopt;
  std::optional<bool> known;
  probed.with([&](auto& map) {
    if (auto it = map.find(*found); it != map.end()) known = it->second;
  });
  if (!known) {
    known = co_await bwrap_works(*found);
    probed.with([&](auto& map) { map[*found] = *known; });
  }
  if (!*known) co_return std::nullopt;
  co_return found;
}

Task<base::ChildSpec> sandboxed(base::ChildSpec spec, std::string search_path, SandboxPlan plan) {
  const std::string home = plan.writable.empty() ? std::string("/tmp") : plan.writable.front();
  spec.env = minimal_environment(std::move(spec.env), home);
  if (auto folder = base::parent_path(spec.program)) plan.readable.push_back(*folder);
  if (spec.cwd) plan.readable.push_back(*spec.cwd);
  // A program that cannot start fails its own spawn, with its own errno.
  if (access(spec.program.c_str(), X_OK) != 0) co_return spec;
  const auto bwrap = co_await usable_bwrap(std::move(search_path));
  if (!bwrap) {
    ran_unsandboxed = true;
    co_return spec;
  }
  co_return bwrap_spec(*bwrap, std::move(spec), plan);
}

bool take_no_sandbox_notice() { return ran_unsandboxed.load() && !notice_taken.exchange(true); }

}  // namespace stavel::engrave
