// The driver's bookkeeping: the problems found so far and the polling wait every step is built on.

export type LogLevel = "info" | "warn";
export type Log = (level: LogLevel, message: string) => void;

export const DEFAULT_TIMEOUT_MS = 10_000;
export const TRY_EVERY_MS = 100;

type Falsy = false | 0 | 0n | "" | null | undefined;
export type Truthy<T> = Exclude<T, Falsy>;

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class Checks {
  /** The deviations found, as sentences, in the order found. */
  readonly problems: string[] = [];

  constructor(private readonly log: Log) {}

  problem(text: string): void {
    this.problems.push(text);
  }

  /**
   * Polls `probe` until it gives a truthy value, which it returns; a probe that throws counts as
   * "not yet". After `timeout` ms it records the time-out as a problem and gives undefined, so a
   * slow or broken page never ends the run.
   */
  async until<T>(
    what: string,
    probe: () => T | PromiseLike<T>,
    timeout: number = DEFAULT_TIMEOUT_MS,
  ): Promise<Truthy<Awaited<T>> | undefined> {
    const start = Date.now();
    for (;;) {
      let value: Awaited<T> | undefined;
      try {
        value = await probe();
      } catch {
        value = undefined;
      }
      const elapsed = Date.now() - start;
      if (value) {
        this.log("info", `${what}: ${elapsed} ms`);
        return value as Truthy<Awaited<T>>;
      }
      if (elapsed >= timeout) break;
      // The last try falls on the deadline itself.
      await sleep(Math.min(TRY_EVERY_MS, timeout - elapsed));
    }
    const text = `timed out waiting for ${what}`;
    this.problem(text);
    this.log("warn", text);
    return undefined;
  }
}
