// The pure parts of the score preview: zoom steps, the scroll anchor, the SVG allow-list, and the
// playhead timeline that pairs a preview compile's playback map with the links on its pages.

// ---- Zoom

export const ZOOM_STEPS: readonly number[] = [0.25, 0.33, 0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4];
export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 4;

/** A zoom limited to the allowed range; anything not finite means "fit the width". */
export function clampZoom(zoom: number): number {
  return Number.isFinite(zoom) ? Math.min(Math.max(zoom, MIN_ZOOM), MAX_ZOOM) : 1;
}

/** The next step up (direction > 0) or down from `zoom`; the small margins skip a step hit only by rounding. */
export function stepZoom(zoom: number, direction: number): number {
  const step =
    direction > 0
      ? ZOOM_STEPS.find((s) => s > zoom * 1.001)
      : [...ZOOM_STEPS].reverse().find((s) => s < zoom * 0.999);
  return step ?? clampZoom(zoom);
}

export function zoomLabel(zoom: number): string {
  return Math.abs(zoom - 1) < 0.005 ? "Fit" : `${Math.round(zoom * 100)}%`;
}

// ---- Scroll anchor

/** A page's place in the scrolling body's content coordinates. */
export interface PageBox {
  top: number;
  height: number;
}

/** A reading position: a page and how far down it, as a fraction of its height. */
export interface Anchor {
  page: number;
  offset: number;
}

export function captureAnchor(pages: readonly PageBox[], y: number): Anchor | undefined {
  if (pages.length === 0) return undefined;
  let page = 0;
  for (let i = 0; i < pages.length; i += 1) if (pages[i].top <= y) page = i;
  const { top, height } = pages[page];
  return { page, offset: height === 0 ? 0 : (y - top) / height };
}

export function resolveAnchor(anchor: Anchor | undefined, pages: readonly PageBox[]): number {
  if (!anchor || pages.length === 0) return 0;
  const page = Math.min(Math.max(anchor.page, 0), pages.length - 1);
  // A score that got shorter: the end of its last page is the closest place.
  const offset = page === anchor.page ? anchor.offset : 1;
  return pages[page].top + offset * pages[page].height;
}

// ---- Sanitising

const ALLOWED_ELEMENTS = new Set([
  "svg", "g", "a", "defs", "symbol", "use", "title", "desc", "path", "rect", "line", "circle", "ellipse",
  "polygon", "polyline", "text", "tspan", "image", "clipPath", "mask", "marker", "pattern", "linearGradient",
  "radialGradient", "stop",
]);

const LINK_SCHEMES = /^(textedit|https?|mailto):/i;
const IMAGE_DATA = /^data:image\/(png|jpeg|gif|webp);/i;

export function allowedElement(localName: string): boolean {
  return ALLOWED_ELEMENTS.has(localName);
}

/** Whether an attribute (by local name, so `xlink:href` counts as `href`) may stay on an element. */
export function allowedAttribute(element: string, name: string, value: string): boolean {
  const lower = name.toLowerCase();
  if (lower.startsWith("on") || lower === "style") return false;
  if (lower !== "href") return true;
  const href = value.trim();
  if (element === "a") return LINK_SCHEMES.test(href);
  if (element === "image") return IMAGE_DATA.test(href);
  return href.startsWith("#");
}

/** Removes, in place, every element and attribute outside the allow-list. */
export function sanitize(element: Element): void {
  for (const child of [...element.children]) {
    if (allowedElement(child.localName)) sanitize(child);
    else child.remove();
  }
  for (const attribute of [...element.attributes]) {
    if (!allowedAttribute(element.localName, attribute.localName, attribute.value)) {
      element.removeAttributeNode(attribute);
    }
  }
}

const STYLE_ELEMENT = /<style\b[\s\S]*?<\/style>/g;
const STYLE_ATTRIBUTE = /(<[A-Za-z][^<>]*?)\sstyle="[^"]*"/g;

