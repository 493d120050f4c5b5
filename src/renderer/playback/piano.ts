// The Visual view of the music as it plays: notes falling onto a keyboard, or the lyrics as karaoke
// (the melody's note names when the score has no words), over the source or below the pages, and
// karaoke over the whole window. It draws what the player has; only its play button acts on it.
import type { MidiFile, MidiNote } from "../../../common/web/midi";
import type { LyricSyllable, PlayerPart, PlayerTiming } from "./player";
import { element } from "../shell/sidebar";

export type PianoPlace = "source" | "score";
export type PianoStyle = "keys" | "karaoke";

/** Live getters of the player. */
export interface PianoSource {
  readonly midi: Uint8Array | undefined;
  readonly score: MidiFile | undefined;
  readonly timing: PlayerTiming | undefined;
  readonly position: number;
  readonly playing: boolean;
  readonly rootFile: string | undefined;
  readonly parts: readonly PlayerPart[];
  /** The second at which a score moment sounds. */
  secondsOf(at: number, grace: number): number;
}

export interface PianoViewOptions {
  /** The view's body. */
  host: HTMLElement;
  /** Where its controls go. */
  actions: HTMLElement;
  source: PianoSource;
  onPlace: (place: PianoPlace) => void;
  onStyle: (style: PianoStyle) => void;
  onToggle: () => void;
}

/** The player is silent exactly when karaoke shows, a backing recording plays and the melody is off. */
export function silenced(view: { visible: boolean; style: PianoStyle; melodyOn: boolean }, backing: boolean): boolean {
  return view.visible && view.style === "karaoke" && backing && !view.melodyOn;
}

const NAMES = ["C", "C♯", "D", "E♭", "E", "F", "F♯", "G", "A♭", "A", "B♭", "B"];
const BLACK = new Set([1, 3, 6, 8, 10]);
const COLOURS = ["#2f6fb0", "#c2622d", "#3c8d4f", "#9b4fb0", "#b0902f", "#2f9fa8", "#b03c5a", "#6b7a2f"];

/** The keys to draw for notes from `low` to `high`: whole octaves, at least two of them. */
export function keyRange(low: number, high: number): { low: number; high: number } {
  if (!(low <= high)) return { low: 48, high: 83 };
  let from = Math.floor(low / 12) * 12;
  let to = Math.floor(high / 12) * 12 + 11;
  while (to - from < 23) {
    if (from >= 12) from -= 12;
    else to += 12;
  }
  return { low: Math.max(0, from), high: Math.min(127, to) };
}

/** A syllable to show; `joined` when the next one goes on the same word. */
export interface KaraokeSyllable {
  time: number;
  text: string;
  joined?: boolean;
}

/**
 * The one lyric line to sing, in score time: the first stanza, and a later stanza only where LilyPond
 * placed it after the one before has ended (a verse sung when the music repeats). The stanzas sung
 * at the same time as the first, and the words of other voices, are not shown.
 */
export function karaokeSyllables(lyrics: readonly LyricSyllable[]): { at: number; text: string; joined: boolean }[] {
  const lines = new Map<number, LyricSyllable[]>();
  for (const syllable of lyrics) {
    const key = syllable.line ?? 0;
    const list = lines.get(key) ?? [];
    list.push(syllable);
    lines.set(key, list);
  }
  const chosen: LyricSyllable[] = [];
  for (const line of [...lines.entries()].sort(([a], [b]) => a - b).map(([, list]) => list)) {
    const end = chosen.length > 0 ? chosen[chosen.length - 1].at : -Infinity;
    if (line[0].at > end) chosen.push(...line);
  }
  return chosen.map((s) => ({ at: s.at, text: s.text, joined: s.hyphen === true }));
}

/** Karaoke lines: syllables in time, broken between words where the singing pauses or a line grows long. */
export function karaokeLines(words: readonly KaraokeSyllable[], maxChars = 32): KaraokeSyllable[][] {
  const lines: KaraokeSyllable[][] = [];
  let line: KaraokeSyllable[] = [];
  let length = 0;
  words.forEach((word, i) => {
    const before = words[i - 1];
    const pause = before !== undefined && word.time - before.time > 2.5;
    const inWord = before?.joined === true && !pause;
    if (line.length > 0 && !inWord && (pause || length + word.text.length > maxChars)) {
      lines.push(line);
      line = [];
      length = 0;
    }
    line.push(word);
    length += word.text.length + (word.joined ? 0 : 1);
  });
  if (line.length > 0) lines.push(line);
  return lines;
}

