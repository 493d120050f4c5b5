// The page's start-up: builds every pane's component into the layout of index.html, connects them to
// each other and to `studio`, keeps the status line and answers menu commands and channel messages.
// Each step below builds one part of the page and returns what the later steps need of it.
import { AgentPanel, SELECTION_ACTIONS } from "./agents/agents";
import { studio, type StudioApi } from "./shell/bridge";
import { DiagnosticStore } from "./editor/diagnostics";
import { ScoreEditor, useEditorWorker } from "./editor/editor";
import { FileList } from "./shell/files";
import { messageOf } from "./shell/invoke";
import {
  Flows,
  LIVE_KEY,
  displayNameIn,
  exportedMessage,
  fullWidthLabels,
  liveFromStored,
  type Follower,
  type PageView,
} from "./flows";
import { addMidiBlock } from "./editor/midiBlock";
import { PdfView } from "./preview/pdfView";
import { PianoView, silenced, type PianoSource } from "./playback/piano";
import { ScorePlayer } from "./playback/player";
import { ScorePreview } from "./preview/preview";
import { SCRIPT_URL } from "./shell/scriptUrl";
import { SeparateView } from "./stems/separate";
import { StemStrip, type StripEntry } from "./playback/stemStrip";
import { recordingOfScore } from "./stems/notation";
import { Sidebar, WorkspaceSwitch, button, dropFocusIn, element } from "./shell/sidebar";
import { Welcome } from "./shell/welcome";
import { store, stored } from "./shell/storage";

declare global {
  interface Window {
    /** For the self-check driver, which only tests that it is there. */
    studio?: StudioApi;
  }
}

const PREVIEW_TABS = [
  { view: "svg", label: "SVG", title: "The score as you edit it: click a note to find it in the source" },
  { view: "pdf", label: "PDF", title: "The score as a PDF, ready to print or export" },
] as const;

const EDITOR_TABS = [
  { view: "source", label: "Source", title: "The score’s source, to edit" },
  { view: "piano", label: "Visual", title: "The music as it plays: falling onto a keyboard, or as karaoke" },
] as const;

type PreviewView = (typeof PREVIEW_TABS)[number]["view"];

function find<E extends HTMLElement = HTMLElement>(selector: string, root: ParentNode = document): E {
  const found = root.querySelector<E>(selector);
  if (!found) throw new Error(`The page has no ${selector}.`);
  return found;
}

/**
 * What start-up builds last from the parts before it: the flows, the agents panel and the template menu.
 * The parts' callbacks reach them only from clicks and messages, once the page is up; until then there is
 * nothing to reach (the editor may report a selection before the agents panel is built).
 */
interface Later {
  flows?: Flows;
  agents?: AgentPanel;
  showTemplates?: () => void;
}

/** The status line's message, for the parts that only say something. */
interface Messages {
  say: (text: string) => void;
  /** A failure's message in the status line, the failure itself in the console. */
  report: (failure: unknown) => void;
}

// ---- The steps

