// What ties the editor, the preview and the status line to one score: which file is shown and which
// score the preview follows, the open, save and reload flows, the unsaved marks and what a compile
// message changes. The page's main script builds the parts and hands them in; nothing here touches
// the document itself.
import { lastComponent } from "./shell/paths";
import { messageOf } from "./shell/invoke";
import type { CompileEvent, FileChange, FolderListing, LyDiagnostic, Opened, StudioApi } from "./shell/bridge";
import { compileStatus, problemSummary, type DiagnosticStore, type DisplayName, type Tone } from "./editor/diagnostics";
import type { ScoreEditor } from "./editor/editor";
import type { FileList } from "./shell/files";

/** The storage key of the live preview switch. */
export const LIVE_KEY = "stavel-studio.live";

const APP_TITLE = "Stavel Studio";

/** Live preview is on unless the stored value is exactly "false"; nothing stored counts as on. */
export function liveFromStored(value: string | null): boolean {
  return value !== "false";
}

/** How the page names a file: relative to the open folder when listed there, else its last component. */
export function displayNameIn(listing: FolderListing | undefined, file: string): string {
  return listing?.files.find((entry) => entry.path === file)?.relative ?? lastComponent(file);
}

/** The unsaved marks of the editor pane and the window. */
export interface Marks {
  /** The editor pane's title. */
  title: string;
  /** The file in the editor, or empty. */
  file: string;
  /** Whether the file in the editor has unsaved changes. */
  dirty: boolean;
  windowTitle: string;
  /** Whether any open file has unsaved changes: the native side's flag. */
  anyDirty: boolean;
}

export function marksFor(file: string | undefined, dirtyFiles: readonly string[], name: DisplayName): Marks {
  const shown = file === undefined ? undefined : name(file);
  return {
    title: shown ?? "Editor",
    file: file ?? "",
    dirty: file !== undefined && dirtyFiles.includes(file),
    windowTitle: shown === undefined ? APP_TITLE : `${shown} — ${APP_TITLE}`,
    anyDirty: dirtyFiles.length > 0,
  };
}

/** The status line's compile button for a compile event. */
export interface CompileButton {
  /** "busy" while engraving, else the outcome's state. */
  state: string;
  text: string;
  tone: Tone;
  /** The tooltip; empty for none. */
  title: string;
}

export function compileButtonFor(event: CompileEvent, name: DisplayName): CompileButton {
  const { text, tone, detail } = compileStatus(event, name);
  const problem = tone === "error" || tone === "warning";
  return {
    state: event.kind === "started" ? "busy" : event.outcome.state,
    text,
    tone,
    title: detail ?? (problem ? "Show the first problem" : ""),
  };
}

/** What the problem banner over the preview shows. */
export interface BannerContent {
  tone: "warning" | "error";
  heading: string;
  text: string;
  /** A further line: how many problems were left out. */
  more?: string;
  title?: string;
}

/** What a compile of the followed score does to the banner; a click on it sets up LilyPond or shows the problem. */
export type BannerUpdate =
  | { kind: "keep" }
  | { kind: "hide" }
  | { kind: "show"; content: BannerContent; target: "setup" | LyDiagnostic };

export function bannerFor(event: CompileEvent, name: DisplayName): BannerUpdate {
  // Nothing engraved yet, or a save that compiled nothing: what the banner says still holds.
  if (event.kind === "started" || event.outcome.state === "no-root") return { kind: "keep" };
  const { outcome } = event;
  if (outcome.state === "no-lilypond") {
    return {
      kind: "show",
      content: {
        tone: "error",
        heading: "LilyPond is needed to engrave the score",
        text: "Click here to set it up. It takes a few minutes, once.",
      },
      target: "setup",
    };
  }
  const summary = problemSummary(outcome, name);
  if (!summary) return { kind: "hide" };
  return {
    kind: "show",
    content: {
      tone: summary.tone,
      heading: summary.heading,
      text: summary.text,
      ...(summary.more === undefined ? {} : { more: summary.more }),
      title: "Show it in the editor",
    },
    target: summary.diagnostic,
  };
}

/** "Exported smoke.pdf, part.pdf next to the score": the written files' last names. */
export function exportedMessage(paths: readonly string[]): string {
  return `Exported ${paths.map(lastComponent).join(", ")} next to the score`;
}

/** The full-width button's label and tooltip; the shortcut is the menu's. */
export function fullWidthLabels(full: boolean, platform: string): { label: string; title: string } {
  const shortcut = platform.includes("Mac") ? "⌥⌘↩" : "Ctrl+Alt+Enter";
  return full
    ? { label: "Back from full width", title: `The editor beside the preview again (${shortcut})` }
    : { label: "Preview full width", title: `The preview the full width of the window (${shortcut})` };
}