/**
 * Drops style elements and attributes from SVG text before it is parsed: the page's content security
 * policy would report every one of them (LilyPond puts one on each link). `sanitize` catches the rest.
 */
export function quiet(text: string): string {
  return text.replace(STYLE_ELEMENT, "").replace(STYLE_ATTRIBUTE, "$1");
}

const XLINK = "http://www.w3.org/1999/xlink";

/** An SVG link's href: `href` first, else `xlink:href`. */
export function linkHref(link: Element): string {
  return link.getAttribute("href") ?? link.getAttributeNS(XLINK, "href") ?? "";
}

/** Whether an href is a point-and-click link into the source. */
export function isSourceLink(href: string): boolean {
  return /^textedit:/i.test(href.trim());
}

// ---- What a compile outcome does to the pages

export interface PreviewUpdate {
  /** Put the outcome's pages on screen in place of those shown. */
  show: boolean;
  /** A line over the pages, or the empty pane's text when there are none. */
  note?: string;
}

export interface PreviewOutcome {
  state: string;
  svg: readonly string[];
}

/** `hasPages`: pages of the same score are on screen. */
export function previewUpdate(outcome: PreviewOutcome, hasPages: boolean): PreviewUpdate {
  const pages = outcome.svg.length > 0;
  switch (outcome.state) {
    case "ok":
      return pages ? { show: true } : { show: false, note: "LilyPond produced no pages." };
    case "failed":
      if (pages) return { show: true, note: "The score has errors, so this may be incomplete." };
      return {
        show: false,
        note: hasPages
          ? "The score has errors. Showing the last version that engraved."
          : "The score has errors. Fix them to see it here.",
      };
    case "no-root":
      return { show: false };
    default:
      return hasPages ? { show: false } : { show: false, note: "The score could not be engraved." };
  }
}

// ---- Playhead timeline

/** One sounding note or syllable of the playback map; `at`, `grace` and `length` are score moments. */
export interface TimingEvent {
  href: string;
  at: number;
  grace: number;
  length: number;
}

export interface TimingBar {
  at: number;
  number: number;
}

export interface Timing {
  events: readonly TimingEvent[];
  bars: readonly TimingBar[];
}

/** An element's place in fractions of its page. */
export interface Box {
  page: number;
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export type BoxOf<E> = (element: E) => Box | undefined;

/** The second at which a score moment sounds. */
export type TimeOf = (at: number, grace: number) => number;

export interface TimedEvent<E = Element> {
  time: number;
  end: number;
  element?: E;
  /** The link elements of the event's href, in document order. */
  candidates: readonly E[];
}

/** Events that start together, with the place on the page they were drawn at. */
export interface Moment<E = Element> {
  time: number;
  events: TimedEvent<E>[];
  placed: number;
  page: number;
  x: number;
  top: number;
  bottom: number;
  system: number;
}

export interface System {
  page: number;
  top: number;
  bottom: number;
  first: number;
  last: number;
}

export interface TimedBar {
  time: number;
  number: number;
}

export interface Timeline<E = Element> {
  events: TimedEvent<E>[];
  ends: number[];
  /** Only the moments placed on a page. */
  moments: Moment<E>[];
  systems: System[];
  bars: TimedBar[];
}

export interface Region {
  top: number;
  bottom: number;
}

export interface Cursor {
  /** The index of the moment at the time asked. */
  moment: number;
  x: number;
}

/** The index of the last item whose time is at most `t`; −1 before the first. */
export function lastAt(items: readonly { time: number }[], t: number): number {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (items[mid].time <= t) low = mid + 1;
    else high = mid;
  }
  return low - 1;
}

function middle(box: Box): number {
  return (box.top + box.bottom) / 2;
}

function centre(box: Box): number {
  return (box.left + box.right) / 2;
}

