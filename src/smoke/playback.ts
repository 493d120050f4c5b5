// Step 9b, playback, and the Add MIDI check of step 10: the transport, the marks on the pages, the
// Visual view in its places and styles, the Parts fold, the start mark and Export MIDI.
import type { Checks } from "./checks";
import { linksTo, noteLinks, targetsIn } from "./links";
import { disk, invoke, log, menu } from "./native";
import { $, $$, editorLines, isShown, pane, statusMessage, text } from "./page";
import type { LiveFindings, PlaybackFindings } from "./report";

const ENGRAVING_MS = 30_000;

const transport = () => $(".transport");
const playButton = () => $(".transport-play") as HTMLButtonElement | null;
const stopButton = () => $('.transport button[aria-label="Stop"]');
const transportText = (name: string) => text($(`.transport-${name}`)).trim();
const canvas = () => $(".piano-canvas");
const editorMode = () => pane("editor")?.dataset.mode;
const size = (element: Element | null) => {
  const box = element?.getBoundingClientRect();
  return box && box.width > 0 && box.height > 0 ? `${Math.round(box.width)}×${Math.round(box.height)}` : undefined;
};

/** Picks a value in a select as a user would. */
function choose(select: Element | null, value: string): void {
  if (!(select instanceof HTMLSelectElement)) return;
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

function press(element: Element | null, key: string): void {
  element?.dispatchEvent(new KeyboardEvent("keydown", { key, code: key, bubbles: true, cancelable: true }));
}

function playedNotes(): number {
  return $$(".preview-page a.playing").length;
}

/** Rows of music on a page are further apart than this, in pixels; notes of one row are closer. */
const ROW = 60;

/**
 * The note that is read last: on the last page, in its lowest row, the rightmost. LilyPond writes the
 * links of a page in no musical order, so the last link in the document may be any note.
 */
export function lastInReading(links: readonly Element[]): Element | undefined {
  const pages = $$(".preview-page");
  const placed = links.map((link) => {
    const box = link.getBoundingClientRect();
    const page = pages.findIndex((p) => p.contains(link));
    return { link, page, middle: (box.top + box.bottom) / 2, left: box.left };
  });
  const lastPage = Math.max(...placed.map((p) => p.page));
  const onPage = placed.filter((p) => p.page === lastPage);
  const lowest = Math.max(...onPage.map((p) => p.middle));
  const row = onPage.filter((p) => p.middle > lowest - ROW);
  return row.sort((a, b) => b.left - a.left)[0]?.link;
}

async function keptSetup(score: string): Promise<unknown> {
  return invoke("playback_setup", { rootFile: score });
}

/** Step 9b: the score changed on disk has \midi, so it plays. */
export async function playback(checks: Checks, score: string, inFolder: (name: string) => string): Promise<PlaybackFindings> {
  const found: PlaybackFindings = {};
  found.length = await checks.until(
    "the MIDI to load",
    () => (playButton() && !playButton()?.disabled ? transportText("time") : undefined),
    ENGRAVING_MS,
  );

  playButton()?.click();
  found.playing = await checks.until("the music to play past one second", () => {
    const time = transportText("time");
    return transport()?.dataset.state === "playing" && time !== "" && !time.startsWith("0:00") ? time : undefined;
  });
  // The set-up installs a SoundFont, so the music must come out of its synthesizer, and be heard.
  const sound = transport()?.dataset.sound;
  log("info", `the music sounds through: ${sound ?? "nothing"}`);
  if (sound !== "soundfont") checks.problem(`the music played through ${sound ?? "nothing"}, not the SoundFont synthesizer`);
  else await checks.until("the SoundFont synthesizer to be heard", () => transport()?.dataset.heard === "true");
  playButton()?.click();
  found.paused = await checks.until("the notes marked while paused", () =>
    playedNotes() > 0 && isShown($(".playhead")) ? { notes: playedNotes(), bar: transportText("bar") } : undefined,
  );

  // The Visual view over the editor, in both styles and over the whole window.
  $(".transport-piano")?.click();
  found.piano = await checks.until("the piano view over the editor", () => {
    const shown =
      editorMode() === "piano" &&
      !isShown($(".monaco-host")) &&
      (canvas()?.getBoundingClientRect().width ?? 0) > 0 &&
      !isShown($(".piano-empty")) &&
      $(".transport-piano")?.getAttribute("aria-pressed") === "true";
    return shown ? size(canvas()) : undefined;
  });
  choose($(".piano-style"), "karaoke");
  found.karaoke = await checks.until("the karaoke style", () =>
    !isShown($(".piano-range")) && isShown(canvas()) ? (canvas()?.getAttribute("aria-label") ?? "") : undefined,
  );
  $(".karaoke-full-button")?.click();
  found.karaokeFull = await checks.until("karaoke over the whole window", () => {
    const stage = canvas()?.parentElement;
    const width = stage?.getBoundingClientRect().width ?? 0;
    const full = stage?.classList.contains("karaoke-full") && Math.round(width) === window.innerWidth && isShown($(".karaoke-play"));
    return full ? size(stage ?? null) : undefined;
  });
  press(canvas()?.parentElement ?? null, "Escape");
  await checks.until("karaoke back in its pane", () => canvas()?.parentElement?.classList.contains("karaoke-full") === false);
  choose($(".piano-style"), "keys");
  await checks.until("the keyboard again", () => isShown($(".piano-range")) && isShown(canvas()));

  // Below the score, with a track hidden and shown again.
  choose($(".piano-place"), "score");
  found.pianoBelow = await checks.until("the piano view below the score", () =>
    isShown($(".piano-dock")) && editorMode() === "source" && isShown($(".monaco-host")) ? size(canvas()) : undefined,
  );
  $(".piano-tracks-button")?.click();
  const boxes = await checks.until("the tracks to choose from", () => {
    const found = $$('.piano-tracks input[type="checkbox"]');
    return isShown($(".piano-tracks")) && found.length > 0 ? found : undefined;
  });
  boxes?.[0]?.click();
  found.pianoTracks = await checks.until("the hidden track's notes to go", () =>
    isShown($(".piano-empty")) ? text($(".piano-empty")).trim() : undefined,
  );
  $$('.piano-tracks input[type="checkbox"]')[0]?.click();
  await checks.until("the track's notes again", () => !isShown($(".piano-empty")) && isShown(canvas()));
  choose($(".piano-place"), "source");
  await checks.until("the piano view over the editor again", () => editorMode() === "piano" && !isShown($(".piano-dock")));
  $('.editor-tabs button[data-view="source"]')?.click();
  await checks.until("the source again", () => editorMode() === "source" && isShown($(".monaco-host")));

  stopButton()?.click();
  found.stopped = await checks.until("the marks to clear on stop", () =>
    playedNotes() === 0 && !$(".playhead") && transport()?.dataset.state === "stopped" ? "stopped" : undefined,
  );

  // The Parts fold: mute the part, give it a flute, start at bar 2.
  $(".transport-parts")?.click();
  found.parts = await checks.until("the Parts fold with its part", () => {
    const selects = $$(".playback-setup .part select");
    return isShown($(".playback-setup")) && selects.length === 1 ? text(selects[0].querySelector("option")).trim() : undefined;
  });
  $(".playback-setup .part-mute")?.click();
  choose($(".playback-setup .part select"), "73");
  const last = lastInReading(noteLinks());
  if (last) {
    const box = last.getBoundingClientRect();
    last.dispatchEvent(
      new MouseEvent("contextmenu", {
        bubbles: true,
        cancelable: true,
        view: window,
        button: 2,
        clientX: box.left + box.width / 2,
        clientY: box.top + box.height / 2,
      }),
    );
  } else {
    checks.problem("no note link to start playback from");
  }
  found.menu = await checks.until("the pages' menu", () => {
    const items = $$(".preview-menu button").map((item) => text(item).trim());
    return items.length > 1 ? items : undefined;
  });
  $$(".preview-menu button")[1]?.click();
  found.mark = await checks.until("the start mark on the pages", () =>
    isShown($(".start-mark")) && isShown($(".transport-mark")) ? transportText("mark") : undefined,
  );
  playButton()?.click();
  found.fromMark = await checks.until("the music to start at bar 2", () =>
    transport()?.dataset.state === "playing" && transportText("bar") === "bar 2" ? transportText("bar") : undefined,
  );
  stopButton()?.click();
  found.kept = await checks.until("the setup to be kept", async () => {
    const setup = (await keptSetup(score)) as { startBar?: unknown; parts?: Record<string, unknown> } | null;
    const parts = JSON.stringify(Object.values(setup?.parts ?? {}));
    return setup?.startBar === 2 && parts === JSON.stringify([{ muted: true, program: 73 }]) ? setup : undefined;
    // A write on the native side and a call per try: slow on a loaded machine.
  }, ENGRAVING_MS);

  await menu("export-midi");
  found.exportedMidi = await checks.until(
    "Export MIDI to report",
    () => (statusMessage().startsWith("Exported smoke.mid") ? statusMessage() : undefined),
    ENGRAVING_MS,
  );
  // The only part is muted and left out: the conductor track alone stays.
  const midi = await disk.read(inFolder("smoke.mid"));
  if (!midi?.startsWith("MThd") || midi.split("MTrk").length - 1 !== 1) {
    checks.problem("Export MIDI did not write smoke.mid with its conductor track alone, the muted part left out");
  }

  $(".playback-setup .part-reset")?.click();
  $(".transport-parts")?.click();
  found.reset = await checks.until("the setup to be cleared", async () =>
    !isShown($(".playback-setup")) && (await keptSetup(score)) === null && !isShown($(".start-mark")),
  );
  return found;
}

/** The Add MIDI check of step 10: the typed score has no \midi until the transport adds it. */
export async function addMidi(checks: Checks, live: LiveFindings): Promise<void> {
  const add = () => $(".transport-add");
  live.addMidi = await checks.until("Add MIDI in the transport", () =>
    isShown(add()) && playButton()?.disabled ? text(add()).trim() : undefined,
  );
  add()?.click();
  live.midiAdded = await checks.until(
    "the MIDI of the added \\midi block",
    () => {
      const ready =
        editorLines().includes("\\midi { }") &&
        !isShown(add()) &&
        playButton()?.disabled === false &&
        linksTo(targetsIn("smoke.ly", 3)) === 8;
      return ready ? transportText("time") : undefined;
    },
    ENGRAVING_MS,
  );
}
