/*
 * Copies a score and the files it includes into a work folder, preferring unsaved editor texts to
 * the disk, and leads positions in the copies back to the sources. snapshot_sources recurses
 * through literal includes, records each rewritten include as an edit, and keeps both texts and
 * the edits in the context's Snapshot, keyed by copy path. translate_links later looks up the copy
 * a link names there, and map_snapshot_position undoes the edits to find the place in the source.
 */
#include "snapshot.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/json.hpp"
#include "stavel/engrave/point_and_click.hpp"
#include "stavel/engrave/root_file.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {

namespace {

using SnapshotResult = Result<std::string, CompileError>;

const re2::RE2& scheme_include_pattern() {
  static const re2::RE2 re(R"(ly:(?:parser-include-string|parser-include-file|parse-file)\b)");
  return re;
}

// Byte-wise, so that a page with stray bytes still has its links found.
const re2::RE2& link_pattern() {
  static const re2::RE2 re(R"(textedit://([^"<>]+):(\d+):(\d+):(\d+))", [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return options;
  }());
  return re;
}

std::string refusal(std::string_view head, const std::string& path) {
  return std::string(head) + base::lossy_utf8(path) + ". Use literal include paths for unsaved preview.";
}

// The first search folder in which `name` is an editor text or a regular file.
std::optional<std::string> choose_include(const std::vector<std::string>& folders, const std::string& name,
                                          const base::PathTextMap& unsaved) {
  for (const std::string& folder : folders) {
    std::string candidate = base::resolve_path(folder, name);
    if (unsaved.contains(candidate) || existing_source_file_now(candidate)) return candidate;
  }
  return std::nullopt;
}

base::IoResult<Unit> write_copy(const std::string& copy, const std::string& text) {
  if (auto made = base::create_folders(base::parent_or_root(copy)); !made) return made;
  return base::write_file_bytes(copy, text);
}

// Reads decimal digits and stops at SIZE_MAX where the number would overflow. Other bytes are not
// checked for: the callers pass groups that matched \d+.
std::size_t read_number(std::string_view digits) {
  std::size_t n = 0;
  for (const char c : digits) {
    const std::size_t d = static_cast<std::size_t>(c - '0');
    if (n > (SIZE_MAX - d) / 10) return SIZE_MAX;
    n = n * 10 + d;
  }
  return n;
}

// The byte offset of character `chars` in line `line` (from 1) of `text`;
// the line's length when it is shorter, 0 past the last line.
std::size_t line_byte_offset(std::string_view text, std::size_t line, std::size_t chars) {
  if (line == 0) return 0;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return 0;
    start = nl + 1;
  }
  // On a last line without a newline, find gives npos, the largest value, and min turns it into
  // the text's size.
  const std::size_t end = std::min(text.find('\n', start), text.size());
  std::size_t pos = start;
  // Steps by code point, as links count characters while edits count bytes: two characters into a
  // line that starts with é= is byte offset 3.
  for (std::size_t n = 0; n < chars && pos < end; ++n) base::next_code_point(text, pos);
  return std::min(pos, end) - start;
}

// The groups are 1 path, 2 line, 3 characters and 4 column. A path that cannot be decoded or names
// no copy leaves the link as it was, and a file without edits only has its path swapped. Otherwise
// line and characters become a byte offset in the copy, which is mapped to the source; group 4 is
// dropped, since the column is counted anew there.
std::string translate_link(std::string_view link, const re2::StringPiece* groups, const Snapshot& snapshot) {
  const auto group = [groups](int i) { return std::string_view(groups[i].data(), groups[i].size()); };
  const auto path = base::percent_decode(group(1));
  if (!path) return std::string(link);
  const auto found = snapshot.files.find(base::normalize_path(*path));
  if (found == snapshot.files.end()) return std::string(link);
  const SnapshotFile& file = found->second;
  std::string out = "textedit://" + file.source_link + ":";
  if (file.edits.empty()) {
    out.append(group(2)).append(":").append(group(3)).append(":").append(group(4));
    return out;
  }
  const std::size_t line = read_number(group(2));
  const SnapshotPosition at =
      map_snapshot_position(file, line, line_byte_offset(file.copy_text, line, read_number(group(3))));
  out += std::to_string(at.line) + ":" + std::to_string(at.chars) + ":" + std::to_string(at.column);
  return out;
}

}  // namespace