/** Elements as a reader meets them: page by page, row by row, left to right. */
export function readingOrder<E>(elements: readonly E[], box: BoxOf<E>): E[] {
  const boxed = elements.map((element) => ({ element, box: box(element), row: 0 }));
  if (boxed.some((b) => !b.box)) return [...elements];
  const byPlace = boxed as { element: E; box: Box; row: number }[];
  byPlace.sort((a, b) => a.box.page - b.box.page || middle(a.box) - middle(b.box));
  let row = 0;
  byPlace.forEach((item, i) => {
    if (i === 0) return;
    const before = byPlace[i - 1];
    const height = Math.max(item.box.bottom - item.box.top, before.box.bottom - before.box.top);
    if (item.box.page !== before.box.page || middle(item.box) > middle(before.box) + 3 * height) row += 1;
    item.row = row;
  });
  byPlace.sort((a, b) => a.row - b.row || a.box.left - b.box.left);
  return byPlace.map((b) => b.element);
}

/** Splits placed moments into systems where the music turns a page or jumps back to the left. */
export function systemsOf<E>(moments: readonly Moment<E>[]): System[] {
  const systems: System[] = [];
  moments.forEach((moment, i) => {
    const before = moments[i - 1];
    let system = systems[systems.length - 1];
    if (!before || moment.page !== before.page || moment.x < before.x - 0.01) {
      system = { page: moment.page, top: moment.top, bottom: moment.bottom, first: i, last: i };
      systems.push(system);
    }
    system.top = Math.min(system.top, moment.top);
    system.bottom = Math.max(system.bottom, moment.bottom);
    system.last = i;
    moment.system = systems.length - 1;
  });
  for (const system of systems) {
    system.top = Math.max(system.top - 0.012, 0);
    system.bottom = Math.min(system.bottom + 0.012, 1);
  }
  return systems;
}

/** The band of its page that belongs to a system: up to halfway to its neighbours above and below. */
export function regionOf(systems: readonly System[], system: number): Region {
  const own = systems[system];
  let top = 0;
  let bottom = 1;
  for (const other of systems) {
    if (other === own || other.page !== own.page) continue;
    if (other.bottom <= own.top) top = Math.max(top, (other.bottom + own.top) / 2);
    else if (other.top >= own.bottom) bottom = Math.min(bottom, (own.bottom + other.top) / 2);
  }
  return { top, bottom };
}

/** Where the playhead stands at `t`: its moment, and x moved on towards the next moment of the system. */
export function cursorAt<E>(moments: readonly Moment<E>[], t: number): Cursor | undefined {
  const i = lastAt(moments, t);
  if (i < 0) return undefined;
  const moment = moments[i];
  const next = moments[i + 1];
  let x = moment.x;
  if (next && next.system === moment.system && next.time > moment.time) {
    x += ((next.x - moment.x) * (t - moment.time)) / (next.time - moment.time);
  }
  return { moment: i, x };
}

/** The bar number at `t`; bars left out of the map between two numbered ones count as evenly spaced. */
export function barAt(bars: readonly TimedBar[], t: number): number | undefined {
  const i = lastAt(bars, t);
  if (i < 0) return undefined;
  const bar = bars[i];
  const next = bars[i + 1];
  if (!next || next.number - bar.number <= 1) return bar.number;
  const span = (next.time - bar.time) / (next.number - bar.number);
  return bar.number + Math.min(Math.floor((t - bar.time) / span), next.number - bar.number - 1);
}

/** The running greatest end up to each event. */
export function endsOf(events: readonly { end: number }[]): number[] {
  const ends: number[] = [];
  let greatest = -Infinity;
  for (const event of events) {
    greatest = Math.max(greatest, event.end);
    ends.push(greatest);
  }
  return ends;
}

/** The indexes, ascending, of the events that sound at `t`. */
export function soundingAt(events: readonly { time: number; end: number }[], ends: readonly number[], t: number): number[] {
  const sounding: number[] = [];
  for (let i = lastAt(events, t); i >= 0 && ends[i] > t; i -= 1) {
    if (events[i].end > t) sounding.push(i);
  }
  return sounding.reverse();
}

