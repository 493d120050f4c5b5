// LilyPond colouring and editing rules for Monaco: the TextMate grammar run by vscode-textmate on
// Oniguruma, scopes reduced to one theme key per token, and the two themes that colour the keys.
// Only Monaco's types are used here, so the module runs without a document.
import type { editor, languages } from "monaco-editor";
import { createOnigScanner, createOnigString, loadWASM } from "vscode-oniguruma";
import { INITIAL, Registry, type IGrammar, type IRawGrammar, type StateStack } from "vscode-textmate";
import grammarDocument from "../../../common/syntaxes/lilypond.tmLanguage.json";
import configurationDocument from "../../../common/language-configuration.json";

export const SCOPE_NAME = "source.lilypond";
export const LIGHT_THEME = "lilypond-light";
export const DARK_THEME = "lilypond-dark";

// A line that takes longer stays partly uncoloured rather than freezing the editor.
const LINE_TIME_LIMIT_MS = 500;

// Theme key → [light, dark] foreground.
const COLOURS: ReadonlyArray<readonly [string, string, string]> = [
  ["comment", "008000", "6A9955"],
  ["string", "A31515", "CE9178"],
  ["constant.character.escape", "EE0000", "D7BA7D"],
  ["constant.numeric", "098658", "B5CEA8"],
  ["constant.language", "0000FF", "569CD6"],
  ["constant.character", "0000FF", "569CD6"],
  ["constant.other", "0000FF", "569CD6"],
  ["keyword.control", "AF00DB", "C586C0"],
  ["keyword.operator", "000000", "D4D4D4"],
  ["keyword", "0000FF", "569CD6"],
  ["storage", "0000FF", "569CD6"],
  ["support.function", "795E26", "DCDCAA"],
  ["entity.name.function", "795E26", "DCDCAA"],
  ["support.class", "267F99", "4EC9B0"],
  ["support.variable", "001080", "9CDCFE"],
  ["variable", "001080", "9CDCFE"],
  ["invalid", "CD3131", "F44747"],
];

/** Compiles the grammar on an Oniguruma built from `wasm`, the bytes of its WebAssembly module. */
export async function grammarFrom(wasm: ArrayBuffer | ArrayBufferView): Promise<IGrammar> {
  const registry = new Registry({
    onigLib: loadWASM({ data: wasm }).then(() => ({ createOnigScanner, createOnigString })),
    // The registry writes rule ids into the document it is given, so it gets its own copy.
    loadGrammar: async (scope) =>
      scope === SCOPE_NAME ? (structuredClone(grammarDocument) as unknown as IRawGrammar) : null,
  });
  const grammar = await registry.loadGrammar(SCOPE_NAME);
  if (!grammar) throw new Error(`The grammar ${SCOPE_NAME} did not load.`);
  return grammar;
}

let loading: Promise<IGrammar> | undefined;

/** The grammar on the Oniguruma in "onig.wasm" beside the page script at `scriptUrl`; loaded once per page. */
export function loadGrammar(scriptUrl: string): Promise<IGrammar> {
  // A file of its own rather than base64 inside the script: turning 630 kB of script text into the
  // module's bytes held the page's thread for over half a second at start-up.
  loading ??= fetch(new URL("onig.wasm", scriptUrl))
    .then((response) => {
      if (!response.ok) throw new Error(`Oniguruma did not load: ${response.status}`);
      return response.arrayBuffer();
    })
    .then(grammarFrom);
  return loading;
}

/** Monaco's line tokenizer over `grammar`; its states are vscode-textmate's immutable rule stacks. */
export function tokensProvider(grammar: IGrammar): languages.TokensProvider {
  return {
    getInitialState: () => INITIAL,
    tokenize(line, state) {
      const result = grammar.tokenizeLine(line, state as StateStack, LINE_TIME_LIMIT_MS);
      return {
        tokens: result.tokens.map((token) => ({ startIndex: token.startIndex, scopes: tokenType(token.scopes) })),
        endState: result.ruleStack,
      };
    },
  };
}

// The longest table key that is the scope or a dot-separated prefix of it.
function colourKey(scope: string): string | undefined {
  let best: string | undefined;
  for (const [key] of COLOURS) {
    if ((scope === key || scope.startsWith(`${key}.`)) && key.length > (best?.length ?? 0)) best = key;
  }
  return best;
}

function hasKind(scopes: readonly string[], kind: string): boolean {
  return scopes.some((scope) => scope === kind || scope.startsWith(`${kind}.`));
}

/**
 * The theme key of a token from its scopes (outermost first). A token inside a comment or string
 * also carries that word, which Monaco reads to leave brackets and auto-closing alone there.
 */
export function tokenType(scopes: readonly string[]): string {
  let key = "";
  for (let i = scopes.length - 1; i >= 0 && !key; i--) key = colourKey(scopes[i]) ?? "";
  const kind = hasKind(scopes, "comment") ? "comment" : hasKind(scopes, "string") ? "string" : "";
  if (!kind || key.startsWith(kind)) return key;
  return key ? `${key}.${kind}` : kind;
}

export function theme(dark: boolean): editor.IStandaloneThemeData {
  return {
    base: dark ? "vs-dark" : "vs",
    inherit: true,
    rules: COLOURS.map(([token, light, darkColour]) => ({ token, foreground: dark ? darkColour : light })),
    colors: {},
  };
}

interface ConfigurationDocument {
  comments: { lineComment: string; blockComment: [string, string] };
  brackets: [string, string][];
  autoClosingPairs: languages.IAutoClosingPairConditional[];
  surroundingPairs: [string, string][];
  wordPattern: string;
  indentationRules: { increaseIndentPattern: string; decreaseIndentPattern: string };
}

export function languageConfiguration(): languages.LanguageConfiguration {
  const document = configurationDocument as ConfigurationDocument;
  return {
    comments: { ...document.comments },
    brackets: document.brackets.map(([open, close]) => [open, close]),
    autoClosingPairs: document.autoClosingPairs.map((pair) => ({ ...pair })),
    surroundingPairs: document.surroundingPairs.map(([open, close]) => ({ open, close })),
    wordPattern: new RegExp(document.wordPattern),
    indentationRules: {
      increaseIndentPattern: new RegExp(document.indentationRules.increaseIndentPattern),
      decreaseIndentPattern: new RegExp(document.indentationRules.decreaseIndentPattern),
    },
  };
}
