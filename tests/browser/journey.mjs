// The browser journey: starts the conversion stand-in, the fake OpenAI-compatible server and the
// real server on free loopback ports with a throw-away data folder, then walks a new user through
// the web front end in headless Chromium: first run, sign-in, a nested workspace, two uploads
// watched to "processed", a search with a streamed cited answer, an agent chat whose tool call
// needs approval, a workflow run whose step is approved, and a pack exported and installed in a
// second account. Steps whose server routes are not there are reported as skipped. Every
// page is checked with axe-core (no serious or critical violation) and for console errors, and is
// photographed at 375 and 1440 pixels wide. Exits non-zero when a step fails.
//
//   node journey.mjs [--build DIR] [--shots DIR] [--chromium PATH]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";
import * as content from "./journey_content.mjs";
import * as documents from "./journey_documents.mjs";
import * as friction from "./journey_friction.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const opts = {
    build: process.env.TALLOWFEN_BUILD_DIR || path.resolve(here, "../../build"),
    shots: "",
    chromium: "/usr/bin/chromium",
  };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, "");
    if (!(name in opts) || i + 1 >= argv.length) {
      console.error("usage: node journey.mjs [--build DIR] [--shots DIR] [--chromium PATH]");
      process.exit(2);
    }
    opts[name] = argv[++i];
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
if (!fs.existsSync(opts.chromium)) {
  console.error(`journey: no browser at ${opts.chromium}; run scripts/setup (installs chromium)`);
  process.exit(1);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tallowfen-journey-"));
const shots = opts.shots || path.join(work, "shots");
fs.mkdirSync(shots, { recursive: true });
const axeSource = path.join(here, "node_modules/axe-core/axe.min.js");

// ---- Processes ---------------------------------------------------------------------------------

const children = [];

function start(name, file, args) {
  if (!fs.existsSync(file)) throw new Error(`${name}: ${file} is missing (build it first)`);
  const child = spawn(file, args, { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  const proc = { name, child, out: "", err: "", exited: null };
  child.stdout.on("data", (d) => { proc.out += d; });
  child.stderr.on("data", (d) => { proc.err += d; });
  child.on("exit", (code, signal) => { proc.exited = signal || code; });
  children.push(proc);
  return proc;
}

async function stopAll() {
  for (const p of children.reverse()) {
    if (p.exited !== null) continue;
    p.child.kill("SIGTERM");
    const gone = await waitFor(() => p.exited !== null, 5000).then(() => true, () => false);
    if (!gone) p.child.kill("SIGKILL");
  }
}

async function waitFor(cond, ms, what = "condition") {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The value of `probe` once `ok` holds of it, or its last value when 30 s have passed: for what a
// page does a moment after a key or a click, so that a loaded machine waits instead of failing.
async function eventually(probe, ok = (v) => v, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (ok(v) || Date.now() > deadline) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function listening(proc) {
  return waitFor(() => {
    if (proc.exited !== null) throw new Error(`${proc.name} exited: ${proc.err}`);
    const m = /listening on (\S+)/.exec(proc.out);
    return m && m[1];
  }, 10000, proc.name);
}

// A streamed completion: text deltas, or one tool call.
const textStream = (text) => [
  ...text.split(/(?<= )/).map((piece) => ({ choices: [{ index: 0, delta: { content: piece } }] })),
  { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] },
];
const toolStream = (name, args) => [
  { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: "call_1", type: "function",
    function: { name, arguments: JSON.stringify(args) } }] } }] },
  { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
];

async function startServers() {
  const standin = start("convert-standin", path.join(opts.build, "convert-standin"), ["--listen", "127.0.0.1:0"]);
  const standinUrl = await listening(standin);

  const script = {
    models: ["gpt-test"],
    chat_reply: { id: "c1", object: "chat.completion", model: "gpt-test",
      choices: [{ index: 0, message: { role: "assistant", content: "Harbour notes" }, finish_reason: "stop" }] },
    streams: [
      textStream("The harbour opens at dawn [1]. "),
      toolStream("workspace_tool", { action: "list" }),
      textStream("Your workspace holds two documents."),
    ],
    default_stream: textStream("Done."),
  };
  fs.writeFileSync(path.join(work, "llm-script.json"), JSON.stringify(script));
  const llm = start("openai-fake-server", path.join(opts.build, "tests/fakes/openai-fake-server"),
                    ["--key", "sk-journey", "--dimensions", "768", "--script", "llm-script.json"]);
  const llmUrl = await listening(llm);

  const port = await freePort();
  const config = `version: 1
server:
  listen_address: "127.0.0.1:${port}"
  encryption_key: "browser-journey-settings-key"
app:
  url: "http://127.0.0.1:${port}"
logging:
  level: "debug"
  stderr_output: true
vector:
  type: "sqlite-vec"
  dimensions: 768
llm:
  provider: "openai"
  url: "${llmUrl}"
  api_key: "sk-journey"
  model: "gpt-test"
  embedding_model: "text-embedding-test"
  chat_title_generator_model: "gpt-test"
importer:
  provider: "docling"
  url: "${standinUrl}"
  # The intervals config.example.yaml ships for a local server, so that each upload of the
  # journey is processed in seconds rather than in the code defaults' minutes.
  conversion_poll_interval_ms: 500
  chunking_poll_interval_ms: 500
pipeline:
  polling_interval_ms: 1000
smtp:
  enabled: false
`;
  fs.writeFileSync(path.join(work, "config.yaml"), config);
  const server = start("tallowfen", path.join(opts.build, "tallowfen"),
                       ["--config", "config.yaml", "--dir", path.join(work, "data"), "serve"]);
  await waitFor(() => {
    if (server.exited !== null) throw new Error(`tallowfen exited (${server.exited}):\n${server.out}\n${server.err}`);
    // The setup-key box is printed once the server listens, after the start-up log.
    return server.err.includes('"Server started"') && /║\s+[0-9a-f]{32}\s+║[\s\S]*╝/.test(server.out);
  }, 30000, "the server to listen");
  // The built-in workflow step templates, as an installation seeds them (into the migrated
  // database of the running server: the seed command does not migrate a new one).
  const seeded = spawnSync(path.join(opts.build, "tallowfen"),
                           ["--config", "config.yaml", "--dir", path.join(work, "data"), "seed",
                            "--seed-config", "embedded:wf-step-templates.yaml"], { cwd: work, encoding: "utf8" });
  if (seeded.status !== 0) throw new Error(`seeding the step templates failed:\n${seeded.stdout}\n${seeded.stderr}`);
  const key = /║\s+([0-9a-f]{32})\s+║/.exec(server.out);
  if (!key) throw new Error(`no setup key in the server's banner:\n${server.out}`);
  return { base: `http://127.0.0.1:${port}`, setupKey: key[1], server, llmUrl };
}

