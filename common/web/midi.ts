// Standard MIDI files as the player needs them: the tracks with their notes, programs and other
// channel messages, the tempo map, and the second at which a score moment of LilyPond's playback map
// sounds. Reading is bounded: a broken or hostile file ends in one MidiError, never in a hang.

export class MidiError extends Error {
  constructor(reason: string) {
    super(`The MIDI data could not be read: ${reason}.`);
    this.name = "MidiError";
  }
}

/** A channel message other than a note: program, controller, pitch bend, pressure. */
export interface MidiMessage {
  tick: number;
  /** Seconds from the start. */
  time: number;
  track: number;
  /** The status byte, channel included. */
  status: number;
  data1: number;
  /** 0 for messages with one data byte. */
  data2: number;
}

export interface MidiNote {
  track: number;
  channel: number;
  key: number;
  velocity: number;
  startTick: number;
  endTick: number;
  start: number;
  end: number;
}

export interface MidiTrack {
  /** The track chunk's place among the file's track chunks, from 0. */
  index: number;
  /** Its sequence or track name, or empty. */
  name: string;
  /** Its instrument name, or empty. */
  instrument: string;
  /** The channels its notes and messages use, ascending. */
  channels: number[];
  /** The program of its first program change, if any. */
  program?: number;
  notes: MidiNote[];
  messages: MidiMessage[];
}

export interface TempoChange {
  tick: number;
  /** Microseconds per quarter note from this tick on. */
  micros: number;
}

export interface MidiFile {
  format: 0 | 1;
  /** Ticks per quarter note; for time-code files, ticks per second. */
  division: number;
  /** Whether the division counts time code (frames) rather than quarter notes. */
  timeCode: boolean;
  tracks: MidiTrack[];
  tempos: TempoChange[];
  /** The last tick of any track. */
  endTick: number;
  /** The length of the music in seconds. */
  duration: number;
  /** The second at which a tick sounds. */
  seconds(tick: number): number;
}

/** Files larger than this are refused before anything is read. */
export const MAX_BYTES = 32 * 1024 * 1024;
/** Events in all tracks together; far above any score, low enough to keep a hostile file cheap. */
export const MAX_EVENTS = 2_000_000;
const MAX_TRACKS = 1024;
const DEFAULT_MICROS = 500_000;

/** Reads bytes from one chunk, failing with the chunk's own words. */
class Cursor {
  at: number;
  constructor(
    private readonly data: Uint8Array,
    start: number,
    private readonly end: number,
    private readonly what: string,
  ) {
    this.at = start;
  }

  get done(): boolean {
    return this.at >= this.end;
  }

  byte(): number {
    if (this.at >= this.end) throw new MidiError(`${this.what} ends inside an event`);
    return this.data[this.at++];
  }

  /** A variable-length number: at most four bytes of seven bits. */
  number(): number {
    let value = 0;
    for (let i = 0; i < 4; i += 1) {
      const byte = this.byte();
      value = value * 128 + (byte & 0x7f);
      if ((byte & 0x80) === 0) return value;
    }
    throw new MidiError(`${this.what} holds a length longer than four bytes`);
  }

  skip(count: number): Uint8Array {
    if (count > this.end - this.at) throw new MidiError(`${this.what} ends inside an event`);
    const bytes = this.data.subarray(this.at, this.at + count);
    this.at += count;
    return bytes;
  }
}

function word(data: Uint8Array, at: number): number {
  return ((data[at] << 24) >>> 0) + (data[at + 1] << 16) + (data[at + 2] << 8) + data[at + 3];
}

function short(data: Uint8Array, at: number): number {
  return (data[at] << 8) | data[at + 1];
}

function tag(data: Uint8Array, at: number): string {
  return String.fromCharCode(data[at], data[at + 1], data[at + 2], data[at + 3]);
}

/** Meta texts are bytes of no stated encoding; UTF-8 when they read as it, else Latin-1. */
function metaText(whole: Uint8Array): string {
  const bytes = whole.subarray(0, 256);
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes).trim();
  } catch {
    return String.fromCharCode(...bytes).trim();
  }
}

