// What the player sends to a voice and when: the MIDI file's channel messages as one list in time, with
// the parts' settings applied, and a scheduler that hands them out a little ahead of the clock, each
// with the clock time at which it must sound. Nothing here waits: the caller's timer only refills.
import type { MidiFile } from "../../../common/web/midi";
import type { PlaybackPart } from "../shell/bridge";
import { DEFAULT_VOLUME } from "./playbackSetup";

/** At one moment note-offs go first (a repeated note sounds again), then settings, then note-ons. */
export const Rank = { Off: 0, Setting: 1, On: 2 } as const;
export type Rank = (typeof Rank)[keyof typeof Rank];

export interface PlayEvent {
  /** Seconds into the music. */
  time: number;
  rank: Rank;
  track: number;
  bytes: readonly number[];
  /** For a note-on, when its note ends. */
  until?: number;
}

/** The name the synthesizer's worklet processor registers under. */
export const SYNTH_PROCESSOR = "stavel-synth";

/** What the page sends the synthesizer's worklet processor. */
export type SynthRequest =
  | { type: "bank"; data: ArrayBuffer }
  | { type: "events"; events: { time: number; bytes: number[] }[] }
  | { type: "cancel" };

/** What the processor tells the page: about its sound bank, and once per run when its output is first heard. */
export type SynthReply = { type: "ready" } | { type: "error"; message: string } | { type: "heard"; peak: number };

const PROGRAM = 0xc;
const CONTROLLER = 0xb;
const RESET_CONTROLLERS = 121;

/** The events of the parts that are heard, in the order they sound. */
export function playbackEvents(midi: MidiFile, settings: ReadonlyMap<number, PlaybackPart>): PlayEvent[] {
  const events: PlayEvent[] = [];
  for (const track of midi.tracks) {
    const setting = settings.get(track.index) ?? {};
    if (setting.muted) continue;
    const gain = (setting.volume ?? DEFAULT_VOLUME) / DEFAULT_VOLUME;
    const program = setting.program;
    if (program !== undefined) {
      // The chosen instrument from the start, in place of the score's own changes.
      for (const channel of track.channels) {
        events.push({ time: 0, rank: Rank.Setting, track: track.index, bytes: [(PROGRAM << 4) | channel, program] });
      }
    }
    for (const message of track.messages) {
      const kind = message.status >> 4;
      if (kind === PROGRAM && program !== undefined) continue;
      const bytes = kind === PROGRAM || kind === 0xd ? [message.status, message.data1] : [message.status, message.data1, message.data2];
      events.push({ time: message.time, rank: Rank.Setting, track: track.index, bytes });
    }
    for (const note of track.notes) {
      if (gain === 0) break;
      const velocity = Math.max(1, Math.min(127, Math.round(note.velocity * gain)));
      events.push({
        time: note.start,
        rank: Rank.On,
        track: track.index,
        bytes: [0x90 | note.channel, note.key, velocity],
        until: note.end,
      });
      events.push({ time: note.end, rank: Rank.Off, track: track.index, bytes: [0x80 | note.channel, note.key, 0] });
    }
  }
  // Stable: within a rank the tracks keep their file order.
  return events.sort((a, b) => a.time - b.time || a.rank - b.rank);
}

/** Where a voice is told what to play. `time` is on the clock the scheduler was started with. */
export interface Voice {
  send(bytes: readonly number[], time: number): void;
  /** The batch of one refill is complete. */
  flush?(): void;
  /** Forgets what was sent for later and lets the sounding notes go. */
  cancel(): void;
}

/** The index of the first event at or after `time`. */
function firstAt(events: readonly PlayEvent[], time: number): number {
  let low = 0;
  let high = events.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (events[mid].time < time) low = mid + 1;
    else high = mid;
  }
  return low;
}

/**
 * Hands one run of the music to a voice: the state in force at the start position first, then each
 * event once, when `pump` is called within `lookahead` seconds of it.
 */
export class Scheduler {
  private next = 0;
  private origin = 0;
  private from = 0;
  private running = false;

  constructor(
    private readonly events: readonly PlayEvent[],
    private readonly voice: Voice,
    private readonly lookahead: number,
  ) {}

  /** The clock time at which a second of the music sounds in this run. */
  clockOf(time: number): number {
    return this.origin + (time - this.from);
  }

  /** Starts at `position` seconds into the music, sounding at clock time `at`. */
  start(position: number, at: number): void {
    this.from = position;
    this.origin = at;
    this.running = true;
    this.next = firstAt(this.events, position);
    const channels = new Set<number>();
    for (const event of this.events) channels.add(event.bytes[0] & 0x0f);
    // Whatever the last run left set goes first; then the settings and the notes held over the start.
    for (const channel of [...channels].sort((a, b) => a - b)) {
      this.voice.send([(CONTROLLER << 4) | channel, RESET_CONTROLLERS, 0], at);
    }
    for (let i = 0; i < this.next; i += 1) {
      const event = this.events[i];
      if (event.rank === Rank.Setting) this.voice.send(event.bytes, at);
      else if (event.rank === Rank.On && event.until !== undefined && event.until > position) this.voice.send(event.bytes, at);
    }
    this.voice.flush?.();
  }

  /** Sends every event due before `now` + lookahead; one already late goes at `now`. */
  pump(now: number): void {
    if (!this.running) return;
    const until = now + this.lookahead;
    let sent = false;
    while (this.next < this.events.length) {
      const event = this.events[this.next];
      const at = this.clockOf(event.time);
      if (at > until) break;
      this.voice.send(event.bytes, Math.max(at, now));
      this.next += 1;
      sent = true;
    }
    if (sent) this.voice.flush?.();
  }

  /** Whether every event has been handed out. */
  get done(): boolean {
    return this.next >= this.events.length;
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.voice.cancel();
  }
}

/** One voice's queue, kept where the sound is made: events in time, taken out as their time comes. */
export class EventQueue {
  private readonly items: { time: number; bytes: readonly number[] }[] = [];

  push(time: number, bytes: readonly number[]): void {
    const items = this.items;
    // Usually in order already; a late batch is put in its place.
    let i = items.length;
    while (i > 0 && items[i - 1].time > time) i -= 1;
    items.splice(i, 0, { time, bytes });
  }

  /** The time of the first event, or Infinity. */
  get first(): number {
    return this.items.length > 0 ? this.items[0].time : Infinity;
  }

  /** Takes the first event when it is due at or before `time`. */
  take(time: number): readonly number[] | undefined {
    if (this.items.length === 0 || this.items[0].time > time) return undefined;
    return this.items.shift()?.bytes;
  }

  clear(): void {
    this.items.length = 0;
  }

  get size(): number {
    return this.items.length;
  }
}
