// Where a `\name` that a score uses is defined: before the use in the file itself or in the files
// it includes on the way there, else after the use; and the definition's text for a hover.
// Reading an included file is the caller's (`Sources`).

/** A `\name` in a line: UTF-16 offsets, the backslash included, `end` exclusive. */
export interface Reference {
  name: string;
  start: number;
  end: number;
}

export interface Definition {
  /** Where the defined name starts in its text. */
  offset: number;
  length: number;
  /** The whole assignment, at most `PREVIEW_LINES` lines. */
  preview: string;
}

export interface Found extends Definition {
  file: string;
  text: string;
}

export interface Sources {
  /** The file's text, unsaved edits included; none when it cannot be read. */
  read(file: string): Promise<string | undefined>;
  /** The file that `\include "target"` in `from` reads. */
  resolve(from: string, target: string): string;
}

export interface Include {
  offset: number;
  target: string;
}

export const PREVIEW_LINES = 12;
export const INCLUDE_DEPTH = 8;

const NAME = "\\p{L}+(?:[-_]\\p{L}+)*";
const WHOLE_NAME = new RegExp(`^${NAME}$`, "u");

/**
 * Where the LilyPond comment that starts with the "%" at `start` ends: after "%}" for a block
 * comment (or at the end of the text when it is never closed), else at the end of its line.
 */
export function commentEnd(text: string, start: number): number {
  if (text[start + 1] === "{") {
    const close = text.indexOf("%}", start + 2);
    return close < 0 ? text.length : close + 2;
  }
  const lineEnd = text.indexOf("\n", start);
  return lineEnd < 0 ? text.length : lineEnd;
}

/**
 * `text` with its comments and the insides of its strings turned into spaces, line breaks and
 * offsets kept, so that patterns match only code. A string keeps its quotation marks.
 */
function blankCode(text: string): string {
  const out: string[] = [];
  const blank = (from: number, to: number) => {
    for (let i = from; i < to; i++) out.push(text[i] === "\n" || text[i] === "\r" ? text[i] : " ");
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "%") {
      const end = commentEnd(text, i);
      blank(i, end);
      i = end;
    } else if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out.push('"');
      blank(i + 1, Math.min(j, text.length));
      if (j < text.length) out.push('"');
      i = j + 1;
    } else {
      out.push(c);
      i++;
    }
  }
  return out.join("").slice(0, text.length);
}

/**
 * The `\name` at `character` of `line` (a cursor right after the name counts), unless it lies in a
 * comment or a string. `before` is the file's text ahead of the line, so that a comment or string
 * opened on an earlier line is known.
 */
export function referenceAt(line: string, character: number, before = ""): Reference | undefined {
  for (const match of line.matchAll(new RegExp(`\\\\(${NAME})`, "gu"))) {
    const start = match.index;
    const end = start + match[0].length;
    if (character < start || character > end) continue;
    const blanked = blankCode(before + line.slice(0, end)).slice(before.length);
    return blanked.slice(start, end) === match[0] ? { name: match[1], start, end } : undefined;
  }
  return undefined;
}

/** The definitions of `name` in `text`, assignments and Scheme defines, by offset. */
export function definitionsIn(text: string, name: string): Definition[] {
  if (!WHOLE_NAME.test(name)) return [];
  const blanked = blankCode(text);
  const offsets: number[] = [];
  const assignment = new RegExp(`^([ \\t]*)(?:${name}|"( {${name.length}})")\\s*=(?!=)`, "gmu");
  for (const match of blanked.matchAll(assignment)) {
    offsets.push(match.index + match[1].length + (match[2] === undefined ? 0 : 1));
  }
  for (const match of blanked.matchAll(new RegExp(`(\\(define(?:-public)?\\s+\\(?)${name}(?=[\\s)])`, "gu"))) {
    offsets.push(match.index + match[1].length);
  }
  return offsets
    .filter((offset) => text.startsWith(name, offset))
    .sort((a, b) => a - b)
    .map((offset) => ({ offset, length: name.length, preview: preview(text, blanked, offset) }));
}

