// What the page makes of a compile's diagnostics: editor markers, a store of every score's last
// diagnostics by file, the compile button's text and the problem banner. Pure logic: the editor
// and the main script apply the results.
import { diagnosticSpan } from "../../../common/src/span";
import type { CompileEvent, CompileOutcome, LyDiagnostic } from "../shell/bridge";
import { explain } from "./plainLanguage";

/** 1-based lines and UTF-16 columns, end exclusive. */
export interface Marker {
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
  message: string;
  severity: LyDiagnostic["severity"];
}

export type Tone = "busy" | "ok" | "warning" | "error";

export interface CompileStatus {
  text: string;
  tone: Tone;
  /** The tooltip. */
  detail?: string;
}

export interface ProblemSummary {
  tone: "warning" | "error";
  heading: string;
  text: string;
  /** What a click on the banner shows. */
  diagnostic: LyDiagnostic;
  /** The line saying how many problems the native side did not send, when it left some out. */
  more?: string;
}

/** A file's display name: relative to the open folder when listed, else its last component. */
export type DisplayName = (file: string) => string;

export function markerMessage(diagnostic: LyDiagnostic): string {
  const explanation = explain(diagnostic);
  return explanation === undefined
    ? diagnostic.message
    : `${explanation}\n\nLilyPond says: ${diagnostic.message}`;
}

/**
 * Whether LilyPond named no place for the diagnostic. Such messages ("warning: …" alone, or from a
 * Scheme port) arrive on line 1 without a column; LilyPond's located messages always carry a
 * column, except the missing-\version warning, which names line 1 on purpose.
 */
function hasNoPlace(diagnostic: LyDiagnostic): boolean {
  return (
    diagnostic.line <= 1 && diagnostic.column === undefined && !diagnostic.message.startsWith("no \\version statement")
  );
}

/**
 * Markers for one file's diagnostics. A diagnostic past the end marks the last line, without its
 * column, so it stays visible after lines were deleted. One without a place gets no marker: on
 * line 1 it would point at the \version line, which has nothing to do with it.
 */
export function toMarkers(
  diagnostics: readonly LyDiagnostic[],
  lineText: (line: number) => string | undefined,
  lineCount: number,
): Marker[] {
  return diagnostics.filter((diagnostic) => !hasNoPlace(diagnostic)).map((diagnostic) => {
    const line = Math.max(1, Math.min(diagnostic.line, lineCount));
    const span = diagnosticSpan(lineText(line) ?? "", line === diagnostic.line ? diagnostic.column : undefined);
    return {
      startLineNumber: line,
      startColumn: span.start + 1,
      endLineNumber: line,
      endColumn: span.end + 1,
      message: markerMessage(diagnostic),
      severity: diagnostic.severity,
    };
  });
}

/** Every score's last diagnostics by file; a newer compile of a score replaces only its own. */
export class DiagnosticStore {
  private readonly roots = new Map<string, Map<string, LyDiagnostic[]>>();

  /** Takes a finished outcome; answers the files whose diagnostics may have changed. */
  update(outcome: CompileOutcome): string[] {
    // A save that compiled nothing leaves what the last compiles found.
    if (outcome.state === "no-root") return [];
    const byFile = new Map<string, LyDiagnostic[]>();
    for (const diagnostic of outcome.diagnostics) {
      const list = byFile.get(diagnostic.file);
      if (list) list.push(diagnostic);
      else byFile.set(diagnostic.file, [diagnostic]);
    }
    const old = this.roots.get(outcome.rootFile);
    this.roots.set(outcome.rootFile, byFile);
    return [...new Set([...(old?.keys() ?? []), ...byFile.keys()])];
  }

  /** The diagnostics of `file` from every score's last compile. */
  for(file: string): LyDiagnostic[] {
    return [...this.roots.values()].flatMap((byFile) => byFile.get(file) ?? []);
  }

