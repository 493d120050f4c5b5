import { describe, expect, it } from "vitest";
import { reportOf, reportText, thrownReport, thrownText, type Findings } from "./report";

/** Every object's keys, depth first, as "path: key, key". */
function keyOrder(value: unknown, path = ""): string[] {
  if (Array.isArray(value)) return value.flatMap((item, index) => keyOrder(item, `${path}[${index}]`));
  if (typeof value !== "object" || value === null) return [];
  const keys = Object.keys(value);
  return [
    `${path || "."}: ${keys.join(", ")}`,
    ...keys.flatMap((key) => keyOrder((value as Record<string, unknown>)[key], `${path}.${key}`)),
  ];
}

describe("the report", () => {
  it("puts every key in its fixed order, whatever order the steps filled them in", () => {
    // Filled back to front, as no run does, so that only the report's own order can make it right.
    const found: Findings = {
      sidebar: {
        allowed: "The command was allowed (resumed: yes)",
        asked: "magick -density 300 score.pdf score.png",
        image: "… with an image)",
        pasted: "40×30",
        explained: "… with a selection)",
        menu: ["Ask Agent About Selection…", "Explain Selection with Agent", "Fix Selection with Agent"],
        attached: "With lines 1–3 of smoke.ly",
        resumed: "…(resumed: yes)",
        listed: "agent.ly",
        tool: "Wrote agent.ly",
        answer: "Wrote agent.ly (resumed: no)",
        setup: "✓ 9.9.9",
        width: { after: 320, before: 240 },
      },
      compile: {
        live: { midiAdded: "0:00 / 0:08", addMidi: "Add MIDI", on: 8, off: 4, unsaved: 8, button: "Live preview: On" },
        external: {
          kept: "kept",
          playback: {
            reset: true,
            exportedMidi: "Exported smoke.mid without the muted part",
            kept: { startBar: 2, parts: { "1": { program: 73, muted: true } } },
            fromMark: "bar 2",
            mark: "from bar 2",
            menu: ["Show in the Source", "Play from Here"],
            parts: "Acoustic Grand Piano (as written)",
            stopped: "stopped",
            pianoTracks: "Every track is hidden.",
            pianoBelow: "600×200",
            karaokeFull: "1280×800",
            karaoke: "Karaoke",
            piano: "600×700",
            paused: { bar: "bar 1", notes: 1 },
            playing: "0:01 / 0:08",
            length: "0:00 / 0:08",
          },
          compile: "✓ ok",
          reloaded: "reloaded",
        },
        banner: "b",
        status: "s",
        squiggle: 1,
        errorTone: "error",
        exported: "Exported smoke.pdf next to the score",
        pdfPages: 1,
        revealed: "{ c4 d e f }",
        pages: 1,
        firstTone: "ok",
      },
      saved: "% smoke ",
      colours: { duration: "rgb(3, 3, 3)", string: "rgb(2, 2, 2)", brace: "rgb(1, 1, 1)" },
      monaco: true,
      switching: { back: 8, include: "not part of a score", second: 1 },
      openedPages: 1,
      listed: ["second.ly", "smoke.ly", "parts/melody.ily"],
      welcome: { state: "ready", lilypond: "LilyPond 2.24.1", sample: true },
      studio: true,
      panes: [{ height: 700, width: 200, left: 0, name: "files" }, null],
      title: "Stavel Studio",
    };
    expect(keyOrder(JSON.parse(reportText(reportOf(["one problem"], found))))).toEqual([
      ".: ok, problems, title, panes, studio, welcome, listed, openedPages, switching, monaco, colours, saved, compile, sidebar",
      ".panes[0]: name, left, width, height",
      ".welcome: sample, lilypond, state",
      ".switching: second, include, back",
      ".colours: brace, string, duration",
      ".compile: firstTone, pages, revealed, pdfPages, exported, errorTone, squiggle, status, banner, external, live",
      ".compile.external: reloaded, compile, playback, kept",
      ".compile.external.playback: length, playing, paused, piano, karaoke, karaokeFull, pianoBelow, pianoTracks, stopped, parts, menu, mark, fromMark, kept, exportedMidi, reset",
      ".compile.external.playback.paused: notes, bar",
      // The kept setup stays as the native side answered it.
      ".compile.external.playback.kept: startBar, parts",
      ".compile.external.playback.kept.parts: 1",
      ".compile.external.playback.kept.parts.1: program, muted",
      ".compile.live: button, unsaved, off, on, addMidi, midiAdded",
      ".sidebar: width, setup, answer, tool, listed, resumed, attached, menu, explained, pasted, image, asked, allowed",
      ".sidebar.width: before, after",
    ]);
  });

  it("leaves out what no step found, keeps nulls, and is ok exactly without problems", () => {
    const found: Findings = {
      title: "Stavel Studio",
      welcome: { sample: false, lilypond: undefined, state: undefined },
      saved: null,
      panes: [null],
      compile: { firstTone: "error", skipped: "lilypond is not installed", external: { reloaded: undefined } },
    };
    const clean = JSON.parse(reportText(reportOf([], found)));
    expect(clean).toEqual({
      ok: true,
      problems: [],
      title: "Stavel Studio",
      panes: [null],
      welcome: { sample: false },
      saved: null,
      compile: { firstTone: "error", skipped: "lilypond is not installed", external: {} },
    });
    expect(reportOf(["timed out waiting for the file list"], {}).ok).toBe(false);
  });

  it("is written with two-space indentation", () => {
    expect(reportText(reportOf([], { listed: ["smoke.ly"] }))).toBe(
      '{\n  "ok": true,\n  "problems": [],\n  "listed": [\n    "smoke.ly"\n  ]\n}',
    );
  });
});

describe("a step that threw", () => {
  const stacked = new Error("no editor input");
  stacked.stack = "editorInput@smoke.js:10:3\nrun@smoke.js:99:1";
  const bare = new Error("no editor input");
  bare.stack = "";

  it.each([
    ["an error's stack", stacked, "editorInput@smoke.js:10:3\nrun@smoke.js:99:1"],
    ["an error's message without a stack", bare, "no editor input"],
    ["a thrown string", "the page went away", "the page went away"],
    ["a thrown object without either", { code: 3 }, "[object Object]"],
    ["undefined", undefined, "undefined"],
  ])("is told by %s", (_, error, expected) => {
    expect(thrownText(error)).toBe(expected);
  });

  it("gives the whole report: not ok, with the one problem", () => {
    const text = reportText(thrownReport(bare));
    expect(text).toBe('{\n  "ok": false,\n  "problems": [\n    "the smoke test threw: no editor input"\n  ]\n}');
  });
});
