// The player's sound: an audio context with the SoundFont synthesizer in an AudioWorklet, or, without
// a SoundFont, plain oscillators; without any sound output, a clock alone, so that the playhead still
// moves. Every event carries the audio clock's time at which it sounds.
import { SYNTH_PROCESSOR, type SynthReply, type SynthRequest, type Voice } from "./schedule";

/** How long the audio context may take to start before the player goes on without sound. */
const START_WAIT_MS = 400;
/** How long a sound bank may take to load before plain oscillators play instead. */
const BANK_WAIT_MS = 8000;
export const NO_OUTPUT = "No sound output was found (no sound server, no playback device), so the music plays in silence.";

export type SoundKind = "soundfont" | "oscillators" | "none";

export interface SoundOptions {
  /** The URL of the synthesizer's worklet script. */
  workletUrl: string;
  /** The URL of a General MIDI SoundFont, or nothing when there is none. */
  soundFont: () => Promise<string | undefined>;
  /** Whether the system has a sound output at all; without one the music plays in silence. */
  soundOutput?: () => Promise<boolean>;
  /** A note for the status line, once, when the sound falls back to something plainer. */
  onNote: (text: string) => void;
  /** The synthesizer's output of a run was first heard (it rendered more than silence). */
  onHeard?: () => void;
}

type Context = AudioContext;

/** Sends batches of events to the worklet processor. */
class WorkletVoice implements Voice {
  private batch: { time: number; bytes: number[] }[] = [];
  constructor(private readonly node: AudioWorkletNode) {}

  send(bytes: readonly number[], time: number): void {
    this.batch.push({ time, bytes: [...bytes] });
  }

  flush(): void {
    if (this.batch.length === 0) return;
    this.post({ type: "events", events: this.batch });
    this.batch = [];
  }

  cancel(): void {
    this.batch = [];
    this.post({ type: "cancel" });
  }

  post(request: SynthRequest, transfer: Transferable[] = []): void {
    this.node.port.postMessage(request, transfer);
  }
}

/** A triangle wave per note: enough to hear the music when no SoundFont is installed. */
class OscillatorVoice implements Voice {
  private readonly sounding = new Map<number, { osc: OscillatorNode; gain: GainNode }[]>();
  private readonly all = new Set<{ osc: OscillatorNode; gain: GainNode }>();

  constructor(
    private readonly context: Context,
    private readonly output: AudioNode,
  ) {}

  send(bytes: readonly number[], time: number): void {
    const kind = bytes[0] >> 4;
    const channel = bytes[0] & 0x0f;
    // The drum channel has no pitches to play.
    if (channel === 9 || (kind !== 0x9 && kind !== 0x8)) return;
    const key = channel * 128 + bytes[1];
    if (kind === 0x9 && bytes[2] > 0) {
      const osc = this.context.createOscillator();
      const gain = this.context.createGain();
      osc.type = "triangle";
      osc.frequency.value = 440 * 2 ** ((bytes[1] - 69) / 12);
      const peak = 0.12 * (bytes[2] / 127);
      gain.gain.setValueAtTime(0, time);
      gain.gain.linearRampToValueAtTime(peak, time + 0.01);
      gain.gain.setTargetAtTime(peak * 0.6, time + 0.01, 0.3);
      osc.connect(gain).connect(this.output);
      osc.start(time);
      const voice = { osc, gain };
      this.all.add(voice);
      osc.onended = () => {
        this.all.delete(voice);
        gain.disconnect();
      };
      const list = this.sounding.get(key);
      if (list) list.push(voice);
      else this.sounding.set(key, [voice]);
    } else {
      const voice = this.sounding.get(key)?.shift();
      if (!voice) return;
      voice.gain.gain.cancelScheduledValues(time);
      voice.gain.gain.setTargetAtTime(0, time, 0.04);
      voice.osc.stop(time + 0.3);
    }
  }

  cancel(): void {
    const now = this.context.currentTime;
    for (const { osc, gain } of this.all) {
      gain.gain.cancelScheduledValues(now);
      gain.gain.setTargetAtTime(0, now, 0.02);
      try {
        osc.stop(now + 0.1);
      } catch {
        // Not started yet: it never will be.
      }
    }
    this.sounding.clear();
  }
}

const silent: Voice = { send: () => undefined, cancel: () => undefined };

/** Performance time in seconds: the clock when there is no running audio context. */
const wallClock = () => performance.now() / 1000;

