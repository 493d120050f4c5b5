// The Stems view's element builders: each makes one part and returns its root and what the view sets
// on it. A part's render is cheap when nothing it shows has changed, so the view draws every part after
// each change; lists are rebuilt only when their data is new, which keeps players and focus in place.
import type { ListedSeparation, StemOutput } from "../shell/bridge";
import { button, element } from "../shell/sidebar";
import { clock, fileName, mediaProblem, playsFresh } from "../playback/media";
import { stemScore } from "./notation";
import type { ModelsState, Separated, Started } from "./state";
import { FORMATS, QUALITIES, TASKS, folderSong, modelLabel, modelStems, pastMeta, resultsMeta, scoreLabel, stemTitle } from "./texts";

/** A labelled field of the setup column. */
export function field(label: string, control: HTMLElement): HTMLElement {
  const made = element("div", "separate-field");
  made.append(element("span", "separate-field-label", label), control);
  return made;
}

function setDisabled(buttons: Iterable<HTMLButtonElement | HTMLInputElement>, disabled: boolean): void {
  for (const made of buttons) made.disabled = disabled;
}

// ---- The setup column

export function dropArea(choose: () => void) {
  const root = button("", choose);
  root.className = "separate-drop";
  const name = element("strong", undefined, "Drop a song here");
  const hint = element("small", undefined, "or click to choose · mp3, m4a, flac, wav…");
  root.append(element("span", "separate-drop-icon", "♪"), name, hint);
  return {
    root,
    render(song: string | undefined, busy: boolean): void {
      root.disabled = busy;
      if (song === undefined) return;
      name.textContent = fileName(song);
      hint.textContent = "Drop another song, or click to choose";
      root.title = song;
    },
    /** A drag with a song is over the window and would be taken. */
    hover(on: boolean): void {
      root.toggleAttribute("data-hover", on);
    },
  };
}

export function problemRow(checkAgain: () => void) {
  const root = element("div", "separate-problem");
  root.setAttribute("role", "alert");
  root.hidden = true;
  const text = element("span");
  root.append(text, button("Check again", checkAgain));
  return {
    root,
    render(problem: string | undefined): void {
      root.hidden = problem === undefined;
      if (problem !== undefined) text.textContent = problem;
    },
  };
}

export function modelChoice(choose: (id: string) => void) {
  const root = element("div", "separate-models", "Looking for the models…");
  root.setAttribute("role", "radiogroup");
  root.setAttribute("aria-label", "Model");
  // What was drawn: a list, or the kind of a state without one.
  let drawn: unknown = "looking";
  const draw = (state: ModelsState) => {
    if (state.kind === "problem") {
      root.replaceChildren("No models");
      return;
    }
    if (state.kind === "looking") return;
    const parts: HTMLElement[] = [];
    for (const { task, label } of TASKS) {
      const group = state.models.filter((m) => m.task === task);
      if (group.length === 0) continue;
      parts.push(element("div", "separate-model-group", label));
      for (const model of group) {
        const row = element("label", "separate-model");
        row.title = model.title;
        const radio = element("input");
        radio.type = "radio";
        radio.name = "separate-model";
        radio.value = model.id;
        radio.addEventListener("change", () => {
          if (radio.checked) choose(model.id);
        });
        const text = element("span", "separate-model-text");
        text.append(element("span", "separate-model-name", modelLabel(model)), element("small", undefined, modelStems(model)));
        row.append(radio, text);
        parts.push(row);
      }
    }
    root.replaceChildren(...parts);
  };
  return {
    root,
    render(state: ModelsState, busy: boolean): void {
      // A new list or a problem is drawn; choosing within a list only moves the check.
      const key = state.kind === "listed" ? state.models : state.kind;
      if (key !== drawn) draw(state);
      drawn = key;
      for (const radio of root.querySelectorAll<HTMLInputElement>("input")) {
        radio.checked = state.kind === "listed" && radio.value === state.chosen;
        radio.disabled = busy;
      }
    },
  };
}

export function qualityButtons(choose: (overlap: number) => void) {
  const root = element("div", "separate-segments");
  root.setAttribute("role", "group");
  root.setAttribute("aria-label", "Quality");
  const buttons = QUALITIES.map(({ label, overlap, title }) => {
    const made = button(label, () => choose(overlap));
    made.title = title;
    made.dataset.overlap = String(overlap);
    return made;
  });
  root.append(...buttons);
  return {
    root,
    render(overlap: number, busy: boolean): void {
      for (const made of buttons) {
        made.disabled = busy;
        made.setAttribute("aria-pressed", String(Number(made.dataset.overlap) === overlap));
      }
    },
  };
}

