import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type {
  CompileEvent,
  CompileOutcome,
  FolderListing,
  LyDiagnostic,
  Opened,
  PageState,
  SourceLocation,
} from "./shell/bridge";
import { DiagnosticStore } from "./editor/diagnostics";
import {
  Flows,
  bannerFor,
  compileButtonFor,
  displayNameIn,
  exportedMessage,
  fullWidthLabels,
  liveFromStored,
  marksFor,
  type BannerContent,
  type CompileButton,
  type Marks,
} from "./flows";
import { deferred, settle } from "./shell/shell.fake";

const DIR = "/music";
const A = `${DIR}/a.ly`;
const B = `${DIR}/b.ly`;
const MELODY = `${DIR}/parts/melody.ily`;

const LISTING: FolderListing = {
  folder: DIR,
  name: "music",
  files: [
    { path: A, relative: "a.ly" },
    { path: B, relative: "b.ly" },
    { path: MELODY, relative: "parts/melody.ily" },
  ],
  truncated: false,
};

const name = (file: string) => displayNameIn(LISTING, file);

function outcome(rootFile: string, more: Partial<CompileOutcome> = {}): CompileOutcome {
  return {
    state: "ok",
    rootFile,
    diagnostics: [],
    errorCount: 0,
    warningCount: 0,
    pages: [],
    svg: [],
    midi: [],
    durationMs: 1200,
    ...more,
  };
}

const error = (file: string, line: number, column?: number, message = "syntax error, unexpected '}'"): LyDiagnostic => ({
  file,
  line,
  column,
  severity: "error",
  message,
});

const finished = (o: CompileOutcome): CompileEvent => ({ kind: "finished", outcome: o });
const failedWith = (rootFile: string, ...diagnostics: LyDiagnostic[]) =>
  finished(outcome(rootFile, { state: "failed", diagnostics, errorCount: diagnostics.length }));

describe("the main script's decisions", () => {
  it.each([
    [null, true],
    ["false", false],
    ["true", true],
    ["", true],
    ["False", true],
    ["0", true],
  ])("a stored live switch of %j is %s", (stored, on) => {
    expect(liveFromStored(stored)).toBe(on);
  });

  it.each([
    [MELODY, LISTING, "parts/melody.ily"],
    ["/elsewhere/x.ly", LISTING, "x.ly"],
    [A, undefined, "a.ly"],
    ["C:\\scores\\y.ly", undefined, "y.ly"],
    ["/music/", undefined, "/music/"],
  ])("%s is named %s", (file, listing, shown) => {
    expect(displayNameIn(listing, file)).toBe(shown);
  });

  it("titles the editor and the window after the file, relative path included", () => {
    expect(marksFor(MELODY, [MELODY], name)).toEqual<Marks>({
      title: "parts/melody.ily",
      file: MELODY,
      dirty: true,
      windowTitle: "parts/melody.ily — Stavel Studio",
      anyDirty: true,
    });
    // Another file's unsaved changes count for the window's flag, not for the shown file's mark.
    expect(marksFor(A, [B], name)).toMatchObject({ dirty: false, anyDirty: true });
    expect(marksFor(undefined, [], name)).toEqual<Marks>({
      title: "Editor",
      file: "",
      dirty: false,
      windowTitle: "Stavel Studio",
      anyDirty: false,
    });
  });

  it.each<[string, CompileEvent, CompileButton]>([
    ["started", { kind: "started", rootFile: A }, { state: "busy", text: "Engraving a.ly…", tone: "busy", title: "" }],
    [
      "clean",
      finished(outcome(A)),
      { state: "ok", text: "a.ly: engraved in 1.2 s", tone: "ok", title: "" },
    ],
    [
      "with warnings",
      finished(outcome(A, { warningCount: 2 })),
      { state: "ok", text: "a.ly: engraved with 2 warnings", tone: "warning", title: "Show the first problem" },
    ],
    [
      "failed with a message",
      finished(outcome(A, { state: "failed", errorCount: 1, message: "LilyPond stopped." })),
      { state: "failed", text: "a.ly: 1 error", tone: "error", title: "LilyPond stopped." },
    ],
    [
      "failed without one",
      finished(outcome(A, { state: "failed", errorCount: 1 })),
      { state: "failed", text: "a.ly: 1 error", tone: "error", title: "Show the first problem" },
    ],
    [
      "without LilyPond",
      finished(outcome(A, { state: "no-lilypond" })),
      { state: "no-lilypond", text: "LilyPond is not installed", tone: "error", title: "Click to set up LilyPond" },
    ],
  ])("the compile button of a %s compile", (_what, event, button) => {
    expect(compileButtonFor(event, name)).toEqual(button);
  });

  it("lets the banner keep what it says until something was engraved", () => {
    expect(bannerFor({ kind: "started", rootFile: A }, name)).toEqual({ kind: "keep" });
    expect(bannerFor(finished(outcome(A, { state: "no-root" })), name)).toEqual({ kind: "keep" });
    expect(bannerFor(finished(outcome(A)), name)).toEqual({ kind: "hide" });
    expect(bannerFor(finished(outcome(A, { state: "no-lilypond" })), name)).toEqual({
      kind: "show",
      content: {
        tone: "error",
        heading: "LilyPond is needed to engrave the score",
        text: "Click here to set it up. It takes a few minutes, once.",
      },
      target: "setup",
    });
    const problem = error(MELODY, 3, 5);
    expect(bannerFor(failedWith(A, problem), name)).toEqual({
      kind: "show",
      content: {
        tone: "error",
        heading: "1 error in a.ly",
        text: "Line 3 of parts/melody.ily: There is a closing brace } too many, or something just before it is incomplete.",
        title: "Show it in the editor",
      },
      target: problem,
    });
  });

  it("names the exported files and the full-width shortcut of the platform", () => {
    expect(exportedMessage(["/music/a.pdf", "C:\\music\\a-2.pdf"])).toBe("Exported a.pdf, a-2.pdf next to the score");
    expect(fullWidthLabels(false, "Linux x86_64")).toEqual({
      label: "Preview full width",
      title: "The preview the full width of the window (Ctrl+Alt+Enter)",
    });
    expect(fullWidthLabels(true, "MacIntel")).toEqual({
      label: "Back from full width",
      title: "The editor beside the preview again (⌥⌘↩)",
    });
  });
});

