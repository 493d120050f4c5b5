// The Parts fold under the preview: one row per part of the score's MIDI with its instrument, mute
// switch and volume, and one Reset. What the user sets is a playback setup, kept per score by the
// native side; only what differs from the score itself is kept.
import type { MidiFile } from "../../../common/web/midi";
import type { PlaybackPart, PlaybackSetup } from "../shell/bridge";

/** The 128 General MIDI programs, by program number. */
export const GM_PROGRAMS: readonly string[] = [
  "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano", "Electric Piano 1",
  "Electric Piano 2", "Harpsichord", "Clavinet", "Celesta", "Glockenspiel", "Music Box", "Vibraphone", "Marimba",
  "Xylophone", "Tubular Bells", "Dulcimer", "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
  "Reed Organ", "Accordion", "Harmonica", "Tango Accordion", "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)",
  "Electric Guitar (jazz)", "Electric Guitar (clean)", "Electric Guitar (muted)", "Overdriven Guitar",
  "Distortion Guitar", "Guitar Harmonics", "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)",
  "Fretless Bass", "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2", "Violin", "Viola", "Cello",
  "Contrabass", "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani", "String Ensemble 1",
  "String Ensemble 2", "Synth Strings 1", "Synth Strings 2", "Choir Aahs", "Voice Oohs", "Synth Voice",
  "Orchestra Hit", "Trumpet", "Trombone", "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass 1",
  "Synth Brass 2", "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bassoon",
  "Clarinet", "Piccolo", "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
  "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)", "Lead 5 (charang)",
  "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)", "Pad 1 (new age)", "Pad 2 (warm)",
  "Pad 3 (polysynth)", "Pad 4 (choir)", "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
  "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)", "FX 5 (brightness)", "FX 6 (goblins)",
  "FX 7 (echoes)", "FX 8 (sci-fi)", "Sitar", "Banjo", "Shamisen", "Koto", "Kalimba", "Bagpipe", "Fiddle", "Shanai",
  "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock", "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
  "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet", "Telephone Ring", "Helicopter", "Applause",
  "Gunshot",
];

export const DEFAULT_VOLUME = 100;
export const MAX_VOLUME = 200;
const DRUM_CHANNEL = 9;

/** A part of the score as the MIDI and the playback map describe it. */
export interface PartInfo {
  /** Its track chunk's place among the MIDI file's track chunks. */
  track: number;
  name: string;
  /** The program the score gives it. */
  program: number;
  /** Drums have no instrument to choose. */
  drums: boolean;
}

export interface StaffEntry {
  name: string;
  track: number;
}

/** The parts to list: every track that sounds, named by its staff, else by its MIDI instrument. */
export function partsOfMidi(midi: MidiFile, staves: readonly StaffEntry[]): PartInfo[] {
  const named = new Map(staves.filter((s) => s.name.trim() !== "").map((s) => [s.track, s.name.trim()]));
  const sounding = midi.tracks.filter((track) => track.notes.length > 0);
  return sounding.map((track, i) => {
    // LilyPond names a track after its context (":uniqueContext0"): nothing a reader would call it.
    const own = track.name && !track.name.startsWith(":") ? track.name : "";
    const instrument = track.instrument ? track.instrument[0].toUpperCase() + track.instrument.slice(1) : "";
    return {
      track: track.index,
      name: named.get(track.index) ?? (own || instrument || `Part ${i + 1}`),
      program: track.program ?? 0,
      drums: track.channels.length > 0 && track.channels.every((c) => c === DRUM_CHANNEL),
    };
  });
}

function isCount(value: unknown, max: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= max;
}

/** A part with only what may be kept: a program, muted when true, a volume other than the default. */
export function cleanPart(value: unknown): PlaybackPart {
  if (typeof value !== "object" || value === null) return {};
  const { program, muted, volume } = value as Record<string, unknown>;
  return {
    ...(isCount(program, 127) ? { program } : {}),
    ...(muted === true ? { muted } : {}),
    ...(isCount(volume, MAX_VOLUME) && volume !== DEFAULT_VOLUME ? { volume } : {}),
  };
}

/** The parts and start bar of a setup the native side kept; anything else in it is dropped. */
export function readSetup(value: unknown): { parts: Map<number, PlaybackPart>; startBar?: number } {
  const parts = new Map<number, PlaybackPart>();
  if (typeof value !== "object" || value === null) return { parts };
  const { parts: raw, startBar } = value as Record<string, unknown>;
  if (typeof raw === "object" && raw !== null) {
    for (const [key, part] of Object.entries(raw)) {
      if (!/^\+?\d{1,5}$/.test(key)) continue;
      const track = Number(key);
      const clean = cleanPart(part);
      if (track <= 0xffff && Object.keys(clean).length > 0) parts.set(track, clean);
    }
  }
  return { parts, ...(isCount(startBar, 99999) && startBar >= 1 ? { startBar } : {}) };
}

