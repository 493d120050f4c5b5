#include "parse.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "stavel/base/paths.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "snapshot.hpp"
#include "stavel/base/text.hpp"

namespace stavel::engrave {

namespace {

constexpr const char* kSeverity = "(fatal error|programming error|error|warning)";
// Any character of one line: not a line feed, carriage return or Unicode line
// or paragraph separator.
constexpr const char* kLineChar = R"([^\n\r\x{2028}\x{2029}])";
constexpr std::string_view kFailedFiles = "failed files: ";
constexpr std::size_t kTailLines = 12;
// The most of the tail the page is handed: a line can be any length.
constexpr std::size_t kTailBytes = 4096;

const RE2& unlocated_pattern() {
  static const RE2 re(std::string("^") + kSeverity + ": (" + kLineChar + "*)$");
  return re;
}

const RE2& located_pattern() {
  static const RE2 re(std::string("^(") + kLineChar + "+?):([0-9]+)(?::([0-9]+))?: " + kSeverity + ": (" + kLineChar +
                      "*)$");
  return re;
}

std::string_view view(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

std::uint32_t read_u32(re2::StringPiece digits) {
  std::uint64_t n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(n);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t advance_width(std::size_t width, char c) { return c == '\t' ? (width / 8 + 1) * 8 : width + 1; }

std::size_t display_width(std::string_view line) {
  std::size_t width = 0;
  for (const char c : line)
    if (!is_continuation_byte(c)) width = advance_width(width, c);
  return width;
}

// Byte offset of a 1-based display column within a line; the line's length
// when the column lies past its end.
std::size_t offset_at_column(std::string_view line, std::size_t column) {
  std::size_t offset = 0, width = 0;
  while (offset < line.size() && width + 1 < column) {
    width = advance_width(width, line[offset]);
    ++offset;
    while (offset < line.size() && is_continuation_byte(line[offset])) ++offset;
  }
  return offset;
}

// Line `number` (1-based) of a text split at "\n"; empty past the last one.
std::string_view text_line(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < number; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// `line` is valid UTF-8.
bool begins_with_blanks(std::string_view line, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < line.size(); ++i)
    if (!base::is_trim_blank(base::next_code_point(line, pos))) return false;
  return true;
}

// LilyPond shows the offending source line split at the position: the text
// before it, then blanks of the same width and the rest. The first line of
// that pair, if the continuation holds one.
std::optional<std::size_t> excerpt_start(const std::vector<std::string_view>& lines, std::uint32_t column) {
  const std::size_t before = column - 1;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k)
    if (display_width(lines[k]) == before && begins_with_blanks(lines[k + 1], before)) return k;
  return std::nullopt;
}

// A Scheme port or similar, not a file on disk.
bool is_angle_name(std::string_view file) { return file.size() > 1 && file.front() == '<' && file.back() == '>'; }

std::string number_or_undefined(std::optional<std::uint32_t> n) { return n ? std::to_string(*n) : "undefined"; }

struct DiagnosticHash {
  std::size_t operator()(const LyDiagnostic& d) const {
    std::size_t h = base::PathHash{}(d.file);
    h = h * 1000003u ^ d.line;
    h = h * 1000003u ^ (d.column ? *d.column + 1ull : 0ull);
    h = h * 1000003u ^ static_cast<std::size_t>(d.severity);
    return h * 1000003u ^ std::hash<std::string>{}(d.message);
  }
};

struct DiagnosticEqual {
  bool operator()(const LyDiagnostic& a, const LyDiagnostic& b) const {
    return a.line == b.line && a.column == b.column && a.severity == b.severity && a.message == b.message &&
           base::same_path(a.file, b.file);
  }
};

class DiagnosticBuilder {
 public:
  explicit DiagnosticBuilder(const std::string& root) : base_(base::absolutize(root)), base_folder_(base::parent_or_root(base_)) {}

  void add(const LogLine& head, const std::vector<std::string_view>& continuation) {
    std::optional<std::size_t> excerpt;
    if (head.column && *head.column != 0) excerpt = excerpt_start(continuation, *head.column);
    const bool angle = head.file && is_angle_name(*head.file);

    std::string message;
    const auto append = [&](std::string_view piece) {
      piece = base::trim_blanks(piece);
      if (piece.empty() || piece == "continuing, cross fingers") return;
      if (!message.empty()) message += '\n';
      message += piece;
    };
    append(head.message);
    for (std::size_t k = 0; k < continuation.size(); ++k)
      if (!excerpt || (k != *excerpt && k != *excerpt + 1)) append(continuation[k]);
    if (angle)
      append("(in " + *head.file + ", line " + number_or_undefined(head.line) + ", column " +
             number_or_undefined(head.column) + ")");

    LyDiagnostic d;
    if (!head.file || angle) {
      d.file = base_;
      d.line = 1;
    } else {
      d.file = base::resolve_path(base_folder_, *head.file);
      d.line = std::max<std::uint32_t>(head.line.value_or(1), 1);
      if (head.column) d.column = std::max<std::uint32_t>(*head.column, 1);
    }
    if (head.severity == "warning") {
      d.severity = Severity::Warning;
    } else if (head.severity == "programming error") {
      d.severity = Severity::Warning;
      message = "programming error: " + message;
    }
    d.message = std::move(message);

    if (seen_.insert(d).second) diagnostics_.push_back(std::move(d));
  }

  std::vector<LyDiagnostic> take() { return std::move(diagnostics_); }

 private:
  std::string base_;
  std::string base_folder_;
  std::vector<LyDiagnostic> diagnostics_;
  std::unordered_set<LyDiagnostic, DiagnosticHash, DiagnosticEqual> seen_;
};

bool is_summary(const LyDiagnostic& d) { return !d.column && d.message.starts_with(kFailedFiles); }

// LilyPond's closing "failed files" line says nothing that the real errors
// do not; it stays only when nothing else explains the failure.
void drop_summaries(std::vector<LyDiagnostic>& diagnostics) {
  const bool explained = std::any_of(diagnostics.begin(), diagnostics.end(), [](const LyDiagnostic& d) {
    return d.severity == Severity::Error && !is_summary(d);
  });
  if (explained) std::erase_if(diagnostics, is_summary);
}

void map_out_of_snapshot(std::vector<LyDiagnostic>& diagnostics, const Snapshot& snapshot) {
  for (LyDiagnostic& d : diagnostics) {
    const auto it = snapshot.files.find(base::normalize_path(d.file));
    if (it == snapshot.files.end()) continue;
    const SnapshotFile& copy = it->second;
    if (copy.edits.empty()) {
      d.file = copy.source;
      continue;
    }
    const std::size_t offset = offset_at_column(text_line(copy.copy_text, d.line), d.column.value_or(1));
    SnapshotPosition at = map_snapshot_position(copy, d.line, offset);
    d.file = std::move(at.path);
    d.line = at.line;
    if (d.column) d.column = at.column;
  }
}

// The end of a valid UTF-8 text, at most kTailBytes of it, starting on a
// character.
std::string bounded_tail(std::string_view text) {
  if (text.size() <= kTailBytes) return std::string(text);
  std::size_t start = text.size() - kTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "\u2026" + std::string(text.substr(start));
}

// The log's last lines, for a failure that left no error to show.
std::string log_tail(std::string_view log) {
  const std::string_view trimmed = base::trim_blanks(log);
  if (trimmed.empty()) return {};
  log = log.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - log.data()));
  std::size_t start = log.size();
  for (std::size_t found = 0; found < kTailLines; ++found) {
    const std::size_t nl = start == 0 ? std::string_view::npos : log.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return bounded_tail(log);
    start = nl;
  }
  return bounded_tail(log.substr(start + 1));
}

}  // namespace

