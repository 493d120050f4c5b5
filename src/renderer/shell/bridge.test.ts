import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, settle, type Envelope, type FakeShell } from "./shell.fake";
import type * as Bridge from "./bridge";

/** Loads a fresh bridge over a fake shell; subscribe is answered at once unless told otherwise. */
async function load(auto: Record<string, Envelope> = { subscribe: { ok: null } }) {
  const shell = installShell(auto);
  vi.resetModules();
  const bridge: typeof Bridge = await import("./bridge");
  return { shell, ...bridge };
}

/** Sends channel messages on the bridge's channel, numbered from 0. */
function channelSender(shell: FakeShell) {
  let index = 0;
  return (message: unknown) => shell.channel(1, index++, message);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("loading", () => {
  it("subscribes its channel as the first command", async () => {
    const { shell, subscribed } = await load();
    await expect(subscribed).resolves.toBeNull();
    expect(shell.calls.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: "subscribe", args: { channel: "__CHANNEL__:1" } },
    ]);
  });
});

describe("commands", () => {
  it("rejects a failure text as an error object with exactly that message", async () => {
    const { studio } = await load({ subscribe: { ok: null }, read_file: { err: "a.ly could not be read." } });
    const failure = await studio.readFile("/s/a.ly").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("a.ly could not be read.");
  });

  it("rejects a failure that is an error object with that same object", async () => {
    const { shell, studio } = await load();
    const refused = new TypeError("refused");
    window.webkit!.messageHandlers!.invoke!.postMessage = () => Promise.reject(refused);
    await expect(studio.templates()).rejects.toBe(refused);
    expect(shell.names()).toEqual(["subscribe"]);
  });

  it("rejects other failure values as an error object with their JSON text", async () => {
    const { studio } = await load({ subscribe: { ok: null }, templates: { err: { code: 5 } } });
    await expect(studio.templates()).rejects.toThrow('{"code":5}');
  });

  it("yields nothing, not null, where the native side answers null", async () => {
    const { shell, studio } = await load();
    const midi = new Uint8Array(1);
    const nullable: [string, () => Promise<unknown>][] = [
      ["open_folder", () => studio.openFolder()],
      ["open_file", () => studio.openFile()],
      ["new_score", () => studio.newScore("melody")],
      ["choose_lilypond", () => studio.chooseLilyPond()],
      ["playback_setup", () => studio.playbackSetup("/s/a.ly")],
      ["list_folder", () => studio.listFolder()],
      ["reveal_source", () => studio.revealSource("nothing")],
      ["export_midi", () => studio.exportMidi("/s/a.ly", midi, [])],
      ["compile_pdf", () => studio.compilePdf("/s/a.ly")],
      ["show_score", () => studio.showScore("/s/a.ly")],
      ["clipboard_image", () => studio.clipboardImage()],
    ];
    for (const [cmd, run] of nullable) {
      shell.auto.set(cmd, { ok: null });
      expect(await run(), cmd).toBeUndefined();
    }
  });

  it("sends set_dirty, edited and set_live without waiting, and logs their failures", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const { shell, studio } = await load();
    expect(studio.edited("/s/a.ly", "{ c }")).toBeUndefined();
    expect(shell.pending("edited").args).toEqual({ file: "/s/a.ly", text: "{ c }" });
    shell.pending("edited").reply({ err: "No such score." });
    await settle();
    expect(log).toHaveBeenCalledWith("edited:", "No such score.");
  });
});

describe("commands that need the channel", () => {
  it("invokes saveFile only after the subscription, in the order of the calls", async () => {
    const { shell, studio } = await load({});
    const saves = [studio.saveFile("/s/a.ly", "one"), studio.saveFile("/s/b.ly", "two")];
    void studio.readFile("/s/c.ly");
    await settle();
    expect(shell.names()).toEqual(["subscribe", "read_file"]);
    shell.pending("subscribe").reply({ ok: null });
    await settle();
    expect(shell.calls.filter((c) => c.cmd === "save_file").map((c) => c.args)).toEqual([
      { file: "/s/a.ly", text: "one" },
      { file: "/s/b.ly", text: "two" },
    ]);
    shell.pending("save_file").reply({ ok: null });
    shell.pending("save_file").reply({ ok: null });
    expect(await Promise.all(saves)).toEqual([undefined, undefined]);
  });

  it("rejects every such command with the subscribe failure as it arrived; others still run", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const { studio } = await load({
      subscribe: { err: "invalid channel value" },
      templates: { ok: [{ id: "melody", label: "Melody" }] },
    });
    const waiting: [string, () => Promise<unknown>][] = [
      ["saveFile", () => studio.saveFile("/s/a.ly", "")],
      ["showScore", () => studio.showScore("/s/a.ly")],
    ];
    for (const [name, run] of waiting) {
      expect(await run().catch((e: unknown) => e), name).toBe("invalid channel value");
    }
    await expect(studio.templates()).resolves.toEqual([{ id: "melody", label: "Melody" }]);
    expect(log).toHaveBeenCalledWith("subscribe:", "invalid channel value");
  });
});

