import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, settle, type FakeShell } from "./shell.fake";
import type { FileDrop, Transport } from "./transport";

let shell: FakeShell;
let transport: Transport;

beforeEach(async () => {
  shell = installShell();
  vi.resetModules();
  ({ transport } = await import("./transport"));
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("call", () => {
  it("posts the command and its arguments to the invoke handler", async () => {
    const answer = transport.call("read_file", { file: "/s/a.ly" });
    expect(shell.calls.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: "read_file", args: { file: "/s/a.ly" } },
    ]);
    shell.pending("read_file").reply({ ok: "\\relative { c' }" });
    await expect(answer).resolves.toBe("\\relative { c' }");
  });

  it.each([
    ["a result", { ok: { rootFile: "/s/a.ly" } }, "resolves", { rootFile: "/s/a.ly" }],
    ["a null result", { ok: null }, "resolves", null],
    ["a failure text", { err: "The file could not be read." }, "rejects", "The file could not be read."],
    ["a failure that is not a text", { err: { code: 2 } }, "rejects", { code: 2 }],
  ] as const)("passes on %s unchanged", async (_, envelope, how, value) => {
    shell.auto.set("x_cmd", envelope);
    const answer = transport.call("x_cmd", {});
    if (how === "resolves") await expect(answer).resolves.toEqual(value);
    else await expect(answer).rejects.toEqual(value);
  });

  it("takes a later answer by its call's id, whatever order the answers come in", async () => {
    const first = transport.call("read_file", { file: "/s/a.ly" });
    const second = transport.call("read_file", { file: "/s/b.ly" });
    await settle();
    shell.calls[1].reply({ ok: "b" });
    shell.calls[0].reply({ err: "a is gone" });
    await expect(second).resolves.toBe("b");
    await expect(first).rejects.toBe("a is gone");
  });

  it("keeps an answer that arrives before its pending reply is read", async () => {
    const answer = transport.call("read_file", { file: "/s/a.ly" });
    // The answer's script runs before the reply's continuation.
    shell.calls[0].reply({ ok: "early" });
    await expect(answer).resolves.toBe("early");
  });

  it("keeps only a bounded number of answers nobody waits for", async () => {
    shell.auto.set("templates", { ok: [] });
    await transport.call("templates");
    for (let id = 1_000_000; id < 1_000_100; id++) window.__stavelAnswer?.(id, { ok: id });
    expect(window.__stavelCalls?.early.size).toBeLessThanOrEqual(64);
  });

  it("rejects with an error when the answer is no envelope", async () => {
    shell.auto.set("x_cmd", {} as never);
    await expect(transport.call("x_cmd")).rejects.toThrow("The answer to x_cmd could not be read.");
  });

  it("rejects with an error outside the application's web view", async () => {
    delete window.webkit;
    await expect(transport.call("templates")).rejects.toBeInstanceOf(Error);
  });
});

describe("send", () => {
  it("writes a failure to the console as the command name and a colon, then the failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.auto.set("set_live", { err: "Not now." });
    expect(transport.send("set_live", { on: true })).toBeUndefined();
    await settle();
    expect(log).toHaveBeenCalledWith("set_live:", "Not now.");
  });
});

