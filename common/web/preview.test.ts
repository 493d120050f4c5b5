import { describe, expect, it } from "vitest";
import {
  barAt,
  captureAnchor,
  clampZoom,
  cursorAt,
  endsOf,
  isSourceLink,
  lastAt,
  previewUpdate,
  quiet,
  readingOrder,
  regionOf,
  resolveAnchor,
  sanitize,
  scrollToShow,
  soundingAt,
  stepZoom,
  systemsOf,
  timelineOf,
  zoomLabel,
  type Box,
  type Moment,
  type System,
  type TimingEvent,
} from "./preview";

describe("zoom", () => {
  it.each([
    [1, 1, 1.1],
    [1, -1, 0.9],
    [0.3, -1, 0.25],
    [4, 1, 4],
    [0.95, 1, 1],
    [0.25, -1, 0.25],
    [0.1, -1, 0.25],
    [1.1, -1, 1],
    [NaN, 1, 1],
  ])("from %s in direction %s steps to %s", (zoom, direction, expected) => {
    expect(stepZoom(zoom, direction)).toBe(expected);
  });

  it("clamps into [0.25, 4], and anything not finite to 1", () => {
    expect([NaN, Infinity, -Infinity, 10, 0.1, 0, 1.3].map(clampZoom)).toEqual([1, 1, 1, 4, 0.25, 0.25, 1.3]);
  });

  it("labels the fitting zoom Fit and every other one in percent", () => {
    expect([1, 1.004, 0.996, 1.25, 0.33, 0.994].map(zoomLabel)).toEqual(["Fit", "Fit", "Fit", "125%", "33%", "99%"]);
  });
});

describe("scroll anchor", () => {
  const pages = [
    { top: 16, height: 1000 },
    { top: 1032, height: 1000 },
    { top: 2048, height: 1000 },
  ];

  it("is a page and a fraction of it, found again in another layout", () => {
    const anchor = captureAnchor(pages, 1532);
    expect(anchor).toEqual({ page: 1, offset: 0.5 });
    const zoomed = pages.map((p, i) => ({ top: 16 + i * 2016, height: 2000 }));
    expect(resolveAnchor(anchor, zoomed)).toBe(2032 + 1000);
  });

  it("takes the first page above the first page's top and a zero height as offset 0", () => {
    expect(captureAnchor(pages, 0)).toEqual({ page: 0, offset: -0.016 });
    expect(captureAnchor([{ top: 10, height: 0 }], 50)).toEqual({ page: 0, offset: 0 });
    expect(captureAnchor([], 50)).toBeUndefined();
  });

  it("lands at the end of the last page when the score got shorter", () => {
    const anchor = captureAnchor(pages, 2548);
    expect(resolveAnchor(anchor, pages.slice(0, 2))).toBe(1032 + 1000);
  });

  it("is the top without an anchor or pages", () => {
    expect(resolveAnchor(undefined, pages)).toBe(0);
    expect(resolveAnchor({ page: 1, offset: 0.5 }, [])).toBe(0);
  });
});

const SVG = "http://www.w3.org/2000/svg";

function parseSvg(body: string): Element {
  const text = `<svg xmlns="${SVG}" xmlns:xlink="http://www.w3.org/1999/xlink">${body}</svg>`;
  return new DOMParser().parseFromString(text, "image/svg+xml").documentElement;
}

