// The SVG view of the preview pane: the engraved pages of the shown score, fitted to the pane's width
// and zoomable, with a click on a note that asks for its place in the source.
import {
  captureAnchor,
  clampZoom,
  isSourceLink,
  linkHref,
  previewUpdate,
  quiet,
  resolveAnchor,
  sanitize,
  stepZoom,
  zoomLabel,
  type PageBox,
} from "../../../common/web/preview";
import type { CompileEvent } from "../shell/bridge";

export interface ScorePreviewOptions {
  /** The pane's scrolling body. */
  body: HTMLElement;
  /** Where the zoom buttons go, in the pane's header. */
  actions: HTMLElement;
  /** A click on an element that carries a point-and-click link. */
  onReveal: (href: string) => void;
  /** Other pages, or none, are on screen. */
  onRender?: () => void;
  /** The pages changed size by zoom or resize. */
  onLayout?: () => void;
}

const PADDING = 16;

const EMPTY_AT_START = "Save a score to see it here.";
const EMPTY_DEFAULT = "Open a score to see it here.";
const ENGRAVING = "Engraving…";
const NOT_A_SCORE = "This file is not part of a score. Open the .ly file that \\includes it to see the music.";

/** The width that pages may take in a preview body: its width less the pages' margin on each side. */
export function availableWidth(body: HTMLElement): number {
  return Math.max(body.clientWidth - 2 * PADDING, 50);
}

/** A preview view's two texts: the empty-pane text in the body and the note over the pages. */
export class PaneNotes {
  readonly empty = document.createElement("div");
  readonly note = document.createElement("div");

  /** Puts the empty text and `pages` into `body`, and the note into the body's parent, over the pages. */
  constructor(body: HTMLElement, pages: HTMLElement, emptyText: string) {
    this.empty.className = "preview-empty placeholder";
    this.empty.textContent = emptyText;
    this.note.className = "preview-note";
    this.note.hidden = true;
    body.replaceChildren(this.empty, pages);
    body.parentElement?.insertBefore(this.note, body);
  }

  /** With pages on screen the note shows `note` (hidden without one); without, the empty text shows `empty`. */
  show(onScreen: boolean, note: string | undefined, empty: string): void {
    if (onScreen) {
      this.empty.hidden = true;
      this.empty.textContent = "";
      this.note.textContent = note ?? "";
      this.note.hidden = note === undefined;
    } else {
      this.empty.textContent = empty;
      this.empty.hidden = false;
      this.note.hidden = true;
    }
  }
}

function pageElement(text: string, index: number): HTMLElement {
  const page = document.createElement("div");
  page.className = "preview-page";
  page.dataset.page = String(index + 1);
  let svg: Element | undefined;
  try {
    const root = new DOMParser().parseFromString(quiet(text), "image/svg+xml").documentElement;
    if (root && root.localName === "svg" && root.getElementsByTagName("parsererror").length === 0) svg = root;
  } catch {
    // Left as undefined: the page says it could not be shown.
  }
  if (!svg) {
    page.classList.add("preview-page-error");
    page.textContent = `Page ${index + 1} could not be displayed.`;
    return page;
  }
  sanitize(svg);
  // The page's width sizes the drawing; the view box keeps its aspect ratio.
  if (svg.hasAttribute("viewBox")) {
    svg.removeAttribute("width");
    svg.removeAttribute("height");
  }
  page.append(document.importNode(svg, true));
  return page;
}

export class ScorePreview {
  /** The link elements on screen per point-and-click href, in document order. */
  readonly sourceLinks = new Map<string, Element[]>();

  private readonly body: HTMLElement;
  private readonly pages: HTMLElement;
  private readonly notes: PaneNotes;
  private readonly fit: HTMLButtonElement;
  private readonly options: ScorePreviewOptions;
  private root: string | undefined;
  private zoomFactor = 1;
  private clicked: Element | undefined;

