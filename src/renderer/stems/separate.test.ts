import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ListedSeparation, Opened, SeparationEvent, SeparationModel, SeparationStatus, TranscriptionEvent } from "../shell/bridge";
import { SeparateView, type SeparateStudio } from "./separate";
import {
  folderSong,
  folderTask,
  modelLabel,
  modelNote,
  modelStems,
  openedLabel,
  outputsOf,
  pastMeta,
  songOfDrop,
  stemTitle,
  transcribedStatus,
} from "./texts";
import { clock } from "../playback/media";

const model = (over: Partial<SeparationModel>): SeparationModel => ({
  id: "m",
  title: "Model",
  task: "stems",
  stems: ["vocals", "drums", "bass", "other"],
  description: "A model.",
  installed: true,
  size: 0,
  ...over,
});

const KARAOKE = model({ id: "kara", title: "Karaoke model (Vocals only)", task: "karaoke", stems: ["vocals", "instrumental"] });
const SIX = model({ id: "six", title: "BS-RoFormer, six stems", stems: ["vocals", "drums", "bass", "guitar", "piano", "other"], default: true });
const FOLDER = "/m/song (stems)";
const OUTPUTS = ["vocals", "drums", "bass"].map((stem) => ({ stem, path: `${FOLDER}/song - ${stem}.wav` }));

