// The front end's pure logic: the workspace tree, the upload checksum, the tool policy editor
// and the chat timeline's handling of live events.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { load } from "./load.mjs";

const tree = await load("app/workspaceTree.ts");
const sha = await load("lib/sha256.ts");
const policy = await load("app/settings/toolPolicy.ts");
const chat = await load("app/chatItems.ts");
const banner = await load("app/banner.ts");

test("workspace tree: nesting, breadcrumbs, subtrees and a cycle in stored parents", () => {
  const list = [
    { id: "a", name: "B-root" }, { id: "b", name: "A-root" },
    { id: "c", name: "child", parent: "a" }, { id: "d", name: "grandchild", parent: "c" },
    { id: "e", name: "orphan", parent: "gone" },
    { id: "x", name: "loop1", parent: "y" }, { id: "y", name: "loop2", parent: "x" },
  ];
  const roots = tree.buildTree(list);
  assert.deepEqual(roots.map((n) => n.ws.id).slice(0, 3), ["b", "a", "e"]);
  assert.equal(roots.find((n) => n.ws.id === "a").children[0].children[0].ws.id, "d");
  assert.deepEqual(tree.pathTo(list, "d").map((w) => w.id), ["a", "c", "d"]);
  assert.deepEqual(tree.pathTo(list, "x").map((w) => w.id), ["y", "x"]);  // stops on the cycle
  // A workspace may not move below itself or its descendants.
  assert.deepEqual([...tree.subtreeIds(list, "a")].sort(), ["a", "c", "d"]);
});

test("sha256 without Web Crypto matches the reference for padding edge lengths", () => {
  for (const n of [0, 1, 55, 56, 63, 64, 65, 1000]) {
    const bytes = new Uint8Array(n).map((_, i) => (i * 31 + 7) & 0xff);
    assert.equal(sha.sha256Bytes(bytes), createHash("sha256").update(bytes).digest("hex"), `length ${n}`);
  }
});

const catalog = [
  { tool_name: "search_tool", title: "Search Tool", axis: "scope", values: ["current_document", "multiple_workspaces"] },
  { tool_name: "email_sender_tool", title: "Email Sender Tool" },
];

test("tool policy: modes read from a stored configuration and written back unchanged", () => {
  const cases = [
    [null, { "search_tool:current_document": "whitelisted", "search_tool:multiple_workspaces": "whitelisted", email_sender_tool: "whitelisted" }],
    [{ allow_all: false }, { "search_tool:current_document": "excluded", "search_tool:multiple_workspaces": "excluded", email_sender_tool: "excluded" }],
    [{ allow_all: true, default_for_unlisted: "deny", entries: [{ kind: "internal", tool_name: " search_tool ", actions: [] }] },
      { "search_tool:current_document": "whitelisted", "search_tool:multiple_workspaces": "whitelisted", email_sender_tool: "excluded" }],
    [{ allow_all: true, entries: [{ kind: "internal", tool_name: "search_tool", actions: [{ name: "multiple_workspaces", mode: "requires_approval" }] },
      { kind: "internal", tool_name: "email_sender_tool", actions: [{ name: "", mode: "Excluded" }] }] },
      { "search_tool:current_document": "whitelisted", "search_tool:multiple_workspaces": "requires_approval", email_sender_tool: "whitelisted" }],
  ];
  for (const [config, want] of cases) {
    const modes = policy.modesFrom(config, catalog);
    assert.deepEqual(modes, want, JSON.stringify(config));
    const written = policy.configFrom(modes, catalog, config);
    assert.deepEqual(policy.modesFrom(written, catalog), want, `round trip of ${JSON.stringify(config)}`);
  }
  // Entries for MCP servers survive an edit of the built-in tools.
  const mcp = { kind: "mcp", server_id: "srv1", tools: [{ name: "fetch", mode: "excluded" }] };
  const kept = policy.configFrom(policy.modesFrom({ allow_all: true, entries: [mcp] }, catalog), catalog, { allow_all: true, entries: [mcp] });
  assert.deepEqual(kept.entries.filter((e) => e.kind === "mcp"), [mcp]);
});

