/*
 * Runs a LilyPond program with a small Scheme expression and judges from the two lines it prints
 * whether it is a build in the table below. warm_probe starts the sandboxed child and parse_probe
 * turns its output into a WarmProbe; digest_matches is a separate step that hashes the file the
 * probe names, so a probe alone vouches only for the version. probe_key_of starts no child and
 * builds its key from file metadata and the search path. The failures checked here come back as an
 * empty result or false, without a reason.
 */
#include "warm_probe.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "stavel/base/blocking.hpp"
#include "stavel/base/digest.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/process.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/sandbox.hpp"

namespace stavel::engrave {

namespace {

using namespace std::chrono_literals;

// The order of the output matters: parse_probe takes the first line as the version and the second
// as the module's path. The explicit exit gives the success status it insists on.
constexpr std::string_view kProbeExpression =
    "(begin (display (lilypond-version)) (newline) (display (search-path %load-path \"lily/output-svg.scm\")) "
    "(newline) (primitive-exit 0))";
constexpr auto kProbeLimit = 5000ms;
// Applies to standard output and standard error separately; exactly 16384 bytes still passes.
constexpr std::size_t kProbeOutputLimit = 16384;

// The LilyPond builds that runtime/glyph-cache.scm and runtime/worker.scm
// were written and tested against: the version the build reports and the
// SHA-256 of its lily/output-svg.scm, which the glyph cache reaches into.
struct QualifiedBuild {
  std::string_view version;
  std::string_view output_svg_sha256;
};
constexpr QualifiedBuild kQualifiedBuilds[] = {
    {"2.24.1", "74ee2e3fb9023869adeb688801bbfc9549bdf5ab66593344618836ff20652193"},  // Debian 12
};

// The match is exact, so "2.24.10" does not find "2.24.1". The first hit wins: a second entry with
// the same version and another digest would never be used.
const QualifiedBuild* qualified_build(std::string_view version) {
  for (const QualifiedBuild& build : kQualifiedBuilds)
    if (build.version == version) return &build;
  return nullptr;
}

// Unicode white space (U+0085 included) and U+FEFF off both ends.
std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kNextLine = "\xC2\x85";
  // Taking off a U+0085 can expose further blanks, so this repeats until a pass removes nothing.
  for (;;) {
    std::string_view trimmed = base::trim_blanks(text);
    if (trimmed.starts_with(kNextLine)) trimmed.remove_prefix(kNextLine.size());
    if (trimmed.ends_with(kNextLine)) trimmed.remove_suffix(kNextLine.size());
    if (trimmed.size() == text.size()) return trimmed;
    text = trimmed;
  }
}

std::optional<WarmProbe> parse_probe(const base::ChildOutput& output) {
  if (output.stopped != base::StopReason::None || !output.status.success()) return std::nullopt;
  if (output.out.size() > kProbeOutputLimit || output.err.size() > kProbeOutputLimit) return std::nullopt;
  const std::string text = base::lossy_utf8(output.out);
  std::string_view rest = trim_white(text);
  const std::size_t end_of_first = rest.find('\n');
  if (end_of_first == std::string_view::npos) return std::nullopt;  // no second line
  std::string_view first = rest.substr(0, end_of_first);
  if (first.ends_with('\r')) first.remove_suffix(1);
  rest.remove_prefix(end_of_first + 1);
  std::string_view second = rest.substr(0, rest.find('\n'));
  // When second is shorter than rest, a newline followed it, so the carriage return belongs to the
  // line ending and not to the path.
  if (second.size() < rest.size() && second.ends_with('\r')) second.remove_suffix(1);
  if (!qualified_build(first)) return std::nullopt;
  // Copied, because both views point into the local text.
  return WarmProbe{std::string(first), std::string(second)};
}

}  // namespace

Task<std::optional<WarmProbe>> warm_probe(std::string program, std::string runtime_folder, std::string search_path) {
  const auto ex = co_await asio::this_coro::executor;
  base::ChildSpec spec;
  spec.program = program;
  spec.args = {"--loglevel=ERROR", "-e", std::string(kProbeExpression)};
  spec.env = co_await lilypond_child_environment(program, search_path);
  spec.new_process_group = true;
  SandboxPlan plan;
  const Sandboxed boxed = co_await sandboxed(std::move(spec), search_path, std::move(plan));
  auto child = base::Child::spawn(ex, boxed.spec);
  if (!child) co_return std::nullopt;
  auto output = co_await base::collect_output(*child, kProbeLimit, nullptr);
  if (!output) co_return std::nullopt;
  std::optional<WarmProbe> probe = parse_probe(*output);
  if (!probe) co_return std::nullopt;
  const std::string glyph_cache = base::join_path(runtime_folder, kGlyphCacheScm);
  // stat can block, so it runs through on_blocking. Capturing by reference works because the
  // suspended coroutine keeps glyph_cache alive until the call is done.
  const bool present = co_await base::on_blocking([&glyph_cache] {
    struct stat st;
    return stat(glyph_cache.c_str(), &st) == 0;
  });
  if (!present) co_return std::nullopt;
  co_return probe;
}

// The program's identity with the search path: a new key means a new probe.
std::optional<std::string> probe_key_of(const std::string& program, const std::string& search_path) {
  // Resolves symbolic links, so pointing a link at another build changes the key. The buffer is
  // allocated by realpath and has to be freed here.
  char* resolved = realpath(program.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  const std::string canonical(resolved);
  free(resolved);
  struct stat st;
  if (stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // For example, 1700000000 s and 500000000 ns give 1700000000500 ms.
  const double mtime_ms = double(st.st_mtim.tv_sec) * 1000.0 + double(st.st_mtim.tv_nsec) / 1e6;
  Json key = Json::array();
  key.push_back(base::lossy_utf8(canonical));
  key.push_back(std::uint64_t(st.st_size));
  // JSON has no infinity or NaN, hence the null; times before 1970 count as 0.
  if (std::isfinite(mtime_ms))
    key.push_back(std::max(mtime_ms, 0.0));
  else
    key.push_back(nullptr);
  key.push_back(search_path);
  return base::compact_json(key);
}

bool digest_matches(const WarmProbe& probe) {
  // The probe carries no digest, so the entry is looked up again; an unlisted version gives false
  // before the file is read.
  const QualifiedBuild* build = qualified_build(probe.version);
  if (!build) return false;
  auto bytes = base::read_file_bytes(probe.output_svg);
  return bytes && base::sha256_hex(*bytes) == build->output_svg_sha256;
}

}  // namespace stavel::engrave
