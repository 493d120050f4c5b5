import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CompileEvent, CompileState, PdfOutcome } from "../shell/bridge";
import { PdfView, pdfUpdate, type PdfDocument, type PdfPage } from "./pdfView";
import { deferred, settle } from "../shell/shell.fake";

// ---- A stand-in for pdf.js: a file's first byte is its page count; pages are 600 × 800 at scale 1.

interface FakeDocument extends PdfDocument {
  destroyed: boolean;
  rendered: number;
}

let opened: FakeDocument[];

function openPdf(data: Uint8Array): Promise<PdfDocument> {
  if (data[0] === 0) return Promise.reject(new Error("Invalid PDF structure."));
  const doc: FakeDocument = {
    numPages: data[0],
    destroyed: false,
    rendered: 0,
    getPage: async () => {
      if (doc.destroyed) throw new Error("Transport destroyed");
      const page: PdfPage = {
        getViewport: ({ scale }) => ({ width: 600 * scale, height: 800.7 * scale }),
        render: () => {
          doc.rendered += 1;
          return { promise: Promise.resolve() };
        },
      };
      return page;
    },
    destroy: async () => {
      doc.destroyed = true;
    },
  };
  opened.push(doc);
  return Promise.resolve(doc);
}

function pdf(rootFile: string, state: PdfOutcome["state"], ...pageCounts: number[]): PdfOutcome {
  return {
    state,
    rootFile,
    files: pageCounts.map((n, i) => ({ name: `score-${i}.pdf`, data: new Uint8Array([n]) })),
    errorCount: state === "failed" ? 1 : 0,
    durationMs: 5,
  };
}

function finished(rootFile: string, state: CompileState = "ok"): CompileEvent {
  return {
    kind: "finished",
    outcome: {
      state,
      rootFile,
      diagnostics: [],
      errorCount: 0,
      warningCount: 0,
      pages: [],
      svg: [],
      midi: [],
      durationMs: 1,
    },
  };
}

let view: HTMLElement;
let body: HTMLElement;
let actions: HTMLElement;
let compilePdf: ReturnType<typeof vi.fn>;
let exportPdf: ReturnType<typeof vi.fn>;
let onExported: ReturnType<typeof vi.fn>;
let onError: ReturnType<typeof vi.fn>;
let observed: (() => void) | undefined;

function make(): PdfView {
  return new PdfView({ body, actions, compilePdf, exportPdf, onExported, onError, openPdf });
}

