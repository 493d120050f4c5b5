// The Stems workspace: a song is dropped or chosen, separated by the outside tool with its progress,
// each stem then plays in its own player, ticked stems export as one mix, a stem's Score… menu
// writes a new score for it, and songs separated before open again without separating.
import type { ListedSeparation, Opened, PastSeparation, SeparationRequest, StemOutput, StudioApi } from "../shell/bridge";
import { messageOf } from "../shell/invoke";
import { button, element } from "../shell/sidebar";
import type { FileDrop } from "../shell/transport";
import { clock, fileName } from "../playback/media";
import { readTranscription, stemScore, type StemScore } from "./notation";
import {
  dropArea,
  errorLine,
  field,
  formatMenu,
  modelChoice,
  problemRow,
  progressLine,
  qualityButtons,
  recentList,
  resultsColumn,
  runControl,
  scoreMenu,
  separationsPane,
  type StemRow,
} from "./parts";
import {
  IDLE,
  awaitsEvent,
  chosenModel,
  isRunning,
  modelChosen,
  modelsListed,
  nextRun,
  runButtonFor,
  shownOf,
  wasCancelled,
  type ModelsState,
  type RunEvent,
  type RunState,
  type Separated,
} from "./state";
import {
  DEFAULT_OVERLAP,
  TRANSCRIPTION_STAGES,
  folderSong,
  folderTask,
  modelNote,
  outputsOf,
  progressOf,
  songOfDrop,
  transcribedStatus,
  withPeriod,
} from "./texts";

export type { Separated } from "./state";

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

type Parts = ReturnType<SeparateView["build"]>;

export class SeparateView {
  readonly root: HTMLElement;
  private readonly studio: SeparateStudio;
  private readonly now: () => number;
  private readonly parts: Parts;

  /** The separation started here, and the results shown. */
  private state: RunState = IDLE;
  private models: ModelsState = { kind: "looking" };
  private song: string | undefined;
  private overlap = DEFAULT_OVERLAP;
  private loading: Promise<void> | undefined;
  private mixing = false;
  /** The stem file being transcribed: one at a time. */
  private transcribing: string | undefined;
  private listed: readonly ListedSeparation[] = [];

  constructor(private readonly options: SeparateOptions) {
    this.studio = options.studio;
    this.now = options.now ?? (() => Date.now());
    this.parts = this.build();
    this.root = mount(options.host, this.parts);
    this.studio.onSeparation((event) => this.onEvent(event));
    this.render();
  }

  /** Each time Stems is shown: the models once, the past separations every time. */
  activate(): void {
    void this.load(false);
    void this.listPast();
  }

  /** Every file drag over the window; true when it took a song. */
  fileDrop(drop: FileDrop): boolean {
    const song = drop.kind === "leave" ? undefined : songOfDrop(drop.paths);
    const takes = song !== undefined && !isRunning(this.state);
    this.parts.drop.hover(drop.kind === "enter" && takes);
    if (drop.kind !== "drop" || !takes) return false;
    this.setSong(song);
    return true;
  }

  /** The shown results, for the page and its tests. */
  get shown(): Separated | undefined {
    return shownOf(this.state);
  }

  private build() {
    const reveal = button("Show in Files", () => void this.revealFolder());
    reveal.title = "Show the stems’ folder in Files";
    return {
      drop: dropArea(() => void this.chooseSong()),
      problem: problemRow(() => void this.load(true)),
      models: modelChoice((id) => {
        this.models = modelChosen(this.models, id);
        this.render();
      }),
      note: element("p", "separate-note"),
      qualities: qualityButtons((overlap) => {
        this.overlap = overlap;
        this.render();
      }),
      format: formatMenu(),
      run: runControl(() => (isRunning(this.state) ? void this.cancel() : void this.start())),
      progress: progressLine(() => this.now()),
      error: errorLine(),
      recent: recentList(
        {
          open: (folder) => void this.reopen(() => this.studio.openSeparation(folder)),
          choose: () => void this.reopen(() => this.studio.chooseSeparation()),
          forget: (folder) => void this.forget(folder),
        },
        () => this.now(),
      ),
      sidebar:
        this.options.sidebar &&
        separationsPane(this.options.sidebar, (folder) => void this.reopen(() => this.studio.openSeparation(folder)), () => this.now()),
      results: resultsColumn({
        url: (path) => this.studio.stemUrl(path),
        problem: (text) => this.showError(text),
        scoreMenu: (anchor, row, shown, backing) => this.openMenu(anchor, row, shown, backing),
        exportMix: () => void this.exportMix(),
      }),
      reveal,
      menu: scoreMenu(),
    };
  }

