// The front end's handling of cited answers and cited passages, of the workflow editor's
// references and of the validator's cascading findings.
import assert from "node:assert/strict";
import { test } from "node:test";
import { load } from "./load.mjs";

const cite = await load("lib/citations.ts");
const refs = await load("app/workflows/references.ts");
const findings = await load("app/workflows/findings.ts");

test("answer markers of every accepted form link to their hit; out-of-range and real links stay", () => {
  const cases = [
    ["dawn [1].", "dawn [\\[Source 1\\]](#hit-1)."],
    ["[Source 2] and (source 1)", "[\\[Source 2\\]](#hit-2) and [\\[Source 1\\]](#hit-1)"],
    ["{Source 2} \u30102\u3011", "[\\[Source 2\\]](#hit-2) [\\[Source 2\\]](#hit-2)"],
    ["[Source 1, Source 2]", "[\\[Source 1\\]](#hit-1) [\\[Source 2\\]](#hit-2)"],
    ["[Source 1, Source 9]", "[Source 1, Source 9]"],
    ["[3] and [0]", "[3] and [0]"],
    ["see [1](https://x.org) and\n[1]: https://x.org", "see [1](https://x.org) and\n[1]: https://x.org"],
  ];
  for (const [text, linked] of cases) assert.equal(cite.linkMarkers(text, 2), linked, text);
});

test("a cited chunk finds the longest run of the document's blocks it holds", () => {
  const blocks = ["Harbour", "Opening hours", "The harbour opens at dawn.", "Ships leave at dusk.", "Fees", "Fees are due monthly."];
  // Markup and line breaks in the chunk do not matter; "Harbour" occurs in the chunk only after
  // where the run begins, so it is not part of it.
  assert.deepEqual(cite.citedRun(blocks, "## Opening hours\n\nThe harbour opens at **dawn**.\nShips leave\nat dusk."), [1, 3]);
  assert.deepEqual(cite.citedRun(blocks, "Fees are due monthly."), [5, 5]);
  // A word inside another word is no match.
  assert.equal(cite.citedRun(["Fee"], "Coffees are free."), null);
  assert.equal(cite.citedRun(blocks, "Nothing like it."), null);
});

test("a hit of a CSV table becomes rows of cells, with or without its header line", () => {
  assert.deepEqual(cite.pipeTable("# berths.csv\n\n| berth | ship |\n| --- | --- |\n| 1 | Aurora |\n| 2 | Kestrel |"),
    { before: "# berths.csv", head: ["berth", "ship"], rows: [["1", "Aurora"], ["2", "Kestrel"]] });
  assert.deepEqual(cite.pipeTable("| 3 | Osprey |\n| 4 | Tern |"), { before: "", head: null, rows: [["3", "Osprey"], ["4", "Tern"]] });
  assert.equal(cite.pipeTable("Plain text with a | pipe.\nAnd more."), null);
  assert.equal(cite.pipeTable("| only one row |"), null);
});

test("references: the key at the cursor, insertion over a placeholder with the name as a comment", () => {
  const yaml = "steps:\n  - name: ask\n    kind: agent\n    config:\n      agent_id: <<agent_id>>\n      prompt: Hi\n    inputs:\n      - name: docs\n        document_ids:\n          - \n";
  const at = yaml.indexOf("<<agent_id>>") + 3;
  assert.equal(refs.keyAt(yaml, at), "agent_id");
  assert.equal(refs.kindForKey("agent_id"), "agent");
  assert.equal(refs.keyAt(yaml, yaml.length - 1), "document_ids");  // an entry of a list
  const put = refs.insertReference(yaml, at, at, "abcdefghij12345", "Archivist");
  assert.match(put.text, /\n {6}agent_id: abcdefghij12345 # Archivist\n {6}prompt: Hi\n/);
  assert.equal(put.text.slice(put.cursor - 11, put.cursor), "# Archivist");
  // Inside a flow mapping no comment is added (it would swallow the closing brace).
  const flow = refs.insertReference("config: {agent_id: }", 19, 19, "abcdefghij12345", "Archivist");
  assert.equal(flow.text, "config: {agent_id: abcdefghij12345}");
  // A workflow_name key takes the name, quoted when YAML needs it.
  assert.equal(refs.valueFor({ kind: "workflow", value: "id", name: "Harbour review" }, "workflow_name"), "Harbour review");
  assert.equal(refs.insertReference("workflow_name: ", 15, 15, "#1: weekly", "#1: weekly").text, 'workflow_name: "#1: weekly"');
  const known = new Map([["abcdefghij12345", { kind: "agent", value: "abcdefghij12345", name: "Archivist" }]]);
  assert.deepEqual(refs.refsIn(put.text, known).map((r) => r.line), [5]);
  assert.deepEqual(refs.placeholdersIn("a: <<x>> # <<not this>>\nb: <<y>>"), [{ line: 1, text: "<<x>>" }, { line: 2, text: "<<y>>" }]);
});

test("cascading schema findings fold behind the specific one, which comes first", () => {
  const typo = [
    { path: "/properties", message: "Property Steps does not match the schema" },
    { path: "/Steps/items", message: "Item at position 0 does not match the schema" },
    { path: "/Steps/0/Kind/enum", message: "Value must be one of the allowed values" },
  ];
  const { shown, folded } = findings.orderFindings(typo);
  assert.deepEqual(shown.map((f) => f.path), ["/Steps/0/Kind/enum"]);
  assert.deepEqual(folded.map((f) => f.path), ["/Steps/items", "/properties"]);
  // Only follow-on findings: the deepest is shown.
  const only = findings.orderFindings(typo.slice(0, 2));
  assert.deepEqual(only.shown.map((f) => f.path), ["/Steps/items"]);
  // Semantic findings keep their order among equals and are never folded.
  const semantic = [{ path: "steps[0].config.agent_id", message: "agent_id must be a non-empty string" },
    { path: "steps[0].config.prompt", message: "prompt must be a non-empty string" }];
  assert.deepEqual(findings.orderFindings(semantic), { shown: semantic, folded: [] });
});
