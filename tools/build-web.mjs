// Bundles the web UI into web/dist, the folder the executable's asset table is made from.
import { build } from "esbuild";
import { copyFile, mkdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";

const out = "web/dist";
// Everything in the folder goes into the asset table, so nothing stale may stay behind.
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

/** One classic script (an IIFE) into web/dist. */
const bundle = (entry, outfile, options = {}) =>
  build({
    entryPoints: [entry],
    bundle: true,
    format: "iife",
    target: "es2022",
    minify: true,
    sourcemap: false,
    outfile: `${out}/${outfile}`,
    logLevel: "warning",
    ...options,
  });

// A classic deferred script: document.currentScript gives the URL the workers are found beside.
// Monaco's icon font goes beside app.css, which names it.
await bundle("src/renderer/index.ts", "app.js", { loader: { ".ttf": "file" } });
// Oniguruma's WebAssembly module, which the page fetches from beside app.js.
await copyFile("node_modules/vscode-oniguruma/release/onig.wasm", `${out}/onig.wasm`);
// pdf.js's worker, started as a classic worker from beside app.js. Its WebAssembly decoders stay off,
// so their import.meta lookups only need to name the worker's own address.
await bundle("node_modules/pdfjs-dist/build/pdf.worker.mjs", "pdf.worker.js", {
  define: { "import.meta.url": "self.location.href" },
});
// Monaco's editor worker, started as a classic worker from beside app.js.
await bundle("node_modules/monaco-editor/esm/vs/editor/editor.worker.js", "editor.worker.js");
// The SoundFont synthesizer, which the player loads into the audio thread as an AudioWorklet module.
await bundle("src/renderer/playback/synthWorklet.ts", "synth.worklet.js");
// The self-check driver, which the shell appends to the page only in self-check mode. Left readable,
// so that the stack of a step that threw names the step.
await bundle("src/smoke/smoke.ts", "smoke.js", { minify: false });
// The playback benchmark's page, which bench/playback serves itself: outside web/dist, so that it stays
// out of the program's asset table.
await build({
  entryPoints: ["bench/playback_page.ts"],
  bundle: true,
  format: "iife",
  target: "es2022",
  outfile: "web/bench/playback.js",
  logLevel: "warning",
});
// The editor component's styles come out of the bundle as app.css; the page links it either way.
if (!existsSync(`${out}/app.css`)) await writeFile(`${out}/app.css`, "");
for (const file of ["index.html", "layout.css"]) await copyFile(`web/${file}`, `${out}/${file}`);