/** Data bytes per status nibble of a channel message. */
const DATA_BYTES: Record<number, number> = { 0x8: 2, 0x9: 2, 0xa: 2, 0xb: 2, 0xc: 1, 0xd: 1, 0xe: 2 };

interface RawTrack {
  name: string;
  instrument: string;
  notes: Omit<MidiNote, "start" | "end">[];
  messages: Omit<MidiMessage, "time">[];
  tempos: TempoChange[];
  endTick: number;
}

function readTrack(data: Uint8Array, start: number, end: number, index: number, budget: { events: number }): RawTrack {
  const what = `track ${index}`;
  const cursor = new Cursor(data, start, end, what);
  const track: RawTrack = { name: "", instrument: "", notes: [], messages: [], tempos: [], endTick: 0 };
  // Notes still sounding, per channel and key, oldest first.
  const open = new Map<number, { tick: number; velocity: number }[]>();
  let tick = 0;
  let running = 0;
  while (!cursor.done) {
    if (--budget.events < 0) throw new MidiError("it holds too many events");
    tick += cursor.number();
    let status = data[cursor.at];
    if (status & 0x80) cursor.at += 1;
    else if (running) status = running;
    else throw new MidiError(`${what} has an event without a status`);

    if (status === 0xff) {
      const type = cursor.byte();
      const bytes = cursor.skip(cursor.number());
      if (type === 0x2f) break;
      if (type === 0x51 && bytes.length === 3) {
        const micros = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        if (micros > 0) track.tempos.push({ tick, micros });
      } else if (type === 0x03 && !track.name) {
        track.name = metaText(bytes);
      } else if (type === 0x04 && !track.instrument) {
        track.instrument = metaText(bytes);
      }
      continue;
    }
    if (status === 0xf0 || status === 0xf7) {
      // System exclusive: cancels running status.
      cursor.skip(cursor.number());
      running = 0;
      continue;
    }
    if (status > 0xf0) throw new MidiError(`${what} holds a system message that a file cannot hold`);

    running = status;
    const kind = status >> 4;
    const channel = status & 0x0f;
    const data1 = cursor.byte();
    const data2 = DATA_BYTES[kind] === 2 ? cursor.byte() : 0;
    if ((data1 | data2) & 0x80) throw new MidiError(`${what} has a data byte out of range`);
    const key = channel * 128 + data1;
    if (kind === 0x9 && data2 > 0) {
      const list = open.get(key);
      if (list) list.push({ tick, velocity: data2 });
      else open.set(key, [{ tick, velocity: data2 }]);
    } else if (kind === 0x8 || kind === 0x9) {
      const begun = open.get(key)?.shift();
      if (begun) {
        track.notes.push({ track: index, channel, key: data1, velocity: begun.velocity, startTick: begun.tick, endTick: tick });
      }
    } else {
      track.messages.push({ tick, track: index, status, data1, data2 });
    }
  }
  track.endTick = tick;
  // A note never released ends with its track.
  for (const [key, list] of open) {
    for (const begun of list) {
      track.notes.push({
        track: index,
        channel: key >> 7,
        key: key & 0x7f,
        velocity: begun.velocity,
        startTick: begun.tick,
        endTick: tick,
      });
    }
  }
  track.notes.sort((a, b) => a.startTick - b.startTick || a.key - b.key);
  return track;
}

/** The second of each tick under a tempo map. */
export function tempoClock(tempos: readonly TempoChange[], division: number, timeCode: boolean): (tick: number) => number {
  if (timeCode) return (tick) => tick / division;
  // Each change with the second it starts at.
  const steps: { tick: number; micros: number; second: number }[] = [];
  let second = 0;
  let last = { tick: 0, micros: DEFAULT_MICROS };
  for (const change of [...tempos].sort((a, b) => a.tick - b.tick)) {
    second += ((change.tick - last.tick) * last.micros) / division / 1e6;
    last = change;
    steps.push({ tick: change.tick, micros: change.micros, second });
  }
  return (tick) => {
    let low = 0;
    let high = steps.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (steps[mid].tick <= tick) low = mid + 1;
      else high = mid;
    }
    const step = low > 0 ? steps[low - 1] : { tick: 0, micros: DEFAULT_MICROS, second: 0 };
    return step.second + ((tick - step.tick) * step.micros) / division / 1e6;
  };
}