// ---- The flows over stand-ins of the components

class FakeEditor {
  readonly texts = new Map<string, string>();
  readonly dirty = new Set<string>();
  current: string | undefined;
  readonly marked: string[] = [];
  readonly cursor: unknown[] = [];
  readonly reloaded: [string, string][] = [];
  readonly save = vi.fn(async (_file?: string) => undefined);
  readonly saveAll = vi.fn(async () => undefined);

  get file() {
    return this.current;
  }
  isOpen(file: string) {
    return this.texts.has(file);
  }
  isDirty(file: string) {
    return this.dirty.has(file);
  }
  dirtyFiles() {
    return [...this.dirty];
  }
  show(file: string, text?: string) {
    if (!this.texts.has(file)) {
      if (text === undefined) throw new Error(`${file} is not open.`);
      this.texts.set(file, text);
    }
    this.current = file;
  }
  mark(file: string) {
    this.marked.push(file);
  }
  reveal(line: number, column?: number) {
    this.cursor.push(["reveal", this.current, line, column]);
  }
  revealSource(line: number, char: number) {
    this.cursor.push(["source", this.current, line, char]);
  }
  reload(file: string, text: string) {
    this.texts.set(file, text);
    this.dirty.delete(file);
    this.reloaded.push([file, text]);
  }
  /** Keeps the text on disk apart, as the real editor's undo does. */
  readonly saved = new Map<string, string>();
  restore(file: string, saved: string, unsaved: string) {
    if (!this.texts.has(file)) this.saved.set(file, saved);
    this.texts.set(file, unsaved);
    if (unsaved !== this.saved.get(file)) this.dirty.add(file);
  }
}

/** The root score of each file, as `show_score` answers; a file missing here belongs to no score. */
const ROOTS: Record<string, string> = { [A]: A, [B]: B, [MELODY]: A };