/** A view of the followed score: the preview pane and the PDF tab. */
export interface Follower {
  /** The editor now shows a file of `rootFile`, or of no score. */
  showScore(rootFile: string | undefined): void;
  /** A compile event of the followed score. */
  compiled(event: CompileEvent): void;
}

/** What the flows change on the page. */
export interface PageView {
  /** The status line's message. */
  status(text: string): void;
  /** Makes Scores the workspace. */
  showScores(): void;
  /** Hides the welcome screen and shows the editor. */
  showSource(): void;
  marks(marks: Marks): void;
  compileButton(button: CompileButton): void;
  /** Shows the banner, or hides it without content. */
  banner(content: BannerContent | undefined): void;
  openSetup(): void;
  /** A folder's listing went into the file list. */
  folderShown?(folder: string): void;
}

export interface FlowParts {
  studio: Pick<
    StudioApi,
    "readFile" | "showScore" | "revealSource" | "confirmReload" | "openRecent" | "setDirty" | "pageState"
  >;
  editor: Pick<
    ScoreEditor,
    | "file"
    | "isOpen"
    | "isDirty"
    | "dirtyFiles"
    | "show"
    | "mark"
    | "reveal"
    | "revealSource"
    | "reload"
    | "restore"
    | "save"
    | "saveAll"
  >;
  files: Pick<FileList, "folder" | "show" | "setActive" | "setDirty">;
  store: Pick<DiagnosticStore, "update" | "first">;
  /** Told the followed score and its compiles, in this order. */
  followers: readonly Follower[];
  view: PageView;
}

export class Flows {
  /** The score the preview, the PDF tab and the banner follow: the root of the file in the editor. */
  private root: string | undefined;
  /** Whether a file has been followed yet: before that the preview has not been told anything. */
  private followed = false;
  /** Counts files shown, so that a late answer about an earlier file is dropped. */
  private shownFiles = 0;
  /** The root of the compile the compile button shows, and that button's state. */
  private shownRoot: string | undefined;
  private buttonState: string | undefined;
  private bannerTarget: "setup" | LyDiagnostic | undefined;
  /** The tail of the reload batches: one batch at a time, so one dialog at a time. */
  private reloading: Promise<void> = Promise.resolve();

  constructor(private readonly parts: FlowParts) {}

  get previewRoot(): string | undefined {
    return this.root;
  }

  readonly displayName = (file: string): string => displayNameIn(this.parts.files.folder, file);

  status(text: string): void {
    this.parts.view.status(text);
  }

  /** A failure's message in the status line, the failure itself in the console. */
  report(failure: unknown): void {
    this.parts.view.status(messageOf(failure));
    console.error(failure);
  }

  /** Shows `file` in the editor, reading it first when it is not open, and lets the preview follow it. */
  async open(file: string): Promise<void> {
    await this.show(file, true);
  }

  /** Applies the result of an open dialog or an open message; nothing (cancelled) ends it silently. */
  async run(opening: Promise<Opened | undefined>): Promise<void> {
    let opened: Opened | undefined;
    try {
      opened = await opening;
    } catch (failure) {
      this.report(failure);
      return;
    }
    if (!opened) return;
    const { files, view } = this.parts;
    view.showScores();
    files.show(opened.listing);
    view.folderShown?.(opened.listing.folder);
    this.refreshMarkers();
    if (opened.file !== undefined) await this.open(opened.file);
  }

  /** Opens a recent entry; a failure goes to the caller, which shows it its own way. */
  async openRecent(path: string): Promise<void> {
    const opened = await this.parts.studio.openRecent(path);
    await this.run(Promise.resolve(opened));
  }

  /**
   * After a reload or a crash of the page: the native side kept the unsaved texts and the file shown, and
   * the page takes them back. A file gone from the disk keeps its text, all of it unsaved.
   */
  async restore(): Promise<void> {
    const { editor, studio } = this.parts;
    const state = await studio.pageState();
    for (const { file, text } of state.unsaved) {
      const saved = await studio.readFile(file).catch(() => "");
      editor.restore(file, saved, text);
    }
    const shown = state.file ?? state.unsaved[0]?.file;
    if (shown !== undefined) await this.open(shown);
    this.refreshMarkers();
  }

  /** Saves the file in the editor, or every unsaved file. */
  async save(all: boolean): Promise<void> {
    const { editor } = this.parts;
    if (editor.file === undefined) return;
    try {
      if (all) await editor.saveAll();
      else await editor.save();
      this.status(all ? "All changes saved" : "Saved");
    } catch (failure) {
      this.report(failure);
    }
  }

