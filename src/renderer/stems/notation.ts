// Turns what the transcription tool heard in a stem into the text of a LilyPond score: pitch
// spelling in the song's key, \relative octaves, notes and rests cut at beats and bar lines, and
// the tempo lines that keep the score's MIDI in time with the stem. Pure and deterministic.

export interface Key {
  tonic: number;
  mode: "major" | "minor";
}

/** A note: start and length in sixteenths from bar 1's first beat, MIDI pitches (several: a chord). */
export type TranscribedNote = [number, number, number[]];
/** A sung syllable: start in sixteenths, text, whether it goes on into the next syllable. */
export type TranscribedWord = [number, string, boolean];

export interface Transcription {
  notes: TranscribedNote[];
  key: Key;
  bpm: number;
  beatsPerBar: number;
  bars: number;
  pickup: number;
  barOne: number;
  seconds: number;
  steady: boolean;
  barTimes?: number[];
  words?: TranscribedWord[];
  warnings?: string[];
}

export interface Spelled {
  step: number;
  alter: number;
  octave: number;
}

const STEP_PITCHES = [0, 2, 4, 5, 7, 9, 11];
const STEP_NAMES = ["c", "d", "e", "f", "g", "a", "b"];

// The scale degree of each semitone above the tonic; a chromatic note takes the degree it most
// often alters in that mode.
const DEGREES: Record<Key["mode"], number[]> = {
  major: [0, 0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6],
  minor: [0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6],
};

// [step, alter] of each tonic pitch class: the key with fewer accidentals.
const TONICS: Record<Key["mode"], [number, number][]> = {
  major: [[0, 0], [1, -1], [1, 0], [2, -1], [2, 0], [3, 0], [3, 1], [4, 0], [5, -1], [5, 0], [6, -1], [6, 0]],
  minor: [[0, 0], [0, 1], [1, 0], [2, -1], [2, 0], [3, 0], [3, 1], [4, 0], [4, 1], [5, 0], [6, -1], [6, 0]],
};

/** Sixteenths → LilyPond duration, longest first. */
const DURATIONS: [number, string][] = [
  [16, "1"], [12, "2."], [8, "2"], [6, "4."], [4, "4"], [3, "8."], [2, "8"], [1, "16"],
];
const DURATION_TEXT = new Map(DURATIONS);

export const DRUM_NAMES: Record<number, string> = {
  35: "bda", 36: "bd", 38: "sn", 40: "sne", 42: "hh", 44: "hhp", 46: "hho", 49: "cymc", 51: "cymr",
};

export type Staff = "voice" | "drums" | "single" | "piano";

export interface StemInstrument {
  staff: Staff;
  variable: string;
  clef?: string;
  relative?: string;
  midi?: string;
  clefWords: string;
  soundWords: string;
  hard: boolean;
}

const PIANO: StemInstrument = {
  staff: "piano", variable: "upper", clef: "treble", relative: "c'", midi: "acoustic grand",
  clefWords: "Two piano staves", soundWords: "piano", hard: true,
};

export const STEM_INSTRUMENTS: Record<string, StemInstrument> = {
  vocals: {
    staff: "voice", variable: "melody", clef: "treble", relative: "c'", midi: "voice oohs",
    clefWords: "Treble clef with words", soundWords: "voice", hard: false,
  },
  drums: { staff: "drums", variable: "kit", clefWords: "Drum staff", soundWords: "drum kit", hard: false },
  bass: {
    staff: "single", variable: "bass", clef: "bass_8", relative: "c,", midi: "electric bass (finger)",
    clefWords: "Bass clef", soundWords: "electric bass", hard: false,
  },
  guitar: {
    staff: "single", variable: "guitar", clef: "treble_8", relative: "c", midi: "electric guitar (clean)",
    clefWords: "Guitar clef", soundWords: "clean electric guitar", hard: true,
  },
  piano: { ...PIANO, soundWords: "grand piano" },
  other: {
    staff: "single", variable: "music", clef: "treble", relative: "c'", midi: "string ensemble 1",
    clefWords: "Treble clef", soundWords: "strings", hard: true,
  },
  instrumental: PIANO,
};

function instrumentOf(stem: string): StemInstrument {
  return Object.hasOwn(STEM_INSTRUMENTS, stem) ? STEM_INSTRUMENTS[stem] : PIANO;
}

export const EMPTY_BARS = "R1*4 |";
export const MIDDLE_C = 60;