function page() {
  const log: string[] = [];
  const editor = new FakeEditor();
  const disk = new Map<string, string>([
    [A, "{ c4 }"],
    [B, "{ d4 }"],
    [MELODY, "melody = { e4 }"],
  ]);
  const studio = {
    readFile: vi.fn(async (file: string) => {
      const text = disk.get(file);
      if (text === undefined) throw new Error(`${file} could not be read.`);
      return text;
    }),
    showScore: vi.fn(async (file: string): Promise<string | undefined> => ROOTS[file]),
    revealSource: vi.fn(async (_href: string): Promise<SourceLocation | undefined> => undefined),
    confirmReload: vi.fn(async (_file: string) => false),
    openRecent: vi.fn(async (_path: string): Promise<Opened> => ({ listing: LISTING, file: A })),
    setDirty: vi.fn((_dirty: boolean) => undefined),
    pageState: vi.fn(async (): Promise<PageState> => ({ file: null, unsaved: [] })),
  };
  let folder: FolderListing | undefined;
  const files = {
    get folder() {
      return folder;
    },
    show: vi.fn((listing: FolderListing) => {
      folder = listing;
    }),
    setActive: vi.fn((_file: string | undefined) => undefined),
    setDirty: vi.fn((_files: Iterable<string>) => undefined),
  };
  const follower = (label: string) => ({
    showScore: (root: string | undefined) => log.push(`${label} shows ${root ?? "no score"}`),
    compiled: (event: CompileEvent) =>
      log.push(`${label} ${event.kind === "started" ? "started" : `finished ${event.outcome.state}`}`),
  });
  const view = {
    statuses: [] as string[],
    buttons: [] as CompileButton[],
    banner: undefined as BannerContent | undefined,
    marks: [] as Marks[],
    setups: 0,
    folders: [] as string[],
  };
  const flows = new Flows({
    studio,
    editor,
    files,
    store: new DiagnosticStore(),
    followers: [follower("preview"), follower("pdf")],
    view: {
      status: (text) => view.statuses.push(text),
      showScores: () => log.push("scores"),
      showSource: () => log.push("source"),
      marks: (marks) => view.marks.push(marks),
      compileButton: (button) => view.buttons.push(button),
      banner: (content) => {
        view.banner = content;
      },
      openSetup: () => {
        view.setups += 1;
      },
      folderShown: (folder) => view.folders.push(folder),
    },
  });
  files.show(LISTING);
  return { flows, editor, studio, files, disk, view, log };
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  errors.mockRestore();
});

describe("showing a file and following its score", () => {
  it("reads a file the first time, shows it and lets the preview and the PDF tab follow its score", async () => {
    const { flows, editor, studio, files, log } = page();
    await flows.open(A);
    expect(editor.texts.get(A)).toBe("{ c4 }");
    expect(editor.file).toBe(A);
    expect(files.setActive).toHaveBeenLastCalledWith(A);
    expect(flows.previewRoot).toBe(A);
    expect(log).toEqual(["scores", "source", "preview shows /music/a.ly", "pdf shows /music/a.ly"]);

    // Open already: not read again.
    await flows.open(B);
    await flows.open(A);
    expect(studio.readFile.mock.calls.map(([file]) => file)).toEqual([A, B]);
  });

  it("keeps the followed score when a second file of the same score is opened", async () => {
    const { flows, log } = page();
    await flows.open(A);
    log.length = 0;
    await flows.open(MELODY);
    expect(flows.previewRoot).toBe(A);
    expect(log).toEqual(["scores", "source"]);
  });

  it("drops an answer of show_score that arrives after a later file was shown", async () => {
    const { flows, studio, log } = page();
    const first = deferred<string | undefined>();
    const second = deferred<string | undefined>();
    studio.showScore.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const opening = flows.open(A);
    const later = flows.open(B);
    await settle();
    second.resolve(B);
    await later;
    first.resolve(A);
    await opening;
    expect(flows.previewRoot).toBe(B);
    expect(log.filter((line) => line.includes("shows"))).toEqual(["preview shows /music/b.ly", "pdf shows /music/b.ly"]);
  });

  it("follows no score for a file that no score includes, and hides the banner", async () => {
    const { flows, studio, view, log } = page();
    await flows.open(A);
    flows.compiled(failedWith(A, error(A, 2)));
    expect(view.banner).toBeDefined();
    log.length = 0;

    studio.showScore.mockResolvedValueOnce(undefined);
    await flows.open(MELODY);
    expect(flows.previewRoot).toBeUndefined();
    expect(view.banner).toBeUndefined();
    expect(log).toEqual(["scores", "source", "preview shows no score", "pdf shows no score"]);
  });

  it("tells the preview about a first file that no score includes", async () => {
    const { flows, studio, log } = page();
    studio.showScore.mockResolvedValueOnce(undefined);
    await flows.open(MELODY);
    expect(log).toContain("preview shows no score");
  });

  it("reports a file that cannot be read and does not show it", async () => {
    const { flows, editor, studio, view } = page();
    await flows.open(`${DIR}/gone.ly`);
    expect(view.statuses).toEqual(["/music/gone.ly could not be read."]);
    expect(editor.file).toBeUndefined();
    expect(studio.showScore).not.toHaveBeenCalled();
  });
});

