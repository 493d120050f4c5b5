// The score player: plays the MIDI of the shown score's last preview compile with the parts' settings,
// draws the transport, moves a playhead over the engraved pages and marks the notes that sound, keeps
// the start mark, and exports the MIDI as it is heard.
import { MidiError, momentSeconds, readMidi, type MidiFile } from "../../../common/web/midi";
import {
  barAt,
  cursorAt,
  scrollToShow,
  soundingAt,
  timelineOf,
  type Box,
  type Timeline,
  type TimedBar,
  type TimingBar,
  type TimingEvent,
} from "../../../common/web/preview";
import type { CompileEvent, CompileOutcome, ExportedMidi, MutedPart, PlaybackPart, PlaybackSetup } from "../shell/bridge";
import { lastComponent } from "../shell/paths";
import {
  PlaybackSetupView,
  partsOfMidi,
  readSetup,
  setupToKeep,
  type PartInfo,
  type StaffEntry,
} from "./playbackSetup";
import { Scheduler, playbackEvents } from "./schedule";
import { element } from "../shell/sidebar";
import { Sound, type Run, type SoundOptions } from "./sound";

/** How far ahead of the clock events are handed to the voice. */
export const LOOKAHEAD = 0.6;
/** How often the hand-out is refilled; the events' own times do the timing. */
const PUMP_MS = 40;
/** From pressing play to the first event: room for the first batch to reach the audio thread. */
export const START_DELAY = 0.05;
/** Left for the last notes to die away before the music counts as over. */
const TAIL = 0.4;

export interface LyricSyllable {
  at: number;
  text: string;
  /** The lyric line (one \lyricsto stanza) the syllable is sung in. */
  line?: number;
  /** A hyphen follows: the next syllable of the line ends the same word. */
  hyphen?: boolean;
}

/** The playback map of the shown score, checked: every entry has the shape the player reads. */
export interface PlayerTiming {
  events: TimingEvent[];
  bars: TimingBar[];
  staves: StaffEntry[];
  lyrics: LyricSyllable[];
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const record = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** What of a compile outcome's timing the player can use; the rest is dropped. */
export function checkedTiming(raw: unknown): PlayerTiming | undefined {
  if (typeof raw !== "object" || raw === null) return undefined;
  const { events, bars, staves, lyrics } = raw as Record<string, unknown>;
  const timing: PlayerTiming = { events: [], bars: [], staves: [], lyrics: [] };
  for (const event of list(events).map(record)) {
    const { href, at, grace, length } = event;
    if (typeof href === "string" && finite(at) && finite(grace) && finite(length)) timing.events.push({ href, at, grace, length });
  }
  for (const bar of list(bars).map(record)) {
    if (finite(bar.at) && Number.isInteger(bar.number)) timing.bars.push({ at: bar.at, number: bar.number as number });
  }
  for (const staff of list(staves).map(record)) {
    if (typeof staff.name === "string" && Number.isInteger(staff.track)) timing.staves.push({ name: staff.name, track: staff.track as number });
  }
  for (const syllable of list(lyrics).map(record)) {
    if (!finite(syllable.at) || typeof syllable.text !== "string") continue;
    const checked: LyricSyllable = { at: syllable.at, text: syllable.text };
    if (Number.isInteger(syllable.line)) checked.line = syllable.line as number;
    if (syllable.hyphen === true) checked.hyphen = true;
    timing.lyrics.push(checked);
  }
  return timing;
}

/** "m:ss" for a count of seconds. */
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds + 1e-6));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The status line's word for an export. */
export function exportedMidiMessage(result: ExportedMidi): string {
  const name = lastComponent(result.file);
  if (result.leftOut === 0) return `Exported ${name}`;
  return `Exported ${name} without ${result.leftOut === 1 ? "the muted part" : `the ${result.leftOut} muted parts`}`;
}

/**
 * The bars as engraved. With repeats unfolded for MIDI the map counts every bar played; a bar whose notes
 * were heard in an earlier bar is that bar again, and the bars after it keep LilyPond's count less the
 * bars played again. Without a bar played twice the map's numbers stand.
 */
