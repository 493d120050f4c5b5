// The asset scope over loopback HTTP, for the page's <audio> players.
//
// WebKitGTK's media player loads only http(s), blob, data and file URLs (its
// GStreamer source knows no other scheme), so a recording cannot play from the
// asset scheme. This server hands the same files to it: it listens on
// 127.0.0.1 only, every URL path begins with a random token made for this run
// (other local users and web pages cannot guess it), the Host header must
// name the bound address (no DNS rebinding), and it serves only what the
// asset scope admits, as the scheme does: regular files, opened without
// blocking on the blocking pool, sent in bounded pieces, ranges honoured, no
// listings. A connection that has not sent a whole request with the token
// within 2 s is closed, and a full server makes room for a new connection by
// closing the oldest one that has not: no one can keep the players out.
//
// URLs: http://127.0.0.1:{port}/{token}/{percent-encoded absolute path
// without its leading slash}. GET and HEAD; one range per request.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stavel/base/result.hpp"
#include "stavel/shell/asset_scope.hpp"

namespace stavel::shell {

// One request's head, as far as the server reads it.
struct AssetHttpRequest {
  std::string method;
  std::string target;  // the path part, without query or fragment
  std::optional<std::string> host;
  std::optional<std::string> range;
  std::optional<std::string> origin;
  bool keep_alive = true;
  bool has_body = false;
};
// Reads a request head (up to and without the blank line); nothing when it
// is not HTTP/1.x.
std::optional<AssetHttpRequest> parse_asset_request(std::string_view head);

// The file path that a target names under `token`, or nothing.
std::optional<std::string> asset_target_path(std::string_view target, std::string_view token);

class AssetServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks; the connections run
  // on `executor`'s threads.
  static Result<std::shared_ptr<AssetServer>> start(asio::any_io_executor executor,
                                                    std::shared_ptr<const AssetScope> scope);
  virtual ~AssetServer() = default;
  // "http://127.0.0.1:{port}"
  virtual const std::string& origin() const = 0;
  // origin() + "/{token}/": a file's URL is this followed by its encoded path.
  virtual const std::string& base_url() const = 0;
  // Stops listening and closes every connection. Any thread.
  virtual void stop() = 0;
};

}  // namespace stavel::shell