  constructor(options: ScorePreviewOptions) {
    this.options = options;
    const { body, actions } = options;
    this.body = body;
    this.pages = document.createElement("div");
    this.pages.className = "preview-pages";
    body.classList.remove("placeholder");
    this.notes = new PaneNotes(body, this.pages, EMPTY_AT_START);

    const button = (text: string, title: string, click: () => void): HTMLButtonElement => {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = text;
      b.title = title;
      b.addEventListener("click", click);
      actions.append(b);
      return b;
    };
    button("\u2212", "Zoom out", () => this.setZoom(stepZoom(this.zoomFactor, -1)));
    this.fit = button(zoomLabel(1), "Fit to width", () => this.setZoom(1));
    button("+", "Zoom in", () => this.setZoom(stepZoom(this.zoomFactor, 1)));

    this.pages.addEventListener("click", (event) => this.click(event));
    // Not passive: a pinch (a wheel with Ctrl) must not zoom the whole page.
    body.addEventListener("wheel", (event) => this.wheel(event), { passive: false });
    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => this.relayout(0)).observe(body);
    }
    this.layout();
  }

  /** The score whose pages are on screen. */
  get rootFile(): string | undefined {
    return this.root;
  }

  /** A factor of the pane's width; 1 fits the width. */
  get zoom(): number {
    return this.zoomFactor;
  }

  /** The page elements on screen, in order. */
  get pageElements(): HTMLElement[] {
    return [...this.pages.children] as HTMLElement[];
  }

  /** The editor now shows a file of `rootFile`, or of no score. */
  showScore(rootFile: string | undefined): void {
    if (rootFile !== undefined && rootFile === this.root) return;
    if (this.root !== undefined) this.clear();
    this.showNote(rootFile === undefined ? NOT_A_SCORE : ENGRAVING);
  }

  /** A compile event of the score the editor shows. */
  compiled(event: CompileEvent): void {
    if (event.kind === "started") {
      if (this.pages.childElementCount === 0) this.notes.show(false, undefined, ENGRAVING);
      return;
    }
    const { outcome } = event;
    const same = outcome.rootFile === this.root;
    const update = previewUpdate(outcome, same && this.pages.childElementCount > 0);
    if (update.show) this.render(outcome.rootFile, outcome.svg, same);
    else if (outcome.state !== "no-root" && !same) this.clear();
    if (outcome.state !== "no-root") this.showNote(update.note);
  }

  private render(rootFile: string, svg: readonly string[], same: boolean): void {
    // The same score keeps the reader's place; another starts at its top.
    const anchor = same ? captureAnchor(this.pageBoxes(), this.body.scrollTop) : undefined;
    this.pages.replaceChildren(...svg.map(pageElement));
    this.root = rootFile;
    this.clicked = undefined;
    this.sourceLinks.clear();
    for (const link of this.pages.querySelectorAll("a")) {
      const href = linkHref(link);
      if (!isSourceLink(href)) continue;
      link.classList.add("source");
      const list = this.sourceLinks.get(href);
      if (list) list.push(link);
      else this.sourceLinks.set(href, [link]);
    }
    this.layout();
    this.body.scrollTop = resolveAnchor(anchor, this.pageBoxes());
    this.options.onRender?.();
  }

  private clear(): void {
    this.pages.replaceChildren();
    this.sourceLinks.clear();
    this.root = undefined;
    this.clicked = undefined;
    this.options.onRender?.();
  }

  private showNote(note: string | undefined): void {
    this.notes.show(this.pages.childElementCount > 0, note, note ?? EMPTY_DEFAULT);
  }

  private click(event: MouseEvent): void {
    const target = event.target;
    const link = target instanceof Element ? target.closest("a") : null;
    if (!link) return;
    // Never let the web view follow a link out of the page.
    event.preventDefault();
    const href = linkHref(link);
    if (!isSourceLink(href)) return;
    this.clicked?.classList.remove("current");
    link.classList.add("current");
    this.clicked = link;
    this.options.onReveal(href);
  }

  private wheel(event: WheelEvent): void {
    if (!event.ctrlKey && !event.metaKey) return;
    event.preventDefault();
    const y = event.clientY - this.body.getBoundingClientRect().top;
    this.setZoom(this.zoomFactor * Math.exp(-event.deltaY * 0.0025), y);
  }

  private setZoom(zoom: number, y = this.body.clientHeight / 2): void {
    this.relayout(y, () => {
      this.zoomFactor = clampZoom(zoom);
    });
  }

  /** Page places in the body's content coordinates. */
  private pageBoxes(): PageBox[] {
    const origin = this.body.getBoundingClientRect().top - this.body.scrollTop;
    return this.pageElements.map((page) => {
      const rect = page.getBoundingClientRect();
      return { top: rect.top - origin, height: rect.height };
    });
  }

  private layout(): void {
    this.pages.style.setProperty("--page-width", `${Math.round(availableWidth(this.body) * this.zoomFactor)}px`);
    this.fit.textContent = zoomLabel(this.zoomFactor);
  }

  /** Re-lays out, keeping the row `y` pixels below the body's top over the same place of the score. */
  private relayout(y: number, change?: () => void): void {
    const { body } = this;
    const anchor = captureAnchor(this.pageBoxes(), body.scrollTop + y);
    const x = body.scrollWidth > 0 ? (body.scrollLeft + body.clientWidth / 2) / body.scrollWidth : 0.5;
    change?.();
    this.layout();
    body.scrollTop = resolveAnchor(anchor, this.pageBoxes()) - y;
    body.scrollLeft = x * body.scrollWidth - body.clientWidth / 2;
    this.options.onLayout?.();
  }
}