/** A hand-driven bridge: each command a mock, the events sent by the test. */
function fakeStudio() {
  const separationListeners: ((event: SeparationEvent) => void)[] = [];
  const transcriptionListeners = new Set<(event: TranscriptionEvent) => void>();
  let finishSeparation: { resolve: (folder: string) => void; reject: (failure: Error) => void } | undefined;
  const studio = {
    separationStatus: vi.fn(async (): Promise<SeparationStatus> => ({ running: false })),
    separationModels: vi.fn(async () => [KARAOKE, SIX]),
    separate: vi.fn(
      () =>
        new Promise<string>((resolve, reject) => {
          finishSeparation = { resolve, reject };
        }),
    ),
    cancelSeparation: vi.fn(async () => {
      finishSeparation?.reject(new Error("The separation was cancelled."));
      return true;
    }),
    mixStems: vi.fn(async (): Promise<string | undefined> => `${FOLDER}/song - mix.wav`),
    revealInFinder: vi.fn(async () => {}),
    separations: vi.fn(async (): Promise<ListedSeparation[]> => []),
    openSeparation: vi.fn(async (folder: string) => ({ folder, outputs: OUTPUTS })),
    chooseSeparation: vi.fn(async () => undefined),
    forgetSeparation: vi.fn(async () => {}),
    chooseSong: vi.fn(async (): Promise<string | undefined> => "/m/song.mp3"),
    newScoreForStem: vi.fn(async (_stem: string, name: string, _text: string): Promise<Opened> => ({
      listing: { folder: FOLDER, name: "song (stems)", files: [], truncated: false },
      file: `${FOLDER}/${name}.ly`,
    })),
    transcribeStem: vi.fn(async (): Promise<unknown> => ({ notes: [[0, 4, [43]]], key: { tonic: 7, mode: "major" }, bpm: 96, beatsPerBar: 4, bars: 4 })),
    stemUrl: (path: string) => `asset://${path}`,
    onSeparation: (listener: (event: SeparationEvent) => void) => {
      separationListeners.push(listener);
      return () => {};
    },
    onTranscription: (listener: (event: TranscriptionEvent) => void) => {
      transcriptionListeners.add(listener);
      return () => {
        transcriptionListeners.delete(listener);
      };
    },
  } satisfies SeparateStudio;
  return {
    studio,
    separation: (event: SeparationEvent) => separationListeners.forEach((l) => l(event)),
    transcription: (event: TranscriptionEvent) => transcriptionListeners.forEach((l) => l(event)),
    finish: (folder = FOLDER) => finishSeparation?.resolve(folder),
    fail: (message: string) => finishSeparation?.reject(new Error(message)),
    listening: () => transcriptionListeners.size,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A song separated before, and one whose folder has gone. */
const pastTwo = (now: number): ListedSeparation[] => [
  { folder: FOLDER, outputs: OUTPUTS, opened: now, exists: true },
  { folder: "/gone/Old (karaoke)", outputs: [], opened: now, exists: false },
];

function build(sidebar?: HTMLElement) {
  document.body.innerHTML =
    '<section data-pane="stems"><header class="pane-header"><span class="pane-actions"></span></header><div class="pane-body placeholder"></div></section>';
  const host = document.querySelector<HTMLElement>('[data-pane="stems"]')!;
  const fake = fakeStudio();
  const statuses: string[] = [];
  const scores: Opened[] = [];
  const view = new SeparateView({ host, studio: fake.studio, onStatus: (m) => statuses.push(m), onScore: (o) => scores.push(o), sidebar });
  const q = <E extends HTMLElement = HTMLElement>(selector: string) => host.querySelector<E>(selector)!;
  return { view, host, fake, statuses, scores, q, all: (selector: string) => [...host.querySelectorAll<HTMLElement>(selector)] };
}

type Built = ReturnType<typeof build>;

async function ready(b: Built, song = "/m/song.mp3") {
  b.view.activate();
  await settle();
  b.view.fileDrop({ kind: "drop", paths: [song] });
}

async function separated(b: Built) {
  await ready(b);
  b.q(".separate-run").click();
  await settle();
  b.fake.separation({ event: "done", folder: FOLDER, outputs: OUTPUTS.map(({ stem, path }) => [stem, path]), seconds: 75 });
  b.fake.finish();
  await settle();
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the view's texts", () => {
  it.each([
    [["/m/notes.txt", "/m/Song.MP3"], "/m/Song.MP3"],
    [["/m/folder"], undefined],
    [["/m/.mp3"], undefined],
    [["/m.flac/readme"], undefined],
    [[], undefined],
  ])("a drop of %j takes %s", (paths, song) => {
    expect(songOfDrop(paths)).toBe(song);
  });

  it("names models, their stems and their download", () => {
    expect(modelLabel(KARAOKE)).toBe("Vocals only");
    expect(modelLabel(SIX)).toBe("BS-RoFormer");
    expect(modelLabel(model({ title: "Demucs (fine-tuned)" }))).toBe("Demucs");
    expect(modelStems(SIX)).toBe("6 stems");
    expect(modelStems(KARAOKE)).toBe("vocals · instrumental");
    expect(modelNote(model({ installed: false, size: 1_234_000_000 }))).toBe("A model. Its first separation downloads 1.2 GB.");
  });

  it.each([
    ["/m/Song (stems)", [], "Song", "stems"],
    ["/m/Song (karaoke)/", [], "Song", "karaoke"],
    ["/m/Song", [{ stem: "instrumental", path: "/m/Song/i.wav" }], "Song", "karaoke"],
    ["/m/Song(stems)", [], "Song(stems)", "stems"],
  ])("the folder %s is the song %s of the group %s", (folder, outputs, song, task) => {
    expect(folderSong(folder)).toBe(song);
    expect(folderTask(folder, outputs)).toBe(task);
  });

  it("says when a separation was opened", () => {
    const now = new Date(2026, 5, 10, 9, 0).getTime();
    expect(openedLabel(new Date(2026, 5, 10, 0, 5).getTime(), now)).toBe("today");
    expect(openedLabel(new Date(2026, 5, 9, 23, 59).getTime(), now)).toBe("yesterday");
    const entry = { folder: FOLDER, outputs: OUTPUTS, opened: now, exists: true };
    expect(pastMeta(entry, now)).toBe("All instruments · 3 stems · today");
    expect(pastMeta({ ...entry, exists: false }, now)).toBe("Not found");
  });

  it("titles stems, reads both forms of outputs and writes the clock", () => {
    expect(stemTitle("vocals", "karaoke")).toEqual({ title: "Lead vocals", hint: "isolated voice" });
    expect(stemTitle("vocals", "stems")).toEqual({ title: "Vocals", hint: "isolated voice" });
    expect(stemTitle("kazoo", "stems")).toEqual({ title: "Kazoo" });
    expect(outputsOf([["bass", "/b.wav"], { stem: "drums", path: "/d.wav" }, 3, { stem: 1 }])).toEqual([
      { stem: "bass", path: "/b.wav" },
      { stem: "drums", path: "/d.wav" },
    ]);
    expect([clock(0), clock(59.9), clock(75), clock(3600)]).toEqual(["0:00", "0:59", "1:15", "60:00"]);
    expect(transcribedStatus("bass", 4, 95.6, ["  The tempo  drifts.. ", "low notes"])).toBe(
      "Transcribed the bass: 4 bars at ♩ = 96. The tempo drifts. low notes.",
    );
  });
});

describe("SeparateView", () => {
  it("builds the setup column and waits for a song and a model", async () => {
    const b = build();
    expect(b.q(".separate-drop strong").textContent).toBe("Drop a song here");
    expect(b.all(".separate-segments button").map((q) => q.getAttribute("aria-pressed"))).toEqual(["false", "true", "false"]);
    expect(b.q(".separate-run").textContent).toBe("Make karaoke");
    expect(b.q<HTMLButtonElement>(".separate-run").disabled).toBe(true);
    expect(b.q(".separate-models").textContent).toBe("Looking for the models…");
    expect(b.q(".separate-past-list").textContent).toBe("Songs you separate are kept here, to open again without separating.");
    await ready(b);
    // The default-marked model is chosen.
    expect(b.q<HTMLInputElement>('input[name="separate-model"]:checked').value).toBe("six");
    expect(b.all(".separate-model-group").map((g) => g.textContent)).toEqual(["Karaoke", "All instruments"]);
    expect(b.q(".separate-run").textContent).toBe("Separate instruments");
    expect(b.q<HTMLButtonElement>(".separate-run").disabled).toBe(false);
    expect(b.q(".separate-drop strong").textContent).toBe("song.mp3");
    expect(b.q(".separate-drop small").textContent).toBe("Drop another song, or click to choose");
    // The models are asked for once, the past separations at each showing.
    b.view.activate();
    await settle();
    expect(b.fake.studio.separationModels).toHaveBeenCalledTimes(1);
    expect(b.fake.studio.separations).toHaveBeenCalledTimes(2);
  });

  it("keeps the chosen model while listed, else takes the default one, and leaves out empty groups", async () => {
    const b = build();
    b.fake.studio.separationModels.mockResolvedValue([KARAOKE, model({ id: "plain" }), SIX]);
    b.view.activate();
    await settle();
    b.q<HTMLInputElement>('input[value="plain"]').click();
    expect(b.q(".separate-run").textContent).toBe("Separate instruments");
    b.fake.studio.separationModels.mockResolvedValue([KARAOKE, { ...KARAOKE, id: "kara2", default: true }]);
    b.q(".separate-problem button").click();
    await settle();
    expect(b.all(".separate-model-group").map((g) => g.textContent)).toEqual(["Karaoke"]);
    expect(b.q<HTMLInputElement>('input[name="separate-model"]:checked').value).toBe("kara2");
    expect(b.q(".separate-run").textContent).toBe("Make karaoke");
  });

  it("shows a problem with no models, and again after Check again fails", async () => {
    const b = build();
    b.fake.studio.separationStatus.mockResolvedValue({ running: false, problem: "uv is not installed." });
    b.view.activate();
    await settle();
    expect(b.q(".separate-problem").hidden).toBe(false);
    expect(b.q(".separate-problem span").textContent).toBe("uv is not installed.");
    expect(b.q(".separate-models").textContent).toBe("No models");
    b.fake.studio.separationStatus.mockResolvedValue({ running: false });
    b.fake.studio.separationModels.mockRejectedValue(new Error("The models could not be read."));
    b.q(".separate-problem button").click();
    await settle();
    expect(b.q(".separate-problem span").textContent).toBe("Separation could not start: The models could not be read.");
  });

  it("runs a separation with its progress, then shows the stems", async () => {
    const b = build();
    await ready(b);
    b.q(".separate-segments button").click();
    b.q(".separate-run").click();
    await settle();
    expect(b.fake.studio.separate).toHaveBeenCalledWith({ input: "/m/song.mp3", model: "six", overlap: 2, format: "wav" });
    expect(b.q(".separate-run").textContent).toBe("Cancel");
    expect(b.q(".separate-progress").hidden).toBe(false);
    expect(b.q(".separate-stage").textContent).toBe("Starting Python…");
    // While running the drop area neither lights up nor takes a song.
    expect(b.view.fileDrop({ kind: "enter", paths: ["/m/other.wav"] })).toBe(false);
    expect(b.q(".separate-drop").hasAttribute("data-hover")).toBe(false);
    expect(b.view.fileDrop({ kind: "drop", paths: ["/m/other.wav"] })).toBe(false);
    expect(b.q<HTMLButtonElement>(".separate-drop").disabled).toBe(true);

    b.fake.separation({ event: "progress", stage: "separate", value: 1.7 });
    expect(b.q(".separate-bar").style.width).toBe("100.0%");
    b.fake.separation({ event: "progress", stage: "separate", value: 1.7 });
    b.fake.separation({ event: "progress", stage: "polish" });
    expect(b.q(".separate-stage").textContent).toBe("polish");
    expect(b.q(".separate-bar").hasAttribute("data-moving")).toBe(true);
    expect(b.statuses).toEqual(["Stems: separating song.mp3 100%", "Stems: polish song.mp3"]);

    b.fake.separation({ event: "done", folder: FOLDER, outputs: OUTPUTS, seconds: 75 });
    b.fake.finish();
    await settle();
    expect(b.statuses.at(-1)).toBe("Separated song.mp3 in 1:15");
    expect(b.q(".separate-results-head strong").title).toBe(FOLDER);
    expect(b.q(".separate-meta").textContent).toBe("3 stems · WAV · separated in 1:15");
    expect(b.all(".separate-stem").map((row) => row.dataset.stem)).toEqual(["vocals", "drums", "bass"]);
    expect(b.q<HTMLAudioElement>('[data-stem="bass"] audio').getAttribute("src")).toBe(`asset://${FOLDER}/song - bass.wav`);
    expect(b.q(".separate-progress").hidden).toBe(true);
    expect(b.q(".separate-run").textContent).toBe("Separate instruments");
    expect(b.host.querySelector<HTMLButtonElement>(".pane-actions button")!.disabled).toBe(false);
  });

  it("cancels without an error line", async () => {
    const b = build();
    await ready(b);
    b.q(".separate-run").click();
    await settle();
    b.q(".separate-run").click();
    expect(b.q(".separate-stage").textContent).toBe("Cancelling…");
    b.fake.separation({ event: "error", message: "Cancelled.", cancelled: true });
    await settle();
    expect(b.q(".separate-error").hidden).toBe(true);
    expect(b.statuses.at(-1)).toBe("Stems: cancelled song.mp3");
    expect(b.q(".separate-run").textContent).toBe("Separate instruments");
  });

  it("shows a failed run in the error line and the status", async () => {
    const b = build();
    await ready(b);
    b.q(".separate-run").click();
    await settle();
    b.fake.separation({ event: "error", message: "The model could not be loaded." });
    expect(b.q(".separate-error").textContent).toBe("The model could not be loaded.");
    // The command's own rejection comes later and is the one shown.
    b.fake.fail("The tool failed: exit code 1.");
    await settle();
    expect(b.q(".separate-error").textContent).toBe("The tool failed: exit code 1.");
    expect(b.statuses.at(-1)).toBe("Stems: song.mp3 was not separated");
    expect(b.fake.studio.separationModels).toHaveBeenCalledTimes(2);
  });

  it("mixes ticked stems, with a player only for a mix in the stems' folder", async () => {
    const b = build();
    await separated(b);
    const foot = b.q<HTMLButtonElement>(".separate-results-foot button");
    expect(foot.textContent).toBe("Export mix…");
    expect(foot.disabled).toBe(true);
    b.q<HTMLInputElement>('[data-stem="bass"] input').click();
    b.q<HTMLInputElement>('[data-stem="drums"] input').click();
    expect(foot.textContent).toBe("Export mix of 2…");
    expect(b.q(".separate-selection").textContent).toBe("Drums + Bass");
    expect(b.q<HTMLInputElement>(".separate-select-all input").indeterminate).toBe(true);
    foot.click();
    await settle();
    expect(b.fake.studio.mixStems).toHaveBeenCalledWith([OUTPUTS[1].path, OUTPUTS[2].path]);
    expect(b.statuses.at(-1)).toBe("Exported song - mix.wav");
    expect(b.q(".separate-mix").hidden).toBe(false);
    expect(b.q('.separate-mix [data-stem="mix"] small').textContent).toBe("Drums + Bass");

    b.fake.studio.mixStems.mockResolvedValue("/elsewhere/mix.wav");
    b.q(".separate-select-all input").click();
    foot.click();
    await settle();
    expect(b.fake.studio.mixStems).toHaveBeenLastCalledWith(OUTPUTS.map((o) => o.path));
    expect(b.statuses.at(-1)).toBe("Exported mix.wav");
    expect(b.q('.separate-mix [data-stem="mix"] audio').getAttribute("src")).toBe(`asset://${FOLDER}/song - mix.wav`);

    b.fake.studio.mixStems.mockRejectedValue(new Error("sox failed"));
    foot.click();
    await settle();
    expect(b.q(".separate-error").textContent).toBe("The mix was not exported: sox failed");
    expect(foot.disabled).toBe(false);
  });

  it("shows the stems of a done event that comes after the command's answer, and no event after it", async () => {
    const b = build();
    await ready(b);
    b.q(".separate-run").click();
    await settle();
    b.fake.finish();
    await settle();
    expect(b.q(".separate-progress").hidden).toBe(true);
    expect(b.q(".separate-run").textContent).toBe("Separate instruments");
    expect(b.q(".separate-results-list").hidden).toBe(true);
    b.fake.separation({ event: "done", folder: FOLDER, outputs: OUTPUTS, seconds: 75 });
    expect(b.statuses.at(-1)).toBe("Separated song.mp3 in 1:15");
    expect(b.all(".separate-stem").map((row) => row.dataset.stem)).toEqual(["vocals", "drums", "bass"]);
    expect(b.host.querySelector<HTMLButtonElement>(".pane-actions button")!.disabled).toBe(false);
    b.fake.separation({ event: "error", message: "A stray line." });
    expect(b.q(".separate-error").hidden).toBe(true);
  });

  it("gives a mix no player under another separation opened while it was written", async () => {
    const b = build();
    b.fake.studio.separations.mockResolvedValue(pastTwo(Date.now()));
    await separated(b);
    let written!: (path: string) => void;
    b.fake.studio.mixStems.mockImplementation(() => new Promise((resolve) => (written = resolve)));
    b.q<HTMLInputElement>('[data-stem="bass"] input').click();
    b.q(".separate-results-foot button").click();
    b.all(".separate-past-item")[1].click();
    await settle();
    expect(b.q(".separate-results-head strong").title).toBe("/gone/Old (karaoke)");
    written(`${FOLDER}/song - mix.wav`);
    await settle();
    expect(b.statuses.at(-1)).toBe("Exported song - mix.wav");
    expect(b.q(".separate-mix").hidden).toBe(true);
    expect(b.host.querySelector('[data-stem="mix"]')).toBeNull();
    expect(b.q(".separate-results-foot button").textContent).toBe("Export mix…");
  });

  it("transcribes one stem at a time into a new score", async () => {
    const b = build();
    await separated(b);
    let finish!: (value: unknown) => void;
    b.fake.studio.transcribeStem.mockImplementation(() => new Promise((resolve) => (finish = resolve)));
    const bass = b.q<HTMLButtonElement>('[data-stem="bass"] .separate-score');
    expect(bass.textContent).toBe("Score…");
    bass.click();
    const menu = document.querySelector<HTMLElement>(".separate-menu")!;
    const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    expect(items.map((i) => i.querySelector(".separate-menu-label")!.textContent)).toEqual([
      "New score for Bass",
      "Empty score for Bass",
      "Show song - bass.wav in Files",
    ]);
    expect(document.activeElement).toBe(items[0]);
    items[0].click();
    expect(menu.hidden).toBe(true);
    await settle();
    expect(bass.textContent).toBe("Transcribing…");
    b.fake.transcription({ event: "progress", stage: "beats" });
    expect(b.statuses.at(-1)).toBe("Transcribing the bass: finding the beats…");

    b.q<HTMLButtonElement>('[data-stem="drums"] .separate-score').click();
    document.querySelector<HTMLElement>('.separate-menu [role="menuitem"]')!.click();
    await settle();
    expect(b.statuses.at(-1)).toBe("Wait for the song - bass.wav to be transcribed");

    finish({ notes: [[0, 16, [43]]], key: { tonic: 7, mode: "major" }, bpm: 96, beatsPerBar: 4, bars: 1, warnings: ["low"] });
    await settle();
    await settle();
    expect(b.statuses).toContain("Transcribed the bass: 1 bars at ♩ = 96. low.");
    const [stem, name, text] = b.fake.studio.newScoreForStem.mock.calls[0];
    expect([stem, name]).toEqual([OUTPUTS[2].path, "bass"]);
    expect(text).toContain("% Stem: song - bass.wav");
    expect(b.scores).toHaveLength(1);
    expect(bass.textContent).toBe("Score…");
    expect(b.fake.listening()).toBe(0);
  });

  it("says how to go on when a transcription fails", async () => {
    const b = build();
    await separated(b);
    b.fake.studio.transcribeStem.mockRejectedValue(new Error("The stem is silent"));
    b.q<HTMLButtonElement>('[data-stem="vocals"] .separate-score').click();
    document.querySelector<HTMLElement>('.separate-menu [role="menuitem"]')!.click();
    await settle();
    expect(b.q(".separate-error").textContent).toBe(
      "The vocals was not transcribed: The stem is silent. Empty score for vocals, in its Score… menu, writes one to fill in by ear.",
    );
    expect(b.statuses.at(-1)).toBe("The vocals was not transcribed");
  });

  it("lists, reopens and forgets past separations", async () => {
    const b = build();
    const now = Date.now();
    b.fake.studio.separations.mockResolvedValue(pastTwo(now));
    b.view.activate();
    await settle();
    const rows = b.all(".separate-past-list li");
    expect(rows.map((r) => r.querySelector("strong")!.textContent)).toEqual(["song", "Old"]);
    expect(rows[1].hasAttribute("data-missing")).toBe(true);
    expect(rows[1].querySelector("small")!.textContent).toBe("Not found");
    b.q(".separate-past-item").click();
    await settle();
    expect(b.statuses.at(-1)).toBe("Opened the stems of song");
    expect(b.q(".separate-past-list li").getAttribute("aria-current")).toBe("true");
    b.all(".separate-past-remove")[1].click();
    await settle();
    expect(b.fake.studio.forgetSeparation).toHaveBeenCalledWith("/gone/Old (karaoke)");
    b.host.querySelector<HTMLButtonElement>(".pane-actions button")!.click();
    expect(b.fake.studio.revealInFinder).toHaveBeenCalledWith(OUTPUTS[0].path);
  });

  it("lists the past separations in the sidebar's pane too, each opening its stems", async () => {
    const pane = document.createElement("div");
    pane.className = "pane-body placeholder";
    pane.textContent = "No separations yet";
    const b = build(pane);
    const now = Date.now();
    b.fake.studio.separations.mockResolvedValue(pastTwo(now));
    b.view.activate();
    await settle();
    const rows = [...pane.querySelectorAll("li")];
    expect(rows.map((r) => r.querySelector("strong")!.textContent)).toEqual(["song", "Old"]);
    expect(pane.classList.contains("placeholder")).toBe(false);
    expect(rows[1].hasAttribute("data-missing")).toBe(true);
    pane.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    expect(b.statuses.at(-1)).toBe("Opened the stems of song");
    expect(pane.querySelector("li")!.getAttribute("aria-current")).toBe("true");
    // Forgotten under Recent: gone from the pane as well, down to the placeholder.
    b.fake.studio.separations.mockResolvedValue([]);
    b.all(".separate-past-remove")[0].click();
    await settle();
    await settle();
    expect(pane.textContent).toBe("No separations yet");
    expect(pane.classList.contains("placeholder")).toBe(true);
  });

  it("reports a stem the web view cannot play", async () => {
    const b = build();
    await separated(b);
    const player = b.q<HTMLAudioElement>('[data-stem="drums"] audio');
    Object.defineProperty(player, "error", { value: { code: 4 } });
    player.dispatchEvent(new Event("error"));
    expect(b.q(".separate-error").textContent).toBe("song - drums.wav: media error 4");
  });
});
