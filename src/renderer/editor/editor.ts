// The source editor: one Monaco editor showing one LilyPond file at a time, with a text model per
// opened file (its own undo history, cursor and scroll place), unsaved-change tracking, markers,
// definitions and hover. Every outside effect goes through the callbacks the page gives it.
import "monaco-editor/esm/vs/editor/edcore.main.js";
import * as monaco from "monaco-editor/esm/vs/editor/editor.api.js";
import { findDefinition, includedFile, positionAt, referenceAt, type Found } from "../../../common/src/definition";
import { charToCharacter, columnToCharacter } from "../../../common/src/span";
import type { LyDiagnostic } from "../shell/bridge";
import { toMarkers } from "./diagnostics";
import { DARK_THEME, LIGHT_THEME, languageConfiguration, loadGrammar, theme, tokensProvider } from "./grammar";
import { SCRIPT_URL } from "../shell/scriptUrl";

export const LANGUAGE = "lilypond";
export const MARKER_OWNER = "lilypond";

// Registered once, before any editor exists; Monaco waits for the grammar before it colours a model.
monaco.languages.register({ id: LANGUAGE, extensions: [".ly", ".ily", ".lyi"], aliases: ["LilyPond"] });
monaco.languages.setLanguageConfiguration(LANGUAGE, languageConfiguration());
monaco.languages.setTokensProvider(LANGUAGE, loadGrammar(SCRIPT_URL).then(tokensProvider));
monaco.editor.defineTheme(LIGHT_THEME, theme(false));
monaco.editor.defineTheme(DARK_THEME, theme(true));

/**
 * Starts Monaco's editor worker, whenever it asks for one, from "editor.worker.js" beside the page
 * script at `scriptUrl` (read while that script first runs), as a classic worker.
 */
export function useEditorWorker(scriptUrl: string): void {
  const url = new URL("editor.worker.js", scriptUrl).href;
  (self as { MonacoEnvironment?: monaco.Environment }).MonacoEnvironment = { getWorker: () => new Worker(url) };
}

/** An item of the context menu that shows only while text is selected. */
export interface SelectionAction {
  id: string;
  label: string;
  /** Lower comes first. */
  order: number;
  /** "I" binds Ctrl+Alt+I. */
  key?: "I";
  run: () => void;
}

/** A replacement in a text: offsets into the text as it is before the edits. */
export interface TextEdit {
  offset: number;
  length: number;
  text: string;
}

export interface EditorSelection {
  startLine: number;
  endLine: number;
  text: string;
}

export interface ScoreEditorOptions {
  container: HTMLElement;
  /** Writes the file; resolves when written, rejects with the message. */
  save: (file: string, text: string) => Promise<void>;
  /** After an edit, a save, a reload, or a switch to another file. */
  onChange: () => void;
  /** After an edit, save or reload: the unsaved text, or nothing when the file matches the disk. */
  onText: (file: string, unsaved: string | undefined) => void;
  diagnostics: (file: string) => readonly LyDiagnostic[];
  onSelection: () => void;
  /** The file's text as on disk. */
  read: (file: string) => Promise<string>;
  /** The page's open operation, for go-to-definition into another file. */
  open: (file: string) => Promise<void>;
}

/** The part of Monaco's code editor that the component drives; tests give a stand-in. */
export type EditorView = Pick<
  monaco.editor.IStandaloneCodeEditor,
  | "setModel"
  | "getModel"
  | "saveViewState"
  | "restoreViewState"
  | "focus"
  | "setPosition"
  | "revealPositionInCenterIfOutsideViewport"
  | "getSelection"
  | "addAction"
  | "onDidChangeCursorSelection"
  | "onDidChangeModel"
>;

export type CreateView = (
  container: HTMLElement,
  options: monaco.editor.IStandaloneEditorConstructionOptions,
) => EditorView;

interface Document {
  model: monaco.editor.ITextModel;
  /** The alternative version id when the text last matched the disk. */
  savedVersion: number;
  viewState: monaco.editor.ICodeEditorViewState | null;
}