export function formatMenu(): HTMLSelectElement {
  const root = element("select");
  root.setAttribute("aria-label", "Format");
  for (const { format, label } of FORMATS) {
    const option = element("option", undefined, label);
    option.value = format;
    root.append(option);
  }
  return root;
}

export function runControl(click: () => void) {
  const root = button("", click);
  root.className = "separate-run primary";
  return {
    root,
    render({ text, primary, disabled }: { text: string; primary: boolean; disabled: boolean }): void {
      root.textContent = text;
      root.classList.toggle("primary", primary);
      root.disabled = disabled;
    },
  };
}

/** The bar, the stage and the clock of a run: shown while `follow` is given one, which resets them. */
export function progressLine(now: () => number) {
  const root = element("div", "separate-progress");
  root.setAttribute("role", "status");
  root.hidden = true;
  const track = element("div", "separate-track");
  const bar = element("div", "separate-bar");
  track.append(bar);
  const line = element("div", "separate-progress-line");
  const stage = element("span", "separate-stage", "Starting…");
  const clockText = element("span", "separate-clock", "0:00");
  line.append(stage, clockText);
  root.append(track, line);
  let followed: Started | undefined;
  let timer: ReturnType<typeof setInterval> | undefined;
  const measure = (share: number | undefined): void => {
    if (share === undefined) {
      bar.dataset.moving = "";
      return;
    }
    bar.style.width = `${(share * 100).toFixed(1)}%`;
    delete bar.dataset.moving;
  };
  return {
    root,
    follow(started: Started | undefined): void {
      if (started === followed) return;
      followed = started;
      clearInterval(timer);
      timer = undefined;
      root.hidden = started === undefined;
      if (!started) return;
      stage.textContent = "Starting Python…";
      bar.style.width = "0%";
      delete bar.dataset.moving;
      clockText.textContent = "0:00";
      timer = setInterval(() => {
        clockText.textContent = clock((now() - started.began) / 1000);
      }, 1000);
    },
    stage(text: string): void {
      stage.textContent = text;
    },
    /** A measured stage's share of 0..1, or none for a stage that only moves. */
    measure,
  };
}

export function errorLine() {
  const root = element("p", "separate-error");
  root.setAttribute("role", "alert");
  root.hidden = true;
  return {
    root,
    show(text: string): void {
      root.textContent = text;
      root.hidden = false;
    },
    hide(): void {
      root.hidden = true;
    },
  };
}

// ---- Recent, in the setup column and in the sidebar's Separations pane

export interface PastActions {
  open(folder: string): void;
  /** "Open…": a folder chosen with a panel. */
  choose(): void;
  forget(folder: string): void;
}

/** One separation listed: its song and its meta line, opening it again on a click. */
function pastItem(entry: ListedSeparation, current: string | undefined, now: number, open: (folder: string) => void) {
  const item = element("li");
  item.toggleAttribute("data-missing", !entry.exists);
  if (current === entry.folder) item.setAttribute("aria-current", "true");
  const opener = button("", () => open(entry.folder));
  opener.className = "separate-past-item";
  opener.append(element("strong", undefined, folderSong(entry.folder)), element("small", undefined, pastMeta(entry, now)));
  item.append(opener);
  return { item, opener };
}

/** Draws a list again only when the list or the folder shown has changed. */
function keyedList(draw: (listed: readonly ListedSeparation[], current: string | undefined) => void) {
  let drawn: { listed: readonly ListedSeparation[]; current: string | undefined } | undefined;
  return (listed: readonly ListedSeparation[], current: string | undefined) => {
    if (drawn?.listed === listed && drawn.current === current) return;
    drawn = { listed, current };
    draw(listed, current);
  };
}

export function recentList(actions: PastActions, now: () => number) {
  const root = element("div", "separate-past");
  const head = element("div", "separate-past-head");
  const choose = button("Open…", () => actions.choose());
  choose.className = "separate-past-open";
  choose.title = "Open a folder of stems separated before";
  head.append(element("span", "separate-field-label", "Recent"), choose);
  const list = element("ul", "separate-past-list");
  root.append(head, list);
  const draw = keyedList((listed, current) => {
    if (listed.length === 0) {
      list.replaceChildren(element("li", "separate-past-empty", "Songs you separate are kept here, to open again without separating."));
      return;
    }
    const at = now();
    list.replaceChildren(
      ...listed.map((entry) => {
        const { item, opener } = pastItem(entry, current, at, actions.open);
        opener.title = entry.exists
          ? `${entry.folder}\nOpened ${new Date(entry.opened).toLocaleString()}`
          : `${entry.folder}\nNot found: moved, renamed or deleted, or its disk is not connected`;
        const remove = button("✕", () => actions.forget(entry.folder));
        remove.className = "separate-past-remove";
        remove.title = "Remove from Recent; the stems stay where they are";
        remove.setAttribute("aria-label", `Remove ${folderSong(entry.folder)} from Recent`);
        item.append(remove);
        return item;
      }),
    );
  });
  return {
    root,
    render(listed: readonly ListedSeparation[], current: string | undefined, busy: boolean): void {
      draw(listed, current);
      choose.disabled = busy;
      setDisabled(list.querySelectorAll("button"), busy);
    },
  };
}

