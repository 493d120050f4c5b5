import { readFileSync } from "node:fs";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS, Sidebar, WorkspaceSwitch, button, clampHeight, clampWidth, workspaceForKey } from "./sidebar";

const layout = new DOMParser()
  .parseFromString(readFileSync("web/index.html", "utf8"), "text/html")
  .querySelector("main.studio")!.outerHTML;

function page() {
  document.body.innerHTML = layout;
  const q = (selector: string) => document.querySelector<HTMLElement>(selector)!;
  return {
    studio: q("main.studio"),
    sidebar: q(".sidebar"),
    agents: q(".agents"),
    columns: q(".splitter-columns"),
    rows: q(".splitter-rows"),
    fold: (name: string) => q(`[data-fold="${name}"]`),
  };
}

function build(onFold?: (fold: unknown) => void) {
  const p = page();
  const sidebar = new Sidebar({ studio: p.studio, sidebar: p.sidebar, agents: p.agents, onFold });
  return { ...p, sidebar, drawn: () => p.studio.style.getPropertyValue("--sidebar-width") };
}

function resizeWindow(width: number) {
  // happy-dom's own handle on the window size.
  (window as unknown as { happyDOM: { setViewport(size: object): void } }).happyDOM.setViewport({ width, height: 800 });
  window.dispatchEvent(new Event("resize"));
}

function pointer(target: EventTarget, type: string, init: PointerEventInit) {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1, button: 0, ...init }));
}

beforeEach(() => {
  localStorage.clear();
  resizeWindow(1280);
});

describe("clampWidth and clampHeight", () => {
  it.each([
    [100, 1280, 180],
    [1000, 1280, 640],
    [300, 800, 300],
    [400, 800, 320],
    [400, 600, 180],
    [250.6, 1280, 251],
  ])("clampWidth(%d, %d) = %d", (width, windowWidth, expected) => {
    expect(clampWidth(width, windowWidth)).toBe(expected);
  });

  it.each([
    [50, 600, 140],
    [1000, 600, 504],
    [300, 200, 140],
    [300, 600, 300],
  ])("clampHeight(%d, %d) = %d", (height, available, expected) => {
    expect(clampHeight(height, available)).toBe(expected);
  });
});

describe("Sidebar", () => {
  it.each([
    [{}, "240px", "chats", false],
    [{ [KEYS.width]: "wide", [KEYS.fold]: "setup" }, "240px", "setup", false],
    [{ [KEYS.width]: "0", [KEYS.fold]: "none" }, "240px", "", false],
    [{ [KEYS.width]: "333", [KEYS.fold]: "other", [KEYS.hidden]: "true" }, "0px", "chats", true],
    [{ [KEYS.width]: "5000", [KEYS.hidden]: "yes" }, "640px", "chats", false],
  ])("starts from the stored state %o", (storedState, width, open, hidden) => {
    for (const [key, value] of Object.entries(storedState)) localStorage.setItem(key, value);
    const { studio, agents, drawn, rows, fold } = build();
    expect(drawn()).toBe(width);
    expect(studio.hasAttribute("data-sidebar-hidden")).toBe(hidden);
    expect(agents.dataset.open).toBe(open);
    expect(rows.hidden).toBe(open === "");
    for (const name of ["chats", "setup"]) {
      const section = fold(name);
      expect(section.dataset.open).toBe(String(name === open));
      expect(section.querySelector("button")!.getAttribute("aria-expanded")).toBe(String(name === open));
      expect(section.querySelector<HTMLElement>(".fold-body")!.hidden).toBe(name !== open);
    }
  });

  it("draws narrower in a narrow window and the stored width again when it widens", () => {
    localStorage.setItem(KEYS.width, "400");
    const { drawn, columns } = build();
    expect(drawn()).toBe("400px");
    resizeWindow(800);
    expect(drawn()).toBe("320px");
    expect(columns.getAttribute("aria-valuemax")).toBe("320");
    resizeWindow(1280);
    expect(drawn()).toBe("400px");
    expect(localStorage.getItem(KEYS.width)).toBe("400");
  });

  it("moves its edges with the arrow keys and stores each step at once", () => {
    localStorage.setItem(KEYS.height, "300");
    const { drawn, columns, rows } = build();
    const press = (target: HTMLElement, key: string, shiftKey = false) => {
      const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press(columns, "ArrowRight", true)).toBe(true);
    expect(drawn()).toBe("304px");
    expect(localStorage.getItem(KEYS.width)).toBe("304");
    press(columns, "ArrowLeft");
    expect(localStorage.getItem(KEYS.width)).toBe("288");
    expect(press(columns, "ArrowUp")).toBe(false);
    press(rows, "ArrowUp");
    expect(localStorage.getItem(KEYS.height)).toBe("316");
    press(rows, "ArrowDown", true);
    expect(localStorage.getItem(KEYS.height)).toBe("252");
  });

  it("stores a pointer drag only at its release, and a double-click goes back to 240", () => {
    const { drawn, columns } = build();
    pointer(columns, "pointerdown", { clientX: 240 });
    expect(document.body.dataset.resizing).toBe("x");
    pointer(columns, "pointermove", { clientX: 300 });
    expect(drawn()).toBe("300px");
    expect(localStorage.getItem(KEYS.width)).toBeNull();
    pointer(columns, "pointerup", { clientX: 300 });
    expect(localStorage.getItem(KEYS.width)).toBe("300");
    expect(document.body.dataset.resizing).toBeUndefined();
    pointer(columns, "pointermove", { clientX: 500 });
    expect(drawn()).toBe("300px");
    columns.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(drawn()).toBe("240px");
    expect(localStorage.getItem(KEYS.width)).toBe("240");
  });

  it("makes the accordion taller when its edge is dragged up", () => {
    localStorage.setItem(KEYS.height, "200");
    const { rows, agents } = build();
    pointer(rows, "pointerdown", { clientY: 500 });
    pointer(rows, "pointermove", { clientY: 450 });
    pointer(rows, "pointercancel", { clientY: 450 });
    // The sidebar has no height here, so the least fold height bounds the drawing, not the state.
    expect(agents.style.height).toBe("140px");
    expect(localStorage.getItem(KEYS.height)).toBe("250");
  });

  it("toggles folds from their headers and reports each change", () => {
    const onFold = vi.fn();
    const { fold, agents } = build(onFold);
    fold("setup").querySelector("button")!.click();
    expect(agents.dataset.open).toBe("setup");
    fold("setup").querySelector("button")!.click();
    expect(agents.dataset.open).toBe("");
    expect(agents.style.height).toBe("");
    expect(localStorage.getItem(KEYS.fold)).toBe("none");
    expect(onFold.mock.calls).toEqual([["setup"], [undefined]]);
  });

  it("takes the focus from a control it hides, and shows itself for a fold", () => {
    const { sidebar, studio } = build();
    const row = button("a.ly", () => undefined);
    document.querySelector(".files .pane-body")!.append(row);
    row.focus();
    expect(document.activeElement).toBe(row);
    sidebar.toggleShown();
    expect(sidebar.shown).toBe(false);
    expect(document.activeElement).not.toBe(row);
    expect(studio.style.getPropertyValue("--sidebar-width")).toBe("0px");
    expect(localStorage.getItem(KEYS.hidden)).toBe("true");
    sidebar.show("setup");
    expect(sidebar.shown).toBe(true);
    expect(sidebar.fold).toBe("setup");
    expect(studio.hasAttribute("data-sidebar-hidden")).toBe(false);
  });

  it("keeps working when the storage refuses writes", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    try {
      const { sidebar, columns, drawn } = build();
      columns.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
      sidebar.setShown(false);
      sidebar.setShown(true);
      expect(drawn()).toBe("256px");
    } finally {
      setItem.mockRestore();
    }
  });
});

