#!/usr/bin/env node
// Checks the includes and the CMake links of the C++ code, and the imports of
// the page's modules, against the layer table of docs/architecture.md: a layer
// uses only what its "may use" column names (and what those use in turn), "all
// of the above" meaning every layer above it in the table and "everything"
// anything. A page row's words name the page's feature folders.
// Usage: check-layers.mjs
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, posix, relative } from "node:path";

const root = new URL("..", import.meta.url).pathname;

/** The table's rows: each layer's paths and the layers it may use directly. */
export function readTable(markdown) {
  const rows = [];
  let inTable = false;
  for (const line of markdown.split("\n")) {
    if (line.startsWith("| layer | may use |")) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (!line.startsWith("|")) break;
    if (line.startsWith("|---")) continue;
    const [, names, cell] = line.split("|").map((c) => c.trim());
    const paths = [...names.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
    // "a, b; its tests also c": what the layer's tests/ folder may use besides.
    const [uses, tests = ""] = cell.split(/;\s*its tests also\s*/);
    rows.push({ paths, uses, tests, page: paths.every((path) => path.startsWith("src/")) });
  }
  const folders = (word, page) => (page ? [`src/renderer/${word}`] : [`libs/${word}`, `app/${word}`]);
  const layers = rows.map((row, index) => {
    const above = rows.slice(0, index).flatMap((r) => r.paths);
    let uses;
    if (/\beverything\b/.test(row.uses)) uses = ["*"];
    else {
      uses = row.uses
        .split(/,|\band\b/)
        .map((word) => word.replace(/\bonly\b/, "").trim())
        .filter(Boolean)
        .flatMap((word) => (word === "all of the above" ? above : folders(word, row.page)));
    }
    const tests = row.tests
      .split(",")
      .map((word) => word.trim())
      .filter(Boolean)
      .flatMap((word) => folders(word, row.page));
    return { paths: row.paths, uses, tests };
  });
  return layers;
}

/** The file a page module's relative import names, from the tree's root, or nothing for a package. */
export function importedFile(specifier, from) {
  if (!specifier.startsWith(".")) return undefined;
  return posix.normalize(posix.join(posix.dirname(from), specifier));
}

/** What the tests/ folder of each layer path may use besides its layer's reach. */
export function testReach(layers) {
  const all = reach(layers);
  const out = new Map();
  for (const layer of layers) {
    const seen = new Set();
    for (const used of layer.tests) for (const path of all.get(used) ?? []) seen.add(path);
    for (const path of layer.paths) out.set(path, seen);
  }
  return out;
}

/** For each layer path, every layer path it may reach (itself included). */
export function reach(layers) {
  const byPath = new Map();
  for (const layer of layers) for (const path of layer.paths) byPath.set(path, layer);
  const closure = new Map();
  const visit = (path, seen) => {
    if (seen.has(path) || !byPath.has(path)) return;
    seen.add(path);
    for (const used of byPath.get(path).uses) {
      if (used === "*") for (const any of byPath.keys()) seen.add(any);
      else visit(used, seen);
    }
  };
  for (const layer of layers) {
    const seen = new Set(layer.paths);
    for (const used of layer.uses) {
      if (used === "*") for (const any of byPath.keys()) seen.add(any);
      else visit(used, seen);
    }
    for (const path of layer.paths) closure.set(path, seen);
  }
  return closure;
}

/** The layer a file of the tree belongs to, or nothing. */
export function layerOf(file, closure) {
  let best;
  for (const path of closure.keys())
    if ((file === path || file.startsWith(`${path}/`)) && (!best || path.length > best.length)) best = path;
  return best;
}

/** The layer an include names, or nothing (the standard library, a system header, libs/testing). */
export function layerOfInclude(name, from) {
  const lib = /^stavel\/(\w+)\//.exec(name);
  if (lib) return lib[1] === "testing" ? undefined : `libs/${lib[1]}`;
  const app = /^(commands|smoke|gtk)\//.exec(name);
  if (app) return `app/${app[1]}`;
  if (name === "app_command_table.hpp") return "app/app_command_table.cpp";
  if (name.startsWith("../")) return `outside:${name}`;
  return from;
}

const TARGETS = {
  stavel_commands: "app/commands",
  stavel_smoke: "app/smoke",
  stavel_app_gtk: "app/gtk",
  stavel_app_commands: "app/app_command_table.cpp",
};
const layerOfTarget = (target) => TARGETS[target] ?? (/^stavel_(\w+)$/.test(target) ? `libs/${target.slice(7)}` : undefined);

function sources(dir, pattern) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path, pattern));
    else if (pattern.test(name)) out.push(path);
  }
  return out;
}

export function check(files, closure, tests = new Map()) {
  const faults = [];
  for (const { file, text } of files) {
    // A file of no layer (bench/, tools/) may still not reach into a layer's private folder.
    const layer = layerOf(file, closure) ?? "";
    const allowed = new Set(closure.get(layer) ?? []);
    if (file.startsWith(`${layer}/tests/`)) for (const path of tests.get(layer) ?? []) allowed.add(path);
    if (file.endsWith("CMakeLists.txt") && layer) {
      for (const m of text.matchAll(/target_link_libraries\(\s*(\w+)([^)]*)\)/g)) {
        const own = layerOfTarget(m[1]);
        if (own !== layer) continue;  // a test or a tool of the folder: checked through its includes
        for (const target of m[2].split(/\s+/)) {
          const used = layerOfTarget(target);
          if (used && closure.has(used) && !allowed.has(used))
            faults.push(`${file}: ${m[1]} links ${target}, which ${layer} may not use`);
        }
      }
      continue;
    }
    if (/\.(ts|mjs)$/.test(file)) {
      if (!layer) continue;
      text.split("\n").forEach((line, index) => {
        for (const m of line.matchAll(/(?:\bfrom|\bimport\(|^import)\s*"([^"]+)"/g)) {
          const target = importedFile(m[1], file);
          const used = target && layerOf(target, closure);
          if (used && !allowed.has(used))
            faults.push(`${file}:${index + 1}: imports ${m[1]} of ${used}, which ${layer} may not use`);
        }
      });
      continue;
    }
    text.split("\n").forEach((line, index) => {
      const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
      if (!m) return;
      const used = layerOfInclude(m[1], layer);
      if (!used || (!layer && !used.startsWith("outside:"))) return;
      if (used.startsWith("outside:"))
        faults.push(`${file}:${index + 1}: includes ${m[1]}, a path into another layer's folder`);
      else if (closure.has(used) && !allowed.has(used))
        faults.push(`${file}:${index + 1}: includes ${m[1]} of ${used}, which ${layer} may not use`);
    });
  }
  return faults;
}

const isMain = process.argv[1] && new URL(`file://${process.argv[1]}`).pathname === new URL(import.meta.url).pathname;
if (isMain) {
  const layers = readTable(readFileSync(join(root, "docs/architecture.md"), "utf8"));
  const closure = reach(layers);
  const pattern = /\.(cpp|hpp|h)$|^CMakeLists\.txt$/;
  const files = ["libs", "app", "bench", "tools"]
    .flatMap((dir) => sources(join(root, dir), pattern))
    .concat(sources(join(root, "src/renderer"), /\.ts$/))
    .map((path) => ({ file: relative(root, path), text: readFileSync(path, "utf8") }));
  const faults = check(files, closure, testReach(layers));
  for (const fault of faults) console.error(fault);
  if (faults.length > 0) {
    console.error(`${faults.length} uses that the layer table of docs/architecture.md does not allow.`);
    process.exit(1);
  }
}