/** The setup to keep: per part only what differs from the score, and the start bar when set. */
export function setupToKeep(
  parts: ReadonlyMap<number, PlaybackPart>,
  startBar: number | undefined,
  scoreParts: readonly PartInfo[],
): PlaybackSetup {
  const own = new Map(scoreParts.map((p) => [p.track, p.program]));
  const kept: Record<string, PlaybackPart> = {};
  for (const track of [...parts.keys()].sort((a, b) => a - b)) {
    const part = cleanPart(parts.get(track));
    if (part.program !== undefined && part.program === own.get(track)) delete part.program;
    if (Object.keys(part).length > 0) kept[String(track)] = part;
  }
  return { parts: kept, ...(startBar !== undefined && startBar >= 1 ? { startBar } : {}) };
}

export interface PlaybackSetupViewOptions {
  /** The fold's element, `.playback-setup`. */
  panel: HTMLElement;
  /** A part's setting changed. */
  onPart: (track: number, part: PlaybackPart) => void;
  /** Every part back to the score's own, and the start mark gone. */
  onReset: () => void;
}

/** The fold's rows; it shows what it is given and reports what the user changes. */
export class PlaybackSetupView {
  private readonly rows = document.createElement("div");
  private readonly reset: HTMLButtonElement;

  constructor(private readonly options: PlaybackSetupViewOptions) {
    const { panel } = options;
    const head = document.createElement("div");
    head.className = "parts-head";
    const title = document.createElement("span");
    title.className = "parts-title";
    title.textContent = "Parts";
    this.reset = document.createElement("button");
    this.reset.type = "button";
    this.reset.className = "part-reset";
    this.reset.textContent = "Reset";
    this.reset.title = "Every part back to the score’s own instrument, unmuted, and playback from the beginning";
    this.reset.addEventListener("click", () => options.onReset());
    head.append(title, this.reset);
    this.rows.className = "parts";
    panel.replaceChildren(head, this.rows);
  }

  get shown(): boolean {
    return !this.options.panel.hidden;
  }

  setShown(shown: boolean): void {
    this.options.panel.hidden = !shown;
  }

  /** Draws one row per part with its current setting. */
  show(parts: readonly PartInfo[], settings: ReadonlyMap<number, PlaybackPart>): void {
    if (parts.length === 0) {
      const empty = document.createElement("div");
      empty.className = "parts-empty";
      empty.textContent = "The score has no parts to play yet.";
      this.rows.replaceChildren(empty);
      return;
    }
    this.rows.replaceChildren(...parts.map((part) => this.row(part, settings.get(part.track) ?? {})));
  }

  private row(part: PartInfo, setting: PlaybackPart): HTMLElement {
    const row = document.createElement("div");
    row.className = "part";
    row.dataset.track = String(part.track);
    const muted = setting.muted === true;
    row.classList.toggle("muted", muted);

    const name = document.createElement("span");
    name.className = "part-name";
    name.textContent = part.name;
    name.title = part.name;

    const select = document.createElement("select");
    select.setAttribute("aria-label", `Instrument of ${part.name}`);
    const program = setting.program ?? part.program;
    GM_PROGRAMS.forEach((label, i) => {
      const option = document.createElement("option");
      option.value = String(i);
      option.textContent = i === part.program ? `${label} (as written)` : label;
      select.append(option);
    });
    select.value = String(program);
    // Drums sound the same whatever the program.
    select.disabled = part.drums;
    select.addEventListener("change", () => {
      this.options.onPart(part.track, { ...setting, program: Number(select.value) });
    });

    const mute = document.createElement("button");
    mute.type = "button";
    mute.className = "part-mute";
    mute.textContent = "Mute";
    mute.setAttribute("aria-pressed", String(muted));
    mute.title = muted ? `Let ${part.name} be heard again` : `Play without ${part.name}`;
    mute.addEventListener("click", () => {
      const { muted: _, ...rest } = setting;
      this.options.onPart(part.track, muted ? rest : { ...rest, muted: true });
    });

    const volume = document.createElement("input");
    volume.type = "range";
    volume.className = "part-volume";
    volume.min = "0";
    volume.max = String(MAX_VOLUME);
    volume.step = "5";
    volume.value = String(setting.volume ?? DEFAULT_VOLUME);
    volume.setAttribute("aria-label", `Volume of ${part.name}`);
    volume.title = `${volume.value} %`;
    volume.addEventListener("change", () => {
      this.options.onPart(part.track, { ...setting, volume: Number(volume.value) });
    });

    row.append(name, select, mute, volume);
    return row;
  }
}
