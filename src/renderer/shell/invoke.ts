// One command to the shell through WebKit's script message handler "invoke". Loading this module has
// no effect, so that both the page's transport and the self-check driver's bundle can use it.
//
// A call the shell answers while it handles the message gets its answer as the reply. Any other is
// replied to with `{pending: id}`, and its answer arrives later through `window.__stavelAnswer(id,
// answer)`: the shell keeps no script object of a message past its handler.

interface InvokeHandler {
  postMessage(message: { cmd: string; args: object }): Promise<unknown>;
}

/** The calls waiting for a later answer, shared by every bundle of the page that calls. */
interface PendingCalls {
  waiting: Map<number, (answer: unknown) => void>;
  /** Answers that came before their `{pending}` reply was read. */
  early: Map<number, unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeHandler } };
    __stavelAnswer?: (id: number, answer: unknown) => void;
    __stavelCalls?: PendingCalls;
  }
}

/** Early answers kept at most: one whose call was never read (a page loaded anew) must not pile up. */
const MOST_EARLY = 64;

function pendingCalls(): PendingCalls {
  if (window.__stavelCalls) return window.__stavelCalls;
  const calls: PendingCalls = { waiting: new Map(), early: new Map() };
  window.__stavelCalls = calls;
  window.__stavelAnswer = (id, answer) => {
    const resolve = calls.waiting.get(id);
    if (resolve) {
      calls.waiting.delete(id);
      resolve(answer);
      return;
    }
    calls.early.set(id, answer);
    if (calls.early.size > MOST_EARLY) {
      const oldest = calls.early.keys().next().value;
      if (oldest !== undefined) calls.early.delete(oldest);
    }
  };
  return calls;
}

function pendingId(reply: unknown): number | undefined {
  if (typeof reply !== "object" || reply === null || !("pending" in reply)) return undefined;
  return typeof reply.pending === "number" ? reply.pending : undefined;
}

/** The answer to a call: its reply, or for a pending reply the answer that follows. */
function answerOf(reply: unknown): unknown {
  const id = pendingId(reply);
  if (id === undefined) return reply;
  const calls = pendingCalls();
  if (calls.early.has(id)) {
    const answer = calls.early.get(id);
    calls.early.delete(id);
    return answer;
  }
  return new Promise((resolve) => calls.waiting.set(id, resolve));
}

/** Runs a command; resolves with its result, rejects with its failure value as the shell sent it. */
export async function invoke(command: string, args: object = {}): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.invoke;
  if (!handler) throw new Error("The page is not connected to Stavel Studio.");
  pendingCalls();
  const reply = await answerOf(await handler.postMessage({ cmd: command, args }));
  if (typeof reply === "object" && reply !== null) {
    if ("err" in reply) throw reply.err;
    if ("ok" in reply) return reply.ok;
  }
  throw new Error(`The answer to ${command} could not be read.`);
}

/** A failure value as text: native failures are plain message strings. */
/** A thrown value's text. */
export function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

export function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : (JSON.stringify(failure) ?? String(failure));
}