function mod(a: number, n: number): number {
  return ((a % n) + n) % n;
}

// ---- Pitches

export function spell(pitch: number, key: Key): Spelled {
  const t = mod(key.tonic, 12);
  const [tonicStep] = TONICS[key.mode][t];
  const step = (tonicStep + DEGREES[key.mode][mod(pitch - t, 12)]) % 7;
  const natural = STEP_PITCHES[step];
  const alter = mod(mod(pitch, 12) - natural + 18, 12) - 6;
  return { step, alter, octave: (pitch - alter - natural) / 12 - 1 };
}

export function noteName(step: number, alter: number): string {
  const letter = STEP_NAMES[step];
  if (alter > 0) return letter + "is".repeat(alter);
  if (alter < 0) {
    const first = letter === "e" || letter === "a" ? `${letter}s` : `${letter}es`;
    return first + "es".repeat(-alter - 1);
  }
  return letter;
}

function tonicOf(key: Key): [number, number] {
  return TONICS[key.mode][mod(key.tonic, 12)];
}

export function keyCommand(key: Key): string {
  const [step, alter] = tonicOf(key);
  return `\\key ${noteName(step, alter)} \\${key.mode}`;
}

export function keyWords(key: Key): string {
  const [step, alter] = tonicOf(key);
  const sign = alter > 0 ? "♯" : alter < 0 ? "♭" : "";
  return `${STEP_NAMES[step].toUpperCase()}${sign} ${key.mode}`;
}

/** Writes pitches in \relative: each note the nearest of its step to the one before. */
export class RelativeWriter {
  // The f below middle C: \relative without a start pitch reads the first note as absolute.
  private reference = 24;

  constructor(private readonly key: Key) {}

  write(pitches: number[]): string {
    if (pitches.length === 1) return this.note(pitches[0]);
    const words = pitches.map((pitch) => this.note(pitch));
    // The next note is relative to the chord's first note.
    if (pitches.length > 0) this.reference = this.indexOf(pitches[0]);
    return `<${words.join(" ")}>`;
  }

  private indexOf(pitch: number): number {
    const { step, octave } = spell(pitch, this.key);
    return octave * 7 + step;
  }

  private note(pitch: number): string {
    const { step, alter, octave } = spell(pitch, this.key);
    const index = octave * 7 + step;
    const distance = index - this.reference;
    const nearest = mod(mod(distance, 7) + 10, 7) - 3;
    const octaves = (distance - nearest) / 7;
    this.reference = index;
    return noteName(step, alter) + (octaves > 0 ? "'".repeat(octaves) : ",".repeat(-octaves));
  }
}

// ---- Durations and bars

function mayStart(length: number, at: number, rest: boolean): boolean {
  if (rest) return at % length === 0;
  switch (length) {
    case 16:
      return at === 0;
    case 12:
    case 8:
      return at % 4 === 0;
    case 6:
    case 4:
      return at % 2 === 0;
    case 3:
      return at % 4 <= 1;
    case 2:
      return at % 2 === 0 || at % 4 === 1;
    default:
      return true;
  }
}

const NOTE_LENGTHS = [16, 12, 8, 6, 4, 3, 2, 1];
const REST_LENGTHS = [8, 4, 2, 1];

/** The written lengths of a note or rest from `at` in a bar of `bar` sixteenths. */
export function pieces(at: number, length: number, bar: number, rest: boolean): number[] {
  const out: number[] = [];
  let position = at;
  let left = length;
  while (left > 0) {
    const fits = (rest ? REST_LENGTHS : NOTE_LENGTHS).find(
      (d) => d <= left && position + d <= bar && mayStart(d, position, rest),
    );
    const piece = fits ?? 1;
    out.push(piece);
    position += piece;
    left -= piece;
  }
  return out;
}

export interface Layout {
  pickup: number;
  bars: number;
  beatsPerBar: number;
}

export interface VoiceText {
  pickup?: string;
  bars: string[];
  /** The start of every note written, in order. */
  sung: number[];
}

type PitchWriter = (pitches: number[]) => string;

function wholeBarRest(beats: number): string {
  if (beats === 4) return "R1";
  const duration = DURATION_TEXT.get(beats * 4);
  return duration ? `R${duration}` : `R4*${beats}`;
}

interface Segment {
  from: number;
  to: number;
  pitches?: number[];
}