/** The voice and clock of one run of the music. */
export interface Run {
  voice: Voice;
  /** The clock's time now, in seconds. */
  now: () => number;
  /** How long after its clock time a sound reaches the ear. */
  latency: number;
  kind: SoundKind;
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class Sound {
  private context: Context | undefined;
  private master: GainNode | undefined;
  private synth: WorkletVoice | undefined;
  private preparing: Promise<void> | undefined;
  private outputChecked: Promise<void> | undefined;
  private bank: "none" | "loading" | "ready" | "failed" = "none";
  private noted = new Set<string>();
  private muted = false;

  constructor(private readonly options: SoundOptions) {}

  /** Sets up the context and loads the sound bank; cheap to call again. */
  prepare(): Promise<void> {
    this.preparing ??= this.load().catch((failure) => {
      console.warn("sound:", failure);
    });
    return this.preparing;
  }

  /** Must be called straight from the key press or click that starts playback: browsers let a context start only then. */
  wake(): void {
    const context = this.ensureContext();
    if (context && context.state !== "running") void context.resume().catch(() => undefined);
  }

  /** Mutes the output without stopping anything. */
  silence(on: boolean): void {
    this.muted = on;
    if (this.master) this.master.gain.value = on ? 0 : 1;
  }

  /** The voice and clock for a run starting now: the synthesizer when it can sound, else something plainer. */
  async run(): Promise<Run> {
    const context = this.ensureContext();
    if (!context) return { voice: silent, now: wallClock, latency: 0, kind: "none" };
    await this.started(context);
    if (context.state !== "running") {
      this.note("Playing without sound: the sound output did not start.");
      return { voice: silent, now: wallClock, latency: 0, kind: "none" };
    }
    void this.checkOutput();
    await Promise.race([this.prepare(), delay(BANK_WAIT_MS)]);
    const latency = (context as { outputLatency?: number }).outputLatency || context.baseLatency || 0;
    const now = () => context.currentTime;
    if (this.bank === "ready" && this.synth) return { voice: this.synth, now, latency, kind: "soundfont" };
    this.note("No General MIDI SoundFont was found, so the music plays with plain tones. Install timgm6mb-soundfont for real instruments.");
    return { voice: new OscillatorVoice(context, this.master ?? context.destination), now, latency, kind: "oscillators" };
  }

  /** Asked once: a context plays on without a device, in silence, and says nothing itself. */
  private checkOutput(): Promise<void> {
    this.outputChecked ??= (this.options.soundOutput?.() ?? Promise.resolve(true)).then(
      (found) => {
        if (!found) this.note(NO_OUTPUT);
      },
      () => undefined,
    );
    return this.outputChecked;
  }

  private note(text: string): void {
    if (this.noted.has(text)) return;
    this.noted.add(text);
    this.options.onNote(text);
  }

  private ensureContext(): Context | undefined {
    if (this.context) return this.context;
    const Audio = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Audio) return undefined;
    try {
      this.context = new Audio({ latencyHint: "playback" });
    } catch {
      return undefined;
    }
    this.master = this.context.createGain();
    this.master.gain.value = this.muted ? 0 : 1;
    this.master.connect(this.context.destination);
    return this.context;
  }

  private async started(context: Context): Promise<void> {
    const deadline = Date.now() + START_WAIT_MS;
    while (context.state !== "running" && Date.now() < deadline) await delay(20);
  }

  private async load(): Promise<void> {
    const context = this.ensureContext();
    if (!context?.audioWorklet) {
      this.bank = "failed";
      return;
    }
    this.bank = "loading";
    try {
      const url = await this.options.soundFont();
      if (!url) throw new Error("no SoundFont");
      const [data] = await Promise.all([
        fetch(url).then((response) => {
          if (!response.ok) throw new Error(`${url}: ${response.status}`);
          return response.arrayBuffer();
        }),
        context.audioWorklet.addModule(this.options.workletUrl),
      ]);
      const node = new AudioWorkletNode(context, SYNTH_PROCESSOR, { numberOfInputs: 0, outputChannelCount: [2] });
      node.connect(this.master ?? context.destination);
      const voice = new WorkletVoice(node);
      const reply = new Promise<SynthReply>((resolve) => {
        node.port.onmessage = (event: MessageEvent<SynthReply>) => {
          if (event.data.type === "heard") this.options.onHeard?.();
          else resolve(event.data);
        };
      });
      voice.post({ type: "bank", data }, [data]);
      const answer = await reply;
      if (answer.type === "error") throw new Error(answer.message);
      this.synth = voice;
      this.bank = "ready";
    } catch (failure) {
      this.bank = "failed";
      throw failure;
    }
  }
}
