// Add MIDI: the text edits that give a score a \midi block, so that it plays. A \score gets the block
// beside its \layout (and a \layout of its own when it had none, so that it still engraves); music
// written at the top level, which LilyPond puts into a score of its own, is wrapped in a \score.
import { commentEnd } from "../../../common/src/definition";
import type { TextEdit } from "./editor";

export type MidiBlock =
  | { kind: "edits"; edits: TextEdit[]; reveal: number }
  | { kind: "has-midi" }
  | { kind: "no-score" };

/**
 * The text with comments blanked out and strings and Scheme blanked after their first character
 * (line breaks kept), so that offsets stay the same and only LilyPond's own syntax is left to read;
 * the " or # left standing marks the value that was there.
 */
export function maskedText(text: string): string {
  const out = text.split("");
  const blank = (from: number, to: number) => {
    for (let i = from; i < to && i < out.length; i += 1) if (out[i] !== "\n") out[i] = " ";
  };
  const stringEnd = (at: number) => {
    let i = at + 1;
    while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
    return Math.min(i + 1, text.length);
  };
  /** The end of a Scheme datum that starts at `at`. */
  const schemeEnd = (at: number): number => {
    let i = at;
    while (text[i] === "'" || text[i] === "`" || text[i] === ",") i += 1;
    if (text[i] === '"') return stringEnd(i);
    if (text[i] !== "(") {
      while (i < text.length && !/[\s{}()<>"]/.test(text[i])) i += 1;
      return i;
    }
    let depth = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === '"') {
        i = stringEnd(i);
        continue;
      }
      if (c === ";") {
        while (i < text.length && text[i] !== "\n") i += 1;
        continue;
      }
      if (c === "#" && text[i + 1] === "|") {
        const close = text.indexOf("|#", i + 2);
        i = close < 0 ? text.length : close + 2;
        continue;
      }
      if (c === "#" && text[i + 1] === "{") {
        // LilyPond inside Scheme: its parentheses are slurs, not Scheme's.
        const close = text.indexOf("#}", i + 2);
        i = close < 0 ? text.length : close + 2;
        continue;
      }
      if (c === "#" && text[i + 1] === "\\") {
        i += 3; // a character such as #\( or #\)
        continue;
      }
      if (c === "(") depth += 1;
      else if (c === ")") {
        depth -= 1;
        if (depth === 0) return i + 1;
      }
      i += 1;
    }
    return i;
  };

  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "%") {
      const end = commentEnd(text, i);
      blank(i, end);
      i = end;
    } else if (c === '"') {
      const end = stringEnd(i);
      blank(i + 1, end);
      i = end;
    } else if ((c === "#" || c === "$") && text[i + 1] !== "{" && text[i + 1] !== "}") {
      const end = Math.max(schemeEnd(i + 1), i + 1);
      out[i] = "#";
      blank(i + 1, end);
      i = end;
    } else if (c === "\\") {
      // A command, or an escaped character such as \( or \[: both stand as they are.
      i += 2;
    } else {
      i += 1;
    }
  }
  return out.join("");
}

interface Token {
  kind: "word" | "open" | "close";
  text: string;
  start: number;
  end: number;
}

function tokens(masked: string): Token[] {
  const found: Token[] = [];
  const pattern = /<<|>>|[{}]|\\[A-Za-z]+(?:[-_][A-Za-z]+)*|[^\s{}<>\\]+|[<>\\]/g;
  for (const match of masked.matchAll(pattern)) {
    const text = match[0];
    const start = match.index ?? 0;
    const kind = text === "{" || text === "<<" ? "open" : text === "}" || text === ">>" ? "close" : "word";
    found.push({ kind, text, start, end: start + text.length });
  }
  return found;
}

