// Bundles the web UI into web/dist, the folder the executable's asset table is made from.
import { build } from "esbuild";
import { copyFile, mkdir } from "node:fs/promises";

const out = "web/dist";
await mkdir(out, { recursive: true });
await build({
  entryPoints: ["src/renderer/index.ts"],
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  sourcemap: false,
  outfile: `${out}/index.js`,
  logLevel: "warning",
});
await copyFile("web/index.html", `${out}/index.html`);
