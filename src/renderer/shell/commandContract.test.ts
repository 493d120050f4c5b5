// The page's commands against the checked-in command table that the native side is checked against
// too: each call names a built command and sends exactly its listed arguments, in kinds its readers take.
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import table from "../../../common/commands.json";
import { installShell, settle, type FakeCall, type FakeShell } from "./shell.fake";
import type * as Bridge from "./bridge";
import type { StudioApi } from "./bridge";

const listed = new Map(table.commands.map((command) => [command.name, command]));

/** Whether a value sent for an argument is one its reader accepts. */
function fits(kind: string, value: unknown): boolean {
  switch (kind) {
    case "string":
    case "path":
    case "channel":
      return typeof value === "string";
    case "optional string":
      return value === null || typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "path list":
      return Array.isArray(value) && value.every((item) => typeof item === "string");
    case "record":
      return typeof value === "object" && value !== null;
    case "value":
      return value !== undefined;
    default:
      return false;
  }
}

/** A parameter as it crosses the boundary: bytes as base64, everything else as JSON. */
function wire(parameter: unknown): unknown {
  if (parameter instanceof Uint8Array) return Buffer.from(parameter).toString("base64");
  return JSON.parse(JSON.stringify(parameter ?? null));
}

/** The one command that `run` sends. */
async function sent(shell: FakeShell, what: string, run: () => unknown): Promise<FakeCall> {
  shell.calls.length = 0;
  run();
  await settle();
  expect(shell.calls.length, `${what} sends one command`).toBe(1);
  return shell.calls[0]!;
}

/** A call names a built command and gives the parameters under its listed keys, in order. */
function expectListed(what: string, { cmd, args }: FakeCall, parameters: unknown[]) {
  const command = listed.get(cmd);
  expect(command, `${what} sends ${cmd}, which the command table lacks`).toBeDefined();
  expect(command!.built, `${what} sends ${cmd}, which the native side does not have yet`).toBe(true);
  const keys = command!.arguments.map((argument) => argument.key);
  expect(Object.keys(args).sort(), `${what}: the argument keys of ${cmd}`).toEqual([...keys].sort());
  for (const { key, kind } of command!.arguments) {
    expect(fits(kind, args[key]), `${what}: ${cmd} reads \`${key}\` as ${kind}, not ${JSON.stringify(args[key])}`).toBe(true);
  }
  expect(args, `${what}: its parameters are the arguments of ${cmd} in order`).toEqual(
    Object.fromEntries(keys.map((key, i) => [key, wire(parameters[i])])),
  );
}

type Method = { [K in keyof StudioApi]: StudioApi[K] extends (...args: never[]) => unknown ? K : never }[keyof StudioApi];
/** The functions of `studio` that invoke a command: not the listeners, not the asset URL. */
type CommandMethod = Exclude<Method, `on${string}` | "stemUrl">;