/** Reads a standard MIDI file of format 0 or 1; fails with a MidiError that says why. */
export function readMidi(data: Uint8Array): MidiFile {
  if (data.length > MAX_BYTES) throw new MidiError("it is larger than 32 MB");
  if (data.length < 14 || tag(data, 0) !== "MThd") throw new MidiError("it is not a MIDI file");
  const headerLength = word(data, 4);
  if (headerLength < 6 || headerLength > data.length - 8) throw new MidiError("its header is cut short");
  const format = short(data, 8);
  if (format === 2) throw new MidiError("it holds independent sequences (format 2), which cannot be played together");
  if (format !== 0 && format !== 1) throw new MidiError(`its format ${format} is unknown`);
  const rawDivision = short(data, 12);
  const timeCode = (rawDivision & 0x8000) !== 0;
  // Time code: frames per second (stored negated) times ticks per frame.
  const division = timeCode ? (256 - (rawDivision >> 8)) * (rawDivision & 0xff) : rawDivision;
  if (division === 0) throw new MidiError("its header gives no time division");

  const raw: RawTrack[] = [];
  const budget = { events: MAX_EVENTS };
  let at = 8 + headerLength;
  while (at < data.length) {
    if (data.length - at < 8) throw new MidiError("it ends inside a chunk");
    const length = word(data, at + 4);
    const start = at + 8;
    if (length > data.length - start) throw new MidiError("a chunk runs past its end");
    if (tag(data, at) === "MTrk") {
      if (raw.length >= MAX_TRACKS) throw new MidiError("it holds too many tracks");
      raw.push(readTrack(data, start, start + length, raw.length, budget));
    }
    at = start + length;
  }
  if (raw.length === 0) throw new MidiError("it has no tracks");

  const tempos = raw.flatMap((track) => track.tempos).sort((a, b) => a.tick - b.tick);
  const seconds = tempoClock(tempos, division, timeCode);
  const tracks: MidiTrack[] = raw.map((track, index) => {
    const notes = track.notes.map((note) => ({ ...note, start: seconds(note.startTick), end: seconds(note.endTick) }));
    const messages = track.messages.map((message) => ({ ...message, time: seconds(message.tick) }));
    const channels = new Set<number>([...notes.map((n) => n.channel), ...messages.map((m) => m.status & 0x0f)]);
    const program = messages.find((m) => m.status >> 4 === 0xc)?.data1;
    return {
      index,
      name: track.name,
      instrument: track.instrument,
      channels: [...channels].sort((a, b) => a - b),
      ...(program === undefined ? {} : { program }),
      notes,
      messages,
    };
  });
  const endTick = Math.max(0, ...raw.map((track) => track.endTick));
  return { format, division, timeCode, tracks, tempos, endTick, duration: seconds(endTick), seconds };
}

/**
 * LilyPond's MIDI output plays a grace note before its beat in 9/40 of the time its written moment
 * would take (the grace part of a moment is negative).
 */
export const GRACE_SHARE = 9 / 40;

/** The tick at which a score moment (in whole notes, with its grace part) sounds in LilyPond's MIDI. */
export function momentTick(midi: Pick<MidiFile, "division" | "timeCode">, at: number, grace: number): number {
  // A whole note is four quarters; time-code files are taken at one quarter note per half second.
  const perWhole = midi.timeCode ? 2 * midi.division : 4 * midi.division;
  return Math.max(0, (at + GRACE_SHARE * grace) * perWhole);
}

/** The second at which a score moment of the playback map sounds. */
export function momentSeconds(midi: MidiFile, at: number, grace: number): number {
  return midi.seconds(momentTick(midi, at, grace));
}
