// The SoundFont synthesizer on the audio thread: an AudioWorklet processor around SpessaSynth's core.
// The page sends it a sound bank and events stamped with the audio clock's time; each event is played
// at its own sample, so the page's timers decide nothing about when a note sounds. Served as
// synth.worklet.js beside the page's script.
import { SoundBankLoader, SpessaSynthProcessor } from "spessasynth_core";
import { EventQueue, SYNTH_PROCESSOR, type SynthReply, type SynthRequest } from "./schedule";

// The AudioWorklet global scope, which the page's DOM types do not describe.
declare const sampleRate: number;
declare const currentTime: number;
declare function registerProcessor(name: string, processor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

const QUANTUM = 128;
/** A block louder than this counts as heard (about -80 dB). */
const AUDIBLE = 1e-4;

class SynthProcessor extends AudioWorkletProcessor {
  private readonly synth = new SpessaSynthProcessor(sampleRate, { effectsEnabled: true, eventsEnabled: false });
  private readonly queue = new EventQueue();
  private ready = false;
  /** Whether this run has begun a note, and whether the page has been told that it is heard. */
  private begun = false;
  private told = false;

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent<SynthRequest>) => this.receive(event.data);
  }

  private receive(request: SynthRequest): void {
    switch (request.type) {
      case "bank":
        try {
          this.synth.soundBankManager.addSoundBank(SoundBankLoader.fromArrayBuffer(request.data), "gm");
          this.ready = true;
          this.port.postMessage({ type: "ready" } satisfies SynthReply);
        } catch (failure) {
          const message = failure instanceof Error ? failure.message : String(failure);
          this.port.postMessage({ type: "error", message } satisfies SynthReply);
        }
        break;
      case "events":
        for (const { time, bytes } of request.events) this.queue.push(time, bytes);
        break;
      case "cancel":
        this.queue.clear();
        this.synth.stopAllChannels(false);
        // The last run's notes die away unheeded.
        this.begun = false;
        this.told = false;
        break;
    }
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const [left, right] = outputs[0] ?? [];
    if (!left) return true;
    const mono = !right;
    const other = right ?? new Float32Array(left.length);
    left.fill(0);
    other.fill(0);
    if (!this.ready) {
      // Nothing can sound yet; what is due is dropped rather than played late all at once.
      while (this.queue.take(currentTime + QUANTUM / sampleRate) !== undefined);
      return true;
    }
    let done = 0;
    const length = Math.min(left.length, QUANTUM);
    while (done < length) {
      // Play what is due at this sample, then render up to the next event inside the quantum.
      const now = currentTime + done / sampleRate;
      for (let bytes = this.queue.take(now); bytes; bytes = this.queue.take(now)) {
        this.synth.processMessage([...bytes]);
        if (bytes[0] >> 4 === 0x9 && bytes[2] > 0) this.begun = true;
      }
      const next = Math.ceil((this.queue.first - currentTime) * sampleRate);
      const until = Math.min(length, Math.max(done + 1, next));
      this.synth.process(left, other, done, until - done);
      done = until;
    }
    if (mono) for (let i = 0; i < length; i += 1) left[i] = (left[i] + other[i]) / 2;
    if (this.begun && !this.told) this.listen(left, other, length);
    return true;
  }

  /** Tells the page once per run when the synthesizer's output is first heard. */
  private listen(left: Float32Array, right: Float32Array, length: number): void {
    let peak = 0;
    for (let i = 0; i < length; i += 1) peak = Math.max(peak, Math.abs(left[i]), Math.abs(right[i]));
    if (peak < AUDIBLE) return;
    this.told = true;
    this.port.postMessage({ type: "heard", peak } satisfies SynthReply);
  }
}

registerProcessor(SYNTH_PROCESSOR, SynthProcessor);
