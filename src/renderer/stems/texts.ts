// The Stems workspace's tables and the texts it makes of songs, models, stems and folders. Pure.
import type { ListedSeparation, SeparationModel, StemOutput } from "../shell/bridge";
import { clock, fileName } from "../playback/media";

export const SONG_EXTENSIONS = ["mp3", "m4a", "aac", "flac", "wav", "ogg", "opus", "aiff", "aif", "wma", "mp4", "mkv", "webm"];

export const QUALITIES = [
  { label: "Fast", overlap: 2, title: "Two overlapping passes" },
  { label: "Balanced", overlap: 4, title: "Four overlapping passes" },
  { label: "Best", overlap: 8, title: "Eight overlapping passes; the slowest" },
] as const;
export const DEFAULT_OVERLAP = 4;

export const FORMATS = [
  { format: "wav", label: "WAV" },
  { format: "flac", label: "FLAC" },
  { format: "mp3", label: "MP3 320k" },
] as const;

export type Task = "karaoke" | "stems";
export const TASKS: readonly { task: Task; label: string }[] = [
  { task: "karaoke", label: "Karaoke" },
  { task: "stems", label: "All instruments" },
];

export const STAGES: Record<string, string> = {
  download: "Downloading the model (once)",
  verify: "Checking the download",
  convert: "Converting the weights for MLX",
  load: "Loading the model",
  decode: "Reading the song",
  separate: "Separating",
  mix: "Mixing",
  write: "Writing the stems",
};
export const MEASURED = new Set(["download", "separate"]);

export const STEMS: Record<string, { title: string; hint?: string }> = {
  instrumental: { title: "Instrumental", hint: "karaoke backing track" },
  vocals: { title: "Vocals", hint: "isolated voice" },
  drums: { title: "Drums" },
  bass: { title: "Bass" },
  guitar: { title: "Guitar" },
  piano: { title: "Piano", hint: "and keys" },
  other: { title: "Other", hint: "everything else" },
};

export const TRANSCRIPTION_STAGES: Record<string, string> = {
  decode: "reading the song",
  beats: "finding the beats",
  key: "finding the key",
  notes: "hearing the notes",
  words: "hearing the words",
};

// ---- Texts

/** A file's extension, lower-cased: the text after its name's last dot, which may not lead the name. */
export function extensionOf(path: string): string | undefined {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : undefined;
}

/** The name without its extension (a leading dot does not count as one). */
export function withoutExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function songOfDrop(paths: readonly string[]): string | undefined {
  return paths.find((path) => {
    const extension = extensionOf(path);
    return extension !== undefined && SONG_EXTENSIONS.includes(extension);
  });
}

export function modelLabel(model: SeparationModel): string {
  if (model.task === "karaoke") {
    const inner = /\(([^()]*)\)\s*$/.exec(model.title);
    if (inner) return inner[1].trim();
  }
  return model.title.split(/[,(]/)[0].trim();
}

export function modelStems(model: SeparationModel): string {
  return model.stems.length > 2 ? `${model.stems.length} stems` : model.stems.join(" · ");
}

export function modelNote(model: SeparationModel): string {
  if (model.installed) return model.description;
  return `${model.description} Its first separation downloads ${(model.size / 1e9).toFixed(1)} GB.`;
}

export function stemTitle(stem: string, task: Task): { title: string; hint?: string } {
  if (task === "karaoke" && stem === "vocals") return { title: "Lead vocals", hint: "isolated voice" };
  if (Object.hasOwn(STEMS, stem)) return STEMS[stem];
  return { title: stem.charAt(0).toUpperCase() + stem.slice(1) };
}

const TASK_ENDING = / \((karaoke|stems)\)$/;

export function folderSong(folder: string): string {
  return fileName(folder.replace(/\/+$/, "")).replace(TASK_ENDING, "");
}

export function folderTask(folder: string, outputs: readonly StemOutput[]): Task {
  const named = TASK_ENDING.exec(fileName(folder.replace(/\/+$/, "")));
  if (named) return named[1] as Task;
  return outputs.some((output) => output.stem === "instrumental") ? "karaoke" : "stems";
}

/** "today", "yesterday", else the short month and day in the user's locale. */
export function openedLabel(then: number, now: number): string {
  const midnight = (time: number) => {
    const day = new Date(time);
    day.setHours(0, 0, 0, 0);
    return day.getTime();
  };
  const days = Math.round((midnight(now) - midnight(then)) / 86_400_000);
  if (days === 0) return "today";
  if (days === 1) return "yesterday";
  return new Date(then).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export function pastMeta(entry: ListedSeparation, now: number): string {
  if (!entry.exists) return "Not found";
  const task = folderTask(entry.folder, entry.outputs);
  const group = TASKS.find((t) => t.task === task)?.label ?? task;
  return `${group} · ${entry.outputs.length} stems · ${openedLabel(entry.opened, now)}`;
}

/** A sentence ended with exactly one period. */
export function withPeriod(text: string): string {
  return `${text.trim().replace(/\.+$/, "")}.`;
}

export function transcribedStatus(title: string, bars: number, bpm: number, warnings: readonly string[] = []): string {
  const said = `Transcribed the ${title}: ${bars} bars at ♩ = ${Math.round(bpm)}`;
  const notes = warnings.map((w) => w.trim().replace(/\s+/g, " ")).filter((w) => w !== "");
  return notes.length === 0 ? said : `${said}. ${notes.map(withPeriod).join(" ")}`;
}

export function scoreLabel(hard: boolean): string {
  return hard ? "Score… (draft)" : "Score…";
}

/** The outputs of a done event: {stem, path} records or [stem, path] pairs. */
export function outputsOf(value: unknown): StemOutput[] {
  if (!Array.isArray(value)) return [];
  const outputs: StemOutput[] = [];
  for (const item of value) {
    if (Array.isArray(item) && typeof item[0] === "string" && typeof item[1] === "string") {
      outputs.push({ stem: item[0], path: item[1] });
    } else if (typeof item === "object" && item !== null) {
      const { stem, path } = item as Record<string, unknown>;
      if (typeof stem === "string" && typeof path === "string") outputs.push({ stem, path });
    }
  }
  return outputs;
}

/** The results' meta line: how many stems, their format when known, and how long the run took. */
export function resultsMeta(outputs: readonly StemOutput[], seconds: number | undefined): string {
  let meta = `${outputs.length} stems`;
  const extension = outputs[0] && extensionOf(outputs[0].path);
  const format = FORMATS.find((f) => f.format === extension);
  if (format) meta += ` · ${format.label}`;
  if (seconds !== undefined) meta += ` · separated in ${clock(seconds)}`;
  return meta;
}

/** A progress event of a run of `song`: the stage's label, the bar's measured share if any, the status line. */
export function progressOf(stage: string, value: unknown, song: string): { label: string; share?: number; status: string } {
  const label = Object.hasOwn(STAGES, stage) ? STAGES[stage] : stage;
  const status = `Stems: ${label.toLowerCase()} ${fileName(song)}`;
  if (!MEASURED.has(stage)) return { label, status };
  const share = Math.min(1, Math.max(0, typeof value === "number" ? value : 0));
  return { label, share, status: `${status} ${Math.round(share * 100)}%` };
}
