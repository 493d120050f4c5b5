import { describe, expect, it } from "vitest";
import {
  type Key,
  type Transcription,
  RelativeWriter,
  backingOfScore,
  drums,
  keyCommand,
  keyWords,
  musicOfScore,
  noteName,
  partial,
  readTranscription,
  pickupTempo,
  pieces,
  songTitle,
  spell,
  stemOfScore,
  stemScore,
  voice,
} from "./notation";

const C: Key = { tonic: 0, mode: "major" };

function named(pitch: number, key: Key): string {
  const { step, alter } = spell(pitch, key);
  return noteName(step, alter);
}

function transcription(over: Partial<Transcription>): Transcription {
  return {
    notes: [],
    key: C,
    bpm: 120,
    beatsPerBar: 4,
    bars: 2,
    pickup: 0,
    barOne: 0,
    seconds: 4,
    steady: true,
    ...over,
  };
}

describe("spelling", () => {
  it.each([
    ["F major", 70, { tonic: 5, mode: "major" }, "bes"],
    ["E minor", 63, { tonic: 4, mode: "minor" }, "dis"],
    ["A minor", 68, { tonic: 9, mode: "minor" }, "gis"],
    ["D minor", 70, { tonic: 2, mode: "minor" }, "bes"],
    ["C major", 61, C, "cis"],
    ["C major, the flat seventh", 70, C, "bes"],
    ["E♭ major", 63, { tonic: 3, mode: "major" }, "es"],
    ["A♭ major", 68, { tonic: 8, mode: "major" }, "as"],
    ["F♯ major's leading tone", 65, { tonic: 6, mode: "major" }, "eis"],
    ["C♯ minor's leading tone", 60, { tonic: 1, mode: "minor" }, "bis"],
    ["D♭ major's fourth", 66, { tonic: 1, mode: "major" }, "ges"],
  ] as [string, number, Key, string][])("in %s MIDI %i is %s", (_, pitch, key, name) => {
    expect(named(pitch, key)).toBe(name);
  });

  it("keeps the octave of the written step, not of the sounding pitch", () => {
    // B♯ below middle C sounds as middle C; C♭ above B sounds as B.
    expect(spell(60, { tonic: 1, mode: "minor" })).toEqual({ step: 6, alter: 1, octave: 3 });
    expect(spell(70, { tonic: 5, mode: "major" })).toEqual({ step: 6, alter: -1, octave: 4 });
  });

  it.each([
    [6, 2, "bisis"],
    [6, -2, "beses"],
    [2, -2, "eses"],
    [5, -2, "ases"],
    [5, -1, "as"],
    [1, -1, "des"],
  ])("step %i altered %i is %s", (step, alter, name) => {
    expect(noteName(step, alter)).toBe(name);
  });

  it.each([
    [{ tonic: 10, mode: "major" }, "\\key bes \\major", "B♭ major"],
    [{ tonic: 8, mode: "minor" }, "\\key gis \\minor", "G♯ minor"],
    [{ tonic: -5, mode: "major" }, "\\key g \\major", "G major"],
  ] as [Key, string, string][])("the key %j", (key, command, words) => {
    expect(keyCommand(key)).toBe(command);
    expect(keyWords(key)).toBe(words);
  });

  it("writes octaves relative to the note before, chords from their first note", () => {
    const writer = new RelativeWriter(C);
    expect([60, 67, 72].map((p) => writer.write([p]))).toEqual(["c'", "g'", "c"]);
    const chords = new RelativeWriter(C);
    expect(chords.write([48, 52, 55])).toBe("<c e g>");
    // After the chord the reference is its c, so the c an octave up needs a mark.
    expect(chords.write([60])).toBe("c'");
    expect(new RelativeWriter(C).write([28])).toBe("e,,");
  });
});

