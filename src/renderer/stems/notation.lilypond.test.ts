import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { type Transcription, type TranscribedNote, type TranscribedWord, stemScore } from "./notation";

const LILYPOND = "/usr/bin/lilypond";
const STEMS = ["vocals", "drums", "bass", "guitar", "piano", "other", "instrumental", "kazoo"];
const DRUMS = [35, 36, 38, 40, 42, 44, 46, 49, 51, 57];

/** A small deterministic generator, so that a failing case can be run again by its seed. */
function random(seed: number): (n: number) => number {
  let state = seed >>> 0 || 1;
  return (n) => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) % n;
  };
}

function randomCase(seed: number): { stem: string; t: Transcription } {
  const r = random(seed);
  const stem = STEMS[seed % STEMS.length];
  const beatsPerBar = [2, 3, 4, 4, 5, 6, 7][r(7)];
  const bar = beatsPerBar * 4;
  const bars = 1 + r(9);
  const pickup = r(3) === 0 ? 0 : 1 + r(bar - 1);
  const notes: TranscribedNote[] = [];
  const words: TranscribedWord[] = [];
  // Notes anywhere, some overlapping, some past the end, some empty, some before the pickup.
  for (let at = -pickup - r(3); at < bars * bar + 4; at += 1 + r(7)) {
    const size = 1 + r(stem === "piano" || stem === "guitar" ? 4 : 2);
    const pitches = Array.from({ length: r(12) === 0 ? 0 : size }, () =>
      stem === "drums" ? DRUMS[r(DRUMS.length)] : 28 + r(60),
    );
    notes.push([at, r(10) === 0 ? 0 : 1 + r(24), pitches]);
    if (r(2) === 0) words.push([at, ["la", "it's me", "ga-", "42", 'say "hi"', "ah\\", "ü.", "’n"][r(8)], r(3) === 0]);
  }
  const bpm = 50 + r(170) + r(10) / 10;
  const steady = r(2) === 0;
  let time = r(3) / 2;
  const barTimes = [time];
  for (let i = 0; i < bars; i += 1) barTimes.push((time += (60 / bpm) * beatsPerBar * (0.8 + r(40) / 100)));
  return {
    stem,
    t: {
      notes,
      key: { tonic: r(24) - 6, mode: r(2) ? "major" : "minor" },
      bpm,
      beatsPerBar,
      bars,
      pickup,
      barOne: r(4) === 0 ? 0 : r(30) / 10,
      seconds: time,
      steady,
      barTimes: r(4) === 0 ? undefined : barTimes,
      words: r(3) === 0 ? undefined : words,
    },
  };
}

const folder = mkdtempSync(join(tmpdir(), "stavel-notation-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

describe.skipIf(!existsSync(LILYPOND))("random transcriptions engraved by LilyPond", () => {
  if (!existsSync(LILYPOND)) console.warn(`${LILYPOND} is missing: the engraving of random transcriptions is skipped`);

  it("engraves each with no error and no failed bar check", () => {
    const files: string[] = [];
    for (let seed = 1; seed <= 16; seed += 1) {
      // A seed that failed here can be engraved again by writing its text out from this loop.
      const { stem, t } = randomCase(seed);
      const title = stem === "vocals" ? 'Lead "vocals"' : stem;
      const score = stemScore({ stem, title, file: `/x/song - ${stem}.wav`, song: "some_band_-_a song", transcription: t });
      const file = join(folder, `case-${seed}.ly`);
      writeFileSync(file, score.text);
      files.push(file);
    }
    const run = spawnSync(LILYPOND, ["-dno-point-and-click", "-o", folder, ...files], { cwd: folder, encoding: "utf8" });
    const problems = run.stderr.split("\n").filter((line) => /error|barcheck|bar check|warning/i.test(line));
    expect(problems).toEqual([]);
    // It read every case, not just the first.
    for (const file of files) expect(run.stderr).toContain(file.slice(folder.length + 1));
    expect(run.status).toBe(0);
  }, 120_000);

  it("engraves line and paragraph separators in names and words as line breaks", () => {
    const t: Transcription = {
      notes: [[0, 4, [67]], [4, 4, [69]]],
      key: { tonic: 0, mode: "major" },
      bpm: 120,
      beatsPerBar: 4,
      bars: 1,
      pickup: 0,
      barOne: 0,
      seconds: 2,
      steady: true,
      words: [[0, "la\u2028la", false], [4, "\u2029lo", false]],
    };
    const score = stemScore({ stem: "vocals", title: "Lead\u2028vocals", file: "/x/a\u2029b.wav", song: "Band\u2028 - Song\u2029", transcription: t });
    expect(score.text).not.toMatch(/[\u2028\u2029]/);
    const file = join(folder, "separators.ly");
    writeFileSync(file, score.text);
    const run = spawnSync(LILYPOND, ["-dno-point-and-click", "-o", folder, file], { cwd: folder, encoding: "utf8" });
    expect(run.stderr.split("\n").filter((line) => /error|warning/i.test(line))).toEqual([]);
    expect(run.status).toBe(0);
  }, 60_000);
});