beforeEach(() => {
  document.body.innerHTML = `<span class="actions"></span><div class="preview-view"><div class="pane-body"></div></div>`;
  actions = document.querySelector(".actions")!;
  view = document.querySelector(".preview-view")!;
  body = view.querySelector(".pane-body")!;
  Object.defineProperty(body, "clientWidth", { configurable: true, value: 632 });
  opened = [];
  compilePdf = vi.fn();
  exportPdf = vi.fn();
  onExported = vi.fn();
  onError = vi.fn();
  observed = undefined;
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(callback: () => void) {
        observed = callback;
      }
      observe() {}
    },
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const button = () => actions.querySelector("button")!;
const note = () => view.querySelector<HTMLElement>(".preview-note")!;
const empty = () => body.querySelector<HTMLElement>(".preview-empty")!;
const canvases = () => [...body.querySelectorAll<HTMLCanvasElement>(".pdf-pages > canvas.pdf-page")];
const shown = (e: HTMLElement) => (e.hidden ? null : e.textContent);

describe("pdfUpdate", () => {
  it.each([
    [pdf("/a.ly", "ok", 1), false, { show: true }],
    [pdf("/a.ly", "ok"), true, { show: false, note: "LilyPond produced no PDF." }],
    [pdf("/a.ly", "failed", 2), true, { show: true, note: "The score has errors, so this PDF may be incomplete." }],
    [pdf("/a.ly", "failed"), true, { show: false, note: "The score has errors. Showing the last PDF that engraved." }],
    [pdf("/a.ly", "failed"), false, { show: false, note: "The score has errors. Fix them to see the PDF." }],
    [{ ...pdf("/a.ly", "no-lilypond"), message: "LilyPond was not found." }, true, { show: false, note: "LilyPond was not found." }],
    [pdf("/a.ly", "error"), false, { show: false, note: "The PDF could not be engraved." }],
  ])("%#", (outcome, hasPages, expected) => {
    expect(pdfUpdate(outcome, hasPages)).toEqual(expected);
  });
});

describe("PdfView", () => {
  it("starts empty with its export button disabled", () => {
    make();
    expect([button().textContent, button().title, button().disabled]).toEqual([
      "Export PDF",
      "Save the PDF next to the score",
      true,
    ]);
    expect(shown(empty())).toBe("Save a score to see its PDF here.");
    expect(view.firstElementChild).toBe(note());
    expect(note().hidden).toBe(true);
  });

  it("compiles only while shown: hidden compiles mark the PDF stale, showing compiles once", async () => {
    vi.stubGlobal("devicePixelRatio", 2);
    compilePdf.mockResolvedValue(pdf("/s/a.ly", "ok", 2, 1));
    const tab = make();
    tab.compiled(finished("/s/a.ly"));
    tab.compiled(finished("/s/a.ly"));
    expect(button().disabled).toBe(false);
    expect(compilePdf).not.toHaveBeenCalled();
    tab.show(true);
    expect(shown(empty())).toBe("Engraving the PDF…");
    await settle();
    expect(compilePdf.mock.calls).toEqual([["/s/a.ly"]]);
    expect(canvases().map((c) => [c.width, c.height, c.style.width])).toEqual([
      [1200, 1601, "600px"],
      [1200, 1601, "600px"],
      [1200, 1601, "600px"],
    ]);
    expect(body.querySelector<HTMLElement>(".pdf-pages")!.dataset.root).toBe("/s/a.ly");
    expect(empty().hidden).toBe(true);
    expect(note().hidden).toBe(true);
    // Shown again without a new compile: nothing to do.
    tab.show(false);
    tab.show(true);
    await settle();
    expect(compilePdf).toHaveBeenCalledTimes(1);
  });

  it("ignores compiles that ran nothing or could not run LilyPond", () => {
    const tab = make();
    tab.show(true);
    for (const state of ["no-root", "no-lilypond", "error"] as const) tab.compiled(finished("/s/a.ly", state));
    tab.compiled({ kind: "started", rootFile: "/s/a.ly" });
    expect(compilePdf).not.toHaveBeenCalled();
    expect(button().disabled).toBe(true);
  });

  it("draws only the answer to the latest of two loads", async () => {
    const first = deferred<PdfOutcome>();
    const second = deferred<PdfOutcome>();
    compilePdf.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    tab.compiled(finished("/s/a.ly"));
    second.resolve(pdf("/s/a.ly", "ok", 2));
    await settle();
    first.resolve(pdf("/s/a.ly", "ok", 5));
    await settle();
    expect(opened.map((d) => d.numPages)).toEqual([2]);
    expect(canvases().length).toBe(2);
  });

  it("drops a load's answer when the editor switched to another score", async () => {
    const answer = deferred<PdfOutcome>();
    compilePdf.mockReturnValueOnce(answer.promise);
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    tab.showScore("/s/b.ly");
    expect(button().disabled).toBe(true);
    answer.resolve(pdf("/s/a.ly", "ok", 1));
    await settle();
    expect(opened).toEqual([]);
    expect(shown(empty())).toBe("Engraving…");
    tab.showScore(undefined);
    expect(shown(empty())).toBe("This file is not part of a score.");
  });

  it("keeps the PDF of the score through a failed compile without files, with a note", async () => {
    compilePdf.mockResolvedValueOnce(pdf("/s/a.ly", "ok", 1)).mockResolvedValueOnce(pdf("/s/a.ly", "failed"));
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    await settle();
    const drawn = canvases();
    body.scrollTop = 300;
    tab.compiled(finished("/s/a.ly", "failed"));
    expect(shown(note())).toBe("Engraving the PDF…");
    await settle();
    expect(canvases()).toEqual(drawn);
    expect(opened[0].destroyed).toBe(false);
    expect(shown(note())).toBe("The score has errors. Showing the last PDF that engraved.");
  });

  it("keeps the place of the same score's new PDF, and puts another score's at its top", async () => {
    compilePdf
      .mockResolvedValueOnce(pdf("/s/a.ly", "ok", 3))
      .mockResolvedValueOnce(pdf("/s/a.ly", "failed", 3))
      .mockResolvedValueOnce(pdf("/s/b.ly", "ok", 1));
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    await settle();
    body.scrollTop = 700;
    tab.compiled(finished("/s/a.ly", "failed"));
    await settle();
    expect(body.scrollTop).toBe(700);
    expect(opened.map((d) => d.destroyed)).toEqual([true, false]);
    expect(shown(note())).toBe("The score has errors, so this PDF may be incomplete.");
    tab.compiled(finished("/s/b.ly"));
    await settle();
    expect(body.scrollTop).toBe(0);
    expect(canvases().length).toBe(1);
  });

  it.each([
    [{ ...pdf("/s/a.ly", "error"), message: "LilyPond stopped." }, "LilyPond stopped."],
    [pdf("/s/a.ly", "no-lilypond"), "The PDF could not be engraved."],
    [pdf("/s/a.ly", "ok"), "LilyPond produced no PDF."],
  ])("closes the PDF on screen for an outcome without files: %#", async (outcome, text) => {
    compilePdf.mockResolvedValueOnce(pdf("/s/a.ly", "ok", 1)).mockResolvedValueOnce(outcome);
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    await settle();
    tab.compiled(finished("/s/a.ly"));
    await settle();
    expect(canvases()).toEqual([]);
    expect(opened[0].destroyed).toBe(true);
    expect(shown(empty())).toBe(text);
    expect(note().hidden).toBe(true);
  });

  it("reports a failing PDF compile and one that pdf.js cannot open", async () => {
    const failure = new Error("The PDF was not engraved; try again.");
    compilePdf.mockRejectedValueOnce(failure).mockResolvedValueOnce(pdf("/s/a.ly", "ok", 1, 0));
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    await settle();
    expect(onError.mock.calls).toEqual([[failure]]);
    expect(shown(empty())).toBe("The PDF could not be engraved.");
    tab.compiled(finished("/s/a.ly"));
    await settle();
    expect(onError).toHaveBeenCalledTimes(2);
    expect(opened.map((d) => d.destroyed)).toEqual([true]);
    expect(shown(empty())).toBe("The PDF could not be displayed.");
  });

  describe("export", () => {
    it("exports once for two quick clicks, reading Exporting… meanwhile", async () => {
      const written = deferred<string[]>();
      exportPdf.mockReturnValueOnce(written.promise);
      const tab = make();
      tab.compiled(finished("/s/a.ly"));
      button().click();
      button().click();
      expect([button().textContent, button().disabled]).toEqual(["Exporting…", true]);
      // A compile during the export leaves the button disabled.
      tab.compiled(finished("/s/a.ly"));
      expect(button().disabled).toBe(true);
      written.resolve(["/s/a.pdf"]);
      await settle();
      expect(exportPdf.mock.calls).toEqual([["/s/a.ly"]]);
      expect(onExported.mock.calls).toEqual([[["/s/a.pdf"]]]);
      expect([button().textContent, button().disabled]).toEqual(["Export PDF", false]);
    });

    it("reports a failed export and gives the button back, disabled once the score is gone", async () => {
      const written = deferred<string[]>();
      exportPdf.mockReturnValueOnce(written.promise);
      const tab = make();
      tab.compiled(finished("/s/a.ly"));
      button().click();
      tab.showScore("/s/b.ly");
      const failure = new Error("The score has errors, so there is no PDF to export. Fix them first.");
      written.reject(failure);
      await settle();
      expect(onError.mock.calls).toEqual([[failure]]);
      expect(onExported).not.toHaveBeenCalled();
      expect([button().textContent, button().disabled]).toEqual(["Export PDF", true]);
    });
  });

  it("redraws after a resize settles, only when the width changed by more than a pixel", async () => {
    compilePdf.mockResolvedValue(pdf("/s/a.ly", "ok", 1));
    const tab = make();
    tab.show(true);
    tab.compiled(finished("/s/a.ly"));
    await settle();
    expect(opened[0].rendered).toBe(1);
    vi.useFakeTimers();
    Object.defineProperty(body, "clientWidth", { configurable: true, value: 633 });
    observed!();
    await vi.advanceTimersByTimeAsync(200);
    expect(opened[0].rendered).toBe(1);
    Object.defineProperty(body, "clientWidth", { configurable: true, value: 432 });
    observed!();
    await vi.advanceTimersByTimeAsync(100);
    observed!();
    await vi.advanceTimersByTimeAsync(100);
    expect(opened[0].rendered).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(opened[0].rendered).toBe(2);
    expect(canvases().map((c) => c.style.width)).toEqual(["400px"]);
    // Hidden tabs do not redraw.
    tab.show(false);
    Object.defineProperty(body, "clientWidth", { configurable: true, value: 632 });
    observed!();
    await vi.advanceTimersByTimeAsync(200);
    expect(opened[0].rendered).toBe(2);
  });
});
