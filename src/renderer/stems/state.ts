// What changes in the Stems view, as values moved by named transitions: the separation started here
// and the model list. Pure, so the view only draws what these say.
import type { SeparationModel, StemOutput } from "../shell/bridge";
import { fileName } from "../playback/media";
import { withoutExtension, type Task } from "./texts";

/** A separation's results as shown: a finished run's stems or a folder opened again. */
export interface Separated {
  song: string;
  task: Task;
  folder: string;
  outputs: StemOutput[];
  seconds?: number;
}

/** What a run was started with, and when. */
export interface Started {
  song: string;
  task: Task;
  began: number;
}

/**
 * A separation started here. Its command's answer and the channel's done or error event come by
 * different ways, so either may come first: the run is under way until the command answers, and its
 * event still counts until it has come. A start takes the results away; they come back with its done
 * event, or with a folder opened again while no run is under way.
 */
export type RunState =
  /** Nothing started here is going on. */
  | { kind: "idle"; shown?: Separated }
  /** The command runs and its done or error event is still to come; `said` is the last progress status. */
  | { kind: "running"; started: Started; said?: string }
  /** Cancel was asked before the done or error event came. */
  | { kind: "cancelling"; started: Started }
  /** The done or error event came; the command has still to answer. */
  | { kind: "heard"; started: Started; cancelled: boolean; shown?: Separated }
  /** The command answered first; its done or error event still counts when it comes. */
  | { kind: "answered"; started: Started; shown?: Separated };

export type RunEvent =
  | { kind: "start"; started: Started }
  | { kind: "cancel" }
  /** A progress line went to the status line. */
  | { kind: "said"; status: string }
  | { kind: "done"; folder: string; outputs: StemOutput[]; seconds?: number }
  /** The channel's error event. */
  | { kind: "failed" }
  /** The command's answer, a result or a rejection. */
  | { kind: "answered" }
  | { kind: "reopened"; shown: Separated };

export const IDLE: RunState = { kind: "idle" };

/** The next state; the same object when the event means nothing in this one. */
export function nextRun(state: RunState, event: RunEvent): RunState {
  switch (event.kind) {
    case "start":
      return isRunning(state) ? state : { kind: "running", started: event.started };
    case "cancel":
      if (state.kind === "running") return { kind: "cancelling", started: state.started };
      if (state.kind === "heard" && !state.cancelled) return { ...state, cancelled: true };
      return state;
    case "said":
      return state.kind === "running" ? { ...state, said: event.status } : state;
    case "done":
    case "failed": {
      if (!awaitsEvent(state)) return state;
      const shown = event.kind === "done" ? separatedOf(state.started, event) : shownOf(state);
      if (state.kind === "answered") return shown ? { kind: "idle", shown } : IDLE;
      const heard = { kind: "heard" as const, started: state.started, cancelled: state.kind === "cancelling" };
      return shown ? { ...heard, shown } : heard;
    }
    case "answered":
      if (state.kind === "running" || state.kind === "cancelling") return { kind: "answered", started: state.started };
      if (state.kind === "heard") return state.shown ? { kind: "idle", shown: state.shown } : IDLE;
      return state;
    case "reopened":
      if (state.kind === "idle") return { kind: "idle", shown: event.shown };
      if (state.kind === "answered") return { ...state, shown: event.shown };
      return state;
  }
}

function separatedOf(started: Started, done: { folder: string; outputs: StemOutput[]; seconds?: number }): Separated {
  return {
    song: withoutExtension(fileName(started.song)),
    task: started.task,
    folder: done.folder,
    outputs: done.outputs,
    ...(done.seconds !== undefined && { seconds: done.seconds }),
  };
}

/** The run button cancels, the setup is locked and the progress shows. */
export function isRunning(state: RunState): state is Extract<RunState, { kind: "running" | "cancelling" | "heard" }> {
  return state.kind === "running" || state.kind === "cancelling" || state.kind === "heard";
}

/** The run's done or error event is still to come. */
export function awaitsEvent(state: RunState): state is Extract<RunState, { kind: "running" | "cancelling" | "answered" }> {
  return state.kind === "running" || state.kind === "cancelling" || state.kind === "answered";
}

export function wasCancelled(state: RunState): boolean {
  return state.kind === "cancelling" || (state.kind === "heard" && state.cancelled);
}

export function shownOf(state: RunState): Separated | undefined {
  return state.kind === "idle" || state.kind === "heard" || state.kind === "answered" ? state.shown : undefined;
}

// ---- The model list

export type ModelsState =
  /** Before the first answer. */
  | { kind: "looking" }
  | { kind: "listed"; models: SeparationModel[]; chosen: string | undefined }
  /** The tools are missing or the list could not be read; no model can be chosen. */
  | { kind: "problem"; text: string };

/** A new list keeps the chosen model while listed, else takes the default-marked one, else the first. */
export function modelsListed(before: ModelsState, models: SeparationModel[]): ModelsState {
  const kept = before.kind === "listed" && models.some((m) => m.id === before.chosen) ? before.chosen : undefined;
  return { kind: "listed", models, chosen: kept ?? (models.find((m) => m.default) ?? models[0])?.id };
}

export function modelChosen(state: ModelsState, id: string): ModelsState {
  return state.kind === "listed" ? { ...state, chosen: id } : state;
}

export function chosenModel(state: ModelsState): SeparationModel | undefined {
  return state.kind === "listed" ? state.models.find((m) => m.id === state.chosen) : undefined;
}

/** The run button: Cancel while running, else what the chosen model makes. */
export function runButtonFor(
  state: RunState,
  model: SeparationModel | undefined,
  song: string | undefined,
): { text: string; primary: boolean; disabled: boolean } {
  if (isRunning(state)) return { text: "Cancel", primary: false, disabled: false };
  return {
    text: model?.task === "stems" ? "Separate instruments" : "Make karaoke",
    primary: true,
    disabled: !song || !model,
  };
}
