#include "stavel/engrave/sandbox.hpp"

#include <dirent.h>
#include <fontconfig/fontconfig.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "stavel/base/blocking.hpp"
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

// A score's processes together, and the most any one file it writes may hold:
// a fork bomb or a disk filler ends at these, not at the user's own limits.
constexpr const char* kProcessLimit = "--nproc=64";
constexpr const char* kFileSizeLimit = "--fsize=536870912";
constexpr const char* kPrivateTmpBytes = "67108864";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The system part of the sandbox. The root is empty: only the system's
// programs, libraries and fonts are bound (the top-level links such as /bin
// as links), so no home folder, other user file or socket is there. Every
// namespace is new, so there is no network and no abstract socket of ours;
// /tmp is private and small (bubblewrap before 0.10 cannot size it: there
// only each file's size is bounded).
std::vector<std::string> fixed_args(bool sized_tmp) {
  static const std::vector<std::string> system = [] {
    std::vector<std::string> out{"--die-with-parent", "--unshare-all", "--ro-bind", "/usr", "/usr"};
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
      char target[4096];
      const ssize_t n = readlink(top, target, sizeof target - 1);
      if (n > 0)
        out.insert(out.end(), {"--symlink", std::string(target, std::size_t(n)), top});
      else if (access(top, F_OK) == 0)
        out.insert(out.end(), {"--ro-bind", top, top});
    }
    for (const char* system : {"/etc/fonts", "/etc/ld.so.cache", "/etc/alternatives", "/var/cache/fontconfig"})
      out.insert(out.end(), {"--ro-bind-try", system, system});
    out.insert(out.end(), {"--dev", "/dev", "--proc", "/proc"});
    return out;
  }();
  std::vector<std::string> args = system;
  if (sized_tmp) args.insert(args.end(), {"--size", kPrivateTmpBytes});
  args.insert(args.end(), {"--tmpfs", "/tmp"});
  return args;
}

// What a probe found out about one bubblewrap.
enum class Probed { Unusable, Usable, UsableWithSizes };
base::Guarded<std::map<std::string, Probed>>& probed_bwraps() {
  static base::Guarded<std::map<std::string, Probed>> probed;
  return probed;
}

// The user's folders that fontconfig reads fonts, its settings and its cache
// from, so that a score's fonts stay the ones plain LilyPond finds.
std::vector<std::string> user_font_folders(const std::string& home) {
  const auto xdg = [&](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return std::string(value);
    return base::join_path(home, fallback);
  };
  return {base::join_path(xdg("XDG_DATA_HOME", ".local/share"), "fonts"), base::join_path(home, ".fonts"),
          base::join_path(xdg("XDG_CONFIG_HOME", ".config"), "fontconfig"),
          base::join_path(xdg("XDG_CACHE_HOME", ".cache"), "fontconfig")};
}

// The user's home folder, as LilyPond's HOME: inside the sandbox only its
// font folders exist.
std::optional<std::string> user_home() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return base::trim_trailing_slashes(base::normalize_path(home));
}

Task<bool> bwrap_works(std::string bwrap, bool sized_tmp) {
  base::ChildSpec spec{.program = bwrap};
  spec.args = fixed_args(sized_tmp);
  spec.args.insert(spec.args.end(), {"--remount-ro", "/", "--", "/bin/true"});
  spec.stdout_mode = base::Stdio::Null;
  spec.stderr_mode = base::Stdio::Null;
  spec.new_process_group = true;
  const auto ex = co_await asio::this_coro::executor;
  auto child = base::Child::spawn(ex, spec);
  if (!child) co_return false;
  auto output = co_await base::collect_output(*child, kProbeLimit, nullptr);
  co_return output && output->stopped == base::StopReason::None && output->status.success();
}

// The program's own folder and, for one in a "bin" folder, the installation
// around it (its data lies in share/), but never the home folder or / itself.
std::vector<std::string> program_folders(const std::string& program, const std::optional<std::string>& home) {
  std::vector<std::string> out;
  char* real = realpath(program.c_str(), nullptr);
  const std::string resolved = real ? std::string(real) : program;
  free(real);
  for (const std::string& path : {program, resolved}) {
    const auto folder = base::parent_path(path);
    if (!folder) continue;
    out.push_back(*folder);
    const auto prefix = base::parent_path(*folder);
    if (base::file_name(*folder) != std::optional<std::string_view>("bin") || !prefix || *prefix == "/" ||
        (home && base::path_is_inside(*prefix, *home)))
      continue;
    out.push_back(*prefix);
  }
  return out;
}