export function engravedBars(bars: readonly TimingBar[], events: readonly TimingEvent[]): TimingBar[] {
  const sorted = [...bars].sort((a, b) => a.at - b.at);
  const notes = [...events].filter((e) => e.grace === 0).sort((a, b) => a.at - b.at);
  const firstBar = new Map<string, number>(); // a note's link -> the engraved number of its first bar
  const out: TimingBar[] = [];
  let again = 0;
  let next = 0;
  sorted.forEach((bar, i) => {
    const end = sorted[i + 1]?.at ?? Infinity;
    while (next < notes.length && notes[next].at < bar.at) next += 1;
    const inside: string[] = [];
    for (let n = next; n < notes.length && notes[n].at < end; n += 1) inside.push(notes[n].href);
    const earlier = inside.map((href) => firstBar.get(href)).find((number) => number !== undefined);
    let number = bar.number - again;
    if (earlier !== undefined) {
      number = earlier;
      again += 1;
    }
    for (const href of inside) if (!firstBar.has(href)) firstBar.set(href, number);
    out.push({ at: bar.at, number });
  });
  return again === 0 ? sorted : out;
}

/** Where bar `number` starts, in seconds: from the bars of the map, spaced evenly between two given ones. */
export function barStart(bars: readonly TimedBar[], number: number): number | undefined {
  for (let i = 0; i < bars.length; i += 1) {
    const bar = bars[i];
    if (bar.number === number) return bar.time;
    const next = bars[i + 1];
    if (next && bar.number < number && number < next.number) {
      return bar.time + ((number - bar.number) * (next.time - bar.time)) / (next.number - bar.number);
    }
  }
  return undefined;
}

/** A part as the player plays it: the score's part with the user's settings. */
export interface PlayerPart extends PartInfo {
  setting: PlaybackPart;
}

export interface ScorePlayerOptions {
  /** The transport element under the preview. */
  transport: HTMLElement;
  /** The preview's pages and their note links. */
  preview: { readonly pageElements: HTMLElement[]; readonly sourceLinks: ReadonlyMap<string, readonly Element[]> };
  /** The SVG view's scrolling body. */
  body: HTMLElement;
  onError: (message: string) => void;
  onAddMidi: () => void;
  /** The Parts fold. */
  panel: HTMLElement;
  loadSetup: (rootFile: string) => Promise<PlaybackSetup | undefined>;
  saveSetup: (rootFile: string, setup: PlaybackSetup) => Promise<void>;
  exportMidi: (rootFile: string, midi: Uint8Array, muted: MutedPart[]) => Promise<ExportedMidi | undefined>;
  onExported: (message: string) => void;
  onPiano: () => void;
  /** Every change of what plays and where. */
  onPlayback: () => void;
  /** Where the sound comes from; without it the music plays by the clock alone. */
  sound?: Omit<SoundOptions, "onNote" | "onHeard">;
}

type State = "stopped" | "playing" | "paused";

interface Active {
  run: Run;
  scheduler: Scheduler;
  /** The clock time at which the music is heard at `from`. */
  heard: number;
  from: number;
  /** performance.now() at that moment. */
  wall: number;
  timer: ReturnType<typeof setInterval>;
}

function button(className: string, text: string, label: string, click: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.textContent = text;
  b.setAttribute("aria-label", label);
  b.title = label;
  b.addEventListener("click", click);
  return b;
}

/** Why there is no MIDI to export: a \midi block in an include only shows in a compile that worked. */
function noMidiMessage(failure: CompileOutcome["state"] | undefined): string {
  if (failure === "failed") return "There is no MIDI to export: the score has errors, and LilyPond wrote no MIDI. Fix them first.";
  if (failure !== undefined) return "There is no MIDI to export: the score could not be engraved.";
  return "There is no MIDI to export: the score has no \\midi block yet. Add MIDI first.";
}

