// The self-check's Stems steps: the workspace switch over the editor and the preview, and, with a
// song, a whole separation through the window: stems, players, a mix and a transcribed score.
import type { Checks } from "./checks";
import { disk, invoke, log } from "./native";
import { $, $$, isShown, pane, text } from "./page";
import type { SeparationFindings, WorkspaceFindings } from "./report";

const SCORES_PANES = ["files", "editor", "preview"];
const STEMS_PANES = ["stems", "separations"];
const SONG_STEMS = ["vocals", "drums", "bass", "guitar", "piano", "other"];
const MODEL = "bs-roformer-sw";

const round = Math.round;

function away(name: string): boolean {
  return pane(name)?.hasAttribute("data-away") ?? false;
}

function switchTo(workspace: "scores" | "stems"): void {
  $(`.workspace-switch [data-workspace="${workspace}"]`)?.click();
}

/** Step 2: Stems takes the place of the editor and the preview; Scores brings them back. */
export function workspacesStep(checks: Checks): WorkspaceFindings {
  switchTo("stems");
  const all = [...SCORES_PANES, ...STEMS_PANES];
  const box = pane("stems")?.getBoundingClientRect();
  const run = $(".separate-run") as HTMLButtonElement | null;
  const view = {
    drop: $(".separate-drop") !== null,
    qualities: $$(".separate-segments button").length,
    run: text(run),
    runDisabled: run?.disabled ?? false,
  };
  if (!view.drop || view.qualities !== 3 || !view.runDisabled) {
    checks.problem(`the Separate view is not ready for a song: ${JSON.stringify(view)}`);
  }
  const showing = SCORES_PANES.filter((name) => !away(name));
  if (showing.length > 0 || STEMS_PANES.some(away)) {
    checks.problem(`Stems left ${showing.length > 0 ? showing.join(", ") : "its panes"} showing`);
  }
  const editor = pane("editor")?.getBoundingClientRect();
  const preview = pane("preview")?.getBoundingClientRect();
  const left = round(box?.left ?? 0);
  const right = round(box?.right ?? 0);
  if (!box || !editor || !preview || Math.abs(box.left - editor.left) > 1 || Math.abs(box.right - preview.right) > 1) {
    checks.problem(`the Separate view spans ${left}–${right}, not the editor and the preview`);
  }
  const stems = { away: all.filter(away), shown: all.filter((name) => !away(name)), left, right, view };

  switchTo("scores");
  const leftAway = all.filter(away);
  if (JSON.stringify(leftAway) !== JSON.stringify(STEMS_PANES)) checks.problem(`Scores leaves away ${leftAway.join(", ")}`);
  return { stems, scores: { away: leftAway } };
}

/** What the transcribed score's head line and notes say. */
export interface TranscribedScore {
  tempo: number;
  beatsPerBar: number;
  key: string;
  bars: number;
  notes: number;
}

