import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { karaokeLines, karaokeSyllables } from "./piano";
import { checkedTiming } from "./player";

const LILYPOND = "/usr/bin/lilypond";
const SETTINGS = resolve("runtime/settings.ly");
const folder = mkdtempSync(join(tmpdir(), "karaoke-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

/** The words as the page gets them: LilyPond's own run with the playback settings. */
function wordsOf(name: string, music: string) {
  writeFileSync(join(folder, `${name}.ly`), `\\version "2.24.0"\n${music}\n`);
  const run = spawnSync(LILYPOND, ["-s", `-dinclude-settings=${SETTINGS}`, `${name}.ly`], { cwd: folder, encoding: "utf8" });
  expect(run.status, run.stderr).toBe(0);
  const words = JSON.parse(readFileSync(join(folder, `${name}.words.json`), "utf8")) as unknown[][];
  const timing = checkedTiming({ events: [], bars: [], staves: [], lyrics: words[0] });
  return karaokeSyllables(timing?.lyrics ?? []);
}

function shown(syllables: ReturnType<typeof karaokeSyllables>, maxChars = 32): string[] {
  const lines = karaokeLines(syllables.map((s) => ({ time: s.at * 4, text: s.text, joined: s.joined })), maxChars);
  return lines.map((line) => line.map((s, i) => s.text + (i < line.length - 1 && !s.joined ? " " : "")).join(""));
}

describe("karaoke words from LilyPond", { timeout: 120_000 }, () => {
  it("shows the first of two stanzas and joins its hyphenated syllables", () => {
    const syllables = wordsOf(
      "stanzas",
      `\\score { <<
        \\new Voice = "mel" { \\relative c' { c4 d e f | g a b c | c,1 } }
        \\new Lyrics \\lyricsto "mel" { \\set stanza = "1." Hel -- lo my dear friend, se -- ven mo -- re }
        \\new Lyrics \\lyricsto "mel" { \\set stanza = "2." one two three four five six se -- ven }
        \\new Voice = "alto" { \\relative c' { a4 b c d | e f g a | a,1 } }
        \\new Lyrics \\lyricsto "alto" { A B C D E F G H I }
      >> \\layout { } \\midi { } }`,
    );
    expect(shown(syllables)).toEqual(["Hello my dear friend, seven more"]);
    expect(shown(syllables, 12)).toEqual(["Hello my", "dear friend,", "seven more"]);
  });

  it("takes the next stanza where LilyPond sings it after the first, and keeps a word's syllables together", () => {
    const syllables = wordsOf(
      "verses",
      `\\score { <<
        \\new Voice = "mel" { \\relative c' { \\repeat unfold 2 { c4 d e f } } }
        \\new Lyrics \\lyricsto "mel" { жін -- ка бе -- ре }
        \\new Lyrics \\lyricsto "mel" { \\skip 1 \\skip 1 \\skip 1 \\skip 1 se -- ve -- ral words }
      >> \\layout { } \\midi { } }`,
    );
    expect(syllables.map((s) => s.text)).toEqual(["жін", "ка", "бе", "ре", "se", "ve", "ral", "words"]);
    expect(shown(syllables, 3)).toEqual(["жінка", "бере", "several", "words"]);
  });
});