/** Monaco cancels its pending clipboard write on every click in WebKit, and WebKit never handles that promise. */
function ignoreCancelledClipboard(): void {
  window.addEventListener("unhandledrejection", (event) => {
    const reason: unknown = event.reason;
    if (reason instanceof Error && reason.name === "Canceled" && reason.message === "Canceled") {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  });
}

function layoutOf() {
  const grid = find("main.studio");
  const pane = (name: string) => find(`[data-pane="${name}"]`, grid);
  return {
    grid,
    pane,
    sidebarPane: pane("sidebar"),
    filesPane: pane("files"),
    editorPane: pane("editor"),
    previewPane: pane("preview"),
  };
}

type Layout = ReturnType<typeof layoutOf>;

/** The status line: the message, the live preview switch, the compile button (its click goes to the flows). */
function statusLine(layout: Layout) {
  const message = element("span", "status-message");
  const live = element("button", "status-live");
  live.type = "button";
  live.title = "Update the preview as you type, without saving";
  const compile = element("button", "status-compile");
  compile.type = "button";
  compile.hidden = true;
  layout.pane("status").append(message, live, compile);
  live.addEventListener("click", () => setLive(live.getAttribute("aria-pressed") !== "true"));

  function setLive(on: boolean): void {
    live.setAttribute("aria-pressed", String(on));
    live.textContent = on ? "Live preview: On" : "Live preview: Off";
    studio.setLive(on);
    store(LIVE_KEY, String(on));
  }
  setLive(liveFromStored(stored(LIVE_KEY)));
  const say = (text: string) => {
    message.textContent = text;
  };
  const messages: Messages = {
    say,
    report: (failure) => {
      say(messageOf(failure));
      console.error(failure);
    },
  };
  return { compile, liveOn: () => live.getAttribute("aria-pressed") === "true", messages };
}

/** The editor pane: the welcome screen over the editor. */
function editorPart(layout: Layout, later: Later) {
  const { editorPane } = layout;
  const title = find(".pane-title", editorPane);
  const sourceBody = find('.pane-body[data-view="source"]', editorPane);
  sourceBody.classList.remove("placeholder");
  sourceBody.textContent = "";
  const host = element("div", "monaco-host");
  host.hidden = true;
  sourceBody.append(host);

  const welcome = new Welcome({
    host: sourceBody,
    studio,
    onSample: () => void later.flows?.run(studio.openSample()),
    onNewScore: () => later.showTemplates?.(),
    onOpenFile: () => void later.flows?.run(studio.openFile()),
    onOpenFolder: () => void later.flows?.run(studio.openFolder()),
    onOpenRecent: async (path) => later.flows?.openRecent(path),
    onBack: () => showEditor(),
  });

  const diagnostics = new DiagnosticStore();
  const editor = new ScoreEditor({
    container: host,
    save: (file, text) => studio.saveFile(file, text),
    onChange: () => later.flows?.refreshMarkers(),
    onText: (file, unsaved) => studio.edited(file, unsaved ?? null),
    diagnostics: (file) => diagnostics.for(file),
    onSelection: () => later.agents?.refreshContext(),
    read: (file) => studio.readFile(file),
    open: async (file) => later.flows?.open(file),
  });

  /** The welcome screen's way back, when a file is open behind it. */
  function showEditor(): void {
    if (editor.file === undefined) return;
    welcome.hide();
    host.hidden = false;
  }
  return { title, host, welcome, diagnostics, editor };
}

/** The preview pane's header, where each view puts its actions, and the SVG view's body. */
function previewPane(layout: Layout) {
  const { previewPane } = layout;
  const header = find(".pane-header", previewPane);
  const actions = find(".pane-actions", header);
  const viewActions = (view: PreviewView) => {
    const span = element("span", "view-actions");
    span.dataset.view = view;
    actions.append(span);
    return span;
  };
  const svgBody = find('.preview-view[data-view="svg"] > .pane-body', previewPane);
  return { header, actions, viewActions, svgBody };
}

type PreviewPane = ReturnType<typeof previewPane>;

/** The player as the piano view reads it: nothing until the player is built. */
function pianoSource(player: () => ScorePlayer | undefined): PianoSource {
  return {
    get midi() {
      return player()?.midi;
    },
    get score() {
      return player()?.score;
    },
    get timing() {
      return player()?.timing;
    },
    get position() {
      return player()?.position ?? 0;
    },
    get playing() {
      return player()?.playing ?? false;
    },
    get rootFile() {
      return player()?.rootFile;
    },
    get parts() {
      return player()?.parts ?? [];
    },
    secondsOf: (at, grace) => player()?.secondsOf(at, grace) ?? 0,
  };
}

/** The editor pane's Source and Visual tabs; a click asks for the view. */
function editorTabs(editorTabs: HTMLElement, onTab: (view: (typeof EDITOR_TABS)[number]["view"]) => void): HTMLButtonElement[] {
  return EDITOR_TABS.map(({ view, label, title }) => {
    const tab = button(label, () => onTab(view));
    tab.setAttribute("role", "tab");
    tab.title = title;
    tab.dataset.view = view;
    editorTabs.append(tab);
    return tab;
  });
}

/**
 * The score's pages, the piano view and the player, which read each other once all are built, the recording
 * strip, and the editor pane's two views: the source and the piano view (which may also sit below the pages).
 */
function scorePlayback(layout: Layout, later: Later, pane: PreviewPane, messages: Messages, addMidi: () => void) {
  const { editorPane, previewPane } = layout;
  const { say } = messages;
  const pianoActions = find('.pane-actions[data-view="piano"]', editorPane);
  const pianoBody = find('.pane-body[data-view="piano"]', editorPane);
  const tabBar = find(".editor-tabs", editorPane);
  const dock = find(".piano-dock", previewPane);

  // The pages and the piano view reach the player only from their callbacks, once it is built.
  let player: ScorePlayer | undefined;
  const preview = new ScorePreview({
    body: pane.svgBody,
    actions: pane.viewActions("svg"),
    onReveal: (href) => void later.flows?.revealSource(href),
    onRender: () => player?.rendered(),
    onLayout: () => player?.refresh(),
  });
  const piano = new PianoView({
    host: pianoBody,
    actions: pianoActions,
    source: pianoSource(() => player),
    onPlace: () => showPiano(piano.visible),
    onStyle: () => applySilence(),
    onToggle: () => player?.toggle(),
  });
  // Built after the player, which may report playback changes while it is built.
  let strip: StemStrip | undefined;
  const made = new ScorePlayer({
    transport: find(".transport", previewPane),
    preview,
    body: pane.svgBody,
    onError: say,
    onAddMidi: addMidi,
    panel: find(".playback-setup", previewPane),
    loadSetup: (rootFile) => studio.playbackSetup(rootFile),
    saveSetup: (rootFile, setup) => studio.setPlaybackSetup(rootFile, setup),
    exportMidi: (rootFile, midi, muted) => studio.exportMidi(rootFile, midi, muted),
    onExported: say,
    onPiano: () => showPiano(!piano.visible),
    onPlayback: () => {
      piano.update();
      strip?.follow(made.scheduled, made.playing);
    },
    sound: { workletUrl: new URL("synth.worklet.js", SCRIPT_URL).href, soundFont: () => studio.soundFont(), soundOutput: () => studio.soundOutput() },
  });
  player = made;
  const builtStrip = new StemStrip({
    host: find(".stem-strip", previewPane),
    score: made,
    onError: say,
    onChange: () => applySilence(),
  });
  strip = builtStrip;

  /** The silence rule: karaoke with a backing recording and the melody off plays the recording alone. */
  function applySilence(): void {
    made.silence(silenced(piano, strip?.backing ?? false));
  }

  const tabs = editorTabs(tabBar, (view) => {
    if (view === "piano") {
      piano.place = "source";
      showPiano(true);
    } else if (piano.place === "source") {
      showPiano(false);
    }
  });

  /** The piano view over the source or below the pages, or not shown. */
  function showPiano(shown: boolean): void {
    const below = piano.place === "score";
    if (below) {
      if (dock.lastElementChild !== pianoBody) dock.append(pianoActions, pianoBody);
    } else if (!editorPane.contains(pianoBody)) {
      tabBar.before(pianoActions);
      editorPane.append(pianoBody);
    }
    const mode = shown && !below ? "piano" : "source";
    editorPane.dataset.mode = mode;
    for (const tab of tabs) tab.setAttribute("aria-selected", String(tab.dataset.view === mode));
    for (const part of editorPane.querySelectorAll<HTMLElement>("[data-view]")) {
      if (tabs.includes(part as HTMLButtonElement)) continue;
      part.hidden = part.dataset.view !== mode;
    }
    dock.hidden = !(shown && below);
    if (below) {
      pianoActions.hidden = false;
      pianoBody.hidden = false;
    }
    piano.show(shown);
    made.pianoShown(shown);
    applySilence();
  }
  showPiano(false);

  /** Follows the shown score: a change of score stops the player first. */
  const follower: Follower = {
    showScore: (root) => {
      made.stop();
      made.showScore(root);
    },
    compiled: (event) => made.compiled(event),
  };
  return { preview, piano, player: made, pianoBody, showPiano, follower, strip: builtStrip };
}

type Playback = ReturnType<typeof scorePlayback>;

const RECORDINGS = ["Music", "Backing", "Stem"] as const;

/** The recordings the followed score names, in the strip above the transport. */
function stemFollower(later: Later, editor: ScoreEditor, strip: StemStrip): Follower {
  let shown = 0;
  async function showStem(root: string | undefined): Promise<void> {
    const n = ++shown;
    strip.show([]);
    const text = (root && editor.textOf(root)) ?? "";
    if (!root) return;
    const entries: StripEntry[] = [];
    for (const label of RECORDINGS) {
      const name = recordingOfScore(text, label);
      if (!name) continue;
      try {
        const path = await studio.attachStem(root, name);
        entries.push({ label, path, url: studio.stemUrl(path) });
      } catch (failure) {
        console.warn("stem:", failure);
      }
    }
    if (n === shown && root === later.flows?.previewRoot && entries.length > 0) strip.show(entries);
  }
  return { showScore: (root) => void showStem(root), compiled: () => {} };
}

/** Space plays and pauses over the pages (wherever the keyboard is) and in the piano view; a click focuses either. */
function spaceKey(layout: Layout, preview: PreviewPane, playback: Playback): void {
  const { pianoBody, player } = playback;
  preview.svgBody.tabIndex = -1;
  pianoBody.tabIndex = -1;
  // The piano body below the score lies inside the preview pane: the mark keeps one press from
  // toggling twice.
  const handled = new WeakSet<Event>();
  const space = (event: KeyboardEvent) => {
    if (event.key !== " " || event.repeat || handled.has(event)) return;
    const target = event.target;
    if (target instanceof Element && target.closest("button, input, select, textarea")) return;
    handled.add(event);
    event.preventDefault();
    player.toggle();
  };
  layout.previewPane.addEventListener("keydown", space);
  pianoBody.addEventListener("keydown", space);
  // Space with the pointer over the pages plays even while the editor has the keyboard, and types nothing.
  let overPages = false;
  preview.svgBody.addEventListener("pointerenter", () => (overPages = true));
  preview.svgBody.addEventListener("pointerleave", () => (overPages = false));
  layout.editorPane.addEventListener(
    "keydown",
    (event) => {
      if (!overPages || event.key !== " " || event.ctrlKey || event.altKey || event.metaKey) return;
      event.stopPropagation();
      event.preventDefault();
      if (!event.repeat) player.toggle();
    },
    true,
  );
}

/** Add MIDI in the transport: the shown score gets a \midi block. */
function addMidiFlow(later: Later, editor: ScoreEditor, liveOn: () => boolean): () => Promise<void> {
  return async () => {
    const { flows } = later;
    const root = flows?.previewRoot;
    if (!flows || root === undefined) return;
    await flows.open(root);
    const text = editor.textOf(root);
    if (text === undefined) return;
    const result = addMidiBlock(text);
    const name = flows.displayName(root);
    if (result.kind === "has-midi") {
      flows.status(`${name} has its \\midi block already`);
      return;
    }
    if (result.kind === "no-score") {
      flows.status(`No \\score in ${name} to add MIDI to. Put \\midi { } inside the \\score, next to \\layout { }.`);
      return;
    }
    editor.applyEdits(root, result.edits, result.reveal);
    // Only a save compiles while live preview is off.
    if (!liveOn()) await flows.save(false);
    flows.status(`Added \\midi { } to ${name}. Press ▶ once it is engraved.`);
  };
}

/** The PDF view, the preview's tabs, the problem banner (its click goes to the flows). */
function pdfAndTabs(layout: Layout, preview: PreviewPane, player: ScorePlayer, messages: Messages) {
  const { previewPane } = layout;
  const tabs = find(".preview-tabs", preview.header);
  const dock = find(".piano-dock", previewPane);
  const pdf = new PdfView({
    body: find('.preview-view[data-view="pdf"] > .pane-body', previewPane),
    actions: preview.viewActions("pdf"),
    compilePdf: (rootFile) => studio.compilePdf(rootFile),
    exportPdf: (rootFile) => studio.exportPdf(rootFile),
    onExported: (paths) => messages.say(exportedMessage(paths)),
    onError: messages.report,
  });
  for (const { view, label, title } of PREVIEW_TABS) {
    const tab = button(label, () => showView(view));
    tab.setAttribute("role", "tab");
    tab.title = title;
    tab.dataset.view = view;
    tabs.append(tab);
  }

  const banner = element("button", "problem-banner");
  banner.type = "button";
  banner.hidden = true;
  const heading = document.createElement("strong");
  const text = element("span", "problem-text");
  const more = element("span", "problem-more");
  more.hidden = true;
  banner.append(heading, text, more);
  preview.header.after(banner);

  function showView(name: PreviewView): void {
    previewPane.dataset.mode = name;
    for (const tab of tabs.querySelectorAll<HTMLElement>("[data-view]")) {
      tab.setAttribute("aria-selected", String(tab.dataset.view === name));
    }
    // The dock stays under either view.
    for (const part of previewPane.querySelectorAll<HTMLElement>("[data-view]")) {
      if (tabs.contains(part) || dock.contains(part)) continue;
      part.hidden = part.dataset.view !== name;
    }
    pdf.show(name === "pdf");
    player.refresh();
  }
  showView("svg");
  return { pdf, banner: { banner, heading, text, more } };
}

/** The sidebar's file list, its edges and folds, the workspaces. */
function sidebarPart(layout: Layout, later: Later) {
  const { grid, sidebarPane, filesPane, pane } = layout;
  const fileList = new FileList({
    body: find(".pane-body", filesPane),
    title: find(".pane-title", filesPane),
    onOpen: (file) => void later.flows?.open(file.path),
    onOpenFolder: () => void later.flows?.run(studio.openFolder()),
    onNewScore: () => later.showTemplates?.(),
  });
  const sidebar = new Sidebar({ studio: grid, sidebar: sidebarPane, agents: pane("agents") });
  return { fileList, sidebar };
}

/** The agents' folds; the selection actions of the editor open the chats fold and ask the panel. */
function agentsPart(layout: Layout, messages: Messages, editor: ScoreEditor, fileList: FileList, sidebar: Sidebar) {
  const { say, report } = messages;
  const body = (fold: string) => find(`[data-fold="${fold}"] > .fold-body`, layout.pane("agents"));
  const agents = new AgentPanel({
    studio,
    chats: body("chats"),
    setup: body("setup"),
    beforeSend: async () => {
      if (editor.dirtyFiles().length === 0) return;
      await editor.saveAll();
      say("Saved your changes, so the agent works on them");
    },
    context: () => {
      const file = editor.file;
      const selection = editor.selection();
      return { ...(file !== undefined && { file }), ...(selection && { selection }) };
    },
    displayName: (file) => displayNameIn(fileList.folder, file),
    // The changed files themselves reload through the folder watcher.
    onTurnEnd: () => {
      studio
        .listFolder()
        .then((listing) => {
          if (listing) fileList.show(listing);
        })
        .catch(report);
    },
    onError: say,
  });
  void agents.refreshSetup();
  SELECTION_ACTIONS.forEach(({ id, label, prompt }, order) => {
    editor.addSelectionAction({
      id,
      label,
      order,
      ...(prompt === undefined && { key: "I" as const }),
      run: () => {
        sidebar.show("chats");
        void agents.ask(prompt);
      },
    });
  });
  return agents;
}

/** The preview over the whole width, and its button. */
function fullWidth(layout: Layout, previewActions: HTMLElement) {
  const { grid, editorPane, sidebarPane } = layout;
  const toggle = element("button", "preview-full");
  toggle.type = "button";
  toggle.textContent = "⤢";
  toggle.addEventListener("click", () => show(!on()));
  previewActions.append(toggle);

  const on = () => grid.hasAttribute("data-preview-full");
  function show(full: boolean): void {
    if (full) dropFocusIn(editorPane, sidebarPane);
    grid.toggleAttribute("data-preview-full", full);
    const { label, title } = fullWidthLabels(full, navigator.platform);
    toggle.setAttribute("aria-pressed", String(full));
    toggle.setAttribute("aria-label", label);
    toggle.title = title;
  }
  show(false);
  return { previewFull: on, showPreviewFull: show };
}

/** New Score and Open Folder in the files header, and the template menu; answers `showTemplates`. */
function templateMenu(
  layout: Layout,
  flows: Pick<Flows, "run">,
  messages: Messages,
  scores: { workspace: WorkspaceSwitch; sidebar: Sidebar; previewFull: () => boolean; showPreviewFull: (on: boolean) => void },
) {
  const { filesPane } = layout;
  const actions = find(".pane-header > .pane-actions", filesPane);
  const newScore = button("New", () => showTemplates());
  newScore.title = "New Score from a template";
  const openFolder = button("Open", () => void flows.run(studio.openFolder()));
  openFolder.title = "Open Folder";
  actions.append(newScore, openFolder);

  const menu = element("div", "template-menu");
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "New Score");
  // Focusable itself, so that an empty menu also closes when the focus moves away.
  menu.tabIndex = -1;
  menu.hidden = true;
  filesPane.append(menu);
  // A press inside keeps the focus where it is, so that the click lands on the item.
  menu.addEventListener("mousedown", (event) => event.preventDefault());
  menu.addEventListener("focusout", (event) => {
    const to = event.relatedTarget;
    if (!(to instanceof Node && menu.contains(to))) menu.hidden = true;
  });
  studio
    .templates()
    .then((templates) => {
      menu.replaceChildren(
        ...templates.map(({ id, label }) => {
          const item = button(label, () => {
            menu.hidden = true;
            void flows.run(studio.newScore(id));
          });
          item.setAttribute("role", "menuitem");
          item.tabIndex = -1;
          return item;
        }),
      );
    })
    .catch(messages.report);

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !menu.hidden) {
      event.preventDefault();
      menu.hidden = true;
    }
  });

  function showTemplates(): void {
    scores.workspace.show("scores");
    // The menu lives in the sidebar, which must be drawn for it to be seen.
    if (scores.previewFull()) scores.showPreviewFull(false);
    if (!scores.sidebar.shown) scores.sidebar.setShown(true);
    menu.hidden = false;
    (menu.querySelector<HTMLElement>('[role="menuitem"]') ?? menu).focus();
  }
  return showTemplates;
}