/** Undoing back to the saved text brings the alternative version id back, and the file is clean. */
function isDirty(doc: Document): boolean {
  return doc.model.getAlternativeVersionId() !== doc.savedVersion;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function lastComponent(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

function escapeMarkdown(text: string): string {
  return text.replace(/[\\`*_[\]<>]/g, "\\$&");
}

export class ScoreEditor {
  private readonly view: EditorView;
  /** Keyed by absolute path, in the order the files were opened. */
  private readonly documents = new Map<string, Document>();
  private current: string | undefined;
  /** While the component replaces a text itself, the change is reported once, afterwards. */
  private quiet = false;

  constructor(
    private readonly options: ScoreEditorOptions,
    createView: CreateView = monaco.editor.create,
  ) {
    const scheme = window.matchMedia(DARK_QUERY);
    this.view = createView(options.container, {
      model: null,
      automaticLayout: true,
      theme: scheme.matches ? DARK_THEME : LIGHT_THEME,
      fontSize: 14,
      minimap: { enabled: false },
      // Over deeply nested music its band of enclosing scopes shows as a blank strip over the text.
      stickyScroll: { enabled: false },
      scrollBeyondLastLine: false,
      wordWrap: "on",
      tabSize: 2,
      insertSpaces: true,
      renderWhitespace: "none",
      fixedOverflowWidgets: true,
      // The context menu then lives in the page, where the page's style sheet reaches it.
      useShadowDOM: false,
      // WebKitGTK lists no types of a paste from another program, only its text: Monaco's paste
      // providers, which go by the types, took such a paste and inserted nothing.
      pasteAs: { enabled: false },
    });
    scheme.addEventListener("change", (event) => monaco.editor.setTheme(event.matches ? DARK_THEME : LIGHT_THEME));
    this.view.onDidChangeCursorSelection(() => options.onSelection());
    this.view.onDidChangeModel(() => options.onSelection());

    monaco.languages.registerDefinitionProvider(LANGUAGE, {
      provideDefinition: (model, position) => this.definition(model, position),
    });
    monaco.languages.registerHoverProvider(LANGUAGE, {
      provideHover: (model, position) => this.hover(model, position),
    });
    monaco.editor.registerEditorOpener({
      openCodeEditor: (_source, resource, selection) => this.openFromDefinition(resource, selection),
    });
  }

  /** The file shown. */
  get file(): string | undefined {
    return this.current;
  }

  isOpen(file: string): boolean {
    return this.documents.has(file);
  }

  isDirty(file: string): boolean {
    const doc = this.documents.get(file);
    return doc !== undefined && isDirty(doc);
  }

  /** The dirty files in the order they were opened. */
  dirtyFiles(): string[] {
    return [...this.documents.keys()].filter((file) => this.isDirty(file));
  }

  /** Shows `file`; `text`, its content on disk, is needed only the first time. */
  show(file: string, text?: string): void {
    let doc = this.documents.get(file);
    if (!doc) {
      if (text === undefined) throw new Error(`${file} is not open.`);
      doc = this.load(file, text);
    }
    if (this.current === file) return;
    const before = this.current === undefined ? undefined : this.documents.get(this.current);
    if (before) before.viewState = this.view.saveViewState();
    this.current = file;
    this.view.setModel(doc.model);
    if (doc.viewState) this.view.restoreViewState(doc.viewState);
    this.view.focus();
    this.options.onChange();
  }

  /** Replaces the markers of `file` with those of its current diagnostics. */
  mark(file: string): void {
    const doc = this.documents.get(file);
    if (!doc) return;
    const { model } = doc;
    const count = model.getLineCount();
    const lineText = (line: number) => (line >= 1 && line <= count ? model.getLineContent(line) : undefined);
    const markers = toMarkers(this.options.diagnostics(file), lineText, count).map((marker) => ({
      ...marker,
      severity: marker.severity === "error" ? monaco.MarkerSeverity.Error : monaco.MarkerSeverity.Warning,
      source: "LilyPond",
    }));
    monaco.editor.setModelMarkers(model, MARKER_OWNER, markers);
  }

  /** The shown file's selection: 1-based first and last line and the text; nothing when empty. */
  selection(): EditorSelection | undefined {
    const model = this.view.getModel();
    const selection = this.view.getSelection();
    if (!model || !selection || selection.isEmpty()) return undefined;
    return {
      startLine: selection.startLineNumber,
      endLine: selection.endLineNumber,
      text: model.getValueInRange(selection),
    };
  }

  /** Puts the cursor where a diagnostic points: LilyPond's 1-based line and display column. */
  reveal(line: number, column?: number): void {
    this.place(line, (text) => (column === undefined ? 0 : columnToCharacter(text, column)));
  }

  /** Puts the cursor where a point-and-click link points: 1-based line, code-point character. */
  revealSource(line: number, char: number): void {
    this.place(line, (text) => charToCharacter(text, char));
  }

  /** Replaces an open file's text with what is on disk now, as one undoable step, and counts it saved. */
  reload(file: string, text: string): void {
    const doc = this.documents.get(file);
    if (!doc) return;
    const { model } = doc;
    if (model.getValue() !== text) {
      const state = this.current === file ? this.view.saveViewState() : null;
      this.quietly(() => {
        model.pushStackElement();
        model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
        model.pushStackElement();
      });
      if (state) this.view.restoreViewState(state);
    }
    doc.savedVersion = model.getAlternativeVersionId();
    this.changed(file, doc);
  }

  /**
   * Puts back an unsaved text the page had before it was reloaded: opens `file` with `saved`, its text on
   * disk, unless it is open, and makes `unsaved` one undoable edit over it, so the file counts as dirty.
   */
  restore(file: string, saved: string, unsaved: string): void {
    const { model } = this.documents.get(file) ?? this.load(file, saved);
    if (model.getValue() === unsaved) return;
    model.pushStackElement();
    model.pushEditOperations([], [{ range: model.getFullModelRange(), text: unsaved }], () => null);
    model.pushStackElement();
  }

  /** The model's text, saved or not. */
  textOf(file: string): string | undefined {
    return this.documents.get(file)?.model.getValue();
  }

  /** Applies `edits` as one undoable step; `reveal` is an offset into the text after them. */
  applyEdits(file: string, edits: readonly TextEdit[], reveal: number): void {
    const doc = this.documents.get(file);
    if (!doc) return;
    const { model } = doc;
    const operations = edits.map(({ offset, length, text }) => ({
      range: monaco.Range.fromPositions(model.getPositionAt(offset), model.getPositionAt(offset + length)),
      text,
    }));
    model.pushStackElement();
    model.pushEditOperations([], operations, () => null);
    model.pushStackElement();
    if (this.current === file) {
      const position = model.getPositionAt(reveal);
      this.view.setPosition(position);
      this.view.revealPositionInCenterIfOutsideViewport(position);
    }
  }

  /** Writes `file` (the file shown by default); rejects when the write fails, leaving it dirty. */
  async save(file: string | undefined = this.current): Promise<void> {
    const doc = file === undefined ? undefined : this.documents.get(file);
    if (file === undefined || !doc) return;
    // Taken before writing: edits made while the write is under way stay unsaved.
    const version = doc.model.getAlternativeVersionId();
    await this.options.save(file, doc.model.getValue());
    doc.savedVersion = version;
    this.changed(file, doc);
  }

  /** Saves the dirty files one after the other; the first failure ends it. */
  async saveAll(): Promise<void> {
    for (const file of this.dirtyFiles()) await this.save(file);
  }

  addSelectionAction(action: SelectionAction): void {
    this.view.addAction({
      id: action.id,
      label: action.label,
      precondition: "editorHasSelection",
      contextMenuGroupId: "0_agent",
      contextMenuOrder: action.order,
      keybindings: action.key === "I" ? [monaco.KeyMod.CtrlCmd | monaco.KeyMod.Alt | monaco.KeyCode.KeyI] : undefined,
      run: () => action.run(),
    });
  }

  private load(file: string, text: string): Document {
    const model = monaco.editor.createModel(text, LANGUAGE, monaco.Uri.file(file));
    const doc: Document = { model, savedVersion: model.getAlternativeVersionId(), viewState: null };
    model.onDidChangeContent(() => {
      if (!this.quiet) this.changed(file, doc);
    });
    this.documents.set(file, doc);
    this.mark(file);
    return doc;
  }

  private quietly(step: () => void): void {
    this.quiet = true;
    try {
      step();
    } finally {
      this.quiet = false;
    }
  }

  /** Reports the text (the unsaved text while dirty, else nothing) and the change. */
  private changed(file: string, doc: Document): void {
    this.options.onText(file, isDirty(doc) ? doc.model.getValue() : undefined);
    this.options.onChange();
  }

  private place(line: number, character: (text: string) => number): void {
    const model = this.view.getModel();
    if (!model) return;
    const lineNumber = Math.max(1, Math.min(line, model.getLineCount()));
    const position = { lineNumber, column: character(model.getLineContent(lineNumber)) + 1 };
    this.view.setPosition(position);
    this.view.revealPositionInCenterIfOutsideViewport(position);
    this.view.focus();
  }

  private fileOf(model: monaco.editor.ITextModel): string | undefined {
    for (const [file, doc] of this.documents) if (doc.model === model) return file;
    return undefined;
  }

  /** The definition of the `\name` at `position`, searched through the includes. */
  private async lookUp(
    model: monaco.editor.ITextModel,
    position: monaco.IPosition,
  ): Promise<{ file: string; found: Found; origin: monaco.Range } | undefined> {
    const file = this.fileOf(model);
    if (!file) return undefined;
    const { lineNumber } = position;
    const text = model.getValue();
    // The text before the line tells a comment or string opened on an earlier line.
    const lineStart = model.getOffsetAt({ lineNumber, column: 1 });
    const reference = referenceAt(model.getLineContent(lineNumber), position.column - 1, text.slice(0, lineStart));
    if (!reference) return undefined;
    const found = await findDefinition(
      {
        // An included file's unsaved text counts; one that cannot be read is skipped.
        read: async (included) => {
          const open = this.documents.get(included);
          if (open) return open.model.getValue();
          try {
            return await this.options.read(included);
          } catch {
            return undefined;
          }
        },
        resolve: includedFile,
      },
      file,
      text,
      reference.name,
      lineStart + reference.start,
    );
    if (!found) return undefined;
    return { file, found, origin: new monaco.Range(lineNumber, reference.start + 1, lineNumber, reference.end + 1) };
  }

  private async definition(
    model: monaco.editor.ITextModel,
    position: monaco.Position,
  ): Promise<monaco.languages.LocationLink[] | undefined> {
    const hit = await this.lookUp(model, position);
    if (!hit) return undefined;
    const { found } = hit;
    // A model of its own (not shown, not dirty), so that Monaco can preview the definition.
    const target = this.documents.get(found.file) ?? this.load(found.file, found.text);
    const at = positionAt(found.text, found.offset);
    const line = at.line + 1;
    return [
      {
        originSelectionRange: hit.origin,
        uri: target.model.uri,
        range: new monaco.Range(line, at.character + 1, line, at.character + 1 + found.length),
      },
    ];
  }

  private async hover(
    model: monaco.editor.ITextModel,
    position: monaco.Position,
  ): Promise<monaco.languages.Hover | undefined> {
    const hit = await this.lookUp(model, position);
    if (!hit) return undefined;
    const { found } = hit;
    const contents: monaco.IMarkdownString[] = [{ value: `\`\`\`lilypond\n${found.preview}\n\`\`\`` }];
    if (found.file !== hit.file) {
      const line = positionAt(found.text, found.offset).line + 1;
      contents.push({ value: `*${escapeMarkdown(lastComponent(found.file))}:${line}*` });
    }
    return { range: hit.origin, contents };
  }

  /** Monaco asks this when a definition lies in another model than the one shown. */
  private async openFromDefinition(
    resource: monaco.Uri,
    selection: monaco.IRange | monaco.IPosition | undefined,
  ): Promise<boolean> {
    const target = resource.toString();
    if (this.view.getModel()?.uri.toString() === target) return false;
    const file = [...this.documents].find(([, doc]) => doc.model.uri.toString() === target)?.[0];
    if (!file) return false;
    await this.options.open(file);
    if (this.current !== file || !selection) return this.current === file;
    const position = monaco.Range.isIRange(selection)
      ? { lineNumber: selection.startLineNumber, column: selection.startColumn }
      : selection;
    this.view.setPosition(position);
    this.view.revealPositionInCenterIfOutsideViewport(position);
    return true;
  }
}
