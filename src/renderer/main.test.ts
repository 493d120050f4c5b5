// The page as the main script builds it from index.html, over the fake shell. Monaco's editor needs
// a real layout engine, so a stand-in keeps the texts.
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EditorSelection, ScoreEditorOptions, SelectionAction } from "./editor/editor";
import { installShell, settle, type FakeShell } from "./shell/shell.fake";

/** What the stand-in editor was given and what it answers. */
const fakeEditor = {
  actions: [] as SelectionAction[],
  selection: undefined as EditorSelection | undefined,
  dirty: [] as string[],
  savedAll: 0,
};

vi.mock("./editor/editor", () => ({
  useEditorWorker: () => undefined,
  ScoreEditor: class {
    private readonly texts = new Map<string, string>();
    private current: string | undefined;
    constructor(private readonly options: ScoreEditorOptions) {}
    get file() {
      return this.current;
    }
    isOpen(file: string) {
      return this.texts.has(file);
    }
    textOf(file: string) {
      return this.texts.get(file);
    }
    isDirty() {
      return false;
    }
    dirtyFiles() {
      return fakeEditor.dirty;
    }
    selection() {
      return fakeEditor.selection;
    }
    addSelectionAction(action: SelectionAction) {
      fakeEditor.actions.push(action);
    }
    show(file: string, text?: string) {
      if (text !== undefined && !this.texts.has(file)) this.texts.set(file, text);
      if (this.current === file) return;
      this.current = file;
      this.options.onChange();
    }
    mark() {}
    reveal() {}
    revealSource() {}
    reload() {}
    async save() {}
    async saveAll() {
      fakeEditor.savedAll += 1;
      fakeEditor.dirty = [];
    }
  },
}));

const BODY = new DOMParser().parseFromString(readFileSync("web/index.html", "utf8"), "text/html").body.innerHTML;

const LISTING = {
  folder: "/music",
  name: "music",
  files: [
    { path: "/music/a.ly", relative: "a.ly" },
    { path: "/music/parts/melody.ily", relative: "parts/melody.ily" },
  ],
  truncated: false,
};

/** A compile of a.ly that failed with one error on line 2. */
const FAILED_A = {
  type: "compile",
  event: {
    kind: "finished",
    outcome: {
      state: "failed",
      rootFile: "/music/a.ly",
      diagnostics: [{ file: "/music/a.ly", line: 2, column: 3, severity: "error", message: "not a note name: h" }],
      errorCount: 1,
      warningCount: 0,
      pages: [],
      svg: [],
      midi: [],
      durationMs: 300,
    },
  },
};

let shell: FakeShell;
let sent = 0;

async function startPage(stored: Record<string, string> = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  document.body.innerHTML = BODY;
  document.title = "Stavel Studio";
  shell = installShell({
    subscribe: { ok: null },
    set_live: { ok: null },
    set_dirty: { ok: null },
    edited: { ok: null },
    recent_list: { ok: { entries: [], home: "/home/ann" } },
    templates: { ok: [{ id: "melody", label: "Melody" }] },
    lilypond_status: { ok: { state: "ready", message: "LilyPond 2.24.4 is ready." } },
    list_folder: { ok: null },
    read_file: { ok: "{ c4 }" },
    show_score: { ok: { rootFile: "/music/a.ly" } },
    agent_status: { ok: [] },
    chat_list: { ok: [] },
  });
  Object.assign(fakeEditor, { actions: [], selection: undefined, dirty: [], savedAll: 0 });
  sent = 0;
  vi.resetModules();
  await import("./index");
  await settle();
}

function message(body: unknown): void {
  shell.channel(1, sent, body);
  sent += 1;
}

const grid = () => document.querySelector<HTMLElement>("main.studio")!;
const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector)!;

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("start-up", () => {
  it("subscribes first and sends the stored live switch once", async () => {
    await startPage({ "stavel-studio.live": "false" });
    expect(shell.names()[0]).toBe("subscribe");
    expect(shell.calls.filter((c) => c.cmd === "set_live").map((c) => c.args)).toEqual([{ on: false }]);
    expect($(".status-live").textContent).toBe("Live preview: Off");
    expect($(".status-live").getAttribute("aria-pressed")).toBe("false");

    $(".status-live").click();
    expect(shell.calls.filter((c) => c.cmd === "set_live").map((c) => c.args)).toEqual([{ on: false }, { on: true }]);
    expect(localStorage.getItem("stavel-studio.live")).toBe("true");
  });

  it.each([[undefined], ["true"], ["off"]])("starts live preview on with %j stored", async (value) => {
    await startPage(value === undefined ? {} : { "stavel-studio.live": value });
    expect(shell.calls.filter((c) => c.cmd === "set_live").map((c) => c.args)).toEqual([{ on: true }]);
  });

  it("covers the editor with the welcome screen and hides what has nothing to show yet", async () => {
    await startPage();
    expect(typeof window.studio).toBe("object");
    expect($("[data-welcome]").hidden).toBe(false);
    expect($(".welcome-back").hidden).toBe(true);
    expect($(".monaco-host").hidden).toBe(true);
    expect($(".status-compile").hidden).toBe(true);
    expect($(".problem-banner").hidden).toBe(true);
    expect($(".template-menu").hidden).toBe(true);
    expect(grid().hasAttribute("data-preview-full")).toBe(false);
    expect(grid().dataset.workspace).toBe("scores");
    expect($('.preview-view[data-view="pdf"]').hidden).toBe(true);
    expect($(".welcome-lilypond").dataset.state).toBe("ready");
    expect(document.querySelector("dialog.setup[open]")).toBeNull();
  });
});