describe("cutting notes and rests", () => {
  it.each([
    ["a note of 6 at 2", 2, 6, false, [6]],
    ["a note of 6 at 1", 1, 6, false, [3, 3]],
    ["a rest of 6 at 2", 2, 6, true, [2, 4]],
    ["a whole note at the bar's start", 0, 16, false, [16]],
    ["a note of 8 off the beat", 2, 8, false, [6, 2]],
    ["a rest of 12 at 0", 0, 12, true, [8, 4]],
    ["a rest of 3 at 1", 1, 3, true, [1, 2]],
  ])("%s", (_, at, length, rest, expected) => {
    expect(pieces(at as number, length as number, 16, rest as boolean)).toEqual(expected);
  });

  const plain = new RelativeWriter(C);
  const write = (p: number[]): string => plain.write(p);

  it("ties a note over the bar line", () => {
    const text = voice([[4, 20, [60]]], { pickup: 0, bars: 2, beatsPerBar: 4 }, write);
    expect(text.bars).toEqual(["r4 c'2.~ | % 1", "c2 r2 |"]);
  });

  it("writes empty bars as one multi-bar rest with bar numbers every four bars", () => {
    const layout = { pickup: 0, bars: 8, beatsPerBar: 4 };
    const text = voice([[0, 16, [60]], [16, 16, [60]], [32, 16, [60]], [48, 16, [60]], [112, 16, [60]]], layout, write);
    expect(text.bars).toEqual(["c1 | % 1", "c1 |", "c1 |", "c1 |", "R1*3 | % 5–7", "c1 |"]);
  });

  it.each([
    [3, "R2."],
    [2, "R2"],
    [6, "R4*6"],
    [4, "R1"],
  ])("an empty bar of %i beats is %s", (beatsPerBar, rest) => {
    expect(voice([], { pickup: 0, bars: 1, beatsPerBar }, write).bars).toEqual([`${rest} | % 1`]);
  });

  it("puts a pickup before bar 1 and counts its beats from the start of bar −1", () => {
    const text = voice(
      [[-4, 4, [67]], [0, 16, [72]]],
      { pickup: 4, bars: 1, beatsPerBar: 4 },
      (p) => new RelativeWriter(C).write(p),
    );
    expect(text.pickup).toBe("g'4");
    expect(text.bars).toEqual(["c''1 | % 1"]);
    // A pickup of three sixteenths: an eighth that starts on a sixteenth counts from bar −1's start.
    const odd = voice([[-2, 2, [60]]], { pickup: 3, bars: 1, beatsPerBar: 4 }, write);
    expect(odd.pickup).toBe("r16 c8");
    expect(odd.sung).toEqual([-2]);
  });

  it("cuts overlapping notes at the next start, drops notes past the end and empty ones", () => {
    const text = voice(
      [[4, 8, [62]], [0, 8, [60]], [8, 0, [64]], [12, 4, []], [28, 40, [65]]],
      { pickup: 0, bars: 2, beatsPerBar: 4 },
      (p) => new RelativeWriter(C).write(p),
    );
    // Rests show the beats: never a dotted half.
    expect(text.bars).toEqual(["c'4 d'2 r4 | % 1", "r2 r4 f'4 |"]);
    expect(text.sung).toEqual([0, 4, 28]);
  });

  it("names drums, several at once as a chord, unknown numbers as a snare", () => {
    expect(drums([36])).toBe("bd");
    expect(drums([36, 42])).toBe("<bd hh>");
    expect(drums([99])).toBe("sn");
  });

  it.each([
    [4, "\\partial 4"],
    [5, "\\partial 16*5"],
    [12, "\\partial 2."],
  ])("a pickup of %i sixteenths is %s", (n, text) => {
    expect(partial(n)).toBe(text);
  });

  it("gives the pickup a hidden tempo that lasts as long as the stem before bar 1", () => {
    // A quarter pickup lasting 0.5 s: 16 64ths in 0.5 s is 1920 a minute.
    expect(pickupTempo(4, 0.5)).toBe("\\once \\omit Score.MetronomeMark \\tempo 64 = 1920");
  });
});

describe("titles", () => {
  it.each([
    ["some_artist_-_my-song", { title: "My-song", artist: "Some Artist" }],
    ["Band - Song", { title: "Song", artist: "Band" }],
    ["the band — a tune", { title: "A tune", artist: "The Band" }],
    [" - Song", { title: "- Song" }],
    ["plain_song", { title: "Plain song" }],
    ["___", { title: "___" }],
  ])("%s", (name, heading) => {
    expect(songTitle(name)).toEqual(heading);
  });
});

