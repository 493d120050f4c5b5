import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { readMidi } from "../../../common/web/midi";
import { PianoView, karaokeLines, keyRange, silenced, type PianoSource } from "./piano";

describe("silenced", () => {
  it.each([
    [true, "karaoke", true, false, true],
    [true, "karaoke", true, true, false],
    [true, "karaoke", false, false, false],
    [true, "keys", true, false, false],
    [false, "karaoke", true, false, false],
  ] as const)("visible %s, %s, backing %s, melody %s: %s", (visible, style, backing, melodyOn, expected) => {
    expect(silenced({ visible, style, melodyOn }, backing)).toBe(expected);
  });
});

describe("keyRange", () => {
  it.each([
    [60, 67, 48, 71], // one octave of notes widens to two
    [55, 76, 48, 83],
    [0, 3, 0, 23],
    [120, 127, 108, 127],
  ])("draws %s–%s on keys %s–%s", (low, high, from, to) => {
    expect(keyRange(low, high)).toEqual({ low: from, high: to });
  });
});

describe("karaokeLines", () => {
  it("breaks where the singing pauses and where a line grows long", () => {
    const words = ["Twin", "kle", "twin", "kle", "lit", "tle", "star"].map((text, i) => ({ time: i * 0.5, text }));
    words.push({ time: 10, text: "How" });
    expect(karaokeLines(words, 12).map((line) => line.map((w) => w.text).join(" "))).toEqual([
      "Twin kle",
      "twin kle lit",
      "tle star",
      "How",
    ]);
  });
});

describe("PianoView", () => {
  const midi = readMidi(new Uint8Array(readFileSync("common/web/fixtures/staves.midi")));
  function view(source: Partial<PianoSource>) {
    const host = document.createElement("div");
    const actions = document.createElement("div");
    // A check box changes only when it is in a document.
    document.body.replaceChildren(host, actions);
    const full: PianoSource = {
      midi: undefined,
      score: undefined,
      timing: undefined,
      position: 0,
      playing: false,
      rootFile: undefined,
      parts: [],
      secondsOf: () => 0,
      ...source,
    };
    const onStyle = vi.fn();
    const piano = new PianoView({ host, actions, source: full, onPlace: vi.fn(), onStyle, onToggle: vi.fn() });
    piano.show(true);
    return { piano, host, actions, onStyle };
  }
  const $ = (root: HTMLElement, selector: string) => root.querySelector<HTMLElement>(selector)!;

  it("says why it has nothing to draw", () => {
    expect($(view({}).host, ".piano-empty").textContent).toBe("Open a score to see its music here.");
    expect($(view({ rootFile: "/s/a.ly" }).host, ".piano-empty").textContent).toContain("has no \\midi block");
  });

  it("hides a track's notes when it is unticked", () => {
    const parts = [1, 3].map((track) => ({ track, name: `T${track}`, program: 0, drums: false, setting: {} }));
    const { host, actions } = view({ rootFile: "/s/a.ly", score: midi, parts });
    expect($(host, ".piano-empty").hidden).toBe(true);
    $(actions, ".piano-tracks-button").click();
    const boxes = [...host.querySelectorAll<HTMLInputElement>('.piano-tracks input[type="checkbox"]')];
    expect(boxes).toHaveLength(2);
    for (const box of boxes) box.click();
    expect($(host, ".piano-empty").hidden).toBe(false);
    expect($(host, ".piano-empty").textContent).toContain("Every track is hidden");
    boxes[1].click();
    expect($(host, ".piano-empty").hidden).toBe(true);
  });

  it("shows the controls of its style, and karaoke over the whole window until Escape", () => {
    const { piano, host, actions, onStyle } = view({ rootFile: "/s/a.ly", score: midi });
    expect([$(actions, ".piano-range").hidden, $(actions, ".karaoke-full-button").hidden]).toEqual([false, true]);
    const style = $(actions, ".piano-style") as HTMLSelectElement;
    style.value = "karaoke";
    style.dispatchEvent(new Event("change"));
    expect([piano.style, $(actions, ".piano-range").hidden, $(actions, ".karaoke-full-button").hidden]).toEqual([
      "karaoke",
      true,
      false,
    ]);
    expect(onStyle).toHaveBeenCalledWith("karaoke");
    $(actions, ".karaoke-full-button").click();
    expect([$(host, ".piano-stage").classList.contains("karaoke-full"), $(host, ".karaoke-play").hidden]).toEqual([true, false]);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect([$(host, ".piano-stage").classList.contains("karaoke-full"), $(host, ".karaoke-play").hidden]).toEqual([false, true]);
  });
});
