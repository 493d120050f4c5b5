// The MIDI reader on files the real LilyPond wrote and on broken ones. The fixtures beside this file
// were made from the .ly files next to them with LilyPond 2.24.1:
//   lilypond -dno-print-pages --svg -dpoint-and-click -dinclude-settings=runtime/settings.ly NAME.ly
// (the side files' hrefs then had their folder replaced by /fixtures/).
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { MAX_EVENTS, MidiError, momentSeconds, readMidi, type MidiFile } from "./midi";

const fixture = (name: string) => new Uint8Array(readFileSync(`common/web/fixtures/${name}`));
const midiOf = (name: string) => readMidi(fixture(`${name}.midi`));
const timingOf = (name: string) =>
  JSON.parse(new TextDecoder().decode(fixture(`${name}.timing.json`)))[0] as {
    events: { href: string; at: number; grace: number; length: number }[];
    bars: { at: number; number: number }[];
    staves: { name: string; track: number }[];
  };

const notes = (midi: MidiFile) => midi.tracks.flatMap((track) => track.notes);
const near = (a: number, b: number, within = 0.003) => Math.abs(a - b) <= within;

describe("files LilyPond wrote", () => {
  it("reads three tempos into a map that times every note", () => {
    const midi = midiOf("tempo");
    expect([midi.format, midi.division, midi.tracks.length]).toEqual([1, 384, 2]);
    // 4 = 60, 4 = 120 and 4. = 40 (a dotted quarter of 1.5 s: a quarter of 1 s).
    expect(midi.tempos.map((t) => t.micros)).toEqual([1_000_000, 500_000, 1_000_000]);
    const starts = notes(midi).map((note) => Math.round(note.start * 1000) / 1000);
    // Bar 1 at one second a beat, bar 2 at half a second, then eighths of half a second.
    expect(starts).toEqual([0, 1, 2, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5]);
    // The last g2. is two dotted quarters of 1.5 s.
    expect(near(midi.duration, 7.5 + 3)).toBe(true);
  });

  it("gives each staff its track, channel and program, and leaves the lyrics track without notes", () => {
    const midi = midiOf("staves");
    const { staves } = timingOf("staves");
    expect(staves).toEqual([
      { name: "Flute", track: 1 },
      { name: "Cello", track: 3 },
    ]);
    const [flute, cello] = staves.map(({ track }) => midi.tracks[track]);
    expect([flute.program, cello.program]).toEqual([73, 42]);
    expect(flute.channels).toHaveLength(1);
    expect(cello.channels).toHaveLength(1);
    expect(flute.channels[0]).not.toBe(cello.channels[0]);
    expect(midi.tracks[2].notes).toEqual([]);
    // The pick-up: the flute's g starts the music, the cello's first note comes a beat later.
    expect(flute.notes.map((n) => n.key)).toEqual([67, 72, 74, 76, 77, 79]);
    expect(near(flute.notes[0].start, 0)).toBe(true);
    expect(near(cello.notes[0].start, 60 / 90)).toBe(true);
  });

  it.each(["tempo", "staves", "repeats"])("puts every moment of the playback map of %s on a note's start", (name) => {
    const midi = midiOf(name);
    const starts = notes(midi).map((note) => note.start);
    for (const event of timingOf(name).events) {
      const second = momentSeconds(midi, event.at, event.grace);
      const closest = Math.min(...starts.map((start) => Math.abs(start - second)));
      // Within one tick: LilyPond cuts moments down to whole ticks.
      expect(closest, `${event.href} at ${event.at}${event.grace}`).toBeLessThan(0.0035);
    }
  });

  it("plays an unfolded repeat twice, graces just before their beat", () => {
    const midi = midiOf("repeats");
    const track = midi.tracks[1];
    // c, the grace d, e and the chord g+c, twice; then two graces and the last d.
    expect(track.notes.map((n) => n.key)).toEqual([60, 62, 64, 67, 72, 60, 62, 64, 67, 72, 65, 64, 62]);
    const beat = 60 / 100;
    const grace = track.notes[1];
    expect(grace.start).toBeLessThan(beat);
    expect(grace.start).toBeGreaterThan(beat * 0.75);
    expect(near(track.notes[5].start, 4 * beat)).toBe(true);
    // The bars of the unfolded music, from the playback map, fall on the MIDI's bar lines.
    expect(timingOf("repeats").bars.map((bar) => Math.round(momentSeconds(midi, bar.at, 0) * 100) / 100)).toEqual([
      0, 2.4, 4.8,
    ]);
  });
});

