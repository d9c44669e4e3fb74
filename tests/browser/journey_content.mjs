// The journey's checks of what a person reads: cited answers that lead to the highlighted
// passage, CSV hits as tables and text files as text; chats and agents told apart; the workflow
// editor's references, folded findings and built-in snippets; and the documentation pages.
// Each function takes the journey's context:
//   { page, base, token(), checkPage(page, name), expect(cond, message), problems, expectClean }
// and ends by checking that the page saw no script error and no error answer.

// Whether the element's top edge is inside the window.
async function inView(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= -1 && r.top < window.innerHeight && r.height > 0;
  });
}

// A call with the journey's token: its status and JSON reply, whatever the status.
export async function apiReply(ctx, method, route, body) {
  const res = await fetch(ctx.base + route, {
    method,
    headers: { Authorization: ctx.token(), ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, ok: res.ok, data: await res.json().catch(() => null) };
}

async function api(ctx, method, route, body) {
  const { status, ok, data } = await apiReply(ctx, method, route, body);
  ctx.expect(ok, `${method} ${route}: ${status} ${JSON.stringify(data)}`);
  return data;
}

// On the search page, right after the streamed answer "The harbour opens at dawn [1].": the
// marker is a link to hit 1, the hit's header names its document once, hybrid scores are not
// shown as bare numbers, and the hit's document opens at the highlighted passage at both widths.
export async function citations(ctx) {
  const { page, expect } = ctx;
  const answer = page.getByRole("region", { name: "Answer" });
  const marker = answer.locator('.markdown a[href="#hit-1"]');
  await marker.waitFor({ timeout: 30000 });
  expect((await marker.innerText()).trim() === "[Source 1]", `the marker reads ${await marker.innerText()}`);
  expect(!(await marker.getAttribute("target")), "the marker opens another tab");
  const hit = page.locator("#hit-1");
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await marker.click();
  // The scroll and the focus come a moment after the click: polled, up to a loaded machine's while.
  const cited = async () => (await inView(hit)) && (await hit.evaluate((el) => el.classList.contains("targeted") && document.activeElement === el));
  for (const end = Date.now() + 30000; Date.now() < end && !(await cited()); ) await page.waitForTimeout(50);
  expect(await inView(hit), "the source marker does not bring its hit into view");
  expect(await hit.evaluate((el) => el.classList.contains("targeted") && document.activeElement === el),
         "the cited hit is not marked and focused");
  const head = (await hit.locator(".hit-head").innerText()).replace(/\s+/g, " ");
  const name = (await hit.locator(".hit-head a").innerText()).trim();
  expect(head.split(name).length === 2, `the hit header names its document more than once: "${head}"`);
  expect(await page.locator(".hits .score").count() === 0, "hybrid hits show their fused scores");
  await page.getByText("Hybrid search orders the hits").waitFor({ timeout: 30000 });

  const link = hit.locator(".hit-head a");
  const href = await link.getAttribute("href");
  expect(/\?chunk=\d+$/.test(href ?? ""), `the hit's document link ${href} names no passage`);
  for (const width of [375, 1440]) {
    await page.setViewportSize({ width, height: 700 });
    await page.goto(href);
    const cited = page.locator(".markdown .cited").first();
    await cited.waitFor({ timeout: 30000 });
    expect(await inView(cited), `at ${width}px the highlighted passage is not in view`);
    expect(/harbour opens at dawn/i.test(await page.locator(".markdown .cited").allInnerTexts().then((t) => t.join(" "))),
           "the highlighted passage is not the cited one");
    const bg = await cited.evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(bg !== "rgba(0, 0, 0, 0)", "the cited passage has no highlight");
  }
  await page.getByText("The cited passage is highlighted.").waitFor({ timeout: 30000 });
  await ctx.checkPage(page, "document-cited");

  // A keyword search explains its scores.
  await page.goto("/kw/search");
  await page.getByLabel("Search your documents").fill("dawn");
  await page.getByLabel("Kind").selectOption("keyword");
  await page.getByLabel("Answer with sources").uncheck();
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const score = page.locator(".hits .score").first();
  await score.waitFor({ timeout: 30000 });
  expect(/BM25/.test(await score.getAttribute("title") ?? ""), "a keyword score has no explanation");
}

// A CSV upload's hit shows a table, and a text file is shown as text.
export async function formats(ctx) {
  const { page, expect } = ctx;
  const spaces = await api(ctx, "GET", "/api/collections/vq_workspaces/records?filter=" + encodeURIComponent("name='Harbour'"));
  const harbour = spaces.items[0];
  expect(harbour, "no Harbour workspace");
  await page.goto(`/kw/w/${harbour.id}`);
  const csv = "berth,ship,arrives\n1,Aurora,dawn\n2,Kestrel,noon\n3,Osprey,dusk\n";
  await page.getByLabel("Files to upload").setInputFiles([{ name: "berths.csv", mimeType: "text/csv", buffer: Buffer.from(csv) }]);
  await page.locator('tr[data-doc="berths.csv"] [data-status="processed"]').waitFor({ timeout: 240000 });

  await page.goto("/kw/search");
  await page.getByLabel("Search your documents").fill("Kestrel");
  await page.getByLabel("Kind").selectOption("keyword");
  await page.getByLabel("Answer with sources").uncheck();
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const table = page.locator(".hits li").filter({ hasText: "berths.csv" }).locator("table.hit-table");
  await table.waitFor({ timeout: 30000 });
  const cells = await table.locator("td").allInnerTexts();
  expect(cells.includes("Kestrel"), `the CSV hit's cells: ${cells.join(", ")}`);
  const snippet = await page.locator(".hits li").filter({ hasText: "berths.csv" }).locator(".snippet").innerText();
  expect(!snippet.includes("|"), `the CSV hit shows its pipes: ${snippet}`);
  await ctx.checkPage(page, "search-csv");

  const docs = await api(ctx, "GET", "/api/collections/vq_documents/records?filter=" + encodeURIComponent("name='tides.txt'"));
  const tides = docs.items[0];
  expect(tides, "no tides.txt");
  await page.goto(`/kw/w/${tides.workspace_id}/d/${tides.id}`);
  const text = page.locator('[data-format="text"]');
  await text.waitFor({ timeout: 30000 });
  expect((await text.innerText()).includes("High tide comes twice a day.\nLow tide follows six hours later."),
         "the text file's lines are not kept");
  await ctx.checkPage(page, "document-text");
}

// The chat list names each chat's agent and date; agent cards name provider and model.
export async function chatsAndAgents(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw/chat");
  const meta = page.locator(".chat-list .chat-meta").first();
  await meta.waitFor({ timeout: 30000 });
  const line = await meta.innerText();
  expect(/Archivist/.test(line) && /\d/.test(line), `a chat's details read "${line}"`);
  await ctx.checkPage(page, "chat-list");
  await page.goto("/kw/settings/agents");
  const model = page.locator("[data-agent-model]").first();
  await model.waitFor({ timeout: 30000 });
  const text = await model.innerText();
  expect(/^Provider: .+\nModel: .+/.test(text.trim()), `an agent card reads "${text}"`);
  await ctx.checkPage(page, "settings-agents-cards");
}

const STARTER_STEP = `version: 1.0.0
scope: account
enabled: true
trigger:
  kind: manual
  contexts: [manual]
error_handling:
  mode: fail
steps:
  - name: review
    kind: human_approval
    config:
      message: Please review this run.
    on_error: fail
`;

async function findingsRegion(page) {
  const region = page.getByRole("region", { name: "Validation findings" });
  await region.waitFor({ timeout: 30000 });
  return region;
}

// The editor: a missing agent_id is a finding; the agent is chosen by name and its id goes in;
// a typo's cascade is folded behind the specific finding; without step templates a snippet of
// every kind is offered and all of them validate together.
export async function workflowEditor(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw/workflows/new");
  const yaml = page.getByLabel("Definition (YAML)");
  await yaml.waitFor();
  const agentStep = `${STARTER_STEP}  - name: ask
    kind: agent
    config:
      agent_id: 
      prompt: Summarise the tides.
    on_error: fail
`;
  await yaml.fill(agentStep);
  let region = await findingsRegion(page);
  await region.getByText("agent_id must be a non-empty string").waitFor({ timeout: 30000 });
  await ctx.checkPage(page, "workflow-missing-agent");

  // The cursor on the agent_id line makes the picker offer agents.
  await page.locator("#ref-kind").selectOption("workspace");
  await yaml.evaluate((ta) => {
    const at = ta.value.indexOf("agent_id: ") + "agent_id: ".length;
    ta.focus();
    ta.setSelectionRange(at, at);
    ta.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true, key: "End" }));
  });
  await page.waitForFunction(() => document.querySelector("#ref-kind")?.value === "agent", null, { timeout: 30000 });
  const choice = page.getByLabel("Agent", { exact: true });
  await choice.selectOption({ label: "Archivist" });
  await page.getByRole("button", { name: 'Insert "Archivist"' }).click();
  const filled = await yaml.inputValue();
  const agent = /agent_id: ([a-z0-9]{15}) # Archivist\n/.exec(filled);
  expect(agent, `the agent did not go in:\n${filled}`);
  await page.getByText("The definition is valid.").waitFor({ timeout: 30000 });
  await page.getByRole("region", { name: "Records in the definition" }).getByText("Archivist").waitFor({ timeout: 30000 });
  await ctx.checkPage(page, "workflow-reference");

  // A typo in a step kind.
  await yaml.fill(STARTER_STEP.replace("kind: human_approval", "kind: human_aproval"));
  region = await findingsRegion(page);
  const first = (await region.locator(":scope > ul > li").first().innerText()).trim();
  expect(!/does not match the schema/.test(first), `the first finding is a follow-on one: ${first}`);
  expect(/kind/i.test(first), `the first finding does not name the kind: ${first}`);
  const folded = region.locator("details.folded-findings");
  expect(await folded.count() === 1, "the follow-on findings are not folded");
  expect(!(await folded.evaluate((d) => d.open)), "the folded findings are open");
  const hiddenText = await folded.locator("li").allTextContents();
  expect(hiddenText.length > 0 && hiddenText.every((t) => /do(es)? not match the schema/.test(t)),
         `folded: ${hiddenText.join(" | ")}`);
  await ctx.checkPage(page, "workflow-findings-folded");

  // An account without step templates gets a built-in step of every kind.
  await page.route("**/api/collections/wf_step_templates/records**", (route) =>
    route.fulfill({ json: { page: 1, perPage: 200, totalItems: 0, totalPages: 0, items: [] } }));
  try {
    await page.goto("/kw/workflows/new");
    await page.getByText("Your account has no step templates").waitFor({ timeout: 30000 });
    await page.locator("#ref-choice").waitFor({ timeout: 30000 });  // the account's records are in
    const kinds = ["Tool step", "Agent step", "MCP tool step", "Condition step", "Approval step", "Sub-workflow step", "Loop step"];
    for (const k of kinds) await page.getByRole("button", { name: `Insert step: ${k}` }).click();
    const all = await page.getByLabel("Definition (YAML)").inputValue();
    for (const kind of ["tool", "agent", "mcp_tool", "condition", "human_approval", "subworkflow", "loop"]) {
      expect(new RegExp(`\\n    kind: ${kind}\\n`).test(all), `no ${kind} step went in:\n${all}`);
    }
    await page.getByText("The definition is valid.").waitFor({ timeout: 30000 }).catch(async () => {
      const r = page.getByRole("region", { name: "Validation findings" });
      throw new Error(`the snippets do not validate:\n${(await r.count()) ? await r.innerText() : "(no findings shown)"}\n${all}`);
    });
    // Their placeholders are listed to fill in before a run.
    await page.locator("[data-placeholders]").getByText("<<agent_id>>").waitFor({ timeout: 30000 });
    await ctx.checkPage(page, "workflow-snippets");
  } finally {
    await page.unroute("**/api/collections/wf_step_templates/records**");
  }
}

