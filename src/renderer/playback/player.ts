// The score player: plays the MIDI of the shown score's last preview compile with the parts' settings,
// draws the transport, moves a playhead over the engraved pages and marks the notes that sound, keeps
// the start mark, and exports the MIDI as it is heard. Its state and moves are playerState.ts's.
import { MidiError, momentSeconds, type MidiFile } from "../../../common/web/midi";
import { barAt } from "../../../common/web/preview";
import type { CompileEvent, CompileOutcome, ExportedMidi, MutedPart, PlaybackPart, PlaybackSetup } from "../shell/bridge";
import { lastComponent } from "../shell/paths";
import { element } from "../shell/sidebar";
import { PageMarks, pagesMenu, type MarkedPages } from "./pageMarks";
import { PlaybackSetupView, readSetup, setupToKeep, type PartInfo } from "./playbackSetup";
import {
  compiled,
  engravedNothing,
  isPlaying,
  musicOf,
  paused,
  playFrom,
  positionOf,
  readMusic,
  setupRead,
  shownScore,
  sounding,
  startPosition,
  started,
  stopped,
  transportFacts,
  withSettings,
  withStartBar,
  type Clock,
  type Music,
  type PlayerState,
  type PlayerTiming,
  type TransportFacts,
} from "./playerState";
import { Scheduler, playbackEvents } from "./schedule";
import { Sound, type Run, type SoundOptions } from "./sound";

export { barStart, checkedTiming, engravedBars, type LyricSyllable, type PlayerTiming } from "./playerState";

/** How far ahead of the clock events are handed to the voice. */
export const LOOKAHEAD = 0.6;
/** How often the hand-out is refilled; the events' own times do the timing. */
const PUMP_MS = 40;
/** From pressing play to the first event: room for the first batch to reach the audio thread. */
export const START_DELAY = 0.05;
/** Left for the last notes to die away before the music counts as over. */
const TAIL = 0.4;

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

/** A part as the player plays it: the score's part with the user's settings. */
export interface PlayerPart extends PartInfo {
  setting: PlaybackPart;
}

export interface ScorePlayerOptions {
  /** The transport element under the preview. */
  transport: HTMLElement;
  /** The preview's pages and their note links. */
  preview: MarkedPages;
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

/** Why there is no MIDI to export: a \midi block in an include only shows in a compile that worked. */
function noMidiMessage(failure: CompileOutcome["state"] | undefined): string {
  if (failure === "failed") return "There is no MIDI to export: the score has errors, and LilyPond wrote no MIDI. Fix them first.";
  if (failure !== undefined) return "There is no MIDI to export: the score could not be engraved.";
  return "There is no MIDI to export: the score has no \\midi block yet. Add MIDI first.";
}

const messageOf = (failure: unknown): string => (failure instanceof Error ? failure.message : String(failure));

/** A run with no sound: the music goes by the page's clock. */
const clockAlone = (): Run => ({ voice: { send() {}, cancel() {} }, now: () => performance.now() / 1000, latency: 0, kind: "none" });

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

/** The transport's controls, put into its element; each button runs its action. */
function transportBar(
  transport: HTMLElement,
  act: { toggle: () => void; stop: () => void; fromStart: () => void; piano: () => void; parts: () => void; addMidi: () => void },
) {
  const bar = {
    play: button("transport-play", "▶", "Play", act.toggle),
    stop: button("transport-stop", "■", "Stop", act.stop),
    time: element("span", "transport-time"),
    bar: element("span", "transport-bar"),
    mark: button("transport-mark", "", "Play from the beginning again", act.fromStart),
    add: button("transport-add", "Add MIDI", "Add a \\midi block to the score, so that it plays", act.addMidi),
    parts: button("transport-parts", "Parts", "Instruments and mutes of the parts", act.parts),
    piano: button("transport-piano", "Piano", "The music on a keyboard, or as karaoke", act.piano),
  };
  bar.piano.setAttribute("aria-pressed", "false");
  bar.parts.setAttribute("aria-expanded", "false");
  const { play, stop, time, mark, add, parts, piano } = bar;
  transport.replaceChildren(play, stop, time, bar.bar, mark, element("span", "transport-spacer"), add, parts, piano);
  return bar;
}

type TransportBar = ReturnType<typeof transportBar>;

function drawTransport(transport: HTMLElement, bar: TransportBar, facts: TransportFacts): void {
  const { playable, playing, startBar } = facts;
  transport.dataset.state = facts.state;
  bar.play.disabled = !playable;
  bar.stop.disabled = !playable;
  bar.play.textContent = playing ? "❚❚" : "▶";
  bar.play.setAttribute("aria-label", playing ? "Pause" : "Play");
  bar.play.title = playing ? "Pause (Space)" : "Play (Space)";
  bar.add.hidden = !facts.addMidi;
  bar.parts.disabled = !playable;
  bar.mark.hidden = startBar === undefined;
  bar.mark.textContent = startBar === undefined ? "" : `from bar ${startBar}`;
  bar.time.hidden = !playable;
  bar.bar.hidden = !playable;
}

function drawClock(bar: TransportBar, music: Music | undefined, position: number): void {
  bar.time.textContent = `${clockText(position)} / ${clockText(music?.file.duration ?? 0)}`;
  const number = barAt(music?.bars ?? [], position + 1e-6);
  bar.bar.textContent = number === undefined ? "" : `bar ${number}`;
}

export class ScorePlayer {
  private state: PlayerState = shownScore(undefined);