describe("compile messages", () => {
  it("reach the followers only for the followed score; every one updates the button and the markers", async () => {
    const { flows, editor, view, log } = page();
    await flows.open(A);
    log.length = 0;

    flows.compiled({ kind: "started", rootFile: A });
    flows.compiled(failedWith(A, error(MELODY, 3, 5)));
    expect(log).toEqual(["preview started", "pdf started", "preview finished failed", "pdf finished failed"]);
    expect(view.banner?.heading).toBe("1 error in a.ly");
    expect(editor.marked).toEqual([MELODY]);

    log.length = 0;
    const banner = view.banner;
    flows.compiled(failedWith(B, error(B, 7, 2)));
    expect(log).toEqual([]);
    expect(view.banner).toBe(banner);
    expect(view.buttons.at(-1)).toMatchObject({ state: "failed", text: "b.ly: 1 error", tone: "error" });
    expect(editor.marked).toEqual([MELODY, B]);

    // The button's click goes to the score it shows, not to the followed one.
    flows.compileClicked();
    await settle();
    expect(editor.file).toBe(B);
    expect(editor.cursor).toEqual([["reveal", B, 7, 2]]);
  });

  it("keeps the banner through a started compile and a save that compiled nothing", async () => {
    const { flows, view } = page();
    await flows.open(A);
    flows.compiled(failedWith(A, error(A, 2)));
    const banner = view.banner;
    flows.compiled({ kind: "started", rootFile: A });
    flows.compiled(finished(outcome(A, { state: "no-root" })));
    expect(view.banner).toBe(banner);
    flows.compiled(finished(outcome(A)));
    expect(view.banner).toBeUndefined();
  });

  it("shows the banner's problem in the editor when it is clicked", async () => {
    const { flows, editor, view } = page();
    await flows.open(A);
    flows.compiled(failedWith(A, error(MELODY, 3, 5)));
    flows.bannerClicked();
    await settle();
    expect(editor.file).toBe(MELODY);
    expect(editor.cursor).toEqual([["reveal", MELODY, 3, 5]]);
    expect(view.setups).toBe(0);
  });

  it("opens LilyPond's setup from the button and the banner while LilyPond is missing", async () => {
    const { flows, view } = page();
    await flows.open(A);
    flows.compiled(finished(outcome(A, { state: "no-lilypond" })));
    flows.compileClicked();
    flows.bannerClicked();
    expect(view.setups).toBe(2);
  });

  it("put the followed score's notice in the status line, and no other score's", async () => {
    const { flows, view } = page();
    await flows.open(A);
    view.statuses.length = 0;
    const notice = "LilyPond runs without a sandbox: bubblewrap is missing or cannot run here.";
    flows.compiled(finished(outcome(B, { message: "not this one" })));
    flows.compiled(finished(outcome(A)));
    flows.compiled(finished(outcome(A, { message: notice })));
    expect(view.statuses).toEqual([notice]);
  });

  it("does nothing on a click of a button whose score had no problem", async () => {
    const { flows, editor } = page();
    await flows.open(B);
    flows.compiled(finished(outcome(A)));
    flows.compileClicked();
    await settle();
    expect(editor.file).toBe(B);
    expect(editor.cursor).toEqual([]);
  });
});

describe("a click on a note", () => {
  const note = (file: string): SourceLocation => ({ file, line: 2, char: 5 });

  it("puts the cursor on it in the shown file without asking for its score again", async () => {
    const { flows, editor, studio } = page();
    await flows.open(A);
    studio.revealSource.mockResolvedValueOnce(note(A));
    await flows.revealSource("textedit:///music/a.ly:2:5:6");
    expect(editor.cursor).toEqual([["source", A, 2, 5]]);
    expect(studio.showScore).toHaveBeenCalledTimes(1);
  });

  it("opens the included file the note comes from", async () => {
    const { flows, editor, studio } = page();
    await flows.open(A);
    studio.revealSource.mockResolvedValueOnce(note(MELODY));
    await flows.revealSource("textedit:///music/parts/melody.ily:2:5:6");
    expect(editor.cursor).toEqual([["source", MELODY, 2, 5]]);
    expect(flows.previewRoot).toBe(A);
  });

  it("does nothing for a link that leads nowhere, and reports a failure", async () => {
    const { flows, editor, studio, view } = page();
    await flows.open(A);
    await flows.revealSource("textedit:///elsewhere");
    studio.revealSource.mockRejectedValueOnce(new Error("/x.ly is outside the open folder."));
    await flows.revealSource("textedit:///x.ly:1:1:1");
    expect(editor.cursor).toEqual([]);
    expect(view.statuses).toEqual(["/x.ly is outside the open folder."]);
  });
});

