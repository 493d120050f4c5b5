// The grid's left column: its resizable edges, the agents' accordion, hiding it, and the switch
// between the Scores and Stems workspaces.
import { store, stored } from "./storage";

export const SIDEBAR_WIDTH = { min: 180, max: 640, initial: 240 } as const;
/** Pixels of the window's width that the editor and the preview keep between them. */
export const MAIN_MIN = 480;
/** Pixels of the sidebar's height that the files keep. */
export const FILES_MIN = 96;
/** The open fold's least height. */
export const AGENTS_MIN = 140;
export const STEP = 16;
export const BIG_STEP = 64;

export const KEYS = {
  width: "stavel-studio.sidebar-width",
  height: "stavel-studio.agents-height",
  fold: "stavel-studio.agents-fold",
  hidden: "stavel-studio.sidebar-hidden",
} as const;

export type Fold = "chats" | "setup";

/** A new button of type "button" with the label as its text. */
export function button(label: string, onClick: (event: MouseEvent) => void): HTMLButtonElement {
  const made = document.createElement("button");
  made.type = "button";
  made.textContent = label;
  made.addEventListener("click", onClick);
  return made;
}

/** A new element with an optional class and text. */
export function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

/** The sidebar's drawn width: at least 180, and never more than the window leaves beside the panes. */
export function clampWidth(width: number, windowWidth: number): number {
  const largest = Math.max(SIDEBAR_WIDTH.min, Math.min(SIDEBAR_WIDTH.max, windowWidth - MAIN_MIN));
  return Math.round(Math.min(Math.max(width, SIDEBAR_WIDTH.min), largest));
}

/** The open fold's drawn height within the sidebar's `available` height. */
export function clampHeight(height: number, available: number): number {
  const largest = Math.max(AGENTS_MIN, available - FILES_MIN);
  return Math.round(Math.min(Math.max(height, AGENTS_MIN), largest));
}

/** Takes the focus from an element of `containers` that is about to stop being drawn: the web view keeps it. */
export function dropFocusIn(...containers: Element[]): void {
  const focused = document.activeElement;
  if (
    focused instanceof HTMLElement &&
    focused !== document.body &&
    containers.some((container) => container.contains(focused))
  ) {
    focused.blur();
  }
}

export interface SidebarOptions {
  /** The grid, which receives `--sidebar-width`. */
  studio: HTMLElement;
  sidebar: HTMLElement;
  /** The agents' accordion. */
  agents: HTMLElement;
  onFold?: (fold: Fold | undefined) => void;
}

export class Sidebar {
  private width: number;
  private height: number | undefined;
  private open: Fold | undefined;
  private hidden: boolean;
  private readonly columns: HTMLElement;
  private readonly rows: HTMLElement;

  constructor(private readonly options: SidebarOptions) {
    // Missing, zero or not a number: the initial width. Drawing limits the rest.
    this.width = Number(stored(KEYS.width)) || SIDEBAR_WIDTH.initial;
    const height = Number(stored(KEYS.height));
    this.height = height > 0 ? height : undefined;
    const fold = stored(KEYS.fold);
    this.open = fold === "none" ? undefined : fold === "setup" ? "setup" : "chats";
    this.hidden = stored(KEYS.hidden) === "true";

    const { sidebar, agents } = options;
    this.columns = sidebar.querySelector<HTMLElement>(".splitter-columns")!;
    this.rows = sidebar.querySelector<HTMLElement>(".splitter-rows")!;

    this.drag(this.columns, "x", () => this.width, (start, moved) => {
      this.width = start + moved;
    });
    // Dragging up makes the accordion taller.
    this.drag(this.rows, "y", () => this.foldHeight(), (start, moved) => {
      this.height = start - moved;
    });

    this.columns.addEventListener("keydown", (event) => {
      const step = event.shiftKey ? BIG_STEP : STEP;
      if (event.key === "ArrowLeft") this.width -= step;
      else if (event.key === "ArrowRight") this.width += step;
      else return;
      event.preventDefault();
      this.resized();
    });
    this.rows.addEventListener("keydown", (event) => {
      const step = event.shiftKey ? BIG_STEP : STEP;
      if (event.key === "ArrowDown") this.height = this.foldHeight() - step;
      else if (event.key === "ArrowUp") this.height = this.foldHeight() + step;
      else return;
      event.preventDefault();
      this.resized();
    });
    this.columns.addEventListener("dblclick", () => {
      this.width = SIDEBAR_WIDTH.initial;
      this.resized();
    });
    this.rows.addEventListener("dblclick", () => {
      this.height = Math.round(sidebar.clientHeight / 2);
      this.resized();
    });

    for (const section of agents.querySelectorAll<HTMLElement>("[data-fold]")) {
      const fold = section.dataset.fold as Fold;
      section.querySelector(".fold-header > button")?.addEventListener("click", () => this.toggle(fold));
    }
    window.addEventListener("resize", () => this.apply());
    this.apply();
  }

  /** The open fold, or nothing. */
  get fold(): Fold | undefined {
    return this.open;
  }

  get shown(): boolean {
    return !this.hidden;
  }

  toggleShown(): void {
    this.setShown(this.hidden);
  }

  setShown(shown: boolean): void {
    this.hidden = !shown;
    store(KEYS.hidden, String(this.hidden));
    if (this.hidden) dropFocusIn(this.options.sidebar);
    this.apply();
  }

  /** Opens `fold` and closes the other; asking for the open one closes it. */
  toggle(fold: Fold): void {
    this.show(this.open === fold ? undefined : fold);
  }

  /** Opens `fold`, or closes the accordion; asking for a fold shows a hidden sidebar first. */
  show(fold: Fold | undefined): void {
    if (fold && this.hidden) this.setShown(true);
    this.open = fold;
    store(KEYS.fold, fold ?? "none");
    this.apply();
    this.options.onFold?.(fold);
  }

