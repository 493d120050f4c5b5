import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const page = new DOMParser().parseFromString(readFileSync("web/index.html", "utf8"), "text/html");

describe("index.html", () => {
  it("runs no script of its own, which the content security policy would refuse", () => {
    const scripts = [...page.querySelectorAll("script")];
    expect(scripts.map((s) => [s.getAttribute("src"), s.hasAttribute("defer"), s.textContent?.trim()])).toEqual([
      ["app.js", true, ""],
    ]);
    const handlers = [...page.querySelectorAll("*")].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith("on")).map((a) => `${e.tagName} ${a.name}`),
    );
    expect(handlers).toEqual([]);
    expect([...page.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href"))).toEqual([
      "app.css",
      "layout.css",
    ]);
  });

  it("holds the panes the main script and the self-check find, in grid order", () => {
    const panes = [...page.querySelectorAll("main.studio [data-pane]")].map(
      (e) => `${e.getAttribute("data-pane")}${e.hasAttribute("hidden") ? " hidden" : ""}`,
    );
    expect(panes).toEqual([
      "sidebar",
      "files",
      "separations hidden",
      "agents",
      "editor",
      "preview",
      "stems hidden",
      "status",
    ]);
    expect(page.body.children.length).toBe(1);
  });
});