/** What the flows change on the page. */
function pageView(parts: {
  layout: Layout;
  /** The editor pane's title. */
  title: HTMLElement;
  status: ReturnType<typeof statusLine>;
  welcome: Welcome;
  host: HTMLElement;
  piano: PianoView;
  showPiano: (shown: boolean) => void;
  banner: { banner: HTMLElement; heading: HTMLElement; text: HTMLElement; more: HTMLElement };
  workspace: WorkspaceSwitch;
  agents: AgentPanel;
}): PageView {
  const { layout, title, status, welcome, host, piano, showPiano, workspace, agents } = parts;
  const { banner, heading, text, more } = parts.banner;
  return {
    status: status.messages.say,
    showScores: () => workspace.show("scores"),
    showSource: () => {
      welcome.hide();
      host.hidden = false;
      // A piano view over the source gives way to it; one below the score stays.
      if (piano.visible && piano.place === "source") showPiano(false);
    },
    marks: (marks) => {
      title.textContent = marks.title;
      layout.editorPane.dataset.file = marks.file;
      layout.editorPane.dataset.dirty = String(marks.dirty);
      document.title = marks.windowTitle;
    },
    compileButton: ({ state, text: said, tone, title: tip }) => {
      const { compile } = status;
      compile.dataset.state = state;
      compile.dataset.tone = tone;
      compile.textContent = said;
      if (tip) compile.title = tip;
      else compile.removeAttribute("title");
      compile.hidden = false;
    },
    banner: (content) => {
      if (!content) {
        banner.hidden = true;
        return;
      }
      banner.dataset.tone = content.tone;
      heading.textContent = content.heading;
      text.textContent = content.text;
      more.textContent = content.more ?? "";
      more.hidden = content.more === undefined;
      if (content.title) banner.title = content.title;
      else banner.removeAttribute("title");
      banner.hidden = false;
    },
    openSetup: () => welcome.openSetup(),
    folderShown: (folder) => void agents.folderChanged(folder),
  };
}

