import { describe, expect, test } from "vitest";
import type { CompileOutcome, LyDiagnostic } from "../shell/bridge";
import { compileStatus, DiagnosticStore, markerMessage, moreLine, problemSummary, toMarkers } from "./diagnostics";

const ROOT = "/s/score.ly";
const SHARED = "/s/shared.ily";
const names = (file: string) => (file === ROOT ? "score.ly" : file === SHARED ? "parts/shared.ily" : "other.ly");

function at(file: string, line: number, severity: LyDiagnostic["severity"], message: string, column?: number) {
  return { file, line, severity, message, ...(column === undefined ? {} : { column }) };
}

function outcome(fields: Partial<CompileOutcome>): CompileOutcome {
  const diagnostics = fields.diagnostics ?? [];
  return {
    state: "ok",
    rootFile: ROOT,
    diagnostics,
    errorCount: diagnostics.filter((d) => d.severity === "error").length,
    warningCount: diagnostics.filter((d) => d.severity === "warning").length,
    pages: [],
    svg: [],
    midi: [],
    durationMs: 1234,
    ...fields,
  };
}

describe("toMarkers", () => {
  const lines = ["\\version \"2.24.1\"", "  { c4 d4 }  ", ""];
  const lineText = (line: number) => lines[line - 1];

  test.each([
    // [diagnostic line, column, [line, start column, end column]]
    [2, 5, [2, 5, 7]],
    [2, undefined, [2, 3, 12]],
    [3, 1, [3, 1, 1]],
    // Past the end: the last line without its column.
    [40, 7, [3, 1, 1]],
    [0, 7, [1, 1, 18]],
  ])("line %i column %s", (line, column, [markedLine, start, end]) => {
    const [marker] = toMarkers([at(ROOT, line, "warning", "m", column)], lineText, lines.length);
    expect(marker).toEqual({
      startLineNumber: markedLine,
      startColumn: start,
      endLineNumber: markedLine,
      endColumn: end,
      message: "m",
      severity: "warning",
    });
  });

  // What LilyPond 2.24.1 printed, as the diagnostics that reach the page: a message without a place
  // ("warning: …" alone, or a place in an included string) arrives on line 1 without a column.
  test.each([
    ["warning: Unknown paper size: a44", at(ROOT, 1, "warning", "Unknown paper size: a44"), []],
    ["error: program too old", at(ROOT, 1, "error", "program too old: 2.24.1 (file requires: 2.99.0)"), []],
    [
      "<included string>:1:6: error",
      at(ROOT, 1, "error", "unknown escaped string: `\\fooo'\n(in <included string>, line 1, column 6)"),
      [],
    ],
    // LilyPond itself places this one on line 1, where the missing line belongs.
    [
      "score.ly:1: warning: no \\version",
      at(ROOT, 1, "warning", 'no \\version statement found, please add\n\\version "2.24.1"\nfor future compatibility'),
      [[1, 1, 18]],
    ],
    ["a place with a column on line 1", at(ROOT, 1, "warning", "m", 1), [[1, 1, 9]]],
  ])("%s", (_log, diagnostic, spans) => {
    const markers = toMarkers([diagnostic, at(ROOT, 2, "warning", "next")], lineText, lines.length);
    expect(markers.map((m) => [m.startLineNumber, m.startColumn, m.endColumn])).toEqual([...spans, [2, 3, 12]]);
  });

  test.each([
    [undefined, undefined],
    [0, undefined],
    [1, "The first 2 are marked in the editor; 1 more is not listed."],
    [99500, "The first 2 are marked in the editor; 99500 more are not listed."],
  ])("the banner's line for %s left-out diagnostics", (more, line) => {
    const diagnostics = [at(ROOT, 2, "warning", "a"), at(ROOT, 3, "warning", "b")];
    const flood = outcome({ diagnostics, warningCount: 2 + (more ?? 0), ...(more === undefined ? {} : { moreDiagnostics: more }) });
    expect(moreLine(flood)).toBe(line);
    expect(problemSummary(flood, names)?.more).toBe(line);
  });

  test.each([
    ["no place", at(ROOT, 1, "warning", "Unknown paper size: a44"), "LilyPond says: Unknown paper size: a44"],
    ["a place in a string", at(ROOT, 1, "error", "x\n(in <string>, line 3, column undefined)"), "LilyPond says: x\n(in <string>, line 3, column undefined)"],
    ["line 1 with a column", at(ROOT, 1, "warning", "Unknown paper size: a44", 4), "Line 1: LilyPond says: Unknown paper size: a44"],
    ["line 1 of another file", at(SHARED, 1, "warning", "m", 2), "Line 1 of parts/shared.ily: LilyPond says: m"],
    ["line 4 without a column", at(ROOT, 4, "warning", "m"), "Line 4: LilyPond says: m"],
  ])("a diagnostic with %s leads the banner, with a line only where LilyPond named one", (_name, diagnostic, text) => {
    expect(problemSummary(outcome({ diagnostics: [diagnostic] }), names)?.text).toBe(text);
  });

  test("a diagnostic past the end of a 30-line file marks line 30 from its first non-blank character", () => {
    const text = (line: number) => (line === 30 ? "\t  c'4 d" : "x");
    const [marker] = toMarkers([at(ROOT, 40, "error", "m", 2)], text, 30);
    expect(marker).toMatchObject({ startLineNumber: 30, startColumn: 4, endColumn: 9, severity: "error" });
  });

  test("an explained message leads with the explanation and keeps LilyPond's whole text", () => {
    const known = at(ROOT, 1, "error", "syntax error, unexpected '}'\n  c4 }\n     ^");
    expect(markerMessage(known)).toBe(
      "There is a closing brace } too many, or something just before it is incomplete.\n\n" +
        "LilyPond says: syntax error, unexpected '}'\n  c4 }\n     ^",
    );
    const unknown = at(ROOT, 1, "warning", "odd thing\nsecond line");
    expect(markerMessage(unknown)).toBe("odd thing\nsecond line");
  });
});