function choice<T extends string>(className: string, label: string, options: readonly [T, string][], change: (value: T) => void) {
  const select = element("select", className);
  select.setAttribute("aria-label", label);
  select.title = label;
  for (const [value, text] of options) {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    select.append(option);
  }
  select.addEventListener("change", () => change(select.value as T));
  return select;
}

export class PianoView {
  private shown = false;
  private where: PianoPlace = "source";
  private drawing: PianoStyle = "keys";
  private melody = true;
  private full = false;
  /** Tracks the user hid from the view. */
  private readonly hidden = new Set<number>();
  private span = 4;
  private frame = 0;

  private readonly stage = element("div", "piano-stage");
  private readonly canvas = element("canvas", "piano-canvas");
  private readonly empty = element("div", "piano-empty");
  private readonly play = element("button", "karaoke-play");
  private readonly close = element("button", "karaoke-close");
  private readonly tracks = element("div", "piano-tracks");
  private readonly styleChoice: HTMLSelectElement;
  private readonly placeChoice: HTMLSelectElement;
  private readonly range = element("input", "piano-range");
  private readonly tracksButton = element("button", "piano-tracks-button");
  private readonly fullButton = element("button", "karaoke-full-button");
  private readonly melodyButton = element("button", "karaoke-melody");

  constructor(private readonly options: PianoViewOptions) {
    const { host, actions } = options;
    this.canvas.setAttribute("role", "img");
    this.play.type = "button";
    this.play.addEventListener("click", () => options.onToggle());
    this.close.type = "button";
    this.close.textContent = "✕";
    this.close.title = "Back from the whole window (Escape)";
    this.close.setAttribute("aria-label", "Back from the whole window");
    this.close.addEventListener("click", () => this.setFull(false));
    this.stage.append(this.canvas, this.empty, this.play, this.close);
    this.tracks.setAttribute("role", "group");
    this.tracks.setAttribute("aria-label", "Tracks to show");
    this.tracks.hidden = true;
    host.replaceChildren(this.stage, this.tracks);

    this.styleChoice = choice<PianoStyle>("piano-style", "How the music is shown", [
      ["keys", "Keys"],
      ["karaoke", "Karaoke"],
    ], (style) => {
      this.drawing = style;
      this.drawControls();
      this.update();
      options.onStyle(style);
    });
    this.placeChoice = choice<PianoPlace>("piano-place", "Where the view is", [
      ["source", "Over the source"],
      ["score", "Below the score"],
    ], (place) => {
      this.where = place;
      options.onPlace(place);
    });
    this.range.type = "range";
    this.range.min = "1";
    this.range.max = "12";
    this.range.step = "1";
    this.range.value = String(this.span);
    this.range.title = "How many seconds of music fall at once";
    this.range.setAttribute("aria-label", this.range.title);
    this.range.addEventListener("input", () => {
      this.span = Number(this.range.value) || 4;
      this.update();
    });
    this.tracksButton.type = "button";
    this.tracksButton.textContent = "Tracks";
    this.tracksButton.title = "Which tracks the view shows";
    this.tracksButton.setAttribute("aria-expanded", "false");
    this.tracksButton.addEventListener("click", () => this.toggleTracks());
    this.fullButton.type = "button";
    this.fullButton.textContent = "⤢";
    this.fullButton.title = "Karaoke over the whole window";
    this.fullButton.setAttribute("aria-label", this.fullButton.title);
    this.fullButton.addEventListener("click", () => this.setFull(true));
    this.melodyButton.type = "button";
    this.melodyButton.textContent = "Melody";
    this.melodyButton.title = "Hear the score's own melody along with a backing recording";
    this.melodyButton.addEventListener("click", () => {
      this.melody = !this.melody;
      this.drawControls();
      options.onStyle(this.drawing);
    });
    actions.replaceChildren(this.styleChoice, this.placeChoice, this.range, this.tracksButton, this.melodyButton, this.fullButton);

    document.addEventListener("keydown", (event) => {
      if (this.full && event.key === "Escape") {
        event.preventDefault();
        this.setFull(false);
      }
    });
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.draw()).observe(this.stage);
    this.drawControls();
  }

  get visible(): boolean {
    return this.shown;
  }

  get place(): PianoPlace {
    return this.where;
  }

  set place(place: PianoPlace) {
    this.where = place;
    this.placeChoice.value = place;
  }

  get style(): PianoStyle {
    return this.drawing;
  }

  /** Whether the score's melody sounds along with a backing recording in karaoke. */
  get melodyOn(): boolean {
    return this.melody;
  }

  show(shown: boolean): void {
    this.shown = shown;
    if (!shown) this.setFull(false);
    this.update();
  }

  /** Draws what plays now, and keeps drawing while it plays. */
  update(): void {
    this.drawControls();
    this.drawTracks();
    this.draw();
    cancelAnimationFrame(this.frame);
    if (!this.shown || !this.options.source.playing) return;
    const step = () => {
      this.draw();
      if (this.shown && this.options.source.playing) this.frame = requestAnimationFrame(step);
    };
    this.frame = requestAnimationFrame(step);
  }

  private setFull(full: boolean): void {
    if (this.full === full) return;
    this.full = full;
    this.stage.classList.toggle("karaoke-full", full);
    this.drawControls();
    this.draw();
    if (full) this.play.focus();
  }

  private toggleTracks(): void {
    this.tracks.hidden = !this.tracks.hidden;
    this.tracksButton.setAttribute("aria-expanded", String(!this.tracks.hidden));
    this.drawTracks();
  }

  private drawControls(): void {
    const karaoke = this.drawing === "karaoke";
    this.styleChoice.value = this.drawing;
    this.placeChoice.value = this.where;
    this.range.hidden = karaoke;
    this.fullButton.hidden = !karaoke;
    this.melodyButton.hidden = !karaoke;
    this.melodyButton.setAttribute("aria-pressed", String(this.melody));
    this.play.hidden = !this.full;
    this.close.hidden = !this.full;
    const playing = this.options.source.playing;
    this.play.textContent = playing ? "❚❚" : "▶";
    this.play.setAttribute("aria-label", playing ? "Pause" : "Play");
    this.canvas.setAttribute(
      "aria-label",
      karaoke ? "Karaoke: the words as they are sung" : "The notes falling onto a keyboard as they sound",
    );
  }

  private drawTracks(): void {
    if (this.tracks.hidden) return;
    const parts = this.options.source.parts;
    if (parts.length === 0) {
      this.tracks.textContent = "No tracks to show.";
      return;
    }
    this.tracks.replaceChildren(
      ...parts.map((part) => {
        const label = document.createElement("label");
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = !this.hidden.has(part.track);
        box.addEventListener("change", () => {
          if (box.checked) this.hidden.delete(part.track);
          else this.hidden.add(part.track);
          this.draw();
        });
        label.append(box, ` ${part.name}`);
        return label;
      }),
    );
  }

  /** The notes of the tracks shown. */
  private notes(): MidiNote[] {
    const score = this.options.source.score;
    if (!score) return [];
    return score.tracks.filter((track) => !this.hidden.has(track.index)).flatMap((track) => track.notes);
  }

  /** Why nothing can be drawn, or nothing when something can. */
  private emptyText(notes: readonly MidiNote[]): string | undefined {
    const { source } = this.options;
    if (!source.rootFile) return "Open a score to see its music here.";
    if (!source.score) return "The score has no \\midi block, so there is nothing to play. Add MIDI in the transport.";
    if (source.score.tracks.every((track) => track.notes.length === 0)) return "The score has no notes to play.";
    if (notes.length === 0) return "Every track is hidden. Choose the tracks to show under Tracks.";
    return undefined;
  }

  private draw(): void {
    if (!this.shown) return;
    const notes = this.notes();
    const empty = this.emptyText(notes);
    this.empty.textContent = empty ?? "";
    this.empty.hidden = empty === undefined;
    this.canvas.hidden = empty !== undefined;
    if (empty !== undefined) return;
    const context = this.canvas.getContext?.("2d");
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    if (!context || width === 0 || height === 0) return;
    const ratio = window.devicePixelRatio || 1;
    if (this.canvas.width !== Math.round(width * ratio) || this.canvas.height !== Math.round(height * ratio)) {
      this.canvas.width = Math.round(width * ratio);
      this.canvas.height = Math.round(height * ratio);
    }
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    const t = this.options.source.position;
    if (this.drawing === "karaoke") this.drawKaraoke(context, width, height, notes, t);
    else this.drawKeys(context, width, height, notes, t);
  }

  private colourOf(track: number): string {
    const index = this.options.source.parts.findIndex((part) => part.track === track);
    return COLOURS[Math.max(0, index) % COLOURS.length];
  }

  private drawKeys(g: CanvasRenderingContext2D, width: number, height: number, notes: readonly MidiNote[], t: number): void {
    const { low, high } = keyRange(Math.min(...notes.map((n) => n.key)), Math.max(...notes.map((n) => n.key)));
    const whites: number[] = [];
    for (let key = low; key <= high; key += 1) if (!BLACK.has(key % 12)) whites.push(key);
    const keyWidth = width / whites.length;
    const keyboard = Math.min(Math.max(height * 0.22, 36), 90);
    const fall = height - keyboard;
    const xOf = (key: number): { x: number; w: number } => {
      if (!BLACK.has(key % 12)) return { x: whites.indexOf(key) * keyWidth, w: keyWidth };
      const left = whites.indexOf(key - 1);
      return { x: (left + 1) * keyWidth - keyWidth * 0.3, w: keyWidth * 0.6 };
    };
    const sounding = new Map<number, string>();
    for (const note of notes) {
      if (note.end < t || note.start > t + this.span) continue;
      const { x, w } = xOf(note.key);
      const bottom = fall - ((note.start - t) / this.span) * fall;
      const top = fall - ((note.end - t) / this.span) * fall;
      g.fillStyle = this.colourOf(note.track);
      g.globalAlpha = note.start <= t ? 1 : 0.8;
      g.fillRect(x + 1, Math.max(0, top), Math.max(1, w - 2), Math.max(2, Math.min(fall, bottom) - Math.max(0, top)));
      if (note.start <= t && t < note.end) sounding.set(note.key, this.colourOf(note.track));
    }
    g.globalAlpha = 1;
    for (const key of whites) {
      const { x, w } = xOf(key);
      g.fillStyle = sounding.get(key) ?? "#ffffff";
      g.fillRect(x, fall, w, keyboard);
      g.strokeStyle = "#8c8c8c";
      g.strokeRect(x + 0.5, fall + 0.5, w - 1, keyboard - 1);
      if (key % 12 === 0) {
        g.fillStyle = sounding.has(key) ? "#ffffff" : "#6b6b6b";
        g.font = "10px system-ui, sans-serif";
        g.fillText(`C${Math.floor(key / 12) - 1}`, x + 3, height - 5);
      }
    }
    for (let key = low; key <= high; key += 1) {
      if (!BLACK.has(key % 12)) continue;
      const { x, w } = xOf(key);
      g.fillStyle = sounding.get(key) ?? "#1f1f1f";
      g.fillRect(x, fall, w, keyboard * 0.62);
    }
  }

  /** The words to sing: the lyrics, else the note names of the first track shown. */
  private words(notes: readonly MidiNote[]): KaraokeSyllable[] {
    const { source } = this.options;
    const lyrics: readonly LyricSyllable[] = source.timing?.lyrics ?? [];
    if (lyrics.length > 0)
      return karaokeSyllables(lyrics).map((s) => ({ time: source.secondsOf(s.at, 0), text: s.text, joined: s.joined }));
    const first = notes[0]?.track;
    const melody = notes.filter((n) => n.track === first).sort((a, b) => a.start - b.start || b.key - a.key);
    return melody.filter((n, i) => i === 0 || n.start > melody[i - 1].start).map((n) => ({ time: n.start, text: NAMES[n.key % 12] }));
  }

  private drawKaraoke(g: CanvasRenderingContext2D, width: number, height: number, notes: readonly MidiNote[], t: number): void {
    const lines = karaokeLines(this.words(notes));
    if (lines.length === 0) return;
    let current = lines.findIndex((line, i) => (lines[i + 1]?.[0].time ?? Infinity) > t);
    if (current < 0) current = lines.length - 1;
    const size = Math.max(16, Math.min(height / 5, width / 18));
    const accent = getComputedStyle(this.stage).getPropertyValue("--accent").trim() || "#2f6fb0";
    const muted = "#8c8c8c";
    g.textBaseline = "middle";
    const drawLine = (index: number, y: number, scale: number) => {
      const line = lines[index];
      if (!line) return;
      g.font = `${Math.round(size * scale)}px system-ui, sans-serif`;
      const texts = line.map((w, i) => w.text + (i < line.length - 1 && !w.joined ? " " : ""));
      let x = (width - g.measureText(texts.join("")).width) / 2;
      line.forEach((word, i) => {
        const text = texts[i];
        const sung = index < current || (index === current && word.time <= t);
        g.fillStyle = sung ? accent : index === current ? getComputedStyle(this.stage).color || "#1f1f1f" : muted;
        g.fillText(text, x, y);
        x += g.measureText(text).width;
      });
    };
    drawLine(current, height * 0.42, 1);
    drawLine(current + 1, height * 0.42 + size * 1.5, 0.7);
  }
}
