// Builds the administration console: type-checks the sources, then bundles index.html with Vite.
// The toolchain and the component library are the front end's own, pinned by ui/package-lock.json
// and installed in ui/node_modules (scripts/setup runs npm ci there); this folder installs nothing.
//
//   node build.mjs --out DIR [--stamp FILE] [--modules DIR]
//
// --modules names the node_modules folder of the toolchain (default: ui/node_modules at the top of
// the repository); --stamp names a file written after a successful build.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let out = "";
let stamp = "";
let modules = resolve(here, "../../../../ui/node_modules");
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--out" && i + 1 < args.length) out = resolve(args[++i]);
  else if (args[i] === "--stamp" && i + 1 < args.length) stamp = resolve(args[++i]);
  else if (args[i] === "--modules" && i + 1 < args.length) modules = resolve(args[++i]);
  else {
    console.error("usage: node build.mjs --out DIR [--stamp FILE] [--modules DIR]");
    process.exit(2);
  }
}
if (!out) {
  console.error("console: --out is required");
  process.exit(2);
}

for (const pkg of ["vite", "typescript", "preact"]) {
  if (!existsSync(join(modules, pkg, "package.json"))) {
    console.error(`console: the package "${pkg}" is not installed in ${modules}; run scripts/setup ` +
                  "(it runs npm ci in ui/)");
    process.exit(1);
  }
}

const tsc = spawnSync(process.execPath, [join(modules, "typescript/bin/tsc"), "-p", here],
                      { stdio: "inherit" });
if (tsc.status !== 0) {
  console.error("console: type check failed");
  process.exit(1);
}

// Bare imports of the component library resolve as if made from the toolchain's folder, so
// that these sources need no node_modules of their own.
const importer = join(dirname(modules), "package.json");
const fromToolchain = {
  name: "console-toolchain-modules",
  enforce: "pre",
  async resolveId(source, from, options) {
    if (source !== "preact" && !source.startsWith("preact/")) return null;
    if (from === importer) return null;
    return this.resolve(source, importer, { ...options, skipSelf: true });
  },
};

const { build } = await import(join(modules, "vite/dist/node/index.js"));
try {
  await build({
    configFile: false,
    root: here,
    base: "/_/",
    publicDir: false,
    logLevel: "warn",
    plugins: [fromToolchain],
    oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
    build: {
      outDir: out,
      emptyOutDir: true,
      assetsDir: "assets",
      target: "es2022",
      sourcemap: false,
      chunkSizeWarningLimit: 400,
    },
  });
} catch (err) {
  console.error(`console: build failed: ${err && err.message ? err.message : err}`);
  process.exit(1);
}
if (stamp) {
  mkdirSync(dirname(stamp), { recursive: true });
  writeFileSync(stamp, `${new Date().toISOString()}\n`);
}