describe("DiagnosticStore", () => {
  test("two scores share a file; a newer compile replaces only its own score's entry", () => {
    const store = new DiagnosticStore();
    const other = "/s/other.ly";
    const w1 = at(SHARED, 1, "warning", "w1");
    const w2 = at(SHARED, 2, "warning", "w2");
    const e1 = at(SHARED, 3, "error", "e1");
    expect(store.update(outcome({ rootFile: ROOT, diagnostics: [w1, at(ROOT, 4, "warning", "r"), w2] }))).toEqual([
      SHARED,
      ROOT,
    ]);
    expect(store.update(outcome({ rootFile: other, state: "failed", diagnostics: [e1] }))).toEqual([SHARED]);
    expect(store.for(SHARED)).toEqual([w1, w2, e1]);

    expect(store.update(outcome({ rootFile: ROOT, diagnostics: [] }))).toEqual([SHARED, ROOT]);
    expect(store.for(SHARED)).toEqual([e1]);
    expect(store.for(ROOT)).toEqual([]);
  });

  test("a no-root outcome changes nothing", () => {
    const store = new DiagnosticStore();
    const w = at(ROOT, 1, "warning", "w");
    store.update(outcome({ diagnostics: [w] }));
    expect(store.update(outcome({ state: "no-root", diagnostics: [] }))).toEqual([]);
    expect(store.for(ROOT)).toEqual([w]);
  });

  test("first is the first error, file by file in log order, else the first diagnostic", () => {
    const store = new DiagnosticStore();
    const w = at(ROOT, 1, "warning", "w");
    const sharedError = at(SHARED, 9, "error", "e1");
    const rootError = at(ROOT, 5, "error", "e2");
    store.update(outcome({ state: "failed", diagnostics: [w, sharedError, rootError] }));
    // ROOT appeared first in the log, so its error comes before the shared file's.
    expect(store.first(ROOT)).toBe(rootError);
    store.update(outcome({ diagnostics: [w] }));
    expect(store.first(ROOT)).toBe(w);
    expect(store.first("/s/never.ly")).toBeUndefined();
  });
});