describe("workspaceForKey", () => {
  it.each([
    ["scores", "ArrowLeft", "scores"],
    ["scores", "ArrowRight", "stems"],
    ["stems", "ArrowRight", "stems"],
    ["stems", "ArrowLeft", "scores"],
    ["scores", "End", "stems"],
    ["stems", "Home", "scores"],
    ["stems", "Tab", undefined],
  ] as const)("from %s with %s gives %s", (current, key, expected) => {
    expect(workspaceForKey(current, key)).toBe(expected);
  });
});

describe("WorkspaceSwitch", () => {
  function buildSwitch() {
    const p = page();
    const q = (s: string) => document.querySelector<HTMLElement>(s)!;
    const tabs = q(".workspace-switch");
    const onChange = vi.fn();
    const panes = {
      scores: [q('[data-pane="files"]'), q('[data-pane="editor"]'), q('[data-pane="preview"]')],
      stems: [q('[data-pane="separations"]'), q('[data-pane="stems"]')],
    };
    const workspaces = new WorkspaceSwitch({ studio: p.studio, tabs, panes, onChange });
    const tab = (name: string) => tabs.querySelector<HTMLButtonElement>(`[data-workspace="${name}"]`)!;
    return { ...p, tabs, panes, onChange, workspaces, tab };
  }

  it("draws its tabs and keeps the other workspace's panes laid out but away", () => {
    const { tabs, tab, panes, studio } = buildSwitch();
    expect(tabs.hidden).toBe(false);
    expect([...tabs.children].map((t) => [t.textContent, t.getAttribute("title"), t.getAttribute("role")])).toEqual([
      ["Scores", "Write and engrave scores", "tab"],
      ["Stems", "Split a song into its voices and instruments", "tab"],
    ]);
    expect(studio.dataset.workspace).toBe("scores");
    expect([tab("scores").tabIndex, tab("stems").tabIndex]).toEqual([0, -1]);
    expect(tab("scores").getAttribute("aria-selected")).toBe("true");
    for (const pane of [...panes.scores, ...panes.stems]) expect(pane.hidden).toBe(false);
    for (const pane of panes.stems) expect([pane.inert, pane.hasAttribute("data-away")]).toEqual([true, true]);
    for (const pane of panes.scores) expect([pane.inert, pane.hasAttribute("data-away")]).toEqual([false, false]);
  });

  it("switches by click and by key, and runs onChange only for a change", () => {
    const { tab, tabs, onChange, workspaces, panes } = buildSwitch();
    const row = button("a.ly", () => undefined);
    panes.scores[0].append(row);
    row.focus();
    tab("stems").click();
    expect(workspaces.workspace).toBe("stems");
    expect(document.activeElement).not.toBe(row);
    expect(panes.scores[1].hasAttribute("data-away")).toBe(true);
    workspaces.show("stems");
    expect(onChange.mock.calls).toEqual([["stems"]]);
    const home = new KeyboardEvent("keydown", { key: "Home", bubbles: true, cancelable: true });
    tab("stems").dispatchEvent(home);
    expect(home.defaultPrevented).toBe(true);
    expect(workspaces.workspace).toBe("scores");
    expect(document.activeElement).toBe(tab("scores"));
    const other = new KeyboardEvent("keydown", { key: "a", bubbles: true, cancelable: true });
    tabs.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
    expect(onChange.mock.calls).toEqual([["stems"], ["scores"]]);
  });
});