/** The sidebar's Separations pane: the same songs, each opening as under Recent. */
export function separationsPane(pane: HTMLElement, open: (folder: string) => void, now: () => number) {
  const draw = keyedList((listed, current) => {
    pane.classList.toggle("placeholder", listed.length === 0);
    if (listed.length === 0) {
      pane.replaceChildren("No separations yet");
      return;
    }
    const at = now();
    const list = element("ul", "separate-past-list separations-list");
    list.append(
      ...listed.map((entry) => {
        const { item, opener } = pastItem(entry, current, at, open);
        opener.title = entry.folder;
        return item;
      }),
    );
    pane.replaceChildren(list);
  });
  return {
    render(listed: readonly ListedSeparation[], current: string | undefined, busy: boolean): void {
      draw(listed, current);
      setDisabled(pane.querySelectorAll("button"), busy);
    },
  };
}

// ---- The results column

/** A stem's row as the view reads it back: the ticked ones make a mix. */
export interface StemRow {
  output: StemOutput;
  title: string;
  box: HTMLInputElement;
}

export interface ResultsActions {
  /** The web view's address of a stem's or a mix's file. */
  url(path: string): string;
  /** A player cannot play its file. */
  problem(text: string): void;
  /** A stem's Score… button: its menu, for the stem of these results with its backing, if any. */
  scoreMenu(anchor: HTMLButtonElement, row: StemRow, shown: Separated, backing: string | undefined): void;
  exportMix(): void;
}