/** The menu items the native side leaves to the page; any other id changes nothing. */
function menuCommands(parts: {
  flows: Flows;
  player: ScorePlayer;
  previewFull: () => boolean;
  showPreviewFull: (on: boolean) => void;
  sidebar: Sidebar;
  workspace: WorkspaceSwitch;
  host: HTMLElement;
  welcome: Welcome;
  editor: ScoreEditor;
  showTemplates: () => void;
}): Record<string, () => void> {
  const { flows, player, previewFull, showPreviewFull, sidebar, workspace, host, welcome, editor } = parts;
  return {
    "new-score": () => parts.showTemplates(),
    "open-file": () => void flows.run(studio.openFile()),
    "open-folder": () => void flows.run(studio.openFolder()),
    save: () => void flows.save(false),
    "save-all": () => void flows.save(true),
    "export-midi": () => void player.exportMidi(),
    "toggle-sidebar": () => {
      if (previewFull()) {
        showPreviewFull(false);
        sidebar.setShown(true);
      } else {
        sidebar.toggleShown();
      }
    },
    "preview-full-width": () => showPreviewFull(!previewFull()),
    welcome: () => {
      showPreviewFull(false);
      workspace.show("scores");
      host.hidden = true;
      welcome.show(editor.file !== undefined);
    },
    "setup-lilypond": () => welcome.openSetup(),
  };
}