export function voice(notes: TranscribedNote[], layout: Layout, write: PitchWriter): VoiceText {
  const bar = layout.beatsPerBar * 4;
  const start = -layout.pickup;
  const end = layout.bars * bar;
  const kept = notes.filter(([, length, pitches]) => length > 0 && pitches.length > 0);
  kept.sort((a, b) => a[0] - b[0]);

  const segments: Segment[] = [];
  const sung: number[] = [];
  let now = start;
  kept.forEach(([at, length, pitches], i) => {
    const next = i + 1 < kept.length ? kept[i + 1][0] : Infinity;
    const from = Math.max(at, now);
    const to = Math.min(at + length, next, end);
    if (to <= from) return;
    if (from > now) segments.push({ from: now, to: from });
    segments.push({ from, to, pitches });
    sung.push(at);
    now = to;
  });
  if (now < end) segments.push({ from: now, to: end });

  const words = new Map<number, string[]>();
  const empty = new Set<number>();
  const wordsOf = (n: number): string[] => {
    let list = words.get(n);
    if (!list) words.set(n, (list = []));
    return list;
  };
  for (const segment of segments) {
    let position = segment.from;
    while (position < segment.to) {
      const number = Math.floor(position / bar);
      const offset = position - number * bar;
      const spanEnd = Math.min(segment.to, (number + 1) * bar);
      const length = spanEnd - position;
      if (!segment.pitches) {
        if (offset === 0 && length === bar && number >= 0) empty.add(number);
        else for (const piece of pieces(offset, length, bar, true)) wordsOf(number).push(`r${DURATION_TEXT.get(piece)}`);
      } else {
        const parts = pieces(offset, length, bar, false);
        parts.forEach((piece, i) => {
          const tied = i + 1 < parts.length || spanEnd < segment.to;
          wordsOf(number).push(`${write(segment.pitches as number[])}${DURATION_TEXT.get(piece)}${tied ? "~" : ""}`);
        });
      }
      position = spanEnd;
    }
  }

  const rest = wholeBarRest(layout.beatsPerBar);
  const lines: string[] = [];
  for (let n = 0; n < layout.bars; ) {
    let last = n;
    let line: string;
    if (empty.has(n) && !words.has(n)) {
      while (last + 1 < layout.bars && empty.has(last + 1) && !words.has(last + 1)) last += 1;
      const count = last - n + 1;
      line = `${rest}${count > 1 ? `*${count}` : ""} |`;
    } else {
      line = `${(words.get(n) ?? []).join(" ")} |`;
    }
    if (n % 4 === 0) line += ` % ${n + 1}${last > n ? `–${last + 1}` : ""}`;
    lines.push(line);
    n = last + 1;
  }

  const result: VoiceText = { bars: lines, sung };
  if (layout.pickup > 0) {
    const before = [...words.keys()].filter((n) => n < 0).sort((a, b) => a - b);
    result.pickup = before.flatMap((n) => words.get(n) ?? []).join(" ");
  }
  return result;
}

export function partial(sixteenths: number): string {
  const duration = DURATION_TEXT.get(sixteenths);
  return `\\partial ${duration ?? `16*${sixteenths}`}`;
}

export function drums(pitches: number[]): string {
  const names = pitches.map((pitch) => DRUM_NAMES[pitch] ?? "sn");
  return names.length === 1 ? names[0] : `<${names.join(" ")}>`;
}

/** A hidden tempo in 64th notes (2.24 takes whole numbers only) that makes the pickup last `seconds`. */
export function pickupTempo(sixteenths: number, seconds: number): string {
  return `\\once \\omit Score.MetronomeMark \\tempo 64 = ${Math.max(1, Math.round((240 * sixteenths) / seconds))}`;
}

/** A tempo in 64th notes per minute; a tempo that cannot be read, or no song has, keeps `fallback` quarters a minute. */
function sixtyFourths(value: number, fallback: number): number {
  return Number.isFinite(value) && value > 0 && value <= 16 * SONG_LIMITS.bpm
    ? Math.max(1, Math.round(value))
    : Math.max(1, Math.round(16 * fallback));
}

