// The driver's way to the native side: the shell's script message handler, the same one the page's
// transport posts to. The driver is its own bundle, so it must not load the transport module, whose
// loading would take over the page's channel and file-drop hooks.

interface InvokeHandler {
  postMessage(message: { cmd: string; args: object }): Promise<unknown>;
}

export interface SmokeFolder {
  folder: string;
  score: string;
  song: string | null;
}

function handler(): InvokeHandler {
  const invoke = (window as unknown as { webkit?: { messageHandlers?: { invoke?: InvokeHandler } } }).webkit
    ?.messageHandlers?.invoke;
  if (!invoke) throw new Error("The page is not connected to Stavel Studio.");
  return invoke;
}

function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : (JSON.stringify(failure) ?? String(failure));
}

export async function invoke<T>(command: string, args: object = {}): Promise<T> {
  const reply = await handler().postMessage({ cmd: command, args });
  if (typeof reply === "object" && reply !== null) {
    if ("err" in reply) throw new Error(`${command}: ${failureText(reply.err)}`);
    if ("ok" in reply) return reply.ok as T;
  }
  throw new Error(`The answer to ${command} could not be read.`);
}

/** Sends a line to the self-check's standard error without waiting for it. */
export function log(level: string, message: string): void {
  try {
    invoke("smoke_log", { level, message: String(message) }).catch(() => undefined);
  } catch {
    // Without the handler there is nowhere to log to.
  }
}

export const smokeFolder = (): Promise<SmokeFolder> => invoke("smoke_folder");

/** A menu command for the page, as the application menu sends it. */
export async function menu(command: string): Promise<void> {
  await invoke("smoke_menu", { command });
}

/** The files as another program sees them. */
export const disk = {
  read: (file: string): Promise<string | null> => invoke("smoke_read", { file }),
  write: async (file: string, text: string): Promise<void> => {
    await invoke("smoke_write", { file, text });
  },
  list: (dir: string): Promise<string[]> => invoke("smoke_list", { dir }),
};

/** Hands the verdict over; the application then ends with 0 when `ok`, else 1. */
export async function done(ok: boolean, report: string): Promise<void> {
  await invoke("smoke_done", { ok, report });
}
