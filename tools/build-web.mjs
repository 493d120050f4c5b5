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
});
// The editor component's styles come out of the bundle as app.css; the page links it either way.
if (!existsSync(`${out}/app.css`)) await writeFile(`${out}/app.css`, "");
for (const file of ["index.html", "layout.css"]) await copyFile(`web/${file}`, `${out}/${file}`);
