// One running instance per user: the first launch listens on a Unix socket in
// the user's runtime folder; a later launch hands it its arguments and working
// folder and ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stavel/base/result.hpp"
#include "stavel/base/unique_fd.hpp"

namespace stavel::shell {

struct Handover {
  std::vector<std::string> args;  // the later launch's arguments, its program path first
  std::string working_folder;
};

std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(std::string_view bytes);

class SingleInstance {
 public:
  using Callback = std::function<void(Handover)>;
  ~SingleInstance();

  enum class Outcome { first, handed_over };
  // Becomes the listening instance, or hands `mine` to the one that listens.
  // `callback` runs on the guard's own thread for each later launch from the
  // same user.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>> start(const std::string& socket_path,
                                                                           const Handover& mine, Callback callback);

 private:
  SingleInstance(base::UniqueFd fd, std::string path, Callback callback);
  void serve();
  base::UniqueFd fd_;   // the listening socket
  base::PipeFds wake_;  // a byte on it ends the thread
  std::string path_;
  Callback callback_;
  std::thread thread_;
};

// "$XDG_RUNTIME_DIR/stavel-studio/instance", or without a runtime folder
// "$TMPDIR/stavel-studio-UID/instance" (TMPDIR defaulting to /tmp); the
// folder is made with mode 0700 and must belong to this user.
Result<std::optional<std::string>> instance_socket_path();

}  // namespace stavel::shell