function songTempo(t: Transcription): string[] | undefined {
  if (t.steady || !t.barTimes || t.barTimes.length !== t.bars + 1) return undefined;
  const times = t.barTimes;
  const spacer = t.beatsPerBar === 4 ? "s1" : `s4*${t.beatsPerBar}`;
  const groups: string[] = [];
  for (let i = 1; i <= t.bars; i += 1) {
    const n = sixtyFourths((960 * t.beatsPerBar) / (times[i] - times[i - 1]), t.bpm);
    groups.push(`\\tempo 64 = ${n} ${spacer} |`);
  }
  const lines = ["% The stem’s tempo bar by bar, so the MIDI keeps time with it.", "songTempo = {", "  \\omit Score.MetronomeMark"];
  if (t.pickup > 0) lines.push(`  s16*${t.pickup}`);
  for (let i = 0; i < groups.length; i += 4) lines.push(`  ${groups.slice(i, i + 4).join(" ")}`);
  lines.push("}", "");
  return lines;
}

// ---- Titles and words

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function cleanWords(text: string): string {
  return text.replace(/_+/g, " ").replace(/\s+/g, " ").trim();
}

const TITLE_SEPARATORS = [" - ", " – ", " — ", "_-_"];

export function songTitle(name: string): { title: string; artist?: string } {
  const lower = name === name.toLowerCase();
  for (let at = 0; at < name.length; at += 1) {
    const separator = TITLE_SEPARATORS.find((s) => name.startsWith(s, at));
    if (!separator) continue;
    let artist = cleanWords(name.slice(0, at));
    let title = cleanWords(name.slice(at + separator.length));
    if (!artist || !title) continue;
    if (separator === "_-_") artist = cleanWords(artist.replace(/-/g, " "));
    if (lower) {
      artist = artist.split(" ").map(capitalised).join(" ");
      title = capitalised(title);
    }
    return { title, artist };
  }
  const title = cleanWords(name) || name;
  return { title: lower ? capitalised(title) : title };
}

// Line and paragraph separators are line breaks too: LilyPond aborts on them inside a string.
const LINE_BREAKS = /[\r\n\u2028\u2029]+/g;

/** A text as a LilyPond string in double quotes. */
export function lilyString(text: string): string {
  return `"${text.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(LINE_BREAKS, " ")}"`;
}

function syllable(text: string): string {
  const joined = text.replace(/ /g, "_");
  const bare = /^[\p{L}'’][\p{L}'’.,!?;:_-]*$/u.test(joined) && !joined.endsWith("-");
  return bare ? joined : lilyString(joined);
}

function wordLines(words: TranscribedWord[], sung: number[], bar: number): string[] {
  const byStart = new Map<number, TranscribedWord>();
  for (const word of words) if (!byStart.has(word[0])) byStart.set(word[0], word);
  let last = -1;
  sung.forEach((at, i) => {
    if (byStart.has(at)) last = i;
  });
  const bars = new Map<number, string[]>();
  for (let i = 0; i <= last; i += 1) {
    const word = byStart.get(sung[i]);
    const number = Math.floor(sung[i] / bar);
    const text = word ? `${syllable(word[1])}${word[2] ? " --" : ""}` : "_";
    const list = bars.get(number);
    if (list) list.push(text);
    else bars.set(number, [text]);
  }
  return [...bars.values()].map((list) => `  ${list.join(" ")}`);
}

function transcribedClef(stem: string, instrument: StemInstrument, t: Transcription): string | undefined {
  const pitches = t.notes.filter(([, length]) => length > 0).flatMap(([, , p]) => p).sort((a, b) => a - b);
  if (pitches.length === 0) return instrument.clef;
  const median = pitches[Math.floor(pitches.length / 2)];
  if (instrument.staff === "voice") return median < 57 ? "treble_8" : "treble";
  if (stem === "other" || !Object.hasOwn(STEM_INSTRUMENTS, stem)) return median < 55 ? "bass" : "treble";
  return instrument.clef;
}

// ---- The score

export interface StemScoreRequest {
  stem: string;
  title: string;
  file: string;
  song: string;
  backing?: string;
  transcription?: Transcription;
}

export interface StemScore {
  name: string;
  text: string;
  hint: string;
  hard: boolean;
}

function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1].replace(LINE_BREAKS, " ");
}

interface MusicOptions {
  variable: string;
  mode: string;
  clef?: string;
  notes: TranscribedNote[];
  timing: boolean;
  drums: boolean;
}

