// The PDF tab of the preview pane: the shown score engraved once more as PDF and drawn by pdf.js, one
// canvas per page at the pane's width, with the button that exports that PDF next to the score.
import type { CompileEvent, PdfOutcome } from "../shell/bridge";
import { availableWidth, PaneNotes } from "./preview";
import { SCRIPT_URL } from "../shell/scriptUrl";

// ---- The part of pdf.js this view uses

export interface PdfViewport {
  width: number;
  height: number;
}

export interface PdfPage {
  getViewport(params: { scale: number }): PdfViewport;
  render(params: { canvas: HTMLCanvasElement; viewport: PdfViewport }): { promise: Promise<unknown> };
}

export interface PdfDocument {
  readonly numPages: number;
  getPage(pageNumber: number): Promise<PdfPage>;
  destroy(): Promise<unknown>;
}

/** Opens a PDF from its bytes (which it takes over). */
export type OpenPdf = (data: Uint8Array) => Promise<PdfDocument>;

/** Where pdf.js's worker is loaded from: beside the page's script. */
export function pdfWorkerUrl(): string {
  return new URL("pdf.worker.js", SCRIPT_URL).href;
}

let pdfjs: Promise<typeof import("pdfjs-dist")> | undefined;

/** pdf.js with its one worker for the page, made the first time a PDF is opened. */
function loadPdfjs(): Promise<typeof import("pdfjs-dist")> {
  pdfjs ??= import("pdfjs-dist").then((lib) => {
    lib.GlobalWorkerOptions.workerPort = new Worker(pdfWorkerUrl());
    return lib;
  });
  return pdfjs;
}

/** LilyPond's PDFs need none of pdf.js's WebAssembly decoders (JPEG 2000, colour profiles). */
export const openWithPdfjs: OpenPdf = async (data) => {
  const lib = await loadPdfjs();
  return lib.getDocument({ data, useWasm: false }).promise as Promise<PdfDocument>;
};

// ---- What a PDF compile does to the tab

export interface PdfUpdate {
  show: boolean;
  note?: string;
}

/** `hasPages`: the same score's PDF is on screen. */
export function pdfUpdate(outcome: PdfOutcome, hasPages: boolean): PdfUpdate {
  const files = outcome.files.length > 0;
  switch (outcome.state) {
    case "ok":
      return files ? { show: true } : { show: false, note: "LilyPond produced no PDF." };
    case "failed":
      if (files) return { show: true, note: "The score has errors, so this PDF may be incomplete." };
      return {
        show: false,
        note: hasPages
          ? "The score has errors. Showing the last PDF that engraved."
          : "The score has errors. Fix them to see the PDF.",
      };
    default:
      return { show: false, note: outcome.message || COULD_NOT_ENGRAVE };
  }
}

// ---- The view

export interface PdfViewOptions {
  /** The tab's scrolling body. */
  body: HTMLElement;
  /** Where the export button goes, in the pane's header. */
  actions: HTMLElement;
  compilePdf: (rootFile: string) => Promise<PdfOutcome | undefined>;
  exportPdf: (rootFile: string) => Promise<string[]>;
  onExported: (paths: string[]) => void;
  onError: (error: unknown) => void;
  /** pdf.js by default; tests put a stand-in here. */
  openPdf?: OpenPdf;
}

const RESIZE_DELAY_MS = 150;
const COULD_NOT_ENGRAVE = "The PDF could not be engraved.";
const COULD_NOT_SHOW = "The PDF could not be displayed.";
const ENGRAVING_PDF = "Engraving the PDF…";
const EMPTY_DEFAULT = "Open a score to see its PDF here.";
const EXPORT = "Export PDF";

