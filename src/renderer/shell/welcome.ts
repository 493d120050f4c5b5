// The welcome screen over the editor pane while no score is open, and the LilyPond setup dialog.
import type { LilyPondStatus, RecentEntry, StudioApi } from "./bridge";
import { messageOf } from "./invoke";
import { button, element } from "./sidebar";

type WelcomeStudio = Pick<
  StudioApi,
  "recentList" | "clearRecent" | "forgetRecent" | "lilypondStatus" | "chooseLilyPond" | "openLink" | "onRecentChanged"
>;

function cutTrailingSlashes(path: string): string {
  return path.replace(/\/+$/, "");
}

/** How the recent list names a path: its last component, and where it is (home shown as "~"). */
export function recentLabel(path: string, home?: string): { name: string; place: string } {
  const whole = cutTrailingSlashes(path) || "/";
  if (whole === "/" || !whole.includes("/")) return { name: whole, place: "" };
  const slash = whole.lastIndexOf("/");
  const name = whole.slice(slash + 1);
  const parent = slash === 0 ? "/" : whole.slice(0, slash);
  const root = cutTrailingSlashes(home ?? "");
  if (root && (parent === root || parent.startsWith(`${root}/`))) {
    return { name, place: `~${parent.slice(root.length)}` };
  }
  return { name, place: parent };
}

const SVG = "http://www.w3.org/2000/svg";
const ICONS = {
  folder: "M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z",
  file: "M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3",
};

function icon(kind: RecentEntry["kind"]): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "welcome-recent-icon");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "16");
  svg.setAttribute("height", "16");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", ICONS[kind] ?? ICONS.file);
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  svg.append(path);
  return svg;
}

const LOOKING = "Looking for LilyPond…";

const STEPS: [string, string][] = [
  ["Write", "Notes are letters: c d e f g a b. A number after a note is its length: 4 is a quarter, 2 a half, 1 a whole note."],
  ["See", "The score on the right follows as you type. Click a note there to find it in the text."],
  ["Listen", "Press ▶ under the score to hear it. The notes light up as they play."],
  ["Fix", "Mistakes are underlined in red. A note above the score says what is wrong, in plain words."],
];

/** The modal dialog that leads the user through installing LilyPond and pointing the studio at it. */
export class SetupDialog {
  private readonly dialog: HTMLDialogElement;
  private readonly status: HTMLParagraphElement;
  /** Why the last choice was refused: the user has to see it to choose better. */
  private readonly refusal: HTMLParagraphElement;

  constructor(
    private readonly studio: Pick<StudioApi, "lilypondStatus" | "chooseLilyPond" | "openLink">,
    private readonly onStatus: (status: LilyPondStatus) => void,
  ) {
    const dialog = element("dialog", "setup");
    dialog.setAttribute("aria-labelledby", "setup-title");
    const title = element("h2", undefined, "Set Up LilyPond");
    title.id = "setup-title";
    const intro = element(
      "p",
      undefined,
      "LilyPond is the free program that turns your text into printed music. Stavel Studio uses it behind the scenes. You install it once.",
    );
    this.status = element("p", "setup-status");
    this.refusal = element("p", "setup-refusal");
    this.refusal.setAttribute("role", "alert");
    this.refusal.hidden = true;

    const steps = element("ol", "setup-steps");
    const download = element("li");
    download.append(
      element("span", undefined, "Download LilyPond for Linux from LilyPond’s web site. "),
      button("Open the Download Page", () => {
        studio.openLink("download").catch(() => undefined);
      }),
    );
    const unpack = element(
      "li",
      undefined,
      "Double-click the download to unpack it, and move the lilypond folder into your home folder.",
    );
    const choose = element("li");
    choose.append(
      element("span", undefined, "Show Stavel Studio where you put it: choose that folder. "),
      button("Choose LilyPond…", () => void this.choose()),
    );
    steps.append(download, unpack, choose);

    const note = element("p", "setup-note");
    note.append("Using Debian or Ubuntu? Run ", element("code", undefined, "sudo apt install lilypond"), " in a terminal, then click Check Again.");

    const buttons = element("div", "setup-buttons");
    const close = button("Close", () => dialog.close());
    close.classList.add("primary");
    buttons.append(button("Check Again", () => void this.checkAgain()), close);

    dialog.append(title, intro, this.status, this.refusal, steps, note, buttons);
    document.body.append(dialog);
    this.dialog = dialog;
  }

