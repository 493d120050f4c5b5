// The page half of the playback benchmark, run by bench/playback.cpp in a real WebKit window: the
// score player plays a generated two-minute score through the SoundFont synthesizer, and every
// animation frame compares the playhead's position with what the audio clock says is being heard.
// It measures and reports; it asserts nothing.
import type { CompileEvent } from "../src/renderer/shell/bridge";
import { ScorePlayer } from "../src/renderer/playback/player";

interface Pass {
  busy: boolean;
  seconds: number;
  frames: number;
  /** The playhead against the audio clock, in ms: how it moved away over the run, and its worst lag. */
  driftMs: number;
  worstLagMs: number;
  /** How far the audio clock moved from the wall clock over the run, in ms. */
  clockDriftMs: number;
  /** The longest gap between two animation frames, in ms. */
  worstFrameMs: number;
  /** From pressing play to the synthesizer's first sound, in ms, and the output's latency after it. */
  firstSoundMs: number | undefined;
  latencyMs: number;
  sound: string | undefined;
}

/** The host's message handler, which prints the results and ends the run. */
function report(result: object): void {
  const handlers = (window as unknown as { webkit?: { messageHandlers?: Record<string, { postMessage(m: string): void }> } })
    .webkit?.messageHandlers;
  handlers?.bench?.postMessage(JSON.stringify(result));
}

const params = new URLSearchParams(location.search);
const SECONDS = Number(params.get("seconds")) || 120;
const PASSES = (params.get("passes") ?? "idle,busy").split(",");

// The player makes its own audio context; the benchmark keeps a hold of it to read the clock.
const contexts: AudioContext[] = [];
const Audio = window.AudioContext;
window.AudioContext = class extends Audio {
  constructor(options?: AudioContextOptions) {
    super(options);
    contexts.push(this);
  }
};

function variableLength(value: number): number[] {
  const bytes = [value & 0x7f];
  for (let rest = value >> 7; rest > 0; rest >>= 7) bytes.unshift((rest & 0x7f) | 0x80);
  return bytes;
}

function chunk(tag: string, body: number[]): number[] {
  const length = body.length;
  return [...[...tag].map((c) => c.charCodeAt(0)), length >>> 24, (length >> 16) & 255, (length >> 8) & 255, length & 255, ...body];
}

