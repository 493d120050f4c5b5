#include "stavel/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "stavel/base/unique_fd.hpp"

namespace stavel::update {
namespace fs = std::filesystem;
using base::UniqueFd;
namespace {

const char* kHowInstead =
    " Install the new version the way this one was installed: with your package manager, or with "
    "`cmake --install` into a folder you can write to.";

// What an update leaves beside `root` while it runs, each named with its process id.
constexpr const char* kLeftoverKinds[] = {"download", "new", "old"};

fs::path sibling(const fs::path& root, const std::string& what) {
  return root.parent_path() / ("." + root.filename().string() + "." + what + "-" + std::to_string(getpid()));
}

Failure<std::string> unpack_failure(const std::string& why) {
  return fail("The update could not be unpacked: " + why + ".");
}

// An entry's name as a message may show it: short, without control characters.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 120)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return name.size() > 120 ? out + "…" : out;
}

// The names of an entry's path below the bundle's top; none for the top itself.
Result<std::vector<std::string>> entry_names(const char* path) {
  if (!path || !*path) return unpack_failure("it holds an entry without a readable name");
  std::string_view text(path);
  if (text.front() == '/') return unpack_failure(shown(text) + " is an absolute path");
  std::vector<std::string> names;
  while (!text.empty()) {
    auto at = text.find('/');
    auto name = text.substr(0, at);
    if (name == "..") return unpack_failure(shown(path) + " leads out of the install folder");
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return names;
}

// A link stays inside when it is relative and its ".." steps come first and do
// not climb above the top. Since every folder on the way is a real folder,
// its later names only descend, through folders or links checked the same way.
bool link_stays_inside(const std::vector<std::string>& names, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = names.size() - 1;  // the folders above the link
  bool descending = false;
  while (!target.empty()) {
    auto at = target.find('/');
    auto name = target.substr(0, at);
    if (name == "..") {
      if (descending || depth == 0) return false;
      --depth;
    } else if (!name.empty() && name != ".") {
      descending = true;
    }
    if (at == std::string_view::npos) break;
    target.remove_prefix(at + 1);
  }
  return true;
}

// Opens (making it when missing) the folder `name` inside `parent`, never
// through a link.
Result<UniqueFd> open_folder(int parent, const std::string& name, const std::string& path) {
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return unpack_failure("the folder " + shown(path) + " could not be made: " + std::strerror(errno));
  UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unpack_failure(shown(path) + " is not a folder where the bundle needs one");
  if (fchmod(fd.get(), 0755) != 0)
    return unpack_failure("the folder " + shown(path) + " could not be made: " + std::strerror(errno));
  return fd;
}

// The folder holding the entry's last name, made on the way.
Result<UniqueFd> open_parent(int top, const std::vector<std::string>& names, const std::string& path) {
  UniqueFd at(fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!at) return unpack_failure(std::strerror(errno));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_folder(at.get(), names[i], path);
    if (!next) return fail(std::move(next).error());
    at = std::move(*next);
  }
  return at;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Unpacker {
 public:
  Unpacker(int top, const UnpackLimits& limits) : top_(top), limits_(limits) {}

  Result<Unit> entry(archive* a, archive_entry* e) {
    if (++entries_ > limits_.entries)
      return unpack_failure("it holds more than " + std::to_string(limits_.entries) + " entries");
    const char* raw = archive_entry_pathname(e);
    auto names = entry_names(raw);
    if (!names) return fail(std::move(names).error());
    std::string path = raw;
    if (archive_entry_hardlink(e)) return unpack_failure(shown(path) + " is a hard link");
    auto type = archive_entry_filetype(e);
    if (names->empty()) {
      // The top is the staging folder itself, whatever mode the bundle gives it.
      if (type != AE_IFDIR) return unpack_failure("its top is not a folder");
      return Unit{};
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return unpack_failure(shown(path) + " is a device, a pipe or a socket, which an install never holds");
    auto parent = open_parent(top_, *names, path);
    if (!parent) return fail(std::move(parent).error());
    const std::string& name = names->back();
    if (type == AE_IFDIR) {
      auto made = open_folder(parent->get(), name, path);
      if (!made) return fail(std::move(made).error());
      return Unit{};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(*names, target))
        return unpack_failure("the link " + shown(path) + " points out of the install folder");
      if (symlinkat(target, parent->get(), name.c_str()) != 0)
        return unpack_failure("the link " + shown(path) + " could not be made: " + std::strerror(errno));
      return Unit{};
    }
    return file(a, e, parent->get(), name, path);
  }

 private:
  Result<Unit> too_large() const {
    return unpack_failure("it would take more than " + std::to_string(limits_.bytes >> 20) + " MB");
  }

  Result<Unit> file(archive* a, archive_entry* e, int parent, const std::string& name, const std::string& path) {
    // Its stated size is refused before a byte is written; what arrives is counted all the same.
    if (archive_entry_size_is_set(e) && std::uint64_t(archive_entry_size(e)) > limits_.bytes - bytes_)
      return too_large();
    UniqueFd fd(openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unpack_failure(shown(path) + " could not be written: " + std::strerror(errno));
    char buffer[1 << 16];
    for (;;) {
      la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
      if (got < 0) return unpack_failure(std::string("the download is damaged (") + archive_error_string(a) + ")");
      if (got == 0) break;
      if (std::uint64_t(got) > limits_.bytes - bytes_) return too_large();
      bytes_ += std::uint64_t(got);
      for (la_ssize_t done = 0; done < got;) {
        ssize_t wrote = write(fd.get(), buffer + done, std::size_t(got - done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return unpack_failure(shown(path) + " could not be written: " + std::strerror(errno));
        done += wrote;
      }
    }
    bool program = (archive_entry_perm(e) & 0111) != 0;
    if (fchmod(fd.get(), program ? 0755 : 0644) != 0 || !fd.close())
      return unpack_failure(shown(path) + " could not be written: " + std::strerror(errno));
    return Unit{};
  }

  int top_;
  UnpackLimits limits_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// The process id a leftover's name ends in, when it is one of ours.
std::optional<pid_t> leftover_pid(const std::string& name, const std::string& prefix, std::string& kind) {
  for (const char* k : kLeftoverKinds) {
    std::string start = prefix + k + "-";
    if (!name.starts_with(start)) continue;
    std::string_view digits(name);
    digits.remove_prefix(start.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    kind = k;
    return pid;
  }
  return std::nullopt;
}

bool running_elsewhere(pid_t pid) { return pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

Result<Unit> check_replaceable(const fs::path& root) {
  std::error_code ec;
  std::string where = root.string();
  if (!fs::exists(root / kInstallMarker, ec))
    return fail("This copy of Stavel Studio in " + where +
                " was not installed by its installer, so it cannot replace itself." + kHowInstead);
  auto text = root.lexically_normal().string();
  if (text.starts_with("/usr/") && !text.starts_with("/usr/local/"))
    return fail("This copy of Stavel Studio in " + where + " belongs to the system's package manager." + kHowInstead);
  if (access(root.c_str(), W_OK) != 0 || access(root.parent_path().c_str(), W_OK) != 0)
    return fail("This copy of Stavel Studio in " + where + " is in a folder you may not change." + kHowInstead);
  return Unit{};
}

void remove_update_leftovers(const fs::path& root) {
  std::error_code ec;
  std::string prefix = "." + root.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    std::string kind;
    auto pid = leftover_pid(entry.path().filename().string(), prefix, kind);
    if (!pid || running_elsewhere(*pid)) continue;
    std::error_code gone;
    // Died between its two renames: the old install is the only one there is.
    if (kind == "old" && !fs::exists(fs::symlink_status(root, gone)) && rename(entry.path().c_str(), root.c_str()) == 0)
      continue;
    fs::remove_all(entry.path(), gone);
  }
}

fs::path download_path(const fs::path& root) { return sibling(root, "download"); }

Result<Unit> unpack_bundle(const fs::path& archive_path, const fs::path& into, const UnpackLimits& limits) {
  UniqueFd top(open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return unpack_failure(std::strerror(errno));
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return unpack_failure("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return unpack_failure("the download is not a gzip tar archive");
  Unpacker unpacker(top.get(), limits);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return unpack_failure(std::string("the download is not a gzip tar archive (") + archive_error_string(a.get()) +
                            ")");
    if (auto done = unpacker.entry(a.get(), e); !done) return done;
  }
  if (fchmod(top.get(), 0755) != 0) return unpack_failure(std::strerror(errno));
  return Unit{};
}

Result<Unit> replace_install(const fs::path& root, const fs::path& archive, const std::string& executable,
                             const UnpackLimits& limits) {
  if (auto ok = check_replaceable(root); !ok) return ok;
  fs::path fresh = sibling(root, "new");
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (mkdir(fresh.c_str(), 0700) != 0) return unpack_failure(std::strerror(errno));
  auto failed = [&](Result<Unit> why) {
    fs::remove_all(fresh, ec);
    return why;
  };
  if (auto ok = unpack_bundle(archive, fresh, limits); !ok) return failed(std::move(ok));
  struct stat st {};
  if (fstatat(AT_FDCWD, (fresh / executable).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & S_IXUSR))
    return failed(fail("The update does not contain the program " + executable + "."));
  // The new folder must be recognised as ours by the next update too.
  fs::path marker = fresh / kInstallMarker;
  if (fstatat(AT_FDCWD, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    UniqueFd made(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made) return failed(unpack_failure(std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    return failed(unpack_failure(std::string(kInstallMarker) + " is not a plain file"));
  }
  // One atomic exchange: at every moment `root` is a whole install.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(fresh, ec);  // now the old install
    return Unit{};
  }
  // File systems without the exchange: two renames, the first undone on
  // failure. Should the process die between them, the old install waits as
  // the "old" leftover, which the next clean-up moves back instead of removing.
  fs::path old = sibling(root, "old");
  if (rename(root.c_str(), old.c_str()) != 0) {
    std::string why = std::strerror(errno);
    return failed(fail("The update could not be put in place: " + why + "."));
  }
  if (rename(fresh.c_str(), root.c_str()) != 0) {
    std::string why = std::strerror(errno);
    rename(old.c_str(), root.c_str());
    return failed(fail("The update could not be put in place: " + why + "."));
  }
  fs::remove_all(old, ec);
  return Unit{};
}

}  // namespace stavel::update
