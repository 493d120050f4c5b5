import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderListing } from "./bridge";
import { FileList, fileRows } from "./files";

const files = (...relative: string[]) => relative.map((r) => ({ path: `/s/${r}`, relative: r }));

function describeRows(relative: string[]) {
  return fileRows(files(...relative)).map((row) => `${row.kind} ${row.name} ${row.depth}`);
}

describe("fileRows", () => {
  it("gives each directory one heading just before the first file beneath it", () => {
    expect(describeRows(["a.ly", "parts/b.ily", "parts/c.ily", "parts/x/d.ily", "z/e.ly"])).toEqual([
      "file a.ly 0",
      "directory parts 0",
      "file b.ily 1",
      "file c.ily 1",
      "directory x 1",
      "file d.ily 2",
      "directory z 0",
      "file e.ly 1",
    ]);
  });

  it("heads only the directories a file does not share with the one before", () => {
    expect(describeRows(["a/b/c/one.ly", "a/b/d/two.ly", "a/three.ly", "a/b/four.ly"])).toEqual([
      "directory a 0",
      "directory b 1",
      "directory c 2",
      "file one.ly 3",
      "directory d 2",
      "file two.ly 3",
      "file three.ly 1",
      "directory b 1",
      "file four.ly 2",
    ]);
    expect(fileRows([])).toEqual([]);
  });
});

describe("FileList", () => {
  let body: HTMLElement;
  let title: HTMLElement;
  const onOpen = vi.fn();
  const onOpenFolder = vi.fn();
  const onNewScore = vi.fn();

  beforeEach(() => {
    document.body.innerHTML = `<span class="pane-title">Files</span><div class="pane-body placeholder">No folder open</div>`;
    title = document.querySelector(".pane-title")!;
    body = document.querySelector(".pane-body")!;
    vi.clearAllMocks();
  });

  const listing = (relative: string[], truncated = false): FolderListing => ({
    folder: "/s",
    name: "s",
    files: files(...relative),
    truncated,
  });
  const make = () => new FileList({ body, title, onOpen, onOpenFolder, onNewScore });

  it("offers New Score and Open Folder while there is nothing to list", () => {
    const list = make();
    expect(body.classList.contains("placeholder")).toBe(true);
    expect(body.querySelector("p")!.textContent).toBe("No folder open");
    expect([title.textContent, title.title]).toEqual(["Files", ""]);
    const [newScore, openFolder] = body.querySelectorAll("button");
    expect([newScore.textContent, openFolder.textContent]).toEqual(["New Score…", "Open Folder…"]);
    newScore.click();
    openFolder.click();
    expect([onNewScore.mock.calls.length, onOpenFolder.mock.calls.length]).toEqual([1, 1]);

    list.show(listing([]));
    expect(body.querySelector("p")!.textContent).toBe("This folder has no LilyPond scores yet.");
    expect([title.textContent, title.title]).toEqual(["s", "/s"]);
    expect(list.folder?.folder).toBe("/s");
  });

  it("draws the tree, opens a file by click, Enter or Space, and notes a cut listing", () => {
    const list = make();
    list.show(listing(["a.ly", "parts/b.ily"], true));
    expect(body.classList.contains("placeholder")).toBe(false);
    const tree = body.querySelector(".file-list")!;
    expect(tree.getAttribute("role")).toBe("tree");
    const items = [...tree.children] as HTMLElement[];
    expect(items.map((i) => [i.className, i.textContent, i.style.getPropertyValue("--depth"), i.dataset.file])).toEqual([
      ["file", "a.ly", "0", "/s/a.ly"],
      ["directory", "parts", "0", undefined],
      ["file", "b.ily", "1", "/s/parts/b.ily"],
    ]);
    const row = items[2];
    expect([row.tabIndex, row.title, row.dataset.relative, row.getAttribute("role")]).toEqual([
      0,
      "/s/parts/b.ily",
      "parts/b.ily",
      "treeitem",
    ]);
    row.click();
    const enter = new KeyboardEvent("keydown", { key: "Enter", cancelable: true });
    row.dispatchEvent(enter);
    row.dispatchEvent(new KeyboardEvent("keydown", { key: " " }));
    row.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }));
    expect(enter.defaultPrevented).toBe(true);
    expect(onOpen.mock.calls).toEqual(Array(3).fill([{ path: "/s/parts/b.ily", relative: "parts/b.ily" }]));
    expect(body.querySelector(".note")!.textContent).toBe("Only the first 500 scores are listed.");
  });

  it("says which scores could not be listed, with or without others", () => {
    const list = make();
    for (const relative of [["a.ly"], []]) {
      list.show({ ...listing(relative), unshown: ["/s/b\uFFFD.ly", "/s/c\uFFFD.ly"] });
      expect(body.querySelector(".note")!.textContent).toBe(
        "Not listed, as the name is not UTF-8: /s/b\uFFFD.ly, /s/c\uFFFD.ly",
      );
    }
    list.show(listing(["a.ly"]));
    expect(body.querySelector(".note")).toBeNull();
  });

  it("keeps the active and unsaved marks on a new listing", () => {
    const list = make();
    list.show(listing(["a.ly", "b.ly"]));
    list.setActive("/s/b.ly");
    list.setDirty(["/s/a.ly", "/s/b.ly"]);
    list.setDirty(["/s/a.ly"]);
    list.show(listing(["a.ly", "b.ly", "c.ly"]));
    const marks = [...body.querySelectorAll<HTMLElement>("[data-file]")].map((row) => [
      row.dataset.file,
      row.classList.contains("active"),
      row.hasAttribute("data-dirty"),
    ]);
    expect(marks).toEqual([
      ["/s/a.ly", false, true],
      ["/s/b.ly", true, false],
      ["/s/c.ly", false, false],
    ]);
    list.setActive(undefined);
    expect(body.querySelectorAll(".active").length).toBe(0);
  });
});