describe("sanitize", () => {
  it("removes elements outside the allow-list with everything inside them", () => {
    const svg = parseSvg(
      `<g><script>alert(1)</script><path d="M0 0"/></g>` +
        `<foreignObject><div xmlns="http://www.w3.org/1999/xhtml"><a href="textedit:///x.ly:1:1:1">x</a></div></foreignObject>` +
        `<style>a { color: red }</style><animate attributeName="href"/><clipPath id="c"><rect/></clipPath>`,
    );
    sanitize(svg);
    const names = [...svg.querySelectorAll("*")].map((e) => e.localName);
    expect(names).toEqual(["g", "path", "clipPath", "rect"]);
  });

  it("keeps only links of the allowed schemes, image data of raster types and local references", () => {
    const svg = parseSvg(
      [
        `<a id="text" xlink:href="textedit:///a.ly:3:4:5"/>`,
        `<a id="web" href=" HTTPS://lilypond.org"/>`,
        `<a id="mail" href="mailto:a@b.c"/>`,
        `<a id="script" xlink:href="javascript:alert(1)"/>`,
        `<a id="file" href="file:///etc/passwd"/>`,
        `<image id="png" href="data:image/png;base64,AAAA"/>`,
        `<image id="svg" xlink:href="data:image/svg+xml;base64,AAAA"/>`,
        `<image id="remote" href="https://x/y.png"/>`,
        `<use id="local" xlink:href="#glyph"/>`,
        `<use id="external" href="other.svg#glyph"/>`,
      ].join(""),
    );
    sanitize(svg);
    const hrefs = Object.fromEntries(
      [...svg.children].map((e) => [e.id, [...e.attributes].filter((a) => a.localName === "href").map((a) => a.value)]),
    );
    expect(hrefs).toEqual({
      text: ["textedit:///a.ly:3:4:5"],
      web: [" HTTPS://lilypond.org"],
      mail: ["mailto:a@b.c"],
      script: [],
      file: [],
      png: ["data:image/png;base64,AAAA"],
      svg: [],
      remote: [],
      local: ["#glyph"],
      external: [],
    });
  });

  it("drops event handlers and styles, on the root too, and keeps the rest", () => {
    const svg = parseSvg(`<path ONCLICK="x()" onmouseover="y()" style="fill:red" d="M0 0" fill="currentColor"/>`);
    svg.setAttribute("onload", "z()");
    svg.setAttribute("viewBox", "0 0 10 10");
    sanitize(svg);
    expect(svg.getAttribute("viewBox")).toBe("0 0 10 10");
    expect(svg.hasAttribute("onload")).toBe(false);
    const path = svg.firstElementChild!;
    expect([...path.attributes].map((a) => a.name)).toEqual(["d", "fill"]);
  });
});

describe("quiet", () => {
  it("strips style elements and style attributes in tags, but not text that looks like one", () => {
    const text =
      `<svg><style type="text/css">\n<![CDATA[ a { x: y } ]]>\n</style><a style="color:blue;" xlink:href="t">` +
      `<path style="" d="M0"/></a><text>style="kept"</text><style>b{}</style></svg>`;
    expect(quiet(text)).toBe(`<svg><a xlink:href="t"><path d="M0"/></a><text>style="kept"</text></svg>`);
  });
});

it("tells point-and-click links by their scheme in any case", () => {
  expect(["textedit:///a.ly:1:2:3", "  TextEdit://x", "http://x", "text edit:", ""].map(isSourceLink)).toEqual([
    true,
    true,
    false,
    false,
    false,
  ]);
});

describe("previewUpdate", () => {
  const outcome = (state: string, pages: number) => ({ state, svg: Array<string>(pages).fill("<svg/>") });
  it.each([
    ["ok", 1, false, { show: true }],
    ["ok", 0, true, { show: false, note: "LilyPond produced no pages." }],
    ["failed", 2, true, { show: true, note: "The score has errors, so this may be incomplete." }],
    ["failed", 0, true, { show: false, note: "The score has errors. Showing the last version that engraved." }],
    ["failed", 0, false, { show: false, note: "The score has errors. Fix them to see it here." }],
    ["no-lilypond", 0, true, { show: false }],
    ["error", 0, false, { show: false, note: "The score could not be engraved." }],
    ["no-root", 0, false, { show: false }],
  ])("%s with %s pages (pages on screen: %s)", (state, pages, hasPages, expected) => {
    expect(previewUpdate(outcome(state, pages), hasPages)).toEqual(expected);
  });
});

// ---- Timeline: elements are plain names here, placed by a table of boxes.

function boxes(table: Record<string, Box>): (e: string) => Box | undefined {
  return (e) => table[e];
}

function at(page: number, left: number, top: number, width = 0.02, height = 0.02): Box {
  return { page, left, right: left + width, top, bottom: top + height };
}

const seconds = (at: number, grace: number) => at * 2 + grace;

