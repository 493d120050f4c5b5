// The editor component over real Monaco text models; only Monaco's code editor widget, which needs
// a real layout engine, is stood in for.
import * as monaco from "monaco-editor/esm/vs/editor/editor.api.js";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { LyDiagnostic } from "../shell/bridge";
import { ScoreEditor, useEditorWorker, type EditorView, type ScoreEditorOptions } from "./editor";

// The grammar needs Oniguruma's WebAssembly build, which has nothing to do with what is tested here.
vi.mock("./grammar", () => ({
  LIGHT_THEME: "lilypond-light",
  DARK_THEME: "lilypond-dark",
  languageConfiguration: () => ({}),
  loadGrammar: () => new Promise(() => undefined),
  tokensProvider: () => undefined,
  theme: (dark: boolean) => ({ base: dark ? "vs-dark" : "vs", inherit: true, rules: [], colors: {} }),
}));

/** Monaco's code editor, as far as the component uses it. */
class FakeView {
  model: monaco.editor.ITextModel | null = null;
  selection: monaco.Selection = new monaco.Selection(1, 1, 1, 1);
  revealed: monaco.IPosition | undefined;
  focused = 0;
  actions: monaco.editor.IActionDescriptor[] = [];
  private cursorListeners: (() => void)[] = [];
  private modelListeners: (() => void)[] = [];

  setModel(model: monaco.editor.ITextModel | null) {
    this.model = model;
    this.selection = new monaco.Selection(1, 1, 1, 1);
    for (const listener of this.modelListeners) listener();
  }
  getModel() {
    return this.model;
  }
  saveViewState() {
    return { cursor: this.selection } as unknown as monaco.editor.ICodeEditorViewState;
  }
  restoreViewState(state: monaco.editor.ICodeEditorViewState) {
    this.selection = (state as unknown as { cursor: monaco.Selection }).cursor;
  }
  focus() {
    this.focused += 1;
  }
  setPosition(position: monaco.IPosition) {
    this.select(monaco.Selection.fromPositions(position));
  }
  select(selection: monaco.Selection) {
    this.selection = selection;
    for (const listener of this.cursorListeners) listener();
  }
  revealPositionInCenterIfOutsideViewport(position: monaco.IPosition) {
    this.revealed = position;
  }
  getSelection() {
    return this.selection;
  }
  addAction(action: monaco.editor.IActionDescriptor) {
    this.actions.push(action);
    return { dispose: () => undefined };
  }
  onDidChangeCursorSelection(listener: () => void) {
    this.cursorListeners.push(listener);
    return { dispose: () => undefined };
  }
  onDidChangeModel(listener: () => void) {
    this.modelListeners.push(listener);
    return { dispose: () => undefined };
  }
  get cursor() {
    return { line: this.selection.positionLineNumber, column: this.selection.positionColumn };
  }
}

type Providers = {
  definition: monaco.languages.DefinitionProvider;
  hover: monaco.languages.HoverProvider;
  opener: monaco.editor.ICodeEditorOpener;
};

function build(overrides: Partial<ScoreEditorOptions> = {}) {
  const view = new FakeView();
  const texts: [string, string | undefined][] = [];
  const diagnostics = new Map<string, LyDiagnostic[]>();
  const disk = new Map<string, string>();
  const providers = {} as Providers;
  const spies = [
    vi.spyOn(monaco.languages, "registerDefinitionProvider").mockImplementation((_l, p) => {
      providers.definition = p;
      return { dispose: () => undefined };
    }),
    vi.spyOn(monaco.languages, "registerHoverProvider").mockImplementation((_l, p) => {
      providers.hover = p;
      return { dispose: () => undefined };
    }),
    vi.spyOn(monaco.editor, "registerEditorOpener").mockImplementation((o) => {
      providers.opener = o;
      return { dispose: () => undefined };
    }),
  ];
  const options: ScoreEditorOptions = {
    container: document.createElement("div"),
    save: vi.fn(async () => undefined),
    onChange: vi.fn(),
    onText: (file, unsaved) => texts.push([file, unsaved]),
    diagnostics: (file) => diagnostics.get(file) ?? [],
    onSelection: vi.fn(),
    read: vi.fn(async (file: string) => {
      const text = disk.get(file);
      if (text === undefined) throw new Error(`${file} could not be read.`);
      return text;
    }),
    open: vi.fn(async (file: string) => editor.show(file)),
    ...overrides,
  };
  const editor = new ScoreEditor(options, () => view as unknown as EditorView);
  for (const spy of spies) spy.mockRestore();
  const model = (file: string) => monaco.editor.getModel(monaco.Uri.file(file))!;
  const type = (file: string, text: string) =>
    model(file).pushEditOperations([], [{ range: new monaco.Range(1, 1, 1, 1), text }], () => null);
  return { editor, view, options, texts, diagnostics, disk, providers, model, type };
}