function musicVariable(o: MusicOptions, t: Transcription | undefined, tempo: string[] | undefined): string[] {
  if (!t) {
    const lines = [`${o.variable} = ${o.mode} {`];
    if (o.clef) lines.push(`  \\clef "${o.clef}"`, "  \\key c \\major");
    lines.push("  \\time 4/4", `  ${EMPTY_BARS}`, "}", "");
    return lines;
  }
  const lines = [o.drums ? `${o.variable} = \\drummode {` : `${o.variable} = \\relative {`];
  if (o.clef) lines.push(`  \\clef "${o.clef}"`);
  if (!o.drums) lines.push(`  ${keyCommand(t.key)}`);
  lines.push(`  \\time ${t.beatsPerBar}/4`, "  \\compressEmptyMeasures");
  const bpm = Math.max(1, Math.round(t.bpm));
  if (o.timing) {
    if (tempo) {
      lines.push(`  % The song's tempo drifts around ♩ = ${bpm}: songTempo has the MIDI follow the stem bar by bar.`);
    } else if (!t.steady) {
      lines.push(`  % The song's tempo drifts: the MIDI keeps ♩ = ${bpm} and drifts from the stem.`);
    } else if (bpm !== t.bpm && t.bpm > 0) {
      const drift = Math.abs((t.seconds / (60 / t.bpm)) * (60 / bpm - 60 / t.bpm));
      lines.push(`  % The stem's tempo is ♩ = ${Math.round(t.bpm * 100) / 100}: the MIDI's ${bpm} is ${drift.toFixed(1)} s off it by the end.`);
    }
  }
  const write: PitchWriter = o.drums ? drums : ((writer) => (p: number[]) => writer.write(p))(new RelativeWriter(t.key));
  const text = voice(o.notes, t, write);
  if (t.pickup > 0) {
    lines.push(`  ${partial(t.pickup)}`);
    if (o.timing) {
      // A stem that starts on bar 1 leaves no time for the pickup: it then keeps the song's tempo,
      // as it does when the time left would need a tempo no song has.
      const seconds = t.barOne > 0 && (t.pickup * 15) / t.barOne <= SONG_LIMITS.bpm ? t.barOne : (t.pickup * 15) / bpm;
      lines.push(
        "  % The MIDI keeps time with the stem: this bar lasts as long as the stem",
        "  % plays before bar 1.",
        `  ${pickupTempo(t.pickup, seconds)}`,
      );
    }
    lines.push(`  ${text.pickup ?? ""} |`);
  }
  if (o.timing && !tempo) lines.push(`  \\tempo 4 = ${bpm}`);
  for (const line of text.bars) lines.push(`  ${line}`);
  lines.push('  \\bar "|."', "}", "");
  return lines;
}

function notesOf(t: Transcription | undefined, keep: (pitch: number) => boolean): TranscribedNote[] {
  if (!t) return [];
  return t.notes.map(([at, length, pitches]): TranscribedNote => [at, length, pitches.filter(keep)]);
}

