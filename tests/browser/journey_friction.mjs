// The journey's checks of what a person is told before a save, a run or a departure: the
// provider form's address and key texts and the stored address, the MCP form when a server with
// stored header values moves, the agent form and the workflow editor on agent steps whose tools
// ask first, the editor's unsaved-changes question and loading picker, a run's own address
// opening at the run, the pack composer's loading, offered documents and dependency names, and
// the documentation of the model server. `journey.mjs` calls them after its own steps.

import path from "node:path";

async function call(ctx, method, route, body) {
  const res = await fetch(ctx.base + route, {
    method, headers: { "Content-Type": "application/json", Authorization: ctx.token() },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json().catch(() => null);
  ctx.expect(res.ok, `${method} ${route}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// A manual workflow of one agent step.
const agentWorkflow = (step, agentId) => `version: 1.0.0
scope: account
enabled: true
trigger:
  kind: manual
  contexts: [manual]
error_handling:
  mode: fail
steps:
  - name: ${step}
    kind: agent
    config:
      agent_id: ${agentId}
      prompt: Look after the harbour records.
    on_error: fail
`;

const filterBy = (expr) => `?perPage=50&filter=${encodeURIComponent(expr)}`;

async function accountOf(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).record.account);
}

// A list request held back for a moment, so that what the page shows while it loads is seen.
async function slowly(page, pattern, fn) {
  await page.route(pattern, async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue().catch(() => undefined);
  });
  try {
    await fn();
  } finally {
    await page.unroute(pattern);
  }
}

// Each type says what its address holds; the edit form shows the stored address and whether a
// key is stored, and says that a new address does not keep the stored key.
async function providerForm(ctx) {
  const { page, expect, llmUrl } = ctx;
  await page.goto("/kw/settings/providers");
  const harbour = page.locator('li[data-provider="Harbour models"]');
  await harbour.waitFor({ timeout: 30000 });
  await harbour.locator("[data-provider-settings]").getByText(llmUrl, { exact: false }).waitFor({ timeout: 30000 });
  expect(/key stored/.test(await harbour.locator("[data-provider-settings]").innerText()), "the card does not say a key is stored");

  await page.getByRole("button", { name: "Add provider" }).click();
  let form = page.getByRole("form", { name: "New provider" });
  const address = form.getByLabel("Server address");
  const addressHint = () => form.locator("#f-url-hint").innerText();
  expect(await address.getAttribute("placeholder") === "https://api.openai.com/v1",
         `the OpenAI-compatible address placeholder is ${await address.getAttribute("placeholder")}`);
  expect(/with its version path/.test(await addressHint()), `the OpenAI-compatible address hint: ${await addressHint()}`);
  const types = await form.getByLabel("Type").locator("option").allInnerTexts();
  expect(types.includes("Quillmere (managed OpenAI-compatible proxy)"), `the types offered: ${types.join(", ")}`);
  await form.getByLabel("Type").selectOption("ollama");
  expect(await address.getAttribute("placeholder") === "http://127.0.0.1:11434", "the Ollama placeholder");
  expect(/without a path/.test(await addressHint()), `the Ollama address hint: ${await addressHint()}`);
  for (const name of ["supports_embeddings", "safe_for_private_data"]) {
    const hint = await form.locator(`#c-${name}-hint`).innerText();
    expect(hint.length > 40, `${name} is not explained: ${hint}`);
  }
  await ctx.checkPage(page, "settings-provider-new");
  await form.getByLabel("Type").selectOption("openai");
  await form.getByLabel("Name", { exact: true }).fill("Keyless local");
  await address.fill(llmUrl);
  await form.getByRole("button", { name: "Save" }).click();
  const keyless = page.locator('li[data-provider="Keyless local"]');
  await keyless.locator("[data-provider-settings]").getByText("no key").waitFor({ timeout: 30000 });
  await keyless.getByRole("button", { name: "Edit" }).click();
  form = page.getByRole("form", { name: "Edit provider" });
  const keyHint = await form.locator("#f-api_key-hint").innerText();
  expect(keyHint === "No key is stored; type one to add it.", `a provider saved without a key says: ${keyHint}`);
  expect(await form.getByLabel("API key").getAttribute("placeholder") === "", "a provider without a key shows a masked key");
  await form.getByRole("button", { name: "Cancel" }).click();

  await harbour.getByRole("button", { name: "Edit" }).click();
  form = page.getByRole("form", { name: "Edit provider" });
  expect((await form.locator("#f-url-hint").innerText()).startsWith(`Stored: ${llmUrl}.`), "the edit form does not show the stored address");
  expect(await form.getByLabel("API key").getAttribute("placeholder") === "••••••••", "the stored key is not shown as kept");
  await form.getByLabel("Server address").fill("http://127.0.0.2:9/v1");
  const dropped = form.locator("[data-key-dropped]");
  await dropped.waitFor({ timeout: 30000 });
  expect(/not kept for a new address/.test(await dropped.innerText()), `a new address says: ${await dropped.innerText()}`);
  await ctx.checkPage(page, "settings-provider-moved");
  await form.getByRole("button", { name: "Cancel" }).click();
  const id = (await call(ctx, "GET", `/api/collections/llm_providers/records${filterBy("name='Keyless local'")}`)).items[0]?.id;
  if (id) await call(ctx, "DELETE", `/api/collections/llm_providers/records/${id}`);
}

// A server whose header values are stored, moved to another address: the form says the values
// are not kept and will not save the masks.
async function mcpMove(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw/settings/mcp");
  const account = await accountOf(page);
  const server = await call(ctx, "POST", "/api/collections/mcp_servers/records", {
    name: "Harbour tools", url: "http://127.0.0.1:9/mcp", transport: "streamablehttp", auth_type: "headers",
    headers: { Authorization: "Bearer harbour-secret" }, enabled: false, account,
  });
  try {
    await page.goto("/kw/settings/mcp");
    const card = page.locator("li.card", { hasText: "Harbour tools" });
    await card.waitFor({ timeout: 30000 });
    await card.getByRole("button", { name: "Edit" }).click();
    const form = page.getByRole("form", { name: "Edit MCP server" });
    expect(/Authorization: \*{8}/.test(await form.getByLabel("Headers").inputValue()), "the stored header is not shown masked");
    await form.getByLabel("Address").fill("http://127.0.0.1:10/mcp");
    const notice = form.locator("[data-secrets-dropped]");
    await notice.waitFor({ timeout: 30000 });
    expect(/Authorization are not kept for a new address/.test(await notice.innerText()), `the move says: ${await notice.innerText()}`);
    await form.getByRole("button", { name: "Save" }).click();
    await form.locator("#f-headers-error").getByText("Type the value of Authorization again").waitFor({ timeout: 30000 });
    await ctx.checkPage(page, "settings-mcp-moved");
    await form.getByRole("button", { name: "Cancel" }).click();
  } finally {
    await call(ctx, "DELETE", `/api/collections/mcp_servers/records/${server.id}`);
  }
}

// The agent form says where "Ask me first" does not hold.
async function agentForm(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw/settings/agents");
  const card = page.locator("li.card", { hasText: "Archivist" });
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Edit" }).click();
  const note = page.locator("[data-workflow-approval]");
  await note.waitFor({ timeout: 30000 });
  expect(/without asking/.test(await note.innerText()) && /human_approval/.test(await note.innerText()), `the agent form says: ${await note.innerText()}`);
  // Photographed without the width check: the form's width at 375 px is the layout's own check.
  await ctx.axe(page, "settings-agent-form");
  for (const width of [375, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(ctx.shots, `settings-agent-form-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

// The editor: the picker says it is loading; an agent step whose agent asks first is noted (not
// as a problem) with an approval step to put before it; leaving unsaved changes asks first.
async function workflowEditor(ctx) {
  const { page, expect } = ctx;
  await slowly(page, "**/api/collections/agents/records**", async () => {
    await page.goto("/kw/workflows/new");
    await page.locator(".ref-picker").getByText("Loading your agents…").waitFor({ timeout: 30000 });
    expect(await page.getByText("No agents in your account yet.").count() === 0, "the picker says there are no agents while it loads");
    await page.locator("#ref-choice").waitFor({ timeout: 30000 });
  });
  const agent = (await call(ctx, "GET", `/api/collections/agents/records${filterBy("name='Archivist'")}`)).items[0];
  expect(agent, "no agent Archivist");
  const yaml = page.getByLabel("Definition (YAML)");
  await page.getByLabel("Name", { exact: true }).fill("Harbour tidy");
  await yaml.fill(agentWorkflow("tidy", `${agent.id} # Archivist`));
  const notes = page.getByRole("region", { name: "Notes on agent steps" });
  await notes.getByText('"Archivist" asks before').waitFor({ timeout: 30000 });
  await page.getByText("The definition is valid.").waitFor({ timeout: 30000 });
  expect(/without asking/.test(await notes.innerText()), `the note: ${await notes.innerText()}`);
  await ctx.checkPage(page, "workflow-agent-note");
  await notes.getByRole("button", { name: "Insert an approval step before tidy" }).click();
  await notes.waitFor({ state: "detached", timeout: 30000 });
  expect(/\n {2}- name: review_before_tidy\n {4}kind: human_approval\n[\s\S]*\n {2}- name: tidy\n/.test(await yaml.inputValue()),
         `the approval step:\n${await yaml.inputValue()}`);

  let asked = "";
  page.once("dialog", (d) => { asked = d.message(); void d.dismiss(); });
  await page.getByRole("link", { name: "All workflows" }).click();
  await ctx.eventually(() => asked, (a) => /not saved/.test(a));
  expect(/not saved/.test(asked), `leaving with unsaved changes asked: ${JSON.stringify(asked)}`);
  expect(new URL(page.url()).pathname === "/kw/workflows/new", `a dismissed question left for ${page.url()}`);
  expect(/review_before_tidy/.test(await yaml.inputValue()), "the unsaved definition is gone");
  page.once("dialog", (d) => void d.accept());
  await Promise.all([page.waitForURL((u) => u.pathname === "/kw/workflows", { timeout: 30000 }),
                     page.getByRole("link", { name: "All workflows" }).click()]);
}

// A run's own address shows the run, not the top of the editor.
async function runAddress(ctx) {
  const { page, expect } = ctx;
  const run = (await call(ctx, "GET", "/api/collections/wf_workflow_executions/records?perPage=1&sort=-created")).items[0];
  if (!run) return { skip: "no run was made" };
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`/kw/workflows/${run.workflow_definition}/runs/${run.id}`);
  const region = page.getByRole("region", { name: "Run steps" });
  await region.locator("li.step").first().waitFor({ timeout: 30000 });
  const box = await ctx.eventually(() => region.boundingBox(), (b) => b && b.y >= 0 && b.y < 900);
  expect(box && box.y >= 0 && box.y < 900, `the run is at ${Math.round(box?.y ?? -1)}px of a 900px window`);
  await ctx.checkPage(page, "workflow-run-address");
}

// The composer says it is loading, offers processed documents only, and names the items a
// workflow is installed after.
async function packComposer(ctx) {
  const { page, expect } = ctx;
  const failed = (await call(ctx, "GET", `/api/collections/vq_documents/records${filterBy("status='failed'")}`)).items[0];
  const agent = (await call(ctx, "GET", `/api/collections/agents/records${filterBy("name='Archivist'")}`)).items[0];
  const account = await accountOf(page);
  const brief = await call(ctx, "POST", "/api/collections/wf_workflow_definitions/records", {
    name: "Harbour brief", account, yaml: agentWorkflow("brief", agent.id),
  });
  try {
    const docs = page.getByRole("group", { name: "Documents" });
    await slowly(page, "**/api/collections/vq_documents/records**", async () => {
      await page.goto("/kw/packs");
      await docs.getByText("Loading…").waitFor({ timeout: 30000 });
      expect(await docs.getByText("None.").count() === 0, "the composer says there are no documents while it loads");
      await docs.locator("input[type=checkbox]").first().waitFor({ timeout: 30000 });
    });
    if (failed) {
      const label = failed.title || failed.name;
      expect(await docs.getByLabel(label, { exact: true }).count() === 0, `the failed document ${label} is offered`);
      expect((await docs.locator("[data-unprocessed]").innerText()).includes(label), "the failed document is not named as left out");
    }
    await page.getByRole("group", { name: "Workflows" }).getByLabel("Harbour brief").check();
    await page.getByRole("group", { name: "Agents" }).getByLabel("Archivist").check();
    await page.getByRole("button", { name: "Preview" }).click();
    const row = page.getByRole("region", { name: "Pack preview" }).getByRole("row", { name: /Harbour brief/ });
    await row.waitFor({ timeout: 30000 });
    const after = (await row.locator("td").nth(2).innerText()).trim();
    expect(after === "Archivist", `"Installed after" reads ${after}`);
    await ctx.checkPage(page, "packs-compose-preview");
  } finally {
    await call(ctx, "DELETE", `/api/collections/wf_workflow_definitions/records/${brief.id}`);
  }
}

// The model server is documented, with what its address holds, in the pages a new user reads.
async function docs(ctx) {
  const { page, expect } = ctx;
  const pages = [
    ["/docs/guides/getting-started", "Getting started", ["scripts/run", "setup key", "OpenAI API"]],
    ["/docs/self-hosting/configuration", "Configuration", ["without a path", "with its version path", "https://api.openai.com/v1", "api_key"]],
    ["/docs/features/agent", "Agents and tool approval", ["without asking", "human_approval"]],
    ["/docs/features/workflows", "Workflows", ["without asking"]],
  ];
  for (const [route, title, terms] of pages) {
    await page.goto(route);
    await page.getByRole("heading", { name: title, level: 1 }).waitFor({ timeout: 30000 });
    const main = await page.locator("main").innerText();
    const words = main.split(/\s+/).filter(Boolean).length;
    expect(words >= 250 && (await page.locator("main h2").count()) >= 3, `${route}: ${words} words`);
    for (const t of terms) expect(main.includes(t), `${route} does not say "${t}"`);
    if (!route.startsWith("/docs/features")) await ctx.checkPage(page, `docs-${route.split("/").pop()}`);
  }
}

function clean(fn, where) {
  return async (ctx) => {
    const note = await fn(ctx);
    ctx.expectClean(ctx.problems, where);
    ctx.problems.length = 0;
    return note;
  };
}

export const CHECKS = [
  ["the provider form says what each address holds, what is stored and what a new address drops", clean(providerForm, "provider form")],
  ["an MCP server moved to a new address asks for its stored header values again", clean(mcpMove, "MCP form")],
  ["the agent form says that workflow runs do not ask first", clean(agentForm, "agent form")],
  ["the workflow editor notes agent steps that ask first, loads visibly and asks before unsaved changes are left",
   clean(workflowEditor, "workflow editor notes")],
  ["a run's own address opens at the run", clean(runAddress, "run address")],
  ["the pack composer loads visibly, offers processed documents only and names what an item is installed after",
   clean(packComposer, "pack composer")],
  ["the model server and workflow approvals are documented", clean(docs, "docs")],
];
