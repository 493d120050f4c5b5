// The self-check's run through the window, one step after the other. Every wait polls; a wait that
// times out or a check that fails adds its problem and the run goes on.
import { agentsStep } from "./agents";
import type { Checks } from "./checks";
import { linkHref } from "../../common/web/preview";
import { linksTo, noteLinks, targetsIn } from "./links";
import { disk, invoke, menu, smokeFolder } from "./native";
import { addMidi, playback } from "./playback";
import { separationStep, workspacesStep } from "./stems";
import {
  $,
  $$,
  buttonLabelled,
  clickFile,
  clickTab,
  command,
  compileText,
  compileTone,
  currentLine,
  editorDirty,
  editorFocused,
  editorLines,
  fileRow,
  fileRows,
  isShown,
  mouse,
  pane,
  pointer,
  previewPages,
  previewView,
  rowDirty,
  statusMessage,
  text,
  textBesideButtons,
  tokenSpans,
  type,
} from "./page";
import type {
  CompileFindings,
  ExternalFindings,
  FifoFindings,
  Findings,
  FloodFindings,
  LiveFindings,
  ProblemFindings,
  PaneBox,
  StemFindings,
  SwitchingFindings,
} from "./report";

const ENGRAVING_MS = 30_000;
const SCORE_FILES = ["second.ly", "smoke.ly", "parts/melody.ily"];
const CHANGED_ON_DISK = '\\version "2.24.0"\n\\score { { c4 d e g a b a g } \\layout { } \\midi { } }\n';
const CHANGED_WHILE_EDITED = '\\version "2.24.0"\n{ c4 d e a }\n';
const TYPED_OVER = '\\version "2.24.0"\n{ c4 d e f g a b c }\n';
const FLOOD_WARNINGS = 100_000;
const FLOOD = `\\version "2.24.0"\n#(do ((i 0 (1+ i))) ((= i ${FLOOD_WARNINGS})) (ly:input-warning (*location*) "flood ~a" i))\n{ c4 d e f g a b c }\n`;

const PLACELESS = '\\version "2.24.0"\n#(ly:warning "a smoke warning without a place")\n{ c4 d e f g a b c }\n';
const UNBOUND = '\\version "2.24.0"\n{ c4 #(display smokeUnbound) d e f g a b c }\n';
const SAVED_WITH_ERRORS = '\\version "2.24.0"\n{ c4 \\nosuch d }\n';
// LilyPond stops before it reads the include, which holds the \midi block.
const FAILS_BEFORE_ITS_MIDI = '\\version "2.24.0"\n#(ly:error "the smoke score stops here")\n\\include "parts/melody.ily"\n';
const MELODY_WITH_MIDI = "\\score { { g1 } \\layout { } \\midi { } }\n";

const round = Math.round;

