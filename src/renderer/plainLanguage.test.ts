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

test.each([
  "barcheck failed at: 1/4",
  "unknown command: \\fooo",
  "no version statement found",
  "warning: syntax error",
  "",
])("no explanation for %j", (message) => {
  expect(explain({ message })).toBeUndefined();
});
