import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Checks, DEFAULT_TIMEOUT_MS, type LogLevel } from "./checks";

function checks() {
  const lines: [LogLevel, string][] = [];
  return { lines, checks: new Checks((level, message) => lines.push([level, message])) };
}

/** A probe that gives the scripted answers in turn (a function is thrown), then the last one forever. */
function scripted<T>(...answers: (T | (() => never))[]) {
  let tries = 0;
  const probe = vi.fn(() => {
    const answer = answers[Math.min(tries, answers.length - 1)];
    tries += 1;
    return typeof answer === "function" ? (answer as () => never)() : answer;
  });
  return probe;
}

function rejectingTwice() {
  let tries = 0;
  return vi.fn(async () => {
    tries += 1;
    if (tries < 3) throw new Error("not yet");
    return "late";
  });
}

const fail = () => {
  throw new Error("not there yet");
};

describe("until", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["a plain value", scripted<number | undefined>(undefined, 0, 3), 3],
    ["a promised value", vi.fn(async () => "pages"), "pages"],
    ["a value after throwing probes", scripted<string>(fail, fail, "ready"), "ready"],
    ["a value after rejected promises", rejectingTwice(), "late"],
  ])("returns %s and logs how long it took", async (_, probe, expected) => {
    const { lines, checks: run } = checks();
    const waited = run.until("the thing", () => probe());
    await vi.advanceTimersByTimeAsync(1_000);
    await expect(waited).resolves.toBe(expected);
    expect(run.problems).toEqual([]);
    const tries = probe.mock.calls.length;
    expect(lines).toEqual([["info", `the thing: ${(tries - 1) * 100} ms`]]);
  });

  it("tries every 100 ms until the default time-out, then records the problem and gives undefined", async () => {
    const { lines, checks: run } = checks();
    const probe = vi.fn(() => false);
    let settled = false;
    const waited = run.until("the file list", probe).finally(() => {
      settled = true;
    });
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMEOUT_MS - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(waited).resolves.toBeUndefined();
    // At 0, 100, …, 10 000 ms: the last try falls on the deadline.
    expect(probe).toHaveBeenCalledTimes(DEFAULT_TIMEOUT_MS / 100 + 1);
    expect(run.problems).toEqual(["timed out waiting for the file list"]);
    expect(lines).toEqual([["warn", "timed out waiting for the file list"]]);
  });

  it("keeps to a given time-out and takes a value found on the deadline", async () => {
    const { checks: run } = checks();
    const probe = vi.fn(() => (Date.now() >= 30_000 ? 2 : 0));
    const waited = run.until("the PDF pages", probe, 30_000);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(waited).resolves.toBe(2);
    expect(run.problems).toEqual([]);
  });

  it("never ends the run: a probe that always throws times out like any other, and later waits still run", async () => {
    const { checks: run } = checks();
    const first = run.until("the agent", fail, 500);
    await vi.advanceTimersByTimeAsync(500);
    await expect(first).resolves.toBeUndefined();
    const second = run.until("the answer", () => "here");
    await expect(second).resolves.toBe("here");
    expect(run.problems).toEqual(["timed out waiting for the agent"]);
  });

  it("keeps the problems in the order the waits timed out", async () => {
    const { checks: run } = checks();
    const slow = run.until("a slow one", () => 0, 300);
    const quick = run.until("a quick one", () => "", 100);
    run.problem("a check of its own");
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all([slow, quick]);
    expect(run.problems).toEqual([
      "a check of its own",
      "timed out waiting for a quick one",
      "timed out waiting for a slow one",
    ]);
  });
});
