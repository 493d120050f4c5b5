import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CompileOutcome } from "../shell/bridge";
import { ScorePlayer, barStart, checkedTiming, clockText, exportedMidiMessage, type ScorePlayerOptions } from "./player";

const ROOT = "/s/staves.ly";
const MIDI = new Uint8Array(readFileSync("common/web/fixtures/staves.midi"));
const TIMING = JSON.parse(readFileSync("common/web/fixtures/staves.timing.json", "utf8"))[0];

function outcome(change: Partial<CompileOutcome> = {}): CompileOutcome {
  return {
    state: "ok",
    rootFile: ROOT,
    diagnostics: [],
    errorCount: 0,
    warningCount: 0,
    pages: ["/tmp/x/staves.svg"],
    svg: ["<svg/>"],
    midi: ["/tmp/x/staves.midi"],
    midiData: MIDI,
    timing: { ...TIMING, lyrics: [] },
    durationMs: 100,
    ...change,
  };
}

function make(change: Partial<ScorePlayerOptions> = {}) {
  const transport = document.createElement("div");
  const panel = document.createElement("div");
  const body = document.createElement("div");
  document.body.replaceChildren(body, transport, panel);
  const options = {
    transport,
    panel,
    body,
    preview: { pageElements: [], sourceLinks: new Map() },
    onError: vi.fn(),
    onAddMidi: vi.fn(),
    loadSetup: vi.fn(async () => undefined),
    saveSetup: vi.fn(async () => undefined),
    exportMidi: vi.fn(async () => undefined),
    onExported: vi.fn(),
    onPiano: vi.fn(),
    onPlayback: vi.fn(),
    ...change,
  } satisfies ScorePlayerOptions;
  const player = new ScorePlayer(options);
  const part = (name: string) => transport.querySelector<HTMLButtonElement>(`.transport-${name}`)!;
  return { player, options, transport, panel, part };
}

const finished = (o: CompileOutcome) => ({ kind: "finished" as const, outcome: o });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "performance", "requestAnimationFrame", "cancelAnimationFrame"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the transport", () => {
  it("offers play once the shown score has MIDI, and Add MIDI while it engraves without", async () => {
    const { player, transport, part, options } = make();
    expect([part("play").disabled, part("add").hidden]).toEqual([true, true]);

    player.compiled(finished(outcome({ midiData: undefined, timing: undefined })));
    expect([part("play").disabled, part("add").hidden]).toEqual([true, false]);
    part("add").click();
    expect(options.onAddMidi).toHaveBeenCalledTimes(1);

    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    expect([part("play").disabled, part("add").hidden, transport.dataset.state]).toEqual([false, true, "stopped"]);
    // A pick-up and two bars at 90 a quarter: nine quarters, the last note let go just before 6 s.
    expect(part("time").textContent).toBe("0:00 / 0:05");
    expect(options.loadSetup).toHaveBeenCalledWith(ROOT);

    // A compile that engraved nothing keeps the music, as the pages stay.
    player.compiled(finished(outcome({ state: "failed", svg: [], midiData: undefined })));
    expect(part("play").disabled).toBe(false);
  });

  it("says why MIDI it cannot read does not play", () => {
    const { player, options, part } = make();
    player.compiled(finished(outcome({ midiData: new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1]) })));
    expect(options.onError).toHaveBeenCalledWith("The MIDI data could not be read: it is not a MIDI file.");
    expect(part("play").disabled).toBe(true);
  });

  it("plays by the clock, pauses where it is, goes on across a recompile and stops back at the start", async () => {
    const { player, transport, part } = make();
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    player.toggle();
    await vi.advanceTimersByTimeAsync(1200);
    // LilyPond counts the pick-up and the bar after it as bar 1.
    expect([transport.dataset.state, part("time").textContent, part("bar").textContent]).toEqual([
      "playing",
      "0:01 / 0:05",
      "bar 1",
    ]);
    // The same score engraved again keeps playing from where it was.
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(100);
    expect(player.playing).toBe(true);
    expect(player.position).toBeGreaterThan(1.1);

    player.toggle();
    const paused = player.position;
    await vi.advanceTimersByTimeAsync(500);
    expect([transport.dataset.state, player.position]).toEqual(["paused", paused]);

    part("stop").click();
    expect([transport.dataset.state, player.position]).toEqual(["stopped", 0]);
  });

  it("stops by itself at the end of the music", async () => {
    const { player, transport } = make();
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    player.toggle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(player.playing).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect([transport.dataset.state, player.playing]).toEqual(["stopped", false]);
  });

  it("forgets the music when another score is shown", async () => {
    const { player, part } = make();
    player.compiled(finished(outcome()));
    player.showScore("/s/other.ly");
    expect([part("play").disabled, player.midi, player.rootFile]).toEqual([true, undefined, "/s/other.ly"]);
  });
});