export async function runSteps(checks: Checks): Promise<Findings> {
  const { folder, score, song } = await smokeFolder();
  const inFolder = (name: string) => `${folder}/${name}`;
  const found: Findings = {};

  // 1. Layout
  found.title = document.title;
  if (!document.title.endsWith("Stavel Studio")) checks.problem(`title is ${JSON.stringify(document.title)}`);
  const bridge = (window as unknown as { studio?: unknown }).studio;
  found.studio = typeof bridge === "object" && bridge !== null;
  if (!found.studio) checks.problem("the bridge window.studio is missing");
  found.panes = [];
  let previous: DOMRect | undefined;
  for (const name of ["files", "editor", "preview"]) {
    const element = pane(name);
    if (!element) {
      checks.problem(`pane ${name} is missing`);
      found.panes.push(null);
      continue;
    }
    const box = element.getBoundingClientRect();
    const entry: PaneBox = { name, left: round(box.left), width: round(box.width), height: round(box.height) };
    found.panes.push(entry);
    if (box.width < 100 || box.height < 100) checks.problem(`pane ${name} is ${entry.width}×${entry.height}`);
    if (previous && !(box.left > previous.left)) checks.problem(`pane ${name} is not right of the one before`);
    previous = box;
  }

  // 2. Workspaces
  found.workspaces = workspacesStep(checks);

  // 3. Welcome
  const looked = await checks.until("the welcome screen to look for LilyPond", () => {
    const welcome = $("[data-welcome]");
    const box = welcome && $(".welcome-lilypond", welcome);
    const state = box?.dataset.state;
    if (!welcome || !isShown(welcome) || !box || !state || state === "checking") return undefined;
    return { lilypond: textBesideButtons(box).trim(), state };
  });
  const setup = document.querySelector("dialog.setup");
  if (setup instanceof HTMLDialogElement && setup.open) setup.close();
  const sample = $('[data-welcome] [data-action="sample"]') !== null;
  if (!sample) checks.problem("the welcome screen has no sample button");
  found.welcome = { sample, lilypond: looked?.lilypond, state: looked?.state };

  // 4. File list
  found.listed = await checks.until("the file list", () => {
    const names = fileRows().map((row) => row.dataset.relative ?? "");
    return names.length > 0 ? names : undefined;
  });
  if (found.listed && JSON.stringify(found.listed) !== JSON.stringify(SCORE_FILES)) {
    checks.problem(`the file list is ${JSON.stringify(found.listed)}`);
  }

  // 5. Open
  clickFile("smoke.ly");
  found.monaco = await checks.until("Monaco to show smoke.ly", () => editorLines().includes("c4 d e f"));
  found.openedPages = await checks.until(
    "the preview of the score just opened",
    () => previewPages().length,
    ENGRAVING_MS,
  );

  // 6. Highlighting
  found.colours = await checks.until("LilyPond highlighting", () => {
    const spans = tokenSpans();
    const colour = (token: string) => {
      const span = spans.find((candidate) => text(candidate).trim() === token);
      return span ? getComputedStyle(span).color : "";
    };
    const colours = { brace: colour("{"), string: colour('"2.24.0"'), duration: colour("4") };
    const { brace, string, duration } = colours;
    if (!brace || !string || !duration || new Set([brace, string, duration]).size !== 3) return undefined;
    return colours;
  });

  // 7. Edit and save
  type("% smoke ");
  await checks.until("the unsaved marker", () => rowDirty(fileRow("smoke.ly")) && editorDirty() === "true");
  await menu("save");
  await checks.until(
    "the marker to clear",
    () => !fileRows().some((row) => rowDirty(row)) && editorDirty() !== "true",
  );
  found.saved = await disk.read(score);
  if (!found.saved?.includes("% smoke ")) checks.problem(`the saved file is ${JSON.stringify(found.saved)}`);

  // 7a
  found.fifo = await fifoReads(checks, inFolder("x.ly"), score);

  // 8. Compile
  const compile: CompileFindings = {};
  found.compile = compile;
  compile.firstTone = await checks.until(
    "the compile status",
    () => {
      const tone = compileTone();
      return tone && tone !== "busy" ? tone : undefined;
    },
    ENGRAVING_MS,
  );
  const skipped = compile.firstTone === "error" && compileText().includes("not installed");
  if (skipped) compile.skipped = "lilypond is not installed";
  else await engraving(checks, compile, folder, inFolder);

  // 9. Changed on disk
  const external: ExternalFindings = {};
  compile.external = external;
  const statusBefore = compileText();
  await disk.write(score, CHANGED_ON_DISK);
  external.reloaded = await checks.until("the editor to reload the file changed on disk", () =>
    editorLines().includes("c4 d e g") && editorDirty() !== "true" ? statusMessage() : undefined,
  );
  // 9a
  if (!skipped) {
    external.compile = await checks.until(
      "the score to compile after the change on disk",
      () => {
        const status = compileText();
        return compileTone() === "ok" && status !== statusBefore ? status : undefined;
      },
      ENGRAVING_MS,
    );
    // 9b
    external.playback = await playback(checks, score, inFolder);
  }
  // 9c
  type("% mine ");
  await checks.until("the unsaved marker before the second change", () => editorDirty() === "true");
  await disk.write(score, CHANGED_WHILE_EDITED);
  external.kept = await checks.until("the unsaved edits to be kept", () => {
    const message = statusMessage();
    const kept = message.includes("changes are kept") && editorLines().includes("% mine") && editorDirty() === "true";
    return kept ? message : undefined;
  });

  if (!skipped) {
    compile.live = await livePreview(checks, score);
    found.switching = await switching(checks);
    compile.flood = await flood(checks);
    compile.problems = await problems(checks, score, inFolder);
  }

  // 12. Sidebar
  const splitter = $(".splitter-columns");
  const sidebar = pane("sidebar");
  if (!splitter || !sidebar) throw new Error("no sidebar or column splitter");
  const edge = splitter.getBoundingClientRect();
  mouse(splitter, "dblclick", edge.left + edge.width / 2, edge.top + 50);
  const before = sidebar.getBoundingClientRect().width;
  const from = splitter.getBoundingClientRect();
  const x = from.left + 3;
  const y = from.top + 50;
  pointer(splitter, "pointerdown", x, y);
  pointer(splitter, "pointermove", x + 80, y);
  pointer(splitter, "pointerup", x + 80, y);
  const after = sidebar.getBoundingClientRect().width;
  found.sidebar = { width: { before: round(before), after: round(after) } };
  if (round(after - before) !== 80) {
    checks.problem(`dragging the sidebar's edge by 80 px changed its width from ${round(before)} to ${round(after)}`);
  }

  // 13. Agents
  await agentsStep(checks, found.sidebar);

  // 14. Separation of the song, only with one
  if (song) found.separation = await separationStep(checks, song);

  found.stems = await separation(checks, folder);
  return found;
}