std::optional<LogLine> parse_log_line(std::string_view line) {
  const re2::StringPiece input(line.data(), line.size());
  re2::StringPiece g[6];
  if (unlocated_pattern().Match(input, 0, input.size(), RE2::ANCHOR_BOTH, g, 3))
    return LogLine{std::string(view(g[1])), std::string(view(g[2]))};
  if (!located_pattern().Match(input, 0, input.size(), RE2::ANCHOR_BOTH, g, 6)) return std::nullopt;
  LogLine out{std::string(view(g[4])), std::string(view(g[5])), std::string(view(g[1])), read_u32(g[2])};
  if (g[3].data()) out.column = read_u32(g[3]);
  return out;
}

CompileOutcome parse_log(const RunRecord& record) {
  std::string repaired;
  std::string_view log = record.log;
  if (!base::is_valid_utf8(log)) {
    repaired = base::lossy_utf8(log);
    log = repaired;
  }

  DiagnosticBuilder builder(record.root_file);
  std::optional<LogLine> head;
  std::vector<std::string_view> continuation;
  for (std::size_t start = 0; start <= log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    start = end + 1;
    if (auto parsed = parse_log_line(line)) {
      if (head) builder.add(*head, continuation);
      head = std::move(parsed);
      continuation.clear();
    } else if (head) {
      continuation.push_back(line);
    }
  }
  if (head) builder.add(*head, continuation);

  CompileOutcome outcome;
  outcome.diagnostics = builder.take();
  drop_summaries(outcome.diagnostics);
  if (record.snapshot) map_out_of_snapshot(outcome.diagnostics, *record.snapshot);
  for (const LyDiagnostic& d : outcome.diagnostics)
    ++(d.severity == Severity::Error ? outcome.error_count : outcome.warning_count);

  outcome.state = record.success ? CompileState::Ok : CompileState::Failed;
  outcome.root_file = record.root_file;
  outcome.pages = record.page_files;
  outcome.midi = record.midi_files;
  outcome.duration_ms = record.duration_ms;
  if (!record.success && outcome.error_count == 0) {
    std::string tail = log_tail(log);
    if (tail.empty())
      tail = "lilypond exited with code " + (record.exit_status ? std::to_string(*record.exit_status) : "null");
    outcome.message = std::move(tail);
  }
  // The page says it in the status line; acceleration notices stay the record's.
  if (!outcome.message && record.message == kNoSandboxNotice) outcome.message = record.message;
  return outcome;
}

}  // namespace stavel::engrave
