// The verdict the driver hands to smoke_done: what each step saw, with its keys in a fixed order, so
// that printed reports compare line by line between runs.

export interface PaneBox {
  name: string;
  left: number;
  width: number;
  height: number;
}

export interface WelcomeFindings {
  sample?: boolean;
  lilypond?: string;
  state?: string;
}

export interface SwitchingFindings {
  second?: number;
  include?: string;
  back?: number;
  linkRefused?: string;
}

export interface Colours {
  brace: string;
  string: string;
  duration: string;
}

export interface PlaybackFindings {
  length?: string;
  playing?: string;
  paused?: { notes: number; bar: string };
  piano?: string;
  karaoke?: string;
  karaokeFull?: string;
  pianoBelow?: string;
  pianoTracks?: string;
  stopped?: string;
  parts?: string;
  menu?: string[];
  mark?: string;
  fromMark?: string;
  kept?: unknown;
  exportedMidi?: string;
  reset?: boolean;
}

export interface ExternalFindings {
  reloaded?: string;
  compile?: string;
  playback?: PlaybackFindings;
  kept?: string;
}

export interface LiveFindings {
  button?: string;
  unsaved?: number;
  off?: number;
  on?: number;
  addMidi?: string;
  midiAdded?: string;
}

/**
 * What the window says about problems: the banner for a warning without a place and for a Scheme
 * error, Export PDF of a saved score with errors beside a clean preview of unsaved text, and Export
 * MIDI of a score whose compile failed.
 */
export interface ProblemFindings {
  placeless?: string;
  scheme?: string;
  savedErrors?: { status: string; tone: string; message: string };
  midi?: string;
}

/** A score printing a flood of warnings: the status, the banner's "more" line, whether the editor marks them, the preview after. */
export interface FloodFindings {
  status?: string;
  more?: string;
  marked?: boolean;
  back?: string;
}

export interface CompileFindings {
  firstTone?: string;
  skipped?: string;
  pages?: number;
  revealed?: string;
  pdfPages?: number;
  exported?: string;
  errorTone?: string;
  squiggle?: number;
  status?: string;
  banner?: string;
  external?: ExternalFindings;
  live?: LiveFindings;
  flood?: FloodFindings;
  problems?: ProblemFindings;
}

export interface WorkspaceFindings {
  stems?: {
    away: string[];
    shown: string[];
    left: number;
    right: number;
    view: { drop: boolean; qualities: number; run: string; runDisabled: boolean };
  };
  scores?: { away: string[] };
}

/** The separation of the self-check's song, through the window. */
export interface SeparationFindings {
  song?: string;
  run?: string;
  seconds?: number;
  stems?: string[];
  written?: string[];
  durations?: number[];
  mix?: { label: string; duration?: number };
  score?: string;
  transcribed?: number;
  bass?: { tempo: number; beatsPerBar: number; key: string; bars: number; notes: number };
}

export interface StemFindings {
  skipped?: string;
  written?: number;
  /** How the asset scheme answered for a FIFO and for 20 GiB of holes beside the stems. */
  fifo?: string;
  long?: string;
  running?: boolean;
}

export interface SidebarFindings {
  width?: { before: number; after: number };
  /** The agents panel's chat with the substitute agent. */
  setup?: string;
  answer?: string;
  tool?: string;
  listed?: string;
  resumed?: string;
  attached?: string;
  menu?: string[];
  explained?: string;
  pasted?: string;
  image?: string;
  asked?: string;
  allowed?: string;
}

/** Twenty reads of a FIFO named x.ly, as clicks on an include of it, then a save. */
export interface FifoFindings {
  refused?: string;
  saved?: boolean;
}

/** What the steps saw; an entry is absent when its step did not run or its wait timed out. */
export interface Findings {
  title?: string;
  panes?: (PaneBox | null)[];
  studio?: boolean;
  workspaces?: WorkspaceFindings;
  welcome?: WelcomeFindings;
  listed?: string[];
  openedPages?: number;
  switching?: SwitchingFindings;
  monaco?: boolean;
  colours?: Colours;
  saved?: string | null;
  fifo?: FifoFindings;
  compile?: CompileFindings;
  sidebar?: SidebarFindings;
  separation?: SeparationFindings;
  stems?: StemFindings;
}