/** Step 14: a separation with the stand-in tool, then one left running for the exit to end. */
async function separation(checks: Checks, folder: string): Promise<StemFindings> {
  const status = await invoke<{ root?: unknown; uv?: unknown; problem?: string }>("separation_status");
  if (!status.root || !status.uv) return { skipped: status.problem ?? "the separation tools are missing" };
  const input = `${folder}/Song.wav`;
  await disk.write(input, "a stand-in song\n");
  const found: StemFindings = {};
  const stems = await invoke<string>("separate", { request: { input, model: "fake-4stem", format: "wav" } });
  // x.wav and long.wav were planted beside the stems.
  const planted = ["x.wav", "long.wav"];
  found.written = (await disk.list(stems)).filter((name) => name.endsWith(".wav") && !planted.includes(name)).length;
  if (found.written !== 4) checks.problem(`the separation wrote ${found.written} stems`);
  await servedBesideStems(checks, found, stems);
  // Left running: the application's exit must end it with its child (smoke_test.sh checks).
  invoke("separate", { request: { input, model: "fake-hang", format: "wav" } }).catch(() => undefined);
  found.running = await checks.until("a second separation to run", async () => {
    const now = await invoke<{ running: boolean }>("separation_status");
    return (now.running && (await disk.read(`${folder}/rendlo-hang.started`)) !== null) || undefined;
  });
  return found;
}

/**
 * Step 7a: reads of a FIFO never wait for a writer; each is refused at once with one sentence, so
 * that the file threads stay free and the score still saves.
 */
async function fifoReads(checks: Checks, fifo: string, score: string): Promise<FifoFindings> {
  const found: FifoFindings = {};
  const sentence = `${fifo} is not a regular file.`;
  const reads = Array.from({ length: 20 }, () =>
    invoke<string>("read_file", { file: fifo }).then(
      () => "read",
      (failure: unknown) => (String(failure).includes(sentence) ? sentence : String(failure)),
    ),
  );
  const answers = await Promise.race([
    Promise.all(reads),
    new Promise<string[]>((resolve) => setTimeout(() => resolve(["no answer in 10 s"]), 10_000)),
  ]);
  found.refused = [...new Set(answers)].join(" | ");
  if (answers.length !== 20 || found.refused !== sentence) checks.problem(`reads of x.ly gave ${found.refused}`);
  type("% after the FIFO ");
  await checks.until("the unsaved marker after the FIFO", () => editorDirty() === "true");
  await menu("save");
  await checks.until("the marker to clear after the FIFO", () => editorDirty() !== "true");
  found.saved = (await disk.read(score))?.includes("% after the FIFO ") ?? false;
  if (!found.saved) checks.problem("the score was not saved after the reads of x.ly");
  return found;
}