test("tool policy: a new agent asks before whatever changes data, reads freely, and saves as it shows", () => {
  const marked = [
    { tool_name: "document_tool", title: "Document Tool", axis: "action", values: ["read", "delete"], changing_values: ["delete"] },
    { tool_name: "email_sender_tool", title: "Email Sender Tool", changes_data: true },
    { tool_name: "search_tool", title: "Search Tool", axis: "scope", values: ["current_document"] },
  ];
  const modes = policy.safeModes(marked);
  assert.deepEqual(modes, { "document_tool:read": "whitelisted", "document_tool:delete": "requires_approval",
    email_sender_tool: "requires_approval", "search_tool:current_document": "whitelisted" });
  const saved = { ...policy.configFrom(modes, marked, null), allow_all: false, default_for_unlisted: "deny" };
  assert.deepEqual(policy.modesFrom(saved, marked), modes);
});

test("chat timeline: a streamed turn with a tool call that waits for approval", () => {
  let items = [{ kind: "message", key: "u", id: "", role: "user", text: "hi" }];
  const events = [
    { type: "user_message", user_message: { id: "m1", role: "user", content: "hi" } },
    { type: "message_chunk", message_chunk: { content: "Let me ", is_last: false } },
    { type: "message_chunk", message_chunk: { content: "look.", is_last: false } },
    { type: "tool_call_details", tool_call_details: { title: "Listing", tool_name: "workspace_tool", arguments: { action: "list" } } },
    { type: "pending_tool_approval", pending_tool_approval: { pending_id: "p1", chat_id: "c", tool_name: "workspace_tool", tool_use_id: "t1" } },
  ];
  for (const ev of events) items = chat.applyEvent(items, ev);
  assert.deepEqual(items.map((i) => i.kind), ["message", "message", "tool"]);
  assert.equal(items[0].id, "m1");
  assert.equal(items[1].text, "Let me look.");
  assert.equal(items[1].streaming, false);
  assert.equal(items[2].card.status, "waiting");
  assert.equal(items[2].card.pendingId, "p1");

  items = chat.applyEvent(items, { type: "tool_result", tool_result_notification: { title: "Listed", tool_name: "workspace_tool" } });
  assert.equal(items[2].card.status, "completed");
  assert.equal(items[2].card.pendingId, undefined);
  for (const c of ["Two ", "documents."]) items = chat.applyEvent(items, { type: "message_chunk", message_chunk: { content: c, is_last: false } });
  items = chat.applyEvent(items, { type: "message_chunk", message_chunk: { content: "", is_last: true } });
  assert.equal(items[3].text, "Two documents.");
  assert.ok(items.every((i) => i.kind !== "message" || !i.streaming));
});

test("chat timeline: an error chunk with no text still shows, an empty last chunk leaves no bubble", () => {
  const base = [{ kind: "message", key: "u", id: "m1", role: "user", text: "hi" }];
  const failed = chat.applyEvent(base, { type: "message_chunk", message_chunk: { content: "", is_last: true, error: "Something went wrong." } });
  assert.equal(failed.length, 2);
  assert.equal(failed[1].error, "Something went wrong.");
  const empty = chat.applyEvent(base, { type: "message_chunk", message_chunk: { content: "", is_last: true } });
  assert.equal(empty.length, 1);
});

const wf = await load("app/workflows/yamlOutline.ts");

const definition = `version: 1.0.0
scope: account
trigger:
  kind: manual   # started by hand
  contexts: [manual]
workflow_inputs:
  - name: topic
    type: string
    required: true
    allowed_values: ["a", 'b']
  - name: count
    type: number
    default: 3
error_handling:
  mode: fail
steps:
  - name: ask
    kind: agent
    config:
      agent_id: abc
      prompt: |
        Tell me about {{ inputs.topic }}.
        Please.
    on_error: fail
  -
    name: review
    kind: human_approval
    on_error: fail
`;

