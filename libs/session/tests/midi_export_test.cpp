/*
 * Tests strip_muted_tracks and left_out_label. Small MIDI files are put together by hand from
 * chunk and header, so the expected result can be compared byte for byte; one test runs the real
 * LilyPond and checks the track counts of what it wrote. The refusals are checked by their full
 * message.
 */
#include "stavel/session/midi_export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::session {
namespace {

// A MIDI chunk is a four-byte type, the data's length in four bytes with the highest first, then
// the data: chunk("MTrk", "zero") has the length bytes 00 00 00 04.
std::string chunk(const std::string& type, const std::string& data) {
  std::string out = type;
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + data;
}

std::string header(int tracks, std::string extra = "") {
  // The explicit length 2 is needed because the first literal starts with a zero byte, which would
  // otherwise end the string at once. `extra` goes inside the chunk, so the header's length grows
  // with it.
  return chunk("MThd", std::string("\x00\x01", 2) + static_cast<char>(tracks >> 8) + static_cast<char>(tracks & 0xFF) +
                           std::string("\x01\xE0", 2) + extra);
}

int track_count(const std::string& midi) {
  // The count sits after the type (4 bytes), the length (4) and the format (2). The casts keep a
  // byte above 127 from turning negative. `midi` must have at least 12 bytes.
  return (static_cast<unsigned char>(midi[10]) << 8) | static_cast<unsigned char>(midi[11]);
}

// Each chunk has its own content, so a comparison shows which track was dropped and not just how
// many.
const std::string t0 = chunk("MTrk", "zero"), t1 = chunk("MTrk", "one!"), t2 = chunk("MTrk", "two"),
                  odd = chunk("XYZW", "other");

TEST(StripMutedTracks, DropsMutedTrackChunks) {
  const std::string file = header(3) + t0 + t1 + t2;
  // Muted numbers count from 0 and may be unsorted or repeated: {2, 0, 2} drops t0 and t2 once
  // each. A number past the last track, such as 7, changes nothing.
  const struct {
    std::vector<std::size_t> muted;
    std::string expected;
  } cases[] = {
      {{1}, header(2) + t0 + t2},
      {{2, 0, 2}, header(1) + t1},
      {{7}, file},
      {{}, file},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_muted_tracks(file, c.muted).value(), c.expected);
}

TEST(StripMutedTracks, CorrectsTheCountAndKeepsOtherChunksInPlace) {
  // The header claims five tracks but three follow; the result must state what is really there,
  // even with nothing muted.
  EXPECT_EQ(track_count(*strip_muted_tracks(header(5) + t0 + t1 + t2, {})), 3);
  // An unknown chunk does not shift the track numbers; extra header bytes stay.
  const std::string file = header(3, "xy") + t0 + odd + t1 + t2;
  EXPECT_EQ(strip_muted_tracks(file, {1}).value(), header(2, "xy") + t0 + odd + t2);
}

TEST(StripMutedTracks, Refusals) {
  const std::string file = header(3) + t0 + t1 + t2;
  const std::string prefix = "The MIDI could not be exported: ";
  // Each case breaks one rule. "MThd" with 9 more bytes is 13 long, one short of a full header. A
  // header length of 5 is below the 6 bytes it needs, and 00 00 01 00 promises 256 bytes where 20
  // follow. "abc" is too short for the 8 bytes that start a chunk. Cut to 10 bytes, the "long"
  // chunk has 2 of its 4 data bytes. The length FF FF FF FF checks that a huge value does not slip
  // past the bounds test.
  const struct {
    std::string bytes;
    std::vector<std::size_t> muted;
    std::string reason;
  } cases[] = {
      {"MThd" + std::string(9, '\0'), {}, "it is not a MIDI file"},
      {"RIFF" + file.substr(4), {}, "it is not a MIDI file"},
      {"", {}, "it is not a MIDI file"},
      {header(0), {}, "it would have no tracks left"},
      {file, {0, 1, 2}, "it would have no tracks left"},
      {chunk("MThd", "12345") + t0, {}, "its header is cut short"},
      {"MThd" + std::string("\x00\x00\x01\x00", 4) + std::string(20, '\0'), {}, "its header is cut short"},
      {file + "abc", {}, "it ends inside a chunk"},
      {file + chunk("MTrk", "long").substr(0, 10), {}, "a chunk runs past its end"},
      {header(1) + "MTrk\xFF\xFF\xFF\xFF", {}, "a chunk runs past its end"},
  };
  for (const auto& c : cases) {
    const auto got = strip_muted_tracks(c.bytes, c.muted);
    // ASSERT ends the test here, so error() is not read from a result that succeeded.
    ASSERT_FALSE(got.ok()) << c.reason;
    EXPECT_EQ(got.error(), prefix + c.reason + ".");
  }
}

TEST(StripMutedTracks, MidiWrittenByLilyPond) {
  testing::TempDir dir;
  dir.write("trio.ly",
            "\\version \"2.24.0\"\n"
            "\\score {\n  <<\n"
            "    \\new Staff = \"a\" { \\set Staff.midiInstrument = \"flute\" c''4 d'' e'' f'' }\n"
            "    \\new Staff = \"b\" { \\set Staff.midiInstrument = \"oboe\" e'4 f' g' a' }\n"
            "    \\new Staff = \"c\" { \\clef bass \\set Staff.midiInstrument = \"cello\" c4 d e f }\n"
            "  >>\n  \\midi { }\n}\n");
  // The cd makes trio.midi land in the temporary folder. This needs `lilypond` on the PATH;
  // without it the command fails and so does the test.
  const std::string cmd = "cd '" + dir.path() + "' && lilypond --loglevel=ERROR -o trio trio.ly >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "trio.midi", std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string midi = buf.str();
  // 14 bytes are the chunk start and the six header bytes, so track_count reads within the text.
  ASSERT_GT(midi.size(), 14u);
  const int tracks = track_count(midi);
  ASSERT_GE(tracks, 3);  // LilyPond writes a tempo track before the staves

  // With nothing muted and a correct count the file must come back unchanged, byte for byte.
  EXPECT_EQ(strip_muted_tracks(midi, {}).value(), midi);
  const std::string stripped = strip_muted_tracks(midi, {1}).value();
  EXPECT_EQ(track_count(stripped), tracks - 1);
  EXPECT_LT(stripped.size(), midi.size());
  // The result is itself a valid file for another pass.
  EXPECT_EQ(track_count(strip_muted_tracks(stripped, {0}).value()), tracks - 2);
  // Muting every track must be refused, as a file without tracks is of no use.
  std::vector<std::size_t> all;
  for (int i = 0; i < tracks; ++i) all.push_back(static_cast<std::size_t>(i));
  EXPECT_EQ(strip_muted_tracks(midi, all).error(), "The MIDI could not be exported: it would have no tracks left.");
}

TEST(LeftOutLabel, ByNumberOfNames) {
  EXPECT_EQ(left_out_label({"Violin"}), "Leave out the muted part Violin");
  EXPECT_EQ(left_out_label({"Flute", "Oboe"}), "Leave out the muted parts Flute and Oboe");
  EXPECT_EQ(left_out_label({"Violin", "Viola", "Cello"}), "Leave out the muted parts Violin, Viola and Cello");
  // Up to three names are spelled out; from four on the label gives just the number.
  EXPECT_EQ(left_out_label({"a", "b", "c", "d"}), "Leave out the 4 muted parts");
  EXPECT_EQ(left_out_label({"a", "b", "c", "d", "e"}), "Leave out the 5 muted parts");
}

}  // namespace
}  // namespace stavel::session
