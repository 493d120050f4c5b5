import { describe, expect, test } from "vitest";
import { charToCharacter, columnToCharacter, diagnosticSpan } from "./span";

const CLEF = "\u{1D11E}"; // two UTF-16 units

describe("columnToCharacter", () => {
  test.each([
    ["\tc4", 9, 1],
    ["\tc4", 10, 2],
    ["ab\tc", 9, 3],
    ["c4 d4", 1, 0],
    ["c4 d4", 4, 3],
    ["c4", 40, 2],
    [`${CLEF}x`, 2, 2],
    ["", 5, 0],
  ])("%j at column %i → %i", (line, column, offset) => {
    expect(columnToCharacter(line, column)).toBe(offset);
  });
});

describe("charToCharacter", () => {
  test.each([
    [`${CLEF}ab`, 3, 4],
    [`${CLEF}ab`, 1, 2],
    ["abc", 0, 0],
    ["abc", 9, 3],
  ])("%j at character %i → %i", (line, char, offset) => {
    expect(charToCharacter(line, char)).toBe(offset);
  });
});

describe("diagnosticSpan", () => {
  test.each([
    // [line, column, [start, end]]
    ["", 1, [0, 0]],
    ["", undefined, [0, 0]],
    ["  c4 d4  ", undefined, [2, 7]],
    ["   ", undefined, [3, 3]],
    ["#(set-global-staff-size 18) c4", 2, [0, 27]],
    ["c4 $(ly:make-moment 1 4) d", 5, [3, 24]],
    ["(a (b c)", 1, [0, 8]],
    ["#(list 1 2  ", 2, [0, 10]],
    ["c4 cis''4. d", 4, [3, 10]],
    ["c4 \\mélodie-x d", 4, [3, 13]],
    ["c4 \\< d", 4, [3, 5]],
    ['c4^"some text" d', 4, [3, 14]],
    ['c4^"open', 4, [3, 8]],
    ["c4 { d", 4, [3, 4]],
    ["c4  d", 3, [2, 3]],
    ["c4", 9, [1, 2]],
    ["\td4", 9, [1, 3]],
  ] as const)("%j at column %s", (line, column, [start, end]) => {
    expect(diagnosticSpan(line, column)).toEqual({ start, end });
  });
});
