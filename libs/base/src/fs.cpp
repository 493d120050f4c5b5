#include "stavel/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "stavel/base/unique_fd.hpp"

namespace stavel::base {
namespace {

IoResult<Unit> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempTail = 6;

// A fresh file beside `name` in `dir` that nobody else is using, created with
// the ordinary permissions so that the renamed file looks like one written in
// place. It is locked for as long as it is open: a temporary file nobody holds
// is one a killed save left behind.
IoResult<std::pair<UniqueFd, std::string>> create_temp_beside(int dir, const std::string& name) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string temp = name + std::string(kTempMark);
    for (std::size_t i = 0; i < kTempTail; ++i) temp += alphabet[random() % (sizeof alphabet - 1)];
    UniqueFd fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
      flock(fd.get(), LOCK_EX);
      return std::pair(std::move(fd), std::move(temp));
    }
    if (errno != EEXIST || attempt == 99) return fail(IoError::last());
  }
}

// Removes the temporary files of `name` that earlier saves, killed on the way,
// left in `dir`: ours, regular, and locked by nobody.
void remove_stale_temps(int dir, const std::string& name) {
  const int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  const std::string prefix = name + std::string(kTempMark);
  std::vector<std::string> stale;
  while (const dirent* e = readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() != prefix.size() + kTempTail || !entry.starts_with(prefix)) continue;
    const UniqueFd f(openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (flock(f.get(), LOCK_EX | LOCK_NB) == 0) stale.emplace_back(entry);
  }
  closedir(d);
  for (const auto& s : stale) unlinkat(dir, s.c_str(), 0);
}

// Gives `to` the owner, group, extended attributes (ACLs among them) and mode
// of `from`; best effort where we may not (another owner, a file system
// without attributes), as the text is what must arrive.
void copy_attributes(int from, int to, const struct stat& st) {
  if (fchown(to, st.st_uid, st.st_gid) != 0) (void)!fchown(to, static_cast<uid_t>(-1), st.st_gid);
  const ssize_t size = flistxattr(from, nullptr, 0);
  if (size > 0) {
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = flistxattr(from, names.data(), names.size());
    for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got);) {
      const char* key = names.c_str() + at;
      at += std::strlen(key) + 1;
      const ssize_t length = fgetxattr(from, key, nullptr, 0);
      if (length < 0) continue;
      std::string value(static_cast<std::size_t>(length), '\0');
      const ssize_t read = fgetxattr(from, key, value.data(), value.size());
      if (read >= 0) fsetxattr(to, key, value.data(), static_cast<std::size_t>(read), 0);
    }
  }
  fchmod(to, st.st_mode & 07777);
}