  private readonly sound: Sound | undefined;
  private readonly bar: TransportBar;
  private readonly setupView: PlaybackSetupView;
  private readonly marks: PageMarks;
  private readonly menu = pagesMenu();

  constructor(private readonly options: ScorePlayerOptions) {
    const { transport, panel, body } = options;
    this.sound =
      options.sound &&
      new Sound({ ...options.sound, onNote: (text) => options.onError(text), onHeard: () => (transport.dataset.heard = "true") });
    this.bar = transportBar(transport, {
      toggle: () => this.toggle(),
      stop: () => this.stop(),
      fromStart: () => this.setStartBar(undefined),
      piano: () => options.onPiano(),
      parts: () => this.toggleParts(),
      addMidi: () => options.onAddMidi(),
    });
    this.setupView = new PlaybackSetupView({ panel, onPart: (track, part) => this.setPart(track, part), onReset: () => this.resetSetup() });
    this.setupView.setShown(false);
    this.marks = new PageMarks(options.preview, body);
    body.addEventListener("contextmenu", (event) => this.contextMenu(event));
    this.drawTransport();
  }

  // ---- What the main script and the piano view read

  /** The MIDI bytes of the shown score's last compile. */
  get midi(): Uint8Array | undefined {
    return musicOf(this.state)?.bytes;
  }

  /** That MIDI, read. */
  get score(): MidiFile | undefined {
    return musicOf(this.state)?.file;
  }

  get timing(): PlayerTiming | undefined {
    return musicOf(this.state)?.timing;
  }

  /** Seconds into the music. */
  get position(): number {
    return positionOf(this.state);
  }

  get playing(): boolean {
    return isPlaying(this.state);
  }

  get rootFile(): string | undefined {
    return this.state.root;
  }

  get parts(): PlayerPart[] {
    const { state } = this;
    if (state.kind === "empty") return [];
    return state.music.parts.map((part) => ({ ...part, setting: state.setup.settings.get(part.track) ?? {} }));
  }

  /** While playing: performance.now() at which the music was heard at `from` seconds. */
  get scheduled(): { wall: number; from: number } | undefined {
    const { state } = this;
    return state.kind === "playing" ? { wall: state.clock.wall, from: state.clock.from } : undefined;
  }

  /** The second at which a score moment sounds. */
  secondsOf(at: number, grace: number): number {
    const file = this.score;
    return file ? momentSeconds(file, at, grace) : 0;
  }

  // ---- Calls of the main script

  /** The editor now shows a file of `rootFile`, or of no score. */
  showScore(rootFile: string | undefined): void {
    if (rootFile === this.state.root) return;
    this.stop();
    this.state = shownScore(rootFile);
    this.setupView.show([], new Map());
    this.drawTransport();
    this.options.onPlayback();
  }