/** Undo of a model's last step; the model has it, Monaco's typings keep it internal. */
function undo(model: monaco.editor.ITextModel) {
  (model as unknown as { undo(): void }).undo();
}

afterEach(() => {
  for (const model of monaco.editor.getModels()) model.dispose();
});

describe("ScoreEditor", () => {
  it("shows files one model each, keeping each file's cursor across switches", () => {
    const { editor, view, options, model } = build();
    expect(() => editor.show("/s/a.ly")).toThrow("/s/a.ly is not open.");
    editor.show("/s/a.ly", "a\nb\nc");
    expect(model("/s/a.ly").getLanguageId()).toBe("lilypond");
    view.setPosition({ lineNumber: 3, column: 2 });
    editor.show("/s/b.ly", "b");
    expect([editor.file, view.model]).toEqual(["/s/b.ly", model("/s/b.ly")]);
    editor.show("/s/a.ly", "ignored: the model is kept");
    expect(view.cursor).toEqual({ line: 3, column: 2 });
    expect(editor.textOf("/s/a.ly")).toBe("a\nb\nc");
    expect(options.onChange).toHaveBeenCalledTimes(3);
    editor.show("/s/a.ly");
    expect(options.onChange).toHaveBeenCalledTimes(3);
    expect([editor.isOpen("/s/b.ly"), editor.isOpen("/s/c.ly"), editor.textOf("/s/c.ly")]).toEqual([true, false, undefined]);
    expect(options.onSelection).toHaveBeenCalled();
  });

  it("is clean again when every edit is undone, and says the text matches the disk", () => {
    const { editor, texts, type, model, options } = build();
    editor.show("/s/a.ly", "{ c }");
    type("/s/a.ly", "x");
    expect(editor.isDirty("/s/a.ly")).toBe(true);
    expect(texts.at(-1)).toEqual(["/s/a.ly", "x{ c }"]);
    undo(model("/s/a.ly"));
    expect(editor.isDirty("/s/a.ly")).toBe(false);
    expect(editor.dirtyFiles()).toEqual([]);
    expect(texts.at(-1)).toEqual(["/s/a.ly", undefined]);
    expect(options.onChange).toHaveBeenCalledTimes(3);
  });

  it("keeps edits typed during a slow save unsaved", async () => {
    let written!: () => void;
    const save = vi.fn(() => new Promise<void>((resolve) => (written = resolve)));
    const { editor, texts, type } = build({ save });
    editor.show("/s/a.ly", "c");
    type("/s/a.ly", "1");
    const saving = editor.save();
    expect(save).toHaveBeenCalledWith("/s/a.ly", "1c");
    type("/s/a.ly", "2");
    written();
    await saving;
    expect(editor.isDirty("/s/a.ly")).toBe(true);
    expect(texts.at(-1)).toEqual(["/s/a.ly", "21c"]);
  });

  it("stays dirty when a write fails, and Save All stops at the first failure", async () => {
    const save = vi.fn(async (file: string) => {
      if (file === "/s/b.ly") throw new Error("The disk is full.");
    });
    const { editor, type } = build({ save });
    for (const file of ["/s/a.ly", "/s/b.ly", "/s/c.ly"]) {
      editor.show(file, "");
      type(file, "x");
    }
    await expect(editor.saveAll()).rejects.toThrow("The disk is full.");
    expect(save.mock.calls.map(([file]) => file)).toEqual(["/s/a.ly", "/s/b.ly"]);
    expect(editor.dirtyFiles()).toEqual(["/s/b.ly", "/s/c.ly"]);
    await editor.save("/s/none.ly");
    expect(save).toHaveBeenCalledTimes(2);
  });

  it("reloads a file as one undoable step and counts it saved", () => {
    const { editor, texts, type, model, view } = build();
    editor.show("/s/a.ly", "old\ntext");
    view.setPosition({ lineNumber: 2, column: 3 });
    const version = model("/s/a.ly").getVersionId();
    editor.reload("/s/a.ly", "old\ntext");
    expect(model("/s/a.ly").getVersionId()).toBe(version);
    type("/s/a.ly", "mine ");
    texts.length = 0;
    editor.reload("/s/a.ly", "new\ntext");
    expect(editor.isDirty("/s/a.ly")).toBe(false);
    expect(texts).toEqual([["/s/a.ly", undefined]]);
    expect(view.cursor).toEqual({ line: 2, column: 3 });
    undo(model("/s/a.ly"));
    expect(editor.textOf("/s/a.ly")).toBe("mine old\ntext");
    expect(editor.isDirty("/s/a.ly")).toBe(true);
    editor.reload("/s/unknown.ly", "x");
    expect(editor.isOpen("/s/unknown.ly")).toBe(false);
  });

  it("restores an unsaved text over the disk's, dirty and undoable, without showing it", () => {
    const { editor, texts, model } = build();
    editor.show("/s/a.ly", "{ a }");
    editor.restore("/s/b.ly", "{ c4 }", "{ c4 d4 }");
    expect(editor.file).toBe("/s/a.ly");
    expect(editor.dirtyFiles()).toEqual(["/s/b.ly"]);
    expect(texts).toEqual([["/s/b.ly", "{ c4 d4 }"]]);
    undo(model("/s/b.ly"));
    expect(editor.textOf("/s/b.ly")).toBe("{ c4 }");
    expect(editor.isDirty("/s/b.ly")).toBe(false);
    // The same text as the model's changes nothing.
    texts.length = 0;
    editor.restore("/s/a.ly", "ignored", "{ a }");
    expect(texts).toEqual([]);
    expect(editor.isDirty("/s/a.ly")).toBe(false);
  });

  it("applies edits as one undoable step and reveals the place in the new text", () => {
    const { editor, model, view } = build();
    editor.show("/s/a.ly", "\\score {\n  \\layout { }\n}\n");
    editor.applyEdits(
      "/s/a.ly",
      [
        { offset: 23, length: 0, text: "  \\midi { }\n" },
        { offset: 0, length: 0, text: "% added\n" },
      ],
      31,
    );
    expect(editor.textOf("/s/a.ly")).toBe("% added\n\\score {\n  \\layout { }\n  \\midi { }\n}\n");
    expect(view.cursor).toEqual({ line: 4, column: 1 });
    expect(view.revealed).toEqual({ lineNumber: 4, column: 1 });
    undo(model("/s/a.ly"));
    expect(editor.textOf("/s/a.ly")).toBe("\\score {\n  \\layout { }\n}\n");
  });

  it.each([
    ["a diagnostic's column, counting tab stops", (e: ScoreEditor) => e.reveal(2, 9), { line: 2, column: 2 }],
    ["a diagnostic without a column: the line's start", (e: ScoreEditor) => e.reveal(2), { line: 2, column: 1 }],
    ["a line past the end: the last line", (e: ScoreEditor) => e.reveal(500, 1), { line: 3, column: 1 }],
    ["a link's character above U+FFFF", (e: ScoreEditor) => e.revealSource(3, 2), { line: 3, column: 4 }],
  ])("puts the cursor where %s points", (_name, place, cursor) => {
    const { editor, view } = build();
    editor.reveal(1);
    editor.show("/s/a.ly", "one\n\tc4 d\n𝄞c e");
    place(editor);
    expect(view.cursor).toEqual(cursor);
    expect(view.revealed).toEqual({ lineNumber: cursor.line, column: cursor.column });
  });

  it("gives the selection of the shown file, and none while it is empty", () => {
    const { editor, view } = build();
    expect(editor.selection()).toBeUndefined();
    editor.show("/s/a.ly", "c d\ne f\ng");
    expect(editor.selection()).toBeUndefined();
    view.select(new monaco.Selection(1, 3, 2, 2));
    expect(editor.selection()).toEqual({ startLine: 1, endLine: 2, text: "d\ne" });
  });

  it("marks a file with its diagnostics under LilyPond's owner", () => {
    const { editor, diagnostics, model } = build();
    diagnostics.set("/s/a.ly", [
      { file: "/s/a.ly", line: 1, column: 3, severity: "error", message: "unknown thing" },
      { file: "/s/a.ly", line: 9, severity: "warning", message: "far away" },
      // "warning: Unknown paper size: a44" names no place: no underline on line 1.
      { file: "/s/a.ly", line: 1, severity: "warning", message: "Unknown paper size: a44" },
    ]);
    editor.show("/s/a.ly", "{ cx }\n  d4");
    const markers = () => monaco.editor.getModelMarkers({ resource: model("/s/a.ly").uri, owner: "lilypond" });
    expect(
      markers().map((m) => [m.severity, m.source, m.message, m.startLineNumber, m.startColumn, m.endColumn]),
    ).toEqual([
      [monaco.MarkerSeverity.Error, "LilyPond", "unknown thing", 1, 3, 5],
      [monaco.MarkerSeverity.Warning, "LilyPond", "far away", 2, 3, 5],
    ]);
    diagnostics.delete("/s/a.ly");
    editor.mark("/s/a.ly");
    editor.mark("/s/not-open.ly");
    expect(markers()).toEqual([]);
  });

  it("adds selection actions to the context menu, the one with key I bound to Ctrl+Alt+I", () => {
    const { editor, view } = build();
    const run = vi.fn();
    editor.addSelectionAction({ id: "stavel.agent.ask", label: "Ask Agent About Selection…", order: 0, key: "I", run });
    editor.addSelectionAction({ id: "stavel.agent.fix", label: "Fix Selection with Agent", order: 2, run });
    expect(view.actions).toMatchObject([
      {
        id: "stavel.agent.ask",
        precondition: "editorHasSelection",
        contextMenuGroupId: "0_agent",
        contextMenuOrder: 0,
        keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyMod.Alt | monaco.KeyCode.KeyI],
      },
      { id: "stavel.agent.fix", contextMenuOrder: 2, keybindings: undefined },
    ]);
    view.actions[0].run(undefined as never);
    expect(run).toHaveBeenCalledOnce();
  });
});

