// One command to the shell through WebKit's script message handler "invoke". Loading this module has
// no effect, so that both the page's transport and the self-check driver's bundle can use it.

interface InvokeHandler {
  postMessage(message: { cmd: string; args: object }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeHandler } };
  }
}

/** Runs a command; resolves with its result, rejects with its failure value as the shell sent it. */
export async function invoke(command: string, args: object = {}): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.invoke;
  if (!handler) throw new Error("The page is not connected to Stavel Studio.");
  const reply = await handler.postMessage({ cmd: command, args });
  if (typeof reply === "object" && reply !== null) {
    if ("err" in reply) throw reply.err;
    if ("ok" in reply) return reply.ok;
  }
  throw new Error(`The answer to ${command} could not be read.`);
}

/** A failure value as text: native failures are plain message strings. */
export function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : (JSON.stringify(failure) ?? String(failure));
}
