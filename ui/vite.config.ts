// Builds every page of the site (the HTML files below this folder) into one output folder; the
// scripts and style sheets go to _app/immutable with content hashes in their names.
import { readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const root = fileURLToPath(new URL(".", import.meta.url));
const skipped = new Set(["node_modules", "public", "dist", "tools", "src", "tests"]);

function pages(dir: string, out: Record<string, string>): Record<string, string> {
  for (const name of readdirSync(dir)) {
    if (name.startsWith(".") || (dir === root && skipped.has(name))) continue;
    const full = join(dir, name);
    if (statSync(full).isDirectory()) pages(full, out);
    else if (name.endsWith(".html")) out[relative(root, full).replace(/\.html$/, "")] = full;
  }
  return out;
}

export default defineConfig({
  root,
  base: "/",
  publicDir: "public",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: process.env.TALLOWFEN_UI_OUT || join(root, "dist"),
    emptyOutDir: true,
    assetsDir: "_app/immutable",
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 600,
    rollupOptions: { input: pages(root, {}) },
  },
});