test("workflow YAML: findings of both forms land on their lines, unknown places on the nearest key", () => {
  const root = wf.parseYaml(definition);
  const cases = [
    ["steps[0].config.agent_id", "", 20, true],
    ["steps[1].kind", "", 27, true],
    ["workflow_inputs[1].default", "", 13, true],
    ["trigger.schedule.cron_expression", "", 3, false],
    ["/Steps/0/Kind/enum", "", 18, true],
    ["/Steps/1/properties", "", 26, true],
    ["/WorkflowInputs/0/AllowedValues/items", "", 10, true],
    ["/Steps/0/Config/agent_id/type", "", 20, true],
    ["/ErrorHandling/Mode/minLength", "", 15, true],
    ["required", "", 1, true],
    ["root", "failed to parse YAML: yaml: line 7: mapping values are not allowed", 7, true],
  ];
  for (const [path, message, line, exact] of cases) {
    assert.deepEqual(wf.placeOf(root, path, message), { line, exact }, path);
  }
  assert.equal(wf.toValue(wf.entry(root, "steps").value)[0].config.prompt, "Tell me about {{ inputs.topic }}.\nPlease.\n");
});

test("workflow YAML: the run form's inputs and their values", () => {
  const inputs = wf.inputsOf(wf.parseYaml(definition));
  assert.deepEqual(inputs.map((i) => [i.name, i.type, i.required, i.default, i.allowed_values]),
    [["topic", "string", true, null, ["a", "b"]], ["count", "number", false, 3, []]]);
  assert.throws(() => wf.inputValue(inputs[0], " "), /topic is required/);
  assert.equal(wf.inputValue(inputs[1], ""), undefined);
  assert.equal(wf.inputValue(inputs[1], "4.5"), 4.5);
  assert.throws(() => wf.inputValue(inputs[1], "four"), /must be a number/);
  assert.throws(() => wf.inputValue({ ...inputs[1], type: "array" }, "{}"), /JSON list/);
});

test("workflow YAML: inserted steps and schedules keep the other lines and read back", () => {
  // Stored templates come back with sorted keys; the step is written in its usual order.
  const step = { config: { document_id: "<<document_id>>", tags: ["x"], tool_name: "document_tool" }, kind: "tool", name: "review", on_error: "fail" };
  const { text, line } = wf.insertStep(definition, step);
  assert.ok(text.startsWith(definition.trimEnd()));
  assert.deepEqual(text.split("\n").slice(line - 1, line + 3), ["  - name: review_2", "    kind: tool", "    config:", "      tool_name: document_tool"]);
  const steps = wf.toValue(wf.entry(wf.parseYaml(text), "steps").value);
  assert.deepEqual(steps.map((s) => s.name), ["ask", "review", "review_2"]);
  assert.deepEqual(steps[2].config, step.config);

  const scheduled = wf.setSchedule(definition, "*/5 * * * *", "Europe/Oslo");
  const trigger = wf.toValue(wf.entry(wf.parseYaml(scheduled), "trigger").value);
  assert.deepEqual(trigger, { kind: "scheduled", contexts: ["manual"], schedule: { cron_expression: "*/5 * * * *", timezone: "Europe/Oslo" } });
  const again = wf.setSchedule(scheduled, "@daily", "");
  assert.deepEqual(wf.toValue(wf.entry(wf.parseYaml(again), "trigger").value).schedule, { cron_expression: "@daily", timezone: "UTC" });
  assert.equal(again.split("\n").length, scheduled.split("\n").length);
});

const packs = await load("app/packs/composition.ts");