describe("files changed on disk", () => {
  it("handles each open file by whether it is gone or has unsaved changes", async () => {
    const { flows, editor, studio, disk, view } = page();
    await flows.open(A);
    await flows.open(B);
    await flows.open(MELODY);
    editor.dirty.add(B).add(MELODY);
    disk.set(A, "{ c4 d4 }").set(B, "{ b4 }").set(MELODY, "melody = { f4 }");
    studio.confirmReload.mockImplementation(async (file) => file === MELODY);

    await flows.filesChanged([
      { file: `${DIR}/closed.ly`, exists: true },
      { file: A, exists: false },
      { file: B, exists: true },
      { file: MELODY, exists: true },
    ]);
    expect(view.statuses).toEqual([
      "a.ly was deleted or moved by another program. Save to write it again.",
      "b.ly was changed by another program; your changes are kept",
      "parts/melody.ily was changed by another program and has been reloaded",
    ]);
    expect(studio.confirmReload.mock.calls.map(([file]) => file)).toEqual([B, MELODY]);
    expect(editor.reloaded).toEqual([[MELODY, "melody = { f4 }"]]);
    expect(editor.texts.get(A)).toBe("{ c4 }");

    // Without unsaved changes a file reloads without asking.
    await flows.filesChanged([{ file: A, exists: true }]);
    expect(editor.reloaded.at(-1)).toEqual([A, "{ c4 d4 }"]);
    expect(studio.confirmReload).toHaveBeenCalledTimes(2);
  });

  it("reports a file that cannot be read again and goes on with the next", async () => {
    const { flows, editor, disk, view } = page();
    await flows.open(A);
    await flows.open(B);
    disk.delete(A);
    disk.set(B, "{ b4 }");
    await flows.filesChanged([
      { file: A, exists: true },
      { file: B, exists: true },
    ]);
    expect(view.statuses).toEqual([
      "/music/a.ly could not be read.",
      "b.ly was changed by another program and has been reloaded",
    ]);
    expect(editor.reloaded).toEqual([[B, "{ b4 }"]]);
  });

  it("asks about a second change only once the first question is answered", async () => {
    const { flows, editor, studio, view } = page();
    await flows.open(A);
    editor.dirty.add(A);
    const answers = [deferred<boolean>(), deferred<boolean>()];
    studio.confirmReload.mockReturnValueOnce(answers[0].promise).mockReturnValueOnce(answers[1].promise);

    const first = flows.filesChanged([{ file: A, exists: true }]);
    const second = flows.filesChanged([{ file: A, exists: true }]);
    await settle();
    expect(studio.confirmReload).toHaveBeenCalledTimes(1);
    answers[0].resolve(false);
    await first;
    await settle();
    expect(studio.confirmReload).toHaveBeenCalledTimes(2);
    answers[1].resolve(false);
    await second;
    expect(view.statuses).toEqual([
      "a.ly was changed by another program; your changes are kept",
      "a.ly was changed by another program; your changes are kept",
    ]);
  });
});

