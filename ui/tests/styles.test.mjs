// The style sheet against the components that use it: a class that one component styles must not
// restyle another's elements. The sheet is split into sections; a section headed
// "/* == Shared == */" holds the classes every page may use, a section headed
// "/* == Scoped: <file> <file> == */" the classes of the named files (paths below ui/src, or
// pages below ui/). The leading class of each selector is the one a section owns.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// Sections of a sheet: {name, files (null when shared), classes: Set of leading classes}.
export function sections(css) {
  const out = [];
  const owned = new Map();
  let current = null;
  const parts = css.split(/(\/\*[\s\S]*?\*\/)/);
  for (const part of parts) {
    const head = /^\/\*\s*==\s*(Shared|Scoped:([^=]*))\s*==\s*\*\/$/.exec(part);
    if (head) {
      current = { name: head[1].trim(), files: head[2] ? head[2].trim().split(/\s+/) : null, classes: new Set(), bare: [] };
      out.push(current);
      continue;
    }
    if (part.startsWith("/*")) continue;
    // Selectors: the text before each "{" that is not inside a declaration block; @media wraps
    // more rules, so its own prelude is skipped.
    for (const m of part.matchAll(/([^{}]+)\{/g)) {
      const prelude = m[1].trim();
      if (!prelude || prelude.startsWith("@")) continue;
      for (const selector of prelude.split(",")) {
        if (!current) throw new Error(`the rule "${selector.trim()}" comes before the first section`);
        // The first compound with classes names the rule's class: its first class that no
        // earlier section owns (".badge.done" is the shared badge's, ".split.wide-side" the
        // wide side's).
        const compound = selector.trim().split(/[\s>+~]+/).find((c) => c.includes("."));
        const names = compound ? [...compound.matchAll(/\.([A-Za-z][\w-]*)/g)].map((m) => m[1]) : [];
        const lead = names.find((c) => !owned.has(c) || owned.get(c) === current) ?? names[0];
        if (lead) {
          current.classes.add(lead);
          if (!owned.has(lead)) owned.set(lead, current);
        }
        // A scoped rule without a class would reach every page's elements.
        else if (current.files && !/^\s*(from|to|\d+%)\s*$/.test(selector)) current.bare.push(selector.trim());
      }
    }
  }
  return out;
}

// Class names written in a source: class="a b", class={`a ${x}`}, inputClass="a", and the
// quoted names of a ternary inside a template.
export function usedClasses(code) {
  const found = new Set();
  const add = (text) => text.split(/\s+/).filter((c) => /^[A-Za-z][\w-]*$/.test(c)).forEach((c) => found.add(c));
  for (const m of code.matchAll(/\b(?:class|className|inputClass)=(?:"([^"]*)"|\{`([^`]*)`\}|\{"([^"]*)"\})/g)) {
    const text = m[1] ?? m[3] ?? m[2];
    add(text.replace(/\$\{([^}]*)\}/g, (_, expr) => ` ${[...expr.matchAll(/"([^"]*)"/g)].map((q) => q[1]).join(" ")} `));
  }
  return found;
}

function sources() {
  const files = [];
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir)) {
      if (name.startsWith(".") || ["node_modules", "dist", "tests", "tools", "public"].includes(name)) continue;
      const full = path.join(dir, name);
      if (fs.statSync(full).isDirectory()) walk(full, path.join(rel, name));
      else if (/\.(tsx?|html)$/.test(name)) files.push({ rel: path.join(rel, name).replace(/^src\//, ""), full });
    }
  };
  walk(ui, "");
  return files;
}

// Every problem of a sheet against the files' classes (a map from file to Set of classes).
export function collisions(css, used) {
  const problems = [];
  const owner = new Map();
  for (const s of sections(css)) {
    for (const b of s.bare) problems.push(`"${b}" in "${s.name}" selects no class of its own`);
    for (const c of s.classes) {
      if (owner.has(c) && owner.get(c) !== s) problems.push(`.${c} is styled in both "${owner.get(c).name}" and "${s.name}"`);
      owner.set(c, s);
    }
  }
  for (const [c, s] of owner) {
    if (!s.files) continue;
    const users = [...used].filter(([, set]) => set.has(c)).map(([f]) => f);
    const strangers = users.filter((f) => !s.files.includes(f));
    if (strangers.length) problems.push(`.${c} belongs to ${s.files.join(", ")} but ${strangers.join(", ")} uses it too`);
  }
  return problems;
}

test("the section check finds a class two components share and a class styled twice", () => {
  const css = "/* == Shared == */ .card { } /* == Scoped: a.tsx == */ .key, .legend .key { } " +
    "/* == Scoped: b.tsx == */ .key.in { } .card .x { } section table { }";
  const used = new Map([["a.tsx", new Set(["key"])], ["b.tsx", new Set(["key", "card"])]]);
  const found = collisions(css, used);
  assert.ok(found.includes(".key belongs to a.tsx but b.tsx uses it too"), found.join("\n"));
  assert.ok(found.some((p) => /\.card is styled in both/.test(p)), found.join("\n"));
  assert.ok(!found.some((p) => /\.in\b/.test(p)), found.join("\n"));
  assert.ok(found.some((p) => /"section table" in "Scoped: b.tsx" selects no class/.test(p)), found.join("\n"));
  assert.deepEqual(collisions("/* == Shared == */ .card {} /* == Scoped: a.tsx == */ .key {}",
    new Map([["a.tsx", new Set(["key"])], ["b.tsx", new Set(["key"])]])),
  [".key belongs to a.tsx but b.tsx uses it too"]);
  assert.deepEqual([...usedClasses('<p class={`badge ${ok ? "done" : "failed"}`} inputClass="setup-key" />')].sort(),
    ["badge", "done", "failed", "setup-key"]);
});

test("no component's class restyles another component's elements", () => {
  const css = fs.readFileSync(path.join(ui, "src/styles.css"), "utf8");
  const used = new Map(sources().map((f) => [f.rel, usedClasses(fs.readFileSync(f.full, "utf8"))]));
  const named = sections(css).flatMap((s) => s.files ?? []);
  for (const f of named) assert.ok(used.has(f), `the sheet names ${f}, which does not exist`);
  assert.deepEqual(collisions(css, used), []);
});