describe("the setup", () => {
  it("takes the kept setup of the score: its start bar, its muted and changed parts", async () => {
    const { player, panel, part } = make({
      loadSetup: vi.fn(async () => ({ parts: { "1": { muted: true }, "3": { program: 0 } }, startBar: 2 })),
    });
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    expect([part("mark").hidden, part("mark").textContent]).toEqual([false, "from bar 2"]);
    // Bar 2 starts after five quarters at 90 a quarter.
    expect(player.position).toBeCloseTo((5 * 60) / 90, 3);
    const rows = [...panel.querySelectorAll(".part")];
    expect(rows.map((row) => [row.querySelector(".part-name")?.textContent, row.classList.contains("muted")])).toEqual([
      ["Flute", true],
      ["Cello", false],
    ]);
    expect(rows[1].querySelector("select")?.value).toBe("0");
  });

  it("stays at the start mark when a new compile moves its bar", async () => {
    const { player } = make({ loadSetup: vi.fn(async () => ({ parts: {}, startBar: 2 })) });
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    expect(player.position).toBeCloseTo((5 * 60) / 90, 3);
    // A longer pick-up: bar 2 now starts after six quarters, where play would start.
    const bars = [{ at: 0, number: 1 }, { at: 1.5, number: 2 }];
    player.compiled(finished(outcome({ timing: { ...TIMING, bars, lyrics: [] } })));
    expect(player.position).toBeCloseTo((6 * 60) / 90, 3);
    player.toggle();
    await vi.advanceTimersByTimeAsync(0);
    expect(player.scheduled?.from).toBeCloseTo((6 * 60) / 90, 3);
  });

  it("keeps what the user changes, and forgets it all on Reset", async () => {
    const { player, panel, options, part } = make();
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    part("parts").click();
    expect([panel.hidden, part("parts").getAttribute("aria-expanded")]).toEqual([false, "true"]);
    panel.querySelector<HTMLButtonElement>(".part .part-mute")!.click();
    const select = panel.querySelector<HTMLSelectElement>(".part select")!;
    select.value = "40";
    select.dispatchEvent(new Event("change"));
    expect(options.saveSetup).toHaveBeenLastCalledWith(ROOT, { parts: { "1": { muted: true, program: 40 } } });
    panel.querySelector<HTMLButtonElement>(".part-reset")!.click();
    expect(options.saveSetup).toHaveBeenLastCalledWith(ROOT, { parts: {} });
  });

  it("stores nothing before the score's kept setup has been read", async () => {
    let answer!: (value: undefined) => void;
    const { player, panel, options } = make({ loadSetup: vi.fn(() => new Promise<undefined>((resolve) => (answer = resolve))) });
    player.compiled(finished(outcome()));
    panel.querySelector<HTMLButtonElement>(".part-reset")?.click();
    expect(options.saveSetup).not.toHaveBeenCalled();
    answer(undefined);
    await vi.advanceTimersByTimeAsync(0);
    panel.querySelector<HTMLButtonElement>(".part-reset")!.click();
    expect(options.saveSetup).toHaveBeenCalledTimes(1);
  });

  it("exports the MIDI with the muted parts named, and says what it wrote", async () => {
    const exportMidi = vi.fn(async () => ({ file: "/s/staves.mid", leftOut: 1 }));
    const { player, options } = make({
      exportMidi,
      loadSetup: vi.fn(async () => ({ parts: { "3": { muted: true } } })),
    });
    await player.exportMidi();
    expect(options.onError).toHaveBeenCalledWith(expect.stringContaining("There is no MIDI to export"));
    player.compiled(finished(outcome()));
    await vi.advanceTimersByTimeAsync(0);
    await player.exportMidi();
    expect(exportMidi).toHaveBeenCalledWith(ROOT, MIDI, [{ track: 3, name: "Cello" }]);
    expect(options.onExported).toHaveBeenCalledWith("Exported staves.mid without the muted part");
  });

  it.each([
    ["a clean score without \\midi", [outcome({ midi: [], midiData: undefined, timing: undefined })], "has no \\midi block yet"],
    ["a failed compile", [outcome({ state: "failed", svg: [], midi: [], midiData: undefined })], "the score has errors"],
    ["a failed compile with pages", [outcome({ state: "failed", midi: [], midiData: undefined })], "the score has errors"],
    ["LilyPond that could not run", [outcome({ state: "error", svg: [], midi: [], midiData: undefined })], "could not be engraved"],
    [
      "a clean compile after a failed one",
      [outcome({ state: "failed", svg: [], midiData: undefined }), outcome({ midi: [], midiData: undefined })],
      "has no \\midi block yet",
    ],
  ])("says why there is no MIDI to export after %s", async (_name, outcomes, why) => {
    const { player, options } = make();
    for (const o of outcomes) player.compiled(finished(o));
    await player.exportMidi();
    expect(options.exportMidi).not.toHaveBeenCalled();
    expect(options.onError).toHaveBeenCalledWith(expect.stringContaining(why));
  });
});

