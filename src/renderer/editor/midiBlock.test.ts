import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { addMidiBlock, applyTextEdits, maskedText } from "./midiBlock";

const V = '\\version "2.24.0"\n';

/** The text after Add MIDI, and the text at the place it reveals. */
function added(text: string): { text: string; revealed: string } {
  const result = addMidiBlock(text);
  if (result.kind !== "edits") throw new Error(`expected edits, got ${result.kind}`);
  const after = applyTextEdits(text, result.edits);
  return { text: after, revealed: after.slice(result.reveal, result.reveal + 9) };
}

describe("addMidiBlock", () => {
  it.each([
    ["a \\midi block", `${V}\\score { { c4 } \\layout { } \\midi { } }\n`],
    ["a \\midi block with settings", `${V}\\score { { c4 }\n  \\midi {\n    \\tempo 4 = 90\n  }\n}\n`],
    ["a top-level \\midi", `${V}\\midi { }\n{ c4 }\n`],
  ])("finds %s", (_, text) => {
    expect(addMidiBlock(text)).toEqual({ kind: "has-midi" });
  });

  it.each([
    ["only a version", V],
    ["definitions and settings", `${V}\\header { title = "T" }\nmelody = \\relative c' { c4 d }\n\\paper { indent = 0 }\n`],
    ["nothing but comments", `${V}% \\score { { c4 } }\n%{ { d4 } %}\n`],
    ["an empty text", ""],
  ])("finds no music in %s", (_, text) => {
    expect(addMidiBlock(text)).toEqual({ kind: "no-score" });
  });

  it.each([
    // A \midi in a comment, a string or Scheme is not a \midi block.
    [
      "a \\score with \\layout, past a \\midi in a comment and a string",
      `${V}% no \\midi yet\n\\header { title = "\\midi" }\n\\score {\n  { c4 }\n  \\layout { }\n}\n`,
      `${V}% no \\midi yet\n\\header { title = "\\midi" }\n\\score {\n  { c4 }\n  \\layout { }\n  \\midi { }\n}\n`,
    ],
    [
      "a \\score with \\layout on one line",
      `${V}\\score { { c4 } \\layout { indent = 0 } }\n`,
      `${V}\\score { { c4 } \\layout { indent = 0 } \\midi { } }\n`,
    ],
    [
      "a \\score without \\layout, which would lose its pages to a lone \\midi",
      `${V}\\score {\n  \\new Staff { c4 }\n}\n`,
      `${V}\\score {\n  \\new Staff { c4 }\n  \\layout { }\n  \\midi { }\n}\n`,
    ],
    [
      "a \\score without \\layout on one line",
      `${V}\\score { { c4 } }\n`,
      `${V}\\score { { c4 } \\layout { } \\midi { } }\n`,
    ],
    [
      "a \\layout inside the music, which is not the score's",
      `${V}\\score {\n  \\new Staff \\with { \\layout { } } { c4 }\n}\n`,
      `${V}\\score {\n  \\new Staff \\with { \\layout { } } { c4 }\n  \\layout { }\n  \\midi { }\n}\n`,
    ],
    [
      "top-level music",
      `${V}{ c4 d e f g a b c }\n`,
      `${V}\\score {\n{ c4 d e f g a b c }\n  \\layout { }\n  \\midi { }\n}\n`,
    ],
    [
      "top-level music after definitions, with a \\with group and lyrics",
      `${V}melody = \\relative c' { c4 d }\n\\new Staff \\with { instrumentName = "A" } \\melody \\addlyrics { la la }\n`,
      `${V}melody = \\relative c' { c4 d }\n\\score {\n\\new Staff \\with { instrumentName = "A" } \\melody \\addlyrics { la la }\n  \\layout { }\n  \\midi { }\n}\n`,
    ],
    [
      "Scheme with parentheses and braces in it",
      `${V}#(define (f x) "}{(")\n\\score { { c4 #(ly:message "}") } }\n`,
      `${V}#(define (f x) "}{(")\n\\score { { c4 #(ly:message "}") } \\layout { } \\midi { } }\n`,
    ],
    [
      "two scores in a book",
      `${V}\\book {\n  \\score { { c4 } \\layout { } }\n  \\score { { d4 } \\layout { } }\n}\n`,
      `${V}\\book {\n  \\score { { c4 } \\layout { } \\midi { } }\n  \\score { { d4 } \\layout { } \\midi { } }\n}\n`,
    ],
  ])("adds the block to %s", (_, text, expected) => {
    const result = added(text);
    expect(result.text).toBe(expected);
    expect(result.revealed).toBe("\\midi { }");
  });

  // The real LilyPond: the added block must make MIDI and keep the pages.
  it("gives LilyPond a score that engraves and plays", () => {
    const folder = mkdtempSync(join(tmpdir(), "stavel-midiblock-"));
    try {
      const scores = {
        top: `${V}{ c4 d e f g a b c }\n`,
        bare: `${V}\\score {\n  \\new Staff { c4 d }\n}\n`,
        laid: `${V}\\score { { c4 } \\layout { } }\n`,
      };
      for (const [name, text] of Object.entries(scores)) writeFileSync(join(folder, `${name}.ly`), added(text).text);
      execFileSync("lilypond", ["--svg", ...Object.keys(scores).map((name) => `${name}.ly`)], {
        cwd: folder,
        env: { ...process.env, LANGUAGE: "en" },
        stdio: "ignore",
      });
      const files = readdirSync(folder);
      for (const name of Object.keys(scores)) {
        expect(files, name).toContain(`${name}.svg`);
        expect(existsSync(join(folder, `${name}.midi`)) || existsSync(join(folder, `${name}.mid`)), name).toBe(true);
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }, 60_000);
});

describe("maskedText", () => {
  it("blanks comments, strings and Scheme and keeps every offset and line", () => {
    const text = `a % x\n"s\\"t" #'(1 ")" 2) b %{ c\n%} d #t e`;
    const masked = maskedText(text);
    expect(masked).toHaveLength(text.length);
    expect(masked.split("\n").length).toBe(text.split("\n").length);
    expect(masked.replace(/\s+/g, " ").trim()).toBe(`a " # b d # e`);
  });
});
