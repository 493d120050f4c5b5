import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { checkedTiming, engravedBars } from "./player";

const LILYPOND = "/usr/bin/lilypond";
const SETTINGS = resolve("runtime/settings.ly");
const folder = mkdtempSync(join(tmpdir(), "bars-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

/** The bar numbers the transport shows, bar by bar of the music as it plays, from LilyPond's own run. */
function barsPlayed(name: string, music: string): number[] {
  writeFileSync(join(folder, `${name}.ly`), `\\version "2.24.0"\n${music}\n`);
  const run = spawnSync(LILYPOND, ["-s", `-dinclude-settings=${SETTINGS}`, `${name}.ly`], { cwd: folder, encoding: "utf8" });
  expect(run.status, run.stderr).toBe(0);
  const timing = checkedTiming((JSON.parse(readFileSync(join(folder, `${name}.timing.json`), "utf8")) as unknown[])[0]);
  expect(timing).toBeDefined();
  return engravedBars(timing?.bars ?? [], timing?.events ?? []).map((bar) => bar.number);
}

describe("engraved bar numbers", { timeout: 120_000 }, () => {
  it.each([
    [
      "a repeat unfolded for MIDI counts its bars once",
      `music = \\relative c' { c1 | d | \\repeat volta 2 { e | f } | g | a | b }
       \\score { \\music \\layout { } }
       \\score { \\unfoldRepeats \\music \\midi { } }`,
      [1, 2, 3, 4, 3, 4, 5, 6, 7],
    ],
    [
      "alternative endings",
      `music = \\relative c' { c1 | \\repeat volta 2 { d | e } \\alternative { { f } { g } } | a }
       \\score { \\music \\layout { } }
       \\score { \\unfoldRepeats \\music \\midi { } }`,
      [1, 2, 3, 4, 2, 3, 5, 6],
    ],
    [
      "no repeat keeps LilyPond's numbers",
      `\\score { \\relative c' { \\set Score.currentBarNumber = #10 c1 | d | e } \\layout { } \\midi { } }`,
      [10, 11, 12],
    ],
  ])("%s", (_, music, expected) => {
    const name = expected.join("-");
    expect(barsPlayed(name, music)).toEqual(expected);
  });
});