test("pack composition: refs are placeholder names, mentions become dependencies without cycles", () => {
  const picked = [
    { kind: "agent", id: "agent0000000001", name: "Archivist" },
    { kind: "agent", id: "agent0000000002", name: "archivist!" },
    { kind: "workflow", id: "wflow0000000001", name: "Nightly — review" },
    { kind: "document", id: "docum0000000001", name: "" },
  ];
  const occurrences = [
    { id: "agent0000000001", source: "workflow:wflow0000000001", field: "agent_id" },
    { id: "wflow0000000001", source: "agent:agent0000000001" },  // would close a cycle
    { id: "docum0000000001", source: "agent:agent0000000001" },
    { id: "outside00000001", source: "agent:agent0000000002" },  // not in the pack
  ];
  const items = packs.compose(picked, occurrences);
  assert.deepEqual(items.map((i) => i.ref), ["agent_archivist", "agent_archivist_2", "workflow_nightly_review", "document"]);
  assert.ok(items.every((i) => /^[a-zA-Z_][a-zA-Z0-9_]*$/.test(i.ref)));
  assert.deepEqual(items.map((i) => i.depends_on ?? []), [["document"], [], ["agent_archivist"], []]);
});

const mcpHeaders = await load("app/settings/mcpHeaders.ts");

test("MCP headers: stored masks go back unchanged, values may hold colons, removed lines drop the header", () => {
  const text = mcpHeaders.headersText({ Authorization: "********", "X-Team": "********" });
  assert.equal(text, "Authorization: ********\nX-Team: ********");
  assert.deepEqual(mcpHeaders.parseHeaders(text), { Authorization: "********", "X-Team": "********" });
  const edited = "Authorization: Bearer a:b\n\nbroken line\nX-Empty:   \n";
  assert.deepEqual(mcpHeaders.parseHeaders(edited), { Authorization: "Bearer a:b" });
});

test("banner: a silent model server on every page, mail that is off only where a page relies on it", () => {
  const status = (reachable, mail, message = "") => ({ llm: { reachable, url: "http://127.0.0.1:11434", message }, mail: { enabled: mail } });
  const cases = [
    [status(null, true), "/kw", null],
    [status(true, false), "/kw/search", null],
    [status(true, false), "/kw/settings/account", "warn"],
    [status(false, true), "/kw/chat", "error"],
    [status(false, false), "/kw/settings/account", "error"],  // the model server comes first
  ];
  for (const [s, path, kind] of cases) assert.equal(banner.bannerFor(s, path)?.kind ?? null, kind, `${path} ${JSON.stringify(s)}`);
  assert.match(banner.bannerFor(status(false, true), "/kw").text, /model server at http:\/\/127\.0\.0\.1:11434 cannot be reached\. .*Settings → Model providers/);
  const said = banner.bannerFor(status(false, true, "The model server at x does not answer (refused); check llm.url"), "/kw").text;
  assert.match(said, /^The model server at x does not answer \(refused\); check llm\.url\. Until it answers/);
});

test("chat: a rejected call is one card, its result completing it without the model's instruction", () => {
  let items = [];
  items = chat.applyEvent(items, { type: "tool_call_details", tool_call_details: { title: "Listing workspace documents", tool_name: "workspace_tool", arguments: { action: "list" } } });
  items = chat.applyEvent(items, { type: "pending_tool_approval", pending_tool_approval: { pending_id: "p1", chat_id: "c", tool_name: "workspace_tool", tool_use_id: "t1" } });
  const waiting = items.find((it) => it.kind === "tool");
  assert.equal(waiting.card.status, "waiting");
  items = chat.markDecided(items, waiting.key, false);
  items = chat.applyEvent(items, { type: "tool_result", tool_result_notification: { title: "Error in Workspace Tool", tool_name: "workspace_tool",
    details: "The user declined to authorize tool 'workspace_tool'.", error: true, ui_outcome: "rejected_by_user" } });
  const cards = items.filter((it) => it.kind === "tool");
  assert.equal(cards.length, 1);
  assert.equal(cards[0].card.outcome, "rejected_by_user");
  assert.equal(cards[0].card.title, "Listing workspace documents");
  assert.equal(cards[0].card.details, undefined);
  // A later call of the same tool gets a card of its own.
  items = chat.applyEvent(items, { type: "tool_result", tool_result_notification: { title: "Found 2 document(s)", tool_name: "workspace_tool" } });
  assert.equal(items.filter((it) => it.kind === "tool").length, 2);
});