describe("ScoreEditor definitions", () => {
  const SCORE = '\\include "parts/defs.ily"\n{ \\melody }\n% \\melody\n';
  const DEFS = "melody = {\n  c'4 d'\n}\n";

  async function lookUp() {
    const built = build();
    built.disk.set("/s/parts/defs.ily", DEFS);
    built.editor.show("/s/a.ly", SCORE);
    const at = (line: number, column: number) => new monaco.Position(line, column);
    const token = new monaco.CancellationTokenSource().token;
    const definition = (line: number, column: number) =>
      built.providers.definition.provideDefinition(built.model("/s/a.ly"), at(line, column), token);
    const hover = (line: number, column: number) =>
      built.providers.hover.provideHover(built.model("/s/a.ly"), at(line, column), token);
    return { ...built, definition, hover };
  }

  it("finds a name in an included file and gives that file a model without showing it", async () => {
    const { definition, editor, model } = await lookUp();
    const found = await definition(2, 10);
    expect(found).toMatchObject([
      { originSelectionRange: new monaco.Range(2, 3, 2, 10), range: new monaco.Range(1, 1, 1, 7) },
    ]);
    expect((found as monaco.languages.LocationLink[])[0].uri.toString()).toBe("file:///s/parts/defs.ily");
    expect(model("/s/parts/defs.ily").getValue()).toBe(DEFS);
    expect([editor.file, editor.isDirty("/s/parts/defs.ily"), editor.dirtyFiles()]).toEqual(["/s/a.ly", false, []]);
  });

  it("shows the definition and where it is on hover, and nothing in a comment", async () => {
    const { hover } = await lookUp();
    expect(await hover(2, 4)).toEqual({
      range: new monaco.Range(2, 3, 2, 10),
      contents: [{ value: "```lilypond\nmelody = {\n  c'4 d'\n}\n```" }, { value: "*defs.ily:1*" }],
    });
    expect(await hover(3, 5)).toBeUndefined();
    expect(await hover(1, 2)).toBeUndefined();
  });

  it("reads an open file's unsaved text", async () => {
    const { editor, hover, type, options } = await lookUp();
    editor.show("/s/parts/defs.ily", DEFS);
    type("/s/parts/defs.ily", "% unsaved\n");
    editor.show("/s/a.ly");
    expect(await hover(2, 4)).toMatchObject({ contents: [{}, { value: "*defs.ily:2*" }] });
    expect(options.read).not.toHaveBeenCalled();
  });

  it("skips an include it cannot read", async () => {
    const { definition, disk, options } = await lookUp();
    disk.clear();
    expect(await definition(2, 4)).toBeUndefined();
    expect(options.read).toHaveBeenCalledWith("/s/parts/defs.ily");
  });

  it("opens a definition in another file through the page, then places the cursor", async () => {
    const { providers, options, editor, view, definition } = await lookUp();
    await definition(2, 4);
    const defs = monaco.Uri.file("/s/parts/defs.ily");
    const source = view as unknown as monaco.editor.ICodeEditor;
    expect(await providers.opener.openCodeEditor(source, monaco.Uri.file("/s/a.ly"))).toBe(false);
    expect(await providers.opener.openCodeEditor(source, monaco.Uri.file("/s/other.ly"))).toBe(false);
    expect(options.open).not.toHaveBeenCalled();
    expect(await providers.opener.openCodeEditor(source, defs, new monaco.Range(2, 3, 2, 5))).toBe(true);
    expect(options.open).toHaveBeenCalledWith("/s/parts/defs.ily");
    expect([editor.file, view.cursor]).toEqual(["/s/parts/defs.ily", { line: 2, column: 3 }]);
    expect(view.revealed).toEqual({ lineNumber: 2, column: 3 });
  });

  it("answers no when the page shows another file after opening", async () => {
    const open = vi.fn(async () => undefined);
    const built = build({ open });
    built.editor.show("/s/a.ly", "x");
    built.editor.show("/s/b.ly", "y");
    const source = built.view as unknown as monaco.editor.ICodeEditor;
    expect(await built.providers.opener.openCodeEditor(source, monaco.Uri.file("/s/a.ly"))).toBe(false);
    expect(open).toHaveBeenCalledWith("/s/a.ly");
  });
});