const DOC_PAGES = [
  ["/docs/features/documents", "Workspaces and documents", ["Unsupported file format", "Content extraction", "Failed"]],
  ["/docs/features/search", "Search and citations", ["Hybrid", "[Source 2]", "reciprocal rank fusion"]],
  ["/docs/features/agent", "Agents and tool approval", ["Ask me first", "Approve", "Reject"]],
  ["/docs/features/mcp", "MCP servers", ["Authorization: Bearer", "Connect", "OAuth"]],
  ["/docs/features/workflows", "Workflows", ["human_approval", "mcp_tool", "subworkflow"]],
  ["/docs/features/packs", "Packs", ["name prefix", "Validate", "Install"]],
  ["/docs/features/admin", "The administration console", ["Backups", "Superusers", "test mail"]],
];

// The documentation is one click from the app, and every page is a page: a heading, sections
// and several hundred words on its subject.
export async function docsPages(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw");
  await Promise.all([page.waitForURL("**/docs/index", { timeout: 30000 }),
                     page.getByRole("navigation", { name: "Application" }).getByRole("link", { name: "Docs" }).click()]);
  for (const [route, title] of DOC_PAGES) {
    await page.getByRole("link", { name: title }).first().waitFor({ timeout: 30000 });
  }
  await ctx.checkPage(page, "docs-index");
  for (const [route, title, terms] of DOC_PAGES) {
    await page.goto(route);
    await page.getByRole("heading", { name: title, level: 1 }).waitFor({ timeout: 30000 });
    const main = await page.locator("main").innerText();
    const words = main.split(/\s+/).filter(Boolean).length;
    const sections = await page.locator("main h2").count();
    expect(words >= 300 && sections >= 3, `${route}: ${words} words in ${sections} sections`);
    for (const t of terms) expect(main.includes(t), `${route} does not explain "${t}"`);
    await ctx.checkPage(page, `docs-${route.split("/").pop()}`);
  }
  const examples = await page.goto("/docs/features/workflows").then(() => page.locator("[data-workflow-example]").count());
  expect(examples === 7, `the workflows page has ${examples} step examples`);
}

function clean(fn, where) {
  return async (ctx) => {
    await fn(ctx);
    ctx.expectClean(ctx.problems, where);
    ctx.problems.length = 0;
  };
}

// The checks that run after the journey's own steps, by name.
export const LATER = [
  ["CSV hits show a table and text files show as text", clean(formats, "formats")],
  ["chats show their agent and date, agent cards their provider and model", clean(chatsAndAgents, "chats and agents")],
  ["the workflow editor offers records by name, folds cascading findings and has snippets of every kind",
   clean(workflowEditor, "workflow editor")],
  ["the documentation is reachable from the app and every page is substantive", clean(docsPages, "docs")],
];
export const afterSearch = clean(citations, "citations");
