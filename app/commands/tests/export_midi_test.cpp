/*
 * Checks the MIDI export on real LilyPond output and on small handmade files. `MidiFixture`
 * engraves a score once and keeps its MIDI bytes; `export_with` sends them back encoded, as the
 * page does, with a list of muted parts. The scripted dialogs supply the target and the state of
 * the check box. What was written is then split by `track_chunks` and compared track by track with
 * the original, so the header and the choice of tracks are both covered.
 */
#include "stavel/base/base64.hpp"
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

// The track chunks of a Standard MIDI File, in order.
std::vector<std::string> track_chunks(const std::string& midi) {
  std::vector<std::string> tracks;
  // Tracks start after the header chunk: 8 bytes of tag and length plus 6 of data. The condition
  // makes sure that a full tag and length can be read.
  for (std::size_t at = 14; at + 8 <= midi.size();) {
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and
    // spoiling the length.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(midi[i])); };
    // The length is big-endian and doesn't count the 8 bytes before it: 0, 0, 1, 2 means 258 bytes
    // of data, so the next chunk starts 266 further on.
    const std::uint32_t length = byte(at + 4) << 24 | byte(at + 5) << 16 | byte(at + 6) << 8 | byte(at + 7);
    // Chunks with another tag are stepped over. The tag and length are kept with the track, so
    // equal strings mean equal chunks.
    if (midi.compare(at, 4, "MTrk") == 0) tracks.push_back(midi.substr(at, 8 + length));
    at += 8 + length;
  }
  return tracks;
}

// A MIDI file LilyPond wrote for a score of three staves.
struct MidiFixture : Fixture {
  // `midi` stays empty if the engraving fails or gives no MIDI. The constructor can't stop a test,
  // so each test checks the number of tracks first.
  std::string root, midi;
  MidiFixture() {
    root = scores.write("song.ly",
                        "\\version \"2.24.0\"\n\\score {\n  <<\n"
                        "    \\new Staff { c'1 }\n    \\new Staff { e'1 }\n    \\new Staff { g'1 }\n"
                        "  >>\n  \\midi { }\n}\n");
    load();
    if (!run(show_score(studio, root))) return;
    const auto kept = wait_for_kept(root);
    if (kept && kept->midi_data) midi = *kept->midi_data;
  }
  Result<Json> export_with(std::vector<MutedPart> muted, bool self_check = false) {
    return run(export_midi(studio, dialogs, self_check, root, base::base64_encode(midi), std::move(muted)));
  }
};

TEST(ExportMidi, BadBytesFailBeforeAnyPanel) {
  Fixture f;
  f.load();
  const std::string score = f.scores / "song.ly";
  const auto failure = [&](const std::string& midi) {
    return text_of(f.run(export_midi(f.studio, f.dialogs, false, score, midi, {})));
  };
  // Symbol 32 is the space, at offset 3 right after "not".
  EXPECT_EQ(failure("not base64!"), "error: The MIDI could not be exported: Invalid symbol 32, offset 3.");
  // One byte short of the 14 that a header takes. The length is given because the text holds zero
  // bytes, at which a plain literal would end.
  EXPECT_EQ(failure(base::base64_encode(std::string("MThd\0\0\0\6\0\1\0\1\0", 13))),
            "error: The MIDI could not be exported: it is not a MIDI file.");
  // Long enough this time, but with the wrong tag at the start.
  EXPECT_EQ(failure(base::base64_encode("RIFF0123456789abcdef")),
            "error: The MIDI could not be exported: it is not a MIDI file.");
  EXPECT_EQ(f.dialogs->asked(), 0u);
}

TEST(ExportMidi, MutedPartsAreLeftOutWhenTheBoxStaysChecked) {
  MidiFixture f;
  const auto tracks = track_chunks(f.midi);
  // With three tracks or more, index 1 and the last index differ, so two separate tracks are muted
  // below.
  ASSERT_GE(tracks.size(), 3u) << "no MIDI from LilyPond";
  const std::string target = f.tmp / "out.mid";

  // No muted parts: no check box, the bytes as they came.
  f.dialogs->save_answers.push_back(std::optional(save_as(target)));
  EXPECT_EQ(text_of(f.export_with({})), Json({{"file", target}, {"leftOut", 0}}).dump());
  EXPECT_EQ(read_text(target), f.midi);
  // Refers into the vector of requests, so it is read before the next export adds another and may
  // move them.
  const shell::SavePanelRequest& plain = f.dialogs->saved.at(0);
  EXPECT_EQ(plain.title, "Export MIDI");
  EXPECT_EQ(plain.prompt, "Export");
  EXPECT_EQ(plain.directory, f.scores.path());
  EXPECT_EQ(plain.file_name, "song.mid");
  EXPECT_EQ(plain.file_types, (std::vector<std::string>{"mid", "midi"}));
  EXPECT_FALSE(plain.checkbox);

  const std::size_t last = tracks.size() - 1;
  // Muted parts are given by the position of their track in the file, counted from zero. With four
  // tracks, 1 and 3 are left out and 0 and 2 remain, in their old order.
  const std::vector<MutedPart> muted{{1, "Flute"}, {last, "Oboe"}};
  f.dialogs->save_answers.push_back(std::optional(save_as(target, true)));
  EXPECT_EQ(text_of(f.export_with(muted)), Json({{"file", target}, {"leftOut", 2}}).dump());
  const shell::SavePanelRequest& boxed = f.dialogs->saved.at(1);
  EXPECT_EQ(boxed.checkbox, "Leave out the muted parts Flute and Oboe");
  EXPECT_TRUE(boxed.checkbox_on);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (i != 1 && i != last) expected.push_back(tracks[i]);
  const std::string stripped = read_text(target);
  EXPECT_EQ(track_chunks(stripped), expected);
  // The low byte of the track count in the header, which has to shrink along with the tracks: with
  // two of four left out it is 2.
  EXPECT_EQ(static_cast<unsigned char>(stripped[11]), expected.size());

  // The same muted parts with the box cleared: nothing is left out, and the bytes are those that
  // came in.
  f.dialogs->save_answers.push_back(std::optional(save_as(target, false)));
  EXPECT_EQ(text_of(f.export_with(muted)), Json({{"file", target}, {"leftOut", 0}}).dump());
  EXPECT_EQ(read_text(target), f.midi);
}

