// The driver's way to the native side: the shell's script message handler, through the same invoke
// module as the page's transport. The driver is its own bundle, so it must not load the transport
// module, whose loading would take over the page's channel and file-drop hooks.
import { failureText, invoke as post } from "../renderer/shell/invoke";

export interface SmokeFolder {
  folder: string;
  score: string;
  song: string | null;
  profile: string;
}

/** A command's result; a failure the shell answered becomes an error that names the command. */
export async function invoke<T>(command: string, args: object = {}): Promise<T> {
  try {
    return (await post(command, args)) as T;
  } catch (failure) {
    throw failure instanceof Error ? failure : new Error(`${command}: ${failureText(failure)}`);
  }
}

/** Sends a line to the self-check's standard error without waiting for it. */
export function log(level: string, message: string): void {
  // Without the handler there is nowhere to log to.
  invoke("smoke_log", { level, message: String(message) }).catch(() => undefined);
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