std::string source_link(std::string_view path) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : base::lossy_utf8(path)) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside
    // hex; unsigned, 0xC3 gives %c3.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == ':' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Task<SnapshotResult> snapshot_sources(std::string path, SnapshotContext& context) {
  const std::string source = base::absolutize(path);
  const std::string canonical = co_await base::on_blocking([&source] { return canonical_or_absolute(source); });
  // Each file is copied once: a file included twice is shared, and cycles end.
  if (auto it = context.written.find(canonical); it != context.written.end()) co_return it->second;

  std::string text;
  // An editor text under the very path asked for wins over one that merely leads to the same file;
  // the disk comes last.
  if (auto it = context.unsaved.find(source); it != context.unsaved.end()) {
    text = it->second;
  } else if (auto it = context.unsaved_canonical.find(canonical); it != context.unsaved_canonical.end()) {
    text = it->second;
  } else {
    CO_TRY(text, co_await base::blocking_io([&source] { return read_source_text(source); }));
  }

  // The count of files so far names a folder for each copy, 0 for the root and then 1, 2 and so
  // on, so two sources with the same file name do not overwrite each other.
  const std::string copy =
      base::join_path(base::join_path(context.sources, std::to_string(context.written.size())), file_name_text(source));
  // Entered before the includes are followed. When a.ly includes b.ly and b.ly includes a.ly, the
  // inner call finds this entry and returns the path of a copy that is yet to be written; entered
  // after the loop, the recursion would not end.
  context.written.insert_or_assign(canonical, copy);
  context.snapshot.texts.insert_or_assign(source, text);

  std::vector<std::string> folders{base::parent_or_root(source)};
  folders.insert(folders.end(), context.include_dirs.begin(), context.include_dirs.end());
  std::vector<SnapshotEdit> edits;
  for (const IncludeRef& ref : scan_includes(text)) {
    if (!ref.target) co_return fail(CompileError::refused(refusal("Cannot snapshot a computed \\include in ", source)));
    const auto chosen =
        co_await base::on_blocking([&] { return choose_include(folders, *ref.target, context.unsaved); });
    if (!chosen) continue;  // names nothing: left for LilyPond to report
    CO_TRY(const std::string included, co_await snapshot_sources(*chosen, context));
    SnapshotEdit edit{.start = ref.start, .end = ref.end};
    base::append_json_string(edit.text, base::lossy_utf8(included));
    edits.push_back(std::move(edit));
  }
  // A plain search that does not parse the text, so one of these names refuses the snapshot
  // wherever it stands, a comment included.
  if (re2::RE2::PartialMatch(text, scheme_include_pattern()))
    co_return fail(CompileError::refused(refusal("Cannot snapshot Scheme-generated includes in ", source)));

  std::string copy_text = text;
  // From the last edit to the first, because start and end are offsets in the original text and a
  // replacement moves everything behind it.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) copy_text.replace(it->start, it->end - it->start, it->text);
  CO_TRY_OK(co_await base::blocking_io([&] { return write_copy(copy, copy_text); }));

  context.snapshot.files.insert_or_assign(
      copy, SnapshotFile{source, source_link(source), std::move(text), std::move(copy_text), std::move(edits)});
  co_return copy;
}

std::string translate_links(std::string_view page, const Snapshot& snapshot) {
  const re2::RE2& re = link_pattern();
  std::string out;
  out.reserve(page.size());
  re2::StringPiece groups[5];
  std::size_t pos = 0;
  while (pos < page.size() && re.Match(page, pos, page.size(), re2::RE2::UNANCHORED, groups, 5)) {
    // The groups point into page itself, so the difference of the two pointers is the offset of
    // the match.
    const auto start = static_cast<std::size_t>(groups[0].data() - page.data());
    out.append(page.substr(pos, start - pos));
    out += translate_link(std::string_view(groups[0].data(), groups[0].size()), groups, snapshot);
    pos = start + groups[0].size();
  }
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

// Walks the edits while shift holds how many bytes the copy has gained so far. Say source bytes 9
// to 16 were replaced by 20 bytes: copy offset 12 lies inside the new text and maps to 9, where
// the edit starts; offset 30 lies behind it, shift is 20 - 7 = 13, and it maps to 17. This needs
// the edits in ascending order without overlap.
SnapshotPosition map_snapshot_position(const SnapshotFile& file, std::size_t line, std::size_t offset) {
  const std::string& copy = file.copy_text;
  // Start of line `line` in the copy; past the last line, the end plus one.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = copy.find('\n', start);
    if (nl == std::string::npos) {
      start = copy.size() + 1;
      break;
    }
    start = nl + 1;
  }
  const std::size_t at = start + offset;

  std::size_t mapped = 0;
  bool stopped = false;
  // Signed, since a copy's path can be shorter than the text it replaced.
  std::ptrdiff_t shift = 0;
  for (const SnapshotEdit& edit : file.edits) {
    const std::ptrdiff_t edit_start = static_cast<std::ptrdiff_t>(edit.start) + shift;
    const auto pos = static_cast<std::ptrdiff_t>(at);
    if (pos < edit_start) break;
    if (pos < edit_start + static_cast<std::ptrdiff_t>(edit.text.size())) {
      mapped = edit.start;
      stopped = true;
      break;
    }
    shift += static_cast<std::ptrdiff_t>(edit.text.size()) - static_cast<std::ptrdiff_t>(edit.end - edit.start);
  }
  const std::string& source = file.source_text;
  if (!stopped) {
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(at) - shift;
    mapped = back < 0 ? 0 : static_cast<std::size_t>(back);
  }
  // Held to the source's end, then moved back from a UTF-8 continuation byte to the start of its
  // character.
  mapped = std::min(mapped, source.size());
  while (mapped > 0 && mapped < source.size() && (static_cast<unsigned char>(source[mapped]) & 0xC0) == 0x80) --mapped;

  SnapshotPosition out;
  out.path = file.source;
  // The search starts one byte before the position, so a newline at the position still belongs to
  // the line it ends. At 0 there is no byte before, and the next line ignores the result.
  const std::size_t line_start = source.rfind('\n', mapped == 0 ? std::string::npos : mapped - 1);
  const std::size_t first = (mapped == 0 || line_start == std::string::npos) ? 0 : line_start + 1;
  out.line = 1 + static_cast<std::uint32_t>(std::count(source.begin(), source.begin() + first, '\n'));
  std::uint32_t chars = 0, width = 0;
  // Continuation bytes are skipped, so a character counts once however many bytes it has. A tab
  // moves width to the next multiple of 8: 3 becomes 8, and 8 becomes 16.
  for (std::size_t i = first; i < mapped; ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if ((c & 0xC0) == 0x80) continue;
    ++chars;
    width = c == '\t' ? (width / 8 + 1) * 8 : width + 1;
  }
  out.chars = chars;
  out.column = width + 1;
  return out;
}

}  // namespace stavel::engrave