export function stemScore(request: StemScoreRequest): StemScore {
  const { stem, title, transcription: t } = request;
  const name = stem.replace(/[^A-Za-z0-9 _-]/g, "").replace(/^[ -]+/, "") || "stem";
  const instrument = instrumentOf(stem);
  const label = lilyString(title);
  const heading = songTitle(request.song);
  const tempo = t && songTempo(t);

  const lines = ['\\version "2.24.0"', "", `% Stem: ${fileName(request.file)}`];
  if (request.backing) lines.push(`% Backing: ${fileName(request.backing)}`);
  if (t) {
    lines.push(
      `% Transcribed from the stem by Stavel Studio: ♩ = ${Math.round(t.bpm)}, ${t.beatsPerBar}/4, ${keyWords(t.key)}, ${t.bars} bars.`,
      instrument.hard
        ? "% A rough draft of its chords: check them by ear, the stem plays under the preview."
        : "% Check it by ear: the stem plays under the preview, alone or with the score.",
    );
  } else {
    lines.push("% Write the part by ear: the stem plays under the preview, alone or with the score.");
  }
  lines.push("", "\\header {", `  title = ${lilyString(heading.title)}`);
  if (heading.artist) lines.push(`  subtitle = ${lilyString(heading.artist)}`);
  lines.push(`  instrument = ${label}`, "}", "");

  const { variable } = instrument;
  const reference = tempo ? `<< \\${variable} \\songTempo >>` : `\\${variable}`;
  const clef = t ? transcribedClef(stem, instrument, t) : instrument.clef;
  const all = notesOf(t, () => true);
  const midi = `midiInstrument = "${instrument.midi ?? ""}"`;
  const body: string[] = [];
  switch (instrument.staff) {
    case "voice": {
      lines.push(...musicVariable({ variable, mode: `\\relative ${instrument.relative}`, clef, notes: all, timing: true, drums: false }, t, tempo));
      const sung = t ? voice(all, t, () => "").sung : [];
      const words = t?.words && t.words.length > 0 ? wordLines(t.words, sung, t.beatsPerBar * 4) : undefined;
      lines.push("words = \\lyricmode {", ...(words ?? []), "}", "");
      body.push(
        "\\score {",
        "  <<",
        "    \\new Staff \\with {",
        `      instrumentName = ${label}`,
        `      ${midi}`,
        `    } \\new Voice = "${variable}" { ${reference} }`,
      );
      const lyrics = `\\new Lyrics \\lyricsto "${variable}" { \\words }`;
      if (words) {
        body.push("    % The words as Stavel Studio heard them, a syllable a note: check them by ear.", `    ${lyrics}`);
      } else {
        body.push(
          t
            ? "    % The words: write them in \\words, then take the % off the next line."
            : "    % The words: take the % off the next line once the tune has notes.",
          `    % ${lyrics}`,
        );
      }
      body.push("  >>");
      break;
    }
    case "drums":
      lines.push(...musicVariable({ variable, mode: "\\drummode", notes: all, timing: true, drums: true }, t, tempo));
      body.push("\\score {", `  \\new DrumStaff \\with { instrumentName = ${label} } ${reference}`);
      break;
    case "piano":
      lines.push(
        ...musicVariable({ variable, mode: "\\relative c'", clef: "treble", notes: notesOf(t, (p) => p >= MIDDLE_C), timing: true, drums: false }, t, tempo),
        ...musicVariable({ variable: "lower", mode: "\\relative c", clef: "bass", notes: notesOf(t, (p) => p < MIDDLE_C), timing: false, drums: false }, t, tempo),
      );
      body.push(
        "\\score {",
        "  \\new PianoStaff \\with {",
        `    instrumentName = ${label}`,
        `    ${midi}`,
        "  } <<",
        `    \\new Staff = "upper" ${reference}`,
        '    \\new Staff = "lower" \\lower',
        "  >>",
      );
      break;
    case "single":
      lines.push(...musicVariable({ variable, mode: `\\relative ${instrument.relative}`, clef, notes: all, timing: true, drums: false }, t, tempo));
      body.push("\\score {", "  \\new Staff \\with {", `    instrumentName = ${label}`, `    ${midi}`, `  } ${reference}`);
      break;
  }
  if (tempo) lines.push(...tempo);
  lines.push(...body, "  \\layout { }", "  \\midi { }", "}", "");

  const lowerTitle = title.toLowerCase();
  const what =
    instrument.staff === "drums"
      ? "Kick, snare and hi-hat of the drums"
      : instrument.hard
        ? `A rough draft of the ${lowerTitle}’s chords`
        : instrument.staff === "voice"
          ? `The ${lowerTitle}’ tune and words`
          : `The ${lowerTitle}’s notes`;
  const clefWords = instrument.clefWords.charAt(0).toLowerCase() + instrument.clefWords.slice(1);
  const hint = `${what}, transcribed from the stem with the song’s tempo, key and bars: ${clefWords}, ${instrument.soundWords} sound. Saved as ${name}.ly beside the stems; the stem plays under the preview.`;
  return { name, text: lines.join("\n"), hint, hard: instrument.hard };
}

// ---- The recording lines

export type RecordingLabel = "Stem" | "Backing" | "Music";

/** The file a score's "% {label}:" line names, or nothing; only a plain name in the score's folder counts. */
export function recordingOfScore(text: string, label: RecordingLabel): string | undefined {
  const match = new RegExp(`^%[ \\t]*${label}:[ \\t]*(.*)$`, "m").exec(text);
  if (!match) return undefined;
  const name = match[1].replace(/[ \t\r]+$/, "");
  if (!name || /[/\\]/.test(name) || name === "." || name === "..") return undefined;
  return name;
}

export function stemOfScore(text: string): string | undefined {
  return recordingOfScore(text, "Stem");
}

export function backingOfScore(text: string): string | undefined {
  return recordingOfScore(text, "Backing");
}

export function musicOfScore(text: string): string | undefined {
  return recordingOfScore(text, "Music");
}