export function transcribedScore(score: string): TranscribedScore | undefined {
  const line = /^% Transcribed from the stem by Stavel Studio: ♩ = (\d+), (\d+)\/4, (.+), (\d+) bars\.$/m.exec(score);
  if (!line) return undefined;
  const at = score.indexOf("\\relative");
  const music = at < 0 ? "" : score.slice(at);
  const notes = music.match(/(?<![\\a-z])[a-g](?:is|es|s)*[,']*(?:16|8|4|2|1)\.*~?(?![a-z])/g) ?? [];
  return { tempo: Number(line[1]), beatsPerBar: Number(line[2]), key: line[3], bars: Number(line[4]), notes: notes.length };
}

/** A group of players is loaded when none failed and each knows its length; else why not. */
function loaded(players: HTMLAudioElement[]): { durations: number[] } | { error: string } | undefined {
  for (const player of players) {
    if (player.error) return { error: `${player.title}: media error ${player.error.code}` };
  }
  if (players.length === 0 || !players.every((p) => Number.isFinite(p.duration) && p.duration > 0)) return undefined;
  return { durations: players.map((p) => p.duration) };
}

/** What a player that did not load was doing, for the log. */
function playerState(player: HTMLAudioElement): object {
  const { readyState, networkState, duration, currentSrc } = player;
  return { src: currentSrc, readyState, networkState, duration: String(duration), error: player.error?.code };
}

function shownError(): string | undefined {
  const error = $(".separate-error");
  return error && isShown(error) ? text(error) : undefined;
}

const stemPlayers = () => $$(".separate-stems:not(.separate-mix) audio") as HTMLAudioElement[];

/** Step 14, with a song: separate it, play the stems, mix two, transcribe the bass. */
export async function separationStep(checks: Checks, song: string): Promise<SeparationFindings> {
  const found: SeparationFindings = {};
  const name = song.slice(song.lastIndexOf("/") + 1);
  found.song = name;
  await invoke("smoke_drop", { paths: [song] });
  await checks.until("the dropped song in Stems", () => !away("stems") && text($(".separate-drop strong")) === name);

  const radio = await checks.until(
    "the models",
    () => $$('input[name="separate-model"]').find((input) => (input as HTMLInputElement).value === MODEL) as HTMLInputElement | undefined,
    120_000,
  );
  radio?.click();
  $$(".separate-segments button").find((b) => text(b) === "Fast")?.click();
  const run = $(".separate-run") as HTMLButtonElement | null;
  found.run = text(run);
  if (found.run !== "Separate instruments") checks.problem(`the run button says ${JSON.stringify(found.run)}`);
  const started = Date.now();
  run?.click();
  const outcome = await checks.until(
    "the stems of the song",
    () => {
      const error = shownError();
      if (error) return { error };
      const names = $$(".separate-stems:not(.separate-mix) .separate-stem").map((row) => row.dataset.stem ?? "");
      return names.length > 0 ? { names } : undefined;
    },
    15 * 60_000,
  );
  if (!outcome) return found;
  found.seconds = round((Date.now() - started) / 1000);
  if ("error" in outcome) {
    checks.problem(`the song was not separated: ${outcome.error}`);
    return found;
  }
  found.stems = outcome.names;
  if (outcome.names.join(",") !== SONG_STEMS.join(",")) checks.problem(`the stems are ${outcome.names.join(", ")}`);
  const folder = $(".separate-results-head strong")?.title ?? "";
  found.written = folder ? await disk.list(folder) : [];

  const players = await checks.until(
    "the stems to load",
    () => {
      const error = shownError();
      return error ? { error } : loaded(stemPlayers());
    },
    30_000,
  );
  if (!players) log("warn", `the stem players: ${JSON.stringify(stemPlayers().map(playerState))}`);
  let bassSeconds: number | undefined;
  if (players && "error" in players) {
    checks.problem(`a stem does not play: ${players.error}`);
  } else if (players) {
    const { durations } = players;
    found.durations = durations.map((d) => Math.round(d * 10) / 10);
    if (durations.some((d) => Math.abs(d - durations[0]) > 1)) checks.problem(`the stems last ${found.durations.join(", ")} s`);
    bassSeconds = durations[SONG_STEMS.indexOf("bass")];
  }

  // The mix of two: the self-check writes it beside the stems without a panel.
  for (const stem of ["bass", "drums"]) ($(`.separate-stem[data-stem="${stem}"] input[type="checkbox"]`) as HTMLInputElement | null)?.click();
  const exportButton = $(".separate-results-foot button") as HTMLButtonElement | null;
  const label = text(exportButton);
  if (label !== "Export mix of 2…") checks.problem(`the export button says ${JSON.stringify(label)}`);
  exportButton?.click();
  const mix = await checks.until(
    "the mix to play",
    () => {
      const shown = $(".separate-mix");
      if (!shown || !isShown(shown)) return shownError() ? { error: shownError() as string } : undefined;
      return loaded($$("audio", shown) as HTMLAudioElement[]);
    },
    60_000,
  );
  if (mix && "error" in mix) checks.problem(`the mix does not play: ${mix.error}`);
  found.mix = { label, ...(mix && "durations" in mix && { duration: Math.round(mix.durations[0] * 10) / 10 }) };

  // A score for the bass, transcribed, with its stem in the strip.
  $('.separate-stem[data-stem="bass"] .separate-score')?.click();
  const item = $$('.separate-menu [role="menuitem"]').find((i) => text(i).toLowerCase().startsWith("new score for bass"));
  const transcribing = Date.now();
  item?.click();
  const scored = await checks.until(
    "the transcribed bass score with its stem",
    () => {
      const error = shownError();
      if (error) return { error };
      const strip = $(".stem-strip");
      const time = text($(".stem-strip-time"));
      const stripName = text($(".stem-strip-name"));
      const ready =
        away("stems") &&
        text($(".monaco-editor .view-lines")).includes("% Stem:") &&
        strip !== null &&
        isShown(strip) &&
        stripName !== "" &&
        /\/ \d+:\d\d$/.test(time) &&
        !time.endsWith("/ 0:00");
      return ready ? { score: `${stripName} ${time}` } : undefined;
    },
    10 * 60_000,
  );
  if (!scored) return found;
  if ("error" in scored) {
    checks.problem(`the bass was not transcribed: ${scored.error}`);
    return found;
  }
  found.score = scored.score;
  found.transcribed = round((Date.now() - transcribing) / 1000);
  const written = (await disk.read(`${folder}/bass.ly`)) ?? "";
  if (!written.includes("% Stem:")) {
    checks.problem(`New score for bass wrote ${JSON.stringify(written)}`);
    return found;
  }
  const bass = transcribedScore(written);
  if (!bass) {
    checks.problem('bass.ly was not transcribed: it has no "Transcribed from the stem" line');
    return found;
  }
  found.bass = bass;
  if (!(bass.tempo >= 50 && bass.tempo <= 220)) checks.problem(`bass.ly's tempo is ${bass.tempo}`);
  if (bass.notes < 40) checks.problem(`bass.ly has ${bass.notes} notes`);
  if (bassSeconds !== undefined) {
    const bar = (bass.beatsPerBar * 60) / bass.tempo;
    const length = bass.bars * bar;
    if (length < bassSeconds - 1 || length > bassSeconds + bar + 1) {
      checks.problem(`bass.ly's ${bass.bars} bars last ${round(length)} s, the stem ${round(bassSeconds)} s`);
    }
  }
  return found;
}
