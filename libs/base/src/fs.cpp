#include "stavel/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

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

// A fresh file beside `path` that nobody else is using, created with the
// ordinary permissions so that the renamed file looks like one written in place.
// Gives the open descriptor and the file's path.
IoResult<std::pair<UniqueFd, std::string>> create_temp_beside(const std::string& path) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string temp = path + ".tmp-";
    for (int i = 0; i < 6; ++i) temp += alphabet[random() % (sizeof alphabet - 1)];
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return std::pair(std::move(fd), std::move(temp));
    if (errno != EEXIST || attempt == 99) return fail(IoError::last());
  }
}

// Flushes the folder of `path` so that the rename survives a crash; best
// effort, as the rename itself is done.
void sync_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd f(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f) fsync(f.get());
}

// A regular file's first bytes: up to `limit`, and whether there were more.
IoResult<FileHead> read_regular_file(const std::string& path, std::size_t limit) {
  // Opened without blocking, so that a FIFO cannot hang the reader; then
  // only a regular file is read, and never more than the limit, whatever
  // its size says (/proc files say 0, a sparse file says anything).
  const UniqueFd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

}  // namespace

IoResult<std::string> read_file_bytes(const std::string& path) {
  auto head = read_regular_file(path, kReadLimit);
  if (!head) return fail(head.error());
  if (head->cut) return fail(IoError::with_text(EFBIG, path + " is larger than 32 MiB, more than is read of any file."));
  return std::move(head->bytes);
}

IoResult<FileHead> read_file_head(const std::string& path, std::size_t limit) { return read_regular_file(path, limit); }

IoResult<Unit> write_file_bytes(const std::string& path, std::string_view bytes) {
  UniqueFd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f) return fail(IoError::last());
  if (auto written = write_all(f.get(), bytes); !written) return written;
  return f.close();
}

IoResult<Unit> write_file_atomic(const std::string& path, std::string_view bytes) {
  auto created = TRY(create_temp_beside(path));
  UniqueFd& f = created.first;
  const std::string& temp = created.second;
  IoResult<Unit> done = write_all(f.get(), bytes);
  if (done && fsync(f.get()) != 0) done = fail(IoError::last());
  if (done) done = f.close();
  if (done && rename(temp.c_str(), path.c_str()) != 0) done = fail(IoError::last());
  if (!done) {
    unlink(temp.c_str());
    return done;
  }
  sync_folder(path);
  return done;
}

IoResult<Unit> create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(IoError::from_errno(error.value()));
  return Unit{};
}

}  // namespace stavel::base
