// The Stems workspace: a song is dropped or chosen, separated by the outside tool with its progress,
// each stem then plays in its own player, ticked stems export as one mix, a stem's Score… menu
// writes a new score for it, and songs separated before open again without separating.
import type {
  ListedSeparation,
  Opened,
  PastSeparation,
  SeparationModel,
  SeparationRequest,
  StemOutput,
  StudioApi,
} from "../shell/bridge";
import { messageOf } from "../shell/invoke";
import { readTranscription, stemScore, type StemScore } from "./notation";
import { button, element } from "../shell/sidebar";
import type { FileDrop } from "../shell/transport";
import { clock, fileName, mediaProblem, playsFresh } from "../playback/media";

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

// ---- Pure helpers

/** A file's extension, lower-cased: the text after its name's last dot, which may not lead the name. */
function extensionOf(path: string): string | undefined {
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

// ---- The view

export type SeparateStudio = Pick<
  StudioApi,
  | "separationStatus"
  | "separationModels"
  | "separate"
  | "cancelSeparation"
  | "mixStems"
  | "revealInFinder"
  | "separations"
  | "openSeparation"
  | "chooseSeparation"
  | "forgetSeparation"
  | "chooseSong"
  | "newScoreForStem"
  | "transcribeStem"
  | "stemUrl"
  | "onSeparation"
  | "onTranscription"
>;

export interface SeparateOptions {
  /** The Stems pane: its header's actions get Show in Files, its body the view. */
  host: HTMLElement;
  studio: SeparateStudio;
  onStatus: (message: string) => void;
  onScore: (opened: Opened) => void;
  /** The sidebar's Separations pane body: the songs separated before, each opening as under Recent. */
  sidebar?: HTMLElement;
  /** The clock; tests give their own. */
  now?: () => number;
}

export interface Separated {
  song: string;
  task: Task;
  folder: string;
  outputs: StemOutput[];
  seconds?: number;
}

interface StemRow {
  output: StemOutput;
  title: string;
  box: HTMLInputElement;
  score: HTMLButtonElement;
  player: HTMLAudioElement;
}

export class SeparateView {
  readonly root: HTMLElement;
  private readonly studio: SeparateStudio;
  private readonly now: () => number;

  private song: string | undefined;
  private models: SeparationModel[] = [];
  private model: string | undefined;
  private overlap = DEFAULT_OVERLAP;
  private loading: Promise<void> | undefined;
  private running = false;
  private awaiting = false;
  private started: { song: string; task: Task } | undefined;
  private cancelled = false;
  private mixing = false;
  private separated: Separated | undefined;
  private timer: ReturnType<typeof setInterval> | undefined;
  private lastStatus: string | undefined;
  private rows: StemRow[] = [];
  private transcribing: { stem: string; title: string } | undefined;
  private listed: ListedSeparation[] = [];

  private readonly drop: HTMLButtonElement;
  private readonly dropName: HTMLElement;
  private readonly dropHint: HTMLElement;
  private readonly problem: HTMLElement;
  private readonly problemText: HTMLElement;
  private readonly modelList: HTMLElement;
  private readonly note: HTMLElement;
  private readonly qualities: HTMLButtonElement[];
  private readonly format: HTMLSelectElement;
  private readonly run: HTMLButtonElement;
  private readonly progress: HTMLElement;
  private readonly bar: HTMLElement;
  private readonly stage: HTMLElement;
  private readonly clockText: HTMLElement;
  private readonly error: HTMLElement;
  private readonly pastOpen: HTMLButtonElement;
  private readonly pastList: HTMLElement;
  private readonly results: HTMLElement;
  private readonly placeholder: HTMLElement;
  private readonly resultsList: HTMLElement;
  private readonly headName: HTMLElement;
  private readonly headMeta: HTMLElement;
  private readonly selectAll: HTMLInputElement;
  private readonly stems: HTMLElement;
  private readonly mix: HTMLElement;
  private readonly selection: HTMLElement;
  private readonly exportButton: HTMLButtonElement;
  private readonly reveal: HTMLButtonElement;
  private readonly menu: HTMLElement;

  constructor(private readonly options: SeparateOptions) {
    this.studio = options.studio;
    this.now = options.now ?? (() => Date.now());
    const { host } = options;

    // The setup column.
    const setup = element("div", "separate-setup");
    this.drop = button("", () => void this.chooseSong());
    this.drop.className = "separate-drop";
    this.dropName = element("strong", undefined, "Drop a song here");
    this.dropHint = element("small", undefined, "or click to choose · mp3, m4a, flac, wav…");
    this.drop.append(element("span", "separate-drop-icon", "♪"), this.dropName, this.dropHint);

    this.problem = element("div", "separate-problem");
    this.problem.setAttribute("role", "alert");
    this.problem.hidden = true;
    this.problemText = element("span");
    this.problem.append(this.problemText, button("Check again", () => void this.load(true)));

    this.modelList = element("div", "separate-models", "Looking for the models…");
    this.modelList.setAttribute("role", "radiogroup");
    this.modelList.setAttribute("aria-label", "Model");
    this.note = element("p", "separate-note");

    const segments = element("div", "separate-segments");
    segments.setAttribute("role", "group");
    segments.setAttribute("aria-label", "Quality");
    this.qualities = QUALITIES.map(({ label, overlap, title }) => {
      const made = button(label, () => {
        this.overlap = overlap;
        this.refresh();
      });
      made.title = title;
      made.dataset.overlap = String(overlap);
      return made;
    });
    segments.append(...this.qualities);

    this.format = element("select");
    this.format.setAttribute("aria-label", "Format");
    for (const { format, label } of FORMATS) {
      const option = element("option", undefined, label);
      option.value = format;
      this.format.append(option);
    }

    this.run = button("", () => (this.running ? void this.cancel() : void this.start()));
    this.run.className = "separate-run primary";

    this.progress = element("div", "separate-progress");
    this.progress.setAttribute("role", "status");
    this.progress.hidden = true;
    const track = element("div", "separate-track");
    this.bar = element("div", "separate-bar");
    track.append(this.bar);
    const line = element("div", "separate-progress-line");
    this.stage = element("span", "separate-stage", "Starting…");
    this.clockText = element("span", "separate-clock", "0:00");
    line.append(this.stage, this.clockText);
    this.progress.append(track, line);

    this.error = element("p", "separate-error");
    this.error.setAttribute("role", "alert");
    this.error.hidden = true;

    const past = element("div", "separate-past");
    const pastHead = element("div", "separate-past-head");
    this.pastOpen = button("Open…", () => void this.reopen(() => this.studio.chooseSeparation()));
    this.pastOpen.className = "separate-past-open";
    this.pastOpen.title = "Open a folder of stems separated before";
    pastHead.append(element("span", "separate-field-label", "Recent"), this.pastOpen);
    this.pastList = element("ul", "separate-past-list");
    past.append(pastHead, this.pastList);

    setup.append(
      this.drop,
      this.problem,
      field("Model", this.modelList),
      this.note,
      field("Quality", segments),
      field("Format", this.format),
      this.run,
      this.progress,
      this.error,
      past,
    );

    // The results column.
    this.results = element("div", "separate-results");
    this.placeholder = element("p", "separate-placeholder", "The stems appear here, one player each.");
    this.resultsList = element("div", "separate-results-list");
    this.resultsList.hidden = true;
    const head = element("div", "separate-results-head");
    this.headName = element("strong");
    this.headMeta = element("span", "separate-meta");
    const all = element("label", "separate-select-all");
    this.selectAll = element("input");
    this.selectAll.type = "checkbox";
    this.selectAll.addEventListener("change", () => {
      for (const row of this.rows) row.box.checked = this.selectAll.checked;
      this.refreshSelection();
    });
    all.append(this.selectAll, " Select all");
    const names = element("div", "separate-results-title");
    names.append(this.headName, this.headMeta);
    head.append(names, all);
    this.stems = element("div", "separate-stems");
    this.mix = element("div", "separate-stems separate-mix");
    this.mix.hidden = true;
    const foot = element("div", "separate-results-foot");
    this.selection = element("span", "separate-selection");
    this.exportButton = button("Export mix…", () => void this.exportMix());
    this.exportButton.className = "primary";
    foot.append(this.selection, this.exportButton);
    this.resultsList.append(head, this.stems, this.mix, foot);
    this.results.append(this.placeholder, this.resultsList);

    this.root = element("div", "separate");
    this.root.append(setup, this.results);
    const body = host.querySelector<HTMLElement>(".pane-body") ?? host;
    body.classList.remove("placeholder");
    body.replaceChildren(this.root);

    this.reveal = button("Show in Files", () => void this.revealFolder());
    this.reveal.title = "Show the stems’ folder in Files";
    this.reveal.disabled = true;
    (host.querySelector(".pane-actions") ?? host).append(this.reveal);

    this.menu = element("div", "preview-menu separate-menu");
    this.menu.setAttribute("role", "menu");
    this.menu.hidden = true;
    this.menu.addEventListener("keydown", (event) => {
      if (event.key === "Escape") this.hideMenu();
    });
    this.menu.addEventListener("focusout", (event) => {
      if (!this.menu.contains(event.relatedTarget as Node | null)) this.hideMenu();
    });
    // A press inside keeps the focus where it is, so the item's click still lands.
    this.menu.addEventListener("mousedown", (event) => event.preventDefault());
    document.body.append(this.menu);

    this.studio.onSeparation((event) => this.onEvent(event));
    this.showPast();
    this.refresh();
  }

  /** Each time Stems is shown: the models once, the past separations every time. */
  activate(): void {
    void this.load(false);
    void this.listPast();
  }

  /** Every file drag over the window; true when it took a song. */
  fileDrop(drop: FileDrop): boolean {
    if (drop.kind === "leave") {
      delete this.drop.dataset.hover;
      return false;
    }
    const song = songOfDrop(drop.paths);
    if (drop.kind === "enter") {
      this.drop.toggleAttribute("data-hover", song !== undefined && !this.running);
      return false;
    }
    delete this.drop.dataset.hover;
    if (!song || this.running) return false;
    this.setSong(song);
    return true;
  }

  /** The shown results, for the page and its tests. */
  get shown(): Separated | undefined {
    return this.separated;
  }

  // ---- Song and models

  private async chooseSong(): Promise<void> {
    if (this.running) return;
    try {
      const song = await this.studio.chooseSong();
      if (song && !this.running) this.setSong(song);
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private setSong(song: string): void {
    this.song = song;
    this.dropName.textContent = fileName(song);
    this.dropHint.textContent = "Drop another song, or click to choose";
    this.drop.title = song;
    this.error.hidden = true;
    this.refresh();
  }

  private load(again: boolean): Promise<void> {
    if (!this.loading || again) this.loading = this.loadModels();
    return this.loading;
  }

  private async loadModels(): Promise<void> {
    try {
      const status = await this.studio.separationStatus();
      if (status.problem) {
        this.showProblem(status.problem);
        return;
      }
      const models = await this.studio.separationModels();
      this.models = models;
      if (!models.some((m) => m.id === this.model)) this.model = (models.find((m) => m.default) ?? models[0])?.id;
      this.problem.hidden = true;
      this.showModels();
    } catch (failure) {
      this.showProblem(`Separation could not start: ${messageOf(failure)}`);
    }
    this.refresh();
  }

  private showProblem(text: string): void {
    this.models = [];
    this.model = undefined;
    this.problemText.textContent = text;
    this.problem.hidden = false;
    this.modelList.replaceChildren("No models");
    this.refresh();
  }

  private showModels(): void {
    const parts: HTMLElement[] = [];
    for (const { task, label } of TASKS) {
      const group = this.models.filter((m) => m.task === task);
      if (group.length === 0) continue;
      parts.push(element("div", "separate-model-group", label));
      for (const model of group) {
        const row = element("label", "separate-model");
        row.title = model.title;
        const radio = element("input");
        radio.type = "radio";
        radio.name = "separate-model";
        radio.value = model.id;
        radio.checked = model.id === this.model;
        radio.addEventListener("change", () => {
          if (!radio.checked) return;
          this.model = model.id;
          this.refresh();
        });
        const text = element("span", "separate-model-text");
        text.append(element("span", "separate-model-name", modelLabel(model)), element("small", undefined, modelStems(model)));
        row.append(radio, text);
        parts.push(row);
      }
    }
    this.modelList.replaceChildren(...parts);
  }

  private chosenModel(): SeparationModel | undefined {
    return this.models.find((m) => m.id === this.model);
  }

  // ---- Refresh

  private refresh(): void {
    const model = this.chosenModel();
    this.run.textContent = this.running ? "Cancel" : model?.task === "stems" ? "Separate instruments" : "Make karaoke";
    this.run.classList.toggle("primary", !this.running);
    this.run.disabled = !this.running && (!this.song || !model);
    const busy = this.running;
    this.drop.disabled = busy;
    this.format.disabled = busy;
    this.pastOpen.disabled = busy;
    for (const radio of this.modelList.querySelectorAll<HTMLInputElement>("input")) radio.disabled = busy;
    for (const quality of this.qualities) {
      quality.disabled = busy;
      quality.setAttribute("aria-pressed", String(Number(quality.dataset.overlap) === this.overlap));
    }
    for (const row of this.pastList.querySelectorAll<HTMLButtonElement>("button")) row.disabled = busy;
    for (const row of this.options.sidebar?.querySelectorAll<HTMLButtonElement>("button") ?? []) row.disabled = busy;
    this.note.textContent = model ? modelNote(model) : "";
    this.reveal.disabled = !this.separated;
  }

  // ---- A run

  private async start(): Promise<void> {
    const song = this.song;
    const model = this.chosenModel();
    if (!song || !model || this.running) return;
    this.started = { song, task: model.task };
    this.running = true;
    this.awaiting = true;
    this.cancelled = false;
    this.clearResults();
    this.error.hidden = true;
    this.progress.hidden = false;
    this.stage.textContent = "Starting Python…";
    this.bar.style.width = "0%";
    delete this.bar.dataset.moving;
    const began = this.now();
    this.clockText.textContent = "0:00";
    this.timer = setInterval(() => {
      this.clockText.textContent = clock((this.now() - began) / 1000);
    }, 1000);
    this.lastStatus = undefined;
    this.refresh();

    const request: SeparationRequest = { input: song, model: model.id, overlap: this.overlap, format: this.format.value };
    try {
      await this.studio.separate(request);
    } catch (failure) {
      if (this.cancelled) {
        this.options.onStatus(`Stems: cancelled ${fileName(song)}`);
      } else {
        this.showError(messageOf(failure));
        this.options.onStatus(`Stems: ${fileName(song)} was not separated`);
      }
    } finally {
      this.running = false;
      clearInterval(this.timer);
      this.timer = undefined;
      this.progress.hidden = true;
      this.refresh();
      // A first separation has downloaded its model, so its note changes.
      void this.load(true);
      void this.listPast();
    }
  }

  private async cancel(): Promise<void> {
    this.cancelled = true;
    this.stage.textContent = "Cancelling…";
    try {
      await this.studio.cancelSeparation();
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private onEvent(raw: unknown): void {
    if (!this.awaiting || typeof raw !== "object" || raw === null) return;
    const event = raw as Record<string, unknown>;
    const song = this.started?.song ?? "";
    switch (event.event) {
      case "progress": {
        if (!this.running || this.cancelled) return;
        const stage = typeof event.stage === "string" ? event.stage : "";
        const label = Object.hasOwn(STAGES, stage) ? STAGES[stage] : stage;
        this.stage.textContent = label;
        let status = `Stems: ${label.toLowerCase()} ${fileName(song)}`;
        if (MEASURED.has(stage)) {
          const value = Math.min(1, Math.max(0, typeof event.value === "number" ? event.value : 0));
          this.bar.style.width = `${(value * 100).toFixed(1)}%`;
          delete this.bar.dataset.moving;
          status += ` ${Math.round(value * 100)}%`;
        } else {
          this.bar.dataset.moving = "";
        }
        if (status !== this.lastStatus) {
          this.lastStatus = status;
          this.options.onStatus(status);
        }
        return;
      }
      case "done": {
        this.awaiting = false;
        const folder = typeof event.folder === "string" ? event.folder : "";
        const seconds = typeof event.seconds === "number" ? event.seconds : undefined;
        this.separated = {
          song: withoutExtension(fileName(song)),
          task: this.started?.task ?? "stems",
          folder,
          outputs: outputsOf(event.outputs),
          ...(seconds !== undefined && { seconds }),
        };
        this.showResults();
        this.options.onStatus(`Separated ${fileName(song)} in ${clock(seconds ?? 0)}`);
        return;
      }
      case "error":
        this.awaiting = false;
        if (event.cancelled !== true) this.showError(typeof event.message === "string" ? event.message : "");
        return;
      default:
        return;
    }
  }

  private showError(text: string): void {
    this.error.textContent = text;
    this.error.hidden = false;
  }

  // ---- Results

  private clearResults(): void {
    this.separated = undefined;
    this.pausePlayers();
    this.rows = [];
    this.stems.replaceChildren();
    this.mix.replaceChildren();
    this.mix.hidden = true;
    this.resultsList.hidden = true;
    this.placeholder.hidden = false;
    this.refresh();
  }

  private showResults(): void {
    const shown = this.separated;
    if (!shown) return;
    this.pausePlayers();
    this.headName.textContent = fileName(shown.folder.replace(/\/+$/, ""));
    this.headName.title = shown.folder;
    let meta = `${shown.outputs.length} stems`;
    const extension = shown.outputs[0] && extensionOf(shown.outputs[0].path);
    const format = FORMATS.find((f) => f.format === extension);
    if (format) meta += ` · ${format.label}`;
    if (shown.seconds !== undefined) meta += ` · separated in ${clock(shown.seconds)}`;
    this.headMeta.textContent = meta;

    const instrumental = shown.outputs.find((o) => o.stem === "instrumental")?.path;
    this.rows = shown.outputs.map((output) => this.stemRow(output, shown, output.stem === "vocals" ? instrumental : undefined));
    this.stems.replaceChildren(...this.rows.map((row) => row.box.closest(".separate-stem") as HTMLElement));
    this.mix.replaceChildren();
    this.mix.hidden = true;
    this.placeholder.hidden = true;
    this.resultsList.hidden = false;
    this.refreshSelection();
    this.refresh();
  }

  private player(path: string, title: string): HTMLAudioElement {
    const audio = element("audio");
    audio.controls = true;
    audio.preload = "metadata";
    audio.src = this.studio.stemUrl(path);
    audio.title = fileName(path);
    audio.setAttribute("aria-label", `${title}: ${fileName(path)}`);
    playsFresh(audio);
    // One stem at a time: starting one pauses the others.
    audio.addEventListener("play", () => {
      for (const other of this.root.querySelectorAll("audio")) if (other !== audio) other.pause();
    });
    audio.addEventListener("error", () => {
      const problem = mediaProblem(audio);
      if (problem) this.showError(problem);
    });
    return audio;
  }

  private stemRow(output: StemOutput, shown: Separated, backing: string | undefined): StemRow {
    const { title, hint } = stemTitle(output.stem, shown.task);
    const row = element("div", "separate-stem");
    row.dataset.stem = output.stem;
    const label = element("label", "separate-stem-name");
    const box = element("input");
    box.type = "checkbox";
    box.value = output.path;
    box.dataset.stem = output.stem;
    box.addEventListener("change", () => this.refreshSelection());
    label.append(box, element("strong", undefined, title));
    if (hint) label.append(" ", element("small", undefined, hint));
    const player = this.player(output.path, title);

    const score = stemScore({ stem: output.stem, title, file: output.path, song: shown.song, ...(backing && { backing }) });
    const scoreButton = button(scoreLabel(score.hard), () => this.openMenu(scoreButton, output, title, shown, backing));
    scoreButton.className = score.hard ? "separate-score hard" : "separate-score";
    scoreButton.title = score.hard
      ? `A rough draft of the ${title.toLowerCase()}’s chords, transcribed from the stem`
      : `Transcribe the ${title.toLowerCase()} into a score`;
    scoreButton.setAttribute("aria-haspopup", "menu");
    row.append(label, player, scoreButton);
    return { output, title, box, score: scoreButton, player };
  }

  private ticked(): StemRow[] {
    return this.rows.filter((row) => row.box.checked);
  }

  private refreshSelection(): void {
    const ticked = this.ticked();
    this.selectAll.checked = ticked.length > 0 && ticked.length === this.rows.length;
    this.selectAll.indeterminate = ticked.length > 0 && ticked.length < this.rows.length;
    this.selection.textContent =
      ticked.length > 0 ? ticked.map((row) => row.title).join(" + ") : "Tick stems to combine them into one file";
    this.exportButton.textContent = this.mixing ? "Mixing…" : ticked.length > 0 ? `Export mix of ${ticked.length}…` : "Export mix…";
    this.exportButton.disabled = this.mixing || ticked.length === 0;
  }

  private pausePlayers(): void {
    for (const audio of this.root.querySelectorAll("audio")) audio.pause();
  }

  // ---- Mix

  private async exportMix(): Promise<void> {
    const shown = this.separated;
    const ticked = this.ticked();
    if (!shown || ticked.length === 0 || this.mixing) return;
    this.mixing = true;
    this.error.hidden = true;
    this.refreshSelection();
    try {
      const written = await this.studio.mixStems(ticked.map((row) => row.output.path));
      if (!written) return;
      this.options.onStatus(`Exported ${fileName(written)}`);
      const folder = shown.folder.replace(/\/+$/, "");
      // Only the stems' folder is allowed to the web view.
      if (written.slice(0, written.lastIndexOf("/")) === folder) {
        const row = element("div", "separate-stem");
        row.dataset.stem = "mix";
        const label = element("div", "separate-stem-name");
        const hint = ticked.map((r) => r.title).join(" + ");
        label.append(element("strong", undefined, "Mix"), " ", element("small", undefined, hint));
        row.append(label, this.player(written, "Mix"));
        this.mix.replaceChildren(row);
        this.mix.hidden = false;
      }
    } catch (failure) {
      this.showError(`The mix was not exported: ${messageOf(failure)}`);
    } finally {
      this.mixing = false;
      this.refreshSelection();
    }
  }

  // ---- The Score… menu

  private openMenu(anchor: HTMLButtonElement, output: StemOutput, title: string, shown: Separated, backing?: string): void {
    const base = { stem: output.stem, title, file: output.path, song: shown.song, ...(backing && { backing }) };
    const empty = stemScore(base);
    const lower = title.toLowerCase();
    const item = (label: string, note: string | undefined, run: () => void) => {
      const made = button("", () => {
        this.hideMenu();
        run();
      });
      made.setAttribute("role", "menuitem");
      made.append(element("span", "separate-menu-label", label));
      if (note) made.append(element("small", undefined, note));
      return made;
    };
    const separator = element("div", "separate-menu-separator");
    separator.setAttribute("role", "separator");
    this.menu.replaceChildren(
      item(`New score for ${title}`, empty.hint, () => void this.transcribe(output, title, shown, backing, anchor)),
      item(`Empty score for ${title}`, `Four empty bars to write the ${lower} by ear, with the stem playing under the preview.`, () =>
        void this.writeScore(output.path, empty),
      ),
      separator,
      item(`Show ${fileName(output.path)} in Files`, undefined, () =>
        void this.studio.revealInFinder(output.path).catch((failure) => this.showError(messageOf(failure))),
      ),
    );
    this.menu.hidden = false;
    const box = anchor.getBoundingClientRect();
    const height = this.menu.offsetHeight;
    const width = this.menu.offsetWidth;
    const below = box.bottom + 2;
    const top = below + height <= window.innerHeight ? below : Math.max(4, box.top - 2 - height);
    const left = Math.max(4, Math.min(box.right, window.innerWidth - 4) - width);
    this.menu.style.top = `${top}px`;
    this.menu.style.left = `${left}px`;
    this.menu.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }

  private hideMenu(): void {
    this.menu.hidden = true;
  }

  private async writeScore(stem: string, score: StemScore): Promise<void> {
    try {
      this.options.onScore(await this.studio.newScoreForStem(stem, score.name, score.text));
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private async transcribe(output: StemOutput, title: string, shown: Separated, backing: string | undefined, anchor: HTMLButtonElement): Promise<void> {
    const lower = title.toLowerCase();
    if (this.transcribing) {
      this.options.onStatus(`Wait for the ${fileName(this.transcribing.stem)} to be transcribed`);
      return;
    }
    this.transcribing = { stem: output.path, title };
    this.error.hidden = true;
    const label = anchor.textContent ?? "";
    anchor.disabled = true;
    anchor.textContent = "Transcribing…";
    this.options.onStatus(`Transcribing the ${lower}…`);
    const stop = this.studio.onTranscription((raw) => {
      const event = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
      if (event.event !== "progress" || typeof event.stage !== "string") return;
      const words = Object.hasOwn(TRANSCRIPTION_STAGES, event.stage) ? TRANSCRIPTION_STAGES[event.stage] : event.stage;
      this.options.onStatus(`Transcribing the ${lower}: ${words}…`);
    });
    try {
      const transcription = readTranscription(await this.studio.transcribeStem(output.path, output.stem));
      const score = stemScore({ stem: output.stem, title, file: output.path, song: shown.song, transcription, ...(backing && { backing }) });
      this.options.onStatus(transcribedStatus(lower, transcription.bars, transcription.bpm, transcription.warnings));
      this.options.onScore(await this.studio.newScoreForStem(output.path, score.name, score.text));
    } catch (failure) {
      this.showError(
        `The ${lower} was not transcribed: ${withPeriod(messageOf(failure))} Empty score for ${lower}, in its Score… menu, writes one to fill in by ear.`,
      );
      this.options.onStatus(`The ${lower} was not transcribed`);
    } finally {
      stop();
      this.transcribing = undefined;
      anchor.textContent = label;
      anchor.disabled = false;
    }
  }

  // ---- Recent

  private async listPast(): Promise<void> {
    try {
      this.listed = await this.studio.separations();
    } catch (failure) {
      console.error("separations:", failure);
      return;
    }
    this.showPast();
  }

  private showPast(): void {
    this.showSidebar();
    if (this.listed.length === 0) {
      this.pastList.replaceChildren(element("li", "separate-past-empty", "Songs you separate are kept here, to open again without separating."));
      this.refresh();
      return;
    }
    const now = this.now();
    this.pastList.replaceChildren(
      ...this.listed.map((entry) => {
        const song = folderSong(entry.folder);
        const item = element("li");
        item.toggleAttribute("data-missing", !entry.exists);
        if (this.separated?.folder === entry.folder) item.setAttribute("aria-current", "true");
        const open = button("", () => void this.reopen(() => this.studio.openSeparation(entry.folder)));
        open.className = "separate-past-item";
        open.append(element("strong", undefined, song), element("small", undefined, pastMeta(entry, now)));
        open.title = entry.exists
          ? `${entry.folder}\nOpened ${new Date(entry.opened).toLocaleString()}`
          : `${entry.folder}\nNot found: moved, renamed or deleted, or its disk is not connected`;
        const remove = button("✕", () => {
          this.studio
            .forgetSeparation(entry.folder)
            .then(() => this.listPast())
            .catch((failure) => this.showError(messageOf(failure)));
        });
        remove.className = "separate-past-remove";
        remove.title = "Remove from Recent; the stems stay where they are";
        remove.setAttribute("aria-label", `Remove ${song} from Recent`);
        item.append(open, remove);
        return item;
      }),
    );
    this.refresh();
  }

  private showSidebar(): void {
    const pane = this.options.sidebar;
    if (!pane) return;
    pane.classList.toggle("placeholder", this.listed.length === 0);
    if (this.listed.length === 0) {
      pane.replaceChildren("No separations yet");
      return;
    }
    const now = this.now();
    const list = element("ul", "separate-past-list separations-list");
    list.append(
      ...this.listed.map((entry) => {
        const item = element("li");
        item.toggleAttribute("data-missing", !entry.exists);
        if (this.separated?.folder === entry.folder) item.setAttribute("aria-current", "true");
        const open = button("", () => void this.reopen(() => this.studio.openSeparation(entry.folder)));
        open.className = "separate-past-item";
        open.append(element("strong", undefined, folderSong(entry.folder)), element("small", undefined, pastMeta(entry, now)));
        open.title = entry.folder;
        item.append(open);
        return item;
      }),
    );
    pane.replaceChildren(list);
  }

  private async reopen(ask: () => Promise<PastSeparation | undefined>): Promise<void> {
    if (this.running) return;
    this.error.hidden = true;
    try {
      const past = await ask();
      if (!past || this.running) return;
      const song = folderSong(past.folder);
      this.separated = {
        song,
        task: folderTask(past.folder, past.outputs),
        folder: past.folder,
        outputs: past.outputs,
        ...(past.seconds !== undefined && { seconds: past.seconds }),
      };
      this.showResults();
      this.refresh();
      this.options.onStatus(`Opened the stems of ${song}`);
    } catch (failure) {
      this.showError(messageOf(failure));
    } finally {
      void this.listPast();
    }
  }

  private async revealFolder(): Promise<void> {
    const shown = this.separated;
    if (!shown) return;
    try {
      await this.studio.revealInFinder(shown.outputs[0]?.path ?? shown.folder);
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }
}

function field(label: string, control: HTMLElement): HTMLElement {
  const made = element("div", "separate-field");
  made.append(element("span", "separate-field-label", label), control);
  return made;
}
