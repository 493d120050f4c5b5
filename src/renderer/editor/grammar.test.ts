import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { beforeAll, describe, expect, test } from "vitest";
import type { IGrammar, StateStack } from "vscode-textmate";
import { grammarFrom, languageConfiguration, theme, tokensProvider, tokenType } from "./grammar";

let grammar: IGrammar;

beforeAll(async () => {
  const wasm = readFileSync(createRequire(import.meta.url).resolve("vscode-oniguruma/release/onig.wasm"));
  grammar = await grammarFrom(wasm);
});

interface Piece {
  text: string;
  type: string;
  scopes: string[];
}

// Every token of every line, through the Monaco provider, with the raw scopes beside its type.
function tokenize(source: string): Piece[] {
  const provider = tokensProvider(grammar);
  let state = provider.getInitialState();
  const pieces: Piece[] = [];
  for (const line of source.split("\n")) {
    const typed = provider.tokenize(line, state);
    const raw = grammar.tokenizeLine(line, state as StateStack).tokens;
    typed.tokens.forEach((token, i) => {
      const end = typed.tokens[i + 1]?.startIndex ?? line.length;
      pieces.push({ text: line.slice(token.startIndex, end), type: token.scopes, scopes: raw[i].scopes });
    });
    state = typed.endState;
  }
  return pieces;
}

function typeOf(source: string, text: string): string {
  const piece = tokenize(source).find((p) => p.text === text);
  if (!piece) throw new Error(`no token "${text}" in ${JSON.stringify(tokenize(source).map((p) => p.text))}`);
  return piece.type;
}

describe("the grammar through vscode-textmate on Oniguruma", () => {
  test.each([
    // [source, token text, type]
    ['"a\\"b"', '"', "string"],
    ['"a\\"b"', '\\"', "constant.character.escape.string"],
    ['"a\\"b"', "a", "string"],
    ["%{ c4 \\relative #(x) %}", " c4 \\relative #(x) ", "comment"],
    ["%{", "%{", "comment"],
    ["% #(define x 1)", " #(define x 1)", "comment"],
    ["\\repeat volta 2 { c4 }", "\\repeat", "keyword.control"],
    ["\\repeat volta 2 { c4 }", "volta", "constant.language"],
    ["c4(", "c", "variable"],
    ["c4(", "4", "constant.numeric"],
    ["c4(", "(", "keyword.operator"],
    ["\\mélodie", "\\mélodie", "support.function"],
    ["\\version \"2.24.1\"", "\\version", "keyword.control"],
    ["\\new Staff", "Staff", "support.class"],
    ["\\override Staff.TimeSignature.color = #red", "TimeSignature", "support.class"],
    ["melody = { c4 }", "melody", "entity.name.function"],
    ["fis''4.", "''", "keyword.operator"],
    ["r2 R1*3", "R", "constant.language"],
    ["r2 R1*3", "*3", "constant.numeric"],
    ["#(set-global-staff-size 18)", "set-global-staff-size", "entity.name.function"],
    ["#(set-global-staff-size 18)", "18", "constant.numeric"],
    ["#'(a b)", "a", "variable"],
    ["\\markup \\bold \"x\" c4", "c", "variable"],
  ])("%s: %s is %s", (source, text, type) => {
    expect(typeOf(source, text)).toBe(type);
  });

  test("a block comment goes on over the next lines until it closes", () => {
    const pieces = tokenize("%{ one\nc4 \\two\n%} d4");
    expect(pieces.find((p) => p.text === "c4 \\two")?.type).toBe("comment");
    expect(pieces.find((p) => p.text === "d")?.type).toBe("variable");
  });

  test("an octave check is no assignment", () => {
    const pieces = tokenize("c=''");
    expect(pieces.some((p) => p.scopes.some((s) => s.startsWith("entity.name.function")))).toBe(false);
    expect(pieces[0]).toMatchObject({ text: "c", type: "variable" });
    const equals = pieces.find((p) => p.text === "=");
    expect(equals?.scopes.at(-1)).toBe("keyword.operator.assignment.lilypond");
    expect(equals?.type).toBe("keyword.operator");
  });

  test("words in lyrics and markup are text, never pitches", () => {
    for (const source of ["\\lyricmode { a do -- re }", "\\markup { do re \\italic a }"]) {
      expect(tokenize(source).filter((p) => p.type === "variable")).toEqual([]);
    }
    expect(typeOf("\\lyricmode { a } c4", "c")).toBe("variable");
  });

  test("a markup with one word argument ends there", () => {
    expect(typeOf('\\markup hello c4', "c")).toBe("variable");
  });

  test("a Scheme datum ends right after itself, and #{ … #} is music again", () => {
    expect(typeOf("\\tempo #4 c4", "c")).toBe("variable");
    expect(typeOf("#(list #{ c4 #})", "c")).toBe("variable");
  });

  test("the provider's states carry a comment from line to line and compare by content", () => {
    const provider = tokensProvider(grammar);
    const first = provider.tokenize("%{", provider.getInitialState()).endState;
    const again = provider.tokenize("%{", provider.getInitialState()).endState;
    expect(first.equals(again)).toBe(true);
    expect(first.equals(provider.getInitialState())).toBe(false);
    expect(first.clone().equals(first)).toBe(true);
  });
});