describe("helpers", () => {
  it.each([
    [0, "0:00"],
    [59.99, "0:59"],
    [61, "1:01"],
    [3600, "60:00"],
  ])("writes %s s as %s", (seconds, text) => {
    expect(clockText(seconds)).toBe(text);
  });

  it("names the export and what it left out", () => {
    expect(exportedMidiMessage({ file: "/a/b/smoke.mid", leftOut: 0 })).toBe("Exported smoke.mid");
    expect(exportedMidiMessage({ file: "/a/smoke.mid", leftOut: 3 })).toBe("Exported smoke.mid without the 3 muted parts");
  });

  it("finds where a bar starts, evenly between the bars the map gives", () => {
    const bars = [
      { time: 0, number: 1 },
      { time: 8, number: 5 },
    ];
    expect([barStart(bars, 1), barStart(bars, 3), barStart(bars, 5), barStart(bars, 9)]).toEqual([0, 4, 8, undefined]);
  });

  it("keeps only the timing entries of the right shape", () => {
    const timing = checkedTiming({
      events: [{ href: "textedit:///a.ly:1:2:3", at: 0, grace: 0, length: 0.25 }, { href: 3, at: 0 }, null],
      bars: [{ at: 0, number: 1 }, { at: "1", number: 2 }, { at: 1, number: 2.5 }],
      staves: [{ name: "A", track: 1 }, { name: "B" }],
      lyrics: [{ at: 0, text: "la" }, { at: Infinity, text: "x" }],
    });
    expect(timing).toEqual({
      events: [{ href: "textedit:///a.ly:1:2:3", at: 0, grace: 0, length: 0.25 }],
      bars: [{ at: 0, number: 1 }],
      staves: [{ name: "A", track: 1 }],
      lyrics: [{ at: 0, text: "la" }],
    });
    expect(checkedTiming("no")).toBeUndefined();
  });
});