  /** Opens the dialog modally, showing `status` when one is given; an open dialog only takes the status. */
  open(status?: LilyPondStatus): void {
    if (status) this.show(status);
    if (!this.dialog.open) this.dialog.showModal();
  }

  private show(status: LilyPondStatus): void {
    this.refuse(undefined);
    this.status.textContent = status.message;
    this.dialog.dataset.state = status.state;
    this.onStatus(status);
  }

  private refuse(message: string | undefined): void {
    this.refusal.textContent = message ?? "";
    this.refusal.hidden = message === undefined;
  }

  private async checkAgain(): Promise<void> {
    this.refuse(undefined);
    this.status.textContent = LOOKING;
    try {
      this.show(await this.studio.lilypondStatus());
    } catch {
      // The dialog keeps saying it is looking; the user can try again.
    }
  }

  private async choose(): Promise<void> {
    try {
      const status = await this.studio.chooseLilyPond();
      if (status) this.show(status);
    } catch (failure) {
      // The status stays that of the LilyPond in use; the refusal says what was wrong with the choice.
      this.refuse(messageOf(failure));
    }
  }
}

export interface WelcomeOptions {
  /** The element the screen is put into: the editor pane's body. */
  host: HTMLElement;
  studio: WelcomeStudio;
  onSample: () => void;
  onNewScore: () => void;
  onOpenFile: () => void;
  onOpenFolder: () => void;
  /** Rejects with the reason when the entry cannot be opened. */
  onOpenRecent: (path: string) => Promise<unknown>;
  onBack: () => void;
}

export class Welcome {
  private readonly root: HTMLDivElement;
  private readonly back: HTMLButtonElement;
  private readonly recent: HTMLElement;
  private readonly message: HTMLParagraphElement;
  private readonly list: HTMLUListElement;
  private readonly lilypond: HTMLDivElement;
  private readonly setup: SetupDialog;
  private status: LilyPondStatus | undefined;

  constructor(private readonly options: WelcomeOptions) {
    const { host, studio } = options;
    this.root = element("div", "welcome");
    this.root.setAttribute("data-welcome", "");
    const inner = element("div", "welcome-inner");

    this.back = button("Back to the Score", () => options.onBack());
    this.back.className = "welcome-back";
    this.back.hidden = true;

    const actions = element("div", "welcome-actions");
    const sample = button("Open the Sample Score", () => options.onSample());
    sample.className = "primary";
    sample.dataset.action = "sample";
    actions.append(
      sample,
      button("New Score…", () => options.onNewScore()),
      button("Open Score…", () => options.onOpenFile()),
      button("Open Folder…", () => options.onOpenFolder()),
    );

    this.recent = element("section", "welcome-recent");
    this.recent.setAttribute("aria-labelledby", "welcome-recent-title");
    this.recent.hidden = true;
    const header = element("header");
    const heading = element("h2", undefined, "Recent");
    heading.id = "welcome-recent-title";
    const clear = button("Clear", () => void this.forget(() => studio.clearRecent()));
    clear.className = "welcome-recent-clear";
    clear.title = "Clear the list of recent folders and scores";
    header.append(heading, clear);
    this.message = element("p", "welcome-recent-message");
    this.message.setAttribute("role", "alert");
    this.message.hidden = true;
    this.list = element("ul", "welcome-recent-list");
    this.recent.append(header, this.message, this.list);

    this.lilypond = element("div", "welcome-lilypond", LOOKING);
    this.lilypond.dataset.state = "checking";

    const steps = element("div", "welcome-steps");
    for (const [title, text] of STEPS) {
      const step = element("div");
      step.append(element("h3", undefined, title), element("p", undefined, text));
      steps.append(step);
    }

    inner.append(
      this.back,
      element("h1", undefined, "Welcome to Stavel Studio"),
      element("p", "welcome-intro", "Write music as text, see it engraved as a score, and hear it play."),
      actions,
      this.recent,
      this.lilypond,
      steps,
    );
    this.root.append(inner);
    host.append(this.root);

    this.setup = new SetupDialog(studio, (status) => this.setStatus(status));
    studio.onRecentChanged(() => void this.refreshRecent());
    void this.refreshRecent();
  }

