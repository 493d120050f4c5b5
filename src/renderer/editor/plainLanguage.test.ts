import { expect, test } from "vitest";
import { explain } from "./plainLanguage";

test.each([
  [
    "unknown command: `\\fooo'",
    "“\\fooo” is not a LilyPond command. Check its spelling, or whether a backslash is missing or extra.",
  ],
  [
    "unknown escaped string: `\\stacato'",
    "“\\stacato” is not a LilyPond command. Check its spelling, or whether a backslash is missing or extra.",
  ],
  ["unknown command: ‘\\fooo’", "“\\fooo” is not a LilyPond command. Check its spelling, or whether a backslash is missing or extra."],
  [
    "not a note name: hx\nc4 hx",
    "“hx” is not a note. Notes are written in lowercase Dutch names: c d e f g a b, with -is for sharp and -es for flat (fis, bes).",
  ],
  ["syntax error, unexpected end of input", "The score ends too early. A closing brace } is probably missing."],
  ["syntax error, unexpected '}'", "There is a closing brace } too many, or something just before it is incomplete."],
  [
    "syntax error, unexpected NOTENAME_PITCH",
    "LilyPond could not read the music here. Look for a typing mistake at this spot or just before it.",
  ],
  [
    "cannot find file: `defs.ily'",
    "The file “defs.ily” named in \\include was not found. Check the name and that it is in the score's folder.",
  ],
  [
    "unterminated decrescendo",
    "A decrescendo starts here but never ends. End it with \\! or with a dynamic such as \\f.",
  ],
  [
    "no \\version statement found, please add\n\n\\version \"2.24.1\"",
    "The first line should say which LilyPond version the score was written for. Add the \\version line this message suggests.",
  ],
  ["errors found, ignoring music expression", "Because of the error above, this piece of music was left out."],
])("%j", (message, explanation) => {
  expect(explain({ message })).toBe(explanation);
});

// LilyPond 2.24.1's own log lines for small scores; the message is what follows the severity.
const said = (logLine: string) => logLine.replace(/^.*?: (?:error|warning): /, "");
const NO_BRACE = "The score ends too early. A closing brace } is probably missing.";
const STRAY =
  "There is stray text outside the music. Here LilyPond expects a definition such as melody = { … }: remove the text, or move it inside the braces.";
const BAR_CHECK =
  "The notes before this bar line do not fill the bar exactly. Count the beats in this bar and the one before it.";

test.each([
  // { c4 c c | c2 } and { c2 | c1 }
  ["/tmp/lp/bar.ly:2:10: warning: barcheck failed at: 3/4", BAR_CHECK],
  ["/tmp/lp/s22.ly:2:6: warning: barcheck failed at: 1/2", BAR_CHECK],
  // Older LilyPond's wording.
  ["x.ly:2:10: warning: bar check failed at: 3/4", BAR_CHECK],
  // { c4 } then "foo bar", "foo", "foo }", "Title: My Song" and a quoted string, outside the braces.
  ["/tmp/lp/stray.ly:3:5: error: syntax error, unexpected SYMBOL, expecting '.' or '='", STRAY],
  ["/tmp/lp/s2.ly:3:4: error: syntax error, unexpected end of input, expecting '.' or '='", STRAY],
  ["/tmp/lp/s21.ly:3:5: error: syntax error, unexpected '}', expecting '.' or '='", STRAY],
  ["/tmp/lp/s23.ly:3:6: error: syntax error, unexpected ':', expecting '.' or '='", STRAY],
  ["/tmp/lp/s24.ly:3:15: error: syntax error, unexpected end of input, expecting '.' or '='", STRAY],
  // "foo" on the line before { c4 }: LilyPond stops at the brace.
  ["/tmp/lp/s4.ly:3:1: error: syntax error, unexpected '{', expecting '.' or '='", STRAY],
  // A brace really missing: { c4 d e f, { c4 { d e f } and \score { { c4 d e f }.
  ["/tmp/lp/brace.ly:2:11: error: syntax error, unexpected end of input", NO_BRACE],
  ["/tmp/lp/s12.ly:2:15: error: syntax error, unexpected end of input", NO_BRACE],
  ["/tmp/lp/s11.ly:2:22: error: syntax error, unexpected end of input, expecting '}'", NO_BRACE],
])("LilyPond's %j", (logLine, explanation) => {
  expect(explain({ message: said(logLine) })).toBe(explanation);
});

test.each([
  "barchecks are off",
  "unknown command: \\fooo",
  "no version statement found",
  "warning: syntax error",
  "",
])("no explanation for %j", (message) => {
  expect(explain({ message })).toBeUndefined();
});
