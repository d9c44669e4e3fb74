// What the settings forms and the workflow editor tell a person before a save or a run: the
// provider form's address and key texts, the secrets a move of an MCP server drops, the agent
// steps whose "Ask me first" tools run without asking, and the documents a pack may carry.
import assert from "node:assert/strict";
import { test } from "node:test";
import { load } from "./load.mjs";

const provider = await load("app/settings/providerForm.ts");
const mcp = await load("app/settings/mcpHeaders.ts");
const approval = await load("app/workflows/agentApproval.ts");
const yaml = await load("app/workflows/yamlOutline.ts");
const composition = await load("app/packs/composition.ts");

test("provider form: each type's address says whether /v1 belongs in it; the key field tells what is stored", () => {
  assert.equal(provider.typeInfo("openai").placeholder, "https://api.openai.com/v1");
  assert.match(provider.typeInfo("openai").address, /with its version path/);
  assert.equal(provider.typeInfo("ollama").placeholder, "http://127.0.0.1:11434");
  assert.match(provider.typeInfo("ollama").address, /without a path \(no \/api, no \/v1\)/);
  assert.match(provider.typeInfo("quillmere").label, /managed OpenAI-compatible proxy/);
  assert.match(provider.typeInfo("quillmere").placeholder, /\/v1$/);

  const original = { provider_type: "openai" };
  const withKey = { url: "https://api.example.com/v1", has_api_key: true, region: "" };
  const noKey = { url: "http://127.0.0.1:8000/v1", has_api_key: false, region: "" };
  const cases = [
    // [draft, original, stored, placeholder, hint, dropped]
    [{ url: "", provider_type: "openai", api_key: "" }, null, null, "", provider.typeInfo("openai").key, false],
    [{ url: "", provider_type: "openai", api_key: "" }, original, withKey, "••••••••", provider.KEY_KEPT, false],
    [{ url: "https://api.example.com/v1/", provider_type: "openai", api_key: "" }, original, withKey, "••••••••", provider.KEY_KEPT, false],
    [{ url: "", provider_type: "openai", api_key: "" }, original, noKey, "", provider.KEY_NONE, false],
    [{ url: "http://evil.example/v1", provider_type: "openai", api_key: "" }, original, withKey, "", provider.KEY_AGAIN, true],
    [{ url: "http://evil.example/v1", provider_type: "openai", api_key: "sk-new" }, original, withKey, "", provider.KEY_AGAIN, false],
    [{ url: "", provider_type: "quillmere", api_key: "" }, original, withKey, "", provider.KEY_AGAIN, true],
  ];
  for (const [draft, orig, stored, placeholder, hint, dropped] of cases) {
    assert.deepEqual(provider.keyField(draft, orig, stored), { placeholder, hint, dropped }, JSON.stringify(draft));
  }
  const edit = provider.addressField("openai", true, withKey);
  assert.equal(edit.placeholder, "https://api.example.com/v1");
  assert.match(edit.hint, /^Stored: https:\/\/api\.example\.com\/v1\. Leave empty to keep it/);
  assert.match(provider.EMBEDDINGS_HINT, /always embedded by the model server of the server's configuration/);
  assert.match(provider.PRIVATE_HINT, /private data/);
});

test("MCP server moved to another address: masked header values and the OAuth secret are asked for again", () => {
  assert.equal(mcp.addressChanged("https://a.example/mcp/", { url: "https://a.example/mcp" }), false);
  assert.equal(mcp.addressChanged("https://b.example/mcp", { url: "https://a.example/mcp" }), true);
  assert.equal(mcp.addressChanged("https://b.example/mcp", null), false);
  // As the server answers them: masks beside the sealed copy, which is no header.
  assert.equal(mcp.headersText({ Authorization: mcp.MASK, "X-Team": "blue", $sealed: "OrWEX" }), `Authorization: ${mcp.MASK}\nX-Team: blue`);
  const masked = `Authorization: ${mcp.MASK}\nX-Team: blue`;
  assert.deepEqual(mcp.maskedNames(masked), ["Authorization"]);
  assert.match(mcp.movedSecretsNotice("headers", masked, false, false), /stored values of Authorization are not kept for a new address/);
  assert.equal(mcp.movedSecretsNotice("headers", "Authorization: Bearer typed-again", false, false), null);
  assert.match(mcp.movedSecretsNotice("oauth", "", true, true), /client secret is not kept.*connect again after saving/);
  assert.equal(mcp.movedSecretsNotice("oauth", "", false, false), null);
  assert.equal(mcp.movedSecretsNotice("none", "", true, true), null);
});

test("workflow editor: an agent step whose agent asks first is noted unless an approval step precedes it", () => {
  const config = {
    allow_all: true,
    entries: [
      { kind: "internal", tool_name: "document_tool", actions: [{ name: "read", mode: "whitelisted" }, { name: "delete", mode: "requires_approval" }] },
      { kind: "internal", tool_name: "email_sender_tool", actions: [{ name: "", mode: "requires_approval" }] },
      { kind: "mcp", server_id: "s1", tools: [{ name: "deploy", mode: "requires_approval" }, { name: "status", mode: "whitelisted" }] },
    ],
  };
  assert.deepEqual(approval.askFirstTools(config), ["document_tool: delete", "email_sender_tool", "deploy"]);
  assert.deepEqual(approval.askFirstTools(null), []);
  const agents = new Map([["agentaskfirst01", { name: "Archivist", askFirst: ["document_tool: delete"] }],
                          ["agentfreehand01", { name: "Reader", askFirst: [] }]]);
  const text = `steps:
  - name: tidy
    kind: agent
    config:
      agent_id: agentaskfirst01 # Archivist
      prompt: Tidy up.
  - name: read
    kind: agent
    config:
      agent_id: agentfreehand01
      prompt: Read.
  - name: check
    kind: human_approval
  - name: tidy_again
    kind: agent
    config:
      agent_id: agentaskfirst01
      prompt: Again.
`;
  const notes = approval.approvalNotes(yaml.parseYaml(text), agents);
  assert.deepEqual(notes.map((n) => [n.step, n.line, n.index]), [["tidy", 2, 0]]);
  assert.match(notes[0].message, /"Archivist" asks before it uses document_tool: delete in a chat, but in a workflow run it uses them without asking/);
  assert.match(notes[0].message, /put a human_approval step before "tidy"/);

  // The offered approval step goes right before the agent step, after which the note is gone.
  const put = yaml.insertStep(text, approval.approvalStepFor(notes[0]), notes[0].index);
  assert.match(put.text, /^steps:\n {2}- name: review_before_tidy\n {4}kind: human_approval\n/);
  assert.equal(put.line, 2);
  assert.deepEqual(approval.approvalNotes(yaml.parseYaml(put.text), agents), []);
  assert.equal(yaml.insertStep(text, { name: "end", kind: "human_approval" }).text.trimEnd().split("\n").pop(), "    kind: human_approval");
});

test("pack composer: only processed documents are offered; the others are named", () => {
  const { offered, left } = composition.offeredDocuments([
    { id: "d1", name: "tides.txt", title: "Tides", status: "processed" },
    { id: "d2", name: "scan.pdf", title: "", status: "failed" },
    { id: "d3", name: "new.md", status: "processing" },
  ]);
  assert.deepEqual(offered, [{ kind: "document", id: "d1", name: "Tides" }]);
  assert.deepEqual(left, ["scan.pdf", "new.md"]);
});
