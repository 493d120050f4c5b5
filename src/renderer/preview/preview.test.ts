import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CompileEvent, CompileOutcome, CompileState } from "../shell/bridge";
import { ScorePreview } from "./preview";

const NS = `xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"`;

/** A LilyPond-like page: styled links around noteheads. */
function page(...links: string[]): string {
  const body = links
    .map((href) => `<a style="color:inherit;" xlink:href="${href}"><path style="fill:red" d="M0 0"/></a>`)
    .join("");
  return `<svg ${NS} width="210mm" height="297mm" viewBox="0 0 119 169"><style>a{}</style>${body}</svg>`;
}

function finished(rootFile: string, state: CompileState, svg: string[]): CompileEvent {
  const outcome: CompileOutcome = {
    state,
    rootFile,
    diagnostics: [],
    errorCount: 0,
    warningCount: 0,
    pages: svg.map((_, i) => `/w/page-${i + 1}.svg`),
    svg,
    midi: [],
    durationMs: 1,
  };
  return { kind: "finished", outcome };
}

let view: HTMLElement;
let body: HTMLElement;
let actions: HTMLElement;
let onReveal: ReturnType<typeof vi.fn>;
let onRender: ReturnType<typeof vi.fn>;
let onLayout: ReturnType<typeof vi.fn>;

function make(): ScorePreview {
  return new ScorePreview({ body, actions, onReveal, onRender, onLayout });
}

