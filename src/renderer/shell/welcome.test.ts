import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LilyPondStatus, RecentList } from "./bridge";
import { settle } from "./shell.fake";
import { Welcome, recentLabel } from "./welcome";

describe("recentLabel", () => {
  it.each([
    ["/Users/ann/Music/Song", "/Users/ann", "Song", "~/Music"],
    ["/Users/ann/x.ly", "/Users/ann/", "x.ly", "~"],
    ["/Users/anna/x.ly", "/Users/ann", "x.ly", "/Users/anna"],
    ["/x.ly", undefined, "x.ly", "/"],
    ["/", undefined, "/", ""],
    ["/Users/ann/Scores/", "/Users/ann", "Scores", "~"],
    ["///", undefined, "/", ""],
    ["song.ly", "/Users/ann", "song.ly", ""],
    ["/x.ly", "/", "x.ly", "/"],
  ])("%s with home %s is %s in %s", (path, home, name, place) => {
    expect(recentLabel(path, home)).toEqual({ name, place });
  });
});

const status = (state: LilyPondStatus["state"], message = `LilyPond is ${state}.`): LilyPondStatus => ({
  state,
  message,
});

function fakeStudio(recent: RecentList = { entries: [] }) {
  let recentChanged: () => void = () => undefined;
  const studio = {
    recentList: vi.fn(async () => recent),
    clearRecent: vi.fn(async () => undefined),
    forgetRecent: vi.fn(async (_path: string) => undefined),
    lilypondStatus: vi.fn(async () => status("ready")),
    chooseLilyPond: vi.fn(async (): Promise<LilyPondStatus | undefined> => undefined),
    openLink: vi.fn(async () => undefined),
    onRecentChanged: vi.fn((listener: () => void) => {
      recentChanged = listener;
      return () => undefined;
    }),
    recentChanged: () => recentChanged(),
  };
  return studio;
}

async function build(studio = fakeStudio(), onOpenRecent = vi.fn(async (_path: string) => undefined)) {
  const options = {
    host: document.querySelector<HTMLElement>(".host")!,
    studio,
    onSample: vi.fn(),
    onNewScore: vi.fn(),
    onOpenFile: vi.fn(),
    onOpenFolder: vi.fn(),
    onOpenRecent,
    onBack: vi.fn(),
  };
  const welcome = new Welcome(options);
  await settle();
  const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
  return { welcome, options, studio, q };
}

beforeEach(() => {
  document.body.innerHTML = `<div class="host"></div>`;
});

const setupDialog = () => document.querySelector<HTMLDialogElement>("dialog.setup")!;

