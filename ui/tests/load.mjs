// Loads a module of src/ for the tests: TypeScript is transpiled (types only dropped) into a
// temporary folder and imported from there. Only modules without runtime imports are loaded.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../src");
const out = fs.mkdtempSync(path.join(os.tmpdir(), "tallowfen-ui-test-"));

export async function load(rel) {
  const code = fs.readFileSync(path.join(src, rel), "utf8");
  const js = ts.transpileModule(code, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: false },
  }).outputText;
  const file = path.join(out, rel.replace(/[\\/]/g, "_").replace(/\.tsx?$/, ".mjs"));
  fs.writeFileSync(file, js);
  return import(pathToFileURL(file).href);
}
