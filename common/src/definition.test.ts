import { describe, expect, test } from "vitest";
import {
  definitionsIn,
  findDefinition,
  includedFile,
  includesIn,
  positionAt,
  referenceAt,
  type Sources,
} from "./definition";

// An in-memory folder; records every file read.
function folder(files: Record<string, string>): Sources & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    read: async (file) => {
      reads.push(file);
      return files[file];
    },
    resolve: includedFile,
  };
}

async function find(sources: Sources, file: string, text: string, name: string, use = text.indexOf(`\\${name}`)) {
  const found = await findDefinition(sources, file, text, name, use);
  return found && { file: found.file, at: positionAt(found.text, found.offset), preview: found.preview };
}

describe("referenceAt", () => {
  test.each([
    ["c4 \\melody d4", 3, { name: "melody", start: 3, end: 10 }],
    ["c4 \\melody d4", 10, { name: "melody", start: 3, end: 10 }],
    ["\\a-b_c", 2, { name: "a-b_c", start: 0, end: 6 }],
    ["\\mélodie", 8, { name: "mélodie", start: 0, end: 8 }],
    ["c4 \\melody d4", 11, undefined],
    ["c4 \\melody d4", 2, undefined],
    ["c4 % \\melody", 7, undefined],
    ['c4^"\\melody"', 6, undefined],
    ["%{ \\melody %} \\bass", 5, undefined],
    ["%{ \\melody %} \\bass", 16, { name: "bass", start: 14, end: 19 }],
  ])("%j at %i", (line, character, reference) => {
    expect(referenceAt(line, character)).toEqual(reference);
  });

  test("a block comment or string opened on an earlier line still counts", () => {
    expect(referenceAt("  \\melody", 4, "c4\n%{ notes\n")).toBeUndefined();
    expect(referenceAt("  \\melody", 4, 'c4^"two\n')).toBeUndefined();
    expect(referenceAt("  \\melody", 4, "%{ notes %}\n")).toEqual({ name: "melody", start: 2, end: 9 });
  });
});

describe("definitionsIn", () => {
  test("assignments, quoted assignments and Scheme defines, by offset", () => {
    const text = [
      "(define-public (melody x) x)", //   line 0
      "melody = { c4 }", //                line 1
      '  "melody" = \\relative { d4 }', // line 2
      "melody == 1", //                    not an assignment
      "melodyx = 1", //                    another name
      "% melody = 1", //                   a comment
      '"melodY" = 2', //                   as long as the name, but another
      "#(define melody 3)", //             line 7
    ].join("\n");
    const lines = definitionsIn(text, "melody").map((d) => positionAt(text, d.offset));
    expect(lines).toEqual([
      { line: 0, character: 16 },
      { line: 1, character: 0 },
      { line: 2, character: 3 },
      { line: 7, character: 9 },
    ]);
  });

  test("a name with pattern signs finds nothing instead of breaking the search", () => {
    expect(definitionsIn("a(b = 1", "a(b")).toEqual([]);
  });

  test("the preview is the whole assignment, at most 12 lines", () => {
    const long = ["melody = {", ...Array.from({ length: 28 }, (_, i) => `  c${i}`), "}"].join("\n");
    const preview = definitionsIn(long, "melody")[0].preview;
    expect(preview.split("\n")).toHaveLength(13);
    expect(preview).toBe([...long.split("\n").slice(0, 12), "…"].join("\n"));

    expect(definitionsIn("x = 1\nmelody = { c4 }   \nbass = 2", "melody")[0].preview).toBe("melody = { c4 }");
    // A slur's parenthesis is music; a Scheme one hides the braces inside it.
    expect(definitionsIn("melody = { c4( d) }\nx", "melody")[0].preview).toBe("melody = { c4( d) }");
    const scheme = 'fn = #(define-music-function (m) (ly:music?)\n  #{ { $m } #})\nnext = 1';
    expect(definitionsIn(scheme, "fn")[0].preview).toBe('fn = #(define-music-function (m) (ly:music?)\n  #{ { $m } #})');
    expect(definitionsIn("music = << { c }\n  { d } >>\nx", "music")[0].preview).toBe("music = << { c }\n  { d } >>");
    // A brace in a comment or string counts for nothing.
    expect(definitionsIn('t = "{" % {\nx', "t")[0].preview).toBe('t = "{" % {');
  });
});

