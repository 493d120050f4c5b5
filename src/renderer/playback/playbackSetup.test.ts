import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { readMidi } from "../../../common/web/midi";
import type { PlaybackPart } from "../shell/bridge";
import { GM_PROGRAMS, PlaybackSetupView, partsOfMidi, readSetup, setupToKeep, type PartInfo } from "./playbackSetup";

const midi = (name: string) => readMidi(new Uint8Array(readFileSync(`common/web/fixtures/${name}.midi`)));
const TWO: PartInfo[] = [
  { track: 1, name: "Flute", program: 73, drums: false },
  { track: 3, name: "Cello", program: 42, drums: false },
];

describe("parts of a score", () => {
  it("lists the staves that sound, named as the score names them, else by their MIDI instrument or their place", () => {
    const timing = JSON.parse(readFileSync("common/web/fixtures/staves.timing.json", "utf8"))[0];
    expect(partsOfMidi(midi("staves"), timing.staves)).toEqual(TWO);
    expect(partsOfMidi(midi("repeats"), [{ name: "", track: 1 }])).toEqual([
      // LilyPond names no instrument unless the score sets one.
      { track: 1, name: "Part 1", program: 0, drums: false },
    ]);
  });

  it("has the 128 General MIDI programs, 73 the flute", () => {
    expect([GM_PROGRAMS.length, GM_PROGRAMS[0], GM_PROGRAMS[73], GM_PROGRAMS[127]]).toEqual([
      128,
      "Acoustic Grand Piano",
      "Flute",
      "Gunshot",
    ]);
  });
});

describe("the kept setup", () => {
  it("keeps only what differs from the score and reads back what it kept", () => {
    const parts = new Map<number, PlaybackPart>([
      [1, { program: 73, muted: true, volume: 100 }], // the flute as written, muted
      [3, { program: 40, volume: 150 }],
      [5, {}],
    ]);
    const kept = setupToKeep(parts, 2, TWO);
    expect(kept).toEqual({ parts: { "1": { muted: true }, "3": { program: 40, volume: 150 } }, startBar: 2 });
    // Through JSON, as the native side stores and answers it.
    const back = readSetup(JSON.parse(JSON.stringify(kept)));
    expect(back).toEqual({ parts: new Map([[1, { muted: true }], [3, { program: 40, volume: 150 }]]), startBar: 2 });
    expect(setupToKeep(back.parts, back.startBar, TWO)).toEqual(kept);
  });

  it("forgets everything once reset: no parts, no start bar", () => {
    expect(setupToKeep(new Map(), undefined, TWO)).toEqual({ parts: {} });
  });

  it.each([
    ["not an object", "setup", { parts: new Map() }],
    ["null", null, { parts: new Map() }],
    [
      "values out of range and keys that are no track",
      { parts: { x1: { muted: true }, "-1": { muted: true }, "2": { program: 128, volume: 201, muted: "yes" }, "+7": { volume: 0 } }, startBar: 0 },
      { parts: new Map([[7, { volume: 0 }]]) },
    ],
    ["a start bar with a fraction", { parts: {}, startBar: 2.5 }, { parts: new Map() }],
    ["a start bar at the limit", { startBar: 99999 }, { parts: new Map(), startBar: 99999 }],
  ])("reads %s as the native side would have kept it", (_, value, expected) => {
    expect(readSetup(value)).toEqual(expected);
  });
});

describe("the Parts fold", () => {
  function fold() {
    const panel = document.createElement("div");
    const onPart = vi.fn();
    const onReset = vi.fn();
    const view = new PlaybackSetupView({ panel, onPart, onReset });
    return { panel, view, onPart, onReset };
  }

  it("shows a row per part and reports each change with the part's other settings kept", () => {
    const { panel, view, onPart, onReset } = fold();
    view.show(TWO, new Map([[3, { volume: 50 }]]));
    const rows = [...panel.querySelectorAll<HTMLElement>(".part")];
    expect(rows.map((row) => row.querySelector(".part-name")?.textContent)).toEqual(["Flute", "Cello"]);
    const [flute, cello] = rows.map((row) => row.querySelector("select")!);
    expect([flute.value, cello.value, flute.options[73].textContent]).toEqual(["73", "42", "Flute (as written)"]);

    cello.value = "0";
    cello.dispatchEvent(new Event("change"));
    rows[1].querySelector<HTMLButtonElement>(".part-mute")!.click();
    const volume = rows[0].querySelector<HTMLInputElement>(".part-volume")!;
    volume.value = "80";
    volume.dispatchEvent(new Event("change"));
    expect(onPart.mock.calls).toEqual([
      [3, { volume: 50, program: 0 }],
      [3, { volume: 50, muted: true }],
      [1, { volume: 80 }],
    ]);
    panel.querySelector<HTMLButtonElement>(".part-reset")!.click();
    expect(onReset).toHaveBeenCalledTimes(1);
  });

  it("shows a muted part as muted, and unmutes it on the next press", () => {
    const { panel, view, onPart } = fold();
    view.show(TWO.slice(0, 1), new Map([[1, { muted: true, program: 5 }]]));
    const mute = panel.querySelector<HTMLButtonElement>(".part-mute")!;
    expect([mute.getAttribute("aria-pressed"), panel.querySelector(".part")?.classList.contains("muted")]).toEqual(["true", true]);
    mute.click();
    expect(onPart).toHaveBeenCalledWith(1, { program: 5 });
  });
});
