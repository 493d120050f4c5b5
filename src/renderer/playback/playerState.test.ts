import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  compiled,
  paused,
  playFrom,
  positionOf,
  readMusic,
  setupRead,
  shownScore,
  sounding,
  started,
  stopped,
  transportFacts,
  withStartBar,
  type Clock,
  type Loaded,
  type PlayerState,
} from "./playerState";

const ROOT = "/s/staves.ly";
const MIDI = new Uint8Array(readFileSync("common/web/fixtures/staves.midi"));
const TIMING = { ...JSON.parse(readFileSync("common/web/fixtures/staves.timing.json", "utf8"))[0], lyrics: [] };
const music = readMusic(MIDI, TIMING);
// A pick-up and two bars at 90 a quarter: bar 2 after five quarters, the end just before 6 s.
const BAR_2 = (5 * 60) / 90;

const ticket = Symbol("start");
const clock = (from: number): Clock => ({
  run: { voice: { send() {}, cancel() {} }, now: () => 10.5, latency: 0, kind: "none" },
  scheduler: {} as Clock["scheduler"],
  heard: 10,
  from,
  wall: 0,
  timer: 0 as unknown as Clock["timer"],
});
const held = { root: ROOT, music, setup: { settings: new Map(), startBar: 2, kept: "read" as const } };
const states: Record<PlayerState["kind"], PlayerState> = {
  empty: { kind: "empty", root: ROOT, engraved: true, failure: undefined },
  stopped: { kind: "stopped", ...held },
  starting: { kind: "starting", ...held, at: 1, ticket },
  playing: { kind: "playing", ...held, clock: clock(1) },
  paused: { kind: "paused", ...held, at: 2 },
};
const loaded = (kind: Loaded["kind"]) => states[kind] as Loaded;

const round = (seconds: number) => Math.round(seconds * 1000) / 1000;

/** What a test reads of a state: its kind, its place, its start bar and whether its setup was read. */
function facts(state: PlayerState): [PlayerState["kind"], number, number?, string?] {
  const setup = state.kind === "empty" ? undefined : state.setup;
  return [state.kind, round(positionOf(state)), setup?.startBar, setup?.kept];
}
const again = readMusic(MIDI, TIMING);
const AT_2 = round(BAR_2);
const END = round(music.file.duration);
const ok = { root: ROOT, engraved: true, failure: undefined };

describe("the player's moves", () => {
  it.each<[string, PlayerState, ReturnType<typeof facts>]>([
    // A compile with MIDI keeps the setup, and the place where the music was.
    ["compiled with MIDI, empty", compiled(states.empty, ok, again, 3), ["stopped", 0, undefined, "reading"]],
    ["compiled with MIDI, stopped", compiled(states.stopped, ok, again, 3), ["stopped", AT_2, 2, "read"]],
    ["compiled with MIDI, starting", compiled(states.starting, ok, again, 1), ["paused", 1, 2, "read"]],
    ["compiled with MIDI, playing", compiled(states.playing, ok, again, 1.5), ["paused", 1.5, 2, "read"]],
    ["compiled with MIDI, paused past its end", compiled(states.paused, ok, again, 60), ["paused", END, 2, "read"]],
    ["compiled without MIDI, playing", compiled(states.playing, ok, undefined, 1.5), ["empty", 0, undefined, undefined]],
    // Play starts at the start mark, at the paused place, or at the start mark again past the end.
    ["started, stopped", started(loaded("stopped"), playFrom(states.stopped)!, ticket), ["starting", AT_2, 2, "read"]],
    ["started, paused", started(loaded("paused"), playFrom(states.paused)!, ticket), ["starting", 2, 2, "read"]],
    ["started past the end", started(loaded("paused"), 60, ticket), ["starting", AT_2, 2, "read"]],
    // Only the start that is still awaited begins to sound.
    ["sounding, its start", sounding(states.starting, ticket, clock(1)), ["playing", 1.5, 2, "read"]],
    ["sounding, an overtaken start", sounding(states.starting, Symbol("start"), clock(1)), ["starting", 1, 2, "read"]],
    ["sounding, paused meanwhile", sounding(states.paused, ticket, clock(1)), ["paused", 2, 2, "read"]],
    ["paused, playing", paused(states.playing, 1.5), ["paused", 1.5, 2, "read"]],
    ["stopped, paused", stopped(states.paused), ["stopped", AT_2, 2, "read"]],
    ["stopped, empty", stopped(states.empty), ["empty", 0, undefined, undefined]],
    // A paused player goes to a new start mark; taking the mark away leaves it where it is.
    ["a start bar, paused", withStartBar(states.paused, 1), ["paused", 0, 1, "read"]],
    ["no start bar, paused", withStartBar(states.paused, undefined), ["paused", 2, undefined, "read"]],
    ["no start bar, stopped", withStartBar(states.stopped, undefined), ["stopped", 0, undefined, "read"]],
    ["a start bar, empty", withStartBar(states.empty, 2), ["empty", 0, undefined, undefined]],
  ])("%s", (_name, state, expected) => {
    expect(facts(state)).toEqual(expected);
  });

  it("takes a kept setup only for the score and music still shown", () => {
    const reading = compiled(states.empty, ok, music, 0);
    const kept = { parts: new Map([[1, { muted: true }]]), startBar: 2 };
    const read = setupRead(reading, ROOT, kept);
    expect([facts(read), read.kind !== "empty" && read.setup.settings]).toEqual([
      ["stopped", AT_2, 2, "read"],
      kept.parts,
    ]);
    expect(setupRead(reading, "/s/other.ly", kept)).toBe(reading);
    expect(setupRead(shownScore(ROOT), ROOT, kept)).toEqual(shownScore(ROOT));
  });

  it("offers Add MIDI only for a shown score that engraved without MIDI", () => {
    const addMidi = (state: PlayerState) => transportFacts(state).addMidi;
    expect([
      addMidi(shownScore(undefined)),
      addMidi(shownScore(ROOT)),
      addMidi(states.empty),
      addMidi(compiled(states.stopped, { ...ok, engraved: false }, undefined, 0)),
      addMidi(states.stopped),
    ]).toEqual([false, false, true, false, false]);
  });
});