describe("stemScore", () => {
  const bass = (t?: Transcription) =>
    stemScore({ stem: "bass", title: "Bass", file: "/s/song (stems)/song - bass.wav", song: "Artist - Song", transcription: t });

  it("writes four empty bars without a transcription", () => {
    const { text, name, hard } = bass();
    expect(name).toBe("bass");
    expect(hard).toBe(false);
    expect(text).toContain("% Stem: song - bass.wav\n% Write the part by ear");
    expect(text).toContain('bass = \\relative c, {\n  \\clef "bass_8"\n  \\key c \\major\n  \\time 4/4\n  R1*4 |\n}');
    expect(text.endsWith("  \\midi { }\n}\n")).toBe(true);
  });

  it("keeps a steady tempo as one tempo line and says how far a rounded one drifts", () => {
    const steady = bass(transcription({ bpm: 96 })).text;
    expect(steady).toContain("\\tempo 4 = 96");
    expect(steady).not.toContain("songTempo");
    const rounded = bass(transcription({ bpm: 100.4, seconds: 60 })).text;
    // 100.4 beats in a minute, each 0.0024 s longer at 100: 0.2 s.
    expect(rounded).toContain("% The stem's tempo is ♩ = 100.4: the MIDI's 100 is 0.2 s off it by the end.");
  });

  it("follows a drifting tempo bar by bar with songTempo", () => {
    const drifting = transcription({ steady: false, bars: 5, pickup: 4, barOne: 0.5, barTimes: [0.5, 2.5, 4.5, 6.4, 8.4, 10.5] });
    const { text } = bass(drifting);
    expect(text).toContain("songTempo has the MIDI follow the stem bar by bar.");
    expect(text).not.toContain("\\tempo 4 =");
    expect(text).toContain(
      "songTempo = {\n  \\omit Score.MetronomeMark\n  s16*4\n" +
        "  \\tempo 64 = 1920 s1 | \\tempo 64 = 1920 s1 | \\tempo 64 = 2021 s1 | \\tempo 64 = 1920 s1 |\n" +
        "  \\tempo 64 = 1829 s1 |\n}\n\n\\score {",
    );
    expect(text).toContain("<< \\bass \\songTempo >>");
    // Without bar times for every bar, or when steady, it keeps one tempo.
    expect(bass({ ...drifting, barTimes: [0, 1] }).text).toContain("% The song's tempo drifts: the MIDI keeps ♩ = 120");
    expect(bass({ ...drifting, steady: true }).text).not.toContain("songTempo");
  });

  it("writes the pickup with its hidden tempo, and the song's tempo when no time comes before bar 1", () => {
    const t = transcription({ pickup: 4, barOne: 0.25, notes: [[-4, 4, [43]]] });
    expect(bass(t).text).toContain(
      "  \\partial 4\n  % The MIDI keeps time with the stem: this bar lasts as long as the stem\n  % plays before bar 1.\n" +
        "  \\once \\omit Score.MetronomeMark \\tempo 64 = 3840\n  g,4 |\n  \\tempo 4 = 120\n",
    );
    expect(bass({ ...t, barOne: 0 }).text).toContain("\\tempo 64 = 1920\n");
  });

  it("writes drums in drum mode, on a drum staff", () => {
    const { text, hint } = stemScore({
      stem: "drums", title: "Drums", file: "d.wav", song: "s",
      transcription: transcription({ bars: 1, notes: [[0, 4, [36, 42]], [4, 4, [38]]] }),
    });
    expect(text).toContain("kit = \\drummode {\n  \\time 4/4");
    expect(text).not.toContain("\\key");
    expect(text).toContain("  <bd hh>4 sn4 r2 | % 1\n");
    expect(text).toContain("\\new DrumStaff \\with { instrumentName = \"Drums\" } \\kit");
    expect(hint.startsWith("Kick, snare and hi-hat of the drums, transcribed")).toBe(true);
  });

  it("sets the words under the tune, hyphens and skipped notes kept", () => {
    const t = transcription({
      bars: 2,
      notes: [[0, 4, [67]], [4, 4, [69]], [8, 4, [71]], [12, 4, [72]], [16, 4, [72]], [20, 4, [71]]],
      words: [[0, "hel", true], [4, "lo", false], [12, "it's me", false], [16, "42", false], [30, "lost", false]],
    });
    const { text } = stemScore({ stem: "vocals", title: "Lead vocals", file: "v.wav", song: "s", backing: "/x/s - instrumental.wav", transcription: t });
    expect(text).toContain("% Stem: v.wav\n% Backing: s - instrumental.wav\n");
    expect(text).toContain('words = \\lyricmode {\n  hel -- lo _ it\'s_me\n  "42"\n}');
    expect(text).toContain('\\new Lyrics \\lyricsto "melody" { \\words }');
    const none = stemScore({ stem: "vocals", title: "Vocals", file: "v.wav", song: "s", transcription: { ...t, words: [] } }).text;
    expect(none).toContain('    % \\new Lyrics \\lyricsto "melody" { \\words }');
  });

  it("splits a hard stem's notes between the piano hands at middle C", () => {
    const { text, hard } = stemScore({
      stem: "piano", title: "Piano", file: "p.wav", song: "s",
      transcription: transcription({ bars: 1, notes: [[0, 16, [48, 64, 67]]] }),
    });
    expect(hard).toBe(true);
    expect(text).toContain("  <e' g>1 | % 1\n");
    expect(text).toContain("lower = \\relative {\n  \\clef \"bass\"\n  \\key c \\major\n  \\time 4/4\n  \\compressEmptyMeasures\n  c1 | % 1\n");
  });

  it.each([
    ["bass!", "bass"],
    ["!!!", "stem"],
    ["-x", "x"],
  ])("names the score of the stem %s %s", (stem, name) => {
    expect(stemScore({ stem, title: stem, file: "f", song: "s" }).name).toBe(name);
  });
});