  /** The first error of the score's last compile, else its first diagnostic. */
  first(rootFile: string): LyDiagnostic | undefined {
    const all = [...(this.roots.get(rootFile)?.values() ?? [])].flat();
    return all.find((diagnostic) => diagnostic.severity === "error") ?? all[0];
  }
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

function counts(outcome: CompileOutcome): string[] {
  const parts: string[] = [];
  if (outcome.errorCount !== 0) parts.push(plural(outcome.errorCount, "error"));
  if (outcome.warningCount !== 0) parts.push(plural(outcome.warningCount, "warning"));
  return parts;
}

function withDetail(text: string, tone: Tone, detail: string | undefined): CompileStatus {
  return detail === undefined ? { text, tone } : { text, tone, detail };
}

/** The compile button's text, tone and tooltip for a compile event. */
export function compileStatus(event: CompileEvent, displayName: DisplayName): CompileStatus {
  if (event.kind === "started") return { text: `Engraving ${displayName(event.rootFile)}…`, tone: "busy" };
  const { outcome } = event;
  const name = displayName(outcome.rootFile);
  const found = counts(outcome).join(", ");
  switch (outcome.state) {
    case "no-root":
      return { text: `Saved — no score includes ${name}`, tone: "warning" };
    case "no-lilypond":
      return { text: "LilyPond is not installed", tone: "error", detail: "Click to set up LilyPond" };
    case "error":
      return withDetail("LilyPond could not run", "error", outcome.message);
    case "failed":
      return withDetail(`${name}: ${found || "LilyPond failed"}`, "error", outcome.message);
    case "ok":
      return found
        ? { text: `${name}: engraved with ${found}`, tone: "warning" }
        : { text: `${name}: engraved in ${(outcome.durationMs / 1000).toFixed(1)} s`, tone: "ok" };
  }
}

const BANNER_LINES = 4;
const BANNER_CHARACTERS = 400;

/**
 * A message as the banner shows it: its lines, as many as fit in a few lines of the banner. What
 * went wrong is often on a later line (a Scheme error's "Unbound variable: …"); the marker keeps it all.
 */
function bannerMessage(message: string): string {
  const lines = message.split("\n").filter((line) => line.trim() !== "");
  let text = lines.slice(0, BANNER_LINES).join("\n");
  let cut = lines.length > BANNER_LINES;
  if (text.length > BANNER_CHARACTERS) {
    text = text.slice(0, BANNER_CHARACTERS);
    // Not half a surrogate pair.
    if (/[\uD800-\uDBFF]$/.test(text)) text = text.slice(0, -1);
    cut = true;
  }
  return cut ? `${text.trimEnd()}…` : text;
}

/** The problem banner over the preview for a finished outcome, or none. */
export function problemSummary(outcome: CompileOutcome, displayName: DisplayName): ProblemSummary | undefined {
  if (outcome.state !== "ok" && outcome.state !== "failed") return undefined;
  const first = outcome.diagnostics.find((diagnostic) => diagnostic.severity === "error") ?? outcome.diagnostics[0];
  if (!first) return undefined;
  // A line number for a message LilyPond placed nowhere would send the reader to the wrong place.
  const where = hasNoPlace(first)
    ? undefined
    : first.file === outcome.rootFile
      ? `Line ${first.line}`
      : `Line ${first.line} of ${displayName(first.file)}`;
  const what = explain(first) ?? `LilyPond says: ${bannerMessage(first.message)}`;
  const summary: ProblemSummary = {
    tone: outcome.errorCount !== 0 ? "error" : "warning",
    heading: `${counts(outcome).join(", ")} in ${displayName(outcome.rootFile)}`,
    text: where === undefined ? what : `${where}: ${what}`,
    diagnostic: first,
  };
  const more = moreLine(outcome);
  return more === undefined ? summary : { ...summary, more };
}

/** "The first 500 are marked in the editor; 99500 more are not listed.", or none when nothing was left out. */
export function moreLine(outcome: Pick<CompileOutcome, "diagnostics" | "moreDiagnostics">): string | undefined {
  const more = outcome.moreDiagnostics ?? 0;
  if (more <= 0) return undefined;
  return `The first ${outcome.diagnostics.length} are marked in the editor; ${more} more ${more === 1 ? "is" : "are"} not listed.`;
}
