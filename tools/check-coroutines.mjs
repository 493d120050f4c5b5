#!/usr/bin/env node
// Checks the coroutine rules of docs/architecture.md in the C++ sources:
//  1. Inside a co_await expression, no lambda that captures by value and no
//     braced temporary (`T{…}`, `{…}`, `{}` as an argument): g++ 12 destroys
//     such an aggregate's members twice (tools/coroutine-temporaries shows it).
//  2. No detached member coroutine: what goes to co_spawn(…, detached) is not
//     called on an object (`obj->f()`, `obj.f()`), whose frame keeps a plain
//     `this` that nobody keeps alive.
//  3. A failure is not dropped unread: `co_await f(…);` as a statement of its
//     own, where f returns Task<Result<…>>, discards the Result (g++ 12 does
//     not warn). Use it, or write `(void)co_await` where dropping it is meant.
// Text, not a parser: comments and literals are blanked first, and a site the
// check cannot read right is written the plain way (named first).
// Usage: check-coroutines.mjs [FILE…]   (default: app/ and libs/)
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = new URL("..", import.meta.url).pathname;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (/\.(cpp|hpp|h|cc)$/.test(name)) out.push(path);
  }
  return out;
}

/** The text with comments, strings and character literals replaced by spaces; lines kept. */
export function blank(text) {
  let out = "";
  let i = 0;
  const keep = (s) => s.replace(/[^\n]/g, " ");
  while (i < text.length) {
    const rest = text.slice(i, i + 2);
    if (rest === "//") {
      const end = text.indexOf("\n", i);
      const stop = end < 0 ? text.length : end;
      out += keep(text.slice(i, stop));
      i = stop;
    } else if (rest === "/*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += keep(text.slice(i, stop));
      i = stop;
    } else if (text[i] === "R" && text[i + 1] === '"' && !/\w/.test(text[i - 1] ?? "")) {
      const open = text.indexOf("(", i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      out += '""' + keep(text.slice(i + 2, stop));
      i = stop;
    } else if (text[i] === '"' || (text[i] === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ""))) {
      const quote = text[i];
      let j = i + 1;
      while (j < text.length && text[j] !== quote && text[j] !== "\n") j += text[j] === "\\" ? 2 : 1;
      out += quote + keep(text.slice(i + 1, j)) + quote;
      i = j + 1;
    } else {
      out += text[i];
      i += 1;
    }
  }
  return out;
}

const OPEN = { "(": ")", "[": "]", "{": "}" };

/** The index just past the bracket that closes the one at `at`. */
function closing(text, at) {
  const stack = [];
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (OPEN[c]) stack.push(OPEN[c]);
    else if (c === ")" || c === "]" || c === "}") {
      stack.pop();
      if (stack.length === 0) return i + 1;
    }
  }
  return text.length;
}

