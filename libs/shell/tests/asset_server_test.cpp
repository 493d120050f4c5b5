/*
 * Runs a live asset server on the loopback address and compares whole HTTP answers with the
 * expected ones, after two tests that call the head and target parsers directly. The Served
 * fixture writes a small file tree, admits one folder, starts the server and takes port, host and
 * token from its URLs. Requests built from these go through http_exchange, which reads until the
 * server closes, so a request has to end its connection through a header, a refusal or a limit.
 * The last tests look at sockets: descriptor flags, crowding by idle connections and stopping.
 */
#include "stavel/shell/asset_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "stavel/base/runtime.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::shell {
namespace {

using asio::ip::tcp;

TEST(AssetServer, RequestHeads) {
  // The query is cut from the target, but percent escapes stay in it, since decoding is left to
  // asset_target_path. Header names match in any case, as the lower-case range shows, and the last
  // line needs no CRLF.
  auto r = parse_asset_request(
      "GET /t/a%20b.wav?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nrange: bytes=0-1\r\nOrigin: stavel://localhost\r\n"
      "Connection: Keep-Alive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/t/a%20b.wav");
  EXPECT_EQ(r->host, "127.0.0.1:9");
  EXPECT_EQ(r->range, "bytes=0-1");
  EXPECT_EQ(r->origin, "stavel://localhost");
  EXPECT_TRUE(r->keep_alive);
  EXPECT_FALSE(r->has_body);
  // Without a Connection header, HTTP/1.0 means close. HTTP/1.1 stays open unless the
  // comma-separated list holds close, in any case and at any place: here it comes after TE.
  EXPECT_FALSE(parse_asset_request("GET /t/a.wav HTTP/1.0\r\nHost: h")->keep_alive);
  EXPECT_FALSE(parse_asset_request("GET /t/a.wav HTTP/1.1\r\nconnection: TE, Close")->keep_alive);
  EXPECT_TRUE(parse_asset_request("POST / HTTP/1.1\r\nContent-Length: 3")->has_body);
  EXPECT_TRUE(parse_asset_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked")->has_body);
  for (auto bad : {"", "GET", "GET /", "GET / HTTP/2", "GET / SIP/1.1"}) EXPECT_FALSE(parse_asset_request(bad)) << bad;
}

TEST(AssetServer, TargetsNeedTheTokenAndAPath) {
  const std::string token = "0123456789abcdef";
  // The token is the first segment and is taken off; the rest keeps its leading slash and is
  // decoded, so /m/a%20b.wav becomes /m/a b.wav.
  EXPECT_EQ(asset_target_path("/0123456789abcdef/m/a%20b.wav", token), "/m/a b.wav");
  // In turn: no path, a bare slash, a wrong last character, a token one character short, no slash
  // after the token, no token, no leading slash, and an escape that decodes to a zero byte, which
  // would cut the path short in C file calls.
  for (auto bad : {"/0123456789abcdef", "/0123456789abcdef/", "/0123456789abcdeX/m/a.wav", "/0123456789abcde/m/a.wav",
                   "/0123456789abcdefm/a.wav", "/m/a.wav", "0123456789abcdef/m/a.wav", "/0123456789abcdef/m/%00.wav"})
    EXPECT_FALSE(asset_target_path(bad, token)) << bad;
  EXPECT_FALSE(asset_target_path("//m/a.wav", ""));
}

// One HTTP exchange over a fresh connection; the answer is everything read until the server closes.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  // Throws std::system_error when nobody listens, which StopClosesListening counts on.
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  std::error_code ec;
  // Reads until an error, and the normal one is end of file. The overload with ec keeps that from
  // throwing, so the caller gets whatever had arrived, even after a reset.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// Only stems is admitted. The files in other and in stems/sub exist all the same, so a refusal for
// them comes from the scope and not from a missing file.
struct Served : ::testing::Test {
  void SetUp() override {
    song = dir.write("stems/song.wav", "RIFF0123456789");
    dir.write("stems/sub/deep.wav", "deep");
    dir.write("other/secret.wav", "secret");
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of this
    // .wav would hang its request.
    ASSERT_EQ(mkfifo((dir / "stems/x.wav").c_str(), 0600), 0);
    scope->admit_folder(dir / "stems");
    auto started = AssetServer::start(runtime.executor(), scope);
    ASSERT_TRUE(started) << started.error();
    server = *started;
    const std::string& origin = server->origin();
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    host = origin.substr(7);
    // The base URL is the origin, a slash, the token and a final slash, so this leaves the token
    // with that last slash, which pop_back takes off.
    token = server->base_url().substr(origin.size() + 1);
    token.pop_back();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp and after a test that reset the pointer,
    // so server can be null here.
    if (server) server->stop();
  }
  // The extra headers must be whole lines with their own CRLF, because the blank line that ends
  // the head is appended right behind them.
  std::string get(const std::string& target, const std::string& more = "", const std::string& method = "GET") {
    return http_exchange(
        port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + more + "\r\n");
  }
  std::string url(const std::string& path) { return "/" + token + path; }

  testing::TempDir dir;
  std::string song;
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
  // Declared before server, so it is destroyed after it: the server was started on this runtime's
  // executor.
  base::Runtime runtime{2};
  std::shared_ptr<AssetServer> server;
  std::uint16_t port = 0;
  std::string host, token;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Wrong token, file out of scope, folder, FIFO and missing file all get the same 404 and body, so
// an answer does not tell whether a file exists.
TEST_F(Served, OnlyAdmittedFilesUnderTheToken) {
  EXPECT_EQ(token.size(), 64u);
  const std::string stems = dir / "stems";
  // The song is 14 bytes, RIFF0123456789. Ranges count from 0 and include both ends: 4-7 gives
  // 0123, 10- gives 6789, -3 gives the last three bytes, and 20- begins past the end and gets 416.
  struct Case {
    std::string target, more, method, status, body;
  } cases[] = {
      {url(song), "", "GET", "HTTP/1.1 200 OK", "RIFF0123456789"},
      {url(song), "Range: bytes=4-7\r\n", "GET", "HTTP/1.1 206 Partial Content", "0123"},
      {url(song), "Range: bytes=10-\r\n", "GET", "HTTP/1.1 206 Partial Content", "6789"},
      {url(song), "Range: bytes=-3\r\n", "GET", "HTTP/1.1 206 Partial Content", "789"},
      {url(song), "Range: bytes=20-\r\n", "GET", "HTTP/1.1 416 Range Not Satisfiable", "Range Not Satisfiable\n"},
      {url(song), "", "HEAD", "HTTP/1.1 200 OK", ""},
      {url(song), "Origin: stavel://localhost\r\n", "GET", "HTTP/1.1 200 OK", "RIFF0123456789"},
      {url(song), "Origin: http://evil.example\r\n", "GET", "HTTP/1.1 403 Forbidden", "Forbidden\n"},
      {url(song), "", "POST", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"/" + std::string(64, '0') + song, "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {song, "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {url(stems + "/x.wav"), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},  // a FIFO, at once
      {url(stems), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},             // no listing
      {url(stems + "/sub/deep.wav"), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {url(stems + "/../other/secret.wav"), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {url(stems + "/%2E%2E/other/secret.wav"), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {url(stems + "/gone.wav"), "", "GET", "HTTP/1.1 404 Not Found", "Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.more);
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = get(c.target, c.more, c.method);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
  }
  const std::string ranged = get(url(song), "Range: bytes=4-7\r\n");
  // The number after the slash is the full size. When no range can be served, a star takes the
  // place of the span.
  EXPECT_NE(ranged.find("\r\nContent-Range: bytes 4-7/14\r\n"), std::string::npos) << ranged;
  EXPECT_NE(ranged.find("\r\nContent-Type: audio/wav\r\n"), std::string::npos) << ranged;
  // HEAD sends no body but still announces the length that GET would send.
  EXPECT_NE(get(url(song), "", "HEAD").find("\r\nContent-Length: 14\r\n"), std::string::npos);
  EXPECT_NE(get(url(song), "Range: bytes=20-\r\n").find("\r\nContent-Range: bytes */14\r\n"), std::string::npos);
}

TEST_F(Served, RefusesOtherHostNames) {
  for (const std::string& other :
       {"localhost:" + std::to_string(port), std::string("rebound.example"), std::string()}) {
    const std::string answer =
        http_exchange(port, "GET " + url(song) + " HTTP/1.1\r\nHost: " + other + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << other;
  }
  EXPECT_EQ(status_line(http_exchange(port, "GET " + url(song) + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
}

TEST_F(Served, KeepsTheConnectionForTheNextRequest) {
  // Both requests are written at once, so bytes of the second may arrive along with the first head
  // and must be kept for the next round. Only the second asks to close, which ends the exchange.
  const std::string one = "GET " + url(song) + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-3\r\n\r\n";
  const std::string two = "GET " + url(song) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const std::string answer = http_exchange(port, one + two);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 206 Partial Content");
  const auto second = answer.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_EQ(answer.substr(second).substr(answer.substr(second).find("\r\n\r\n") + 4), "RIFF0123456789");
}

TEST_F(Served, ALargeFileComesWholeInPieces) {
  // The odd 17 bytes make the size no multiple of any power of two, so a last piece shorter than
  // the others has to come through as well.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The i / 1000 term shifts the letters every thousand bytes, so the pattern repeats only after
  // 26000 bytes instead of 26, and a lost, doubled or swapped piece is likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  // Written after the folder was admitted: files added later are served too.
  const std::string path = dir.write("stems/big.wav", big);
  EXPECT_EQ(body_of(get(url(path))), big);
  EXPECT_EQ(body_of(get(url(path), "Range: bytes=1000000-\r\n")), big.substr(1000000));
}

TEST_F(Served, AnOverlongHeadClosesTheConnection) {
  // No blank line ever ends this head. The server has to stop reading at some limit and close
  // without an answer.
  const std::string answer =
      http_exchange(port, "GET " + url(song) + " HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(20000, 'x'));
  EXPECT_EQ(answer, "");
}

// A program started meanwhile (WebKit's) must not inherit the port and hold
// it after stop().
TEST_F(Served, ItsSocketsAreClosedOnExec) {
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Lists this process's descriptors bound to the server's port. An accepted socket shares the
  // port of the listening one, while the client's own end has another local port and is left out.
  auto server_sockets = [&] {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(e.path().filename().string());
      sockaddr_in address{};
      socklen_t size = sizeof address;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
          ntohs(address.sin_port) == port)
        fds.push_back(fd);
    }
    return fds;
  };
  // The listening socket and, once taken, the accepted one.
  std::vector<int> fds;
  // The accept happens on a runtime thread, so poll for up to about two seconds.
  for (int i = 0; i < 200 && fds.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = server_sockets();
  }
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

// Another local user's connections, idle or sending half a request, never
// keep the players out: a request with the token is served at once, and the
// others are closed within a couple of seconds.
TEST_F(Served, IdleConnectionsCannotLockThePlayersOut) {
  asio::io_context io;
  std::vector<tcp::socket> others;
  for (int i = 0; i < 80; ++i) {
    others.emplace_back(io);
    others.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const timeval most{10, 0};
    setsockopt(others.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most);
    // Odd connections send the start of a request line with ten characters of the token, even ones
    // send nothing; no head is ever complete.
    if (i % 2) asio::write(others.back(), asio::buffer("GET /" + token.substr(0, 10)));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body_of(get(url(song))), "RIFF0123456789") << i;
  EXPECT_EQ(status_line(get(url(song), "", "HEAD")), "HTTP/1.1 200 OK");
  // Closed by the server (a read that timed out after 10 s fails otherwise).
  for (auto& other : others) {
    std::string got;
    std::error_code ec;
    asio::read(other, asio::dynamic_buffer(got), ec);
    // A close with unread bytes still pending reaches the other end as a reset instead of an end
    // of file, so both count as closed.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(got, "");
  }
}

TEST_F(Served, StopClosesListening) {
  server->stop();
  server.reset();
  // Give the posted close a moment, then a new connection finds nobody listening.
  bool refused = false;
  // An attempt that still connects is simply repeated, up to 100 times; the exception from
  // http_exchange is the sign that the port is closed.
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      http_exchange(port, "GET / HTTP/1.1\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace stavel::shell
