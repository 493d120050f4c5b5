#include "stavel/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stavel/base/io_error.hpp"

namespace stavel::shell {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

std::string errno_text(int code) { return base::IoError::from_errno(code).text; }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands the arguments over; false when nobody listens there.
Result<bool> hand_over(const std::string& path, const Handover& mine) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return fail("the instance socket path is too long");
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    if (code == ECONNREFUSED || code == ENOENT) return false;
    return fail(errno_text(code));
  }
  bool sent = write_all(fd.get(), encode_handover(mine));
  ::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  ssize_t got = sent ? ::recv(fd.get(), &ack, 1, 0) : -1;
  // A listener that went away without taking it: we become the instance.
  return sent && got == 1;
}

// Held while a launch decides between handing over and listening, and while
// the instance removes its socket, so two launches never both take the socket.
class SocketLock {
 public:
  explicit SocketLock(const std::string& socket_path)
      : fd_(::open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_)
      error_ = errno;
    else
      while (::flock(fd_.get(), LOCK_EX) != 0)
        if (errno != EINTR) {
          error_ = errno;
          break;
        }
  }
  int error() const { return error_; }

 private:
  // Closing it lets go of the lock.
  base::UniqueFd fd_;
  int error_ = 0;
};

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(handover.args.size()));
  put_u32(out, static_cast<std::uint32_t>(handover.working_folder.size()));
  out += handover.working_folder;
  for (const auto& a : handover.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<Handover> decode_handover(std::string_view in) {
  Handover h;
  std::uint32_t count = 0, len = 0;
  if (!get_u32(in, count) || !get_u32(in, len) || in.size() < len) return std::nullopt;
  h.working_folder = std::string(in.substr(0, len));
  in.remove_prefix(len);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!get_u32(in, len) || in.size() < len) return std::nullopt;
    h.args.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) return std::nullopt;
  return h;
}

Result<std::optional<std::string>> instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && runtime[0] == '/') {
    folder = std::string(runtime) + "/stavel-studio";
  } else {
    // No runtime folder (a bare X session, su, cron): a private one of ours
    // in the temporary folder, named after the user so launches meet there.
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/stavel-studio-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
  // Only a folder of our own, closed to others, may hold the socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail(folder + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(errno_text(errno));
  return std::optional<std::string>(folder + "/instance");
}

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>> SingleInstance::start(
    const std::string& path, const Handover& mine, Callback callback) {
  using Pair = std::pair<Outcome, std::unique_ptr<SingleInstance>>;
  sockaddr_un addr;
  if (!fill_address(path, addr)) return fail("the instance socket path is too long");
  SocketLock lock(path);
  if (lock.error()) return fail(errno_text(lock.error()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool handed = TRY(hand_over(path, mine));
    if (handed) return Pair(Outcome::handed_over, nullptr);
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text(errno));
    ::unlink(path.c_str());  // a socket left by an instance that is gone
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 8) == 0) {
      ::chmod(path.c_str(), 0600);
      return Pair(Outcome::first,
                  std::unique_ptr<SingleInstance>(new SingleInstance(std::move(fd), path, std::move(callback))));
    }
    int code = errno;
    if (code != EADDRINUSE) return fail(errno_text(code));
    // Another launch bound it first: hand over to it.
  }
  return fail("cannot reach the running instance");
}

SingleInstance::SingleInstance(base::UniqueFd fd, std::string path, Callback callback)
    : fd_(std::move(fd)), path_(std::move(path)), callback_(std::move(callback)) {
  // Without the pipe, shutting the socket down still ends the thread.
  if (auto wake = base::cloexec_pipe()) wake_ = std::move(*wake);
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  {
    // Gone from the path before it stops listening: a launch from now on
    // becomes the instance itself.
    SocketLock lock(path_);
    ::unlink(path_.c_str());
  }
  if (wake_.write) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_.write.get(), &c, 1);
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // The descriptors close once the thread no longer uses them.
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    int ready = ::poll(fds, wake_.read ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    base::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only launches of the same user may hand files over.
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) continue;
    timeval timeout{5, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string bytes;
    char buf[4096];
    bool complete = false;
    while (bytes.size() < (1u << 20)) {
      ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    auto handover = complete ? decode_handover(bytes) : std::nullopt;
    if (handover) {
      char ack = 1;
      write_all(client.get(), std::string_view(&ack, 1));
    }
    client.reset();  // answered before the files are opened
    if (handover) callback_(std::move(*handover));
  }
}

}  // namespace stavel::shell
