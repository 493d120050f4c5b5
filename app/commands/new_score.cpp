// New scores from the built-in templates, and the sample score.
#include <fcntl.h>
#include <unistd.h>

#include "commands/command_bodies.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/unique_fd.hpp"
#include "commands/support.hpp"

namespace stavel::commands {
namespace {

// The template texts are raw strings: LilyPond's backslashes stand as written, and \version sits
// on the first line because the text begins right after the opening parenthesis. A closing
// parenthesis directly followed by a double quote inside the text would end it early.
constexpr std::string_view kMelody = R"(\version "2.24.0"

\header {
  title = "Untitled"
}

\relative c' {
  \clef treble
  \key c \major
  \time 4/4
  c4 d e f | g2 g | a4 a a a | g1 |
}
)";

// Six notes, d g a b a g, meet six syllables, Sing a long with me now. \lyricsto pairs them in
// order, so a change to the tune needs the same count in the words.
constexpr std::string_view kSong = R"(\version "2.24.0"

\header {
  title = "Untitled Song"
}

melody = \relative c' {
  \key g \major
  \time 3/4
  d4 g a | b2 a4 | g2. |
}

words = \lyricmode {
  Sing a -- long | with me | now |
}

\score {
  <<
    \new Voice = "melody" { \melody }
    \new Lyrics \lyricsto "melody" { \words }
  >>
  \layout { }
  \midi { }
}
)";

// Both hands fill two bars of 4/4, so the staves end together.
constexpr std::string_view kPiano = R"(\version "2.24.0"

\header {
  title = "Untitled Piece"
}

upper = \relative c'' {
  \clef treble
  \key c \major
  \time 4/4
  c4 e g e | f2 d |
}

lower = \relative c {
  \clef bass
  \key c \major
  \time 4/4
  c2 g' | f2 g |
}

\score {
  \new PianoStaff <<
    \new Staff = "upper" \upper
    \new Staff = "lower" \lower
  >>
  \layout { }
  \midi { }
}
)";

// The chosen name with a score extension: kept when it has one, otherwise
// the part after the last dot becomes "ly" (or ".ly" is added).
std::string with_score_extension(const std::string& path) {
  // Tested in lower case but returned as typed, so capitals in an extension survive.
  if (base::is_source_extension(base::lowercase_extension(path))) return path;
  // Only the last component is searched for a dot: in "/a/b.c/tune" the dot belongs to a folder,
  // and cutting there would change the folder.
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(path).substr(start);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".tune" becomes ".tune.ly". In ".."
  // the last dot is at 1, so that name needs its own test.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return path + ".ly";
  // The + 1 keeps the dot: for "/a/b.c/tune.txt" start is 7 and dot is 4, so the first 12
  // characters, "/a/b.c/tune.", stay before "ly".
  return path.substr(0, start + dot + 1) + "ly";
}

// Asks before a file that the panel never offered to replace is replaced.
Task<Result<bool>> may_replace(DialogProvider& dialogs, const std::string& path) {
  const bool exists = co_await base::on_blocking([&path] { return access(path.c_str(), F_OK) == 0; });
  if (!exists) co_return true;
  shell::AlertRequest request;
  request.message = engrave::file_name_text(path) + " already exists. Do you want to replace it?";
  request.informative = "A file with that name is already in " + engrave::file_name_text(base::parent_or_root(path)) +
                        ". Replacing it will overwrite what it holds now.";
  request.buttons = {"Replace", "Cancel"};
  auto pending = dialogs.alert(std::move(request));
  CO_TRY(const std::size_t pressed, co_await std::move(pending));
  // The index follows request.buttons, where 0 is "Replace"; the order there and this test must
  // change together.
  co_return pressed == 0;
}

// Existed counts as success: open_sample opens the file either way.
enum class SampleMade { Created, Existed };

// Creates the sample only when no file of its name exists, so an edited
// sample is never overwritten; the text goes in whole or not at all.
base::IoResult<SampleMade> create_sample(const std::string& folder, const std::string& path) {
  if (auto made = base::create_folders(folder); !made) return fail(std::move(made).error());
  // O_EXCL makes the test for an existing file and the claim of the name one step, so two calls at
  // once cannot both create the sample.
  base::UniqueFd created(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!created) {
    if (errno == EEXIST) return SampleMade::Existed;
    return fail(base::IoError::last());
  }
  created.reset();
  if (auto written = base::write_file_atomic(path, kSampleText); !written) {
    // An empty file left behind would make the next call answer Existed and open a blank score.
    unlink(path.c_str());
    return fail(std::move(written).error());
  }
  return SampleMade::Created;
}

}  // namespace

const std::string_view kSampleName = "Ode to Joy.ly";
// The tune has 30 notes and the words 30 syllables, 8 + 7 + 8 + 7 by line; an edit to one must
// keep the other in step.
const std::string_view kSampleText = R"(\version "2.24.0"

