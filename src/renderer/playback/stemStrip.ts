// The recording strip above the transport: the recordings a score names (its "% Music:",
// "% Backing:" and "% Stem:" lines) play along the score, each kept at the score player's time.
import { clock, fileName, mediaProblem, playsFresh } from "./media";
import { element } from "../shell/sidebar";

export type RecordingKind = "Music" | "Backing" | "Stem";

export interface StripEntry {
  label: RecordingKind;
  path: string;
  url: string;
}

/** What the strip reads of the score player. */
export interface StripScore {
  /** Seconds into the music. */
  readonly position: number;
}

export interface StemStripOptions {
  host: HTMLElement;
  score: StripScore;
  onError: (message: string) => void;
  /** The strip's recordings changed (the silence rule looks at `backing`). */
  onChange: () => void;
  /** performance.now(), or a test's clock. */
  now?: () => number;
}

/** A recording further off the score than this is moved back to the score's time. */
export const DRIFT = 0.12;

interface Row {
  entry: StripEntry;
  audio: HTMLAudioElement;
  time: HTMLElement;
}

export class StemStrip {
  private rows: Row[] = [];
  private schedule: { wall: number; from: number } | undefined;
  private playing = false;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private readonly now: () => number;

  constructor(private readonly options: StemStripOptions) {
    this.now = options.now ?? (() => performance.now());
    options.host.hidden = true;
  }

  /** True while a recording of the whole music (Music or Backing) plays along the score's timeline. */
  get backing(): boolean {
    return this.rows.some((row) => row.entry.label !== "Stem");
  }

  get entries(): StripEntry[] {
    return this.rows.map((row) => row.entry);
  }

  /** Shows these recordings; an empty list clears the strip. */
  show(entries: readonly StripEntry[]): void {
    for (const row of this.rows) {
      row.audio.pause();
      row.audio.removeAttribute("src");
      row.audio.load();
    }
    const { host } = this.options;
    this.rows = entries.map((entry) => this.row(entry));
    host.replaceChildren(...this.rows.map((row) => row.time.parentElement as HTMLElement));
    host.hidden = this.rows.length === 0;
    this.sync();
    this.options.onChange();
  }

  /** Every playback change of the score player: its schedule while it plays, and whether it plays. */
  follow(scheduled: { wall: number; from: number } | undefined, playing: boolean): void {
    this.schedule = playing ? scheduled : undefined;
    this.playing = playing && scheduled !== undefined;
    if (this.playing && this.rows.length > 0) {
      // Between playback changes the recordings are checked against the score's clock.
      this.ticker ??= setInterval(() => this.sync(), 250);
    } else if (this.ticker !== undefined) {
      clearInterval(this.ticker);
      this.ticker = undefined;
    }
    this.sync();
  }

  /** Where the score is now, in seconds. */
  private scoreTime(): number {
    const schedule = this.schedule;
    if (!schedule) return this.options.score.position;
    return schedule.from + Math.max(0, this.now() - schedule.wall) / 1000;
  }

  private sync(): void {
    const at = this.scoreTime();
    for (const row of this.rows) {
      const { audio } = row;
      const duration = Number.isFinite(audio.duration) ? audio.duration : 0;
      const inside = at < duration || duration === 0;
      if (this.playing && inside) {
        if (Math.abs(audio.currentTime - at) > DRIFT) this.seek(audio, at);
        if (audio.paused) void audio.play().catch(() => {});
      } else {
        if (!audio.paused) audio.pause();
        if (!this.playing && Math.abs(audio.currentTime - at) > DRIFT) this.seek(audio, at);
      }
      this.showTime(row);
    }
  }

  private seek(audio: HTMLAudioElement, at: number): void {
    // Before its metadata a recording cannot seek; it is placed once it has loaded.
    if (audio.readyState === 0) return;
    const duration = Number.isFinite(audio.duration) ? audio.duration : at;
    audio.currentTime = Math.min(Math.max(0, at), duration);
  }

  private showTime(row: Row): void {
    const duration = Number.isFinite(row.audio.duration) ? row.audio.duration : 0;
    row.time.textContent = `${clock(Math.min(row.audio.currentTime, duration || Infinity))} / ${clock(duration)}`;
  }

  private row(entry: StripEntry): Row {
    const line = element("div", "stem-strip-row");
    line.dataset.label = entry.label;
    const audio = element("audio");
    audio.preload = "auto";
    audio.src = entry.url;
    audio.title = fileName(entry.path);
    playsFresh(audio, this.now);
    const name = element("span", "stem-strip-name", fileName(entry.path));
    name.title = entry.path;
    const time = element("span", "stem-strip-time", "0:00 / 0:00");
    line.append(element("span", "stem-strip-label", entry.label), name, time, audio);
    const row: Row = { entry, audio, time };
    audio.addEventListener("loadedmetadata", () => this.sync());
    audio.addEventListener("timeupdate", () => this.showTime(row));
    audio.addEventListener("error", () => {
      const problem = mediaProblem(audio);
      if (problem) this.options.onError(problem);
    });
    return row;
  }
}