// ---- Reading the tool's answer

/** The most of each number in a transcription that any song has; a transcription beyond one is refused. */
export const SONG_LIMITS = {
  bars: 10_000, // three hours at ♩ = 200 in 4/4 is 9,000 bars
  beatsPerBar: 32,
  bpm: 1_000,
  notes: 200_000,
  words: 200_000,
  seconds: 86_400, // the stem's length and the times of its bars
  sixteenths: 10_000 * 32 * 4, // a note's start and length
} as const;

function refuseBeyond(what: string, value: number, limit: number): void {
  if (Math.abs(value) > limit) throw new Error(`The transcription's ${what} (${value}) is more than any song has: at most ${limit}.`);
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function wholeOr(value: unknown, fallback: number, least: number): number {
  return Math.max(least, Math.round(numberOr(value, fallback)));
}

/**
 * The tool's transcription with every field the score needs, read leniently: a note or word that is
 * not of the right shape is left out, a missing number takes a harmless value; a number no song has
 * (SONG_LIMITS) is refused with one sentence.
 */
export function readTranscription(value: unknown): Transcription {
  const raw = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const list = (key: string): unknown[] => (Array.isArray(raw[key]) ? (raw[key] as unknown[]) : []);
  refuseBeyond("number of notes", list("notes").length, SONG_LIMITS.notes);
  refuseBeyond("number of words", list("words").length, SONG_LIMITS.words);
  const notes: TranscribedNote[] = [];
  for (const note of list("notes")) {
    if (!Array.isArray(note) || note.length < 3 || !Array.isArray(note[2])) continue;
    const [at, length, pitches] = note as [unknown, unknown, unknown[]];
    if (typeof at !== "number" || typeof length !== "number") continue;
    refuseBeyond("note start in sixteenths", at, SONG_LIMITS.sixteenths);
    refuseBeyond("note length in sixteenths", length, SONG_LIMITS.sixteenths);
    const heard = pitches.filter((p): p is number => typeof p === "number" && Number.isInteger(p) && p >= 0 && p <= 127);
    notes.push([Math.round(at), Math.round(length), heard]);
  }
  const words: TranscribedWord[] = [];
  for (const word of list("words")) {
    if (!Array.isArray(word) || typeof word[0] !== "number") continue;
    refuseBeyond("word start in sixteenths", word[0], SONG_LIMITS.sixteenths);
    words.push([Math.round(word[0]), typeof word[1] === "string" ? word[1] : "", word[2] === true]);
  }
  const key = typeof raw.key === "object" && raw.key !== null ? (raw.key as Record<string, unknown>) : {};
  const bars = wholeOr(raw.bars, 0, 0);
  const times = list("barTimes").filter((t): t is number => typeof t === "number" && Number.isFinite(t));
  for (const time of times) refuseBeyond("bar time in seconds", time, SONG_LIMITS.seconds);
  const warnings = list("warnings").filter((w): w is string => typeof w === "string");
  const t: Transcription = {
    notes,
    key: { tonic: wholeOr(key.tonic, 0, -Infinity), mode: key.mode === "minor" ? "minor" : "major" },
    bpm: numberOr(raw.bpm, 120) > 0 ? numberOr(raw.bpm, 120) : 120,
    beatsPerBar: wholeOr(raw.beatsPerBar, 4, 1),
    bars,
    pickup: wholeOr(raw.pickup, 0, 0),
    barOne: numberOr(raw.barOne, 0),
    seconds: numberOr(raw.seconds, 0),
    steady: raw.steady !== false,
  };
  refuseBeyond("number of bars", t.bars, SONG_LIMITS.bars);
  refuseBeyond("number of beats in a bar", t.beatsPerBar, SONG_LIMITS.beatsPerBar);
  refuseBeyond("tempo", t.bpm, SONG_LIMITS.bpm);
  refuseBeyond("pickup in sixteenths", t.pickup, 4 * t.beatsPerBar);
  refuseBeyond("length in seconds", t.seconds, SONG_LIMITS.seconds);
  refuseBeyond("time of bar 1 in seconds", t.barOne, SONG_LIMITS.seconds);
  if (Array.isArray(raw.barTimes) && times.length === raw.barTimes.length) t.barTimes = times;
  if (Array.isArray(raw.words)) t.words = words;
  if (Array.isArray(raw.warnings)) t.warnings = warnings;
  return t;
}
