/*
 * Runs one blocking HTTPS download through libcurl and streams the body to a callback. `fetch`
 * keeps a `Transfer` on its stack while libcurl calls `on_data` for each piece, which counts it,
 * passes it to the sink and records why it stopped. Those flags and the curl code then become one
 * error text.
 */
#include "stavel/update/fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace stavel::update {
namespace {

// Tells the two deliberate aborts apart: libcurl reports both as the same write error, so the
// reason has to travel here.
struct Transfer {
  const std::function<bool(std::string_view)>* sink;
  std::size_t limit;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The piece that would cross the limit is refused whole, before the sink sees it: at a limit of
  // 1000 with 900 received, 100 more pass and 101 stop.
  if (t->received + n > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (!(*t->sink)(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// Rounds down: 1,048,575 bytes read "1023 KB", 1,048,576 read "1 MB".
std::string megabytes(std::size_t bytes) {
  if (bytes < (1 << 20)) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes >> 20) + " MB";
}

}  // namespace

Result<Unit> fetch(const std::string& url, const FetchLimits& limits,
                   const std::function<bool(std::string_view)>& sink) {
  if (!url.starts_with("https://")) return fail(kInsecureEndpointText);
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("The update download could not be started.");
  Transfer t{&sink, limits.bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to plain http ends in CURLE_UNSUPPORTED_PROTOCOL, which gets the same text as a bad
  // endpoint below.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time.count()));
  // Refuses by the announced length before the body arrives; `on_data` covers responses that
  // announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.bytes));
  // Without this libcurl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without this the body of a 404 page would reach the sink as if it were the download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return Unit{};
  // The flags come before the curl codes, or an abort by `on_data` would be reported as an
  // unreachable server.
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail("The update server sent more than the " + megabytes(limits.bytes) + " the updater accepts.");
  if (t.stopped) return fail("The update download could not be written.");
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return fail(kInsecureEndpointText);
  if (code == CURLE_OPERATION_TIMEDOUT)
    return fail("The update server did not answer within " + std::to_string(limits.time.count() / 1000) + " s.");
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return fail("The update server answered with HTTP status " + std::to_string(status) + ".");
  }
  // The buffer stays empty when libcurl has no detail to add.
  std::string why = error[0] ? error : curl_easy_strerror(code);
  return fail("The update server could not be reached: " + why + ".");
}

Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  auto done = fetch(url, limits, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!done) return fail(std::move(done).error());
  return body;
}

}  // namespace stavel::update