// Writes over the file's own bytes: its inode, and so its hard links, owner
// and attributes, stay. Not atomic; used where a rename cannot keep those.
IoResult<Unit> write_in_place(int dir, const std::string& name, std::string_view bytes) {
  UniqueFd f(openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return fail(IoError::last());
  struct stat st;
  if (fstat(f.get(), &st) != 0) return fail(IoError::last());
  if (!S_ISREG(st.st_mode)) return fail(IoError::with_text(EINVAL, name + " is not a regular file."));
  TRY_OK(write_all(f.get(), bytes));
  if (ftruncate(f.get(), static_cast<off_t>(bytes.size())) != 0) return fail(IoError::last());
  if (fsync(f.get()) != 0) return fail(IoError::last());
  return f.close();
}

// Replaces `name` in the folder `dir` (a descriptor, so that no link swapped
// in above it can move the write elsewhere). An existing link at `name` is
// replaced, never followed: callers resolve links first.
IoResult<Unit> replace_at(int dir, const std::string& name, std::string_view bytes) {
  struct stat old;
  const bool existed = fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (existed && S_ISREG(old.st_mode)) {
    // Replacing the file would get round its permissions: a file we may not
    // write fails as writing it in place would.
    if (faccessat(dir, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) return fail(IoError::last());
    if (old.st_nlink > 1 || faccessat(dir, ".", W_OK, 0) != 0) return write_in_place(dir, name, bytes);
  }
  remove_stale_temps(dir, name);
  auto created = TRY(create_temp_beside(dir, name));
  UniqueFd& f = created.first;
  const std::string& temp = created.second;
  if (existed && S_ISREG(old.st_mode)) {
    const UniqueFd from(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from) copy_attributes(from.get(), f.get(), old);
  }
  IoResult<Unit> done = write_all(f.get(), bytes);
  if (done && fsync(f.get()) != 0) done = fail(IoError::last());
  if (done && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) done = fail(IoError::last());
  // Closed after the rename, so that the lock covers the temporary file's life.
  if (done) done = f.close();
  if (!done) {
    unlinkat(dir, temp.c_str(), 0);
    return done;
  }
  // The rename survives a crash once the folder is flushed; best effort.
  const UniqueFd synced(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced) fsync(synced.get());
  return done;
}

std::pair<std::string, std::string> split_last(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

IoError outside_error(const std::string& path) {
  return IoError::with_text(EXDEV, path + " leads outside the open folder.");
}

// A folder below `root`, reached by `relative` without ever leaving `root`:
// links that stay inside are followed, any other is refused.
IoResult<UniqueFd> open_folder_beneath(int root, const std::string& relative, const std::string& shown) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == EXDEV) return fail(outside_error(shown));
  if (errno != ENOSYS) return fail(IoError::last());
  // Without openat2: one component at a time, following no link at all.
  UniqueFd at(openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t begin = 0;
  while (at && begin < relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(outside_error(shown));
    UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && (errno == ELOOP || errno == ENOTDIR)) return fail(outside_error(shown));
    at = std::move(next);
  }
  if (!at) return fail(IoError::last());
  return at;
}

struct Beneath {
  UniqueFd folder;  // the folder that holds the file
  std::string name;
};

// Where `path` (absolute, below `root`) lands once every link on the way is
// followed, as long as each stays below `root`.
IoResult<Beneath> resolve_beneath(const std::string& root, const std::string& path) {
  const UniqueFd top(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(IoError::last());
  char* real = realpath(root.c_str(), nullptr);
  if (!real) return fail(IoError::last());
  const std::string real_root = real;
  std::free(real);
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  if (!path.starts_with(prefix)) return fail(outside_error(path));
  std::string relative = path.substr(prefix.size());
  for (int hops = 0; hops < 40; ++hops) {
    auto [folder, name] = split_last(relative);
    if (name.empty() || name == "." || name == "..") return fail(IoError::from_errno(EISDIR));
    UniqueFd at = TRY(open_folder_beneath(top.get(), folder == "." ? "" : folder, path));
    struct stat st;
    if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return Beneath{std::move(at), name};
    char target[PATH_MAX];
    const ssize_t n = readlinkat(at.get(), name.c_str(), target, sizeof target - 1);
    if (n < 0) return fail(IoError::last());
    const std::string link(target, static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      if (!link.starts_with(real_root + "/") && !link.starts_with(prefix)) return fail(outside_error(path));
      relative = link.substr(link.starts_with(prefix) ? prefix.size() : real_root.size() + 1);
    } else {
      relative = (folder == "." ? std::string() : folder + "/") + link;
    }
  }
  return fail(IoError::from_errno(ELOOP));
}

// A regular file's first bytes: up to `limit`, and whether there were more.
IoResult<FileHead> read_open_file(const UniqueFd& f, const std::string& path, std::size_t limit) {
  if (!f) return fail(IoError::last());
  struct stat st;
  if (fstat(f.get(), &st) != 0) return fail(IoError::last());
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError::with_text(EINVAL, path + " is not a regular file."));
  fcntl(f.get(), F_SETFL, fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  FileHead out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) return out;
    const auto got = static_cast<std::size_t>(n);
    if (out.bytes.size() + got > limit) {
      out.bytes.append(buf, limit - out.bytes.size());
      out.cut = true;
      return out;
    }
    out.bytes.append(buf, got);
  }
}

// The whole of a regular file, refused past kReadLimit.
IoResult<std::string> read_whole(const UniqueFd& f, const std::string& path) {
  auto head = TRY(read_open_file(f, path, kReadLimit));
  if (head.cut) return fail(IoError::with_text(EFBIG, path + " is larger than 32 MiB, more than is read of any file."));
  return std::move(head.bytes);
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

IoResult<std::string> read_file_bytes(const std::string& path) {
  // Opened without blocking, so that a FIFO cannot hang the reader; then
  // only a regular file is read, and never more than the limit, whatever
  // its size says (/proc files say 0, a sparse file says anything).
  const UniqueFd f(open(path.c_str(), kReadFlags));
  return read_whole(f, path);
}

IoResult<std::string> read_file_no_follow(const std::string& path) {
  const UniqueFd f(open(path.c_str(), kReadFlags | O_NOFOLLOW));
  return read_whole(f, path);
}

IoResult<FileHead> read_file_head(const std::string& path, std::size_t limit) {
  const UniqueFd f(open(path.c_str(), kReadFlags));
  return read_open_file(f, path, limit);
}

IoResult<std::string> read_file_beneath(const std::string& root, const std::string& path) {
  const Beneath at = TRY(resolve_beneath(root, path));
  const UniqueFd f(openat(at.folder.get(), at.name.c_str(), kReadFlags | O_NOFOLLOW));
  return read_whole(f, path);
}

IoResult<Unit> write_file_beneath(const std::string& root, const std::string& path, std::string_view bytes) {
  const Beneath at = TRY(resolve_beneath(root, path));
  return replace_at(at.folder.get(), at.name, bytes);
}

IoResult<Unit> replace_file_no_follow(const std::string& path, std::string_view bytes) {
  const auto [folder, name] = split_last(path);
  const UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(IoError::last());
  return replace_at(dir.get(), name, bytes);
}

IoResult<Unit> write_file_bytes(const std::string& path, std::string_view bytes) {
  UniqueFd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f) return fail(IoError::last());
  if (auto written = write_all(f.get(), bytes); !written) return written;
  return f.close();
}

IoResult<Unit> write_file_atomic(const std::string& path, std::string_view bytes) {
  // Through a link to the file it names, as an editor writes it.
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  return replace_file_no_follow(target, bytes);
}

IoResult<Unit> create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(IoError::from_errno(error.value()));
  return Unit{};
}

}  // namespace stavel::base