describe("includesIn", () => {
  test("quoted targets as written; none in comments or without a closing mark", () => {
    const text = '\\include "a.ily"\n% \\include "b.ily"\n\\include   "c\\"d.ily"\n\\include "open';
    expect(includesIn(text)).toEqual([
      { offset: 0, target: "a.ily" },
      { offset: 36, target: 'c\\"d.ily' },
    ]);
  });
});

describe("includedFile", () => {
  test.each([
    ["/a/b/c.ly", "../common/defs.ily", "/a/common/defs.ily"],
    ["/c.ly", "../common/defs.ily", "/common/defs.ily"],
    ["/a/b/c.ly", "./x//y.ily", "/a/b/x/y.ily"],
    ["/a/b/c.ly", "/lib/defs.ily", "/lib/defs.ily"],
    ["/a/b/c.ly", "/a/../b", "/b"],
    ["/a/b/c.ly", "/../x.ily", "/x.ily"],
    ["/a/b/c.ly", "/", "/"],
  ])("%s includes %s → %s", (from, target, path) => {
    expect(includedFile(from, target)).toBe(path);
  });
});

describe("positionAt", () => {
  test("lines and UTF-16 characters, both from 0", () => {
    expect(positionAt("ab\ncd\n", 0)).toEqual({ line: 0, character: 0 });
    expect(positionAt("ab\ncd\n", 4)).toEqual({ line: 1, character: 1 });
    expect(positionAt("ab\ncd\n", 6)).toEqual({ line: 2, character: 0 });
  });
});

describe("findDefinition", () => {
  const second = '\\include "third.ily"\n';
  const third = "melody = { e4 }\n";

  test("through two levels of includes; a nearer definition in the score wins", async () => {
    const sources = folder({ "/s/second.ily": second, "/s/third.ily": third });
    const score = '\\include "second.ily"\n{ \\melody }';
    expect(await find(sources, "/s/score.ly", score, "melody")).toEqual({
      file: "/s/third.ily",
      at: { line: 0, character: 0 },
      preview: "melody = { e4 }",
    });
    const nearer = '\\include "second.ily"\nmelody = { c4 }\n{ \\melody }';
    expect((await find(sources, "/s/score.ly", nearer, "melody"))?.file).toBe("/s/score.ly");
  });

  test("an include after the use is not looked into; a definition after it is the last resort", async () => {
    const sources = folder({ "/s/third.ily": third });
    const score = '{ \\melody }\n\\include "third.ily"\nmelody = { c4 }';
    expect(await find(sources, "/s/score.ly", score, "melody")).toMatchObject({
      file: "/s/score.ly",
      at: { line: 2, character: 0 },
    });
    expect(sources.reads).toEqual([]);
  });

  test("unreadable includes are skipped", async () => {
    const sources = folder({ "/s/third.ily": third });
    sources.read = async (file) => {
      if (file === "/s/broken.ily") throw new Error("denied");
      return file === "/s/third.ily" ? third : undefined;
    };
    const score = '\\include "third.ily"\n\\include "missing.ily"\n\\include "broken.ily"\n{ \\melody }';
    expect((await find(sources, "/s/score.ly", score, "melody"))?.file).toBe("/s/third.ily");
  });

  test("a file that includes itself is followed no deeper than 8 levels", async () => {
    const loop = '\\include "loop.ily"\n';
    const sources = folder({ "/s/loop.ily": loop });
    expect(await find(sources, "/s/loop.ily", `${loop}{ \\melody }`, "melody")).toBeUndefined();
    expect(sources.reads).toHaveLength(8);
  });

  test("nothing anywhere gives none", async () => {
    expect(await find(folder({}), "/s/score.ly", "{ \\melody }", "melody")).toBeUndefined();
  });
});
