import { describe, expect, it } from "vitest";
import type { SeparationModel } from "../shell/bridge";
import {
  IDLE,
  awaitsEvent,
  chosenModel,
  isRunning,
  modelChosen,
  modelsListed,
  nextRun,
  shownOf,
  wasCancelled,
  type ModelsState,
  type RunEvent,
  type RunState,
  type Separated,
  type Started,
} from "./state";

const STARTED: Started = { song: "/m/song.mp3", task: "stems", began: 1000 };
const NEXT: Started = { song: "/m/other.flac", task: "karaoke", began: 2000 };
const OUTPUTS = [{ stem: "bass", path: "/m/song (stems)/song - bass.wav" }];
const DONE: RunEvent = { kind: "done", folder: "/m/song (stems)", outputs: OUTPUTS, seconds: 75 };
/** What DONE shows for STARTED: the song's name without its extension, the started task. */
const RESULT: Separated = { song: "song", task: "stems", folder: "/m/song (stems)", outputs: OUTPUTS, seconds: 75 };
const OLD: Separated = { song: "Old", task: "karaoke", folder: "/m/Old (karaoke)", outputs: [] };

const STATES = {
  idle: IDLE,
  "idle with results": { kind: "idle", shown: OLD },
  running: { kind: "running", started: STARTED, said: "Stems: separating song.mp3 10%" },
  cancelling: { kind: "cancelling", started: STARTED },
  "heard done": { kind: "heard", started: STARTED, cancelled: false, shown: RESULT },
  "heard error": { kind: "heard", started: STARTED, cancelled: false },
  "heard, then cancelled": { kind: "heard", started: STARTED, cancelled: true },
  answered: { kind: "answered", started: STARTED },
  "answered, then reopened": { kind: "answered", started: STARTED, shown: OLD },
} satisfies Record<string, RunState>;
type Named = keyof typeof STATES;

describe("a separation's run", () => {
  // "same" is the state itself: the event means nothing there.
  it.each<[Named, RunEvent, RunState | "same"]>([
    ["idle", { kind: "start", started: STARTED }, { kind: "running", started: STARTED }],
    // Starting again takes the results away.
    ["idle with results", { kind: "start", started: NEXT }, { kind: "running", started: NEXT }],
    ["answered", { kind: "start", started: NEXT }, { kind: "running", started: NEXT }],
    ["running", { kind: "start", started: NEXT }, "same"],
    ["heard done", { kind: "start", started: NEXT }, "same"],

    ["running", { kind: "cancel" }, { kind: "cancelling", started: STARTED }],
    ["heard done", { kind: "cancel" }, { kind: "heard", started: STARTED, cancelled: true, shown: RESULT }],
    ["cancelling", { kind: "cancel" }, "same"],
    ["idle", { kind: "cancel" }, "same"],

    ["running", { kind: "said", status: "Stems: mixing song.mp3" }, { ...STATES.running, said: "Stems: mixing song.mp3" }],
    ["cancelling", { kind: "said", status: "Stems: mixing song.mp3" }, "same"],

    ["running", DONE, { kind: "heard", started: STARTED, cancelled: false, shown: RESULT }],
    ["cancelling", DONE, { kind: "heard", started: STARTED, cancelled: true, shown: RESULT }],
    ["running", { kind: "failed" }, { kind: "heard", started: STARTED, cancelled: false }],
    ["cancelling", { kind: "failed" }, { kind: "heard", started: STARTED, cancelled: true }],
    // The event after the command's answer still counts, and ends the run.
    ["answered", DONE, { kind: "idle", shown: RESULT }],
    ["answered", { kind: "failed" }, IDLE],
    ["answered, then reopened", { kind: "failed" }, { kind: "idle", shown: OLD }],
    // One event per run: a second one, or one with no run awaiting it, is dropped.
    ["heard error", DONE, "same"],
    ["heard done", { kind: "failed" }, "same"],
    ["idle", DONE, "same"],
    ["idle with results", { kind: "failed" }, "same"],

    ["running", { kind: "answered" }, { kind: "answered", started: STARTED }],
    ["cancelling", { kind: "answered" }, { kind: "answered", started: STARTED }],
    ["heard done", { kind: "answered" }, { kind: "idle", shown: RESULT }],
    ["heard error", { kind: "answered" }, IDLE],
    ["heard, then cancelled", { kind: "answered" }, IDLE],

    ["idle", { kind: "reopened", shown: OLD }, { kind: "idle", shown: OLD }],
    ["answered", { kind: "reopened", shown: OLD }, { kind: "answered", started: STARTED, shown: OLD }],
    ["running", { kind: "reopened", shown: OLD }, "same"],
    ["heard error", { kind: "reopened", shown: OLD }, "same"],
  ])("%s, then %j: %j", (name, event, expected) => {
    const state = STATES[name];
    const next = nextRun(state, event);
    if (expected === "same") expect(next).toBe(state);
    else expect(next).toEqual(expected);
  });

  it("takes the done event's song name from the started song, keeping a leading dot", () => {
    const started: Started = { song: "/m/.hidden", task: "karaoke", began: 0 };
    const next = nextRun({ kind: "running", started }, { kind: "done", folder: "/m/x", outputs: [] });
    expect(shownOf(next)).toEqual({ song: ".hidden", task: "karaoke", folder: "/m/x", outputs: [] });
  });

  it.each<[Named, boolean, boolean, boolean]>([
    // name, under way (Cancel, setup locked), its event awaited, cancelled
    ["idle", false, false, false],
    ["running", true, true, false],
    ["cancelling", true, true, true],
    ["heard done", true, false, false],
    ["heard, then cancelled", true, false, true],
    ["answered", false, true, false],
  ])("%s: under way %s, awaiting its event %s, cancelled %s", (name, running, awaiting, cancelled) => {
    const state = STATES[name];
    expect([isRunning(state), awaitsEvent(state), wasCancelled(state)]).toEqual([running, awaiting, cancelled]);
  });
});

const model = (id: string, more: Partial<SeparationModel> = {}): SeparationModel => ({
  id,
  title: id,
  task: "stems",
  stems: ["vocals", "other"],
  description: "",
  installed: true,
  size: 0,
  ...more,
});

describe("the model list", () => {
  const plain = model("plain");
  const marked = model("marked", { default: true });
  const listed = (chosen: string): ModelsState => ({ kind: "listed", models: [plain, marked], chosen });

  it.each<[string, ModelsState, SeparationModel[], string | undefined]>([
    ["the first list takes the default-marked model", { kind: "looking" }, [plain, marked], "marked"],
    ["a list without a default takes its first", { kind: "looking" }, [model("a"), model("b")], "a"],
    ["the chosen model stays while listed", listed("plain"), [marked, plain], "plain"],
    ["a chosen model no longer listed gives way to the default", listed("plain"), [model("a"), marked], "marked"],
    ["after a problem the default is taken again", { kind: "problem", text: "uv is not installed." }, [plain, marked], "marked"],
    ["an empty list has no model", listed("plain"), [], undefined],
  ])("%s", (_, before, models, chosen) => {
    const after = modelsListed(before, models);
    expect(after.kind === "listed" && after.chosen).toBe(chosen);
    expect(chosenModel(after)?.id).toBe(chosen);
  });

  it("chooses only within a list", () => {
    expect(chosenModel(modelChosen(listed("marked"), "plain"))).toBe(plain);
    const problem: ModelsState = { kind: "problem", text: "No tools." };
    expect(modelChosen(problem, "plain")).toBe(problem);
    expect(chosenModel(problem)).toBeUndefined();
  });
});
