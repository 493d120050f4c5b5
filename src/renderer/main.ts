// The page's start-up: builds every pane's component into the layout of index.html, connects them to
// each other and to `studio`, keeps the status line and answers menu commands and channel messages.
import { studio, type StudioApi } from "./bridge";
import { DiagnosticStore } from "./diagnostics";
import { ScoreEditor, useEditorWorker } from "./editor";
import { FileList } from "./files";
import {
  Flows,
  LIVE_KEY,
  exportedMessage,
  fullWidthLabels,
  liveFromStored,
  type PageView,
} from "./flows";
import { PdfView } from "./pdfView";
import { ScorePreview } from "./preview";
import { SCRIPT_URL } from "./scriptUrl";
import { Sidebar, WorkspaceSwitch, button, dropFocusIn, element } from "./sidebar";
import { Welcome } from "./welcome";
import { store, stored } from "./storage";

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

type PreviewView = (typeof PREVIEW_TABS)[number]["view"];

function find<E extends HTMLElement = HTMLElement>(selector: string, root: ParentNode = document): E {
  const found = root.querySelector<E>(selector);
  if (!found) throw new Error(`The page has no ${selector}.`);
  return found;
}

/** Builds the page. Runs once, after the bridge has subscribed its channel. */
export function start(): void {
  // Monaco cancels its pending clipboard write on every click in WebKit, and WebKit never
  // handles that promise: a cancelled write is nobody's error.
  window.addEventListener("unhandledrejection", (event) => {
    const reason: unknown = event.reason;
    if (reason instanceof Error && reason.name === "Canceled" && reason.message === "Canceled") {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  });
  useEditorWorker(SCRIPT_URL);
  window.studio = studio;

  const grid = find("main.studio");
  const pane = (name: string) => find(`[data-pane="${name}"]`, grid);
  const sidebarPane = pane("sidebar");
  const filesPane = pane("files");
  const editorPane = pane("editor");
  const previewPane = pane("preview");
  // Built once everything else is; the callbacks below only run later.
  let flows!: Flows;

  // ---- Status line: the message, the live preview switch, the compile button

  const message = element("span", "status-message");
  const live = element("button", "status-live");
  live.type = "button";
  live.title = "Update the preview as you type, without saving";
  const compile = element("button", "status-compile");
  compile.type = "button";
  compile.hidden = true;
  pane("status").append(message, live, compile);
  live.addEventListener("click", () => setLive(live.getAttribute("aria-pressed") !== "true"));
  compile.addEventListener("click", () => flows.compileClicked());

  function setLive(on: boolean): void {
    live.setAttribute("aria-pressed", String(on));
    live.textContent = on ? "Live preview: On" : "Live preview: Off";
    studio.setLive(on);
    store(LIVE_KEY, String(on));
  }
  setLive(liveFromStored(stored(LIVE_KEY)));

  // ---- Editor pane: the welcome screen over the editor

  const editorTitle = find(".pane-title", editorPane);
  const sourceBody = find('.pane-body[data-view="source"]', editorPane);
  sourceBody.classList.remove("placeholder");
  sourceBody.textContent = "";
  const host = element("div", "monaco-host");
  host.hidden = true;
  sourceBody.append(host);

  const welcome = new Welcome({
    host: sourceBody,
    studio,
    onSample: () => void flows.run(studio.openSample()),
    onNewScore: () => showTemplates(),
    onOpenFile: () => void flows.run(studio.openFile()),
    onOpenFolder: () => void flows.run(studio.openFolder()),
    onOpenRecent: (path) => flows.openRecent(path),
    onBack: () => showEditor(),
  });

  const diagnostics = new DiagnosticStore();
  const editor = new ScoreEditor({
    container: host,
    save: (file, text) => studio.saveFile(file, text),
    onChange: () => flows.refreshMarkers(),
    onText: (file, unsaved) => studio.edited(file, unsaved ?? null),
    diagnostics: (file) => diagnostics.for(file),
    onSelection: () => undefined,
    read: (file) => studio.readFile(file),
    open: (file) => flows.open(file),
  });

  /** The welcome screen's way back, when a file is open behind it. */
  function showEditor(): void {
    if (editor.file === undefined) return;
    welcome.hide();
    host.hidden = false;
  }

  // ---- Preview pane: the SVG pages, the PDF tab, the problem banner, full width

  const previewHeader = find(".pane-header", previewPane);
  const previewActions = find(".pane-actions", previewHeader);
  const previewTabs = find(".preview-tabs", previewHeader);
  const dock = find(".piano-dock", previewPane);

  const viewActions = (view: PreviewView) => {
    const actions = element("span", "view-actions");
    actions.dataset.view = view;
    previewActions.append(actions);
    return actions;
  };

  const svgBody = find('.preview-view[data-view="svg"] > .pane-body', previewPane);
  const preview = new ScorePreview({
    body: svgBody,
    actions: viewActions("svg"),
    onReveal: (href) => void flows.revealSource(href),
  });
  // A click focuses the pages, so that keys scroll them.
  svgBody.tabIndex = -1;

  const pdf = new PdfView({
    body: find('.preview-view[data-view="pdf"] > .pane-body', previewPane),
    actions: viewActions("pdf"),
    compilePdf: (rootFile) => studio.compilePdf(rootFile),
    exportPdf: (rootFile) => studio.exportPdf(rootFile),
    onExported: (paths) => flows.status(exportedMessage(paths)),
    onError: (failure) => flows.report(failure),
  });
  for (const { view, label, title } of PREVIEW_TABS) {
    const tab = button(label, () => showView(view));
    tab.setAttribute("role", "tab");
    tab.title = title;
    tab.dataset.view = view;
    previewTabs.append(tab);
  }

  const banner = element("button", "problem-banner");
  banner.type = "button";
  banner.hidden = true;
  const bannerHeading = document.createElement("strong");
  const bannerText = document.createElement("span");
  banner.append(bannerHeading, bannerText);
  banner.addEventListener("click", () => flows.bannerClicked());
  previewHeader.after(banner);

  function showView(name: PreviewView): void {
    previewPane.dataset.mode = name;
    for (const tab of previewTabs.querySelectorAll<HTMLElement>("[data-view]")) {
      tab.setAttribute("aria-selected", String(tab.dataset.view === name));
    }
    // The dock stays under either view.
    for (const part of previewPane.querySelectorAll<HTMLElement>("[data-view]")) {
      if (previewTabs.contains(part) || dock.contains(part)) continue;
      part.hidden = part.dataset.view !== name;
    }
    pdf.show(name === "pdf");
  }
  showView("svg");

  // ---- Sidebar: the file list, its edges and folds

  const fileList = new FileList({
    body: find(".pane-body", filesPane),
    title: find(".pane-title", filesPane),
    onOpen: (file) => void flows.open(file.path),
    onOpenFolder: () => void flows.run(studio.openFolder()),
    onNewScore: () => showTemplates(),
  });
  const sidebar = new Sidebar({ studio: grid, sidebar: sidebarPane, agents: pane("agents") });

  const full = element("button", "preview-full");
  full.type = "button";
  full.textContent = "⤢";
  full.addEventListener("click", () => showPreviewFull(!previewFull()));
  previewActions.append(full);

  function previewFull(): boolean {
    return grid.hasAttribute("data-preview-full");
  }

  function showPreviewFull(on: boolean): void {
    if (on) dropFocusIn(editorPane, sidebarPane);
    grid.toggleAttribute("data-preview-full", on);
    const { label, title } = fullWidthLabels(on, navigator.platform);
    full.setAttribute("aria-pressed", String(on));
    full.setAttribute("aria-label", label);
    full.title = title;
  }
  showPreviewFull(false);

  const workspace = new WorkspaceSwitch({
    studio: grid,
    tabs: find(".workspace-switch", sidebarPane),
    panes: { scores: [filesPane, editorPane, previewPane], stems: [pane("separations"), pane("stems")] },
  });

  // ---- New Score and Open Folder in the files header, and the template menu

  const filesActions = find(".pane-header > .pane-actions", filesPane);
  const newScore = button("New", () => showTemplates());
  newScore.title = "New Score from a template";
  const openFolder = button("Open", () => void flows.run(studio.openFolder()));
  openFolder.title = "Open Folder";
  filesActions.append(newScore, openFolder);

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
    .catch((failure) => flows.report(failure));

  function showTemplates(): void {
    workspace.show("scores");
    // The menu lives in the sidebar, which must be drawn for it to be seen.
    if (previewFull()) showPreviewFull(false);
    if (!sidebar.shown) sidebar.setShown(true);
    menu.hidden = false;
    (menu.querySelector<HTMLElement>('[role="menuitem"]') ?? menu).focus();
  }

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !menu.hidden) {
      event.preventDefault();
      menu.hidden = true;
    }
  });

  // ---- The flows, and what reaches the page from the native side

  const view: PageView = {
    status: (text) => {
      message.textContent = text;
    },
    showScores: () => workspace.show("scores"),
    showSource: () => {
      welcome.hide();
      host.hidden = false;
    },
    marks: (marks) => {
      editorTitle.textContent = marks.title;
      editorPane.dataset.file = marks.file;
      editorPane.dataset.dirty = String(marks.dirty);
      document.title = marks.windowTitle;
    },
    compileButton: ({ state, text, tone, title }) => {
      compile.dataset.state = state;
      compile.dataset.tone = tone;
      compile.textContent = text;
      if (title) compile.title = title;
      else compile.removeAttribute("title");
      compile.hidden = false;
    },
    banner: (content) => {
      if (!content) {
        banner.hidden = true;
        return;
      }
      banner.dataset.tone = content.tone;
      bannerHeading.textContent = content.heading;
      bannerText.textContent = content.text;
      if (content.title) banner.title = content.title;
      else banner.removeAttribute("title");
      banner.hidden = false;
    },
    openSetup: () => welcome.openSetup(),
  };
  flows = new Flows({
    studio,
    editor,
    files: fileList,
    store: diagnostics,
    followers: [preview, pdf],
    view,
  });

  // The menu items the native side leaves to the page; any other id changes nothing.
  const commands: Record<string, () => void> = {
    "new-score": () => showTemplates(),
    "open-file": () => void flows.run(studio.openFile()),
    "open-folder": () => void flows.run(studio.openFolder()),
    save: () => void flows.save(false),
    "save-all": () => void flows.save(true),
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

  studio.onCompile((event) => flows.compiled(event));
  studio.onFilesChanged((changes) => void flows.filesChanged(changes));
  studio.onCommand((id) => {
    if (Object.hasOwn(commands, id)) commands[id]();
  });
  studio.onOpenRecent((path) => flows.openRecent(path).catch((failure) => flows.report(failure)));
  studio.onOpened((opened) => void flows.run(Promise.resolve(opened)));

  welcome.show(false);
  welcome.check(true).catch((failure) => flows.report(failure));
  // A folder the native side already has open (the self-check prepares one).
  studio
    .listFolder()
    .then((listing) => {
      if (listing) fileList.show(listing);
    })
    .catch((failure) => flows.report(failure));
}