describe("Welcome", () => {
  it("is built in the host with its actions wired", async () => {
    const { q, options } = await build();
    const screen = q(".host > .welcome[data-welcome] > .welcome-inner");
    expect(q("h1").textContent).toBe("Welcome to Stavel Studio");
    expect(q<HTMLButtonElement>(".welcome-back").hidden).toBe(true);
    const actions = [...q(".welcome-actions").querySelectorAll("button")];
    expect(actions.map((b) => b.textContent)).toEqual([
      "Open the Sample Score",
      "New Score…",
      "Open Score…",
      "Open Folder…",
    ]);
    expect(actions[0].dataset.action).toBe("sample");
    for (const action of actions) action.click();
    for (const run of [options.onSample, options.onNewScore, options.onOpenFile, options.onOpenFolder]) {
      expect(run).toHaveBeenCalledOnce();
    }
    expect([...screen.querySelectorAll(".welcome-steps h3")].map((h) => h.textContent)).toEqual([
      "Write",
      "See",
      "Listen",
      "Fix",
    ]);
    expect(q(".welcome-lilypond").dataset.state).toBe("checking");
    expect(q(".welcome-lilypond").textContent).toBe("Looking for LilyPond…");
    // An empty list hides the whole section, heading and Clear included.
    expect(q(".welcome-recent").hidden).toBe(true);
  });

  it("lists recent entries, missing ones marked, and follows recentChanged", async () => {
    const studio = fakeStudio({
      home: "/home/ann",
      entries: [
        { path: "/home/ann/Scores", kind: "folder", exists: true, opened: 0 },
        { path: "/media/usb/old.ly", kind: "file", exists: false, opened: 0 },
      ],
    });
    const { q } = await build(studio);
    expect(q(".welcome-recent").hidden).toBe(false);
    const rows = [...q(".welcome-recent-list").children] as HTMLElement[];
    expect(rows.map((r) => [r.dataset.kind, r.hasAttribute("data-missing"), r.querySelector(".welcome-recent-text")!.textContent])).toEqual([
      ["folder", false, "Scores~"],
      ["file", true, "old.ly/media/usbNot found"],
    ]);
    const gone = rows[1].querySelector<HTMLButtonElement>(".welcome-recent-open")!;
    expect(gone.title).toBe("/media/usb/old.ly\nNot found: moved, renamed or deleted, or its disk is not connected");
    expect(rows[0].querySelector<HTMLElement>(".welcome-recent-open")!.title).toMatch(/^\/home\/ann\/Scores\nOpened /);
    expect(rows[1].querySelector("path")!.getAttribute("d")).toBe("M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3");
    const remove = rows[1].querySelector<HTMLButtonElement>(".welcome-recent-remove")!;
    expect([remove.textContent, remove.title, remove.getAttribute("aria-label")]).toEqual([
      "✕",
      "Remove from Recent",
      "Remove old.ly from Recent",
    ]);

    studio.recentList.mockResolvedValue({ entries: [] });
    studio.recentChanged();
    await settle();
    expect(q(".welcome-recent").hidden).toBe(true);
  });

  it("shows why an entry cannot be opened, and lists again", async () => {
    const studio = fakeStudio({ entries: [{ path: "/gone.ly", kind: "file", exists: false, opened: 0 }] });
    const open = vi.fn(async () => {
      throw new Error("/gone.ly was in / and is no longer there.");
    });
    const { q } = await build(studio, open);
    const message = q(".welcome-recent-message");
    expect([message.hidden, message.getAttribute("role")]).toEqual([true, "alert"]);
    studio.recentList.mockClear();
    q<HTMLButtonElement>(".welcome-recent-open").click();
    await settle();
    expect(open).toHaveBeenCalledWith("/gone.ly");
    expect([message.hidden, message.textContent]).toEqual([false, "/gone.ly was in / and is no longer there."]);
    expect(studio.recentList).toHaveBeenCalledOnce();
  });

  it("forgets entries through the native side and shows a failure", async () => {
    const studio = fakeStudio({ entries: [{ path: "/a.ly", kind: "file", exists: true, opened: 0 }] });
    const { q, welcome } = await build(studio);
    q<HTMLButtonElement>(".welcome-recent-remove").click();
    await settle();
    expect(studio.forgetRecent).toHaveBeenCalledWith("/a.ly");
    studio.clearRecent.mockRejectedValue(new Error("The recent list could not be saved."));
    q<HTMLButtonElement>(".welcome-recent-clear").click();
    await settle();
    expect(q(".welcome-recent-message").textContent).toBe("The recent list could not be saved.");
    welcome.show(true);
    expect(q(".welcome-recent-message").hidden).toBe(true);
    expect(q(".welcome-back").hidden).toBe(false);
    welcome.hide();
    expect(welcome.shown).toBe(false);
  });

  it("keeps the list when it cannot be fetched", async () => {
    const studio = fakeStudio({ entries: [{ path: "/a.ly", kind: "file", exists: true, opened: 0 }] });
    const { q, welcome } = await build(studio);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    studio.recentList.mockRejectedValue(new Error("no"));
    await welcome.refreshRecent();
    expect(error).toHaveBeenCalledWith("recent list:", expect.any(Error));
    expect(q(".welcome-recent-list").children.length).toBe(1);
    error.mockRestore();
  });

  it.each([
    ["ready", false, "Change…"],
    ["missing", true, "Set Up LilyPond…"],
    ["too-old", true, "Set Up LilyPond…"],
    ["broken", true, "Set Up LilyPond…"],
  ] as const)("a start with LilyPond %s opens the setup: %s", async (state, opens, label) => {
    const studio = fakeStudio();
    studio.lilypondStatus.mockResolvedValue(status(state));
    const { welcome, q } = await build(studio);
    expect(await welcome.check(true)).toEqual(status(state));
    expect(setupDialog().open).toBe(opens);
    const box = q(".welcome-lilypond");
    expect(box.dataset.state).toBe(state);
    const action = box.querySelector<HTMLButtonElement>("button[data-action=setup]")!;
    expect([box.querySelector("span")!.textContent, action.textContent, action.classList.contains("primary")]).toEqual([
      `LilyPond is ${state}.`,
      label,
      opens,
    ]);
    setupDialog().close();
    action.click();
    expect(setupDialog().open).toBe(true);
    expect(setupDialog().dataset.state).toBe(state);
  });

  it("rejects a failed check and leaves the box as it was", async () => {
    const studio = fakeStudio();
    studio.lilypondStatus.mockRejectedValue(new Error("boom"));
    const { welcome, q } = await build(studio);
    await expect(welcome.check(true)).rejects.toThrow("boom");
    expect(q(".welcome-lilypond").dataset.state).toBe("checking");
    expect(setupDialog().open).toBe(false);
  });
});