beforeEach(() => {
  vi.clearAllMocks();
});

describe("useEditorWorker", () => {
  it("starts a new classic worker beside the page script whenever Monaco asks", () => {
    const started: [string, WorkerOptions | undefined][] = [];
    vi.stubGlobal(
      "Worker",
      class {
        constructor(url: string, options?: WorkerOptions) {
          started.push([url, options]);
        }
      },
    );
    try {
      useEditorWorker("stavel://localhost/app.js");
      const environment = (self as { MonacoEnvironment?: monaco.Environment }).MonacoEnvironment!;
      const first = environment.getWorker!("1", "editorWorkerService");
      const second = environment.getWorker!("2", "editorWorkerService");
      expect(first).not.toBe(second);
      expect(started).toEqual(Array(2).fill(["stavel://localhost/editor.worker.js", undefined]));
    } finally {
      vi.unstubAllGlobals();
      delete (self as { MonacoEnvironment?: unknown }).MonacoEnvironment;
    }
  });
});

describe("ScoreEditor on Monaco's own editor", () => {
  beforeAll(() => {
    // happy-dom draws nothing; Monaco only needs a canvas context that measures text.
    HTMLCanvasElement.prototype.getContext = (() =>
      new Proxy({ measureText: (text: string) => ({ width: 7 * text.length }) } as Record<string | symbol, unknown>, {
        get: (target, key) => (key in target ? target[key] : () => undefined),
        set: () => true,
      })) as unknown as typeof HTMLCanvasElement.prototype.getContext;
  });

  function onMonaco(onSelection: () => void = () => undefined) {
    let real!: monaco.editor.IStandaloneCodeEditor;
    const container = document.createElement("div");
    document.body.append(container);
    const editor = new ScoreEditor(
      {
        container,
        save: async () => undefined,
        onChange: () => undefined,
        onText: () => undefined,
        diagnostics: () => [],
        onSelection,
        read: async () => "",
        open: async () => undefined,
      },
      (host, options) => (real = monaco.editor.create(host, options)),
    );
    return { editor, real };
  }

  it("offers the agent actions only while text is selected", () => {
    const onSelection = vi.fn();
    const { editor, real } = onMonaco(onSelection);
    const run = vi.fn();
    editor.addSelectionAction({ id: "stavel.agent.ask", label: "Ask Agent About Selection…", order: 0, key: "I", run });
    // Monaco 0.52's word highlighter leaves a rejected promise behind when its model goes (its issue 4702).
    real.updateOptions({ occurrencesHighlight: "off" });
    editor.show("/s/real.ly", "{ c'4 d' }\n");
    expect(real.getModel()?.uri.toString()).toBe("file:///s/real.ly");
    const action = real.getAction("stavel.agent.ask")!;
    expect(action.isSupported()).toBe(false);
    real.setSelection(new monaco.Range(1, 3, 1, 6));
    expect(onSelection).toHaveBeenCalled();
    expect(editor.selection()).toEqual({ startLine: 1, endLine: 1, text: "c'4" });
    expect(action.isSupported()).toBe(true);
    void action.run();
    expect(run).toHaveBeenCalledOnce();
    editor.reveal(1, 8);
    expect(real.getPosition()).toEqual(new monaco.Position(1, 8));
  });

  it("has sticky scroll off", () => {
    // Monaco turns it on by itself; over deeply nested music its band hides the text.
    const { real } = onMonaco();
    expect(real.getOption(monaco.editor.EditorOption.stickyScroll).enabled).toBe(false);
    real.dispose();
  });
});