/**
 * Neither the asset scheme nor the players' server waits on a FIFO or reads a long file whole on the
 * window's thread: the FIFO is refused at once, the first bytes of 20 GiB come at once, and the window
 * answers after both. The findings are the scheme's; the server must answer the same.
 */
async function servedBesideStems(checks: Checks, found: StemFindings, stems: string): Promise<void> {
  const studio = (window as unknown as { studio: { stemUrl(path: string): string } }).studio;
  const within = <T>(ms: number, work: Promise<T>) =>
    Promise.race([work, new Promise<string>((resolve) => setTimeout(() => resolve(`no answer in ${ms} ms`), ms))]);
  const ways: [string, (name: string) => string][] = [
    ["", (name) => `stavel-asset://localhost${encodeURI(`${stems}/${name}`)}`],
    [" by the players' server", (name) => studio.stemUrl(`${stems}/${name}`)],
  ];
  for (const [by, url] of ways) {
    const fifo = await within(
      10_000,
      fetch(url("x.wav")).then(
        // The server turns a FIFO away with a status at once; the scheme fails the load.
        (response) => (response.status === 404 ? "refused" : `answered ${response.status}`),
        () => "refused",
      ),
    );
    if (fifo !== "refused") checks.problem(`the FIFO beside the stems was ${fifo}${by}`);
    const controller = new AbortController();
    const long = await within(
      10_000,
      fetch(url("long.wav"), { signal: controller.signal })
        .then(async (response) => {
          const first = await response.body?.getReader().read();
          controller.abort();
          return `${response.status}, ${first?.value?.length ? "the first bytes came" : "no bytes"}`;
        })
        .catch((failure: unknown) => `failed: ${String(failure)}`),
    );
    if (long !== "200, the first bytes came") checks.problem(`the 20 GiB file was served as ${long}${by}`);
    if (!by) Object.assign(found, { fifo, long });
  }
  const status = await within(10_000, invoke<{ running: boolean }>("separation_status"));
  if (typeof status === "string") checks.problem(`after them the window gave ${status}`);
}

/** Steps 8a to 8e, which need LilyPond. */
async function engraving(
  checks: Checks,
  compile: CompileFindings,
  folder: string,
  inFolder: (name: string) => string,
): Promise<void> {
  // 8a
  compile.pages = await checks.until("the preview pages", () => previewPages().length);

  // 8b: the note d
  const noteD = noteLinks().find((link) => targetsIn("smoke.ly", 2, 5).test(linkHref(link)));
  if (noteD) mouse(noteD, "click");
  else checks.problem("no link to the note d in the preview");
  compile.revealed = await checks.until("the cursor on the line of the clicked note", () => {
    const line = editorFocused() ? currentLine() : undefined;
    return line?.includes("c4 d e f") ? line : undefined;
  });

  // 8c
  clickTab("pdf");
  compile.pdfPages = await checks.until(
    "the PDF pages",
    () => {
      const canvases = $$("canvas.pdf-page");
      const drawn = canvases.some((canvas) => canvas.getBoundingClientRect().width > 0);
      return drawn && !isShown(previewView("svg")) ? canvases.length : undefined;
    },
    ENGRAVING_MS,
  );

  // 8d
  // second.pdf is the link planted beside second.ly.
  const early = (await disk.list(folder)).filter((name) => name.endsWith(".pdf") && name !== "second.pdf");
  if (early.length > 0) checks.problem(`a PDF was written before Export PDF: ${early.join(", ")}`);
  buttonLabelled(pane("preview"), "Export PDF")?.click();
  compile.exported = await checks.until(
    "Export PDF to report",
    () => {
      const message = statusMessage();
      return message.startsWith("Exported") ? message : undefined;
    },
    ENGRAVING_MS,
  );
  const pdf = await disk.read(inFolder("smoke.pdf"));
  if (!pdf?.startsWith("%PDF-")) checks.problem("Export PDF did not write smoke.pdf next to the score");

  // 8e
  clickTab("svg");
  type("\n");
  type("\\stacato ");
  await menu("save");
  compile.errorTone = await checks.until(
    "an error status",
    () => (compileTone() === "error" ? "error" : undefined),
    ENGRAVING_MS,
  );
  compile.squiggle = await checks.until(
    "an error marker in the editor",
    () => $$(".monaco-editor .squiggly-error").length,
  );
  compile.status = compileText();
  compile.banner = await checks.until("the problem explained above the score", () => {
    const banner = $(".problem-banner");
    const said = text(banner).trim();
    return isShown(banner) && said.includes("is not a LilyPond command") ? said : undefined;
  });
}

