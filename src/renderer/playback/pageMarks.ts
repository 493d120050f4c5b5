// The score player's marks on the engraved pages: the notes that sound, the playhead that scrolls a newly
// reached system into view, and the start mark; and the pages' menu with Play from Here.
import { momentSeconds } from "../../../common/web/midi";
import { cursorAt, scrollToShow, soundingAt, timelineOf, type Box, type Timeline } from "../../../common/web/preview";
import type { Music } from "./playerState";

/** The preview's pages and their note links. */
export interface MarkedPages {
  readonly pageElements: HTMLElement[];
  readonly sourceLinks: ReadonlyMap<string, readonly Element[]>;
}

function mark(className: string, title?: string): HTMLElement {
  const div = document.createElement("div");
  div.className = className;
  if (title) div.title = title;
  return div;
}

function place(mark: HTMLElement, page: HTMLElement, x: number, top: number, bottom: number): void {
  if (mark.parentElement !== page) page.append(mark);
  mark.style.left = `${(x * 100).toFixed(3)}%`;
  mark.style.top = `${(top * 100).toFixed(3)}%`;
  mark.style.height = `${((bottom - top) * 100).toFixed(3)}%`;
}

/** The pairing of one music's map with the pages on screen, measured once; other pages need a new one. */
export class PageMarks {
  /** The timeline of the music it was made for. */
  private line: { music: Music; timeline: Timeline<Element> } | undefined;
  private readonly boxes = new Map<Element, Box | undefined>();
  private readonly pageRects = new Map<Element, DOMRect>();
  private marked = new Set<Element>();
  /** The system the playhead is in, scrolled to once. */
  private shownSystem = -1;
  private readonly playhead = mark("playhead");
  private readonly startMark = mark("start-mark", "Playback starts here");

  /** `body` is the SVG view's scrolling body. */
  constructor(
    private readonly pages: MarkedPages,
    private readonly body: HTMLElement,
  ) {}

  /** Other pages are on screen (or none): nothing measured holds. */
  forget(): void {
    this.line = undefined;
    this.boxes.clear();
    this.pageRects.clear();
    this.marked.clear();
    this.shownSystem = -1;
    this.playhead.remove();
    this.startMark.remove();
  }

  /** The pages changed size: marks in fractions of a page only need placing again. */
  resized(): void {
    this.pageRects.clear();
  }

  timeline(music: Music | undefined): Timeline<Element> | undefined {
    if (music && this.line?.music === music) return this.line.timeline;
    if (!music?.timing || this.pages.pageElements.length === 0) return undefined;
    const { file, timing } = music;
    const timeline = timelineOf(
      timing,
      file.duration,
      this.pages.sourceLinks,
      (element) => this.box(element),
      (at, grace) => momentSeconds(file, at, grace),
    );
    this.line = { music, timeline };
    return timeline;
  }

  /** The sounding notes and the playhead at `t`; nothing with no time. */
  sounding(music: Music | undefined, t: number | undefined): void {
    const timeline = t === undefined ? undefined : this.timeline(music);
    const now = new Set<Element>();
    if (timeline && t !== undefined) {
      for (const i of soundingAt(timeline.events, timeline.ends, t)) {
        const element = timeline.events[i].element;
        if (element) now.add(element);
      }
    }
    for (const element of this.marked) if (!now.has(element)) element.classList.remove("playing");
    for (const element of now) element.classList.add("playing");
    this.marked = now;

    const cursor = timeline && t !== undefined ? cursorAt(timeline.moments, t) : undefined;
    if (!timeline || !cursor) {
      this.playhead.remove();
      this.shownSystem = -1;
      return;
    }
    const index = timeline.moments[cursor.moment].system;
    const system = timeline.systems[index];
    const page = this.pages.pageElements[system.page];
    if (!page) return;
    place(this.playhead, page, cursor.x, system.top, system.bottom);
    if (index !== this.shownSystem) {
      this.shownSystem = index;
      this.bringIntoView(this.playhead);
    }
  }

  /** The start mark at `t`, or none. */
  start(music: Music | undefined, t: number | undefined): void {
    const timeline = t === undefined ? undefined : this.timeline(music);
    const cursor = timeline && t !== undefined ? cursorAt(timeline.moments, t + 1e-6) : undefined;
    if (!timeline || !cursor) {
      this.startMark.remove();
      return;
    }
    const system = timeline.systems[timeline.moments[cursor.moment].system];
    const page = this.pages.pageElements[system.page];
    if (page) place(this.startMark, page, Math.max(cursor.x - 0.006, 0), system.top, system.bottom);
  }

  /** No note marked and no playhead. */
  clear(): void {
    for (const element of this.marked) element.classList.remove("playing");
    this.marked.clear();
    this.playhead.remove();
    this.shownSystem = -1;
  }

  /** An element's place in fractions of its page, measured once per pairing. */
  private box(element: Element): Box | undefined {
    if (this.boxes.has(element)) return this.boxes.get(element);
    const page = element.closest(".preview-page");
    const index = page ? this.pages.pageElements.indexOf(page as HTMLElement) : -1;
    let box: Box | undefined;
    if (page && index >= 0) {
      let rect = this.pageRects.get(page);
      if (!rect) this.pageRects.set(page, (rect = page.getBoundingClientRect()));
      const own = element.getBoundingClientRect();
      if (rect.width > 0 && rect.height > 0) {
        box = {
          page: index,
          left: (own.left - rect.left) / rect.width,
          right: (own.right - rect.left) / rect.width,
          top: (own.top - rect.top) / rect.height,
          bottom: (own.bottom - rect.top) / rect.height,
        };
      }
    }
    this.boxes.set(element, box);
    return box;
  }

  /** Scrolls a newly reached system into view, with room left of the playhead. */
  private bringIntoView(mark: HTMLElement): void {
    const { body } = this;
    const area = body.getBoundingClientRect();
    const rect = mark.getBoundingClientRect();
    const down = scrollToShow(rect.top - area.top, rect.height, body.clientHeight);
    if (down !== 0) body.scrollTop += down;
    const across = scrollToShow(rect.left - area.left - 8, 16, body.clientWidth);
    if (across !== 0 && body.scrollWidth > body.clientWidth) body.scrollLeft += across;
  }
}

/** The pages' menu: one at a time, closed by a choice, Escape or the focus leaving it. */
export function pagesMenu() {
  const menu = document.createElement("div");
  menu.className = "preview-menu";
  menu.setAttribute("role", "menu");
  menu.tabIndex = -1;
  const close = () => menu.remove();
  menu.addEventListener("mousedown", (e) => e.preventDefault());
  menu.addEventListener("focusout", (e) => {
    if (!(e.relatedTarget instanceof Node && menu.contains(e.relatedTarget))) close();
  });
  menu.addEventListener("keydown", (e) => {
    if (e.key === "Escape") close();
  });

  /** Opens at a point with these items, in order. */
  function open(x: number, y: number, items: readonly (readonly [text: string, run: () => void])[]): void {
    close();
    menu.replaceChildren(
      ...items.map(([text, run]) => {
        const b = document.createElement("button");
        b.type = "button";
        b.setAttribute("role", "menuitem");
        b.textContent = text;
        b.addEventListener("click", () => {
          close();
          run();
        });
        return b;
      }),
    );
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    document.body.append(menu);
    menu.focus();
  }
  return { open, close };
}