export class PdfView {
  private readonly options: PdfViewOptions;
  private readonly openPdf: OpenPdf;
  private readonly body: HTMLElement;
  private readonly pages: HTMLElement;
  private readonly notes: PaneNotes;
  private readonly button: HTMLButtonElement;
  private root: string | undefined;
  private stale = false;
  private visible = false;
  private exporting = false;
  private load = 0;
  private documents: PdfDocument[] = [];
  private drawnWidth = 0;
  private resizeTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(options: PdfViewOptions) {
    this.options = options;
    this.openPdf = options.openPdf ?? openWithPdfjs;
    const { body, actions } = options;
    this.body = body;
    this.pages = document.createElement("div");
    this.pages.className = "pdf-pages";
    this.notes = new PaneNotes(body, this.pages, "Save a score to see its PDF here.");
    this.button = document.createElement("button");
    this.button.type = "button";
    this.button.textContent = EXPORT;
    this.button.title = "Save the PDF next to the score";
    this.button.disabled = true;
    this.button.addEventListener("click", () => void this.export());
    actions.append(this.button);
    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => this.resized()).observe(body);
    }
  }

  /** A compile event of the score the editor shows. */
  compiled(event: CompileEvent): void {
    if (event.kind !== "finished") return;
    const { state, rootFile } = event.outcome;
    // Nothing ran, or LilyPond cannot run: a PDF compile would say no more.
    if (state === "no-root" || state === "no-lilypond" || state === "error") return;
    this.root = rootFile;
    this.stale = true;
    this.button.disabled = this.exporting;
    if (this.visible) void this.refresh();
  }

  /** The editor switched to a file of another score, or of none. */
  showScore(rootFile: string | undefined): void {
    if (rootFile !== undefined && rootFile === this.root) return;
    this.load += 1;
    this.root = undefined;
    this.stale = false;
    this.button.disabled = true;
    this.close();
    this.setNote(undefined, rootFile === undefined ? "This file is not part of a score." : "Engraving…");
  }

  /** The tab was shown or hidden. */
  show(visible: boolean): void {
    this.visible = visible;
    if (visible && this.stale) void this.refresh();
  }

  private async refresh(): Promise<void> {
    const root = this.root;
    if (root === undefined) return;
    const load = ++this.load;
    this.stale = false;
    if (this.documents.length > 0) this.setNote(ENGRAVING_PDF);
    else this.setNote(undefined, ENGRAVING_PDF);
    let outcome: PdfOutcome | undefined;
    try {
      outcome = await this.options.compilePdf(root);
    } catch (failure) {
      if (load === this.load) this.setNote(undefined, COULD_NOT_ENGRAVE);
      this.options.onError(failure);
      return;
    }
    // None: a newer PDF compile of the score took over, and it (or a newer load) answers.
    if (!outcome || load !== this.load) return;
    const same = this.pages.dataset.root === root;
    const update = pdfUpdate(outcome, same && this.documents.length > 0);
    try {
      if (update.show) {
        if (!(await this.open(outcome, load))) return;
      } else if (outcome.state !== "failed" || !same) {
        this.close();
      } else if (this.documents.length > 0 && this.pages.childElementCount === 0) {
        // A load this one took over had cleared the pages before drawing them.
        if (!(await this.draw(load))) return;
      }
    } catch (failure) {
      if (load !== this.load) return;
      this.close();
      this.setNote(undefined, COULD_NOT_SHOW);
      this.options.onError(failure);
      return;
    }
    this.setNote(update.note, update.note);
  }

  /** Opens and draws the outcome's files; false when a newer load took over meanwhile. */
  private async open(outcome: PdfOutcome, load: number): Promise<boolean> {
    const opened = await Promise.allSettled(outcome.files.map((file) => this.openPdf(file.data)));
    const documents = opened.flatMap((o) => (o.status === "fulfilled" ? [o.value] : []));
    const failed = opened.find((o): o is PromiseRejectedResult => o.status === "rejected");
    if (load !== this.load || failed) {
      for (const doc of documents) void doc.destroy().catch(() => undefined);
      if (failed && load === this.load) throw failed.reason;
      return false;
    }
    const same = this.pages.dataset.root === outcome.rootFile;
    const scrollTop = this.body.scrollTop;
    this.close();
    this.documents = documents;
    this.pages.dataset.root = outcome.rootFile;
    if (!(await this.draw(load))) return false;
    // The same score keeps its place; another starts at its top.
    this.body.scrollTop = same ? scrollTop : 0;
    return true;
  }

  /** Draws every page of the open documents; false when a newer load or other documents took over. */
  private async draw(load: number): Promise<boolean> {
    const documents = this.documents;
    const current = () => load === this.load && documents === this.documents;
    const width = availableWidth(this.body);
    const ratio = window.devicePixelRatio || 1;
    const canvases: HTMLCanvasElement[] = [];
    try {
      for (const doc of documents) {
        for (let n = 1; n <= doc.numPages; n += 1) {
          const page = await doc.getPage(n);
          if (!current()) return false;
          const scale = (width / page.getViewport({ scale: 1 }).width) * ratio;
          const viewport = page.getViewport({ scale });
          const canvas = document.createElement("canvas");
          canvas.className = "pdf-page";
          canvas.width = Math.floor(viewport.width);
          canvas.height = Math.floor(viewport.height);
          canvas.style.width = `${width}px`;
          await page.render({ canvas, viewport }).promise;
          if (!current()) return false;
          canvases.push(canvas);
        }
      }
    } catch (failure) {
      // Documents closed under a draw fail it; that draw was out of date anyway.
      if (!current()) return false;
      throw failure;
    }
    this.pages.replaceChildren(...canvases);
    this.drawnWidth = width;
    return true;
  }

  private close(): void {
    for (const doc of this.documents) void doc.destroy().catch(() => undefined);
    this.documents = [];
    this.pages.replaceChildren();
    delete this.pages.dataset.root;
  }

  private setNote(note: string | undefined, empty = EMPTY_DEFAULT): void {
    this.notes.show(this.documents.length > 0, note, empty);
  }

  private resized(): void {
    clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      if (!this.visible || this.documents.length === 0) return;
      if (Math.abs(availableWidth(this.body) - this.drawnWidth) <= 1) return;
      const load = this.load;
      this.draw(load).catch((failure) => {
        if (load === this.load) this.options.onError(failure);
      });
    }, RESIZE_DELAY_MS);
  }

  private async export(): Promise<void> {
    const root = this.root;
    if (root === undefined || this.exporting) return;
    this.exporting = true;
    this.button.disabled = true;
    this.button.textContent = "Exporting…";
    let written: string[] | undefined;
    try {
      written = await this.options.exportPdf(root);
    } catch (failure) {
      this.options.onError(failure);
    } finally {
      this.exporting = false;
      this.button.textContent = EXPORT;
      this.button.disabled = this.root === undefined;
    }
    if (written) this.options.onExported(written);
  }
}
