import { describe, expect, it } from "vitest";
import { playsFresh } from "./media";

describe("playsFresh", () => {
  /** A media element that records its loads, plays and seeks, in a page whose clock the test moves. */
  function player() {
    let time = 0;
    const audio = document.createElement("audio");
    const calls: string[] = [];
    let current = 0;
    Object.defineProperty(audio, "currentTime", {
      get: () => current,
      set: (value: number) => {
        current = value;
        calls.push(`seek ${value}`);
      },
    });
    audio.load = () => {
      calls.push("load");
      current = 0;
      audio.dispatchEvent(new Event("loadstart"));
    };
    audio.play = () => {
      calls.push("play");
      audio.dispatchEvent(new Event("play"));
      return Promise.resolve();
    };
    playsFresh(audio, () => time);
    return {
      audio,
      calls,
      wait: (ms: number) => (time += ms),
      at: (seconds: number) => (current = seconds),
    };
  }

  it.each([
    ["played at once: as it is", 500, 0, ["play"]],
    ["played after a wait: loaded again first", 20_000, 0, ["play", "load", "play"]],
    ["played after a wait from a chosen place: loaded again there", 20_000, 3, ["play", "load", "play", "seek 3"]],
  ])("%s", (_, wait, from, expected) => {
    const p = player();
    p.wait(wait);
    p.at(from);
    void p.audio.play();
    p.audio.dispatchEvent(new Event("loadedmetadata"));
    expect(p.calls).toEqual(expected);
  });

  it("loads again only on the first play after a load; a new source counts afresh", () => {
    const p = player();
    p.wait(20_000);
    void p.audio.play();
    p.wait(20_000);
    void p.audio.play();
    expect(p.calls).toEqual(["play", "load", "play", "play"]);
    p.audio.dispatchEvent(new Event("loadstart"));
    p.wait(20_000);
    p.calls.length = 0;
    void p.audio.play();
    expect(p.calls).toEqual(["play", "load", "play"]);
  });
});