/** A file made of a header and track chunks, each given as its event bytes. */
function smf(tracks: ArrayLike<number>[], { format = 1, division = 96, count = tracks.length } = {}): Uint8Array {
  const parts: ArrayLike<number>[] = [
    [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, format, count >> 8, count & 0xff, division >> 8, division & 0xff],
  ];
  for (const events of tracks) {
    const n = events.length;
    parts.push([0x4d, 0x54, 0x72, 0x6b, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff], events);
  }
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

const END = [0x00, 0xff, 0x2f, 0x00];

describe("events", () => {
  it("follows running status, takes note-on with velocity 0 as note-off and reads a format 0 file", () => {
    const midi = readMidi(
      smf(
        [
          [
            ...[0x00, 0xff, 0x03, 0x03, 0x4f, 0x62, 0x6f], // track name "Obo"
            ...[0x00, 0xc2, 0x44], // program 68 on channel 2
            ...[0x00, 0x92, 0x3c, 0x40], // note on
            ...[0x60, 0x3c, 0x00], // running status: velocity 0 ends it
            ...[0x00, 0x3e, 0x50], // and the next one begins
            ...[0x30, 0xb2, 0x07, 0x64], // a controller between
            ...[0x30, 0x82, 0x3e, 0x00], // note off
            ...END,
          ],
        ],
        { format: 0 },
      ),
    );
    const [track] = midi.tracks;
    expect([midi.format, track.name, track.program, track.channels]).toEqual([0, "Obo", 68, [2]]);
    expect(track.notes.map(({ key, startTick, endTick, velocity }) => [key, startTick, endTick, velocity])).toEqual([
      [60, 0, 96, 64],
      [62, 96, 192, 80],
    ]);
    expect(track.messages.map(({ tick, status, data1, data2 }) => [tick, status, data1, data2])).toEqual([
      [0, 0xc2, 68, 0],
      [144, 0xb2, 7, 100],
    ]);
    // Half a second a quarter without a tempo.
    expect(track.notes[1].end).toBe(1);
  });

  it("skips system exclusive and meta events, and ends a note left sounding with its track", () => {
    const midi = readMidi(
      smf([
        [
          ...[0x00, 0xf0, 0x03, 0x7e, 0x7f, 0xf7], // sysex
          ...[0x00, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40], // tempo: 1 s a quarter
          ...[0x00, 0x90, 0x40, 0x40],
          ...[0x83, 0x00, 0xff, 0x2f, 0x00], // the end, 384 ticks on (a two-byte delta)
        ],
      ]),
    );
    expect(midi.tracks[0].notes.map((n) => [n.startTick, n.endTick])).toEqual([[0, 384]]);
    expect(midi.duration).toBe(4);
  });

  it("times a file in time code at ticks per second", () => {
    // 25 frames a second (stored as -25), 40 ticks a frame: 1000 ticks a second.
    const midi = readMidi(smf([[0x00, 0x90, 0x40, 0x40, 0x87, 0x68, 0x80, 0x40, 0x00, ...END]], { division: 0xe728 }));
    expect(midi.timeCode).toBe(true);
    expect(midi.tracks[0].notes[0].end).toBe(1);
  });

  it("trusts the chunks, not the header's track count", () => {
    expect(readMidi(smf([END, END, END], { count: 7 })).tracks).toHaveLength(3);
  });
});

describe("broken and hostile files", () => {
  const header = (bytes: number[]) => new Uint8Array(bytes);
  const track = (events: number[]) => smf([events]);
  it.each([
    ["nothing", header([]), "it is not a MIDI file"],
    ["a text file", new TextEncoder().encode("\\version \"2.24.0\" { c4 d e f }"), "it is not a MIDI file"],
    ["a header of 5 bytes", header([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 5, 0, 1, 0, 1, 0, 96, 0]), "its header is cut short"],
    ["format 2", smf([END], { format: 2 }), "format 2"],
    ["format 7", smf([END], { format: 7 }), "its format 7 is unknown"],
    ["no division", smf([END], { division: 0 }), "no time division"],
    ["no tracks", smf([]), "it has no tracks"],
    ["a chunk cut off", smf([END]).subarray(0, 24), "a chunk runs past its end"],
    ["trailing bytes", new Uint8Array([...smf([END]), 0x4d, 0x54]), "it ends inside a chunk"],
    ["a data byte first", track([0x00, 0x40, 0x40, ...END]), "track 0 has an event without a status"],
    ["a note cut off", track([0x00, 0x90, 0x40]), "track 0 ends inside an event"],
    ["a five-byte delta", track([0xff, 0xff, 0xff, 0xff, 0x7f, 0x90, 0x40, 0x40, ...END]), "longer than four bytes"],
    ["a meta event longer than its track", track([0x00, 0xff, 0x01, 0x7f, 0x41]), "track 0 ends inside an event"],
    ["a system message", track([0x00, 0xf8, ...END]), "a system message"],
    ["a data byte above 127", track([0x00, 0x90, 0x40, 0x90, ...END]), "a data byte out of range"],
  ])("%s", (_, bytes, reason) => {
    expect(() => readMidi(bytes)).toThrow(MidiError);
    expect(() => readMidi(bytes)).toThrow(reason);
    expect(() => readMidi(bytes)).toThrow(/^The MIDI data could not be read: .*\.$/);
  });

  it("stops counting at its event limit instead of reading on", () => {
    // Two-byte events under running status: far more than the limit fit in a few megabytes.
    const count = MAX_EVENTS + 10;
    const events = new Uint8Array(4 + count * 3);
    events.set([0x00, 0x90, 0x40, 0x40]);
    for (let i = 0; i < count; i += 1) events.set([0x00, 0x40, i % 2 ? 0x40 : 0x00], 4 + i * 3);
    expect(() => readMidi(smf([events]))).toThrow("it holds too many events");
  });
});