describe("SetupDialog", () => {
  async function openDialog() {
    const built = await build();
    const { welcome, studio } = built;
    studio.lilypondStatus.mockResolvedValue(status("missing"));
    await welcome.check(true);
    const dialog = setupDialog();
    const buttonNamed = (label: string) =>
      [...dialog.querySelectorAll("button")].find((b) => b.textContent === label)!;
    const text = () => dialog.querySelector(".setup-status")!.textContent;
    return { ...built, dialog, buttonNamed, text };
  }

  it("is one modal dialog at the end of the page, labelled by its title", async () => {
    const { dialog, buttonNamed, studio } = await openDialog();
    expect(document.querySelectorAll("dialog.setup").length).toBe(1);
    expect(document.body.lastElementChild).toBe(dialog);
    expect(dialog.getAttribute("aria-labelledby")).toBe("setup-title");
    expect(document.getElementById("setup-title")!.textContent).toBe("Set Up LilyPond");
    expect(dialog.querySelectorAll(".setup-steps > li").length).toBe(3);
    expect(dialog.querySelector(".setup-note code")!.textContent).toBe("sudo apt install lilypond");
    buttonNamed("Open the Download Page").click();
    expect(studio.openLink).toHaveBeenCalledWith("download");
    buttonNamed("Close").click();
    expect(dialog.open).toBe(false);
  });

  it("Check Again says it is looking, then shows the answer in the dialog and the box", async () => {
    const { buttonNamed, text, studio, q, dialog } = await openDialog();
    let answer!: (s: LilyPondStatus) => void;
    studio.lilypondStatus.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    buttonNamed("Check Again").click();
    expect(text()).toBe("Looking for LilyPond…");
    answer(status("ready", "LilyPond 2.24.1 is ready."));
    await settle();
    expect(text()).toBe("LilyPond 2.24.1 is ready.");
    expect(dialog.dataset.state).toBe("ready");
    expect(q(".welcome-lilypond").dataset.state).toBe("ready");

    studio.lilypondStatus.mockRejectedValue(new Error("no"));
    buttonNamed("Check Again").click();
    await settle();
    expect(text()).toBe("Looking for LilyPond…");
  });

  it("Choose LilyPond shows a chosen status; a cancelled panel changes nothing", async () => {
    const { buttonNamed, text, studio, q, dialog, welcome } = await openDialog();
    buttonNamed("Choose LilyPond…").click();
    await settle();
    expect([text(), dialog.dataset.state, q(".welcome-lilypond").dataset.state]).toEqual([
      "LilyPond is missing.",
      "missing",
      "missing",
    ]);
    expect(dialog.open).toBe(true);
    studio.chooseLilyPond.mockResolvedValue(status("too-old", "LilyPond 2.22 is too old."));
    buttonNamed("Choose LilyPond…").click();
    await settle();
    expect([text(), q(".welcome-lilypond").dataset.state]).toEqual(["LilyPond 2.22 is too old.", "too-old"]);
    // Opening it again while open only updates its status.
    welcome.openSetup();
    expect(dialog.open).toBe(true);
    expect(text()).toBe("LilyPond 2.22 is too old.");
  });

  it("Choose LilyPond shows why a choice was refused, and keeps the status", async () => {
    const { buttonNamed, text, studio, q, dialog } = await openDialog();
    const refusal = q(".setup-refusal");
    expect(refusal.hidden).toBe(true);
    const why = "There is no LilyPond in /home/ann. Choose the folder you downloaded from lilypond.org, or the lilypond program inside its bin folder.";
    studio.chooseLilyPond.mockRejectedValue(new Error(why));
    buttonNamed("Choose LilyPond…").click();
    await settle();
    expect([refusal.hidden, refusal.textContent, refusal.getAttribute("role")]).toEqual([false, why, "alert"]);
    expect([text(), dialog.dataset.state, dialog.open]).toEqual(["LilyPond is missing.", "missing", true]);

    // A cancelled panel leaves the refusal; a status or a new check replaces it.
    studio.chooseLilyPond.mockResolvedValue(undefined);
    buttonNamed("Choose LilyPond…").click();
    await settle();
    expect(refusal.hidden).toBe(false);
    studio.chooseLilyPond.mockResolvedValue(status("ready", "LilyPond 2.24.1 is ready."));
    buttonNamed("Choose LilyPond…").click();
    await settle();
    expect([refusal.hidden, text()]).toEqual([true, "LilyPond 2.24.1 is ready."]);
    studio.chooseLilyPond.mockRejectedValue(new Error(why));
    buttonNamed("Choose LilyPond…").click();
    await settle();
    buttonNamed("Check Again").click();
    expect(refusal.hidden).toBe(true);
  });
});