/** The index of the token that closes the group opened at `open`; the last token when it never closes. */
function closing(list: readonly Token[], open: number): number {
  let depth = 0;
  for (let i = open; i < list.length; i += 1) {
    if (list[i].kind === "open") depth += 1;
    else if (list[i].kind === "close") {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return list.length - 1;
}

/** Blocks that are not music at the top level. */
const SETTINGS_BLOCKS = new Set(["\\header", "\\paper", "\\layout", "\\midi"]);
/** Blocks whose insides count as the top level. */
const BOOK_BLOCKS = new Set(["\\book", "\\bookpart"]);
/** Top-level words that stand alone (their string argument is blanked out). */
const STATEMENTS = new Set([
  "\\version",
  "\\include",
  "\\language",
  "\\pointAndClickOff",
  "\\pointAndClickOn",
  // What is left of a string or of Scheme.
  '"',
  "#",
]);
/** Words after which a closed group still belongs to the same music. */
const CONTINUED = new Set(["\\addlyrics", "\\alternative"]);

interface Span {
  start: number;
  end: number;
}

interface Scan {
  scores: { start: number; open: number; close: number; layoutClose?: number; layoutLine?: number }[];
  music: Span[];
}

/** Whether a word starts an assignment ("name = …"), which stands at the start of its line. */
function assigns(list: readonly Token[], i: number, masked: string): boolean {
  const token = list[i];
  if (token.kind !== "word" || token.text.startsWith("\\") || !startsLine(masked, token.start)) return false;
  return list[i + 1]?.text === "=" || /^[A-Za-z]+=$/.test(token.text);
}

function scan(list: readonly Token[], from: number, to: number, found: Scan, masked: string): void {
  let i = from;
  while (i < to) {
    const token = list[i];
    const next = list[i + 1];
    if (token.text === "\\score" && next?.kind === "open") {
      const close = closing(list, i + 1);
      const score: Scan["scores"][number] = { start: token.start, open: next.start, close: list[close].start };
      // Its \layout, directly inside it.
      let depth = 0;
      for (let j = i + 2; j < close; j += 1) {
        const t = list[j];
        if (t.kind === "open") depth += 1;
        else if (t.kind === "close") depth -= 1;
        else if (depth === 0 && t.text === "\\layout" && list[j + 1]?.kind === "open") {
          score.layoutClose = list[closing(list, j + 1)].end;
          score.layoutLine = t.start;
          break;
        }
      }
      found.scores.push(score);
      i = close + 1;
    } else if (BOOK_BLOCKS.has(token.text) && next?.kind === "open") {
      const close = closing(list, i + 1);
      scan(list, i + 2, close, found, masked);
      i = close + 1;
    } else if ((SETTINGS_BLOCKS.has(token.text) || token.text === "\\markup" || token.text === "\\markuplist") && next?.kind === "open") {
      i = closing(list, i + 1) + 1;
    } else if (STATEMENTS.has(token.text) || token.kind === "close") {
      i += 1;
    } else if (assigns(list, i, masked)) {
      i = assignmentEnd(list, next?.text === "=" ? i + 2 : i + 1, to, masked);
    } else if (token.text === "\\markup" || token.text === "\\markuplist") {
      i += 2;
    } else {
      i = musicEnd(list, i, to, found, masked);
    }
  }
}

/**
 * Skips the value of an assignment: a plain value (a number, a string, Scheme), or commands and words
 * up to the first closed group, or to the end of their line when they have none.
 */
function assignmentEnd(list: readonly Token[], from: number, to: number, masked: string): number {
  let i = from;
  if (i < to && list[i].kind === "word" && !list[i].text.startsWith("\\")) return i + 1;
  while (i < to) {
    const token = list[i];
    if (token.kind === "open") {
      const afterWith = list[i - 1]?.text === "\\with";
      i = closing(list, i) + 1;
      if (afterWith) continue;
      return i;
    }
    if (token.kind === "close") return i;
    if (i > from && startsLine(masked, token.start)) return i;
    i += 1;
  }
  return i;
}

/** Collects one piece of top-level music starting at `from`; answers where the scan goes on. */
function musicEnd(list: readonly Token[], from: number, to: number, found: Scan, masked: string): number {
  let i = from;
  let end = list[from].end;
  while (i < to) {
    const token = list[i];
    if (token.kind === "close") break;
    if (token.kind === "open") {
      const close = closing(list, i);
      end = list[close].end;
      const afterWith = list[i - 1]?.text === "\\with";
      i = close + 1;
      if (afterWith || CONTINUED.has(list[i]?.text ?? "")) continue;
      break;
    }
    if (i > from && (SETTINGS_BLOCKS.has(token.text) || token.text === "\\score" || BOOK_BLOCKS.has(token.text))) break;
    if (i > from && assigns(list, i, masked)) break;
    end = token.end;
    i += 1;
  }
  found.music.push({ start: list[from].start, end });
  return Math.max(i, from + 1);
}

function lineStart(text: string, at: number): number {
  return text.lastIndexOf("\n", at - 1) + 1;
}

function indentOf(text: string, at: number): string {
  return /^[ \t]*/.exec(text.slice(lineStart(text, at)))?.[0] ?? "";
}

/** Whether only blanks stand before `at` on its line. */
function startsLine(text: string, at: number): boolean {
  return /^[ \t]*$/.test(text.slice(lineStart(text, at), at));
}

export function addMidiBlock(text: string): MidiBlock {
  const masked = maskedText(text);
  if (/\\midi(?![A-Za-z])/.test(masked)) return { kind: "has-midi" };
  const list = tokens(masked);
  const found: Scan = { scores: [], music: [] };
  scan(list, 0, list.length, found, masked);

  // Each edit with where its \midi stands inside its own text.
  const planned: { edit: TextEdit; midi: number }[] = [];
  if (found.scores.length > 0) {
    for (const score of found.scores) {
      if (score.layoutClose !== undefined && score.layoutLine !== undefined) {
        const own = startsLine(text, score.layoutLine);
        const insert = own ? `\n${indentOf(text, score.layoutLine)}\\midi { }` : " \\midi { }";
        planned.push({ edit: { offset: score.layoutClose, length: 0, text: insert }, midi: insert.indexOf("\\midi") });
      } else if (startsLine(text, score.close)) {
        const indent = indentOf(text, score.close);
        const inner = indent + "  ";
        const insert = `${inner}\\layout { }\n${inner}\\midi { }\n`;
        planned.push({ edit: { offset: lineStart(text, score.close), length: 0, text: insert }, midi: insert.indexOf("\\midi") });
      } else {
        const insert = `${text[score.close - 1] === " " ? "" : " "}\\layout { } \\midi { } `;
        planned.push({ edit: { offset: score.close, length: 0, text: insert }, midi: insert.indexOf("\\midi") });
      }
    }
  } else if (found.music.length > 0) {
    for (const { start, end } of found.music) {
      const indent = indentOf(text, start);
      planned.push({ edit: { offset: start, length: 0, text: "\\score {\n" + indent }, midi: -1 });
      const close = `\n${indent}  \\layout { }\n${indent}  \\midi { }\n${indent}}`;
      planned.push({ edit: { offset: end, length: 0, text: close }, midi: close.indexOf("\\midi") });
    }
  } else {
    return { kind: "no-score" };
  }

  // The first \midi, in the text after every edit.
  let shift = 0;
  let reveal = 0;
  for (const { edit, midi } of planned) {
    if (midi >= 0) {
      reveal = edit.offset + shift + midi;
      break;
    }
    shift += edit.text.length - edit.length;
  }
  return { kind: "edits", edits: planned.map((p) => p.edit), reveal };
}

/** The text after `edits`, which must not overlap (offsets into the text before them). */
export function applyTextEdits(text: string, edits: readonly TextEdit[]): string {
  let out = "";
  let at = 0;
  for (const edit of [...edits].sort((a, b) => a.offset - b.offset)) {
    out += text.slice(at, edit.offset) + edit.text;
    at = edit.offset + edit.length;
  }
  return out + text.slice(at);
}
