// The page's side of the shell: commands go out through WebKit's script message handler "invoke",
// channel messages and file drops come in through two functions the shell calls on the window.
import { invoke } from "./invoke";

/** A file drag over the window: the paths of an enter or a drop, or the drag leaving. */
export type FileDrop = { kind: "enter" | "drop"; paths: string[] } | { kind: "leave" };

export interface Transport {
  /** Runs a command; resolves with its result, rejects with its failure value as the shell sent it. */
  call(command: string, args?: object): Promise<unknown>;
  /** Runs a command without waiting; a failure only goes to the console. */
  send(command: string, args?: object): void;
  /** Opens a channel that hands each message to `onEvent` in order, and subscribes the native side to it. */
  subscribe(onEvent: (message: unknown) => void): Promise<unknown>;
  /** The URL under which the web view loads a local file. */
  fileUrl(path: string): string;
  /** The URL under which the page's players load a local file. */
  mediaUrl(path: string): string;
  /** Passes every enter, drop and leave of a file drag on; returns the remover. */
  onFileDrop(onDrop: (drop: FileDrop) => void): () => void;
}

declare global {
  interface Window {
    __stavelChannel?: (channel: number, index: number, message: unknown) => void;
    __stavelFileDrop?: (drop: unknown) => void;
    /** The shell's loopback server of the asset scope, ending in "/". */
    __stavelMediaBase?: string;
  }
}

const CHANNEL_PREFIX = "__CHANNEL__:";
const ASSET_ORIGIN = "stavel-asset://localhost/";

function send(command: string, args: object = {}): void {
  invoke(command, args).catch((failure) => console.error(`${command}:`, failure));
}

/** Hands messages on in index order, holding back any that overtook a predecessor. */
class Channel {
  private next = 0;
  private readonly held = new Map<number, unknown>();

  constructor(private readonly onEvent: (message: unknown) => void) {}

  receive(index: number, message: unknown): void {
    if (!Number.isInteger(index) || index < this.next || this.held.has(index)) return;
    this.held.set(index, message);
    while (this.held.has(this.next)) {
      const ready = this.held.get(this.next);
      this.held.delete(this.next);
      // Counted before it is handled, so a failing handler cannot stall the messages behind it.
      this.next += 1;
      try {
        this.onEvent(ready);
      } catch (failure) {
        console.error("channel:", failure);
      }
    }
  }
}

const channels = new Map<number, Channel>();
let lastChannel = 0;

function subscribe(onEvent: (message: unknown) => void): Promise<unknown> {
  lastChannel += 1;
  const id = lastChannel;
  // Registered before the command goes out: the native side may send before it answers.
  channels.set(id, new Channel(onEvent));
  return invoke("subscribe", { channel: CHANNEL_PREFIX + id });
}

function isPlainByte(byte: number): boolean {
  return (
    (byte >= 0x30 && byte <= 0x39) || // 0-9
    (byte >= 0x41 && byte <= 0x5a) || // A-Z
    (byte >= 0x61 && byte <= 0x7a) || // a-z
    byte === 0x2d || // -
    byte === 0x2e || // .
    byte === 0x5f || // _
    byte === 0x7e || // ~
    byte === 0x2f // /
  );
}

function encodedPath(path: string): string {
  // The URL's path is the file's absolute path.
  let encoded = "";
  for (const byte of new TextEncoder().encode(path.replace(/^\//, ""))) {
    encoded += isPlainByte(byte)
      ? String.fromCharCode(byte)
      : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return encoded;
}

function fileUrl(path: string): string {
  return ASSET_ORIGIN + encodedPath(path);
}

function mediaUrl(path: string): string {
  // WebKit's media player loads no custom scheme: the shell serves the same files over loopback HTTP.
  const base = typeof window === "undefined" ? undefined : window.__stavelMediaBase;
  return (base ?? ASSET_ORIGIN) + encodedPath(path);
}

const dropHandlers = new Set<(drop: FileDrop) => void>();

function fileDropOf(raw: unknown): FileDrop | undefined {
  if (typeof raw !== "object" || raw === null) return undefined;
  const { kind, paths } = raw as { kind?: unknown; paths?: unknown };
  if (kind === "leave") return { kind };
  if ((kind === "enter" || kind === "drop") && Array.isArray(paths)) {
    return { kind, paths: paths.filter((path): path is string => typeof path === "string") };
  }
  return undefined; // "over" and anything unknown
}

function onFileDrop(onDrop: (drop: FileDrop) => void): () => void {
  dropHandlers.add(onDrop);
  return () => {
    dropHandlers.delete(onDrop);
  };
}

window.__stavelChannel = (channel, index, message) => {
  channels.get(channel)?.receive(index, message);
};

window.__stavelFileDrop = (raw) => {
  const drop = fileDropOf(raw);
  if (!drop) return;
  for (const handler of [...dropHandlers]) {
    try {
      handler(drop);
    } catch (failure) {
      console.error("drag and drop:", failure);
    }
  }
};

export const transport: Transport = { call: invoke, send, subscribe, fileUrl, mediaUrl, onFileDrop };