describe("menu commands", () => {
  it("changes nothing for an id the page does not act on", async () => {
    await startPage();
    const before = document.body.innerHTML;
    const calls = shell.calls.length;
    for (const id of ["learn", "recent:/music/a.ly", "export", "toString", "__proto__"]) {
      message({ type: "command", command: id });
    }
    await settle();
    expect(document.body.innerHTML).toBe(before);
    expect(shell.calls.length).toBe(calls);
  });

  it("leaves full width and shows a hidden sidebar on toggle-sidebar", async () => {
    await startPage({ "stavel-studio.sidebar-hidden": "true" });
    expect(grid().hasAttribute("data-sidebar-hidden")).toBe(true);
    message({ type: "command", command: "preview-full-width" });
    expect(grid().hasAttribute("data-preview-full")).toBe(true);
    expect($(".preview-full").getAttribute("aria-label")).toBe("Back from full width");

    message({ type: "command", command: "toggle-sidebar" });
    expect(grid().hasAttribute("data-preview-full")).toBe(false);
    expect(grid().hasAttribute("data-sidebar-hidden")).toBe(false);
    message({ type: "command", command: "toggle-sidebar" });
    expect(grid().hasAttribute("data-sidebar-hidden")).toBe(true);
  });

  it("brings the welcome screen back, with its way back only while a file is open", async () => {
    await startPage();
    message({ type: "command", command: "welcome" });
    expect($(".welcome-back").hidden).toBe(true);

    message({ type: "opened", opened: { listing: LISTING, file: "/music/parts/melody.ily" } });
    await settle();
    expect($("[data-welcome]").hidden).toBe(true);
    expect($(".monaco-host").hidden).toBe(false);

    message({ type: "command", command: "preview-full-width" });
    message({ type: "command", command: "welcome" });
    expect($("[data-welcome]").hidden).toBe(false);
    expect($(".welcome-back").hidden).toBe(false);
    expect($(".monaco-host").hidden).toBe(true);
    expect(grid().hasAttribute("data-preview-full")).toBe(false);

    $<HTMLButtonElement>(".welcome-back").click();
    expect($("[data-welcome]").hidden).toBe(true);
    expect($(".monaco-host").hidden).toBe(false);
  });

  it("opens the template menu on new-score, and a template makes a new score", async () => {
    await startPage({ "stavel-studio.sidebar-hidden": "true" });
    message({ type: "command", command: "new-score" });
    expect($(".template-menu").hidden).toBe(false);
    // The menu lives in the sidebar, so the sidebar is drawn again.
    expect(grid().hasAttribute("data-sidebar-hidden")).toBe(false);
    expect(document.activeElement?.textContent).toBe("Melody");

    shell.auto.set("new_score", { ok: null });
    $<HTMLButtonElement>('.template-menu [role="menuitem"]').click();
    expect($(".template-menu").hidden).toBe(true);
    expect(shell.calls.at(-1)?.args).toEqual({ template: "melody" });
  });
});

