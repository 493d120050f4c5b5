import { beforeEach, describe, expect, it } from "vitest";
import { linksTo, targetsIn } from "./links";

const XLINK = "http://www.w3.org/1999/xlink";
const SVG = "http://www.w3.org/2000/svg";

function page(targets: string[], { source = true, inPage = true } = {}): void {
  const holder = document.createElement("div");
  if (inPage) holder.className = "preview-page";
  const svg = document.createElementNS(SVG, "svg");
  for (const target of targets) {
    const link = document.createElementNS(SVG, "a");
    if (source) link.setAttribute("class", "source");
    if (target.startsWith("href=")) link.setAttribute("href", target.slice(5));
    else link.setAttributeNS(XLINK, "xlink:href", target);
    svg.append(link);
  }
  holder.append(svg);
  document.body.append(holder);
}

const at = (file: string, line: number, char: number) => `textedit:///tmp/stavel-studio-smoke-1-0/${file}:${line}:${char}:${char + 1}`;

describe("linksTo", () => {
  beforeEach(() => {
    document.body.replaceChildren();
  });

  it("counts distinct targets, over all pages, of note links only", () => {
    // A note's head and its stem carry the same target; a tie or a second page another.
    page([at("smoke.ly", 2, 2), at("smoke.ly", 2, 2), at("smoke.ly", 2, 5), at("second.ly", 2, 2)]);
    page([at("smoke.ly", 3, 2), `href=${at("smoke.ly", 2, 7)}`]);
    page([at("smoke.ly", 2, 9)], { source: false });
    page([at("smoke.ly", 2, 11)], { inPage: false });
    expect(linksTo(targetsIn("smoke.ly"))).toBe(4);
    expect(linksTo(targetsIn("smoke.ly", 2))).toBe(3);
    expect(linksTo(targetsIn("smoke.ly", 2, 5))).toBe(1);
    expect(linksTo(targetsIn("second.ly"))).toBe(1);
    expect(linksTo(/nothing/)).toBe(0);
  });

  it.each([
    ["another file ending in the name", at("nosmoke.ly", 2, 2), targetsIn("smoke.ly")],
    ["a line that only begins alike", at("smoke.ly", 21, 2), targetsIn("smoke.ly", 2)],
    ["a column that only begins alike", at("smoke.ly", 2, 51), targetsIn("smoke.ly", 2, 5)],
    ["a dot standing for any character", at("smokeXly", 2, 2), targetsIn("smoke.ly")],
  ])("does not take %s for the target", (_, target, pattern) => {
    page([target]);
    expect(linksTo(pattern)).toBe(0);
  });

  it("counts the same way with a global pattern, which keeps state between tests", () => {
    page([at("smoke.ly", 2, 2), at("smoke.ly", 2, 5)]);
    expect(linksTo(/smoke\.ly/g)).toBe(2);
  });
});