// The assignment from the start of its line to the end of its brackets, at most PREVIEW_LINES.
function preview(text: string, blanked: string, offset: number): string {
  const start = blanked.lastIndexOf("\n", offset - 1) + 1;
  let depth = 0;
  let scheme = 0;
  let lines = 1;
  let end = blanked.length;
  for (let i = offset; i < blanked.length; i++) {
    const c = blanked[i];
    if (c === "\n") {
      if (depth <= 0 || lines >= PREVIEW_LINES) {
        end = i;
        break;
      }
      lines++;
    } else if (c === "(") {
      const lead = blanked.slice(Math.max(0, i - 2), i);
      if (scheme > 0 || lead.endsWith("#") || lead === "#'" || lead === "#\u0060") {
        scheme++;
        depth++;
      }
    } else if (c === ")") {
      if (scheme > 0) {
        scheme--;
        depth--;
      }
    } else if (scheme > 0) {
      continue;
    } else if (c === "{") {
      depth++;
    } else if (c === "}") {
      depth--;
    } else if ((c === "<" || c === ">") && blanked[i + 1] === c) {
      depth += c === "<" ? 1 : -1;
      i++;
    }
  }
  const shown = text.slice(start, end).trimEnd();
  return depth > 0 && lines >= PREVIEW_LINES ? `${shown}\n…` : shown;
}

/** Every `\include "target"` of `text`, the target as written (escapes not undone). */
export function includesIn(text: string): Include[] {
  const includes: Include[] = [];
  const quoted = /"((?:[^"\\]|\\.)*)"/y;
  for (const match of blankCode(text).matchAll(/\\include\s*"/g)) {
    quoted.lastIndex = match.index + match[0].length - 1;
    const target = quoted.exec(text);
    if (target) includes.push({ offset: match.index, target: target[1] });
  }
  return includes;
}

/** The path `\include "target"` in the file `from` reads: relative targets from its folder. */
export function includedFile(from: string, target: string): string {
  const parts = target.startsWith("/") ? [""] : from.split("/").slice(0, -1);
  for (const part of target.split("/")) {
    if (part === "..") {
      // Never the leading empty part of an absolute path: ".." at the root stays at the root.
      if (parts.length > 1) parts.pop();
    } else if (part !== "." && part !== "") {
      parts.push(part);
    }
  }
  return parts.length === 1 && parts[0] === "" ? "/" : parts.join("/");
}

/** 0-based line and UTF-16 character of `offset` in `text`. */
export function positionAt(text: string, offset: number): { line: number; character: number } {
  let line = 0;
  let lineStart = 0;
  for (let i = text.indexOf("\n"); i >= 0 && i < offset; i = text.indexOf("\n", i + 1)) {
    line++;
    lineStart = i + 1;
  }
  return { line, character: offset - lineStart };
}

/**
 * The definition of `name` in effect at `offset` of `file`: the nearest one before it, looking
 * into every file included between it and the use; failing that, the first one after the use.
 */
export async function findDefinition(
  sources: Sources,
  file: string,
  text: string,
  name: string,
  offset: number,
): Promise<Found | undefined> {
  const before = await searchBackwards(sources, file, text, name, offset, INCLUDE_DEPTH);
  if (before) return before;
  const after = definitionsIn(text, name).find((definition) => definition.offset >= offset);
  return after && { ...after, file, text };
}

async function searchBackwards(
  sources: Sources,
  file: string,
  text: string,
  name: string,
  offset: number,
  depth: number,
): Promise<Found | undefined> {
  type Event = { offset: number; definition?: Definition; include?: Include };
  const events: Event[] = definitionsIn(text, name).map((definition) => ({ offset: definition.offset, definition }));
  if (depth > 0) for (const include of includesIn(text)) events.push({ offset: include.offset, include });
  const nearestFirst = events.filter((event) => event.offset < offset).sort((a, b) => b.offset - a.offset);
  for (const event of nearestFirst) {
    if (event.definition) return { ...event.definition, file, text };
    const included = sources.resolve(file, event.include!.target);
    let includedText: string | undefined;
    try {
      includedText = await sources.read(included);
    } catch {
      // An include that cannot be read is skipped like a missing one.
    }
    if (includedText == null) continue;
    const found = await searchBackwards(sources, included, includedText, name, includedText.length, depth - 1);
    if (found) return found;
  }
  return undefined;
}
