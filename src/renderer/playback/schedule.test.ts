import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { readMidi, type MidiFile, type MidiMessage, type MidiNote, type MidiTrack } from "../../../common/web/midi";
import { EventQueue, Rank, Scheduler, playbackEvents, type PlayEvent, type Voice } from "./schedule";

/** A file of tracks given as notes [channel, key, start, end] and messages [time, status, data1, data2]. */
function file(tracks: { notes?: [number, number, number, number][]; messages?: [number, number, number, number?][] }[]): MidiFile {
  const made: MidiTrack[] = tracks.map(({ notes = [], messages = [] }, index) => {
    const trackNotes: MidiNote[] = notes.map(([channel, key, start, end]) => ({
      track: index,
      channel,
      key,
      velocity: 80,
      startTick: start * 96,
      endTick: end * 96,
      start,
      end,
    }));
    const trackMessages: MidiMessage[] = messages.map(([time, status, data1, data2 = 0]) => ({
      tick: time * 96,
      time,
      track: index,
      status,
      data1,
      data2,
    }));
    const channels = [...new Set([...trackNotes.map((n) => n.channel), ...trackMessages.map((m) => m.status & 15)])];
    return { index, name: "", instrument: "", channels, notes: trackNotes, messages: trackMessages };
  });
  const end = Math.max(0, ...made.flatMap((t) => t.notes.map((n) => n.end)));
  return { format: 1, division: 96, timeCode: false, tracks: made, tempos: [], endTick: end * 96, duration: end, seconds: (tick) => tick / 96 };
}

const hex = (bytes: readonly number[]) => bytes.map((b) => b.toString(16).padStart(2, "0")).join(" ");
const shown = (events: readonly PlayEvent[]) => events.map((e) => `${e.time} ${hex(e.bytes)}`);

describe("playbackEvents", () => {
  it("sounds a note again where it ends and starts at once: offs, then settings, then ons", () => {
    const midi = file([
      { notes: [[0, 60, 0, 1], [0, 60, 1, 2]], messages: [[1, 0xb0, 7, 90]] },
      { notes: [[1, 64, 1, 2]] },
    ]);
    expect(shown(playbackEvents(midi, new Map()))).toEqual([
      "0 90 3c 50",
      "1 80 3c 00",
      "1 b0 07 5a",
      "1 90 3c 50",
      "1 91 40 50",
      "2 80 3c 00",
      "2 81 40 00",
    ]);
  });

  it("leaves muted parts out, plays a chosen instrument instead of the score's and scales velocities by volume", () => {
    const midi = file([
      { notes: [[0, 60, 0, 1]], messages: [[0, 0xc0, 0], [0.5, 0xc0, 5]] },
      { notes: [[1, 62, 0, 1]], messages: [[0, 0xc1, 40]] },
      { notes: [[2, 64, 0, 1]] },
    ]);
    const settings = new Map([
      [0, { program: 73, volume: 150 }],
      [1, { muted: true }],
      [2, { volume: 0 }],
    ]);
    expect(shown(playbackEvents(midi, settings))).toEqual(["0 c0 49", "0 90 3c 78", "1 80 3c 00"]);
  });

  it("plays LilyPond's file of two staves with the flute as written", () => {
    const midi = readMidi(new Uint8Array(readFileSync("common/web/fixtures/staves.midi")));
    const events = playbackEvents(midi, new Map());
    // Each note once on and once off; the lyrics track adds nothing.
    const notes = midi.tracks.reduce((sum, track) => sum + track.notes.length, 0);
    expect(events.filter((e) => e.rank !== Rank.Setting)).toHaveLength(2 * notes);
    expect(events.find((e) => e.bytes[0] >> 4 === 0xc && e.track === 1)?.bytes[1]).toBe(73);
    for (let i = 1; i < events.length; i += 1) {
      const [a, b] = [events[i - 1], events[i]];
      expect(a.time < b.time || (a.time === b.time && a.rank <= b.rank)).toBe(true);
    }
  });
});

/** A voice that writes down what it is sent, batch by batch. */
function recorder() {
  const sent: string[] = [];
  const voice: Voice & { batches: number; cancels: number } = {
    batches: 0,
    cancels: 0,
    send: (bytes, time) => sent.push(`${Math.round(time * 1000) / 1000} ${hex(bytes)}`),
    flush: () => {
      voice.batches += 1;
    },
    cancel: () => {
      voice.cancels += 1;
    },
  };
  return { sent, voice };
}

describe("Scheduler", () => {
  const midi = file([{ notes: [[0, 60, 0, 1], [0, 62, 1, 3], [0, 64, 3, 4]], messages: [[0, 0xc0, 40], [2, 0xb0, 64, 127]] }]);
  const events = playbackEvents(midi, new Map());

  it("hands each event out once, a lookahead before its clock time, in the order of the music", () => {
    const { sent, voice } = recorder();
    const scheduler = new Scheduler(events, voice, 0.5);
    // The music's second 0 sounds at clock time 10.
    scheduler.start(0, 10);
    expect(sent.splice(0)).toEqual(["10 b0 79 00"]);
    scheduler.pump(9.9);
    expect(sent.splice(0)).toEqual(["10 c0 28", "10 90 3c 50"]);
    scheduler.pump(10.4);
    expect(sent.splice(0)).toEqual([]);
    scheduler.pump(10.6);
    expect(sent.splice(0)).toEqual(["11 80 3c 00", "11 90 3e 50"]);
    scheduler.pump(10.6);
    expect(sent.splice(0)).toEqual([]);
    // The timer was held up: what is late goes out at once, at the time it is now.
    scheduler.pump(13.2);
    expect(sent.splice(0)).toEqual(["13.2 b0 40 7f", "13.2 80 3e 00", "13.2 90 40 50"]);
    scheduler.pump(14);
    expect(sent.splice(0)).toEqual(["14 80 40 00"]);
    expect(scheduler.done).toBe(true);
  });

  it("starts inside the music with the settings in force and the notes held over the start", () => {
    const { sent, voice } = recorder();
    const scheduler = new Scheduler(events, voice, 0.5);
    // From second 2.5, at clock time 100: the d (1 to 3) is still sounding, the pedal is down.
    scheduler.start(2.5, 100);
    expect(sent.splice(0)).toEqual(["100 b0 79 00", "100 c0 28", "100 90 3e 50", "100 b0 40 7f"]);
    scheduler.pump(100.1);
    expect(sent.splice(0)).toEqual(["100.5 80 3e 00", "100.5 90 40 50"]);
    expect(scheduler.clockOf(4)).toBe(101.5);
  });

  it("cancels what it sent once when stopped, and sends nothing more", () => {
    const { sent, voice } = recorder();
    const scheduler = new Scheduler(events, voice, 10);
    scheduler.start(0, 0);
    scheduler.pump(0);
    scheduler.stop();
    scheduler.stop();
    const before = sent.length;
    scheduler.pump(1);
    expect([voice.cancels, sent.length]).toEqual([1, before]);
  });
});

describe("EventQueue", () => {
  it("gives events back in time as they fall due, a late batch in its place", () => {
    const queue = new EventQueue();
    queue.push(1, [1]);
    queue.push(3, [3]);
    queue.push(2, [2]);
    queue.push(2, [22]);
    expect(queue.first).toBe(1);
    expect(queue.take(0.5)).toBeUndefined();
    const taken: number[] = [];
    for (let bytes = queue.take(2); bytes; bytes = queue.take(2)) taken.push(bytes[0]);
    expect(taken).toEqual([1, 2, 22]);
    queue.clear();
    expect([queue.size, queue.first]).toEqual([0, Infinity]);
  });
});
