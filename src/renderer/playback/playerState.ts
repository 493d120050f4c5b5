// What the score player has and where its music is: the music of a compile, read, the parts' settings, and
// one state of the transport at a time, moved by small transitions. Nothing here touches the page, the
// sound or a timer; the player does what each move asks of them.
import { momentSeconds, readMidi, type MidiFile } from "../../../common/web/midi";
import type { TimedBar, TimingBar, TimingEvent } from "../../../common/web/preview";
import type { CompileOutcome, PlaybackPart } from "../shell/bridge";
import { partsOfMidi, type PartInfo, type StaffEntry } from "./playbackSetup";
import type { Scheduler } from "./schedule";
import type { Run } from "./sound";

export interface LyricSyllable {
  at: number;
  text: string;
  /** The lyric line (one \lyricsto stanza) the syllable is sung in. */
  line?: number;
  /** A hyphen follows: the next syllable of the line ends the same word. */
  hyphen?: boolean;
}

/** The playback map of the shown score, checked: every entry has the shape the player reads. */
export interface PlayerTiming {
  events: TimingEvent[];
  bars: TimingBar[];
  staves: StaffEntry[];
  lyrics: LyricSyllable[];
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const record = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** What of a compile outcome's timing the player can use; the rest is dropped. */
export function checkedTiming(raw: unknown): PlayerTiming | undefined {
  if (typeof raw !== "object" || raw === null) return undefined;
  const { events, bars, staves, lyrics } = raw as Record<string, unknown>;
  const timing: PlayerTiming = { events: [], bars: [], staves: [], lyrics: [] };
  for (const event of list(events).map(record)) {
    const { href, at, grace, length } = event;
    if (typeof href === "string" && finite(at) && finite(grace) && finite(length)) timing.events.push({ href, at, grace, length });
  }
  for (const bar of list(bars).map(record)) {
    if (finite(bar.at) && Number.isInteger(bar.number)) timing.bars.push({ at: bar.at, number: bar.number as number });
  }
  for (const staff of list(staves).map(record)) {
    if (typeof staff.name === "string" && Number.isInteger(staff.track)) timing.staves.push({ name: staff.name, track: staff.track as number });
  }
  for (const syllable of list(lyrics).map(record)) {
    if (!finite(syllable.at) || typeof syllable.text !== "string") continue;
    const checked: LyricSyllable = { at: syllable.at, text: syllable.text };
    if (Number.isInteger(syllable.line)) checked.line = syllable.line as number;
    if (syllable.hyphen === true) checked.hyphen = true;
    timing.lyrics.push(checked);
  }
  return timing;
}

/**
 * The bars as engraved. With repeats unfolded for MIDI the map counts every bar played; a bar whose notes
 * were heard in an earlier bar is that bar again, and the bars after it keep LilyPond's count less the
 * bars played again. Without a bar played twice the map's numbers stand.
 */
export function engravedBars(bars: readonly TimingBar[], events: readonly TimingEvent[]): TimingBar[] {
  const sorted = [...bars].sort((a, b) => a.at - b.at);
  const notes = [...events].filter((e) => e.grace === 0).sort((a, b) => a.at - b.at);
  const firstBar = new Map<string, number>(); // a note's link -> the engraved number of its first bar
  const out: TimingBar[] = [];
  let again = 0;
  let next = 0;
  sorted.forEach((bar, i) => {
    const end = sorted[i + 1]?.at ?? Infinity;
    while (next < notes.length && notes[next].at < bar.at) next += 1;
    const inside: string[] = [];
    for (let n = next; n < notes.length && notes[n].at < end; n += 1) inside.push(notes[n].href);
    const earlier = inside.map((href) => firstBar.get(href)).find((number) => number !== undefined);
    let number = bar.number - again;
    if (earlier !== undefined) {
      number = earlier;
      again += 1;
    }
    for (const href of inside) if (!firstBar.has(href)) firstBar.set(href, number);
    out.push({ at: bar.at, number });
  });
  return again === 0 ? sorted : out;
}

/** Where bar `number` starts, in seconds: from the bars of the map, spaced evenly between two given ones. */
export function barStart(bars: readonly TimedBar[], number: number): number | undefined {
  for (let i = 0; i < bars.length; i += 1) {
    const bar = bars[i];
    if (bar.number === number) return bar.time;
    const next = bars[i + 1];
    if (next && bar.number < number && number < next.number) {
      return bar.time + ((number - bar.number) * (next.time - bar.time)) / (next.number - bar.number);
    }
  }
  return undefined;
}

/** The MIDI of one compile, read, with what the player takes from its playback map. */
export interface Music {
  readonly bytes: Uint8Array;
  readonly file: MidiFile;
  readonly timing: PlayerTiming | undefined;
  /** The engraved bars in seconds, in time order. */
  readonly bars: readonly TimedBar[];
  readonly parts: readonly PartInfo[];
}

/** Reads a compile's MIDI and its map; throws the reader's MidiError for bytes that are not MIDI. */
export function readMusic(bytes: Uint8Array, timing: unknown): Music {
  const file = readMidi(bytes);
  const map = checkedTiming(timing);
  const bars = engravedBars(map?.bars ?? [], map?.events ?? [])
    .map((bar) => ({ time: momentSeconds(file, bar.at, 0), number: bar.number }))
    .sort((a, b) => a.time - b.time);
  return { bytes, file, timing: map, bars, parts: partsOfMidi(file, map?.staves ?? []) };
}

/** The user's settings of the parts and the start bar. Nothing is stored before the kept ones are read. */
export interface Setup {
  readonly settings: ReadonlyMap<number, PlaybackPart>;
  readonly startBar: number | undefined;
  readonly kept: "reading" | "read";
}

/** Music that sounds, tied to the clock of its run. */
export interface Clock {
  readonly run: Run;
  readonly scheduler: Scheduler;
  /** The run's clock time at which the music is heard at `from`. */
  readonly heard: number;
  readonly from: number;
  /** performance.now() at that moment. */
  readonly wall: number;
  /** The scheduler's refill. */
  readonly timer: ReturnType<typeof setInterval>;
}

/** What a score with music has in every state of the transport; its setup lasts as long as its music does. */
interface Held {
  readonly root: string;
  readonly music: Music;
  readonly setup: Setup;
}

export type Failure = Exclude<CompileOutcome["state"], "ok">;

export type PlayerState =
  /**
   * Nothing to play: no score, or its last compile left no MIDI. Whether that compile engraved pages
   * decides Add MIDI; how the last compile failed, the export's message.
   */
  | { readonly kind: "empty"; readonly root: string | undefined; readonly engraved: boolean; readonly failure: Failure | undefined }
  /** Ready to play from the start mark. */
  | ({ readonly kind: "stopped" } & Held)
  /** Play was pressed and the sound is starting; only the start `ticket` names goes on. */
  | ({ readonly kind: "starting"; readonly at: number; readonly ticket: symbol } & Held)
  | ({ readonly kind: "playing"; readonly clock: Clock } & Held)
  | ({ readonly kind: "paused"; readonly at: number } & Held);

export type Loaded = Exclude<PlayerState, { kind: "empty" }>;

const held = ({ root, music, setup }: Loaded): Held => ({ root, music, setup });

// ---- Derived facts

export const musicOf = (state: PlayerState): Music | undefined => (state.kind === "empty" ? undefined : state.music);

/** Starting counts: the transport shows it as playing. */
export const isPlaying = (state: PlayerState): boolean => state.kind === "starting" || state.kind === "playing";

/** The transport's `data-state`. */
export function transportState(state: PlayerState): "stopped" | "playing" | "paused" {
  if (state.kind === "empty") return "stopped";
  return state.kind === "starting" ? "playing" : state.kind;
}

/** Where the start mark is, in seconds; 0 without one. */
export function startPosition(state: Loaded): number {
  const { startBar } = state.setup;
  if (startBar === undefined) return 0;
  return barStart(state.music.bars, startBar) ?? 0;
}

/** Seconds into the music; a stopped player is at its start mark. */
export function positionOf(state: PlayerState): number {
  switch (state.kind) {
    case "empty":
      return 0;
    case "stopped":
      return startPosition(state);
    case "starting":
    case "paused":
      return state.at;
    case "playing": {
      const { clock } = state;
      return clock.from + Math.max(0, clock.run.now() - clock.heard);
    }
  }
}

/** Where play goes on from, or nothing when play cannot start from here. */
export function playFrom(state: PlayerState): number | undefined {
  if (state.kind === "stopped") return startPosition(state);
  return state.kind === "paused" ? state.at : undefined;
}

/** What the transport shows besides the clock. */
export interface TransportFacts {
  state: "stopped" | "playing" | "paused";
  playable: boolean;
  playing: boolean;
  /** Add MIDI: a shown score that engraved without MIDI. */
  addMidi: boolean;
  startBar: number | undefined;
}

export function transportFacts(state: PlayerState): TransportFacts {
  const empty = state.kind === "empty";
  return {
    state: transportState(state),
    playable: !empty,
    playing: isPlaying(state),
    addMidi: empty && state.root !== undefined && state.engraved,
    startBar: empty ? undefined : state.setup.startBar,
  };
}

// ---- Transitions

/** Another score is shown, or none: nothing of the last one stays. */
export const shownScore = (root: string | undefined): PlayerState => ({ kind: "empty", root, engraved: false, failure: undefined });

/** A compile of the shown score that engraved nothing: the music stays, as the pages do. */
export const engravedNothing = (state: PlayerState, failure: Failure | undefined): PlayerState =>
  state.kind === "empty" ? { ...state, failure } : state;

/**
 * A compile of the shown score that engraved pages or wrote MIDI, `music` its MIDI read. New music keeps
 * the score's setup and the place in it: music that sounded is held there for the player to play on.
 */
export function compiled(
  state: PlayerState,
  outcome: { root: string; engraved: boolean; failure: Failure | undefined },
  music: Music | undefined,
  position: number,
): PlayerState {
  const { root, engraved, failure } = outcome;
  if (!music) return { kind: "empty", root, engraved, failure };
  if (state.kind === "empty") return { kind: "stopped", root, music, setup: { settings: new Map(), startBar: undefined, kept: "reading" } };
  const next = { root, music, setup: state.setup };
  if (state.kind === "stopped") return { kind: "stopped", ...next };
  return { kind: "paused", ...next, at: Math.min(position, music.file.duration) };
}

/** Play pressed: from `from`, or from the start mark once `from` is past the end. */
export function started(state: Loaded, from: number, ticket: symbol): PlayerState {
  const at = from >= state.music.file.duration ? startPosition(state) : from;
  return { kind: "starting", ...held(state), at, ticket };
}

/** The sound of the start `ticket` named has begun; a start overtaken by another move is dropped. */
export function sounding(state: PlayerState, ticket: symbol, clock: Clock): PlayerState {
  if (state.kind !== "starting" || state.ticket !== ticket) return state;
  return { kind: "playing", ...held(state), clock };
}

export const paused = (state: PlayerState, at: number): PlayerState => (state.kind === "empty" ? state : { kind: "paused", ...held(state), at });

export const stopped = (state: PlayerState): PlayerState => (state.kind === "empty" ? state : { kind: "stopped", ...held(state) });

/** The kept setup of `root` was read; an answer for a score or music no longer shown changes nothing. */
export function setupRead(
  state: PlayerState,
  root: string,
  kept: { parts: ReadonlyMap<number, PlaybackPart>; startBar?: number },
): PlayerState {
  if (state.kind === "empty" || state.root !== root) return state;
  return { ...state, setup: { settings: kept.parts, startBar: kept.startBar, kept: "read" } };
}

export const withSettings = (state: PlayerState, settings: ReadonlyMap<number, PlaybackPart>): PlayerState =>
  state.kind === "empty" ? state : { ...state, setup: { ...state.setup, settings } };

/** A new start mark, or none; a paused player moves to a new one. */
export function withStartBar(state: PlayerState, startBar: number | undefined): PlayerState {
  if (state.kind === "empty") return state;
  const next = { ...state, setup: { ...state.setup, startBar } };
  if (next.kind !== "paused" || startBar === undefined) return next;
  return { ...next, at: startPosition(next) };
}