export class ScorePlayer {
  private root: string | undefined;
  private bytes: Uint8Array | undefined;
  private file: MidiFile | undefined;
  private map: PlayerTiming | undefined;
  private bars: TimedBar[] = [];
  /** Whether the last outcome of the score engraved pages, so that Add MIDI can make it play. */
  private engraved = false;
  /** How the last compile of the score ended when it did not end well; a failed run writes no MIDI either. */
  private failure: CompileOutcome["state"] | undefined;
  private scoreParts: PartInfo[] = [];
  private settings = new Map<number, PlaybackPart>();
  private startBar: number | undefined;
  /** The score whose kept setup has been asked for. */
  private setupOf: string | undefined;
  /** The score whose kept setup has been read; before that nothing is stored. */
  private setupRead: string | undefined;
  private state: State = "stopped";
  private at = 0;
  private active: Active | undefined;
  /** Counts starts, so that a start still waiting for its sound is dropped when another came first. */
  private runs = 0;
  private frame = 0;

  private line: Timeline<Element> | undefined;
  private readonly boxes = new Map<Element, Box | undefined>();
  private readonly pageRects = new Map<Element, DOMRect>();
  private marked = new Set<Element>();
  private readonly playhead = document.createElement("div");
  private readonly startMark = document.createElement("div");
  private shownSystem = -1;
  private menu: HTMLElement | undefined;

  private readonly sound: Sound | undefined;
  private readonly setupView: PlaybackSetupView;
  private readonly playButton: HTMLButtonElement;
  private readonly stopButton: HTMLButtonElement;
  private readonly time = element("span", "transport-time");
  private readonly bar = element("span", "transport-bar");
  private readonly markButton: HTMLButtonElement;
  private readonly pianoButton: HTMLButtonElement;
  private readonly partsButton: HTMLButtonElement;
  private readonly addButton: HTMLButtonElement;

  constructor(private readonly options: ScorePlayerOptions) {
    const { transport, panel, body } = options;
    this.sound =
      options.sound &&
      new Sound({
        ...options.sound,
        onNote: (text) => options.onError(text),
        onHeard: () => {
          options.transport.dataset.heard = "true";
        },
      });
    this.playhead.className = "playhead";
    this.startMark.className = "start-mark";
    this.startMark.title = "Playback starts here";

    this.playButton = button("transport-play", "▶", "Play", () => this.toggle());
    this.stopButton = button("transport-stop", "■", "Stop", () => this.stop());
    this.markButton = button("transport-mark", "", "Play from the beginning again", () => this.setStartBar(undefined));
    this.pianoButton = button("transport-piano", "Piano", "The music on a keyboard, or as karaoke", () => options.onPiano());
    this.pianoButton.setAttribute("aria-pressed", "false");
    this.partsButton = button("transport-parts", "Parts", "Instruments and mutes of the parts", () => this.toggleParts());
    this.partsButton.setAttribute("aria-expanded", "false");
    this.addButton = button("transport-add", "Add MIDI", "Add a \\midi block to the score, so that it plays", () => options.onAddMidi());
    const spacer = element("span", "transport-spacer");
    transport.replaceChildren(
      this.playButton,
      this.stopButton,
      this.time,
      this.bar,
      this.markButton,
      spacer,
      this.addButton,
      this.partsButton,
      this.pianoButton,
    );

    this.setupView = new PlaybackSetupView({
      panel,
      onPart: (track, part) => this.setPart(track, part),
      onReset: () => this.resetSetup(),
    });
    this.setupView.setShown(false);
    body.addEventListener("contextmenu", (event) => this.contextMenu(event));
    this.drawTransport();
  }

  // ---- What the main script and the piano view read

  /** The MIDI bytes of the shown score's last compile. */
  get midi(): Uint8Array | undefined {
    return this.bytes;
  }

  /** That MIDI, read. */
  get score(): MidiFile | undefined {
    return this.file;
  }

  get timing(): PlayerTiming | undefined {
    return this.map;
  }

  /** Seconds into the music. */
  get position(): number {
    const active = this.active;
    if (!active) return this.at;
    return active.from + Math.max(0, active.run.now() - active.heard);
  }

  get playing(): boolean {
    return this.state === "playing";
  }

  get rootFile(): string | undefined {
    return this.root;
  }

  get parts(): PlayerPart[] {
    return this.scoreParts.map((part) => ({ ...part, setting: this.settings.get(part.track) ?? {} }));
  }

  /** While playing: performance.now() at which the music was heard at `from` seconds. */
  get scheduled(): { wall: number; from: number } | undefined {
    return this.active && { wall: this.active.wall, from: this.active.from };
  }

