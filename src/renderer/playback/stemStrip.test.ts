import { afterEach, describe, expect, it, vi } from "vitest";
import { StemStrip, type StripEntry } from "./stemStrip";

const STEM: StripEntry = { label: "Stem", path: "/m/song (stems)/song - bass.wav", url: "asset://bass" };
const BACKING: StripEntry = { label: "Backing", path: "/m/song (stems)/song - instrumental.wav", url: "asset://inst" };

/** The media parts that happy-dom leaves out: a loaded recording of `duration` seconds. */
function loaded(audio: HTMLAudioElement, duration: number) {
  let time = 0;
  let paused = true;
  const seeks: number[] = [];
  Object.defineProperties(audio, {
    readyState: { value: 4 },
    duration: { value: duration },
    paused: { get: () => paused },
    currentTime: {
      get: () => time,
      set: (value: number) => {
        time = value;
        seeks.push(value);
      },
    },
  });
  audio.play = async () => {
    paused = false;
  };
  audio.pause = () => {
    paused = true;
  };
  return { seeks, advance: (seconds: number) => (time += seconds) };
}

function build(position = 0) {
  document.body.innerHTML = '<div class="stem-strip"></div>';
  const host = document.querySelector<HTMLElement>(".stem-strip")!;
  let now = 1000;
  const errors: string[] = [];
  const onChange = vi.fn();
  const score = { position };
  const strip = new StemStrip({ host, score, onError: (m) => errors.push(m), onChange, now: () => now });
  return { host, strip, errors, onChange, score, tick: (ms: number) => (now += ms), at: () => now };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("StemStrip", () => {
  it("shows the named recordings with their labels, and says when one is a backing", () => {
    const b = build();
    expect(b.host.hidden).toBe(true);
    b.strip.show([STEM]);
    expect(b.host.hidden).toBe(false);
    expect([...b.host.querySelectorAll(".stem-strip-name")].map((n) => n.textContent)).toEqual(["song - bass.wav"]);
    expect(b.host.querySelector(".stem-strip-time")!.textContent).toBe("0:00 / 0:00");
    expect(b.strip.backing).toBe(false);
    b.strip.show([BACKING, STEM]);
    expect(b.strip.backing).toBe(true);
    expect(b.onChange).toHaveBeenCalledTimes(2);
    b.strip.show([]);
    expect(b.host.hidden).toBe(true);
    expect(b.strip.backing).toBe(false);
  });

  it("plays in time with the score and moves a recording back only when it drifts", () => {
    vi.useFakeTimers();
    const b = build();
    b.strip.show([STEM]);
    const audio = b.host.querySelector("audio")!;
    const media = loaded(audio, 30);
    // The score was heard at 2 s half a second ago.
    b.strip.follow({ wall: b.at() - 500, from: 2 }, true);
    expect(audio.paused).toBe(false);
    expect(media.seeks).toEqual([2.5]);
    expect(b.host.querySelector(".stem-strip-time")!.textContent).toBe("0:02 / 0:30");
    // Playing along: a little off is left alone…
    b.tick(250);
    media.advance(0.3);
    vi.advanceTimersByTime(250);
    expect(media.seeks).toEqual([2.5]);
    // …a recording that fell behind is put back at the score's time.
    b.tick(1000);
    vi.advanceTimersByTime(250);
    expect(media.seeks).toEqual([2.5, 3.75]);
    // Paused: the recording stops at the score's place.
    b.score.position = 10;
    b.strip.follow(undefined, false);
    expect(audio.paused).toBe(true);
    expect(media.seeks.at(-1)).toBe(10);
  });

  it("stays silent past its own end", () => {
    const b = build();
    b.strip.show([STEM]);
    const audio = b.host.querySelector("audio")!;
    loaded(audio, 5);
    b.strip.follow({ wall: b.at(), from: 8 }, true);
    expect(audio.paused).toBe(true);
  });

  it("says which recording cannot be played", () => {
    const b = build();
    b.strip.show([STEM]);
    const audio = b.host.querySelector("audio")!;
    Object.defineProperty(audio, "error", { value: { code: 4 } });
    audio.dispatchEvent(new Event("error"));
    expect(b.errors).toEqual(["song - bass.wav: media error 4"]);
  });
});
