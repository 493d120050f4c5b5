/*
 * Serves admitted files over HTTP on a loopback port to the page's players, which reach them
 * through a base URL holding a random token. One coroutine accepts connections; each connection
 * has its own strand with one coroutine that reads and answers requests in turn and another that
 * enforces its deadline. Scope checks and file reads go to the blocking pool, so a slow disk does
 * not hold up the strands. The mutex covers the connection list and the stop flag, which the
 * accept loop shares with stop().
 */
#include "stavel/shell/asset_server.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "stavel/base/blocking.hpp"
#include "stavel/base/unique_fd.hpp"
#include "stavel/base/text.hpp"
#include "stavel/shell/navigation.hpp"

namespace stavel::shell {

namespace {

using asio::ip::tcp;

// The limit for a request head, its closing blank line included.
constexpr std::size_t kHeadLimit = 16 * 1024;
// A body goes out in pieces of this size, each read on the blocking pool.
constexpr std::size_t kPiece = 256 * 1024;
// A player holds one or two connections. When this many are open, a new one
// takes the place of the oldest that has not yet sent a request with the
// token; when every one has, the new one is closed at once.
constexpr int kMostConnections = 64;
// A connection that has not sent a whole request with the token this soon
// is closed: the page's players send theirs at once, and idle connections
// of another local user cannot keep them out.
constexpr auto kFirstRequest = std::chrono::seconds(2);
// A connection waiting for its next request this long is closed. A body that
// the player has stopped reading (a paused stem) is never timed out.
constexpr auto kIdle = std::chrono::seconds(30);

bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Looks for one item in a comma-separated header value, ignoring case and spaces: "Keep-Alive,
// close" holds "close", while "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (same_ascii_ignoring_case(trim_spaces(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Turns 32 random bytes into 64 hex digits, so the token needs no escaping in a URL. sodium_init
// must have run before, which start() sees to.
std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

// The socket is made on a strand and the timer takes the same executor, so serve, watch and the
// posted closes never run at once for one connection. `socket` must stay declared before `timer`,
// whose initialiser reads it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  // Atomic because the accept loop reads it from another strand when it looks for a connection to
  // evict.
  std::atomic<bool> trusted{false};  // it has sent a request with the token
  bool evicted = false;              // under the server's mutex
};

// Closes the connection once its timer runs out; the connection moves the
// timer on. Runs on the connection's strand.
Task<void> watch(std::shared_ptr<Connection> c) {
  while (!c->done) {
    std::error_code ec;
    co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->done) break;
    // Moving the expiry also ends the wait, with an error that is ignored here. The clock tells
    // the cases apart: if the new expiry still lies ahead, the loop waits again; if it has passed,
    // closing the socket makes serve's pending read fail.
    if (c->timer.expiry() <= std::chrono::steady_clock::now()) {
      c->socket.close(ec);
      break;
    }
  }
}

// What one request is answered with, worked out on the blocking pool.
struct Served {
  // The default stands when the scope refuses the path or the file cannot be opened; `file` is
  // then empty.
  int status = 404;
  std::optional<OpenAsset> file;
  std::string type;
  std::uint64_t first = 0, count = 0;
};

