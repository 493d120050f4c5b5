// Places inside one line, counted three ways: LilyPond's display column (1-based, tab stops every
// 8, code points), LilyPond's point-and-click character (code points) and the editor's UTF-16
// offset; and the part of a line that a diagnostic underlines.

/** 0-based UTF-16 offsets into a line; `end` exclusive. */
export interface Span {
  start: number;
  end: number;
}

export const TAB_WIDTH = 8;

function unitsAt(line: string, index: number): number {
  return (line.codePointAt(index) ?? 0) > 0xffff ? 2 : 1;
}

/** The UTF-16 offset of LilyPond's 1-based display `column`; past the end, the line's length. */
export function columnToCharacter(line: string, column: number): number {
  let width = 0;
  let index = 0;
  while (index < line.length && width < column - 1) {
    width = line[index] === "\t" ? (Math.floor(width / TAB_WIDTH) + 1) * TAB_WIDTH : width + 1;
    index += unitsAt(line, index);
  }
  return index;
}

/** The UTF-16 offset of a point-and-click link's character, a count of code points. */
export function charToCharacter(line: string, char: number): number {
  let index = 0;
  for (let walked = 0; walked < char && index < line.length; walked++) index += unitsAt(line, index);
  return index;
}

// A command or escaped sign, a string, a word with its duration and octave marks, or one character.
const TOKEN = /\\(?:[\p{L}-]+|.)|"(?:[^"\\]|\\.)*"?|[\p{L}\p{N}_.',!?-]+|./uy;

/** What a diagnostic at `column` (or on the whole line, without one) underlines in `line`. */
export function diagnosticSpan(line: string, column?: number): Span {
  if (column === undefined) {
    const start = line.length - line.trimStart().length;
    return { start, end: Math.max(start, line.trimEnd().length) };
  }
  const start = columnToCharacter(line, column);
  if (start >= line.length) return start > 0 ? { start: start - 1, end: start } : { start: 0, end: 0 };
  if (/\s/u.test(line[start])) return { start, end: start + 1 };
  if (line[start] === "(") return schemeSpan(line, start);
  TOKEN.lastIndex = start;
  const token = TOKEN.exec(line);
  return { start, end: start + (token ? token[0].length : 1) };
}

// LilyPond points at the "(" after the "#": the span takes the sigil and the whole form.
function schemeSpan(line: string, open: number): Span {
  const start = open > 0 && (line[open - 1] === "#" || line[open - 1] === "$") ? open - 1 : open;
  let depth = 0;
  for (let i = open; i < line.length; i++) {
    if (line[i] === "(") depth++;
    else if (line[i] === ")" && --depth === 0) return { start, end: i + 1 };
  }
  return { start, end: line.trimEnd().length };
}