/** A lambda introducer at `at` (a `[` that starts an expression), or nothing. */
function lambdaAt(text, at) {
  const before = text.slice(0, at).trimEnd();
  const previous = before[before.length - 1] ?? "";
  if (!/[(,=:{?]/.test(previous) && !/\breturn$/.test(before)) return undefined;
  const end = closing(text, at);
  const captures = text
    .slice(at + 1, end - 1)
    .split(",")
    .map((c) => c.trim())
    .filter((c) => c !== "");
  // The body: the first `{` after the introducer, past parameters and a return type.
  let i = end;
  if (text.slice(i).trimStart().startsWith("(")) i = closing(text, text.indexOf("(", i));
  const body = text.indexOf("{", i);
  const stop = body < 0 ? text.length : closing(text, body);
  const byValue = captures.some((c) => !c.startsWith("&") && c !== "this");
  return { byValue, stop };
}

/** The faults of rule 1 in one co_await expression, which starts at `from`. */
function temporaryFaults(text, from) {
  const faults = [];
  let depth = 0;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === ";" && depth === 0) break;
    if (c === "(" || c === "{") depth += 1;
    if (c === ")" || c === "}") {
      depth -= 1;
      if (depth < 0) break;
    }
    if (c === "[" && depth > 0) {
      const lambda = lambdaAt(text, i);
      if (lambda) {
        if (lambda.byValue) faults.push({ at: i, what: "a lambda that captures by value" });
        i = lambda.stop - 1;
        continue;
      }
    }
    if (c === "{" && depth > 1) {
      const before = text.slice(from, i).trimEnd();
      if (/[\w>]$/.test(before) || /[(,]$/.test(before)) faults.push({ at: i, what: "a braced temporary" });
      depth -= 1;
      i = closing(text, i) - 1;
    }
  }
  return faults;
}

function lineOf(text, at) {
  return text.slice(0, at).split("\n").length;
}

/** The names of the functions that return Task<Result<…>> and nothing else under that name. */
export function resultTasks(texts) {
  const result = new Set();
  const other = new Set();
  for (const text of texts) {
    const clean = blank(text);
    for (const m of clean.matchAll(/\bTask<([^;{}()]*?)>\s+(?:\w+::)*(\w+)\s*\(/g))
      (m[1].trimStart().startsWith("Result<") ? result : other).add(m[2]);
  }
  for (const name of other) result.delete(name);
  return result;
}

/** Statements that await a Task<Result<…>> and drop what it gives. */
function droppedResults(clean, names) {
  const faults = [];
  const pending = new Set();
  for (const m of clean.matchAll(/\bauto\s+(\w+)\s*=\s*(?:\w+(?:::|->|\.))*(\w+)\s*\(/g))
    if (names.has(m[2])) pending.add(m[1]);
  // A statement of its own: after `;`, `{`, `}` or an `if (…)`/`else`, and ended by the call's `)`.
  for (const m of clean.matchAll(/(?:^|[;{}]|\belse|\))\s*(co_await\s+(?:\w+(?:::|->|\.))*(\w+)\s*\()/g)) {
    const at = m.index + m[0].length - m[1].length;
    if (/\(\s*void\s*\)\s*$/.test(clean.slice(Math.max(0, at - 16), at))) continue;
    const open = m.index + m[0].length - 1;
    const end = closing(clean, open);
    if (!/^\s*;/.test(clean.slice(end))) continue;
    let name = m[2];
    if (name === "move") {
      const moved = /^\(\s*(\w+)\s*\)$/.exec(clean.slice(open, end));
      if (!moved || !pending.has(moved[1])) continue;
      name = moved[1];
    } else if (!names.has(name)) continue;
    faults.push({ at, name });
  }
  return faults;
}

export function check(text, names = new Set()) {
  const clean = blank(text);
  const faults = [];
  for (const f of droppedResults(clean, names))
    faults.push({ line: lineOf(clean, f.at), rule: 3, text: `the Result of ${f.name} is dropped: use it, or write (void)co_await` });
  for (const m of clean.matchAll(/\bco_await\b/g)) {
    for (const f of temporaryFaults(clean, m.index + "co_await".length))
      faults.push({ line: lineOf(clean, f.at), rule: 1, text: `${f.what} inside a co_await expression: name it first` });
  }
  for (const m of clean.matchAll(/\bco_spawn\s*\(/g)) {
    const open = m.index + m[0].length - 1;
    const end = closing(clean, open);
    const call = clean.slice(open + 1, end - 1);
    if (!/\bdetached\b/.test(call)) continue;
    // The second argument: after the first comma at the call's own depth.
    let depth = 0;
    let start = -1;
    for (let i = 0; i < call.length; i++) {
      const c = call[i];
      if (OPEN[c]) depth += 1;
      else if (c === ")" || c === "]" || c === "}") depth -= 1;
      else if (c === "," && depth === 0) {
        start = i + 1;
        break;
      }
    }
    if (start < 0) continue;
    const spawned = call.slice(start).trimStart();
    if (/^(\w+(::\w+)*\s*(->|\.)\s*)+\w+\s*\(/.test(spawned) || /^this\b/.test(spawned))
      faults.push({
        line: lineOf(clean, open + 1 + start),
        rule: 2,
        text: "a member coroutine spawned detached: spawn a free or static function that holds a shared_ptr",
      });
  }
  return faults;
}

const isMain = process.argv[1] && new URL(`file://${process.argv[1]}`).pathname === new URL(import.meta.url).pathname;
if (isMain) {
  const files = process.argv.length > 2 ? process.argv.slice(2) : [...sources(join(root, "app")), ...sources(join(root, "libs"))];
  let count = 0;
  const all = [...sources(join(root, "app")), ...sources(join(root, "libs"))];
  const names = resultTasks(all.map((file) => readFileSync(file, "utf8")));
  for (const file of files) {
    for (const f of check(readFileSync(file, "utf8"), names)) {
      console.error(`${relative(root, file)}:${f.line}: coroutine rule ${f.rule}: ${f.text}`);
      count += 1;
    }
  }
  if (count > 0) {
    console.error(`${count} break the coroutine rules of docs/architecture.md.`);
    process.exit(1);
  }
}