/** Step 10: the preview follows unsaved text while live preview is on, and the saved file while off. */
async function livePreview(checks: Checks, score: string): Promise<LiveFindings> {
  const live: LiveFindings = {};
  const notes = (count: number) => () => (linksTo(targetsIn("smoke.ly", 2)) === count ? count : undefined);
  live.button = text($(".status-live")).trim();
  command("a", 65);
  type(TYPED_OVER);
  live.unsaved = await checks.until(
    "the unsaved notes in the preview",
    () => (editorDirty() === "true" ? notes(8)() : undefined),
    ENGRAVING_MS,
  );
  const onDisk = await disk.read(score);
  if (onDisk !== CHANGED_WHILE_EDITED) checks.problem(`live preview wrote the file: ${JSON.stringify(onDisk)}`);
  $(".status-live")?.click();
  live.off = await checks.until("the saved notes after switching live preview off", notes(4), ENGRAVING_MS);
  $(".status-live")?.click();
  live.on = await checks.until("the unsaved notes after switching it on again", notes(8), ENGRAVING_MS);
  await addMidi(checks, live);
  return live;
}

/**
 * Step 11a: a score that prints a hundred thousand warnings. The page gets the first few hundred and
 * the exact counts, says how many more there are, and goes on answering: typing the notes back
 * brings their preview back.
 */
async function flood(checks: Checks): Promise<FloodFindings> {
  const found: FloodFindings = {};
  command("a", 65);
  type(FLOOD);
  found.status = await checks.until(
    "the count of the flood of warnings",
    () => {
      const status = compileText();
      return status.includes(`${FLOOD_WARNINGS} warnings`) ? status : undefined;
    },
    ENGRAVING_MS,
  );
  found.more = await checks.until("the line saying how many more warnings there are", () => {
    const more = $(".problem-banner .problem-more");
    const said = more && isShown(more) ? text(more).trim() : "";
    return said.includes("more are not listed") ? said : undefined;
  });
  found.marked = await checks.until("warning markers in the editor", () => $$(".monaco-editor .squiggly-warning").length > 0);
  command("a", 65);
  type(TYPED_OVER);
  found.back = await checks.until(
    "the notes again after the flood",
    () => (compileTone() === "ok" && linksTo(targetsIn("smoke.ly", 2)) === 8 ? compileText() : undefined),
    ENGRAVING_MS,
  );
  return found;
}

/**
 * Step 11b: what the window says about problems. The banner names no line for a warning LilyPond
 * placed nowhere and keeps a Scheme error's second line; Export PDF of a saved score with errors
 * says the saved text has them while the preview of the unsaved text is clean; Export MIDI of a
 * score that failed says so, though its \midi block is in an include. The editor and the files end
 * as they were.
 */