describe("compileStatus", () => {
  const finished = (fields: Partial<CompileOutcome>) => compileStatus({ kind: "finished", outcome: outcome(fields) }, names);

  test("every kind of event", () => {
    expect(compileStatus({ kind: "started", rootFile: ROOT }, names)).toEqual({ text: "Engraving score.ly…", tone: "busy" });
    expect(finished({ state: "no-root", rootFile: SHARED })).toEqual({
      text: "Saved — no score includes parts/shared.ily",
      tone: "warning",
    });
    expect(finished({ state: "no-lilypond" })).toEqual({
      text: "LilyPond is not installed",
      tone: "error",
      detail: "Click to set up LilyPond",
    });
    expect(finished({ state: "error", message: "spawn failed" })).toEqual({
      text: "LilyPond could not run",
      tone: "error",
      detail: "spawn failed",
    });
    expect(finished({ state: "failed", errorCount: 1, warningCount: 2, message: "exit 1" })).toEqual({
      text: "score.ly: 1 error, 2 warnings",
      tone: "error",
      detail: "exit 1",
    });
    expect(finished({ state: "failed", errorCount: 0, warningCount: 0 })).toEqual({
      text: "score.ly: LilyPond failed",
      tone: "error",
    });
    expect(finished({ errorCount: 0, warningCount: 1 })).toEqual({ text: "score.ly: engraved with 1 warning", tone: "warning" });
    expect(finished({ errorCount: 2, warningCount: 0 })).toEqual({ text: "score.ly: engraved with 2 errors", tone: "warning" });
    expect(finished({ durationMs: 1234 })).toEqual({ text: "score.ly: engraved in 1.2 s", tone: "ok" });
    expect(finished({ durationMs: 80 }).text).toBe("score.ly: engraved in 0.1 s");
  });
});

describe("problemSummary", () => {
  test("the first error, where it is and what it means", () => {
    const summary = problemSummary(
      outcome({
        state: "failed",
        diagnostics: [at(ROOT, 2, "warning", "w"), at(SHARED, 7, "error", "unterminated slur", 3)],
      }),
      names,
    );
    expect(summary).toEqual({
      tone: "error",
      heading: "1 error, 1 warning in score.ly",
      text: "Line 7 of parts/shared.ily: A slur starts here with ( but never ends. Add ) after the last note of the slur.",
      diagnostic: at(SHARED, 7, "error", "unterminated slur", 3),
    });
  });

  test("warnings only; an unknown message keeps its later lines, which often say what went wrong", () => {
    // As the log parser gives LilyPond 2.24's report of `#(display foo)`.
    const guile = at(ROOT, 3, "warning", "Guile signaled an error for the expression beginning here\nUnbound variable: foo", 7);
    expect(problemSummary(outcome({ diagnostics: [guile] }), names)).toMatchObject({
      tone: "warning",
      heading: "1 warning in score.ly",
      text: "Line 3: LilyPond says: Guile signaled an error for the expression beginning here\nUnbound variable: foo",
    });
  });

  test.each([
    ["six lines", ["a", "b", "", "c", "d", "e", "f"].join("\n"), "a\nb\nc\nd…"],
    ["one long line", "x".repeat(5000), `${"x".repeat(400)}…`],
    ["a pair cut in half", `${"x".repeat(399)}😀`, `${"x".repeat(399)}…`],
    ["four lines exactly", "a\nb\nc\nd", "a\nb\nc\nd"],
  ])("a message of %s is cut to a few lines of the banner", (_name, message, shown) => {
    const summary = problemSummary(outcome({ diagnostics: [at(ROOT, 2, "error", message, 1)] }), names);
    expect(summary?.text).toBe(`Line 2: LilyPond says: ${shown}`);
  });

  test.each(["no-root", "no-lilypond", "error"] as const)("none for the state %s", (state) => {
    expect(problemSummary(outcome({ state, diagnostics: [at(ROOT, 1, "error", "x")] }), names)).toBeUndefined();
  });

  test("none for a clean run", () => {
    expect(problemSummary(outcome({}), names)).toBeUndefined();
  });
});
