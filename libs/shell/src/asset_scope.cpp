/*
 * Decides which local files the page may be given and reads them, whole or by range. A request's
 * path is decoded by asset_url_path, then AssetScope::allowed turns it into a canonical path, and
 * that result is what open_asset or read_asset should get, since neither looks at the scope. The
 * admitted lists sit behind a lock.
 */
#include "stavel/shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "stavel/base/fs.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"

namespace stavel::shell {

namespace {

// realpath looks at the disk, so a path that does not exist gives none. It allocates the result,
// which is copied and then freed here.
std::optional<std::string> canonical(std::string_view path) {
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

void AssetScope::admit_folder(std::string_view folder) {
  // A folder that cannot be resolved yet is kept in its normalised spelling, and matches later if
  // the real path turns out to be the same text.
  std::string path = canonical(folder).value_or(base::normalize_path(folder));
  admitted_.with([&](Admitted& a) { a.folders.push_back(std::move(path)); });
}

void AssetScope::admit_file(std::string_view file) {
  std::string path = canonical(file).value_or(base::normalize_path(file));
  admitted_.with([&](Admitted& a) { a.files.push_back(std::move(path)); });
}

std::optional<std::string> AssetScope::allowed(std::string_view path) const {
  // Canonical first: "..", "." and links cannot lead out of an admitted folder.
  auto real = canonical(path);
  if (!real) return std::nullopt;
  auto parent = base::parent_path(*real);
  bool ok = admitted_.with([&](const Admitted& a) {
    for (const auto& f : a.files)
      if (f == *real) return true;
    // Just the direct parent is compared: admitting "/a" allows "/a/x.wav" but not "/a/b/x.wav".
    if (parent)
      for (const auto& d : a.folders)
        if (d == *parent) return true;
    return false;
  });
  if (!ok) return std::nullopt;
  // The resolved path is returned, so the caller opens the path that was compared and not the
  // spelling it was asked for.
  return real;
}

std::optional<std::string> asset_url_path(std::string_view url_path) {
  auto path = base::percent_decode(url_path);
  // Tested after decoding, because "%00" becomes a NUL there and would cut the path short in the C
  // calls.
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// An empty result means "send the whole file"; satisfiable = false means 416. With size 1000,
// "bytes=-200" gives 800-999, "bytes=900-5000" gives 900-999, and "bytes=1000-" cannot be
// satisfied.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {};
  std::string_view spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return {};  // several ranges: send the whole
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // the last N bytes
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {std::nullopt, false};
    std::uint64_t count = std::min(*n, size);
    return {ByteRange{size - count, size - 1}, true};
  }
  auto first = number(a);
  if (!first) return {};
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return {std::nullopt, false};
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return {};
    last = std::min(*l, size - 1);
  }
  return {ByteRange{*first, last}, true};
}

std::optional<OpenAsset> open_asset(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is then checked on
  // the descriptor itself, and the flag is cleared for regular files.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return OpenAsset{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".wav", "audio/wav"}, {".mp3", "audio/mpeg"}, {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"}, {".mid", "audio/midi"}, {".png", "image/png"},   {".jpg", "image/jpeg"}};
  const std::string lower = base::lowercase(path);
  for (const auto& [ext, type] : types)
    if (std::string_view(lower).ends_with(ext)) return type;
  return "application/octet-stream";
}

AssetAnswer read_asset(const std::string& path, std::optional<std::string_view> range_header) {
  AssetAnswer answer;
  auto opened = open_asset(path);
  if (!opened) {
    answer.status = 404;
    return answer;
  }
  base::UniqueFd fd = std::move(opened->fd);
  const std::uint64_t size = opened->size;
  answer.size = size;
  const RangeRequest range = range_header ? parse_range(*range_header, size) : RangeRequest{};
  if (!range.satisfiable) {
    answer.status = 416;
    return answer;
  }
  std::uint64_t first = 0, count = size;
  if (range.range) {
    answer.status = 206;
    first = range.range->first;
    count = range.range->last - first + 1;
    // An open-ended range is answered in pieces, so seeking never reads the
    // whole file; no piece is longer than the limit.
    constexpr std::uint64_t piece = 8u << 20;
    // For a 20 MiB file "bytes=0-" yields the first 8388608 bytes, so the end of the answer
    // follows from `first` and the length of `bytes`, not from the header.
    count = std::min<std::uint64_t>(count, range_header->ends_with("-") ? piece : base::kReadLimit);
  } else if (size > base::kReadLimit) {
    // Too large for memory: the caller gets the open descriptor and `bytes` stays empty.
    answer.stream = std::move(fd);
    return answer;
  }
  answer.first = first;
  answer.bytes.resize(static_cast<std::size_t>(count));
  std::size_t done = 0;
  while (done < answer.bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), answer.bytes.data() + done, answer.bytes.size() - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The file may have shrunk since its size was taken, so the answer keeps what was really read.
  answer.bytes.resize(done);
  return answer;
}

}  // namespace stavel::shell