  /** Draws the state: every part is told what it shows. */
  private render(): void {
    const { state, models, parts } = this;
    const busy = isRunning(state);
    const model = chosenModel(models);
    const shown = shownOf(state);
    parts.drop.render(this.song, busy);
    parts.problem.render(models.kind === "problem" ? models.text : undefined);
    parts.models.render(models, busy);
    parts.note.textContent = model ? modelNote(model) : "";
    parts.qualities.render(this.overlap, busy);
    parts.format.disabled = busy;
    parts.run.render(runButtonFor(state, model, this.song));
    parts.progress.follow(busy ? state.started : undefined);
    parts.recent.render(this.listed, shown?.folder, busy);
    parts.sidebar?.render(this.listed, shown?.folder, busy);
    parts.results.render(shown, this.mixing);
    parts.reveal.disabled = !shown;
  }

  private step(event: RunEvent): void {
    this.state = nextRun(this.state, event);
    this.render();
  }

  private showError(text: string): void {
    this.parts.error.show(text);
  }

  // ---- Song and models

  private async chooseSong(): Promise<void> {
    if (isRunning(this.state)) return;
    try {
      const song = await this.studio.chooseSong();
      if (song && !isRunning(this.state)) this.setSong(song);
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private setSong(song: string): void {
    this.song = song;
    this.parts.error.hide();
    this.render();
  }

  private load(again: boolean): Promise<void> {
    if (!this.loading || again) this.loading = this.loadModels();
    return this.loading;
  }

  private async loadModels(): Promise<void> {
    try {
      const status = await this.studio.separationStatus();
      if (status.problem) {
        this.models = { kind: "problem", text: status.problem };
      } else {
        this.models = modelsListed(this.models, await this.studio.separationModels());
      }
    } catch (failure) {
      this.models = { kind: "problem", text: `Separation could not start: ${messageOf(failure)}` };
    }
    this.render();
  }

  // ---- A run

  private async start(): Promise<void> {
    const song = this.song;
    const model = chosenModel(this.models);
    if (!song || !model || isRunning(this.state)) return;
    this.parts.error.hide();
    this.step({ kind: "start", started: { song, task: model.task, began: this.now() } });
    const request: SeparationRequest = { input: song, model: model.id, overlap: this.overlap, format: this.parts.format.value };
    try {
      await this.studio.separate(request);
    } catch (failure) {
      if (wasCancelled(this.state)) {
        this.options.onStatus(`Stems: cancelled ${fileName(song)}`);
      } else {
        this.showError(messageOf(failure));
        this.options.onStatus(`Stems: ${fileName(song)} was not separated`);
      }
    } finally {
      this.step({ kind: "answered" });
      // A first separation has downloaded its model, so its note changes.
      void this.load(true);
      void this.listPast();
    }
  }

  private async cancel(): Promise<void> {
    this.step({ kind: "cancel" });
    this.parts.progress.stage("Cancelling…");
    try {
      await this.studio.cancelSeparation();
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private onEvent(raw: unknown): void {
    const state = this.state;
    if (!awaitsEvent(state) || typeof raw !== "object" || raw === null) return;
    const event = raw as Record<string, unknown>;
    const { song } = state.started;
    switch (event.event) {
      case "progress": {
        if (state.kind !== "running") return;
        const { label, share, status } = progressOf(typeof event.stage === "string" ? event.stage : "", event.value, song);
        this.parts.progress.stage(label);
        this.parts.progress.measure(share);
        if (status === state.said) return;
        this.step({ kind: "said", status });
        this.options.onStatus(status);
        return;
      }
      case "done": {
        const seconds = typeof event.seconds === "number" ? event.seconds : undefined;
        const folder = typeof event.folder === "string" ? event.folder : "";
        this.step({ kind: "done", folder, outputs: outputsOf(event.outputs), ...(seconds !== undefined && { seconds }) });
        this.options.onStatus(`Separated ${fileName(song)} in ${clock(seconds ?? 0)}`);
        return;
      }
      case "error":
        this.step({ kind: "failed" });
        if (event.cancelled !== true) this.showError(typeof event.message === "string" ? event.message : "");
        return;
      default:
        return;
    }
  }

  // ---- Mix

  private async exportMix(): Promise<void> {
    const ticked = this.parts.results.ticked();
    if (ticked.length === 0 || this.mixing) return;
    this.mixing = true;
    this.parts.error.hide();
    this.render();
    try {
      const written = await this.studio.mixStems(ticked.map((row) => row.output.path));
      if (!written) return;
      this.options.onStatus(`Exported ${fileName(written)}`);
      this.parts.results.mixed(written, ticked.map((row) => row.title).join(" + "));
    } catch (failure) {
      this.showError(`The mix was not exported: ${messageOf(failure)}`);
    } finally {
      this.mixing = false;
      this.render();
    }
  }

  // ---- The Score… menu

  private openMenu(anchor: HTMLButtonElement, { output, title }: StemRow, shown: Separated, backing: string | undefined): void {
    const empty = stemScore({ stem: output.stem, title, file: output.path, song: shown.song, ...(backing && { backing }) });
    this.parts.menu.open(anchor, [
      { label: `New score for ${title}`, note: empty.hint, run: () => void this.transcribe(output, title, shown, backing, anchor) },
      {
        label: `Empty score for ${title}`,
        note: `Four empty bars to write the ${title.toLowerCase()} by ear, with the stem playing under the preview.`,
        run: () => void this.writeScore(output.path, empty),
      },
      "separator",
      {
        label: `Show ${fileName(output.path)} in Files`,
        run: () => void this.studio.revealInFinder(output.path).catch((failure) => this.showError(messageOf(failure))),
      },
    ]);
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
      this.options.onStatus(`Wait for the ${fileName(this.transcribing)} to be transcribed`);
      return;
    }
    this.transcribing = output.path;
    this.parts.error.hide();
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
    this.render();
  }

  private async forget(folder: string): Promise<void> {
    try {
      await this.studio.forgetSeparation(folder);
      await this.listPast();
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }

  private async reopen(ask: () => Promise<PastSeparation | undefined>): Promise<void> {
    if (isRunning(this.state)) return;
    this.parts.error.hide();
    try {
      const past = await ask();
      if (!past || isRunning(this.state)) return;
      const song = folderSong(past.folder);
      this.step({
        kind: "reopened",
        shown: {
          song,
          task: folderTask(past.folder, past.outputs),
          folder: past.folder,
          outputs: past.outputs,
          ...(past.seconds !== undefined && { seconds: past.seconds }),
        },
      });
      this.options.onStatus(`Opened the stems of ${song}`);
    } catch (failure) {
      this.showError(messageOf(failure));
    } finally {
      void this.listPast();
    }
  }

  private async revealFolder(): Promise<void> {
    const shown = shownOf(this.state);
    if (!shown) return;
    try {
      await this.studio.revealInFinder(shown.outputs[0]?.path ?? shown.folder);
    } catch (failure) {
      this.showError(messageOf(failure));
    }
  }
}

/** Lays the parts out in the Stems pane: the setup column beside the results, Show in Files in its header. */
function mount(host: HTMLElement, parts: Parts): HTMLElement {
  const { drop, problem, models, note, qualities, format, run, progress, error, recent, results, reveal, menu } = parts;
  const setup = element("div", "separate-setup");
  setup.append(
    drop.root,
    problem.root,
    field("Model", models.root),
    note,
    field("Quality", qualities.root),
    field("Format", format),
    run.root,
    progress.root,
    error.root,
    recent.root,
  );
  const root = element("div", "separate");
  root.append(setup, results.root);
  const body = host.querySelector<HTMLElement>(".pane-body") ?? host;
  body.classList.remove("placeholder");
  body.replaceChildren(root);
  (host.querySelector(".pane-actions") ?? host).append(reveal);
  document.body.append(menu.root);
  return root;
}