  /** Unsaved marks in the file list, the editor pane and the window; the flag goes out every time. */
  refreshMarkers(): void {
    const { editor, files, view, studio } = this.parts;
    const dirty = editor.dirtyFiles();
    files.setDirty(dirty);
    const marks = marksFor(editor.file, dirty, this.displayName);
    view.marks(marks);
    studio.setDirty(marks.anyDirty);
  }

  /** A compile message: every one reaches the store and the compile button, the followed score's the rest. */
  compiled(event: CompileEvent): void {
    const { editor, view, followers, store } = this.parts;
    if (event.kind === "finished") for (const file of store.update(event.outcome)) editor.mark(file);
    const button = compileButtonFor(event, this.displayName);
    this.shownRoot = event.kind === "started" ? event.rootFile : event.outcome.rootFile;
    this.buttonState = button.state;
    view.compileButton(button);
    if (this.shownRoot !== this.root) return;
    // A notice about how the score was engraved (no sandbox, a fallback).
    if (event.kind === "finished" && event.outcome.message) view.status(event.outcome.message);
    const banner = bannerFor(event, this.displayName);
    if (banner.kind === "hide") this.hideBanner();
    else if (banner.kind === "show") {
      this.bannerTarget = banner.target;
      view.banner(banner.content);
    }
    for (const follower of followers) follower.compiled(event);
  }

  /** The compile button: LilyPond's setup when it is missing, else the first problem of its score. */
  compileClicked(): void {
    if (this.buttonState === "no-lilypond") {
      this.parts.view.openSetup();
      return;
    }
    const problem = this.shownRoot === undefined ? undefined : this.parts.store.first(this.shownRoot);
    if (problem) void this.showProblem(problem);
  }

  bannerClicked(): void {
    const target = this.bannerTarget;
    if (target === "setup") this.parts.view.openSetup();
    else if (target) void this.showProblem(target);
  }

  /** Opens the problem's file and puts the cursor on it. */
  async showProblem(problem: LyDiagnostic): Promise<void> {
    const { editor } = this.parts;
    await this.show(problem.file, false);
    if (editor.file === problem.file) editor.reveal(problem.line, problem.column);
  }

  /** A click on a note in the preview: its place in the source. */
  async revealSource(href: string): Promise<void> {
    const { editor, studio } = this.parts;
    let at;
    try {
      at = await studio.revealSource(href);
    } catch (failure) {
      this.report(failure);
      return;
    }
    if (!at) return;
    await this.show(at.file, false);
    if (editor.file === at.file) editor.revealSource(at.line, at.char);
  }

  /** Files changed on disk; each batch starts only once the one before has ended. */
  filesChanged(changes: readonly FileChange[]): Promise<void> {
    this.reloading = this.reloading.then(() => this.changedOnDisk(changes));
    return this.reloading;
  }

  private async changedOnDisk(changes: readonly FileChange[]): Promise<void> {
    const { editor, studio } = this.parts;
    for (const { file, exists } of changes) {
      if (!editor.isOpen(file)) continue;
      const name = this.displayName(file);
      try {
        if (!exists) {
          this.status(`${name} was deleted or moved by another program. Save to write it again.`);
          continue;
        }
        if (editor.isDirty(file) && !(await studio.confirmReload(file))) {
          this.status(`${name} was changed by another program; your changes are kept`);
          continue;
        }
        // Read now: it may have changed again while the dialog was open.
        const text = await studio.readFile(file);
        editor.reload(file, text);
        this.status(`${name} was changed by another program and has been reloaded`);
      } catch (failure) {
        this.report(failure);
      }
    }
  }

  /**
   * Shows `file` in the editor. `refollow` asks for its score again even when the editor already shows
   * it; a jump to a place in the shown file does not, since asking engraves the score once more and
   * redraws the pages under the note just clicked.
   */
  private async show(file: string, refollow: boolean): Promise<void> {
    const { editor, files, view, studio } = this.parts;
    try {
      const follow = refollow || editor.file !== file;
      const text = editor.isOpen(file) ? undefined : await studio.readFile(file);
      view.showScores();
      view.showSource();
      editor.show(file, text);
      files.setActive(file);
      if (follow) await this.previewFor(file);
    } catch (failure) {
      this.report(failure);
    }
  }

  /** The preview follows the editor: the latest file shown wins over slower earlier answers. */
  private async previewFor(file: string): Promise<void> {
    const n = ++this.shownFiles;
    const root = await this.parts.studio.showScore(file);
    if (this.shownFiles !== n) return;
    if (this.followed && root === this.root) return;
    this.followed = true;
    this.root = root;
    this.hideBanner();
    for (const follower of this.parts.followers) follower.showScore(root);
  }

  private hideBanner(): void {
    this.bannerTarget = undefined;
    this.parts.view.banner(undefined);
  }
}