/** Parameters to call each command function with; every such function needs one. */
const samples: { [K in CommandMethod]: Parameters<StudioApi[K]> } = {
  templates: [],
  openFolder: [],
  openFile: [],
  listFolder: [],
  readFile: ["/s/a.ly"],
  saveFile: ["/s/a.ly", "{ c }"],
  newScore: ["piano"],
  showScore: ["/s/a.ly"],
  pageState: [],
  setDirty: [true],
  revealSource: ["textedit:///s/a.ly:1:2:3"],
  compilePdf: ["/s/a.ly"],
  exportPdf: ["/s/a.ly"],
  exportMidi: ["/s/a.ly", new Uint8Array([0x4d, 0x54, 0x68, 0x64]), [{ track: 1, name: "Flute" }]],
  confirmReload: ["/s/a.ly"],
  edited: ["/s/a.ly", null],
  setLive: [false],
  lilypondStatus: [],
  chooseLilyPond: [],
  openLink: ["download"],
  openSample: [],
  recentList: [],
  openRecent: ["/s"],
  forgetRecent: ["/s"],
  clearRecent: [],
  playbackSetup: ["/s/a.ly"],
  setPlaybackSetup: ["/s/a.ly", { parts: { "1": { program: 0, muted: true, volume: 0.8 } }, startBar: 3 }],
  soundFont: [],
  soundOutput: [],
  agentStatus: [],
  chooseAgent: ["codex"],
  setAgentModel: ["claude", "opus"],
  chatList: [],
  chatGet: ["c1"],
  chatSend: [
    {
      text: "Transpose",
      chatId: "c1",
      file: "/s/a.ly",
      selection: { startLine: 1, endLine: 2, text: "{ c }" },
      permission: "edit",
      images: [{ mediaType: "image/png", data: "iVBORw0KGgo=" }],
    },
  ],
  chatImage: ["/p/images/1.png"],
  clipboardImage: [],
  chatAnswer: ["c1", "a1", "always"],
  chatStop: ["c1"],
  chatDelete: ["c1"],
  separationStatus: [],
  separationModels: [],
  separate: [{ input: "/m/song.mp3", model: "fast", format: "wav", overlap: 4 }],
  cancelSeparation: [],
  mixStems: [["/m/song (stems)/bass.wav", "/m/song (stems)/drums.wav"]],
  revealInFinder: ["/m/song (stems)/bass.wav"],
  separations: [],
  openSeparation: ["/m/song (stems)"],
  chooseSeparation: [],
  forgetSeparation: ["/m/song (stems)"],
  chooseSong: [],
  newScoreForStem: ["/m/song (stems)/bass.wav", "bass", "{ c }"],
  attachStem: ["/s/a.ly", "bass.wav"],
  transcribeStem: ["/m/song (stems)/bass.wav", "bass"],
};

/** Every command answers null at once. */
function answeringNull(): FakeShell {
  const shell = installShell();
  for (const name of listed.keys()) shell.auto.set(name, { ok: null });
  return shell;
}

afterEach(() => {
  vi.restoreAllMocks();
});

/** The type names a module exports. */
function exportedTypes(file: string): Set<string> {
  const source = readFileSync(new URL(file, import.meta.url), "utf8");
  return new Set([...source.matchAll(/^export (?:interface|type) (\w+)/gm)].map((match) => match[1]!));
}

describe("the command table", () => {
  it("names each result in types the page has", () => {
    const known = new Set([...exportedTypes("./bridge.ts"), ...exportedTypes("../../smoke/native.ts"), "string", "boolean", "null"]);
    for (const { name, result } of table.commands) {
      for (const type of result.split(" | ")) {
        expect(known.has(type.replace(/\[\]$/, "")), `${name} answers ${result}`).toBe(true);
      }
    }
  });

  it("has every command the page's bridge sends, built, with the same arguments", async () => {
    const shell = answeringNull();
    vi.resetModules();
    const { studio }: typeof Bridge = await import("./bridge");
    await settle();
    expect(shell.names(), "loading the bridge sends one command").toEqual(["subscribe"]);
    expectListed("loading the bridge", shell.calls[0]!, ["__CHANNEL__:1"]);

    const functions = Object.keys(studio).filter(
      (name) => typeof studio[name as keyof StudioApi] === "function" && !name.startsWith("on") && name !== "stemUrl",
    );
    expect(functions.sort(), "a sample for every command function").toEqual(Object.keys(samples).sort());
    for (const [name, parameters] of Object.entries(samples)) {
      const method = studio[name as CommandMethod] as (...args: unknown[]) => unknown;
      expectListed(name, await sent(shell, name, () => method(...parameters)), parameters);
    }
  });

  it("has every command the self-check driver sends, built, with the same arguments", async () => {
    const shell = answeringNull();
    vi.resetModules();
    const native = await import("../../smoke/native");
    const runs: [string, () => unknown, unknown[]][] = [
      ["log", () => native.log("warn", "x"), ["warn", "x"]],
      ["smokeFolder", () => native.smokeFolder(), []],
      ["menu", () => native.menu("save"), ["save"]],
      ["disk.read", () => native.disk.read("/p/a.ly"), ["/p/a.ly"]],
      ["disk.write", () => native.disk.write("/p/a.ly", "{ c }"), ["/p/a.ly", "{ c }"]],
      ["disk.list", () => native.disk.list("/p"), ["/p"]],
      ["done", () => native.done(true, "{}"), [true, "{}"]],
    ];
    for (const [name, run, parameters] of runs) expectListed(name, await sent(shell, name, run), parameters);
  });
});