  /** Shows the screen, with its way back only when a file is open behind it. */
  show(canGoBack: boolean): void {
    this.back.hidden = !canGoBack;
    this.message.hidden = true;
    this.root.hidden = false;
    void this.refreshRecent();
  }

  hide(): void {
    this.root.hidden = true;
  }

  get shown(): boolean {
    return !this.root.hidden;
  }

  async refreshRecent(): Promise<void> {
    let answer;
    try {
      answer = await this.options.studio.recentList();
    } catch (failure) {
      console.error("recent list:", failure);
      return;
    }
    const rows = answer.entries.map((entry) => this.row(entry, answer.home));
    this.list.replaceChildren(...rows);
    this.recent.hidden = rows.length === 0;
  }

  /** Asks for the LilyPond status and shows it; opens the setup dialog when asked to and it is not ready. */
  async check(openSetupIfNeeded: boolean): Promise<LilyPondStatus> {
    const status = await this.options.studio.lilypondStatus();
    this.setStatus(status);
    if (openSetupIfNeeded && status.state !== "ready") this.openSetup();
    return status;
  }

  openSetup(): void {
    this.setup.open(this.status);
  }

  private setStatus(status: LilyPondStatus): void {
    this.status = status;
    this.lilypond.dataset.state = status.state;
    const ready = status.state === "ready";
    const action = button(ready ? "Change…" : "Set Up LilyPond…", () => this.openSetup());
    action.dataset.action = "setup";
    if (!ready) action.className = "primary";
    this.lilypond.replaceChildren(element("span", undefined, status.message), action);
  }

  private row(entry: RecentEntry, home: string | undefined): HTMLLIElement {
    const { name, place } = recentLabel(entry.path, home);
    const item = element("li");
    item.dataset.kind = entry.kind;
    if (!entry.exists) item.setAttribute("data-missing", "");

    const open = element("button", "welcome-recent-open");
    open.type = "button";
    open.title = `${entry.path}\n${
      entry.exists
        ? `Opened ${new Date(entry.opened).toLocaleString()}`
        : "Not found: moved, renamed or deleted, or its disk is not connected"
    }`;
    const text = element("span", "welcome-recent-text");
    text.append(element("span", "welcome-recent-name", name));
    if (place) text.append(element("span", "welcome-recent-place", place));
    if (!entry.exists) text.append(element("span", "welcome-recent-gone", "Not found"));
    open.append(icon(entry.kind), text);
    open.addEventListener("click", () => void this.openEntry(entry.path));

    const remove = button("✕", () => void this.forget(() => this.options.studio.forgetRecent(entry.path)));
    remove.className = "welcome-recent-remove";
    remove.title = "Remove from Recent";
    remove.setAttribute("aria-label", `Remove ${name} from Recent`);

    item.append(open, remove);
    return item;
  }

  private async openEntry(path: string): Promise<void> {
    this.message.hidden = true;
    try {
      await this.options.onOpenRecent(path);
    } catch (failure) {
      this.say(messageOf(failure));
      // A vanished entry then shows as missing.
      await this.refreshRecent();
    }
  }

  /** The list itself follows through the "recentChanged" message the native side sends. */
  private async forget(step: () => Promise<void>): Promise<void> {
    this.message.hidden = true;
    try {
      await step();
    } catch (failure) {
      this.say(messageOf(failure));
    }
  }

  private say(text: string): void {
    this.message.textContent = text;
    this.message.hidden = false;
  }
}