describe("tokenType", () => {
  test.each([
    [["source.lilypond", "keyword.control.block.lilypond"], "keyword.control"],
    [["source.lilypond", "keywordish"], ""],
    [["source.lilypond"], ""],
    // The quotation mark's own scope has no key: it takes the string's.
    [["source.lilypond", "string.quoted.double.lilypond", "punctuation.definition.string.begin.lilypond"], "string"],
    [["source.lilypond", "string.quoted.double.lilypond", "constant.character.escape.lilypond"], "constant.character.escape.string"],
    [["source.lilypond", "comment.block.lilypond"], "comment"],
    [["source.lilypond", "meta.embedded.scheme.lilypond", "comment.line.semicolon.scheme"], "comment"],
    [["source.lilypond", "comment.block.lilypond", "meta.x"], "comment"],
    // A comment without a coloured scope of its own still says it is one.
    [["comment", "meta.x"], "comment"],
    [["source.lilypond", "string.x", "variable.other.pitch"], "variable.string"],
    [["source.lilypond", "constant.numeric.duration.lilypond"], "constant.numeric"],
    [["source.lilypond", "constant.character.escape.lilypond"], "constant.character.escape"],
  ])("%j → %s", (scopes, type) => {
    expect(tokenType(scopes)).toBe(type);
  });
});

describe("themes and the language configuration", () => {
  test("the two themes colour every key on their base", () => {
    const light = theme(false);
    const dark = theme(true);
    expect([light.base, dark.base]).toEqual(["vs", "vs-dark"]);
    expect(light.inherit && dark.inherit).toBe(true);
    expect(light.rules).toHaveLength(17);
    expect(light.rules.find((r) => r.token === "keyword.control")?.foreground).toBe("AF00DB");
    expect(dark.rules.find((r) => r.token === "invalid")?.foreground).toBe("F44747");
    expect(light.colors).toEqual({});
  });

  test("slurs and beams are not closed by themselves; commands are words", () => {
    const config = languageConfiguration();
    const opens = config.autoClosingPairs?.map((p) => p.open);
    expect(opens).toEqual(["{", "<<", "#{", "%{", '"']);
    expect(config.surroundingPairs).toContainEqual({ open: "<", close: ">" });
    expect(config.brackets).not.toContainEqual(["<", ">"]);
    expect("\\new-thing".match(config.wordPattern!)?.[0]).toBe("\\new-thing");
    expect("-1.5".match(config.wordPattern!)?.[0]).toBe("-1.5");
    expect(config.indentationRules?.increaseIndentPattern.test("\\score { % main")).toBe(true);
    expect(config.indentationRules?.increaseIndentPattern.test("% {")).toBe(false);
    expect(config.indentationRules?.decreaseIndentPattern.test("  #}")).toBe(true);
  });
});