  /** The second at which a score moment sounds. */
  secondsOf(at: number, grace: number): number {
    return this.file ? momentSeconds(this.file, at, grace) : 0;
  }

  // ---- Calls of the main script

  /** The editor now shows a file of `rootFile`, or of no score. */
  showScore(rootFile: string | undefined): void {
    if (rootFile === this.root) return;
    this.stop();
    this.root = rootFile;
    this.clearMusic();
    this.engraved = false;
    this.failure = undefined;
    this.drawTransport();
    this.options.onPlayback();
  }

  /** A compile event of the shown score. */
  compiled(event: CompileEvent): void {
    if (event.kind !== "finished") return;
    const { outcome } = event;
    if (outcome.state === "no-root") return;
    if (outcome.rootFile !== this.root) this.showScore(outcome.rootFile);
    this.failure = outcome.state === "ok" ? undefined : outcome.state;
    // Nothing engraved: the last music stays, as the last pages do.
    if (!outcome.midiData && outcome.svg.length === 0) return;
    this.engraved = outcome.svg.length > 0;
    let file: MidiFile | undefined;
    if (outcome.midiData) {
      try {
        file = readMidi(outcome.midiData);
      } catch (failure) {
        this.options.onError(failure instanceof MidiError ? failure.message : String(failure));
      }
    }
    const wasPlaying = this.playing;
    const position = this.position;
    if (wasPlaying) this.halt();
    if (!file) {
      this.clearMusic();
      this.state = "stopped";
      this.at = 0;
      this.clearMarks();
    } else {
      this.bytes = outcome.midiData;
      this.file = file;
      // The instruments load while the user reads, not after play is pressed; once the pages are
      // drawn, as starting the sound output holds the page's thread for a moment.
      requestAnimationFrame(() => setTimeout(() => void this.sound?.prepare(), 0));
      this.map = checkedTiming(outcome.timing);
      this.bars = engravedBars(this.map?.bars ?? [], this.map?.events ?? [])
        .map((bar) => ({ time: momentSeconds(file, bar.at, 0), number: bar.number }))
        .sort((a, b) => a.time - b.time);
      this.scoreParts = partsOfMidi(file, this.map?.staves ?? []);
      this.line = undefined;
      // The same score keeps its place in the music.
      this.at = Math.min(position, this.duration);
      if (this.setupOf !== this.root) void this.loadSetup();
      else this.setupView.show(this.scoreParts, this.settings);
      if (wasPlaying) void this.play();
      else this.drawMarks(this.state === "stopped" ? undefined : this.at);
    }
    this.drawStartMark();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Plays, or pauses while playing. */
  toggle(): void {
    if (this.playing) this.pause();
    else if (this.file) void this.play();
  }

  /** Ends playback; the next play starts at the start mark. */
  stop(): void {
    this.halt();
    this.state = "stopped";
    this.at = this.startPosition();
    this.clearMarks();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Export MIDI: the music as it is heard, the muted parts left out when the user agrees. */
  async exportMidi(): Promise<void> {
    const { root, bytes } = this;
    if (!root || !bytes) {
      this.options.onError(noMidiMessage(this.failure));
      return;
    }
    const muted = this.parts.filter((part) => part.setting.muted).map(({ track, name }) => ({ track, name }));
    try {
      const result = await this.options.exportMidi(root, bytes, muted);
      if (result) this.options.onExported(exportedMidiMessage(result));
    } catch (failure) {
      this.options.onError(failure instanceof Error ? failure.message : String(failure));
    }
  }

  pianoShown(shown: boolean): void {
    this.pianoButton.setAttribute("aria-pressed", String(shown));
  }

  /** Mutes the score's sound without stopping it (a backing recording may carry the music). */
  silence(on: boolean): void {
    this.sound?.silence(on);
  }

  /** Other pages are on screen: the pairing of the map with them is out of date. */
  rendered(): void {
    this.line = undefined;
    this.boxes.clear();
    this.pageRects.clear();
    this.marked.clear();
    this.shownSystem = -1;
    this.playhead.remove();
    this.startMark.remove();
    if (this.state !== "stopped") this.drawMarks(this.position);
    this.drawStartMark();
  }

  /** The pages changed size: marks drawn in fractions of a page only need placing again. */
  refresh(): void {
    this.pageRects.clear();
    if (!this.playing && this.state !== "stopped") this.drawMarks(this.at);
    this.drawStartMark();
  }

  // ---- Playing

  private get duration(): number {
    return this.file?.duration ?? 0;
  }

  private startPosition(): number {
    if (this.startBar === undefined) return 0;
    return barStart(this.bars, this.startBar) ?? 0;
  }

  private async play(): Promise<void> {
    const file = this.file;
    if (!file) return;
    const token = ++this.runs;
    // Straight from the user's key press or click, before anything is awaited.
    this.sound?.wake();
    const from = this.state === "stopped" ? this.startPosition() : this.at;
    this.state = "playing";
    this.at = from >= this.duration ? this.startPosition() : from;
    this.drawTransport();
    this.options.onPlayback();
    const run: Run = this.sound ? await this.sound.run() : { voice: { send() {}, cancel() {} }, now: () => performance.now() / 1000, latency: 0, kind: "none" };
    if (token !== this.runs || this.state !== "playing" || this.file !== file) return;
    // What the music sounds through, for whoever checks that it is heard.
    this.options.transport.dataset.sound = run.kind;
    this.options.transport.dataset.heard = "false";
    const scheduler = new Scheduler(playbackEvents(file, this.settings), run.voice, LOOKAHEAD);
    const start = run.now() + START_DELAY;
    scheduler.start(this.at, start);
    scheduler.pump(run.now());
    const heard = start + run.latency;
    this.active = {
      run,
      scheduler,
      heard,
      from: this.at,
      wall: performance.now() + (heard - run.now()) * 1000,
      timer: setInterval(() => this.pump(), PUMP_MS),
    };
    this.options.onPlayback();
    this.animate();
  }

  private pump(): void {
    const active = this.active;
    if (!active) return;
    active.scheduler.pump(active.run.now());
    if (this.position >= this.duration + TAIL) this.stop();
  }

  private animate(): void {
    cancelAnimationFrame(this.frame);
    const step = () => {
      if (!this.active) return;
      this.pump();
      if (!this.active) return;
      this.drawMarks(this.position);
      this.drawClock();
      this.frame = requestAnimationFrame(step);
    };
    this.frame = requestAnimationFrame(step);
  }

  private pause(): void {
    const position = this.position;
    this.halt();
    this.state = "paused";
    this.at = position;
    this.drawMarks(position);
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Stops the sound and the clock, keeping the state. */
  private halt(): void {
    this.runs += 1;
    cancelAnimationFrame(this.frame);
    const active = this.active;
    if (!active) return;
    this.at = this.position;
    clearInterval(active.timer);
    active.scheduler.stop();
    this.active = undefined;
  }

  /** Starts again from the current place with the current settings. */
  private restart(position = this.position): void {
    if (!this.playing) return;
    this.halt();
    this.at = position;
    void this.play();
  }

  private clearMusic(): void {
    this.bytes = undefined;
    this.file = undefined;
    this.map = undefined;
    this.bars = [];
    this.scoreParts = [];
    this.settings = new Map();
    this.startBar = undefined;
    this.setupOf = undefined;
    this.setupRead = undefined;
    this.line = undefined;
    this.at = 0;
    this.setupView.show([], this.settings);
  }

  // ---- The parts and the start mark

  private async loadSetup(): Promise<void> {
    const root = this.root;
    if (!root) return;
    this.setupOf = root;
    let kept: PlaybackSetup | undefined;
    try {
      kept = await this.options.loadSetup(root);
    } catch (failure) {
      this.options.onError(failure instanceof Error ? failure.message : String(failure));
    }
    if (this.root !== root) return;
    const { parts, startBar } = readSetup(kept);
    this.setupRead = root;
    this.settings = parts;
    this.startBar = startBar;
    if (this.state === "stopped") this.at = this.startPosition();
    this.setupView.show(this.scoreParts, this.settings);
    this.drawStartMark();
    this.drawTransport();
    this.restart();
    this.options.onPlayback();
  }

  private saveSetup(): void {
    const root = this.root;
    if (!root || this.setupRead !== root) return;
    this.options
      .saveSetup(root, setupToKeep(this.settings, this.startBar, this.scoreParts))
      .catch((failure) => this.options.onError(failure instanceof Error ? failure.message : String(failure)));
  }

  private setPart(track: number, part: PlaybackPart): void {
    if (Object.keys(part).length === 0) this.settings.delete(track);
    else this.settings.set(track, part);
    this.setupView.show(this.scoreParts, this.settings);
    this.saveSetup();
    this.restart();
    this.options.onPlayback();
  }

  private resetSetup(): void {
    this.settings = new Map();
    this.setupView.show(this.scoreParts, this.settings);
    this.setStartBar(undefined);
    this.restart();
  }

  private toggleParts(): void {
    const shown = !this.setupView.shown;
    this.setupView.setShown(shown);
    this.partsButton.setAttribute("aria-expanded", String(shown));
  }

  private setStartBar(bar: number | undefined): void {
    this.startBar = bar;
    if (this.state === "stopped") this.at = this.startPosition();
    else if (bar !== undefined) {
      const start = this.startPosition();
      if (this.playing) this.restart(start);
      else {
        this.at = start;
        this.drawMarks(start);
      }
    }
    this.saveSetup();
    this.drawStartMark();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Play from here: the start mark at the bar of a note link. */
  private startAt(link: Element): void {
    const timeline = this.timeline();
    const event = timeline?.events.find((e) => e.element === link) ?? timeline?.events.find((e) => e.candidates.includes(link));
    if (!event) return;
    const bar = barAt(this.bars, event.time + 1e-6);
    if (bar !== undefined) this.setStartBar(bar);
  }

  // ---- The pages

  private contextMenu(event: MouseEvent): void {
    const target = event.target;
    const link = target instanceof Element ? target.closest("a.source") : null;
    if (!link || !this.file) return;
    event.preventDefault();
    this.closeMenu();
    const menu = document.createElement("div");
    menu.className = "preview-menu";
    menu.setAttribute("role", "menu");
    menu.tabIndex = -1;
    const item = (text: string, run: () => void) => {
      const b = document.createElement("button");
      b.type = "button";
      b.setAttribute("role", "menuitem");
      b.textContent = text;
      b.addEventListener("click", () => {
        this.closeMenu();
        run();
      });
      menu.append(b);
    };
    item("Show in the Source", () => link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
    item("Play from Here", () => this.startAt(link));
    if (this.startBar !== undefined) item("Play from the Beginning", () => this.setStartBar(undefined));
    menu.style.left = `${event.clientX}px`;
    menu.style.top = `${event.clientY}px`;
    menu.addEventListener("mousedown", (e) => e.preventDefault());
    menu.addEventListener("focusout", (e) => {
      if (!(e.relatedTarget instanceof Node && menu.contains(e.relatedTarget))) this.closeMenu();
    });
    menu.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.closeMenu();
    });
    document.body.append(menu);
    this.menu = menu;
    menu.focus();
  }

  private closeMenu(): void {
    this.menu?.remove();
    this.menu = undefined;
  }

  /** An element's place in fractions of its page, measured once per pairing. */
  private box(element: Element): Box | undefined {
    if (this.boxes.has(element)) return this.boxes.get(element);
    const page = element.closest(".preview-page");
    const index = page ? this.options.preview.pageElements.indexOf(page as HTMLElement) : -1;
    let box: Box | undefined;
    if (page && index >= 0) {
      let rect = this.pageRects.get(page);
      if (!rect) this.pageRects.set(page, (rect = page.getBoundingClientRect()));
      const own = element.getBoundingClientRect();
      if (rect.width > 0 && rect.height > 0) {
        box = {
          page: index,
          left: (own.left - rect.left) / rect.width,
          right: (own.right - rect.left) / rect.width,
          top: (own.top - rect.top) / rect.height,
          bottom: (own.bottom - rect.top) / rect.height,
        };
      }
    }
    this.boxes.set(element, box);
    return box;
  }

  private timeline(): Timeline<Element> | undefined {
    if (this.line) return this.line;
    const { file, map } = this;
    if (!file || !map || this.options.preview.pageElements.length === 0) return undefined;
    this.line = timelineOf(
      map,
      this.duration,
      this.options.preview.sourceLinks,
      (element) => this.box(element),
      (at, grace) => momentSeconds(file, at, grace),
    );
    return this.line;
  }

  /** The sounding notes and the playhead at `t`; nothing with no time. */
  private drawMarks(t: number | undefined): void {
    const timeline = t === undefined ? undefined : this.timeline();
    const now = new Set<Element>();
    if (timeline && t !== undefined) {
      for (const i of soundingAt(timeline.events, timeline.ends, t)) {
        const element = timeline.events[i].element;
        if (element) now.add(element);
      }
    }
    for (const element of this.marked) if (!now.has(element)) element.classList.remove("playing");
    for (const element of now) element.classList.add("playing");
    this.marked = now;

    const cursor = timeline && t !== undefined ? cursorAt(timeline.moments, t) : undefined;
    if (!timeline || !cursor) {
      this.playhead.remove();
      this.shownSystem = -1;
      return;
    }
    const system = timeline.systems[timeline.moments[cursor.moment].system];
    const page = this.options.preview.pageElements[system.page];
    if (!page) return;
    this.place(this.playhead, page, cursor.x, system.top, system.bottom);
    const index = timeline.moments[cursor.moment].system;
    if (index !== this.shownSystem) {
      this.shownSystem = index;
      this.bringIntoView(this.playhead);
    }
  }

  private place(mark: HTMLElement, page: HTMLElement, x: number, top: number, bottom: number): void {
    if (mark.parentElement !== page) page.append(mark);
    mark.style.left = `${(x * 100).toFixed(3)}%`;
    mark.style.top = `${(top * 100).toFixed(3)}%`;
    mark.style.height = `${((bottom - top) * 100).toFixed(3)}%`;
  }

  /** Scrolls a newly reached system into view, with room left of the playhead. */
  private bringIntoView(mark: HTMLElement): void {
    const { body } = this.options;
    const area = body.getBoundingClientRect();
    const rect = mark.getBoundingClientRect();
    const down = scrollToShow(rect.top - area.top, rect.height, body.clientHeight);
    if (down !== 0) body.scrollTop += down;
    const across = scrollToShow(rect.left - area.left - 8, 16, body.clientWidth);
    if (across !== 0 && body.scrollWidth > body.clientWidth) body.scrollLeft += across;
  }

  private drawStartMark(): void {
    const timeline = this.startBar === undefined ? undefined : this.timeline();
    const cursor = timeline ? cursorAt(timeline.moments, this.startPosition() + 1e-6) : undefined;
    if (!timeline || !cursor) {
      this.startMark.remove();
      return;
    }
    const system = timeline.systems[timeline.moments[cursor.moment].system];
    const page = this.options.preview.pageElements[system.page];
    if (page) this.place(this.startMark, page, Math.max(cursor.x - 0.006, 0), system.top, system.bottom);
  }

  private clearMarks(): void {
    for (const element of this.marked) element.classList.remove("playing");
    this.marked.clear();
    this.playhead.remove();
    this.shownSystem = -1;
  }

  // ---- The transport

  private drawClock(): void {
    const position = this.position;
    this.time.textContent = `${clockText(position)} / ${clockText(this.duration)}`;
    const bar = barAt(this.bars, position + 1e-6);
    this.bar.textContent = bar === undefined ? "" : `bar ${bar}`;
  }

  private drawTransport(): void {
    const { transport } = this.options;
    transport.dataset.state = this.state;
    const playable = this.file !== undefined;
    this.playButton.disabled = !playable;
    this.stopButton.disabled = !playable;
    this.playButton.textContent = this.playing ? "❚❚" : "▶";
    const label = this.playing ? "Pause (Space)" : "Play (Space)";
    this.playButton.setAttribute("aria-label", this.playing ? "Pause" : "Play");
    this.playButton.title = label;
    this.addButton.hidden = playable || !this.root || !this.engraved;
    this.partsButton.disabled = !playable;
    this.markButton.hidden = this.startBar === undefined || !playable;
    this.markButton.textContent = this.startBar === undefined ? "" : `from bar ${this.startBar}`;
    this.time.hidden = !playable;
    this.bar.hidden = !playable;
    this.drawClock();
  }
}
