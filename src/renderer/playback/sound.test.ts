import { afterEach, describe, expect, it, vi } from "vitest";
import { NO_OUTPUT, Sound } from "./sound";

/** A context that runs, as WebKit's does even when no device takes its sound. */
class RunningContext {
  state = "running";
  currentTime = 0;
  baseLatency = 0;
  destination = {};
  createGain() {
    return { gain: { value: 1 }, connect: () => undefined };
  }
  resume() {
    return Promise.resolve();
  }
}

describe("Sound without a sound output", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["no output: said once on the status line", false, 1],
    ["an output: nothing said of it", true, 0],
  ])("%s", async (_, found, times) => {
    vi.stubGlobal("AudioContext", RunningContext);
    const notes: string[] = [];
    const asked = vi.fn(() => Promise.resolve(found));
    const sound = new Sound({ workletUrl: "", soundFont: () => Promise.resolve(undefined), soundOutput: asked, onNote: (text) => notes.push(text) });
    await sound.run();
    await sound.run();
    await vi.waitFor(() => expect(asked).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notes.filter((note) => note === NO_OUTPUT)).toHaveLength(times);
    expect(asked).toHaveBeenCalledTimes(1);
  });
});