// ---- Checks on a page --------------------------------------------------------------------------

// Script errors, console errors and error answers while the page is open. `allow(path, status)`
// excuses answers that the step expects.
function watch(page, allow = () => false) {
  const problems = [];
  const excused = new Set();
  page.on("pageerror", (err) => problems.push(`script error: ${err.message}`));
  page.on("response", (res) => {
    if (res.status() < 400) return;
    if (allow(new URL(res.url()).pathname, res.status())) {
      excused.add(res.url());
      return;
    }
    problems.push(`HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const url = msg.location()?.url;
    if (url && excused.has(url) && /Failed to load resource/.test(msg.text())) return;
    problems.push(`console error: ${msg.text()}${url ? ` (${url})` : ""}`);
  });
  return problems;
}

// No serious or critical accessibility violation.
async function axe(page, where) {
  await page.addScriptTag({ path: axeSource });
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; ")})`);
  });
  expect(result.length === 0, `${where}: accessibility:\n${result.join("\n")}`);
}

// Screenshots at both widths, then back to the desktop width.
async function photograph(page, name) {
  for (const width of [375, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow <= 1, `${name}: the page is ${overflow}px wider than a ${width}px window`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

async function checkPage(page, name) {
  await axe(page, name);
  await photograph(page, name);
}

const failures = [];
const skipped = [];

async function step(name, fn) {
  process.stdout.write(`- ${name} ... `);
  const began = Date.now();
  const took = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
  try {
    const note = await fn();
    if (note && note.skip) {
      console.log(`skipped (${note.skip}; ${took()})`);
      skipped.push(name);
    } else {
      console.log(`ok (${took()})`);
    }
  } catch (err) {
    console.log(`FAILED (${took()})`);
    console.log(`    ${String(err && err.stack ? err.message : err).replace(/\n/g, "\n    ")}`);
    failures.push(name);
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

function expectClean(problems, where) {
  expect(problems.length === 0, `${where}:\n${problems.join("\n")}`);
}

// Whether the server has a route: an unknown path under /api/ answers "API route not found".
async function hasRoute(base, method, route, token) {
  const res = await fetch(base + route, { method, headers: token ? { Authorization: token } : {} });
  const body = await res.json().catch(() => null);
  // The catch-all page route answers other methods with 405.
  return !(res.status === 405 || (res.status === 404 && /API route not found/i.test(body?.message ?? "")));
}

function bundleSize(dir) {
  let raw = 0;
  let gz = 0;
  const walk = (d) => {
    for (const name of fs.readdirSync(d)) {
      const full = path.join(d, name);
      if (fs.statSync(full).isDirectory()) walk(full);
      else if (/\.(js|css)$/.test(name)) {
        const bytes = fs.readFileSync(full);
        raw += bytes.length;
        gz += zlib.gzipSync(bytes, { level: 9 }).length;
      }
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return { raw, gz };
}


// ---- Checks of what a person sees --------------------------------------------------------------

// The size of the element a locator finds, at both widths (then back to the desktop width).
async function sizesAt(page, locator) {
  const out = {};
  for (const width of [375, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(100);
    out[width] = await locator.boundingBox();
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  return out;
}

// A record API call with a token, its JSON reply checked.
async function api(base, method, route, body, token) {
  const res = await fetch(base + route, { method, headers: { "Content-Type": "application/json", ...(token ? { Authorization: token } : {}) },
                                          body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await res.json().catch(() => null);
  expect(res.ok, `${method} ${route}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// The set-up key is a text field a person can read a 32-character key in, not a tiny box.
async function checkSetupKeyField(page) {
  const sizes = await sizesAt(page, page.getByLabel("Setup key"));
  for (const [width, box] of Object.entries(sizes)) {
    expect(box && box.width >= 250 && box.height >= 30,
           `at ${width}px the setup-key field is ${box ? `${Math.round(box.width)}×${Math.round(box.height)}` : "missing"}`);
  }
}

// The workspace tree lists top-level workspaces one under the other, children indented below.
async function checkTreeStacked(page) {
  const tree = page.getByRole("navigation", { name: "Workspace tree" });
  const tops = await tree.locator(":scope > ul > li > a").evaluateAll((as) => as.map((a) => {
    const r = a.getBoundingClientRect();
    return { name: a.textContent, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width) };
  }));
  expect(tops.length >= 2, `the tree shows ${tops.length} top-level workspaces`);
  for (let i = 1; i < tops.length; i++) {
    expect(tops[i].x === tops[0].x && tops[i].y > tops[i - 1].y,
           `the tree lays workspaces side by side: ${JSON.stringify(tops)}`);
  }
  const child = await tree.locator("li li a").first().boundingBox();
  const parent = await tree.locator(":scope > ul > li > a").first().boundingBox();
  expect(child && parent && child.x > parent.x && child.y > parent.y, "a sub-workspace is not indented below its parent");
}

// At 375 px the header is one line with a menu button that opens the navigation.
async function checkHeaderMenu(page) {
  await page.setViewportSize({ width: 375, height: 900 });
  await page.waitForTimeout(100);
  const header = await page.locator("header.app-header").boundingBox();
  expect(header && header.height <= 80, `the header is ${Math.round(header?.height ?? 0)}px high at 375px`);
  const menu = page.getByRole("button", { name: "Menu" });
  expect(await page.getByRole("navigation", { name: "Application" }).isHidden(), "the navigation shows before the menu opens");
  await menu.click();
  await page.getByRole("navigation", { name: "Application" }).getByRole("link", { name: "Settings" }).waitFor({ timeout: 30000 });
  await page.setViewportSize({ width: 1440, height: 900 });
  expect(await menu.isHidden(), "the menu button shows at 1440px");
}

// A new agent's form: what changes data or sends mail asks first, what reads is allowed, tools
// not listed are off, and each tool says what it does.
async function checkNewAgentDefaults(page) {
  const mode = (label) => page.getByLabel(label, { exact: true }).inputValue();
  const cases = [
    ["Document Tool delete", "requires_approval"], ["Document Tool replace", "requires_approval"],
    ["Document Tool create", "requires_approval"], ["Email Sender Tool", "requires_approval"],
    ["Workspace Tool create", "requires_approval"], ["Metadata Tool remove", "requires_approval"],
    ["Document Tool read", "whitelisted"], ["Workspace Tool list", "whitelisted"], ["Search Tool current_workspace", "whitelisted"],
  ];
  const got = [];
  for (const [label, want] of cases) {
    const value = await mode(label);
    if (value !== want) got.push(`${label}: ${value}, not ${want}`);
  }
  expect(got.length === 0, `a new agent's tool modes:\n${got.join("\n")}`);
  expect(!(await page.getByLabel("Allow tools not listed here (for example those of MCP servers)").isChecked()),
         "a new agent allows tools that are not listed");
  const summary = await page.locator('[data-tool="email_sender_tool"] .policy-summary').innerText();
  expect(/e-mail/i.test(summary), `the e-mail tool is described as: ${summary}`);
}

// The same pack installed a second time collides with the workflow names the first one made:
// the preview says so and fills in the prefix that avoids it; an installation without a prefix
// is refused before anything is written, with the server's reason in red and the prefix field
// still there; the installation with the prefix installs every item.
async function checkPackFailureShown(page, archive) {
  await page.getByRole("link", { name: "Packs", exact: true }).click();
  await page.getByLabel("Pack file").setInputFiles(archive);
  await page.getByRole("button", { name: "Validate" }).click();
  await page.getByRole("region", { name: "Pack contents" }).getByText("Harbour kit").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Import" }).click();
  await page.getByRole("heading", { name: "Install Harbour kit" }).waitFor({ timeout: 30000 });
  const notice = page.getByTestId("name-conflicts");
  await notice.waitFor({ timeout: 30000 });
  const noticeText = (await notice.innerText()).replace(/\s+/g, " ");
  expect(/Harbour review/.test(noticeText) && /already exists/.test(noticeText) && /Copy of/.test(noticeText),
         `the preview's collision notice reads: ${noticeText}`);
  const prefix = page.getByLabel("Name prefix");
  expect(await prefix.inputValue() === "Copy of ", `the prefix field holds "${await prefix.inputValue()}"`);
  await checkPage(page, "packs-install-conflict");
  await prefix.fill("");
  const install = page.getByRole("button", { name: "Install", exact: true });
  await install.click();
  const alert = page.getByRole("alert").filter({ hasText: /Nothing was installed/ });
  await alert.waitFor({ timeout: 30000 });
  const alertText = (await alert.innerText()).trim();
  expect(/already exists/.test(alertText) && /name prefix "Copy of "/.test(alertText) && !/second time/.test(alertText),
         `the refusal reads: ${alertText}`);
  const red = await alert.evaluate((b) => getComputedStyle(b).color);
  expect(red === "rgb(164, 22, 26)", `the refusal is ${red}, not red`);
  expect(await page.getByRole("table", { name: "Installation report" }).count() === 0, "a refused installation shows a report");
  expect(await install.isEnabled(), "Install is disabled after the refusal");
  await checkPage(page, "packs-install-refused");
  await prefix.fill("Copy of ");
  await install.click();
  const report = page.getByRole("table", { name: "Installation report" });
  await report.locator('tr[data-result="success"]').first().waitFor({ timeout: 30000 });
  const results = await report.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
  expect(results.every((r) => / Installed$/.test(r)), `the retry with a prefix reports:\n${results.join("\n")}`);
  await checkPage(page, "packs-install-prefixed");
}

// A provider's edit that changes only its address keeps its key; Make default is offered for a
// provider whose last test passed, never for one whose last test failed.
async function checkProviderEdit(page, llmUrl) {
  await page.goto("/kw/settings/providers");
  await page.getByRole("button", { name: "Add provider" }).click();
  let form = page.getByRole("form", { name: "New provider" });
  await form.getByLabel("Name", { exact: true }).fill("Harbour models");
  await form.getByLabel("Server address").fill(llmUrl);
  await form.getByLabel("API key").fill("sk-journey");
  await form.getByLabel("Agent model").fill("gpt-test");
  await form.getByRole("button", { name: "Save" }).click();
  const card = page.locator('li[data-provider="Harbour models"]');
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Test" }).click();
  await card.locator('[data-test-result="passed"]').waitFor({ timeout: 30000 });

  await card.getByRole("button", { name: "Edit" }).click();
  form = page.getByRole("form", { name: "Edit provider" });
  expect(await form.getByLabel("API key").getAttribute("placeholder") === "••••••••", "the edit form does not show the stored key as kept");
  await form.getByLabel("Server address").fill(llmUrl);
  await form.getByRole("button", { name: "Save" }).click();
  await form.waitFor({ state: "detached", timeout: 30000 });
  await card.locator('[data-test-result="none"]').waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Test" }).click();
  await card.locator('[data-test-result="passed"]').waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Make default" }).click();
  await page.getByText("Harbour models is now the account's default provider.").waitFor({ timeout: 30000 });

  await page.getByRole("button", { name: "Add provider" }).click();
  form = page.getByRole("form", { name: "New provider" });
  await form.getByLabel("Name", { exact: true }).fill("Nowhere");
  await form.getByLabel("Server address").fill("http://127.0.0.1:1");
  await form.getByRole("button", { name: "Save" }).click();
  const broken = page.locator('li[data-provider="Nowhere"]');
  await broken.waitFor({ timeout: 30000 });
  await broken.getByRole("button", { name: "Test" }).click();
  await broken.locator('[data-test-result="failed"]').waitFor({ timeout: 60000 });
  expect(await broken.getByRole("button", { name: "Make default" }).count() === 0, "Make default is offered for a provider whose test failed");
  await checkPage(page, "settings-providers-tested");
}

// The usage tab counts the calls the server recorded, by day, and draws them.
// The buttons of a call that waits for approval are in view above the chat's sticky message box
// (here in a small window, where the card is taller than what is left of it).
async function checkApprovalInView(page) {
  // The card scrolls into view.
  const m = await eventually(() => page.evaluate(() => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Approve");
    const composer = document.querySelector(".composer");
    if (!button || !composer) return null;
    const b = button.getBoundingClientRect();
    return { top: b.top, bottom: b.bottom, composerTop: composer.getBoundingClientRect().top };
  }), (v) => v && v.top >= 0 && v.bottom <= v.composerTop + 1);
  expect(m && m.top >= 0 && m.bottom <= m.composerTop + 1,
         `the Approve button is not in view above the message box: ${JSON.stringify(m)}`);
  await page.setViewportSize({ width: 1440, height: 900 });
}

// The chat of the approval step opened again from the chat list: the page names the agent that
// answers it, and "Edit and resend" puts the focus into the message box holding the text.
async function checkChatReopened(page, base, token) {
  const chats = await api(base, "GET", "/api/collections/agent_chats/records?perPage=1&sort=-created", undefined, token);
  const chat = chats.items && chats.items[0];
  if (!chat || !chat.context || !chat.context.agent_id) return { skip: "no chat with an agent was made" };
  await page.goto("/kw/chat");
  await page.locator(`a[href="/kw/chat/${chat.id}"]`).first().click();
  await page.locator(".chat-agent").waitFor({ timeout: 30000 });
  const named = await page.locator(".chat-agent").innerText();
  expect(named.includes("Archivist"), `the reopened chat names its agent as ${JSON.stringify(named)}`);
  await page.getByRole("button", { name: "Edit and resend" }).click();
  const focused = await eventually(() => page.evaluate(() => ({ id: document.activeElement && document.activeElement.id,
    value: document.activeElement && document.activeElement.value })),
    (f) => f.id === "chat-input" && f.value === "What is in my workspace?");
  expect(focused.id === "chat-input" && focused.value === "What is in my workspace?",
         `after Edit and resend the focus is on ${JSON.stringify(focused)}`);
  await checkPage(page, "chat-reopened");
  await page.getByRole("button", { name: "Cancel" }).click();
}

// At 375 px Escape closes the open menu, the focus back on its button. Rename puts the focus into
// the name field, and its "Workspace renamed." stays on that workspace's page, not on the next.
async function checkMenuRenameAndStatus(page) {
  await page.goto("/kw");
  await page.setViewportSize({ width: 375, height: 900 });
  const menu = page.getByRole("button", { name: "Menu" });
  const nav = page.getByRole("navigation", { name: "Application" });
  await menu.click();
  await nav.getByRole("link", { name: "Settings" }).waitFor({ timeout: 30000 });
  await page.keyboard.press("Escape");
  expect(await eventually(() => nav.isHidden()), "Escape leaves the menu open at 375px");
  const onMenu = await eventually(() => page.evaluate(() => document.activeElement && document.activeElement.textContent),
                                  (t) => t === "Menu");
  expect(onMenu === "Menu", `after Escape the focus is on ${JSON.stringify(onMenu)}`);
  await page.setViewportSize({ width: 1440, height: 900 });

  const tree = page.getByRole("navigation", { name: "Workspace tree" });
  const rename = async (from, to) => {
    await tree.getByRole("link", { name: from, exact: true }).click();
    await page.getByRole("heading", { name: from, level: 1 }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Rename" }).click();
    const field = await eventually(() => page.evaluate(() => document.activeElement && document.activeElement.id),
                                   (id) => id === "ws-name");
    expect(field === "ws-name", `after Rename the focus is on ${JSON.stringify(field)}`);
    await page.keyboard.type(to);  // the old name is selected: typing replaces it
    await page.locator("form.inline-form").getByRole("button", { name: "Save" }).click();
    await page.getByRole("heading", { name: to, level: 1 }).waitFor({ timeout: 30000 });
    await page.getByText("Workspace renamed.").waitFor({ timeout: 30000 });
  };
  await rename("Tides", "Tides and currents");
  await checkPage(page, "workspace-renamed");
  await tree.getByRole("link", { name: "Harbour", exact: true }).click();
  await page.getByRole("heading", { name: "Harbour", level: 1 }).waitFor({ timeout: 30000 });
  expect(await page.getByText("Workspace renamed.").count() === 0, "the status of the rename follows to the next workspace");
  await rename("Tides and currents", "Tides");
}

async function checkUsage(page, base, token) {
  await page.goto("/kw/settings/usage");
  await page.getByRole("heading", { name: "Model usage", level: 2 }).waitFor({ timeout: 30000 });
  const summary = page.getByText(/model calls? over the last/);
  await summary.waitFor({ timeout: 30000 });
  const calls = await api(base, "GET", "/api/collections/llm_usage/records?perPage=1", undefined, token);
  expect(calls.totalItems > 0, "the server recorded no model call");
  const counted = Number(/(\d+) model calls?/.exec(await summary.innerText())?.[1]);
  expect(counted === calls.totalItems, `the tab counts ${counted} calls; the server recorded ${calls.totalItems}`);
  const perDay = (await page.locator("table.docs tbody tr td:nth-child(4)").allInnerTexts()).map(Number);
  expect(perDay.reduce((a, b) => a + b, 0) === calls.totalItems, `the days add up to ${perDay.join("+")}`);
  const bars = await page.locator("svg.chart rect").evaluateAll((rs) => rs.map((r) => Number(r.getAttribute("height"))));
  expect(bars.some((h) => h > 0), `the chart draws no bar: ${JSON.stringify(bars)}`);
  await checkPage(page, "settings-usage");
}

// ---- The journey -------------------------------------------------------------------------------

const admin = { email: "ada@example.com", password: "correct-horse-1" };

async function main() {
  const { base, setupKey, server, llmUrl } = await startServers();
  console.log(`server at ${base}; screenshots in ${shots}`);
  // A fresh profile folder (Chromium's --user-data-dir) for this run.
  const browser = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: opts.chromium,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    baseURL: base,
    viewport: { width: 1440, height: 900 },
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  // Before set-up the pages ask the status without a key; the server answers 401 then.
  let setUp = false;
  const problems = watch(page, (p, s) => !setUp && p === "/api/tallowfen/v1/system/init-status" && s === 401);
  let token = "";
  let routesMissing = [];
  const ctx = { page, base, token: () => token, checkPage, expect, expectClean, problems, eventually };

  try {
    await step("landing and sign-in point to the set-up while there is no administrator", async () => {
      await page.goto("/");
      await page.getByRole("link", { name: "Set it up with the setup key" }).waitFor({ timeout: 30000 });
      await checkPage(page, "landing");
      await page.goto("/login");
      await page.getByRole("link", { name: "Set it up with the setup key" }).waitFor({ timeout: 30000 });
      await checkPage(page, "login");
      const t = await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON());
      console.log(`\n    first load of /login: ${Math.round(t.loadEventEnd)} ms`);
    });

    await step("install: a wrong key is refused, the right one makes the administrator", async () => {
      await page.goto("/install");
      await checkSetupKeyField(page);
      await page.getByLabel("Setup key").fill("0".repeat(32));
      await page.getByLabel("Administrator e-mail").fill(admin.email);
      await page.getByLabel("Password", { exact: true }).fill(admin.password);
      await page.getByLabel("Repeat the password").fill(admin.password);
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByRole("alert").filter({ hasText: "Invalid setup key" }).waitFor({ timeout: 30000 });
      problems.splice(0, problems.length, ...problems.filter((p) => !/system\/init-status/.test(p)));
      await checkPage(page, "install");
      await page.getByLabel("Setup key").fill(setupKey);
      await Promise.all([page.waitForURL("**/kw", { timeout: 30000 }),
                         page.getByRole("button", { name: "Finish set-up" }).click()]);
      setUp = true;
      await page.getByText(admin.email).first().waitFor({ timeout: 30000 });
      token = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).token);
      expectClean(problems.filter((p) => !/init-status/.test(p)), "install");
      problems.length = 0;
    });

    await step("sign out and sign in again", async () => {
      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 30000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(admin.email);
      await page.getByLabel("Password").fill("wrong-password");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("alert").waitFor({ timeout: 30000 });
      problems.length = 0;
      await page.getByLabel("Password").fill(admin.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 30000 }), page.getByRole("button", { name: "Sign in" }).click()]);
      token = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).token);
      await checkPage(page, "workspaces-empty");
      expectClean(problems, "sign-in");
    });

    await step("create a nested workspace and see its breadcrumbs", async () => {
      await page.getByLabel("New workspace name").fill("Harbour");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByRole("heading", { name: "Harbour", level: 1 }).waitFor({ timeout: 30000 });
      await page.getByLabel("New sub-workspace name").fill("Tides");
      await page.getByRole("button", { name: "Add sub-workspace" }).click();
      await page.getByRole("heading", { name: "Tides", level: 1 }).waitFor({ timeout: 30000 });
      const crumbs = await page.getByRole("navigation", { name: "Breadcrumb" }).innerText();
      expect(/Workspaces\s*\/?\s*Harbour\s*\/?\s*Tides/.test(crumbs.replace(/\n/g, " ")), `breadcrumbs: ${crumbs}`);
      const nested = page.getByRole("navigation", { name: "Workspace tree" }).locator("li li a", { hasText: "Tides" });
      await nested.waitFor({ timeout: 30000 });
      expectClean(problems, "workspaces");
    });

    await step("the workspace tree stacks, an empty name is refused, a move waits for its button", async () => {
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByText("Type a name for the new workspace first.").waitFor({ timeout: 30000 });
      await page.getByLabel("New workspace name").fill("Archive");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByRole("heading", { name: "Archive", level: 1 }).waitFor({ timeout: 30000 });
      await checkTreeStacked(page);
      await checkHeaderMenu(page);
      const tree = page.getByRole("navigation", { name: "Workspace tree" });
      await tree.getByRole("link", { name: "Tides" }).click();
      await page.getByRole("heading", { name: "Tides", level: 1 }).waitFor({ timeout: 30000 });
      const tides = new URL(page.url()).pathname.split("/").pop();
      const parentOf = async () => (await api(base, "GET", `/api/collections/vq_workspaces/records/${tides}`, undefined, token)).parent;
      const harbour = await parentOf();
      // A keyboard user browsing the options moves nothing.
      await page.getByLabel("Move to").focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.waitForTimeout(500);
      expect(await parentOf() === harbour, "ArrowDown on the Move to list moved the workspace");
      await page.getByLabel("Move to").selectOption({ label: "Archive" });
      await page.getByRole("button", { name: "Move", exact: true }).click();
      await page.getByText('Workspace moved into "Archive".').waitFor({ timeout: 30000 });
      expect(await parentOf() !== harbour, "the Move button did not move the workspace");
      await checkPage(page, "workspace-moved");
      // Back under Harbour, where the later steps expect it.
      await page.getByLabel("Move to").selectOption({ label: "Harbour" });
      await page.getByRole("button", { name: "Move", exact: true }).click();
      await page.getByText('Workspace moved into "Harbour".').waitFor({ timeout: 30000 });
      expect(await parentOf() === harbour, "Tides is not back under Harbour");
      expectClean(problems, "workspace tree");
    });

    await step("upload two files and watch both reach processed", async () => {
      const files = [
        { name: "harbour.md", mimeType: "text/markdown", buffer: Buffer.from("# Harbour\n\nThe harbour opens at dawn and closes at dusk.\n") },
        { name: "tides.txt", mimeType: "text/plain", buffer: Buffer.from("High tide comes twice a day.\nLow tide follows six hours later.\n") },
      ];
      await page.getByLabel("Files to upload").setInputFiles(files);
      for (const f of files) await page.locator(`tr[data-doc="${f.name}"]`).waitFor({ timeout: 30000 });
      if (!(await hasRoute(base, "POST", "/api/tallowfen/v1/workspaces/x/documents/y/start-processing", token))) {
        routesMissing.push("workspaces");
        await checkPage(page, "workspace");
        problems.length = 0;
        return { skip: "the workspace routes are not on this build; the files are stored" };
      }
      for (const f of files) {
        await page.locator(`tr[data-doc="${f.name}"] [data-status="processed"]`).waitFor({ timeout: 240000 });
      }
      await checkPage(page, "workspace");
      expectClean(problems, "uploads");
    });

    await step("a file the conversion cannot read fails with the server's reason, live in its upload row", async () => {
      if (routesMissing.includes("workspaces")) return { skip: "the workspace routes are not on this build" };
      // The rows of the two uploads followed their documents to the end.
      for (const name of ["harbour.md", "tides.txt"]) {
        await page.locator(`li[data-upload="${name}"][data-status="done"]`).waitFor({ timeout: 30000 });
      }
      await page.getByLabel("Files to upload").setInputFiles([
        { name: "scan.xyz", mimeType: "application/octet-stream", buffer: Buffer.from([0, 1, 2, 3, 255, 254, 0, 7, 8, 9, 0, 0]) },
      ]);
      const row = page.locator('tr[data-doc="scan.xyz"]');
      await row.locator('[data-status="failed"]').waitFor({ timeout: 240000 });
      const reason = (await row.locator(".doc-problem").innerText()).trim();
      expect(/scan\.xyz/.test(reason) && reason.length > 40 && /upload it again|process|Settings/i.test(reason),
             `the failed document says: ${JSON.stringify(reason)}`);
      const upload = page.locator('li[data-upload="scan.xyz"]');
      await page.locator('li[data-upload="scan.xyz"][data-status="failed"]').waitFor({ timeout: 30000 });
      expect((await upload.innerText()).includes(reason.slice(0, 30)), `the upload row says: ${await upload.innerText()}`);
      // At 375 px the badges of the table keep their words whole.
      await page.setViewportSize({ width: 375, height: 900 });
      await page.waitForTimeout(100);
      const badges = await page.locator("table.docs .badge").evaluateAll((bs) => bs.map((b) => ({ text: b.textContent, h: b.getBoundingClientRect().height })));
      await page.setViewportSize({ width: 1440, height: 900 });
      expect(badges.length >= 3 && badges.every((b) => b.h < 30), `badges broken over lines at 375px: ${JSON.stringify(badges)}`);
      await checkPage(page, "workspace-failed-upload");
      expectClean(problems, "failed upload");
    });

    await step("open a document", async () => {
      await page.getByRole("link", { name: "harbour.md" }).click();
      await page.getByRole("heading", { name: "harbour.md", level: 1 }).waitFor({ timeout: 30000 });
      await checkPage(page, "document");
      problems.length = 0;
    });

    await step("search with a streamed answer and citations", async () => {
      await page.getByRole("link", { name: "Search", exact: true }).click();
      await page.getByLabel("Search your documents").waitFor();
      if (!(await hasRoute(base, "POST", "/api/tallowfen/v1/search/stream", token))) {
        routesMissing.push("search");
        await checkPage(page, "search");
        return { skip: "the search routes are not on this build" };
      }
      await page.getByLabel("Search your documents").fill("harbour opens at dawn");
      await page.getByRole("button", { name: "Search", exact: true }).click();
      const answer = page.getByRole("region", { name: "Answer" });
      await answer.getByText("The harbour opens at dawn").waitFor({ timeout: 30000 });
      await answer.getByRole("link").first().waitFor({ timeout: 30000 });
      await checkPage(page, "search");
      expectClean(problems, "search");
    });
    if (!routesMissing.includes("search")) await step("a cited source leads to its highlighted passage", () => content.afterSearch(ctx));

    await step("chat with an agent whose tool needs approval, approve, see the result", async () => {
      // The scripted model calls the built-in workspace tool, which is registered together with
      // the workspace service: without its routes there is no tool to approve.
      const agentRoutes = await hasRoute(base, "GET", "/api/tallowfen/v1/agent/tool-catalog", token);
      // The registry logs each tool it registers (at debug level).
      const workspaceTool =
        /"Tool registered"/.test(server.err) && /"tool_name":"workspace_tool"/.test(server.err);
      if (!agentRoutes || routesMissing.includes("workspaces") || !workspaceTool) {
        if (!agentRoutes) routesMissing.push("agent");
        await page.getByRole("link", { name: "Chat", exact: true }).click();
        await page.getByLabel("Message").waitFor();
        await checkPage(page, "chat");
        return {
          skip: agentRoutes ? "the workspace tool is not on this build" : "the agent routes are not on this build",
        };
      }
      await page.goto("/kw/settings/agents");
      await page.getByRole("button", { name: "Add agent" }).click();
      await checkNewAgentDefaults(page);
      await page.getByLabel("Name", { exact: true }).fill("Archivist");
      await page.getByLabel("System prompt").fill("You keep the harbour records.");
      await page.getByLabel("Workspace Tool list").selectOption("requires_approval");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByRole("heading", { name: "Archivist" }).waitFor({ timeout: 30000 });
      await checkPage(page, "settings-agents");
      await page.getByRole("link", { name: "Chat", exact: true }).click();
      await page.getByLabel("Agent").selectOption({ label: "Archivist" });
      await page.getByLabel("Message").fill("What is in my workspace?");
      await page.setViewportSize({ width: 375, height: 640 });
      await page.getByRole("button", { name: "Send" }).click();
      const approve = page.getByRole("button", { name: "Approve" });
      await approve.waitFor({ timeout: 30000 });
      await checkApprovalInView(page);
      await checkPage(page, "chat-approval");
      await approve.click();
      await page.getByText("Your workspace holds two documents.").waitFor({ timeout: 30000 });
      await checkPage(page, "chat");
      expectClean(problems, "chat");
    });

    await step("a reopened chat names its agent; Edit and resend moves the focus to the message box", () => checkChatReopened(page, base, token));
    await step("Escape closes the menu; Rename puts the focus in the name field; a status stays on its page", () => checkMenuRenameAndStatus(page));

    await step("create a workflow, see a finding at its line, run it with an input, approve its step", async () => {
      if (!(await hasRoute(base, "POST", "/api/tallowfen/v1/workflows/x/trigger", token))) {
        routesMissing.push("workflows");
        return { skip: "the workflow routes are not on this build" };
      }
      await page.getByRole("link", { name: "Workflows", exact: true }).click();
      await page.getByRole("heading", { name: "Workflows", level: 1 }).waitFor();
      await page.getByText("No workflows yet.").waitFor({ timeout: 30000 });
      await checkPage(page, "workflows-empty");
      await page.getByRole("link", { name: "New workflow" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Harbour review");
      const yaml = page.getByLabel("Definition (YAML)");
      const starter = await yaml.inputValue();
      // Line 11 holds the step's kind.
      expect(starter.split("\n")[10].trim() === "kind: human_approval", `the starter definition:\n${starter}`);
      await yaml.fill(starter.replace("kind: human_approval", "kind: human_aproval"));
      const findings = page.getByRole("region", { name: "Validation findings" });
      await findings.getByRole("button", { name: "Line 11" }).first().waitFor({ timeout: 30000 });
      await checkPage(page, "workflow-findings");
      await findings.getByRole("button", { name: "Line 11" }).first().click();
      const selected = await yaml.evaluate((ta) => ta.value.slice(ta.selectionStart, ta.selectionEnd));
      expect(selected.trim() === "kind: human_aproval", `the finding selects: ${JSON.stringify(selected)}`);
      // A step template goes in after the last step, its placeholders left to fill.
      await page.getByRole("button", { name: "Insert step: Read document lines" }).click();
      const withStep = await yaml.inputValue();
      expect(/\n  - name: read_document\n    description: .*\n    kind: tool\n    config:\n      tool_name: document_tool\n/.test(withStep),
             `the inserted step:\n${withStep}`);
      await yaml.fill(`${starter}workflow_inputs:\n  - name: topic\n    type: string\n    required: true\n`);
      await page.getByText("The definition is valid.").waitFor({ timeout: 30000 });
      await Promise.all([page.waitForURL(/\/kw\/workflows\/[a-z0-9]{15}$/, { timeout: 30000 }),
                         page.getByRole("button", { name: "Save", exact: true }).click()]);
      await page.getByRole("heading", { name: "Harbour review", level: 1 }).waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Run workflow", exact: true }).click();
      await page.getByRole("alert").filter({ hasText: "topic is required" }).waitFor({ timeout: 30000 });
      await page.getByLabel("topic (required)").fill("tides");
      await Promise.all([page.waitForURL(/\/runs\/[a-z0-9]{15}$/, { timeout: 30000 }),
                         page.getByRole("button", { name: "Run workflow", exact: true }).click()]);
      const step = page.locator('li[data-step="review"]');
      await step.and(page.locator('[data-state="awaiting_approval"]')).waitFor({ timeout: 30000 });
      await page.getByText("Please review this run.", { exact: true }).waitFor({ timeout: 30000 });
      await checkPage(page, "workflow-run-approval");
      await page.getByLabel("Comment or reason for review").fill("Looks right.");
      await step.getByRole("button", { name: "Approve" }).click();
      await step.and(page.locator('[data-state="success"]')).waitFor({ timeout: 30000 });
      const run = page.getByRole("region", { name: "Run steps" });
      await run.locator('h3 [data-state="success"]').waitFor({ timeout: 30000 });
      await run.getByText("Run inputs").click();
      await run.getByText('"topic": "tides"').waitFor({ timeout: 30000 });
      await checkPage(page, "workflow-run");
      await page.getByRole("link", { name: "All workflows" }).click();
      await page.getByRole("link", { name: "Harbour review" }).waitFor({ timeout: 30000 });
      await checkPage(page, "workflows");
      expectClean(problems, "workflows");
    });

    await step("export a pack and install it in a second account", async () => {
      if (!(await hasRoute(base, "POST", "/api/tallowfen/v1/packs/preview-composition", token))) {
        return { skip: "the pack routes are not on this build" };
      }
      if (routesMissing.includes("workflows")) return { skip: "the workflow routes are not on this build" };
      await page.getByRole("link", { name: "Packs", exact: true }).click();
      await page.getByRole("heading", { name: "Packs", level: 1 }).waitFor();
      await page.getByLabel("Pack title").fill("Harbour kit");
      await page.getByLabel("Short description").fill("The harbour review");
      await page.getByRole("group", { name: "Workflows" }).getByLabel("Harbour review").check();
      const agentBox = page.getByRole("group", { name: "Agents" }).getByLabel("Archivist");
      if (await agentBox.count()) await agentBox.check();
      await page.getByRole("button", { name: "Preview" }).click();
      await page.getByRole("region", { name: "Pack preview" }).getByText("Every id the items mention is in the pack.")
        .waitFor({ timeout: 30000 });
      await checkPage(page, "packs-compose");
      await page.getByRole("button", { name: "Save pack" }).click();
      const card = page.locator('li[data-pack="harbour-kit"]');
      await card.waitFor({ timeout: 30000 });
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }),
                                            card.getByRole("button", { name: "Export Harbour kit" }).click()]);
      const archive = path.join(work, "harbour-kit.qlmr");
      await download.saveAs(archive);
      expect(download.suggestedFilename() === "harbour-kit.qlmr", `download named ${download.suggestedFilename()}`);
      await card.getByText("exported").waitFor({ timeout: 30000 });
      await checkPage(page, "packs");
      expectClean(problems, "pack export");

      // A second account, made by the administrator as the console would.
      const call = async (method, route, body, auth) => {
        const res = await fetch(base + route, { method, headers: { "Content-Type": "application/json", ...(auth ? { Authorization: auth } : {}) },
                                                body: JSON.stringify(body) });
        const data = await res.json().catch(() => null);
        expect(res.ok, `${method} ${route}: ${res.status} ${JSON.stringify(data)}`);
        return data;
      };
      const root = await call("POST", "/api/collections/_superusers/auth-with-password", { identity: admin.email, password: admin.password });
      const bob = { email: "bob@example.com", password: "seaworthy-bob-2" };
      const user = await call("POST", "/api/collections/users/records",
                              { email: bob.email, password: bob.password, passwordConfirm: bob.password, verified: true }, root.token);
      const account = await call("POST", "/api/collections/accounts/records", { name: "Bob", owner: user.id }, root.token);
      await call("PATCH", `/api/collections/users/records/${user.id}`, { account: account.id }, root.token);

      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 30000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(bob.email);
      await page.getByLabel("Password").fill(bob.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 30000 }), page.getByRole("button", { name: "Sign in" }).click()]);
      await page.getByRole("link", { name: "Packs", exact: true }).click();
      await page.getByText("No packs yet.").waitFor({ timeout: 30000 });
      await page.getByLabel("Pack file").setInputFiles(archive);
      await page.getByRole("button", { name: "Validate" }).click();
      const contents = page.getByRole("region", { name: "Pack contents" });
      await contents.getByText("Harbour kit").waitFor({ timeout: 30000 });
      await contents.getByRole("cell", { name: /harbour.review/i }).waitFor({ timeout: 30000 });
      await checkPage(page, "packs-upload");
      await page.getByRole("button", { name: "Import" }).click();
      await page.getByRole("heading", { name: "Install Harbour kit" }).waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Install", exact: true }).click();
      const report = page.getByRole("table", { name: "Installation report" });
      await report.waitFor({ timeout: 30000 });
      const results = await report.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
      expect(results.length > 0 && results.every((r) => / Installed$/.test(r)), `installation report:\n${results.join("\n")}`);
      expect(results.some((r) => r.startsWith("Harbour review ")), `the report names items by their title:\n${results.join("\n")}`);
      await checkPage(page, "packs-installed");
      await page.getByRole("link", { name: "Workflows", exact: true }).click();
      await page.getByRole("link", { name: "Harbour review" }).waitFor({ timeout: 30000 });
      expectClean(problems, "pack install");
      await checkPackFailureShown(page, archive);
      // Back to the administrator for the remaining pages.
      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 30000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(admin.email);
      await page.getByLabel("Password").fill(admin.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 30000 }), page.getByRole("button", { name: "Sign in" }).click()]);
      token = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).token);
      problems.length = 0;
    });

    await step("settings pages", async () => {
      for (const tab of ["providers", "mcp", "account", "usage"]) {
        await page.goto(`/kw/settings/${tab}`);
        await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
        await page.waitForTimeout(300);
        await checkPage(page, `settings-${tab}`);
      }
      expectClean(problems.filter((p) => !/tool-catalog|oauth\/status/.test(p) || !routesMissing.length), "settings");
      problems.length = 0;
    });
    if (!routesMissing.length) for (const [name, fn] of content.LATER) await step(name, () => fn(ctx));

    await step("a provider edit keeps its key; Make default follows the last test", async () => {
      await checkProviderEdit(page, llmUrl);
      expectClean(problems.filter((p) => !/llm-providers\/[a-z0-9]+\/test/.test(p)), "providers");
      problems.length = 0;
    });
    if (!routesMissing.length) for (const [name, fn] of friction.CHECKS) await step(name, () => fn({ ...ctx, llmUrl, shots, axe }));

    await step("the usage tab counts and draws the real calls", async () => {
      await checkUsage(page, base, token);
      expectClean(problems, "usage");
    });

    await step("a long chat title is cut short in the chat list", async () => {
      const chats = await api(base, "GET", "/api/collections/agent_chats/records?perPage=1&sort=-created", undefined, token);
      if (!chats.items.length) return { skip: "no chat was made" };
      const title = "The harbour records of the spring tides and of every ship that came in since the new moon";
      await api(base, "PATCH", `/api/collections/agent_chats/records/${chats.items[0].id}`, { title }, token);
      await page.goto(`/kw/chat/${chats.items[0].id}`);
      const link = page.getByRole("navigation", { name: "Chats" }).getByRole("link", { name: title });
      await link.waitFor({ timeout: 30000 });
      for (const width of [375, 1440]) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForTimeout(100);
        // The title is one line, cut with an ellipsis, inside the list's pane.
        const m = await link.evaluate((a) => {
          const t = a.querySelector(".chat-title") ?? a;
          return { sw: t.scrollWidth, cw: t.clientWidth, h: t.getBoundingClientRect().height,
            right: a.getBoundingClientRect().right, pane: a.closest("aside").getBoundingClientRect().right };
        });
        expect(m.sw > m.cw && m.h < 30 && m.right <= m.pane + 1, `at ${width}px the chat title is laid out as ${JSON.stringify(m)}`);
      }
      await page.setViewportSize({ width: 1440, height: 900 });
      await checkPage(page, "chat-long-title");
      expectClean(problems, "chat list");
    });

    if (!routesMissing.length) for (const [name, fn] of documents.checks(admin)) await step(name, () => fn(ctx));

    await step("signed in, the public pages know it and nothing they ask is refused", async () => {
      problems.length = 0;
      await page.goto("/kw/settings/account");
      await page.getByRole("status").filter({ hasText: "Mail is off on this server" }).waitFor({ timeout: 30000 });
      await checkPage(page, "settings-account");
      for (const route of ["/", "/login", "/docs/index", "/about"]) {
        await page.goto(route);
        await page.getByRole("link", { name: "Open app" }).waitFor({ timeout: 30000 });
        expect(await page.getByRole("link", { name: "Sign in", exact: true }).count() === 0, `${route} offers to sign in`);
      }
      await page.goto("/install");
      await page.getByText("You are signed in as").waitFor({ timeout: 30000 });
      await page.getByRole("link", { name: "Open the app" }).waitFor({ timeout: 30000 });
      await checkPage(page, "install-signed-in");
      expectClean(problems, "public pages");
    });

    await step("with mail off, sign-up and password reset promise no mail", async () => {
      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 30000 });
      await page.goto("/signup");
      await page.getByText("This server does not send mail").waitFor({ timeout: 30000 });
      await checkPage(page, "signup-mail-off");
      await page.goto("/forgot-password");
      await page.getByRole("alert").filter({ hasText: "cannot send you a reset link" }).waitFor({ timeout: 30000 });
      await checkPage(page, "forgot-password-mail-off");
      expectClean(problems, "mail off");
    });
  } finally {
    await browser.close();
  }
  const size = bundleSize(path.join(opts.build, "src/ui/dist/_app/immutable"));
  console.log(`bundle: ${size.raw} bytes of scripts and styles, ${size.gz} gzipped`);
}

const started = Date.now();
let exitCode = 0;
try {
  await main();
} catch (err) {
  console.log(`journey could not run: ${err && err.stack ? err.stack : err}`);
  exitCode = 1;
} finally {
  await stopAll();
}
const passed = 0;
console.log(`screenshots: ${shots}`);
console.log(`${skipped.length} skipped, ${failures.length} failed (${Math.round((Date.now() - started) / 1000)} s)`);
if (failures.length) exitCode = 1;
void passed;
if (exitCode === 0) fs.rmSync(path.join(work, "data"), { recursive: true, force: true });
process.exit(exitCode);