// LilyPond adds the font folder of its own data to fontconfig as it starts,
// and in the sandbox no cache folder is writable: where that folder was never
// cached, every run scanned its fonts again and logged "Fontconfig error: No
// writable cache directories". A plain lilypond run writes the cache the first
// time; this does the same, outside the sandbox, for each installation around
// the program (`<prefix>/share/lilypond/<version>/fonts/otf`), into the cache
// folder fontconfig writes (the user's, which the sandbox reads).
void cache_lilypond_fonts(const std::vector<std::string>& program_folders) {
  FcConfig* config = FcInitLoadConfig();  // the cache folders, without scanning any font
  if (!config) return;
  for (const std::string& folder : program_folders) {
    const std::string versions = base::join_path(folder, "share/lilypond");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(versions.c_str()), closedir);
    if (!dir) continue;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string fonts = base::join_path(versions, std::string(name) + "/fonts/otf");
      if (access(fonts.c_str(), R_OK | X_OK) != 0) continue;
      if (FcCache* cache = FcDirCacheRead(reinterpret_cast<const FcChar8*>(fonts.c_str()), FcFalse, config))
        FcDirCacheUnload(cache);
    }
  }
  FcConfigDestroy(config);
}

// Each program's installations are cached once.
Task<void> cache_fonts_once(std::vector<std::string> program_folders, std::string program) {
  static base::Guarded<std::set<std::string>> cached;
  bool done = false;
  cached.with([&](auto& set) { done = set.count(program) > 0; });
  if (done) co_return;
  auto scan = [folders = std::move(program_folders)] { cache_lilypond_fonts(folders); };
  co_await base::on_blocking(std::move(scan));
  cached.with([&](auto& set) { set.insert(std::move(program)); });
}

}  // namespace

std::vector<base::EnvChange> minimal_environment(std::vector<base::EnvChange> lilypond_env, std::string_view home) {
  // A compiled-Scheme path of ours is kept; any other variable may hold a
  // secret (an API token) and goes.
  std::vector<base::EnvChange> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    // Where fontconfig looks for the user's fonts is kept too.
    if (name.empty() || name == "GUILE_LOAD_COMPILED_PATH" || name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" ||
        name == "XDG_CACHE_HOME")
      continue;
    out.push_back({name, std::nullopt});
  }
  for (auto& change : lilypond_env) out.push_back(std::move(change));
  out.push_back({"LC_ALL", "C.UTF-8"});
  out.push_back({"HOME", std::string(home)});
  return out;
}

std::string socket_filter() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return {};
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr std::uint32_t absent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  const auto load = [](std::uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
  const auto give = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
  const auto when = [](std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no);
  };
  std::vector<sock_filter> program{load(offsetof(seccomp_data, arch)), when(arch, 1, 0), give(refuse),
                                   load(offsetof(seccomp_data, nr))};
#if defined(__x86_64__)
  // The x32 calls: the same architecture, numbers of their own.
  program.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  program.push_back(give(refuse));
#endif
  // The domain is an int: the low half of the first argument (little-endian).
  const std::vector<sock_filter> sockets{when(__NR_io_uring_setup, 0, 1),
                                         give(absent),
                                         when(__NR_socket, 1, 0),
                                         when(__NR_socketpair, 0, 5),
                                         load(offsetof(seccomp_data, args[0])),
                                         when(AF_UNIX, 2, 0),
                                         when(AF_INET, 1, 0),
                                         when(AF_INET6, 0, 1),
                                         give(refuse),
                                         give(SECCOMP_RET_ALLOW)};
  program.insert(program.end(), sockets.begin(), sockets.end());
  return std::string(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
#endif
}

