// Bundles the web UI into web/dist, the folder the executable's asset table is made from.
import { build } from "esbuild";
import { copyFile, mkdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";

const out = "web/dist";
// Everything in the folder goes into the asset table, so nothing stale may stay behind.
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await build({
  entryPoints: ["src/renderer/index.ts"],
  bundle: true,
  // A classic deferred script: document.currentScript gives the URL the workers are found beside.
  format: "iife",
  target: "es2022",
  minify: true,
  sourcemap: false,
  outfile: `${out}/app.js`,
  logLevel: "warning",
  // Oniguruma's WebAssembly module travels inside app.js as base64 text, compiled in the page.
  // Monaco's icon font goes beside app.css, which names it.
  loader: { ".wasm": "binary", ".ttf": "file" },
});
// pdf.js's worker, started as a classic worker from beside app.js. Its WebAssembly decoders stay off,
// so their import.meta lookups only need to name the worker's own address.
await build({
  entryPoints: ["node_modules/pdfjs-dist/build/pdf.worker.mjs"],
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: true,
  sourcemap: false,
  define: { "import.meta.url": "self.location.href" },
  outfile: `${out}/pdf.worker.js`,
  logLevel: "warning",
});
// Monaco's editor worker, started as a classic worker from beside app.js.
await build({
  entryPoints: ["node_modules/monaco-editor/esm/vs/editor/editor.worker.js"],
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: true,
  sourcemap: false,
  outfile: `${out}/editor.worker.js`,
  logLevel: "warning",
});
// The self-check driver, which the shell appends to the page only in self-check mode. Left readable,
// so that the stack of a step that threw names the step.
await build({
  entryPoints: ["src/smoke/smoke.ts"],
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: false,
  sourcemap: false,
  outfile: `${out}/smoke.js`,
  logLevel: "warning",
});
// The editor component's styles come out of the bundle as app.css; the page links it either way.
if (!existsSync(`${out}/app.css`)) await writeFile(`${out}/app.css`, "");
for (const file of ["index.html", "layout.css"]) await copyFile(`web/${file}`, `${out}/${file}`);