  /** The open fold's height as set, or half the sidebar while none is known. */
  private foldHeight(): number {
    return this.height ?? this.options.sidebar.clientHeight / 2;
  }

  private resized(): void {
    this.storeSizes();
    this.apply();
  }

  private storeSizes(): void {
    store(KEYS.width, String(this.width));
    if (this.height !== undefined) store(KEYS.height, String(this.height));
  }

  private drag(
    edge: HTMLElement,
    axis: "x" | "y",
    startValue: () => number,
    set: (start: number, moved: number) => void,
  ): void {
    edge.addEventListener("pointerdown", (down) => {
      if (down.button !== 0) return;
      down.preventDefault();
      try {
        edge.setPointerCapture(down.pointerId);
      } catch {
        // A synthetic pointer cannot be captured; the drag works without.
      }
      const start = startValue();
      const from = axis === "x" ? down.clientX : down.clientY;
      document.body.dataset.resizing = axis;
      const move = (event: PointerEvent) => {
        if (event.pointerId !== down.pointerId) return;
        set(start, (axis === "x" ? event.clientX : event.clientY) - from);
        this.apply();
      };
      const end = (event: PointerEvent) => {
        if (event.pointerId !== down.pointerId) return;
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        delete document.body.dataset.resizing;
        this.storeSizes();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("pointercancel", end);
    });
  }

  private apply(): void {
    const { studio, sidebar, agents } = this.options;
    const drawn = clampWidth(this.width, window.innerWidth);
    studio.toggleAttribute("data-sidebar-hidden", this.hidden);
    studio.style.setProperty("--sidebar-width", this.hidden ? "0px" : `${drawn}px`);
    this.columns.setAttribute("aria-valuenow", String(drawn));
    this.columns.setAttribute("aria-valuemin", String(SIDEBAR_WIDTH.min));
    this.columns.setAttribute("aria-valuemax", String(clampWidth(Infinity, window.innerWidth)));

    agents.dataset.open = this.open ?? "";
    this.rows.hidden = !this.open;
    if (this.open) {
      const height = clampHeight(this.foldHeight(), sidebar.clientHeight);
      agents.style.height = `${height}px`;
      this.rows.setAttribute("aria-valuenow", String(height));
    } else {
      agents.style.removeProperty("height");
    }
    for (const section of agents.querySelectorAll<HTMLElement>("[data-fold]")) {
      const open = section.dataset.fold === this.open;
      section.dataset.open = String(open);
      section.querySelector(".fold-header > button")?.setAttribute("aria-expanded", String(open));
      const body = section.querySelector<HTMLElement>(".fold-body");
      if (body) body.hidden = !open;
    }
  }
}

// ---- Workspaces

export type Workspace = "scores" | "stems";

export const WORKSPACES: readonly { workspace: Workspace; label: string; title: string }[] = [
  { workspace: "scores", label: "Scores", title: "Write and engrave scores" },
  { workspace: "stems", label: "Stems", title: "Split a song into its voices and instruments" },
];

/** The tab a key moves to from `current`, or nothing for a key the switch does not take. */
export function workspaceForKey(current: Workspace, key: string): Workspace | undefined {
  const at = WORKSPACES.findIndex((entry) => entry.workspace === current);
  const last = WORKSPACES.length - 1;
  const to =
    key === "ArrowLeft"
      ? Math.max(0, at - 1)
      : key === "ArrowRight"
        ? Math.min(last, at + 1)
        : key === "Home"
          ? 0
          : key === "End"
            ? last
            : undefined;
  return to === undefined ? undefined : WORKSPACES[to].workspace;
}

export interface WorkspaceOptions {
  /** The grid, which receives `data-workspace`. */
  studio: HTMLElement;
  /** The switch element, shown once its tabs are in. */
  tabs: HTMLElement;
  panes: Record<Workspace, HTMLElement[]>;
  onChange?: (workspace: Workspace) => void;
}

export class WorkspaceSwitch {
  private current: Workspace = "scores";
  private readonly buttons: HTMLButtonElement[];

  constructor(private readonly options: WorkspaceOptions) {
    this.buttons = WORKSPACES.map(({ workspace, label, title }) => {
      const tab = button(label, () => this.show(workspace));
      tab.title = title;
      tab.setAttribute("role", "tab");
      tab.dataset.workspace = workspace;
      return tab;
    });
    const { tabs } = options;
    tabs.replaceChildren(...this.buttons);
    tabs.addEventListener("keydown", (event) => {
      const workspace = workspaceForKey(this.current, event.key);
      if (!workspace) return;
      event.preventDefault();
      this.show(workspace);
      this.buttons.find((tab) => tab.dataset.workspace === workspace)?.focus();
    });
    tabs.hidden = false;
    this.apply();
  }

  get workspace(): Workspace {
    return this.current;
  }

  show(workspace: Workspace): void {
    if (workspace === this.current) return;
    this.current = workspace;
    this.apply();
    this.options.onChange?.(workspace);
  }

  private apply(): void {
    const { studio, panes } = this.options;
    studio.dataset.workspace = this.current;
    for (const tab of this.buttons) {
      const selected = tab.dataset.workspace === this.current;
      tab.setAttribute("aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
    }
    // Away panes stay laid out, so they keep their size, scroll place and state behind the other.
    for (const { workspace } of WORKSPACES) {
      const away = workspace !== this.current;
      for (const pane of panes[workspace]) {
        pane.hidden = false;
        if (away) dropFocusIn(pane);
        pane.inert = away;
        pane.toggleAttribute("data-away", away);
      }
    }
  }
}