export type Report = { ok: boolean; problems: string[] } & Findings;

type Shape = readonly (string | readonly [string, Shape])[];

const WIDTH: Shape = ["before", "after"];
const PLAYBACK: Shape = [
  "length",
  "playing",
  ["paused", ["notes", "bar"]],
  "piano",
  "karaoke",
  "karaokeFull",
  "pianoBelow",
  "pianoTracks",
  "stopped",
  "parts",
  "menu",
  "mark",
  "fromMark",
  // The setup as the native side keeps it, in its own order.
  "kept",
  "exportedMidi",
  "reset",
];
const SHAPE: Shape = [
  "ok",
  "problems",
  "title",
  ["panes", ["name", "left", "width", "height"]],
  "studio",
  [
    "workspaces",
    [
      ["stems", ["away", "shown", "left", "right", ["view", ["drop", "qualities", "run", "runDisabled"]]]],
      ["scores", ["away"]],
    ],
  ],
  ["welcome", ["sample", "lilypond", "state"]],
  "listed",
  "openedPages",
  ["switching", ["second", "include", "back", "linkRefused"]],
  "monaco",
  ["colours", ["brace", "string", "duration"]],
  "saved",
  ["fifo", ["refused", "saved"]],
  [
    "compile",
    [
      "firstTone",
      "skipped",
      "pages",
      "revealed",
      "pdfPages",
      "exported",
      "errorTone",
      "squiggle",
      "status",
      "banner",
      ["external", ["reloaded", "compile", ["playback", PLAYBACK], "kept"]],
      ["live", ["button", "unsaved", "off", "on", "addMidi", "midiAdded"]],
      ["flood", ["status", "more", "marked", "back"]],
      ["problems", ["placeless", "scheme", ["savedErrors", ["status", "tone", "message"]], "midi"]],
    ],
  ],
  [
    "sidebar",
    [
      ["width", WIDTH],
      "setup",
      "answer",
      "tool",
      "listed",
      "resumed",
      "attached",
      "menu",
      "explained",
      "pasted",
      "image",
      "asked",
      "allowed",
    ],
  ],
  [
    "separation",
    [
      "song",
      "run",
      "seconds",
      "stems",
      "written",
      "durations",
      ["mix", ["label", "duration"]],
      "score",
      "transcribed",
      ["bass", ["tempo", "beatsPerBar", "key", "bars", "notes"]],
    ],
  ],
  ["stems", ["skipped", "written", "fifo", "long", "running"]],
];

/** A copy of `value` whose objects hold the keys of `shape`, in its order; arrays keep their items. */
function ordered(value: unknown, shape: Shape): unknown {
  if (Array.isArray(value)) return value.map((item) => ordered(item, shape));
  if (typeof value !== "object" || value === null) return value;
  const source = value as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const entry of shape) {
    const [key, inner] = typeof entry === "string" ? [entry, undefined] : entry;
    if (source[key] === undefined) continue;
    out[key] = inner ? ordered(source[key], inner) : source[key];
  }
  return out;
}

export function reportOf(problems: readonly string[], found: Findings): Report {
  return ordered({ ...found, ok: problems.length === 0, problems: [...problems] }, SHAPE) as Report;
}

/** The error's stack, else its message, else its text. */
export function thrownText(error: unknown): string {
  if (typeof error === "object" && error !== null) {
    const { stack, message } = error as { stack?: unknown; message?: unknown };
    if (typeof stack === "string" && stack !== "") return stack;
    if (typeof message === "string" && message !== "") return message;
  }
  return String(error);
}

/** The whole report of a run that a step ended by throwing. */
export function thrownReport(error: unknown): Report {
  return { ok: false, problems: [`the smoke test threw: ${thrownText(error)}`] };
}

export function reportText(report: Report): string {
  return JSON.stringify(report, null, 2);
}