async function problems(checks: Checks, score: string, inFolder: (name: string) => string): Promise<ProblemFindings> {
  const found: ProblemFindings = {};
  const bannerText = () => {
    const banner = $(".problem-banner");
    return banner && isShown(banner) ? text($(".problem-text", banner)) : "";
  };
  command("a", 65);
  type(PLACELESS);
  found.placeless = await checks.until(
    "the banner for a warning without a place",
    () => (bannerText().includes("a smoke warning without a place") ? bannerText() : undefined),
    ENGRAVING_MS,
  );
  if (found.placeless?.startsWith("Line")) checks.problem(`the banner names a line: ${JSON.stringify(found.placeless)}`);
  command("a", 65);
  type(UNBOUND);
  found.scheme = await checks.until(
    "the banner for a Scheme error with its second line",
    () => (bannerText().includes("\nUnbound variable: smokeUnbound") ? bannerText() : undefined),
    ENGRAVING_MS,
  );
  command("a", 65);
  type(TYPED_OVER);
  await checks.until(
    "the clean notes again",
    () => compileTone() === "ok" && linksTo(targetsIn("smoke.ly", 2)) === 8,
    ENGRAVING_MS,
  );

  const kept = async (what: string) => {
    const before = statusMessage();
    await checks.until(what, () => statusMessage() !== before && statusMessage().includes("changes are kept"));
  };
  const saved = await disk.read(score);
  await disk.write(score, SAVED_WITH_ERRORS);
  await kept("the unsaved text kept over the saved errors");
  clickTab("pdf");
  buttonLabelled(pane("preview"), "Export PDF")?.click();
  found.savedErrors = await checks.until(
    "Export PDF refusing the saved errors",
    () => {
      const message = statusMessage();
      return message.includes("no PDF to export") ? { status: compileText(), tone: compileTone() ?? "", message } : undefined;
    },
    ENGRAVING_MS,
  );
  if (found.savedErrors && !found.savedErrors.message.includes("saved score has errors")) {
    checks.problem(`beside a clean preview Export PDF said ${JSON.stringify(found.savedErrors.message)}`);
  }
  clickTab("svg");
  await disk.write(score, saved ?? CHANGED_WHILE_EDITED);
  await kept("the unsaved text kept over the saved file again");

  const second = inFolder("second.ly");
  const melody = inFolder("parts/melody.ily");
  const [secondText, melodyText] = [await disk.read(second), await disk.read(melody)];
  await disk.write(melody, MELODY_WITH_MIDI);
  await disk.write(second, FAILS_BEFORE_ITS_MIDI);
  clickFile("second.ly");
  await checks.until(
    "second.ly failing",
    () => compileTone() === "error" && compileText().startsWith("second.ly"),
    ENGRAVING_MS,
  );
  await menu("export-midi");
  found.midi = await checks.until("Export MIDI to refuse", () => {
    const message = statusMessage();
    return message.startsWith("There is no MIDI to export") ? message : undefined;
  });
  if (found.midi?.includes("midi block")) checks.problem(`Export MIDI of a failed score said ${JSON.stringify(found.midi)}`);
  await disk.write(second, secondText ?? "");
  await disk.write(melody, melodyText ?? "");
  clickFile("smoke.ly");
  await checks.until(
    "the preview of smoke.ly after second.ly",
    () => compileTone() === "ok" && linksTo(targetsIn("smoke.ly", 2)) === 8,
    ENGRAVING_MS,
  );
  return found;
}

/** Step 11: the preview follows the file in the editor to its score. */
async function switching(checks: Checks): Promise<SwitchingFindings> {
  const switched: SwitchingFindings = {};
  const smoke = targetsIn("smoke.ly");
  const second = targetsIn("second.ly");
  const before = linksTo(smoke);

  clickFile("second.ly");
  switched.second = await checks.until(
    "the preview of second.ly",
    () => {
      const count = linksTo(second);
      return count > 0 && linksTo(smoke) === 0 ? count : undefined;
    },
    ENGRAVING_MS,
  );

  // Its PDF would go through a link planted beside it to a file outside.
  clickTab("pdf");
  buttonLabelled(pane("preview"), "Export PDF")?.click();
  switched.linkRefused = await checks.until(
    "Export PDF refusing the planted link",
    () => {
      const message = statusMessage();
      return message.includes("leads outside the open folder") ? message : undefined;
    },
    ENGRAVING_MS,
  );
  const planted = await disk.read(`${(await smokeFolder()).profile}/bashrc`);
  if (planted !== "not for the score\n") checks.problem("Export PDF wrote through the link beside second.ly");
  clickTab("svg");

  clickFile("parts/melody.ily");
  switched.include = await checks.until("the note for an include of no score", () => {
    const body = previewView("svg")?.querySelector(".pane-body");
    const said = text(body).trim();
    return previewPages().length === 0 && said.includes("not part of a score") ? said : undefined;
  });

  clickFile("smoke.ly");
  switched.back = await checks.until(
    "the preview of smoke.ly again",
    () => {
      const count = linksTo(smoke);
      return count === before && linksTo(second) === 0 ? count : undefined;
    },
    ENGRAVING_MS,
  );
  return switched;
}