base::ChildSpec bwrap_spec(const std::string& bwrap, base::ChildSpec spec, const SandboxPlan& plan, bool sized_tmp,
                           int filter_fd) {
  std::vector<std::string> args = fixed_args(sized_tmp);
  if (filter_fd >= 0) {
    int number = 3;
    for (const base::InheritedFd& fd : spec.inherit) number = std::max(number, fd.child_fd);
    spec.inherit.push_back({number + 1, filter_fd});
    args.insert(args.end(), {"--seccomp", std::to_string(number + 1)});
  }
  // bwrap cannot mount on a link: each folder or file is bound at the place
  // it really is, and also under the name it was given when that differs
  // (a score folder reached through a link), unless a system link holds it.
  auto bind = [&](const char* how, const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return;
    const std::string target(real);
    free(real);
    args.insert(args.end(), {how, target, target});
    const std::string given = base::trim_trailing_slashes(base::normalize_path(path));
    if (!given.starts_with('/') || base::same_path(given, target)) return;
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr"})
      if (base::path_is_inside(top, given)) return;
    args.insert(args.end(), {how, target, given});
  };
  // Read-only binds first: a writable folder inside one stays writable.
  for (const std::string& path : plan.readable) bind("--ro-bind", path);
  for (const std::string& folder : plan.writable) bind("--bind", folder);
  // The empty root itself is memory: it is made read-only once all is bound.
  args.insert(args.end(), {"--remount-ro", "/"});
  if (spec.cwd) args.insert(args.end(), {"--chdir", *spec.cwd});
  args.push_back("--");
  // The limits are set inside, on the score's program alone.
  if (access(kPrlimit, X_OK) == 0) args.insert(args.end(), {kPrlimit, kProcessLimit, kFileSizeLimit, "--"});
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.program = bwrap;
  spec.args = std::move(args);
  return spec;
}

Task<std::optional<std::string>> usable_bwrap(std::string search_path) {
  auto found = co_await probe_lilypond_candidates(split_search_path(search_path), "bwrap");
  if (!found) co_return std::nullopt;
  std::optional<Probed> known;
  probed_bwraps().with([&](auto& map) {
    if (auto it = map.find(*found); it != map.end()) known = it->second;
  });
  if (!known) {
    known = Probed::UsableWithSizes;
    auto with_sizes = bwrap_works(*found, true);
    const bool sized = co_await std::move(with_sizes);
    if (!sized) {
      auto without = bwrap_works(*found, false);
      const bool plain = co_await std::move(without);
      known = plain ? Probed::Usable : Probed::Unusable;
    }
    probed_bwraps().with([&](auto& map) { map[*found] = *known; });
  }
  if (*known == Probed::Unusable) co_return std::nullopt;
  co_return found;
}

namespace {

// The socket filter in a descriptor of its own, read from its start.
std::shared_ptr<const base::UniqueFd> filter_descriptor() {
  static const std::string program = socket_filter();
  if (program.empty()) return nullptr;
  base::UniqueFd fd(memfd_create("stavel-socket-filter", MFD_CLOEXEC));
  if (!fd || write(fd.get(), program.data(), program.size()) != ssize_t(program.size()) ||
      lseek(fd.get(), 0, SEEK_SET) != 0)
    return nullptr;
  return std::make_shared<const base::UniqueFd>(std::move(fd));
}

}  // namespace

Task<Sandboxed> sandboxed(base::ChildSpec spec, std::string search_path, SandboxPlan plan) {
  const std::optional<std::string> home = user_home();
  const std::string fallback_home = plan.writable.empty() ? std::string("/tmp") : plan.writable.front();
  spec.env = minimal_environment(std::move(spec.env), home.value_or(fallback_home));
  if (home)
    for (auto& folder : user_font_folders(*home)) plan.readable.push_back(std::move(folder));
  const std::vector<std::string> installation = program_folders(spec.program, home);
  plan.readable.insert(plan.readable.end(), installation.begin(), installation.end());
  if (spec.cwd) plan.readable.push_back(*spec.cwd);
  Sandboxed out;
  // A program that cannot start fails its own spawn, with its own errno.
  if (access(spec.program.c_str(), X_OK) != 0) {
    out.spec = std::move(spec);
    co_return out;
  }
  const auto bwrap = co_await usable_bwrap(std::move(search_path));
  if (!bwrap) {
    ran_unsandboxed = true;
    out.spec = std::move(spec);
    co_return out;
  }
  co_await cache_fonts_once(installation, spec.program);
  spec.env.push_back({"STAVEL_OWN_PID_NAMESPACE", "1"});
  bool sized_tmp = false;
  probed_bwraps().with([&](auto& map) { sized_tmp = map[*bwrap] == Probed::UsableWithSizes; });
  out.filter = filter_descriptor();
  out.spec = bwrap_spec(*bwrap, std::move(spec), plan, sized_tmp, out.filter ? out.filter->get() : -1);
  co_return out;
}

bool take_no_sandbox_notice() { return ran_unsandboxed.load() && !notice_taken.exchange(true); }

}  // namespace stavel::engrave