describe("subscribe and the channel", () => {
  it("numbers channels from 1 and answers with the subscribe command", async () => {
    shell.auto.set("subscribe", { ok: null });
    await expect(transport.subscribe(() => {})).resolves.toBeNull();
    await transport.subscribe(() => {});
    expect(shell.calls.map((call) => call.args)).toEqual([
      { channel: "__CHANNEL__:1" },
      { channel: "__CHANNEL__:2" },
    ]);
  });

  it("routes messages by channel number and drops those of unknown channels", () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    void transport.subscribe((m) => first.push(m));
    void transport.subscribe((m) => second.push(m));
    shell.channel(2, 0, "b0");
    shell.channel(1, 0, "a0");
    shell.channel(3, 0, "lost");
    expect(first).toEqual(["a0"]);
    expect(second).toEqual(["b0"]);
  });

  it("takes messages that arrive before the subscribe answer", () => {
    const got: unknown[] = [];
    void transport.subscribe((m) => got.push(m));
    shell.channel(1, 0, { type: "opened" });
    expect(got).toEqual([{ type: "opened" }]);
  });

  it("holds back a message until its predecessors arrived, then hands them on in order", () => {
    const got: unknown[] = [];
    void transport.subscribe((m) => got.push(m));
    shell.channel(1, 2, "m2");
    shell.channel(1, 3, "m3");
    expect(got).toEqual([]);
    shell.channel(1, 0, "m0");
    expect(got).toEqual(["m0"]);
    shell.channel(1, 1, "m1");
    expect(got).toEqual(["m0", "m1", "m2", "m3"]);
    shell.channel(1, 1, "again");
    shell.channel(1, 4, "m4");
    expect(got).toEqual(["m0", "m1", "m2", "m3", "m4"]);
  });

  it("goes on after a handler failed", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const got: unknown[] = [];
    void transport.subscribe((m) => {
      if (m === "bad") throw new Error("listener broke");
      got.push(m);
    });
    shell.channel(1, 1, "after");
    shell.channel(1, 0, "bad");
    shell.channel(1, 2, "later");
    expect(got).toEqual(["after", "later"]);
  });
});

describe("fileUrl", () => {
  it.each([
    ["/home/me/song.wav", "stavel-asset://localhost/home/me/song.wav"],
    ["/a b/c#d?e%f.wav", "stavel-asset://localhost/a%20b/c%23d%3Fe%25f.wav"],
    ["/Stems/Ünï-_.~x.flac", "stavel-asset://localhost/Stems/%C3%9Cn%C3%AF-_.~x.flac"],
    ["/Lieder/🎵.mp3", "stavel-asset://localhost/Lieder/%F0%9F%8E%B5.mp3"],
  ])("%s", (path, url) => {
    expect(transport.fileUrl(path)).toBe(url);
  });
});

describe("mediaUrl", () => {
  afterEach(() => {
    delete window.__stavelMediaBase;
  });

  it("is the shell's loopback server with the path encoded as for fileUrl", () => {
    window.__stavelMediaBase = "http://127.0.0.1:4711/0f1e/";
    expect(transport.mediaUrl("/a b/c#d?e%f.wav")).toBe("http://127.0.0.1:4711/0f1e/a%20b/c%23d%3Fe%25f.wav");
    expect(transport.mediaUrl("/Lieder/🎵.mp3")).toBe("http://127.0.0.1:4711/0f1e/Lieder/%F0%9F%8E%B5.mp3");
  });

  it("falls back to the asset scheme when the shell has no server", () => {
    expect(transport.mediaUrl("/m/vocals.wav")).toBe("stavel-asset://localhost/m/vocals.wav");
  });
});

describe("onFileDrop", () => {
  it("passes on enter and drop with their paths and leave without, but not over", () => {
    const got: FileDrop[] = [];
    const remove = transport.onFileDrop((drop) => got.push(drop));
    shell.drop({ kind: "enter", paths: ["/m/song.wav"] });
    shell.drop({ kind: "over", paths: ["/m/song.wav"] });
    shell.drop({ kind: "over", paths: ["/m/song.wav"] });
    shell.drop({ kind: "drop", paths: ["/m/song.wav", "/m/b.ly"] });
    shell.drop({ kind: "leave" });
    shell.drop({ kind: "enter" });
    shell.drop(null);
    remove();
    shell.drop({ kind: "leave" });
    expect(got).toEqual([
      { kind: "enter", paths: ["/m/song.wav"] },
      { kind: "drop", paths: ["/m/song.wav", "/m/b.ly"] },
      { kind: "leave" },
    ]);
  });
});