describe("recording lines", () => {
  it.each([
    ["% Stem: song - bass.wav  \n", "song - bass.wav"],
    ["x\n%\tStem:\tb.wav\r\n", "b.wav"],
    ["% Stem: ../b.wav\n% Stem: c.wav\n", undefined],
    ["% Stem: a\\b.wav\n", undefined],
    ["% Stem: ..\n", undefined],
    ["% Stems: b.wav\n", undefined],
    ["  % Stem: b.wav\n", undefined],
  ])("reads %j as %s", (text, name) => {
    expect(stemOfScore(text)).toBe(name);
  });

  it("reads each label on its own", () => {
    const text = "% Music: m.mp3\n% Backing: b.wav\n% Stem: s.wav\n";
    expect([musicOfScore(text), backingOfScore(text), stemOfScore(text)]).toEqual(["m.mp3", "b.wav", "s.wav"]);
  });
});

describe("readTranscription", () => {
  it("keeps the well-formed notes and words and fills in what is missing", () => {
    const t = readTranscription({
      notes: [[0, 4, [43]], [4, "4", [45]], [8, 4, [200, 47, "x"]], "junk"],
      words: [[0, "la", true], ["x", "no"], [4, 7]],
      key: { tonic: 7, mode: "dorian" },
      bpm: -3,
      bars: 2.4,
      barTimes: [0, "1"],
    });
    expect(t.notes).toEqual([[0, 4, [43]], [8, 4, [47]]]);
    expect(t.words).toEqual([[0, "la", true], [4, "", false]]);
    expect(t).toMatchObject({ key: { tonic: 7, mode: "major" }, bpm: 120, beatsPerBar: 4, bars: 2, pickup: 0, steady: true });
    expect(t.barTimes).toBeUndefined();
    expect(readTranscription(null)).toMatchObject({ notes: [], bars: 0 });
  });

  it.each([
    [{ bars: 5e7 }, "The transcription's number of bars (50000000) is more than any song has: at most 10000."],
    [{ bpm: 1e308 }, "The transcription's tempo (1e+308) is more than any song has: at most 1000."],
    [{ beatsPerBar: 4000 }, "The transcription's number of beats in a bar (4000) is more than any song has: at most 32."],
    [{ pickup: 17 }, "The transcription's pickup in sixteenths (17) is more than any song has: at most 16."],
    [{ seconds: 1e9 }, "The transcription's length in seconds (1000000000) is more than any song has: at most 86400."],
    [{ barOne: -1e6 }, "The transcription's time of bar 1 in seconds (-1000000) is more than any song has: at most 86400."],
    [{ barTimes: [0, 1e12] }, "The transcription's bar time in seconds (1000000000000) is more than any song has: at most 86400."],
    [{ notes: [[0, 1e15, [60]]] }, "The transcription's note length in sixteenths (1000000000000000) is more than any song has: at most 1280000."],
    [{ notes: [[-1e9, 4, [60]]] }, "The transcription's note start in sixteenths (-1000000000) is more than any song has: at most 1280000."],
    [{ words: [[1e10, "la", false]] }, "The transcription's word start in sixteenths (10000000000) is more than any song has: at most 1280000."],
    [{ notes: Array<number>(200_001).fill(0) }, "The transcription's number of notes (200001) is more than any song has: at most 200000."],
  ])("refuses numbers no song has: %#", (over, message) => {
    expect(() => readTranscription({ bars: 2, bpm: 120, ...over })).toThrow(message);
  });

  it("keeps the largest numbers a song has, and their score stays readable", () => {
    const t = readTranscription({ bars: 10_000, bpm: 1000, beatsPerBar: 32, pickup: 128, seconds: 86_400, notes: [[0, 4, [60]]] });
    expect(t).toMatchObject({ bars: 10_000, bpm: 1000, beatsPerBar: 32, pickup: 128 });
    const { text } = stemScore({ stem: "bass", title: "Bass", file: "b.wav", song: "s", transcription: t });
    expect(text).toContain("\\tempo 4 = 1000\n");
  });

  it("keeps the song's tempo where bar times or the pickup's time would need one no song has", () => {
    const drift = transcription({ bars: 2, steady: false, barTimes: [0, 1e-9, 2], pickup: 4, barOne: 1e-300 });
    const { text } = stemScore({ stem: "bass", title: "Bass", file: "b.wav", song: "s", transcription: drift });
    // ♩ = 120 is 1920 64ths a minute; the second bar's 2 s in 4/4 are 1920 too.
    expect(text).toContain("\\tempo 64 = 1920 s1 | \\tempo 64 = 1920 s1 |");
    expect(text).toContain("\\once \\omit Score.MetronomeMark \\tempo 64 = 1920\n");
    expect(text).not.toMatch(/e[+-]\d/);
  });
});
