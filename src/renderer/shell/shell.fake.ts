// A stand-in for the native shell in tests: records every command call and lets the test answer
// it, and delivers channel messages and file drops the way the shell does.

export type Envelope = { ok: unknown } | { err: unknown };

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  answered: boolean;
  reply(envelope: Envelope): void;
}

export interface FakeShell {
  /** Every call, in the order the page made them. */
  calls: FakeCall[];
  /** Commands answered at once with the given envelope. */
  auto: Map<string, Envelope | ((args: Record<string, unknown>) => Envelope)>;
  /** The commands called so far, by name. */
  names(): string[];
  /** The oldest unanswered call of a command. */
  pending(cmd: string): FakeCall;
  /** What the shell's evaluated script does for a channel message. */
  channel(id: number, index: number, message: unknown): void;
  /** What the shell's evaluated script does for a drag-and-drop event. */
  drop(event: unknown): void;
}

export function installShell(
  auto: Record<string, Envelope | ((args: Record<string, unknown>) => Envelope)> = {},
): FakeShell {
  const shell: FakeShell = {
    calls: [],
    auto: new Map(Object.entries(auto)),
    names: () => shell.calls.map((call) => call.cmd),
    pending(cmd) {
      const call = shell.calls.find((c) => c.cmd === cmd && !c.answered);
      if (!call) throw new Error(`no unanswered ${cmd} call`);
      return call;
    },
    channel: (id, index, message) => window.__stavelChannel?.(id, index, message),
    drop: (event) => window.__stavelFileDrop?.(event),
  };
  let nextId = 0;
  window.webkit = {
    messageHandlers: {
      invoke: {
        // As the shell does: an answer given while the message is handled is the reply; any other call
        // is replied to with its id, and its answer follows through `window.__stavelAnswer`.
        postMessage: (message) => {
          const id = ++nextId;
          let handled = false;
          let now: Envelope | undefined;
          const call: FakeCall = {
            cmd: message.cmd,
            // The shell sees the arguments as JSON.
            args: JSON.parse(JSON.stringify(message.args)),
            answered: false,
            reply(envelope) {
              if (call.answered) throw new Error(`${call.cmd} answered twice`);
              call.answered = true;
              if (handled) window.__stavelAnswer?.(id, JSON.parse(JSON.stringify(envelope)));
              else now = envelope;
            },
          };
          shell.calls.push(call);
          const answer = shell.auto.get(call.cmd);
          if (answer) call.reply(typeof answer === "function" ? answer(call.args) : answer);
          handled = true;
          return Promise.resolve(now ?? { pending: id });
        },
      },
    },
  };
  return shell;
}

/** Lets every pending promise continuation and zero-delay timer run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** A promise and the functions that settle it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