class Server final : public AssetServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor executor, std::shared_ptr<const AssetScope> scope)
      : executor_(std::move(executor)), acceptor_(asio::make_strand(executor_)), scope_(std::move(scope)) {}

  Result<Unit> listen() {
    std::error_code ec;
    // Port 0 lets the system choose a free port, which is read back once the socket is bound.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    // Close-on-exec from the start: a process started meanwhile (WebKit's)
    // would hold the port after stop().
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("the recordings' server could not listen: " + base::IoError::last().text);
    acceptor_.assign(endpoint.protocol(), fd.get(), ec);
    // The acceptor owns the descriptor once assign succeeds; before that, `fd` closes it. Each
    // later step runs only without an error, so `ec` keeps the first failure.
    if (!ec) fd.release();
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("the recordings' server could not listen: " + ec.message());
    const auto port = acceptor_.local_endpoint(ec).port();
    if (ec) return fail("the recordings' server could not listen: " + ec.message());
    host_ = "127.0.0.1:" + std::to_string(port);
    origin_ = "http://" + host_;
    token_ = random_token();
    base_url_ = origin_ + "/" + token_ + "/";
    // The loop holds a shared pointer to the server, so the server lives on until stop() closes
    // the acceptor, even if the caller drops its own pointer.
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    return Unit{};
  }

  const std::string& origin() const override { return origin_; }
  const std::string& base_url() const override { return base_url_; }

  void stop() override {
    // Acceptor and sockets are not thread-safe objects, so each is closed on its own strand;
    // stop() may therefore return before they are closed.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      std::error_code ec;
      self->acceptor_.close(ec);
    });
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& weak : connections_)
      if (auto c = weak.lock())
        asio::post(c->socket.get_executor(), [c] {
          std::error_code ec;
          c->socket.close(ec);
        });
    connections_.clear();
  }

 private:
  static Task<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::make_strand(self->executor_),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) continue;  // a connection that went before it was taken
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      // An evicted connection still counts until its serve coroutine ends, so the number open can
      // briefly pass the limit.
      if (self->open_connections_.load() >= kMostConnections && !self->evict_oldest_untrusted()) {
        socket.close(ec);
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(self->mutex_);
        // stop() sets the flag and walks the list under this same lock, so a new connection is
        // either in the list to be closed there or is dropped here.
        if (self->stopped_) co_return;
        std::erase_if(self->connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        self->connections_.push_back(c);
      }
      // Raised before serve is started, which lowers it again at its end.
      ++self->open_connections_;
      asio::co_spawn(c->socket.get_executor(), serve(self, c), asio::detached);
    }
  }

  // Closes the oldest connection that has not shown the token; false when
  // there is none.
  bool evict_oldest_untrusted() {
    std::lock_guard lock(mutex_);
    for (auto& weak : connections_) {
      auto c = weak.lock();
      // Closing happens later on the other strand, so the mark keeps a second call from choosing
      // the same connection again.
      if (!c || c->evicted || c->trusted.load()) continue;
      c->evicted = true;
      asio::post(c->socket.get_executor(), [c] {
        std::error_code ec;
        c->socket.close(ec);
      });
      return true;
    }
    return false;
  }

  // Holds one connection from start to end. Both shared pointers keep their objects alive while it
  // runs; the server's own list holds weak ones.
  static Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> c) {
    asio::co_spawn(c->socket.get_executor(), watch(c), asio::detached);
    std::string buffer;
    for (;;) {
      // The deadline covers the arrival of the whole head, so sending it byte by byte does not
      // extend it.
      c->timer.expires_after(c->trusted.load() ? kIdle : kFirstRequest);
      std::error_code ec;
      // A head over the limit ends the read with an error: the connection closes.
      const std::size_t n = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(buffer, kHeadLimit),
                                                            "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string head = buffer.substr(0, n - 4);
      // A read may bring in part of the next request. Everything past this head stays in the
      // buffer and is where the next read begins looking.
      buffer.erase(0, n);
      // Switches the deadline off while the answer is worked out and sent; the next round sets it
      // again.
      c->timer.expires_at(asio::steady_timer::time_point::max());
      bool keep = false;
      try {
        keep = co_await self->answer(*c, head);
      } catch (...) {
        // An exception ends this connection by the normal way out, so the cleanup below still runs
        // and the count stays right.
        keep = false;
      }
      if (!keep) break;
    }
    // Set along with the cancel, so that watch leaves its loop and lets go of the connection.
    c->done = true;
    c->timer.cancel();
    std::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    --self->open_connections_;
  }

  static std::string headers(int status, std::string_view type, std::uint64_t length, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
    h += "Content-Type: " + std::string(type) + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "Accept-Ranges: bytes\r\n";
    h += "Cache-Control: no-store\r\n";
    h += "X-Content-Type-Options: nosniff\r\n";
    // The page's scheme and host differ from this server's, so without this header its scripts
    // could not read what they fetch.
    h += "Access-Control-Allow-Origin: " + std::string(kPageOrigin) + "\r\n";
    h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return h;
  }

  // The result is false in each case, so the caller closes the connection, as the header
  // announces. `extra` must be whole header lines, each ending in CRLF.
  static Task<bool> refuse(Connection& c, int status, std::string extra = {}) {
    const std::string text = std::string(reason_of(status)) + "\n";
    std::string out = headers(status, "text/plain; charset=utf-8", text.size(), false) + extra + "\r\n" + text;
    std::error_code ec;
    co_await asio::async_write(c.socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }

  // Answers one request; tells whether the connection may carry another.
  Task<bool> answer(Connection& c, const std::string& head) {
    auto request = parse_asset_request(head);
    // A body is never read here; its bytes would be taken for the next request's head if the
    // connection went on.
    if (!request || request->has_body) co_return co_await refuse(c, 400);
    if (request->method != "GET" && request->method != "HEAD")
      co_return co_await refuse(c, 405, "Allow: GET, HEAD\r\n");
    // Another name for this address (a rebound DNS name) or another page's request is refused.
    if (!request->host || *request->host != host_) co_return co_await refuse(c, 403);
    // The header may be absent, and is then not tested.
    if (request->origin && *request->origin != kPageOrigin) co_return co_await refuse(c, 403);
    auto path = asset_target_path(request->target, token_);
    if (!path) co_return co_await refuse(c, 404);
    // Set before the file is looked up: the token alone decides whether the connection is spared
    // from eviction and gets the longer idle time.
    c.trusted = true;

    const std::optional<std::string> range = request->range;
    // The lambda borrows locals of this coroutine, which stay in place because it is suspended
    // until the work is done.
    Served served = co_await base::on_blocking([this, &path, &range] {
      Served s;
      auto allowed = scope_->allowed(*path);
      if (!allowed) return s;
      s.file = open_asset(*allowed);
      if (!s.file) return s;
      s.type = std::string(asset_content_type(*allowed));
      const std::uint64_t size = s.file->size;
      const RangeRequest asked = range ? parse_range(*range, size) : RangeRequest{};
      // The file is kept in this case because the 416 answer has to report its size.
      if (!asked.satisfiable) {
        s.status = 416;
      } else if (asked.range) {
        s.status = 206;
        s.first = asked.range->first;
        s.count = asked.range->last - asked.range->first + 1;
      } else {
        s.status = 200;
        s.count = size;
      }
      return s;
    });
    // Must come before the size is read, since a 404 result has no file.
    if (served.status == 404) co_return co_await refuse(c, 404);
    const std::string size = std::to_string(served.file->size);
    if (served.status == 416) co_return co_await refuse(c, 416, "Content-Range: bytes */" + size + "\r\n");

    std::string out = headers(served.status, served.type, served.count, request->keep_alive);
    // For "bytes=100-199" of a 1000-byte file, first is 100 and count is 100, which gives "bytes
    // 100-199/1000". The count is at least 1 here.
    if (served.status == 206)
      out += "Content-Range: bytes " + std::to_string(served.first) + "-" +
             std::to_string(served.first + served.count - 1) + "/" + size + "\r\n";
    out += "\r\n";
    std::error_code ec;
    co_await asio::async_write(c.socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // HEAD gets the same headers as GET, length included, but no body.
    if (request->method == "HEAD") co_return request->keep_alive;

    const int fd = served.file->fd.get();
    std::string piece;
    std::uint64_t at = served.first;
    std::uint64_t left = served.count;
    // A body of 600000 bytes goes out as 262144, 262144 and 75712. The next piece is read once the
    // last one is written, so a slow player costs one piece of memory.
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      const ssize_t got = co_await base::on_blocking([&fd, &at, &want, &piece] {
        piece.resize(want);
        for (;;) {
          const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          return n;
        }
      });
      // The file shrank or failed under us: the length already sent cannot be kept.
      if (got <= 0) co_return false;
      // A short read is fine: what came is sent, and the next round goes on from there.
      piece.resize(static_cast<std::size_t>(got));
      co_await asio::async_write(c.socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      at += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
    co_return request->keep_alive;
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const AssetScope> scope_;
  // Written in listen() before the accept loop starts and unchanged after, so the strands read
  // them without the lock.
  std::string host_, origin_, token_, base_url_;
  std::atomic<int> open_connections_{0};
  std::mutex mutex_;  // guards the two below
  bool stopped_ = false;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace

// Takes the head without its closing blank line and splits it at newlines, trimming the carriage
// returns. None means the first line is not "METHOD TARGET VERSION" with a known version; header
// lines without a colon are skipped.
std::optional<AssetHttpRequest> parse_asset_request(std::string_view head) {
  AssetHttpRequest request;
  auto end = head.find('\n');
  std::string_view line = trim_spaces(head.substr(0, end));
  head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
  const auto a = line.find(' ');
  const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, a));
  std::string_view target = line.substr(a + 1, b - a - 1);
  const std::string_view version = line.substr(b + 1);
  if (version == "HTTP/1.0")
    request.keep_alive = false;
  else if (version != "HTTP/1.1")
    return std::nullopt;
  // A literal "?" or "#" in a file name must therefore arrive percent-encoded; asset_url_path
  // decodes it later.
  if (auto cut = target.find_first_of("?#"); cut != std::string_view::npos) target = target.substr(0, cut);
  request.target = std::string(target);
  while (!head.empty()) {
    end = head.find('\n');
    line = trim_spaces(head.substr(0, end));
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_spaces(line.substr(0, colon));
    // When one of the stored headers is repeated, the last value stands.
    const std::string value(trim_spaces(line.substr(colon + 1)));
    if (same_ascii_ignoring_case(name, "host"))
      request.host = value;
    else if (same_ascii_ignoring_case(name, "range"))
      request.range = value;
    else if (same_ascii_ignoring_case(name, "origin"))
      request.origin = value;
    else if (same_ascii_ignoring_case(name, "connection")) {
      if (has_token(value, "close")) request.keep_alive = false;
      if (has_token(value, "keep-alive")) request.keep_alive = true;
    } else if (same_ascii_ignoring_case(name, "transfer-encoding") ||
               (same_ascii_ignoring_case(name, "content-length") && value != "0"))
      request.has_body = true;
  }
  return request;
}

// Splits "/TOKEN/home/a%20b.wav" into the token and "/home/a%20b.wav", and returns "/home/a
// b.wav". The slash after the token stays on as the root of the file path.
std::optional<std::string> asset_target_path(std::string_view target, std::string_view token) {
  if (token.empty() || !target.starts_with('/')) return std::nullopt;
  // substr shortens the result for a short target, so the sizes must be compared before
  // sodium_memcmp reads token.size() bytes from both.
  const std::string_view given = target.substr(1, token.size());
  // Compared in constant time, so the token cannot be found byte by byte.
  if (given.size() != token.size() || sodium_memcmp(given.data(), token.data(), token.size()) != 0) return std::nullopt;
  const std::string_view rest = target.substr(1 + token.size());
  if (!rest.starts_with('/') || rest.size() < 2) return std::nullopt;
  return asset_url_path(rest);
}

Result<std::shared_ptr<AssetServer>> AssetServer::start(asio::any_io_executor executor,
                                                        std::shared_ptr<const AssetScope> scope) {
  // A result of 1 means the library was already set up and is accepted.
  if (sodium_init() < 0) return fail("the recordings' server has no random numbers");
  // listen() calls shared_from_this(), so the server must already belong to a shared pointer.
  auto server = std::make_shared<Server>(std::move(executor), std::move(scope));
  if (auto listening = server->listen(); !listening) return fail(listening.error());
  return std::shared_ptr<AssetServer>(std::move(server));
}

}  // namespace stavel::shell