describe("an opened file", () => {
  it("is listed, titled with its relative path and followed by the preview", async () => {
    await startPage();
    message({ type: "opened", opened: { listing: LISTING, file: "/music/parts/melody.ily" } });
    await settle();
    expect([...document.querySelectorAll<HTMLElement>(".file-list [data-file]")].map((row) => row.dataset.relative)).toEqual([
      "a.ly",
      "parts/melody.ily",
    ]);
    expect($('.file-list [data-file="/music/parts/melody.ily"]').classList.contains("active")).toBe(true);
    expect($('[data-pane="editor"] .pane-title').textContent).toBe("parts/melody.ily");
    expect($('[data-pane="editor"]').dataset.dirty).toBe("false");
    expect(document.title).toBe("parts/melody.ily — Stavel Studio");
    expect(shell.calls.filter((c) => c.cmd === "set_dirty").at(-1)?.args).toEqual({ dirty: false });
    expect(shell.calls.find((c) => c.cmd === "show_score")?.args).toEqual({ file: "/music/parts/melody.ily" });

    message(FAILED_A);
    const compile = $(".status-compile");
    expect([compile.hidden, compile.dataset.state, compile.dataset.tone, compile.textContent]).toEqual([
      false,
      "failed",
      "error",
      "a.ly: 1 error",
    ]);
    expect($(".problem-banner").hidden).toBe(false);
    expect($(".problem-banner").textContent).toContain("“h” is not a note.");
    expect($(".problem-more").hidden).toBe(true);
  });

  it.each([[".problem-banner"], [".status-compile"]])("opens the file of the first problem on a click on %s", async (selector) => {
    await startPage();
    message({ type: "opened", opened: { listing: LISTING, file: "/music/parts/melody.ily" } });
    await settle();
    message(FAILED_A);
    $(selector).click();
    await settle();
    const pane = $('[data-pane="editor"]');
    expect([pane.dataset.file, pane.querySelector(".pane-title")?.textContent]).toEqual(["/music/a.ly", "a.ly"]);
  });

  it("shows how many problems a flood left out, under the first one", async () => {
    await startPage();
    message({ type: "opened", opened: { listing: LISTING, file: "/music/a.ly" } });
    await settle();
    const finished = (diagnostics: number, more: number | undefined) => ({
      type: "compile",
      event: {
        kind: "finished",
        outcome: {
          state: "ok",
          rootFile: "/music/a.ly",
          diagnostics: Array.from({ length: diagnostics }, (_, i) => ({
            file: "/music/a.ly",
            line: i + 2,
            column: 1,
            severity: "warning",
            message: `flood ${i}`,
          })),
          ...(more === undefined ? {} : { moreDiagnostics: more }),
          errorCount: 0,
          warningCount: diagnostics + (more ?? 0),
          pages: [],
          svg: [],
          midi: [],
          durationMs: 300,
        },
      },
    });
    message(finished(500, 99500));
    const more = $(".problem-more");
    expect([$(".problem-banner").hidden, more.hidden, more.textContent]).toEqual([
      false,
      false,
      "The first 500 are marked in the editor; 99500 more are not listed.",
    ]);
    expect($(".problem-banner strong").textContent).toBe("100000 warnings in a.ly");
    expect($(".status-compile").textContent).toBe("a.ly: engraved with 100000 warnings");
    message(finished(2, undefined));
    expect([more.hidden, more.textContent]).toEqual([true, ""]);
  });
});

describe("the agents panel in the page", () => {
  it("adds the selection actions, saves before a message and lists the folder after a turn", async () => {
    await startPage({ "stavel-studio.agents-fold": "none" });
    expect(shell.names()).toContain("agent_status");
    expect(fakeEditor.actions.map((action) => [action.id, action.order, action.key])).toEqual([
      ["stavel.agent.ask", 0, "I"],
      ["stavel.agent.explain", 1, undefined],
      ["stavel.agent.fix", 2, undefined],
    ]);

    message({ type: "opened", opened: { listing: LISTING, file: "/music/a.ly" } });
    await settle();
    expect(shell.names()).toContain("chat_list");
    expect($(".chat-composer textarea").hasAttribute("disabled")).toBe(false);

    fakeEditor.selection = { startLine: 1, endLine: 2, text: "{ c4 }" };
    fakeEditor.dirty = ["/music/a.ly"];
    shell.auto.set("chat_send", { ok: "c1" });
    shell.auto.set("chat_get", {
      ok: { id: "c1", agent: "claude", folder: "/music", title: "Explain", created: 0, updated: 0, running: true, entries: [], asks: [] },
    });
    fakeEditor.actions[1]!.run();
    await settle();
    await settle();
    expect($('[data-pane="agents"]').dataset.open).toBe("chats");
    expect(fakeEditor.savedAll).toBe(1);
    expect($(".status-message").textContent).toBe("Saved your changes, so the agent works on them");
    expect(shell.calls.find((c) => c.cmd === "chat_send")?.args).toEqual({
      message: {
        text: "Explain what the selected lines do, in plain words, as a musician would say it. Do not change any files.",
        agent: "claude",
        file: "/music/a.ly",
        selection: { startLine: 1, endLine: 2, text: "{ c4 }" },
        permission: "edit",
      },
    });
    expect($(".chat-context").textContent).toBe("With lines 1–2 of a.ly");

    const listings = () => shell.calls.filter((c) => c.cmd === "list_folder").length;
    const before = listings();
    message({ type: "chat", event: { kind: "running", chatId: "c1", running: false } });
    await settle();
    expect(listings()).toBe(before + 1);
  });
});