describe("saving and the unsaved marks", () => {
  it("does nothing without a file in the editor", async () => {
    const { flows, editor, view } = page();
    await flows.save(false);
    await flows.save(true);
    expect(editor.save).not.toHaveBeenCalled();
    expect(editor.saveAll).not.toHaveBeenCalled();
    expect(view.statuses).toEqual([]);
  });

  it("saves the shown file or all of them and says so; a failure is reported", async () => {
    const { flows, editor, view } = page();
    await flows.open(A);
    await flows.save(false);
    await flows.save(true);
    editor.saveAll.mockRejectedValueOnce(new Error("The disk is full."));
    await flows.save(true);
    expect(editor.save).toHaveBeenCalledTimes(1);
    expect(view.statuses).toEqual(["Saved", "All changes saved", "The disk is full."]);
    expect(errors).toHaveBeenCalledWith(new Error("The disk is full."));
  });

  it("marks the unsaved files and sends the flag every time, changed or not", async () => {
    const { flows, editor, files, studio, view } = page();
    await flows.open(MELODY);
    editor.dirty.add(B);
    flows.refreshMarkers();
    flows.refreshMarkers();
    expect(studio.setDirty.mock.calls).toEqual([[true], [true]]);
    expect(files.setDirty).toHaveBeenLastCalledWith([B]);
    expect(view.marks.at(-1)).toMatchObject({ title: "parts/melody.ily", dirty: false });
    editor.dirty.clear();
    flows.refreshMarkers();
    expect(studio.setDirty).toHaveBeenLastCalledWith(false);
  });
});

describe("a page that comes back after a reload or a crash", () => {
  it.each<[string, PageState, string | undefined, string[]]>([
    ["a fresh start", { file: null, unsaved: [] }, undefined, []],
    ["the shown file only", { file: B, unsaved: [] }, B, []],
    [
      "unsaved texts and the shown file",
      { file: A, unsaved: [{ file: MELODY, text: "melody = { f4 }" }, { file: A, text: "{ c4 d4 }" }] },
      A,
      [MELODY, A],
    ],
    // The shown file was never reported (an older native side): the first unsaved one is shown.
    ["unsaved texts without a shown file", { file: null, unsaved: [{ file: B, text: "{ b4 }" }] }, B, [B]],
  ])("%s", async (_label, state, shown, dirty) => {
    const { flows, editor, studio, log } = page();
    studio.pageState.mockResolvedValueOnce(state);
    await flows.restore();
    expect(editor.file).toBe(shown);
    expect(editor.dirtyFiles()).toEqual(dirty);
    for (const { file, text } of state.unsaved) expect(editor.texts.get(file)).toBe(text);
    expect(studio.setDirty).toHaveBeenLastCalledWith(dirty.length > 0);
    if (shown) expect(log).toContain(`preview shows ${ROOTS[shown]}`);
  });

  it("keeps the unsaved text of a file that is gone from the disk, and the disk's text under the others", async () => {
    const { flows, editor, studio, disk } = page();
    disk.delete(B);
    studio.pageState.mockResolvedValueOnce({
      file: A,
      unsaved: [
        { file: B, text: "{ b4 }" },
        { file: A, text: "{ c4 e4 }" },
      ],
    });
    await flows.restore();
    expect(editor.texts.get(B)).toBe("{ b4 }");
    expect(editor.saved.get(B)).toBe("");
    expect(editor.saved.get(A)).toBe("{ c4 }");
    expect(editor.dirtyFiles()).toEqual([B, A]);
  });
});

describe("opening from a dialog, a message or the recent list", () => {
  it("ends silently when the dialog was cancelled, and reports a failing one", async () => {
    const { flows, files, view } = page();
    files.show.mockClear();
    await flows.run(Promise.resolve(undefined));
    await flows.run(Promise.reject(new Error("The dialog was closed with the application.")));
    expect(files.show).not.toHaveBeenCalled();
    expect(view.statuses).toEqual(["The dialog was closed with the application."]);
  });

  it("shows the listing, refreshes the marks and opens the file", async () => {
    const { flows, editor, files, view } = page();
    const other: FolderListing = { ...LISTING, folder: "/other", name: "other", files: [{ path: "/other/c.ly", relative: "c.ly" }] };
    await flows.run(Promise.resolve({ listing: other }));
    expect(files.show).toHaveBeenLastCalledWith(other);
    expect(view.folders).toEqual(["/other"]);
    expect(view.marks.at(-1)?.windowTitle).toBe("Stavel Studio");
    await flows.run(Promise.resolve({ listing: LISTING, file: A }));
    expect(editor.file).toBe(A);
    expect(flows.previewRoot).toBe(A);
  });

  it("hands a failing recent entry back to the caller, which shows it", async () => {
    const { flows, studio, view } = page();
    studio.openRecent.mockRejectedValueOnce(new Error("/music/a.ly is not on the recent list."));
    await expect(flows.openRecent(A)).rejects.toThrow("/music/a.ly is not on the recent list.");
    expect(view.statuses).toEqual([]);
    await flows.openRecent(A);
    expect(flows.previewRoot).toBe(A);
  });
});