% Lines that start with % are notes to yourself; LilyPond skips them.

\header {
  title = "Ode to Joy"
  composer = "Quellmar"
}

% The tune. Letters are notes, the number after a note is its length
% (4 = quarter, 2 = half, 4. = dotted quarter, 8 = eighth), and | marks a bar.
melody = \relative c'' {
  \clef treble
  \key g \major
  \time 4/4
  \tempo 4 = 112
  b4 b c d | d c b a | g g a b | b4. a8 a2 |
  b4 b c d | d c b a | g g a b | a4. g8 g2 \bar "|."
}

% The words, one syllable per note; -- joins the syllables of a word.
words = \lyricmode {
  Joy -- ful, joy -- ful, we a -- dore thee,
  God of glo -- ry, Lord of love;
  Hearts un -- fold like flowers be -- fore thee,
  Op -- 'ning to the sun a -- bove.
}

% Chord names above the staff: 1 is a whole bar, 2 half a bar.
harmony = \chordmode {
  g1 | c2 d | g1 | d1 |
  g1 | c2 d | g1 | d2 g |
}

\score {
  <<
    \new ChordNames \harmony
    \new Staff \new Voice = "tune" \melody
    \new Lyrics \lyricsto "tune" \words
  >>
  \layout { }
  % Press play under the score to hear it.
  \midi { }
}
)";

const std::vector<ScoreTemplate>& score_templates() {
  // Built on the first call and kept until the program ends, so new_score can hold a pointer into
  // it across its awaits.
  static const std::vector<ScoreTemplate> table{
      {"melody", "Melody", kMelody}, {"song", "Song with Lyrics", kSong}, {"piano", "Piano", kPiano}};
  return table;
}

Json templates() {
  Json out = Json::array();
  // The text is left out; the id is what new_score takes to find it.
  for (const auto& t : score_templates()) out.push_back({{"id", t.id}, {"label", t.label}});
  return out;
}

Task<Result<Json>> new_score(StudioRef studio, DialogsRef dialogs, std::string template_id) {
  const ScoreTemplate* chosen = nullptr;
  for (const auto& t : score_templates())
    if (t.id == template_id) chosen = &t;
  if (!chosen) co_return fail("Unknown template: " + template_id);

  const auto open_folder = open_folder_of(*studio);
  const std::string target = open_folder ? *open_folder : studio->documents_folder;
  const std::string proposed =
      co_await base::on_blocking([&target] { return engrave::create_new_score_file(target, "Untitled", ".ly"); });

  shell::SavePanelRequest request;
  request.title = "New Score";
  request.prompt = "Create";
  request.directory = base::parent_path(proposed);
  request.file_name = engrave::file_name_text(proposed);
  request.file_types = session::source_extensions();
  auto pending = dialogs->save_panel(std::move(request));
  CO_TRY(const std::optional<SaveChoice> answer, co_await std::move(pending));
  if (!answer) co_return Json(nullptr);

  const std::string chosen_path = base::absolutize(answer->path);
  const std::string path = with_score_extension(chosen_path);
  // A changed extension names a file the panel was not asked about: "tune.txt" picked there
  // becomes "tune.ly", which may already exist.
  if (path != chosen_path) {
    CO_TRY(const bool replace, co_await may_replace(*dialogs, path));
    if (!replace) co_return Json(nullptr);
  }
  const std::string_view text = chosen->text;
  const std::string confined = confining_folder(*studio, path);
  auto written =
      co_await base::blocking_io([&confined, &path, &text] { return write_whole_file(confined, path, text); });
  if (!written) co_return fail(std::move(written).error().text);

  // The open folder is read again, because another one may have been opened while the panel was
  // up.
  const auto folder_now = studio->path_state.with([&](engrave::PathState& s) {
    s.open_files.insert(path);
    return s.open_folder;
  });
  // A score inside the open folder keeps that folder open: with "/m" open, "/m/a/x.ly" stays in
  // "/m", while "/n/x.ly" opens "/n".
  const std::string folder =
      folder_now && base::path_is_inside(*folder_now, path) ? *folder_now : base::parent_or_root(path);
  const std::optional<std::string> file = path;
  const engrave::Opened opened = co_await open_folder_path(studio, folder, file);
  co_return opened_result(opened);
}

Task<Result<Json>> open_sample(StudioRef studio) {
  const std::string folder = studio->scores_folder;
  const std::string path = base::join_path(folder, kSampleName);
  // The lambda borrows folder and path, which live in the coroutine frame until the await is done.
  auto made = co_await base::blocking_io([&folder, &path] { return create_sample(folder, path); });
  if (!made) co_return fail(std::move(made).error().text);
  studio->path_state.with([&](engrave::PathState& s) { s.open_files.insert(path); });
  const std::optional<std::string> file = path;
  const engrave::Opened opened = co_await open_folder_path(studio, folder, file);
  co_return opened_result(opened);
}

}  // namespace stavel::commands