/** The scroll that brings [start, start + size) into a viewport with 24 pixels to spare; 0 when it is. */
export function scrollToShow(start: number, size: number, viewport: number): number {
  if (start >= 24 && start + size <= viewport - 24) return 0;
  return Math.round(start + size / 2 - viewport / 2);
}

/** Pairs the playback map with the link elements on the pages. */
export function timelineOf<E = Element>(
  timing: Timing,
  duration: number,
  sourceLinks: ReadonlyMap<string, readonly E[]>,
  box: BoxOf<E>,
  time: TimeOf,
): Timeline<E> {
  const uses = new Map<string, number>();
  for (const event of timing.events) uses.set(event.href, (uses.get(event.href) ?? 0) + 1);

  const ordered = [...timing.events].sort((a, b) => a.at - b.at || a.grace - b.grace);
  const ranks = new Map<string, number>();
  const inReadingOrder = new Map<string, E[]>();
  const events: TimedEvent<E>[] = [];
  for (const event of ordered) {
    const candidates = sourceLinks.get(event.href) ?? [];
    // No drawing: a skip, or point-and-click was switched off for it.
    if (candidates.length === 0) continue;
    const rank = ranks.get(event.href) ?? 0;
    ranks.set(event.href, rank + 1);
    let element: E | undefined;
    if (candidates.length === uses.get(event.href)) {
      let order = inReadingOrder.get(event.href);
      if (!order) inReadingOrder.set(event.href, (order = readingOrder(candidates, box)));
      element = order[rank];
    } else if (candidates.length === 1) {
      element = candidates[0];
    }
    const start = time(event.at, event.grace);
    const end = event.grace === 0 ? time(event.at + event.length, 0) : time(event.at, event.grace + event.length);
    events.push({ time: start, end, element, candidates });
  }
  events.sort((a, b) => a.time - b.time);

  // A syllable or note without a length of its own lasts to the next moment.
  let next = duration;
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    if (!(event.end > event.time)) event.end = next;
    if (i > 0 && events[i - 1].time < event.time) next = event.time;
  }

  const all: Moment<E>[] = [];
  for (const event of events) {
    let moment = all[all.length - 1];
    if (!moment || moment.time !== event.time) {
      moment = { time: event.time, events: [], placed: 0, page: -1, x: 0, top: 1, bottom: 0, system: -1 };
      all.push(moment);
    }
    moment.events.push(event);
    const place = event.element === undefined ? undefined : box(event.element);
    if (!place || (moment.placed > 0 && place.page !== moment.page)) continue;
    moment.page = place.page;
    moment.x = moment.placed === 0 ? centre(place) : Math.min(moment.x, centre(place));
    moment.top = Math.min(moment.top, place.top);
    moment.bottom = Math.max(moment.bottom, place.bottom);
    moment.placed += 1;
  }
  const moments = all.filter((m) => m.placed > 0);
  const systems = systemsOf(moments);

  // An event drawn more often than it sounds takes the drawing nearest the playhead on its system.
  for (const moment of all) {
    const cursor = cursorAt(moments, moment.time);
    const system = cursor && moments[cursor.moment].system;
    const region = system === undefined ? undefined : regionOf(systems, system);
    for (const event of moment.events) {
      if (event.element !== undefined) continue;
      let best: E | undefined;
      let distance = Infinity;
      if (cursor && region && system !== undefined) {
        for (const candidate of event.candidates) {
          const place = box(candidate);
          if (!place || place.page !== systems[system].page) continue;
          const mid = middle(place);
          if (mid < region.top || mid > region.bottom) continue;
          const d = Math.abs(centre(place) - cursor.x);
          if (d < distance) {
            distance = d;
            best = candidate;
          }
        }
      }
      event.element = best ?? event.candidates[0];
    }
  }

  const bars = timing.bars.map((bar) => ({ time: time(bar.at, 0), number: bar.number })).sort((a, b) => a.time - b.time);
  return { events, ends: endsOf(events), moments, systems, bars };
}