  /** A compile event of the shown score. */
  compiled(event: CompileEvent): void {
    if (event.kind !== "finished") return;
    const { outcome } = event;
    if (outcome.state === "no-root") return;
    if (outcome.rootFile !== this.state.root) this.showScore(outcome.rootFile);
    const failure = outcome.state === "ok" ? undefined : outcome.state;
    if (!outcome.midiData && outcome.svg.length === 0) {
      this.state = engravedNothing(this.state, failure);
      return;
    }
    const music = outcome.midiData && this.read(outcome.midiData, outcome.timing);
    const wasPlaying = this.playing;
    const position = this.position;
    this.halt();
    const before = this.state;
    const engraved = outcome.svg.length > 0;
    const state = (this.state = compiled(before, { root: outcome.rootFile, engraved, failure }, music, position));
    if (state.kind === "empty") {
      this.setupView.show([], new Map());
      this.marks.clear();
    } else {
      // The instruments load while the user reads, not after play is pressed; once the pages are
      // drawn, as starting the sound output holds the page's thread for a moment.
      requestAnimationFrame(() => setTimeout(() => void this.sound?.prepare(), 0));
      if (before.kind === "empty") void this.loadSetup();
      else this.setupView.show(state.music.parts, state.setup.settings);
      if (wasPlaying) void this.play(positionOf(state));
      else this.drawMarks(state.kind === "paused" ? state.at : undefined);
    }
    this.drawStartMark();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Plays, or pauses while playing. */
  toggle(): void {
    if (this.playing) {
      this.pause();
      return;
    }
    const from = playFrom(this.state);
    if (from !== undefined) void this.play(from);
  }

  /** Ends playback; the next play starts at the start mark. */
  stop(): void {
    this.halt();
    this.state = stopped(this.state);
    this.marks.clear();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Export MIDI: the music as it is heard, the muted parts left out when the user agrees. */
  async exportMidi(): Promise<void> {
    const { state } = this;
    if (state.kind === "empty") {
      this.options.onError(noMidiMessage(state.failure));
      return;
    }
    const muted = this.parts.filter((part) => part.setting.muted).map(({ track, name }) => ({ track, name }));
    try {
      const result = await this.options.exportMidi(state.root, state.music.bytes, muted);
      if (result) this.options.onExported(exportedMidiMessage(result));
    } catch (failure) {
      this.options.onError(messageOf(failure));
    }
  }

  pianoShown(shown: boolean): void {
    this.bar.piano.setAttribute("aria-pressed", String(shown));
  }

  /** Mutes the score's sound without stopping it (a backing recording may carry the music). */
  silence(on: boolean): void {
    this.sound?.silence(on);
  }

  /** Other pages are on screen: the pairing of the map with them is out of date. */
  rendered(): void {
    this.marks.forget();
    if (this.state.kind !== "empty" && this.state.kind !== "stopped") this.drawMarks(this.position);
    this.drawStartMark();
  }

  /** The pages changed size: marks drawn in fractions of a page only need placing again. */
  refresh(): void {
    this.marks.resized();
    if (this.state.kind === "paused") this.drawMarks(this.state.at);
    this.drawStartMark();
  }

  // ---- Playing

  /** The MIDI of a compile, read; a file that is not MIDI is said and plays nothing. */
  private read(bytes: Uint8Array, timing: unknown): Music | undefined {
    try {
      return readMusic(bytes, timing);
    } catch (failure) {
      this.options.onError(failure instanceof MidiError ? failure.message : String(failure));
      return undefined;
    }
  }

  private async play(from: number): Promise<void> {
    const state = this.state;
    if (state.kind === "empty") return;
    const ticket = Symbol("start");
    // Straight from the user's key press or click, before anything is awaited.
    this.sound?.wake();
    this.state = started(state, from, ticket);
    this.drawTransport();
    this.options.onPlayback();
    const run = this.sound ? await this.sound.run() : clockAlone();
    const now = this.state;
    if (now.kind !== "starting" || now.ticket !== ticket) return;
    // What the music sounds through, for whoever checks that it is heard.
    this.options.transport.dataset.sound = run.kind;
    this.options.transport.dataset.heard = "false";
    const scheduler = new Scheduler(playbackEvents(now.music.file, now.setup.settings), run.voice, LOOKAHEAD);
    const start = run.now() + START_DELAY;
    scheduler.start(now.at, start);
    scheduler.pump(run.now());
    const heard = start + run.latency;
    const clock: Clock = {
      run,
      scheduler,
      heard,
      from: now.at,
      wall: performance.now() + (heard - run.now()) * 1000,
      timer: setInterval(() => this.pump(), PUMP_MS),
    };
    this.state = sounding(now, ticket, clock);
    this.options.onPlayback();
    this.animate(clock);
  }

  private pump(): void {
    const { state } = this;
    if (state.kind !== "playing") return;
    state.clock.scheduler.pump(state.clock.run.now());
    if (positionOf(state) >= state.music.file.duration + TAIL) this.stop();
  }

  /** Draws the marks and the clock every frame while `clock` is the one that sounds. */
  private animate(clock: Clock): void {
    const current = () => this.state.kind === "playing" && this.state.clock === clock;
    const step = () => {
      if (!current()) return;
      this.pump();
      if (!current()) return;
      this.drawMarks(this.position);
      drawClock(this.bar, musicOf(this.state), this.position);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  private pause(): void {
    const position = this.position;
    this.halt();
    this.state = paused(this.state, position);
    this.drawMarks(position);
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Stops the sound and the clock of music that sounds; the caller moves the state on. */
  private halt(): void {
    const { state } = this;
    if (state.kind !== "playing") return;
    clearInterval(state.clock.timer);
    state.clock.scheduler.stop();
  }

  /** Starts again from `position` with the current settings. */
  private restart(position = this.position): void {
    if (!this.playing) return;
    this.halt();
    void this.play(position);
  }

  // ---- The parts and the start mark

  private async loadSetup(): Promise<void> {
    const { root } = this.state;
    if (root === undefined) return;
    let kept: PlaybackSetup | undefined;
    try {
      kept = await this.options.loadSetup(root);
    } catch (failure) {
      this.options.onError(messageOf(failure));
    }
    const state = setupRead(this.state, root, readSetup(kept));
    if (state === this.state || state.kind === "empty") return;
    this.state = state;
    this.setupView.show(state.music.parts, state.setup.settings);
    this.drawStartMark();
    this.drawTransport();
    this.restart();
    this.options.onPlayback();
  }

  private saveSetup(): void {
    const { state } = this;
    if (state.kind === "empty" || state.setup.kept !== "read") return;
    const { settings, startBar } = state.setup;
    this.options.saveSetup(state.root, setupToKeep(settings, startBar, state.music.parts)).catch((failure) => this.options.onError(messageOf(failure)));
  }

  /** The settings changed: the fold shows them, and music that sounds starts again with them. */
  private settingsChanged(settings: ReadonlyMap<number, PlaybackPart>): void {
    this.state = withSettings(this.state, settings);
    this.setupView.show(musicOf(this.state)?.parts ?? [], settings);
  }

  private setPart(track: number, part: PlaybackPart): void {
    const settings = new Map(this.state.kind === "empty" ? [] : this.state.setup.settings);
    if (Object.keys(part).length === 0) settings.delete(track);
    else settings.set(track, part);
    this.settingsChanged(settings);
    this.saveSetup();
    this.restart();
    this.options.onPlayback();
  }

  private resetSetup(): void {
    this.settingsChanged(new Map());
    this.setStartBar(undefined);
    this.restart();
  }

  private toggleParts(): void {
    const shown = !this.setupView.shown;
    this.setupView.setShown(shown);
    this.bar.parts.setAttribute("aria-expanded", String(shown));
  }

  private setStartBar(bar: number | undefined): void {
    const state = (this.state = withStartBar(this.state, bar));
    if (bar !== undefined && state.kind !== "empty") {
      if (this.playing) this.restart(startPosition(state));
      else if (state.kind === "paused") this.drawMarks(state.at);
    }
    this.saveSetup();
    this.drawStartMark();
    this.drawTransport();
    this.options.onPlayback();
  }

  /** Play from here: the start mark at the bar of a note link. */
  private startAt(link: Element): void {
    const music = musicOf(this.state);
    const timeline = this.marks.timeline(music);
    const event = timeline?.events.find((e) => e.element === link) ?? timeline?.events.find((e) => e.candidates.includes(link));
    if (!music || !event) return;
    const bar = barAt(music.bars, event.time + 1e-6);
    if (bar !== undefined) this.setStartBar(bar);
  }

  // ---- The pages and the transport

  private contextMenu(event: MouseEvent): void {
    const target = event.target;
    const link = target instanceof Element ? target.closest("a.source") : null;
    if (!link || this.state.kind === "empty") return;
    event.preventDefault();
    const items: [string, () => void][] = [
      ["Show in the Source", () => link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }))],
      ["Play from Here", () => this.startAt(link)],
    ];
    if (this.state.setup.startBar !== undefined) items.push(["Play from the Beginning", () => this.setStartBar(undefined)]);
    this.menu.open(event.clientX, event.clientY, items);
  }

  /** The sounding notes and the playhead at `t`; nothing with no time. */
  private drawMarks(t: number | undefined): void {
    this.marks.sounding(musicOf(this.state), t);
  }

  private drawStartMark(): void {
    const { state } = this;
    const at = state.kind === "empty" || state.setup.startBar === undefined ? undefined : startPosition(state);
    this.marks.start(musicOf(state), at);
  }

  private drawTransport(): void {
    drawTransport(this.options.transport, this.bar, transportFacts(this.state));
    drawClock(this.bar, musicOf(this.state), this.position);
  }
}