describe("readingOrder", () => {
  it("reads rows top to bottom and each row left to right", () => {
    const box = boxes({
      low: at(0, 0.1, 0.52),
      high: at(0, 0.6, 0.2),
      highLeft: at(0, 0.1, 0.21),
      next: at(1, 0.05, 0.1),
    });
    expect(readingOrder(["next", "low", "high", "highLeft"], box)).toEqual(["highLeft", "high", "low", "next"]);
  });

  it("keeps the given order when an element has no box", () => {
    expect(readingOrder(["b", "a"], boxes({ a: at(0, 0, 0) }))).toEqual(["b", "a"]);
  });
});

describe("timelineOf", () => {
  const ev = (href: string, atMoment: number, length = 0.25, grace = 0): TimingEvent => ({
    href,
    at: atMoment,
    grace,
    length,
  });

  it("pairs a note drawn twice and played twice in reading order, whatever the SVG's order", () => {
    const box = boxes({ second: at(0, 0.2, 0.6), first: at(0, 0.5, 0.2) });
    const links = new Map([["h", ["second", "first"]]]);
    const line = timelineOf({ events: [ev("h", 1), ev("h", 0)], bars: [] }, 4, links, box, seconds);
    expect(line.events.map((e) => [e.time, e.end, e.element])).toEqual([
      [0, 0.5, "first"],
      [2, 2.5, "second"],
    ]);
    expect(line.systems.map((s) => s.page)).toEqual([0, 0]);
    expect(line.moments.map((m) => m.system)).toEqual([0, 1]);
  });

  it("gives a note drawn more often than played the drawing on the playhead's system", () => {
    // Two systems on one page; "tied" is drawn on both, the notes around it once each.
    const box = boxes({
      a: at(0, 0.1, 0.5),
      tiedAbove: at(0, 0.3, 0.1),
      tiedBelow: at(0, 0.3, 0.52),
      b: at(0, 0.3, 0.1),
    });
    const links = new Map([
      ["b", ["b"]],
      ["a", ["a"]],
      ["tied", ["tiedAbove", "tiedBelow"]],
    ]);
    const events = [ev("b", 0), ev("a", 1), ev("tied", 2)];
    const line = timelineOf({ events, bars: [] }, 10, links, box, seconds);
    expect(line.events.map((e) => e.element)).toEqual(["b", "a", "tiedBelow"]);
    // The unplaced one gets no moment of its own.
    expect(line.moments.map((m) => m.time)).toEqual([0, 2]);
  });

  it("falls back to the first drawing when nothing is placed, and skips what is not drawn", () => {
    const links = new Map([["twice", ["one", "two"]]]);
    const line = timelineOf({ events: [ev("twice", 0), ev("gone", 0)], bars: [] }, 10, links, () => undefined, seconds);
    expect(line.events.map((e) => [e.element, e.candidates])).toEqual([["one", ["one", "two"]]]);
    expect(line.moments).toEqual([]);
    expect(line.systems).toEqual([]);
  });

  it("times grace notes before their note and lets events without length last to the next moment", () => {
    const box = boxes({ g: at(0, 0.1, 0.2), n: at(0, 0.2, 0.2), s: at(0, 0.2, 0.4), t: at(0, 0.4, 0.4) });
    const links = new Map(Object.entries({ g: ["g"], n: ["n"], s: ["s"], t: ["t"] }));
    const events = [ev("n", 1, 0.5), ev("s", 1, 0), ev("g", 1, 0.125, -0.125), ev("t", 2, 0)];
    const line = timelineOf({ events, bars: [{ at: 2, number: 3 }, { at: 0, number: 1 }] }, 7, links, box, seconds);
    expect(line.events.map((e) => [e.element, e.time, e.end])).toEqual([
      ["g", 1.875, 2],
      ["n", 2, 3],
      ["s", 2, 4],
      ["t", 4, 7],
    ]);
    expect(line.ends).toEqual([2, 3, 4, 7]);
    expect(line.bars).toEqual([
      { time: 0, number: 1 },
      { time: 4, number: 3 },
    ]);
    // The moment of n and s stands at the leftmost centre and spans both boxes.
    const { time, placed, x, top, bottom } = line.moments[1];
    expect([time, placed, top]).toEqual([2, 2, 0.2]);
    expect(x).toBeCloseTo(0.21);
    expect(bottom).toBeCloseTo(0.42);
  });
});