describe("showScore", () => {
  const kept = {
    state: "ok",
    rootFile: "/s/a.ly",
    diagnostics: [],
    errorCount: 0,
    warningCount: 0,
    pages: [],
    svg: ["<svg/>"],
    midi: ["/w/a.midi"],
    midiData: "TVRoZAAAAAY=",
    durationMs: 12,
  };

  it("dispatches no compile event when no score includes the file", async () => {
    const { studio } = await load({ subscribe: { ok: null }, show_score: { ok: null } });
    const compiles = vi.fn();
    studio.onCompile(compiles);
    expect(await studio.showScore("/s/notes.ily")).toBeUndefined();
    await settle();
    await settle();
    expect(compiles).not.toHaveBeenCalled();
  });

  it("yields the root first, then replays the kept outcome with its MIDI data as bytes", async () => {
    const { studio } = await load({ subscribe: { ok: null }, show_score: { ok: { rootFile: "/s/a.ly", kept } } });
    const order: unknown[] = [];
    studio.onCompile((event) => order.push(event));
    const root = await studio.showScore("/s/part.ily");
    order.push(root);
    await settle();
    await settle();
    const { midiData, ...rest } = kept;
    expect(order).toEqual([
      "/s/a.ly",
      { kind: "finished", outcome: { ...rest, midiData: new Uint8Array([77, 84, 104, 100, 0, 0, 0, 6]) } },
    ]);
    expect(midiData).toBeTruthy();
  });

  it("replays nothing when the score has no kept outcome", async () => {
    const { studio } = await load({ subscribe: { ok: null }, show_score: { ok: { rootFile: "/s/a.ly" } } });
    const compiles = vi.fn();
    studio.onCompile(compiles);
    expect(await studio.showScore("/s/a.ly")).toBe("/s/a.ly");
    await settle();
    await settle();
    expect(compiles).not.toHaveBeenCalled();
  });
});