beforeEach(() => {
  document.body.innerHTML = `<span class="actions"></span><div class="preview-view"><div class="pane-body placeholder">The score appears here</div></div>`;
  actions = document.querySelector(".actions")!;
  view = document.querySelector(".preview-view")!;
  body = view.querySelector(".pane-body")!;
  onReveal = vi.fn();
  onRender = vi.fn();
  onLayout = vi.fn();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const note = () => view.querySelector<HTMLElement>(".preview-note")!;
const empty = () => body.querySelector<HTMLElement>(".preview-empty")!;
const shown = (e: HTMLElement) => (e.hidden ? null : e.textContent);

describe("ScorePreview", () => {
  it("builds its pane: empty text, a hidden note over the pages, and the zoom buttons", () => {
    make();
    expect(body.classList.contains("placeholder")).toBe(false);
    expect([...body.children].map((e) => e.className)).toEqual(["preview-empty placeholder", "preview-pages"]);
    expect(shown(empty())).toBe("Save a score to see it here.");
    expect(view.firstElementChild).toBe(note());
    expect(note().hidden).toBe(true);
    expect([...actions.querySelectorAll("button")].map((b) => [b.textContent, b.title])).toEqual([
      ["\u2212", "Zoom out"],
      ["Fit", "Fit to width"],
      ["+", "Zoom in"],
    ]);
  });

  it("puts sanitised pages on screen and indexes their point-and-click links", () => {
    const preview = make();
    const evil = `<svg ${NS}><a xlink:href="javascript:x()" onclick="x()"><path d="M1 1"/></a><script>x()</script></svg>`;
    preview.compiled(
      finished("/s/a.ly", "ok", [page("textedit:///s/a.ly:1:2:3", "textedit:///s/a.ly:4:5:6"), "not svg", evil, page("textedit:///s/a.ly:1:2:3", "https://lilypond.org")]),
    );
    expect(preview.rootFile).toBe("/s/a.ly");
    const pages = preview.pageElements;
    expect(pages.map((p) => [p.dataset.page, p.className])).toEqual([
      ["1", "preview-page"],
      ["2", "preview-page preview-page-error"],
      ["3", "preview-page"],
      ["4", "preview-page"],
    ]);
    expect(pages[1].textContent).toBe("Page 2 could not be displayed.");
    const svg = pages[0].querySelector("svg")!;
    expect([svg.hasAttribute("width"), svg.hasAttribute("height"), svg.getAttribute("viewBox")]).toEqual([false, false, "0 0 119 169"]);
    expect(body.querySelectorAll(".preview-page [style], style, script, [onclick]").length).toBe(0);
    expect(pages[2].querySelector("a")!.attributes.length).toBe(0);
    expect([...preview.sourceLinks].map(([href, links]) => [href, links.map((l) => l.closest(".preview-page")!.getAttribute("data-page"))])).toEqual([
      ["textedit:///s/a.ly:1:2:3", ["1", "4"]],
      ["textedit:///s/a.ly:4:5:6", ["1"]],
    ]);
    expect([...body.querySelectorAll("a.source")].length).toBe(3);
    expect(empty().hidden).toBe(true);
    expect(note().hidden).toBe(true);
    expect(onRender).toHaveBeenCalledTimes(1);
  });

  // The real LilyPond, which can take seconds on a loaded machine.
  it("shows a page that LilyPond engraved, with one source link per note", () => {
    const folder = mkdtempSync(join(tmpdir(), "stavel-preview-"));
    try {
      writeFileSync(join(folder, "s.ly"), `\\version "2.24.0"\n\\relative c' { c4 d e f | g1 }\n`);
      execFileSync("lilypond", ["--svg", "-dpoint-and-click", "-o", "s", "s.ly"], {
        cwd: folder,
        env: { ...process.env, LANGUAGE: "en" },
        stdio: "ignore",
      });
      const svg = readFileSync(join(folder, "s.svg"), "utf8");
      const preview = make();
      preview.compiled(finished(join(folder, "s.ly"), "ok", [svg]));
      const [shownPage] = preview.pageElements;
      expect(shownPage.className).toBe("preview-page");
      expect(shownPage.querySelectorAll("[style], style").length).toBe(0);
      const columns = [...preview.sourceLinks.keys()].map((href) => href.split(":").slice(-3).join(":")).sort();
      expect(columns).toEqual(["2:15:16", "2:18:19", "2:20:21", "2:22:23", "2:26:27"]);
      expect(body.querySelectorAll("a.source").length).toBe(5);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }, 60_000);

  it("reveals a clicked point-and-click link, marks it and never follows a link", () => {
    const preview = make();
    preview.compiled(finished("/s/a.ly", "ok", [page("textedit:///a:1:1:1", "textedit:///a:2:1:1", "https://lilypond.org")]));
    const [first, second, web] = [...body.querySelectorAll("a")];
    const click = (target: Element) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(click(first.querySelector("path")!)).toBe(true);
    expect(click(second)).toBe(true);
    expect(onReveal.mock.calls).toEqual([["textedit:///a:1:1:1"], ["textedit:///a:2:1:1"]]);
    expect([...body.querySelectorAll("a.current")]).toEqual([second]);
    expect(click(web)).toBe(true);
    expect(click(body.querySelector("svg")!)).toBe(false);
    expect(onReveal).toHaveBeenCalledTimes(2);
    expect([...body.querySelectorAll("a.current")]).toEqual([second]);
    // A render forgets the mark.
    preview.compiled(finished("/s/a.ly", "ok", [page("textedit:///a:1:1:1")]));
    expect(body.querySelectorAll("a.current").length).toBe(0);
  });

  describe("outcomes", () => {
    it("keeps the pages of the score through a failed compile without pages, with a note", () => {
      const preview = make();
      preview.compiled(finished("/s/a.ly", "ok", [page()]));
      const pages = preview.pageElements;
      preview.compiled(finished("/s/a.ly", "failed", []));
      expect(preview.pageElements).toEqual(pages);
      expect(shown(note())).toBe("The score has errors. Showing the last version that engraved.");
      preview.compiled(finished("/s/a.ly", "failed", [page(), page()]));
      expect(preview.pageElements.length).toBe(2);
      expect(shown(note())).toBe("The score has errors, so this may be incomplete.");
      preview.compiled(finished("/s/a.ly", "no-lilypond", []));
      expect(note().hidden).toBe(true);
      expect(onRender).toHaveBeenCalledTimes(2);
    });

    it("changes nothing on a no-root outcome", () => {
      const preview = make();
      preview.compiled(finished("/s/a.ly", "failed", [page()]));
      preview.compiled(finished("/s/other.ly", "no-root", []));
      expect(preview.rootFile).toBe("/s/a.ly");
      expect(preview.pageElements.length).toBe(1);
      expect(shown(note())).toBe("The score has errors, so this may be incomplete.");
    });

    it("clears the pages of another score when an outcome does not show", () => {
      const preview = make();
      preview.compiled(finished("/s/a.ly", "ok", [page("textedit:///a:1:1:1")]));
      preview.compiled(finished("/s/b.ly", "failed", []));
      expect(preview.pageElements).toEqual([]);
      expect(preview.sourceLinks.size).toBe(0);
      expect(preview.rootFile).toBeUndefined();
      expect(shown(empty())).toBe("The score has errors. Fix them to see it here.");
      expect(note().hidden).toBe(true);
      preview.compiled(finished("/s/b.ly", "error", []));
      expect(shown(empty())).toBe("The score could not be engraved.");
      preview.compiled(finished("/s/b.ly", "ok", []));
      expect(shown(empty())).toBe("LilyPond produced no pages.");
    });

    it("says it is engraving only while no pages are on screen", () => {
      const preview = make();
      preview.compiled({ kind: "started", rootFile: "/s/a.ly" });
      expect(shown(empty())).toBe("Engraving…");
      preview.compiled(finished("/s/a.ly", "ok", [page()]));
      preview.compiled({ kind: "started", rootFile: "/s/a.ly" });
      expect(empty().hidden).toBe(true);
      expect(note().hidden).toBe(true);
    });
  });

  it("clears for another score, and tells a file outside any score", () => {
    const preview = make();
    preview.compiled(finished("/s/a.ly", "ok", [page()]));
    preview.showScore("/s/a.ly");
    expect(preview.pageElements.length).toBe(1);
    expect(onRender).toHaveBeenCalledTimes(1);
    preview.showScore("/s/b.ly");
    expect(preview.pageElements).toEqual([]);
    expect(onRender).toHaveBeenCalledTimes(2);
    expect(shown(empty())).toBe("Engraving…");
    preview.showScore(undefined);
    expect(shown(empty())).toBe(
      "This file is not part of a score. Open the .ly file that \\includes it to see the music.",
    );
    expect(onRender).toHaveBeenCalledTimes(2);
  });

  describe("zoom and place", () => {
    const PAGE_HEIGHT = 1000;
    const GAP = 16;

    /** Lays pages out as the style sheet would: stacked, PAGE_HEIGHT × zoom high, the body at y = 100. */
    function fakeLayout(preview: () => ScorePreview) {
      Object.defineProperty(body, "clientWidth", { configurable: true, value: 532 });
      Object.defineProperty(body, "clientHeight", { configurable: true, value: 400 });
      vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
        const rect = (top: number, height: number) => ({ top, height }) as DOMRect;
        if (this === body) return rect(100, 400);
        const n = Number(this.dataset.page);
        const height = PAGE_HEIGHT * preview().zoom;
        return rect(100 - body.scrollTop + GAP + (n - 1) * (height + GAP), height);
      });
    }

    it("steps the zoom with its buttons, keeping the middle of the view in place", () => {
      let preview: ScorePreview | undefined;
      fakeLayout(() => preview!);
      preview = make();
      preview.compiled(finished("/s/a.ly", "ok", [page(), page()]));
      const pages = body.querySelector<HTMLElement>(".preview-pages")!;
      expect(pages.style.getPropertyValue("--page-width")).toBe("500px");
      body.scrollTop = 816; // the view's middle, 1016, is 1000 into the score: page 1's last pixel row
      const [out, fit, zoomIn] = [...actions.querySelectorAll("button")];
      zoomIn.click();
      expect(preview.zoom).toBe(1.1);
      expect([fit.textContent, pages.style.getPropertyValue("--page-width")]).toEqual(["110%", "550px"]);
      expect(body.scrollTop).toBeCloseTo(16 + 1100 - 200);
      expect(onLayout).toHaveBeenCalledTimes(1);
      out.click();
      out.click();
      expect(preview.zoom).toBe(0.9);
      fit.click();
      expect([preview.zoom, fit.textContent]).toEqual([1, "Fit"]);
    });

    it("zooms on a pinch around the pointer, and leaves a plain wheel to scroll", () => {
      let preview: ScorePreview | undefined;
      fakeLayout(() => preview!);
      preview = make();
      preview.compiled(finished("/s/a.ly", "ok", [page()]));
      // happy-dom's WheelEvent leaves out the mouse fields, so they are set here.
      const wheel = (deltaY: number, keys: { ctrlKey?: boolean; metaKey?: boolean }) => {
        const event = new WheelEvent("wheel", { deltaY, cancelable: true });
        Object.defineProperties(event, {
          clientY: { value: 200 },
          ctrlKey: { value: keys.ctrlKey ?? false },
          metaKey: { value: keys.metaKey ?? false },
        });
        body.dispatchEvent(event);
        return event.defaultPrevented;
      };
      expect([wheel(100, {}), preview.zoom]).toEqual([false, 1]);
      expect(wheel(-100, { ctrlKey: true })).toBe(true);
      expect(preview.zoom).toBeCloseTo(Math.exp(0.25));
      // 100 px under the body's top was 84 px into the page; it stays under the pointer.
      expect(body.scrollTop + 100).toBeCloseTo(16 + 84 * Math.exp(0.25));
      wheel(-100000, { metaKey: true });
      expect(preview.zoom).toBe(4);
    });

    it("keeps the reading place across re-engraves, landing at the end when the last page went", () => {
      let preview: ScorePreview | undefined;
      fakeLayout(() => preview!);
      preview = make();
      preview.compiled(finished("/s/a.ly", "ok", [page(), page(), page()]));
      body.scrollTop = 1032 + 500; // half into page 2
      preview.compiled(finished("/s/a.ly", "ok", [page(), page(), page()]));
      expect(body.scrollTop).toBe(1532);
      body.scrollTop = 2032 + 250; // into page 3, which the next engrave drops
      preview.compiled(finished("/s/a.ly", "ok", [page(), page()]));
      expect(body.scrollTop).toBe(1032 + 1000);
      preview.compiled(finished("/s/b.ly", "ok", [page(), page()]));
      expect(body.scrollTop).toBe(0);
    });
  });
});