export function resultsColumn(actions: ResultsActions) {
  const root = element("div", "separate-results");
  const placeholder = element("p", "separate-placeholder", "The stems appear here, one player each.");
  const list = element("div", "separate-results-list");
  list.hidden = true;
  const head = element("div", "separate-results-head");
  const name = element("strong");
  const meta = element("span", "separate-meta");
  const all = element("label", "separate-select-all");
  const selectAll = element("input");
  selectAll.type = "checkbox";
  selectAll.addEventListener("change", () => {
    for (const row of rows) row.box.checked = selectAll.checked;
    refreshSelection();
  });
  all.append(selectAll, " Select all");
  const names = element("div", "separate-results-title");
  names.append(name, meta);
  head.append(names, all);
  const stems = element("div", "separate-stems");
  const mix = element("div", "separate-stems separate-mix");
  mix.hidden = true;
  const foot = element("div", "separate-results-foot");
  const selection = element("span", "separate-selection");
  const exportButton = button("Export mix…", () => actions.exportMix());
  exportButton.className = "primary";
  foot.append(selection, exportButton);
  list.append(head, stems, mix, foot);
  root.append(placeholder, list);

  let drawn: Separated | undefined;
  let rows: StemRow[] = [];
  let mixing = false;

  const player = (path: string, title: string): HTMLAudioElement => {
    const audio = element("audio");
    audio.controls = true;
    audio.preload = "metadata";
    audio.src = actions.url(path);
    audio.title = fileName(path);
    audio.setAttribute("aria-label", `${title}: ${fileName(path)}`);
    playsFresh(audio);
    // One stem at a time: starting one pauses the others.
    audio.addEventListener("play", () => {
      for (const other of root.querySelectorAll("audio")) if (other !== audio) other.pause();
    });
    audio.addEventListener("error", () => {
      const problem = mediaProblem(audio);
      if (problem) actions.problem(problem);
    });
    return audio;
  };

  const stemRow = (output: StemOutput, shown: Separated, backing: string | undefined): { row: StemRow; element: HTMLElement } => {
    const { title, hint } = stemTitle(output.stem, shown.task);
    const made = element("div", "separate-stem");
    made.dataset.stem = output.stem;
    const label = element("label", "separate-stem-name");
    const box = element("input");
    box.type = "checkbox";
    box.value = output.path;
    box.dataset.stem = output.stem;
    box.addEventListener("change", () => refreshSelection());
    label.append(box, element("strong", undefined, title));
    if (hint) label.append(" ", element("small", undefined, hint));
    const row = { output, title, box };
    const score = stemScore({ stem: output.stem, title, file: output.path, song: shown.song, ...(backing && { backing }) });
    const scoreButton = button(scoreLabel(score.hard), () => actions.scoreMenu(scoreButton, row, shown, backing));
    scoreButton.className = score.hard ? "separate-score hard" : "separate-score";
    scoreButton.title = score.hard
      ? `A rough draft of the ${title.toLowerCase()}’s chords, transcribed from the stem`
      : `Transcribe the ${title.toLowerCase()} into a score`;
    scoreButton.setAttribute("aria-haspopup", "menu");
    made.append(label, player(output.path, title), scoreButton);
    return { row, element: made };
  };

  const ticked = () => rows.filter((row) => row.box.checked);

  function refreshSelection(): void {
    const chosen = ticked();
    selectAll.checked = chosen.length > 0 && chosen.length === rows.length;
    selectAll.indeterminate = chosen.length > 0 && chosen.length < rows.length;
    selection.textContent = chosen.length > 0 ? chosen.map((row) => row.title).join(" + ") : "Tick stems to combine them into one file";
    exportButton.textContent = mixing ? "Mixing…" : chosen.length > 0 ? `Export mix of ${chosen.length}…` : "Export mix…";
    exportButton.disabled = mixing || chosen.length === 0;
  }

  const draw = (shown: Separated | undefined): void => {
    for (const audio of root.querySelectorAll("audio")) audio.pause();
    mix.replaceChildren();
    mix.hidden = true;
    placeholder.hidden = shown !== undefined;
    list.hidden = shown === undefined;
    if (!shown) {
      rows = [];
      stems.replaceChildren();
      return;
    }
    name.textContent = fileName(shown.folder.replace(/\/+$/, ""));
    name.title = shown.folder;
    meta.textContent = resultsMeta(shown.outputs, shown.seconds);
    // The vocals of a karaoke separation are written over its instrumental.
    const instrumental = shown.outputs.find((o) => o.stem === "instrumental")?.path;
    const made = shown.outputs.map((output) => stemRow(output, shown, output.stem === "vocals" ? instrumental : undefined));
    rows = made.map((m) => m.row);
    stems.replaceChildren(...made.map((m) => m.element));
  };

  return {
    root,
    render(shown: Separated | undefined, mixingNow: boolean): void {
      if (shown !== drawn) draw(shown);
      drawn = shown;
      mixing = mixingNow;
      refreshSelection();
    },
    ticked,
    /**
     * A written mix gets a player when it lies directly in the folder of the results shown: only the
     * stems' folder is allowed to the web view, and results opened meanwhile are another separation's.
     */
    mixed(path: string, hint: string): void {
      if (!drawn || path.slice(0, path.lastIndexOf("/")) !== drawn.folder.replace(/\/+$/, "")) return;
      const made = element("div", "separate-stem");
      made.dataset.stem = "mix";
      const label = element("div", "separate-stem-name");
      label.append(element("strong", undefined, "Mix"), " ", element("small", undefined, hint));
      made.append(label, player(path, "Mix"));
      mix.replaceChildren(made);
      mix.hidden = false;
    },
  };
}

// ---- The Score… menu

export type MenuEntry = { label: string; note?: string; run: () => void } | "separator";

/** One menu for the view, on the document's body: placed at its button, hidden by a choice, Escape or the focus leaving. */
export function scoreMenu() {
  const root = element("div", "preview-menu separate-menu");
  root.setAttribute("role", "menu");
  root.hidden = true;
  const hide = () => {
    root.hidden = true;
  };
  root.addEventListener("keydown", (event) => {
    if (event.key === "Escape") hide();
  });
  root.addEventListener("focusout", (event) => {
    if (!root.contains(event.relatedTarget as Node | null)) hide();
  });
  // A press inside keeps the focus where it is, so the item's click still lands.
  root.addEventListener("mousedown", (event) => event.preventDefault());
  const item = (entry: MenuEntry): HTMLElement => {
    if (entry === "separator") {
      const separator = element("div", "separate-menu-separator");
      separator.setAttribute("role", "separator");
      return separator;
    }
    const made = button("", () => {
      hide();
      entry.run();
    });
    made.setAttribute("role", "menuitem");
    made.append(element("span", "separate-menu-label", entry.label));
    if (entry.note) made.append(element("small", undefined, entry.note));
    return made;
  };
  return {
    root,
    open(anchor: HTMLElement, entries: readonly MenuEntry[]): void {
      root.replaceChildren(...entries.map(item));
      root.hidden = false;
      const box = anchor.getBoundingClientRect();
      const height = root.offsetHeight;
      const width = root.offsetWidth;
      const below = box.bottom + 2;
      const top = below + height <= window.innerHeight ? below : Math.max(4, box.top - 2 - height);
      const left = Math.max(4, Math.min(box.right, window.innerWidth - 4) - width);
      root.style.top = `${top}px`;
      root.style.left = `${left}px`;
      root.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    },
  };
}
