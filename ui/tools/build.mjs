// Builds the front end: type-checks the sources, then bundles every page with Vite.
//
//   node tools/build.mjs [--out DIR] [--stamp FILE]
//
// --out defaults to ui/dist; --stamp names a file written after a successful build (the build
// system's record that the output is current).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
let out = join(ui, "dist");
let stamp = "";
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--out" && i + 1 < args.length) out = resolve(args[++i]);
  else if (args[i] === "--stamp" && i + 1 < args.length) stamp = resolve(args[++i]);
  else {
    console.error("usage: node tools/build.mjs [--out DIR] [--stamp FILE]");
    process.exit(2);
  }
}

for (const pkg of ["vite", "typescript", "preact"]) {
  if (!existsSync(join(ui, "node_modules", pkg, "package.json"))) {
    console.error(`ui: the package "${pkg}" is not installed in ui/node_modules; run scripts/setup ` +
                  "(it runs npm ci in ui/)");
    process.exit(1);
  }
}

const tsc = spawnSync(process.execPath, [join(ui, "node_modules/typescript/bin/tsc"), "-p", ui],
                      { stdio: "inherit" });
if (tsc.status !== 0) {
  console.error("ui: type check failed");
  process.exit(1);
}

const { build } = await import(join(ui, "node_modules/vite/dist/node/index.js"));
process.env.TALLOWFEN_UI_OUT = out;
try {
  await build({ configFile: join(ui, "vite.config.ts"), logLevel: "warn" });
} catch (err) {
  console.error(`ui: build failed: ${err && err.message ? err.message : err}`);
  process.exit(1);
}
if (stamp) {
  mkdirSync(dirname(stamp), { recursive: true });
  writeFileSync(stamp, `${new Date().toISOString()}\n`);
}
