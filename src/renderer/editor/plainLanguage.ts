// LilyPond's best-known messages, explained for someone who reads music rather than compiler output.
import type { LyDiagnostic } from "../shell/bridge";

// A name as LilyPond quotes it: opened by a back-tick, a left single quotation mark or an
// apostrophe, closed by an apostrophe or a right single quotation mark.
const QUOTED = "[\u0060‘']([^'’]*)['’]";

// Tried in order against the start of the message; "{}" takes the first group. The specific
// syntax errors come before the general one.
const RULES: ReadonlyArray<readonly [RegExp, string]> = [
  [
    // LilyPond 2.24 words a misspelt command as an unknown escaped string.
    new RegExp(`^unknown (?:command|escaped string): ${QUOTED}`),
    "“{}” is not a LilyPond command. Check its spelling, or whether a backslash is missing or extra.",
  ],
  [
    /^not a note name: (\S+)/,
    "“{}” is not a note. Notes are written in lowercase Dutch names: c d e f g a b, with -is for sharp and -es for flat (fis, bes).",
  ],
  [
    /^string outside of text script/,
    'Text stands among the notes. Put text above or below a note with ^"…" or _"…", or remove it.',
  ],
  [
    // Outside any braces LilyPond takes a word for the start of a definition (name = …), so stray
    // text there ends in this expectation whatever follows it, even the end of the file.
    /^syntax error, unexpected [^\n]*, expecting '\.' or '='/,
    "There is stray text outside the music. Here LilyPond expects a definition such as melody = { … }: remove the text, or move it inside the braces.",
  ],
  [/^syntax error, unexpected end of input/, "The score ends too early. A closing brace } is probably missing."],
  [
    /^syntax error, unexpected '}'/,
    "There is a closing brace } too many, or something just before it is incomplete.",
  ],
  [
    /^syntax error/,
    "LilyPond could not read the music here. Look for a typing mistake at this spot or just before it.",
  ],
  [
    /^not a duration/,
    "This duration does not exist. Use 1, 2, 4, 8, 16, 32 or 64, with dots for dotted notes (4.).",
  ],
  [
    new RegExp(`^cannot find file: ${QUOTED}`),
    "The file “{}” named in \\include was not found. Check the name and that it is in the score's folder.",
  ],
  [
    // LilyPond 2.24 writes "barcheck failed at: 3/4"; older versions wrote "bar check failed".
    /^bar ?check failed/,
    "The notes before this bar line do not fill the bar exactly. Count the beats in this bar and the one before it.",
  ],
  [/^unterminated slur/, "A slur starts here with ( but never ends. Add ) after the last note of the slur."],
  [
    /^cannot end slur/,
    "A slur ends here with ) but none was started. Add ( after the first note of the slur, or remove this ).",
  ],
  [/^unterminated tie/, "A tie ~ here is not followed by the same note. Tie a note only to the same pitch."],
  [
    /^unterminated (crescendo|decrescendo|diminuendo)/,
    "A {} starts here but never ends. End it with \\! or with a dynamic such as \\f.",
  ],
  [
    /^no \\version statement found/,
    "The first line should say which LilyPond version the score was written for. Add the \\version line this message suggests.",
  ],
  [
    /^wrong type for argument/,
    "A command got the wrong kind of value, for example \\time 3 instead of \\time 3/4.",
  ],
  [/^errors found, ignoring music expression/, "Because of the error above, this piece of music was left out."],
];

/** A plain-language explanation of the diagnostic's message, or none for a message not known here. */
export function explain(diagnostic: Pick<LyDiagnostic, "message">): string | undefined {
  for (const [pattern, explanation] of RULES) {
    const match = pattern.exec(diagnostic.message);
    if (match) return explanation.replace("{}", () => match[1] ?? "");
  }
  return undefined;
}
