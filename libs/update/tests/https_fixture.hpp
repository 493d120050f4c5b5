// A loopback HTTPS server for update tests: a test CA and a certificate for
// 127.0.0.1 made with openssl in a temporary folder, `openssl s_server -WWW`
// serving that folder's files, and a minisign test key from the sign tool.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "stavel/update/updater.hpp"

extern char** environ;

namespace stavel::update::testing {

namespace fs = std::filesystem;

// Returns what the command writes to standard output and throws if it ends with a nonzero status.
// The text goes through the shell, so callers must quote what the shell would otherwise split.
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// The temporary stream closes at the end of the statement, so other processes can read the text
// when this returns.
inline void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns up to two openssl processes that share one certificate: one serves files from www() for the
// object's whole life, the other starts with the first redirect(). The folder must be an absolute
// path without spaces, because it goes unquoted into a shell command and the servers run in
// another working folder.
class HttpsServer {
 public:
  explicit HttpsServer(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "www");
    auto d = dir_.string();
    run_output("cd " + d +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
               "-subj '/CN=Stavel Test CA' 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout server.key "
               "-out server.csr -subj '/CN=127.0.0.1' 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
               "-days 2 -extfile ext 2>&1");
    files_ = start("-WWW", dir_ / "www", dir_ / "server.log");
  }
  ~HttpsServer() {
    // The test on pid matters, as kill with -1 would signal every process the user may signal.
    // waitpid reaps the child so that no zombie stays.
    for (pid_t pid : {files_.pid, answers_.pid})
      if (pid > 0) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& file) const { return "https://127.0.0.1:" + files_.port + "/" + file; }
  fs::path www() const { return dir_ / "www"; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // An address on the same certificate that answers with a 302 to `location`.
  std::string redirect(const std::string& name, const std::string& location) {
    // A pid of -1 means not started yet; later calls reuse the running server and only add a file.
    if (answers_.pid < 0) {
      fs::create_directories(dir_ / "answers");
      answers_ = start("-HTTP", dir_ / "answers", dir_ / "answers.log");
    }
    // -HTTP sends the file as the whole response, headers included.
    write_text(dir_ / "answers" / name,
               "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    return "https://127.0.0.1:" + answers_.port + "/" + name;
  }

 private:
  struct Process {
    pid_t pid = -1;
    std::string port;
  };

  // `openssl s_server` serving `folder` in `mode`; it names its port once it listens.
  Process start(const char* mode, const fs::path& folder, const fs::path& log_path) {
    auto log = log_path.string();
    std::string cert = (dir_ / "server.pem").string(), key = (dir_ / "server.key").string();
    // Port 0 lets the system pick a free port, so several servers can run at once.
    const char* argv[] = {"openssl", "s_server",   "-accept", "127.0.0.1:0", mode,
                          "-cert",   cert.c_str(), "-key",    key.c_str(),   nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The file actions run in the child in this order, so a relative log path would start from the
    // served folder.
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Process p;
    int spawned = posix_spawnp(&p.pid, "openssl", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) throw std::runtime_error("cannot start openssl s_server");
    // Polls the log every 10 ms, for about 10 seconds at most.
    for (int i = 0; i < 1000 && p.port.empty(); ++i) {
      auto text = read_text(log);
      if (auto at = text.find("ACCEPT "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        auto line = text.substr(at, text.find('\n', at) - at);
        p.port = line.substr(line.rfind(':') + 1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (p.port.empty()) throw std::runtime_error("openssl s_server did not start: " + read_text(log));
    return p;
  }

  fs::path dir_;
  Process files_, answers_;
};
// A loopback port that accepts connections and never answers.
class SilentServer {
 public:
  // Nothing here calls accept: the kernel completes the TCP connection from the listen queue, so a
  // client connects and then waits for a TLS answer that does not come.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address starts with port 0, so bind picks a free one and getsockname reads it back for
    // url().
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dist/latest.json"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A minisign key pair of the sign tool; `public_key` as the build setting has it.
struct TestKey {
  fs::path dir;
  std::string public_key;
  TestKey(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    public_key = run_output(std::string(STAVEL_SIGN_TOOL) + " keygen " + dir.string());
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  }
  // The comment stands in single quotes, so it must hold none itself; the path is unquoted and
  // must have no spaces.
  std::string sign(const fs::path& file, const std::string& comment) const {
    return run_output(std::string(STAVEL_SIGN_TOOL) + " sign " + dir.string() + " " + file.string() + " '" + comment +
                      "'");
  }
};

inline std::string feed_json(const std::string& version, const std::string& notes, const std::string& url,
                             const std::string& signature) {
  // A signature spans several lines, and JSON allows no raw line feed inside a string. The version
  // and the url are inserted as they are, so they must need no escaping.
  auto esc = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
        continue;
      }
      if (c == '\t') {
        o += "\\t";
        continue;
      }
      o += c;
    }
    return o;
  };
  return "{\"version\":\"" + version + "\",\"notes\":\"" + esc(notes) +
         "\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"" + esc(signature) + "\"}}}";
}

// Serves `feed` as `name` and gives settings for the running 0.2.0 in `root`
// that read it through the test CA.
inline UpdaterSettings served_feed(const HttpsServer& server, const TestKey& key, const std::string& name,
                                   const std::string& feed, const fs::path& root) {
  write_text(server.www() / name, feed);
  UpdaterSettings s;
  s.endpoints = {server.url(name)};
  s.pubkey = key.public_key;
  s.current_version = "0.2.0";
  s.install_root = root;
  // Feed and download are fetched separately, so each set of limits needs the test CA.
  s.feed_limits.ca_file = s.download_limits.ca_file = server.ca_file();
  return s;
}

// A bundle: an install folder holding the program (a script printing its version).
inline fs::path make_bundle(const fs::path& dir, const std::string& version) {
  auto folder = dir / ("bundle-" + version);
  fs::create_directories(folder);
  write_text(folder / "stavel-studio", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(folder / "stavel-studio", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  write_text(folder / "version.txt", version);
  auto archive = dir / ("stavel-studio-" + version + ".tar.gz");
  // With -C and the dot the members are named ./stavel-studio and so on, without the bundle
  // folder's name in front.
  run_output("tar -czf " + archive.string() + " -C " + folder.string() + " .");
  return archive;
}

}  // namespace stavel::update::testing