describe("the channel's messages", () => {
  it("hands each kind's listeners their value, in the order they were added", async () => {
    const { shell, studio } = await load();
    const send = channelSender(shell);
    const got: [string, unknown][] = [];
    const note = (name: string) => (value?: unknown) => got.push([name, value]);
    studio.onCommand(note("command 1"));
    studio.onCommand(note("command 2"));
    studio.onFilesChanged(note("filesChanged"));
    studio.onChatEvent(note("chat"));
    studio.onRecentChanged(note("recentChanged"));
    studio.onOpenRecent(note("openRecent"));
    studio.onOpened(note("opened"));
    studio.onSeparation(note("separation"));
    studio.onTranscription(note("transcription"));
    const opened = { listing: { folder: "/s", name: "s", files: [], truncated: false }, file: "/s/a.ly" };
    send({ type: "command", command: "save-all" });
    send({ type: "filesChanged", changes: [{ file: "/s/a.ly", exists: false }] });
    send({ type: "chat", event: { kind: "text", text: "Hi" } });
    send({ type: "recentChanged" });
    send({ type: "openRecent", path: "/s/b.ly" });
    send({ type: "opened", opened });
    send({ type: "separation", event: { kind: "progress", stage: "separate", value: 0.5 } });
    send({ type: "transcription", event: { kind: "progress", stage: "notes" } });
    expect(got).toEqual([
      ["command 1", "save-all"],
      ["command 2", "save-all"],
      ["filesChanged", [{ file: "/s/a.ly", exists: false }]],
      ["chat", { kind: "text", text: "Hi" }],
      ["recentChanged", undefined],
      ["openRecent", "/s/b.ly"],
      ["opened", opened],
      ["separation", { kind: "progress", stage: "separate", value: 0.5 }],
      ["transcription", { kind: "progress", stage: "notes" }],
    ]);
  });

  it("ignores messages of unknown kinds", async () => {
    const { shell, studio } = await load();
    const send = channelSender(shell);
    const any = vi.fn();
    for (const on of [studio.onCommand, studio.onCompile, studio.onRecentChanged, studio.onOpened]) on(any);
    for (const message of [{ type: "bogus" }, { type: "toString" }, { type: "constructor" }, { command: "x" }, null, 7]) {
      send(message);
    }
    send({ type: "recentChanged" });
    expect(any).toHaveBeenCalledTimes(1);
  });

  it("stops calling a removed listener; removing it twice is harmless", async () => {
    const { shell, studio } = await load();
    const send = channelSender(shell);
    const first = vi.fn();
    const second = vi.fn();
    const remove = studio.onOpenRecent(first);
    studio.onOpenRecent(second);
    remove();
    remove();
    send({ type: "openRecent", path: "/s" });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith("/s");
  });

  it("keeps handing a message to later listeners when one fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { shell, studio } = await load();
    const later = vi.fn();
    studio.onCommand(() => {
      throw new Error("broken pane");
    });
    studio.onCommand(later);
    channelSender(shell)({ type: "command", command: "save" });
    expect(later).toHaveBeenCalledWith("save");
  });

  it("converts a compile message once, MIDI data to bytes, and leaves out absent MIDI data", async () => {
    const { shell, studio } = await load();
    const send = channelSender(shell);
    const a: unknown[] = [];
    const b: unknown[] = [];
    studio.onCompile((event) => a.push(event));
    studio.onCompile((event) => b.push(event));
    const outcome = { state: "failed", rootFile: "/s/a.ly", diagnostics: [], errorCount: 1, durationMs: 5 };
    send({ type: "compile", event: { kind: "started", rootFile: "/s/a.ly" } });
    send({ type: "compile", event: { kind: "finished", outcome } });
    send({ type: "compile", event: { kind: "finished", outcome: { ...outcome, state: "ok", midiData: "AAEC/w==" } } });
    expect(a).toEqual([
      { kind: "started", rootFile: "/s/a.ly" },
      { kind: "finished", outcome },
      { kind: "finished", outcome: { ...outcome, state: "ok", midiData: new Uint8Array([0, 1, 2, 255]) } },
    ]);
    expect("midiData" in (a[1] as { outcome: object }).outcome).toBe(false);
    a.forEach((event, i) => expect(b[i]).toBe(event));
  });

  it("hands file drops to the file drop listeners", async () => {
    const { shell, studio } = await load();
    const drops: unknown[] = [];
    studio.onFileDrop((drop) => drops.push(drop));
    shell.drop({ kind: "enter", paths: ["/m/song.wav"] });
    shell.drop({ kind: "over", paths: ["/m/song.wav"] });
    shell.drop({ kind: "drop", paths: ["/m/song.wav"] });
    expect(drops).toEqual([
      { kind: "enter", paths: ["/m/song.wav"] },
      { kind: "drop", paths: ["/m/song.wav"] },
    ]);
  });
});

describe("bytes", () => {
  it("base64 of 100,000 bytes is their standard base64, and bytes reads it back", async () => {
    const { base64, bytes } = await load();
    const data = new Uint8Array(100_000);
    for (let i = 0; i < data.length; i += 1) data[i] = (i * 7919 + (i >> 8)) & 0xff;
    const text = base64(data);
    expect(text).toBe(Buffer.from(data).toString("base64"));
    expect(bytes(text)).toEqual(data);
    expect(base64(new Uint8Array())).toBe("");
  });

  it("decodes each PDF file's data in a compile_pdf answer", async () => {
    const pdf = {
      state: "ok",
      rootFile: "/s/a.ly",
      files: [{ name: "a.pdf", data: "JVBERg==" }],
      errorCount: 0,
      durationMs: 40,
    };
    const { studio } = await load({ subscribe: { ok: null }, compile_pdf: { ok: pdf } });
    expect(await studio.compilePdf("/s/a.ly")).toEqual({
      ...pdf,
      files: [{ name: "a.pdf", data: new Uint8Array([0x25, 0x50, 0x44, 0x46]) }],
    });
  });

  it("makes the clipboard's image a file of its bytes and media type", async () => {
    const { studio } = await load({ clipboard_image: { ok: { mediaType: "image/gif", data: "R0lGOA==" } } });
    const file = (await studio.clipboardImage())!;
    expect(file.type).toBe("image/gif");
    expect(new Uint8Array(await file.arrayBuffer())).toEqual(new Uint8Array([0x47, 0x49, 0x46, 0x38]));
  });

  it("stemUrl is the players' URL of the local file", async () => {
    const { studio } = await load();
    expect(studio.stemUrl("/m/My Song/vocals.wav")).toBe("stavel-asset://localhost/m/My%20Song/vocals.wav");
    window.__stavelMediaBase = "http://127.0.0.1:4711/0f1e/";
    try {
      expect(studio.stemUrl("/m/My Song/vocals.wav")).toBe("http://127.0.0.1:4711/0f1e/m/My%20Song/vocals.wav");
    } finally {
      delete window.__stavelMediaBase;
    }
  });
});