/** A standard MIDI file of `seconds` at 120 beats a minute: a melody in eighths over whole-note chords. */
export function benchScore(seconds: number): Uint8Array {
  const division = 384;
  const beats = Math.ceil(seconds * 2);
  const conductor = [0, 0xff, 0x51, 3, 0x07, 0xa1, 0x20, ...variableLength(beats * division), 0xff, 0x2f, 0];
  const melody: number[] = [0, 0xc0, 73];
  const scale = [72, 74, 76, 77, 79, 77, 76, 74];
  for (let i = 0; i < beats * 2; i += 1) {
    melody.push(0, 0x90, scale[i % scale.length], 90, ...variableLength(division / 2), 0x80, scale[i % scale.length], 0);
  }
  melody.push(0, 0xff, 0x2f, 0);
  const chords: number[] = [0, 0xc1, 0];
  for (let bar = 0; bar < beats / 4; bar += 1) {
    const root = [48, 53, 55, 48][bar % 4];
    chords.push(0, 0x91, root, 70, 0, 0x91, root + 4, 70, 0, 0x91, root + 7, 70);
    chords.push(...variableLength(division * 4), 0x81, root, 0, 0, 0x81, root + 4, 0, 0, 0x81, root + 7, 0);
  }
  chords.push(0, 0xff, 0x2f, 0);
  const header = chunk("MThd", [0, 1, 0, 3, division >> 8, division & 255]);
  return new Uint8Array([...header, ...chunk("MTrk", conductor), ...chunk("MTrk", melody), ...chunk("MTrk", chords)]);
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

/** The least-squares line through points: value = a + b × at. */
function line(points: readonly { at: number; value: number }[]): { a: number; b: number } {
  const n = points.length;
  const mx = points.reduce((sum, p) => sum + p.at, 0) / n;
  const my = points.reduce((sum, p) => sum + p.value, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (const p of points) {
    sxx += (p.at - mx) ** 2;
    sxy += (p.at - mx) * (p.value - my);
  }
  const b = sxx > 0 ? sxy / sxx : 1;
  return { a: my - b * mx, b };
}

async function run(): Promise<Pass[]> {
  const transport = document.createElement("div");
  const panel = document.createElement("div");
  const body = document.createElement("div");
  document.body.append(transport, panel, body);
  const player = new ScorePlayer({
    transport,
    preview: { pageElements: [], sourceLinks: new Map() },
    body,
    panel,
    onError: (text) => console.warn(text),
    onAddMidi: () => undefined,
    loadSetup: async () => undefined,
    saveSetup: async () => undefined,
    exportMidi: async () => undefined,
    onExported: () => undefined,
    onPiano: () => undefined,
    onPlayback: () => undefined,
    sound: { workletUrl: "synth.worklet.js", soundFont: async () => "bank.sf2" },
  });
  const midiData = benchScore(SECONDS);
  const event = {
    kind: "finished",
    outcome: { state: "ok", rootFile: "/bench/score.ly", diagnostics: [], errorCount: 0, warningCount: 0, pages: [], svg: [], midi: [], midiData, durationMs: 0 },
  } as unknown as CompileEvent;
  player.showScore("/bench/score.ly");
  player.compiled(event);

  /** Presses play and waits for the first sound; the ms between, or nothing within 10 s. */
  const press = async (): Promise<number | undefined> => {
    transport.dataset.heard = "false";
    const pressed = performance.now();
    player.toggle();
    for (let waited = 0; waited < 10_000; waited += 1) {
      if (transport.dataset.heard === "true") return performance.now() - pressed;
      await sleep(1);
    }
    return undefined;
  };

  const passes: Pass[] = [];
  for (const kind of PASSES) {
    const busy = kind === "busy";
    // A warm start: the bank is loaded by the first press, as it is by the time a reader presses play.
    await press();
    player.stop();
    await sleep(300);
    let load: ReturnType<typeof setInterval> | undefined;
    if (busy) {
      // Sixty per cent of the page's thread taken, in slices longer than three frames.
      load = setInterval(() => {
        const end = performance.now() + 60;
        while (performance.now() < end);
      }, 100);
    }
    const firstSoundMs = await press();
    const context = contexts[0];
    const samples: { now: number; position: number; clock: number }[] = [];
    let worstFrameMs = 0;
    let last = performance.now();
    while (player.playing) {
      const now = await frame();
      worstFrameMs = Math.max(worstFrameMs, now - last);
      last = now;
      if (!context) break;
      samples.push({ now: performance.now() / 1000, position: player.position, clock: context.currentTime });
    }
    if (load) clearInterval(load);
    // The first frames fall before the first sound; the last after the music.
    const settled = samples.filter((s) => s.position > 0.2 && s.position < SECONDS - 0.2);
    const first = settled[0];
    const end = settled.at(-1);
    // The playhead follows the audio clock: any change of their difference is drift.
    const driftMs = first && end ? ((end.position - end.clock) - (first.position - first.clock)) * 1000 : 0;
    // The audio clock advances in steps; how far the playhead is behind the clock's smooth line is its lag.
    const smooth = settled.length > 1 ? line(settled.map((s) => ({ at: s.now, value: s.clock }))) : { a: 0, b: 1 };
    const offset = first ? first.position - first.clock : 0;
    const lags = settled.map((s) => (smooth.a + smooth.b * s.now + offset - s.position) * 1000);
    passes.push({
      busy,
      seconds: SECONDS,
      frames: samples.length,
      driftMs,
      worstLagMs: Math.max(0, ...lags.map(Math.abs)),
      clockDriftMs: first && end ? (smooth.b - 1) * (end.now - first.now) * 1000 : 0,
      worstFrameMs,
      firstSoundMs,
      latencyMs: ((context?.outputLatency || context?.baseLatency) ?? 0) * 1000,
      sound: transport.dataset.sound,
    });
    player.stop();
  }
  return passes;
}

run()
  .then((passes) => report({ passes }))
  .catch((failure: unknown) => report({ error: failure instanceof Error ? (failure.stack ?? failure.message) : String(failure) }));