function moment(time: number, page: number, x: number, top = 0.3, bottom = 0.4): Moment<string> {
  return { time, events: [], placed: 1, page, x, top, bottom, system: -1 };
}

describe("systemsOf and regionOf", () => {
  it("starts a system on another page and where the music jumps back to the left", () => {
    const moments = [
      moment(0, 0, 0.1, 0.005, 0.1),
      moment(1, 0, 0.5),
      moment(2, 0, 0.495),
      moment(3, 0, 0.1, 0.5, 0.995),
      moment(4, 1, 0.8),
    ];
    const systems = systemsOf(moments);
    expect(moments.map((m) => m.system)).toEqual([0, 0, 0, 1, 2]);
    expect(systems.map((s) => [s.page, s.first, s.last])).toEqual([
      [0, 0, 2],
      [0, 3, 3],
      [1, 4, 4],
    ]);
    expect(systems[0].top).toBe(0);
    expect(systems[0].bottom).toBeCloseTo(0.412);
    expect(systems[1].bottom).toBe(1);
  });

  it("gives each system its page up to halfway to its neighbours", () => {
    const system = (page: number, top: number, bottom: number): System => ({ page, top, bottom, first: 0, last: 0 });
    const systems = [system(0, 0.1, 0.2), system(0, 0.4, 0.5), system(0, 0.7, 0.8), system(1, 0.45, 0.55)];
    const region = (i: number) => Object.values(regionOf(systems, i)).map((v) => Number(v.toFixed(6)));
    expect(region(1)).toEqual([0.3, 0.6]);
    expect(region(0)).toEqual([0, 0.3]);
    expect(region(2)).toEqual([0.6, 1]);
    expect(region(3)).toEqual([0, 1]);
  });
});

describe("searches by time", () => {
  it("finds the last item at or before a time", () => {
    const items = [0, 1, 1, 3].map((time) => ({ time }));
    expect([-1, 0, 0.5, 1, 2.9, 3, 9].map((t) => lastAt(items, t))).toEqual([-1, 0, 0, 2, 2, 3, 3]);
    expect(lastAt([], 0)).toBe(-1);
  });

  it("moves the cursor towards the next moment of the same system only", () => {
    const moments = [moment(0, 0, 0.1), moment(2, 0, 0.3), moment(4, 0, 0.05)];
    systemsOf(moments);
    expect(cursorAt(moments, -1)).toBeUndefined();
    expect(cursorAt(moments, 1)).toEqual({ moment: 0, x: 0.2 });
    expect(cursorAt(moments, 3)).toEqual({ moment: 1, x: 0.3 });
    expect(cursorAt(moments, 5)).toEqual({ moment: 2, x: 0.05 });
  });

  it("counts bars left out of the map as evenly spaced", () => {
    const bars = [
      { time: 0, number: 1 },
      { time: 8, number: 5 },
      { time: 10, number: 6 },
    ];
    expect([-0.5, 0, 4.5, 7.99, 8, 9.9, 30].map((t) => barAt(bars, t))).toEqual([undefined, 1, 3, 4, 5, 5, 6]);
  });

  it("finds the events that sound at a time", () => {
    const events = [
      { time: 0, end: 10 },
      { time: 1, end: 2 },
      { time: 2, end: 3 },
      { time: 2, end: 2.5 },
      { time: 4, end: 5 },
    ];
    const ends = endsOf(events);
    expect(ends).toEqual([10, 10, 10, 10, 10]);
    expect(soundingAt(events, ends, 2.2)).toEqual([0, 2, 3]);
    expect(soundingAt(events, ends, 2)).toEqual([0, 2, 3]);
    expect(soundingAt(events, ends, 10)).toEqual([]);
    expect(soundingAt(events, ends, -1)).toEqual([]);
  });
});

it("scrolls only what is not well inside the viewport, centring it", () => {
  expect(scrollToShow(24, 16, 400)).toBe(0);
  expect(scrollToShow(360, 16, 400)).toBe(0);
  expect(scrollToShow(361, 16, 400)).toBe(169);
  expect(scrollToShow(10, 16, 400)).toBe(-182);
  expect(scrollToShow(-300, 16, 400)).toBe(-492);
});