// The check for remaining tracks comes after the panel, since leaving parts out is the user's
// choice there. The failure leaves no file at the target. With this many parts the box gives their
// number instead of their names.
TEST(ExportMidi, EveryTrackMutedLeavesNothingToWrite) {
  MidiFixture f;
  const auto tracks = track_chunks(f.midi);
  ASSERT_FALSE(tracks.empty());
  std::vector<MutedPart> muted;
  for (std::size_t i = 0; i < tracks.size(); ++i) muted.push_back({i, "Part " + std::to_string(i)});
  const std::string target = f.tmp / "none.mid";
  f.dialogs->save_answers.push_back(std::optional(save_as(target, true)));
  EXPECT_EQ(text_of(f.export_with(muted)), "error: The MIDI could not be exported: it would have no tracks left.");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(f.dialogs->saved.at(0).checkbox, "Leave out the " + std::to_string(tracks.size()) + " muted parts");

  // An empty choice is a cancelled panel and answers null. The call after it finds no scripted
  // answer left, which is a failure and is passed on as one.
  f.dialogs->save_answers.push_back(std::optional<SaveChoice>());
  EXPECT_EQ(text_of(f.export_with(muted)), "null");
  EXPECT_EQ(text_of(f.export_with(muted)), std::string("error: ") + kDialogClosed);
}

// Without a panel there is no box to ask, so the muted part is simply left out, and the name is
// the one the panel would have proposed.
TEST(ExportMidi, TheSelfCheckWritesBesideTheScoreWithoutAPanel) {
  MidiFixture f;
  ASSERT_GE(track_chunks(f.midi).size(), 2u);
  EXPECT_EQ(text_of(f.export_with({{1, "Flute"}}, true)),
            Json({{"file", f.scores / "song.mid"}, {"leftOut", 1}}).dump());
  EXPECT_EQ(f.dialogs->asked(), 0u);
  EXPECT_EQ(track_chunks(read_text(f.scores / "song.mid")).size(), track_chunks(f.midi).size() - 1);
}

TEST(ExportMidi, TheProposedNameDropsOnlyTheLastExtension) {
  Fixture f;
  f.load();
  // A complete file of 22 bytes: the 14 of the header and one empty track of 8. The score needn't
  // exist, as only its path is used for the folder and the name.
  const std::string midi = base::base64_encode(std::string("MThd\0\0\0\6\0\1\0\1\0\x60MTrk\0\0\0\0", 22));
  f.dialogs->save_answers.push_back(std::optional<SaveChoice>());
  EXPECT_EQ(text_of(f.run(export_midi(f.studio, f.dialogs, false, f.scores / "arr.final.ly", midi, {}))), "null");
  EXPECT_EQ(f.dialogs->saved.at(0).file_name, "arr.final.mid");

  f.dialogs->save_answers.push_back(std::optional(save_as(f.tmp / "missing/x.mid")));
  EXPECT_EQ(text_of(f.run(export_midi(f.studio, f.dialogs, false, f.scores / "a.ly", midi, {}))),
            "error: " + (f.tmp / "missing/x.mid") + " could not be written: No such file or directory (os error 2)");
}

// Unknown keys are ignored, but one bad record refuses the whole list. The refused values are an
// object in place of the list, a number in place of a record, a missing, negative or fractional
// track, and a name that is no string.
TEST(MutedParts, TheRecordDecoder) {
  EXPECT_EQ(decode_muted_parts(Json::parse(R"([{"track":2,"name":"Flute","extra":1}])")).value(),
            (std::vector<MutedPart>{{2, "Flute"}}));
  EXPECT_TRUE(decode_muted_parts(Json::array()).value().empty());
  for (const char* bad : {R"({"track":1})", R"([3])", R"([{"name":"x"}])", R"([{"track":-1,"name":"x"}])",
                          R"([{"track":1.5,"name":"x"}])", R"([{"track":1,"name":2}])"})
    EXPECT_FALSE(decode_muted_parts(Json::parse(bad))) << bad;
  EXPECT_EQ(decode_muted_parts(Json::parse("[3]")).error(), "invalid type: integer `3`, expected struct MutedPart");
}

}  // namespace
}  // namespace stavel::commands::testing
