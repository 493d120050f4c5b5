#include "parse.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stavel/base/paths.hpp"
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
constexpr std::size_t kTailBytes = 16 * 1024;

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

// The most of one diagnostic's text that is kept.
constexpr std::size_t kMessageLimit = 4096;
constexpr std::string_view kMessageCutNote = "\n[The rest of this message is not shown: it is longer than 4 KiB.]";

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

bool is_summary(const LyDiagnostic& d) { return !d.column && d.message.starts_with(kFailedFiles); }

// Collects the run's diagnostics, each once, counting them all but keeping
// only the first `shown_diagnostics_limit` in log order: a score can print a
// million warnings, and the page has no use for more than a screenful. Every
// distinct diagnostic is remembered for the duplicate test, with its file as
// a number, so that the memory a flood takes stays near the size of the log.
class DiagnosticBuilder {
 public:
  explicit DiagnosticBuilder(const std::string& root)
      : base_(base::absolutize(root)), base_folder_(base::parent_or_root(base_)) {}

  void add(const LogLine& head, const std::vector<std::string_view>& continuation) {
    std::optional<std::size_t> excerpt;
    if (head.column && *head.column != 0) excerpt = excerpt_start(continuation, *head.column);
    const bool angle = head.file && is_angle_name(*head.file);

    std::string message;
    bool cut = false;
    const auto append = [&](std::string_view piece) {
      piece = base::trim_blanks(piece);
      if (cut || piece.empty() || piece == "continuing, cross fingers") return;
      if (!message.empty()) message += '\n';
      if (message.size() + piece.size() > kMessageLimit) {
        // A score can print any amount after one warning: the page gets a
        // screenful and a note, cut where a character starts.
        std::size_t keep = kMessageLimit - std::min(message.size(), kMessageLimit);
        while (keep > 0 && keep < piece.size() && is_continuation_byte(piece[keep])) --keep;
        message += piece.substr(0, keep);
        message += kMessageCutNote;
        cut = true;
        return;
      }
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

    const auto file = files_.try_emplace(d.file, static_cast<std::uint32_t>(files_.size())).first->second;
    if (!seen_.insert(Key{file, d.line, d.column, d.severity, d.message}).second) return;
    const bool error = d.severity == Severity::Error;
    if (is_summary(d)) {
      // LilyPond's closing "failed files" line says nothing that the real
      // errors do not; it stays only when nothing else explains the failure.
      summaries_.push_back({ordinal_++, std::move(d)});
      return;
    }
    ++(error ? errors_ : warnings_);
    const std::uint64_t at = ordinal_++;
    if (kept_.size() < shown_diagnostics_limit) {
      kept_.push_back({at, std::move(d)});
    } else if (error && !first_error_) {
      first_error_ = Placed{at, std::move(d)};
    }
  }

  // The diagnostics the outcome carries, its counts and how many it leaves out.
  void finish(CompileOutcome& outcome) {
    const auto is_error = [](const Placed& p) { return p.diagnostic.severity == Severity::Error; };
    std::vector<Placed> list = std::move(kept_);
    std::optional<Placed> first_error = std::move(first_error_);
    std::uint64_t errors = errors_, warnings = warnings_;
    if (errors_ == 0) {
      for (Placed& summary : summaries_) {
        ++(summary.diagnostic.severity == Severity::Error ? errors : warnings);
        list.push_back(std::move(summary));
      }
      std::sort(list.begin(), list.end(), [](const Placed& a, const Placed& b) { return a.at < b.at; });
      if (list.size() > shown_diagnostics_limit) {
        const auto past = list.begin() + static_cast<std::ptrdiff_t>(shown_diagnostics_limit);
        if (const auto e = std::find_if(past, list.end(), is_error); e != list.end()) first_error = std::move(*e);
        list.erase(past, list.end());
      }
    }
    // The first error is what the page leads with: it is kept even when a
    // flood of warnings came before it.
    if (first_error && std::none_of(list.begin(), list.end(), is_error)) list.push_back(std::move(*first_error));

    outcome.error_count = errors;
    outcome.warning_count = warnings;
    outcome.more_diagnostics = errors + warnings - list.size();
    outcome.diagnostics.clear();
    outcome.diagnostics.reserve(list.size());
    for (Placed& p : list) outcome.diagnostics.push_back(std::move(p.diagnostic));
  }

 private:
  struct Key {
    std::uint32_t file;
    std::uint32_t line;
    std::optional<std::uint32_t> column;
    Severity severity;
    std::string message;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = k.file;
      h = h * 1000003u ^ k.line;
      h = h * 1000003u ^ (k.column ? *k.column + 1ull : 0ull);
      h = h * 1000003u ^ static_cast<std::size_t>(k.severity);
      return h * 1000003u ^ std::hash<std::string>{}(k.message);
    }
  };
  struct Placed {
    std::uint64_t at;  // place in log order among the distinct diagnostics
    LyDiagnostic diagnostic;
  };

  std::string base_;
  std::string base_folder_;
  std::unordered_map<std::string, std::uint32_t, base::PathHash, base::PathEqual> files_;
  std::unordered_set<Key, KeyHash> seen_;
  std::uint64_t ordinal_ = 0;
  std::uint64_t errors_ = 0, warnings_ = 0;  // not counting summaries
  std::vector<Placed> kept_;                 // the first ones, summaries aside
  std::optional<Placed> first_error_;        // the first error past them
  std::vector<Placed> summaries_;
};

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

// The last lines of the log without its trailing blanks.
std::string_view last_lines(std::string_view log) {
  const std::string_view trimmed = base::trim_blanks(log);
  if (trimmed.empty()) return {};
  log = log.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - log.data()));
  std::size_t start = log.size();
  for (std::size_t found = 0; found < kTailLines; ++found) {
    const std::size_t nl = start == 0 ? std::string_view::npos : log.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return log;
    start = nl;
  }
  return log.substr(start + 1);
}

// The log's last lines, for a failure that left no error to show; of very
// long lines only their end, so that the page gets a bounded text.
std::string log_tail(std::string_view log) {
  std::string_view tail = last_lines(log);
  if (tail.size() <= kTailBytes) return std::string(tail);
  std::size_t cut = tail.size() - kTailBytes;
  while (cut < tail.size() && is_continuation_byte(tail[cut])) ++cut;
  return "…" + std::string(tail.substr(cut));
}

}  // namespace

std::optional<LogLine> parse_log_line(std::string_view line) {
  // Both patterns need a severity and ": " after it; most lines of a long log
  // are source excerpts without one, and need no regular expression.
  if (line.find("error: ") == std::string_view::npos && line.find("warning: ") == std::string_view::npos)
    return std::nullopt;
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
  builder.finish(outcome);
  if (record.snapshot) map_out_of_snapshot(outcome.diagnostics, *record.snapshot);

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
  if (!outcome.message && record.sandbox_notice) {
    outcome.message = record.message;
    outcome.message_is_notice = true;
  }
  return outcome;
}

}  // namespace stavel::engrave