/** What reaches the page from the native side: compiles, changes on disk, menu commands, opened files. */
function listen(flows: Flows, commands: Record<string, () => void>): void {
  studio.onCompile((event) => flows.compiled(event));
  studio.onFilesChanged((changes) => void flows.filesChanged(changes));
  studio.onCommand((id) => {
    if (Object.hasOwn(commands, id)) commands[id]();
  });
  studio.onOpenRecent((path) => flows.openRecent(path).catch((failure) => flows.report(failure)));
  studio.onOpened((opened) => void flows.run(Promise.resolve(opened)));
}

/** The welcome screen, the LilyPond check, and a folder the native side already has open. */
function firstShow(flows: Flows, welcome: Welcome, fileList: FileList, agents: AgentPanel): void {
  welcome.show(false);
  welcome.check(true).catch((failure) => flows.report(failure));
  // The self-check prepares one.
  studio
    .listFolder()
    .then(async (listing) => {
      if (!listing) return;
      fileList.show(listing);
      void agents.folderChanged(listing.folder);
      // Empty at a start; after a reload or a crash of the page, what it had.
      await flows.restore();
    })
    .catch((failure) => flows.report(failure));
}

// ---- Start-up

/** Builds the page. Runs once, after the bridge has subscribed its channel. */
export function start(): void {
  ignoreCancelledClipboard();
  useEditorWorker(SCRIPT_URL);
  window.studio = studio;

  const layout = layoutOf();
  const { grid } = layout;
  const later: Later = {};

  const status = statusLine(layout);
  const { messages } = status;
  const { title, host, welcome, diagnostics, editor } = editorPart(layout, later);
  const pane = previewPane(layout);
  const addMidi = addMidiFlow(later, editor, status.liveOn);
  const playback = scorePlayback(layout, later, pane, messages, () => void addMidi());
  const { player, showPiano } = playback;
  spaceKey(layout, pane, playback);
  const { pdf, banner } = pdfAndTabs(layout, pane, player, messages);
  const { fileList, sidebar } = sidebarPart(layout, later);
  const agents = agentsPart(layout, messages, editor, fileList, sidebar);
  later.agents = agents;
  const { previewFull, showPreviewFull } = fullWidth(layout, pane.actions);
  const separate = new SeparateView({
    host: layout.pane("stems"),
    studio,
    onStatus: messages.say,
    // Opening the written score shows Scores, its folder and the file.
    onScore: (opened) => void later.flows?.run(Promise.resolve(opened)),
    sidebar: find(".pane-body", layout.pane("separations")),
  });
  const workspace = new WorkspaceSwitch({
    studio: grid,
    tabs: find(".workspace-switch", layout.sidebarPane),
    panes: {
      scores: [layout.filesPane, layout.editorPane, layout.previewPane],
      stems: [layout.pane("separations"), layout.pane("stems")],
    },
    onChange: (shown) => {
      if (shown === "stems") separate.activate();
    },
  });
  studio.onFileDrop((drop) => {
    if (separate.fileDrop(drop)) workspace.show("stems");
  });

  // ---- The flows, which tie the parts together, and what reaches the page from the native side

  const view = pageView({ layout, title, status, welcome, host, piano: playback.piano, showPiano, banner, workspace, agents });
  const flows = new Flows({
    studio,
    editor,
    files: fileList,
    store: diagnostics,
    followers: [playback.preview, playback.follower, pdf, stemFollower(later, editor, playback.strip)],
    view,
  });
  later.flows = flows;
  status.compile.addEventListener("click", () => flows.compileClicked());
  banner.banner.addEventListener("click", () => flows.bannerClicked());
  const showTemplates = templateMenu(layout, flows, messages, { workspace, sidebar, previewFull, showPreviewFull });
  later.showTemplates = showTemplates;

  const commands = menuCommands({
    ...{ flows, player, previewFull, showPreviewFull, sidebar },
    ...{ workspace, host, welcome, editor, showTemplates },
  });

  listen(flows, commands);
  firstShow(flows, welcome, fileList, agents);
}
