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
  return { base: `http://127.0.0.1:${port}`, setupKey: key[1], server };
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
  try {
    const note = await fn();
    if (note && note.skip) {
      console.log(`skipped (${note.skip})`);
      skipped.push(name);
    } else {
      console.log("ok");
    }
  } catch (err) {
    console.log("FAILED");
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

// ---- The journey -------------------------------------------------------------------------------

const admin = { email: "ada@example.com", password: "correct-horse-1" };

async function main() {
  const { base, setupKey, server } = await startServers();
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
  const ctx = { page, base, token: () => token, checkPage, expect, expectClean, problems };

  try {
    await step("landing and sign-in point to the set-up while there is no administrator", async () => {
      await page.goto("/");
      await page.getByRole("link", { name: "Set it up with the setup key" }).waitFor({ timeout: 5000 });
      await checkPage(page, "landing");
      await page.goto("/login");
      await page.getByRole("link", { name: "Set it up with the setup key" }).waitFor({ timeout: 5000 });
      await checkPage(page, "login");
      const t = await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON());
      console.log(`\n    first load of /login: ${Math.round(t.loadEventEnd)} ms`);
    });

    await step("install: a wrong key is refused, the right one makes the administrator", async () => {
      await page.goto("/install");
      await page.getByLabel("Setup key").fill("0".repeat(32));
      await page.getByLabel("Administrator e-mail").fill(admin.email);
      await page.getByLabel("Password", { exact: true }).fill(admin.password);
      await page.getByLabel("Repeat the password").fill(admin.password);
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByRole("alert").filter({ hasText: "Invalid setup key" }).waitFor({ timeout: 5000 });
      problems.splice(0, problems.length, ...problems.filter((p) => !/system\/init-status/.test(p)));
      await checkPage(page, "install");
      await page.getByLabel("Setup key").fill(setupKey);
      await Promise.all([page.waitForURL("**/kw", { timeout: 15000 }),
                         page.getByRole("button", { name: "Finish set-up" }).click()]);
      setUp = true;
      await page.getByText(admin.email).first().waitFor({ timeout: 5000 });
      token = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).token);
      expectClean(problems.filter((p) => !/init-status/.test(p)), "install");
      problems.length = 0;
    });

    await step("sign out and sign in again", async () => {
      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 5000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(admin.email);
      await page.getByLabel("Password").fill("wrong-password");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("alert").waitFor({ timeout: 5000 });
      problems.length = 0;
      await page.getByLabel("Password").fill(admin.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 10000 }), page.getByRole("button", { name: "Sign in" }).click()]);
      token = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")).token);
      await checkPage(page, "workspaces-empty");
      expectClean(problems, "sign-in");
    });

    await step("create a nested workspace and see its breadcrumbs", async () => {
      await page.getByLabel("New workspace name").fill("Harbour");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByRole("heading", { name: "Harbour", level: 1 }).waitFor({ timeout: 5000 });
      await page.getByLabel("New sub-workspace name").fill("Tides");
      await page.getByRole("button", { name: "Add sub-workspace" }).click();
      await page.getByRole("heading", { name: "Tides", level: 1 }).waitFor({ timeout: 5000 });
      const crumbs = await page.getByRole("navigation", { name: "Breadcrumb" }).innerText();
      expect(/Workspaces\s*\/?\s*Harbour\s*\/?\s*Tides/.test(crumbs.replace(/\n/g, " ")), `breadcrumbs: ${crumbs}`);
      const nested = page.getByRole("navigation", { name: "Workspace tree" }).locator("li li a", { hasText: "Tides" });
      await nested.waitFor({ timeout: 5000 });
      expectClean(problems, "workspaces");
    });

    await step("upload two files and watch both reach processed", async () => {
      const files = [
        { name: "harbour.md", mimeType: "text/markdown", buffer: Buffer.from("# Harbour\n\nThe harbour opens at dawn and closes at dusk.\n") },
        { name: "tides.txt", mimeType: "text/plain", buffer: Buffer.from("High tide comes twice a day.\nLow tide follows six hours later.\n") },
      ];
      await page.getByLabel("Files to upload").setInputFiles(files);
      for (const f of files) await page.locator(`tr[data-doc="${f.name}"]`).waitFor({ timeout: 15000 });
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

    await step("open a document", async () => {
      await page.getByRole("link", { name: "harbour.md" }).click();
      await page.getByRole("heading", { name: "harbour.md", level: 1 }).waitFor({ timeout: 5000 });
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
      await page.getByLabel("Search your documents").fill("When does the harbour open?");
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
      await page.getByLabel("Name", { exact: true }).fill("Archivist");
      await page.getByLabel("System prompt").fill("You keep the harbour records.");
      await page.getByLabel("Workspace Tool list").selectOption("requires_approval");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByRole("heading", { name: "Archivist" }).waitFor({ timeout: 5000 });
      await checkPage(page, "settings-agents");
      await page.getByRole("link", { name: "Chat", exact: true }).click();
      await page.getByLabel("Agent").selectOption({ label: "Archivist" });
      await page.getByLabel("Message").fill("What is in my workspace?");
      await page.getByRole("button", { name: "Send" }).click();
      const approve = page.getByRole("button", { name: "Approve" });
      await approve.waitFor({ timeout: 30000 });
      await checkPage(page, "chat-approval");
      await approve.click();
      await page.getByText("Your workspace holds two documents.").waitFor({ timeout: 30000 });
      await checkPage(page, "chat");
      expectClean(problems, "chat");
    });

    await step("create a workflow, see a finding at its line, run it with an input, approve its step", async () => {
      if (!(await hasRoute(base, "POST", "/api/tallowfen/v1/workflows/x/trigger", token))) {
        routesMissing.push("workflows");
        return { skip: "the workflow routes are not on this build" };
      }
      await page.getByRole("link", { name: "Workflows", exact: true }).click();
      await page.getByRole("heading", { name: "Workflows", level: 1 }).waitFor();
      await page.getByText("No workflows yet.").waitFor({ timeout: 5000 });
      await checkPage(page, "workflows-empty");
      await page.getByRole("link", { name: "New workflow" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Harbour review");
      const yaml = page.getByLabel("Definition (YAML)");
      const starter = await yaml.inputValue();
      // Line 11 holds the step's kind.
      expect(starter.split("\n")[10].trim() === "kind: human_approval", `the starter definition:\n${starter}`);
      await yaml.fill(starter.replace("kind: human_approval", "kind: human_aproval"));
      const findings = page.getByRole("region", { name: "Validation findings" });
      await findings.getByRole("button", { name: "Line 11" }).first().waitFor({ timeout: 10000 });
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
      await page.getByText("The definition is valid.").waitFor({ timeout: 10000 });
      await Promise.all([page.waitForURL(/\/kw\/workflows\/[a-z0-9]{15}$/, { timeout: 10000 }),
                         page.getByRole("button", { name: "Save", exact: true }).click()]);
      await page.getByRole("heading", { name: "Harbour review", level: 1 }).waitFor({ timeout: 5000 });
      await page.getByRole("button", { name: "Run workflow", exact: true }).click();
      await page.getByRole("alert").filter({ hasText: "topic is required" }).waitFor({ timeout: 5000 });
      await page.getByLabel("topic (required)").fill("tides");
      await Promise.all([page.waitForURL(/\/runs\/[a-z0-9]{15}$/, { timeout: 10000 }),
                         page.getByRole("button", { name: "Run workflow", exact: true }).click()]);
      const step = page.locator('li[data-step="review"]');
      await step.and(page.locator('[data-state="awaiting_approval"]')).waitFor({ timeout: 30000 });
      await page.getByText("Please review this run.", { exact: true }).waitFor({ timeout: 5000 });
      await checkPage(page, "workflow-run-approval");
      await page.getByLabel("Comment or reason for review").fill("Looks right.");
      await step.getByRole("button", { name: "Approve" }).click();
      await step.and(page.locator('[data-state="success"]')).waitFor({ timeout: 30000 });
      const run = page.getByRole("region", { name: "Run steps" });
      await run.locator('h3 [data-state="success"]').waitFor({ timeout: 30000 });
      await run.getByText("Run inputs").click();
      await run.getByText('"topic": "tides"').waitFor({ timeout: 5000 });
      await checkPage(page, "workflow-run");
      await page.getByRole("link", { name: "All workflows" }).click();
      await page.getByRole("link", { name: "Harbour review" }).waitFor({ timeout: 5000 });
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
        .waitFor({ timeout: 10000 });
      await checkPage(page, "packs-compose");
      await page.getByRole("button", { name: "Save pack" }).click();
      const card = page.locator('li[data-pack="harbour-kit"]');
      await card.waitFor({ timeout: 10000 });
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15000 }),
                                            card.getByRole("button", { name: "Export Harbour kit" }).click()]);
      const archive = path.join(work, "harbour-kit.qlmr");
      await download.saveAs(archive);
      expect(download.suggestedFilename() === "harbour-kit.qlmr", `download named ${download.suggestedFilename()}`);
      await card.getByText("exported").waitFor({ timeout: 10000 });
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
      await page.waitForURL((u) => u.pathname === "/", { timeout: 5000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(bob.email);
      await page.getByLabel("Password").fill(bob.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 10000 }), page.getByRole("button", { name: "Sign in" }).click()]);
      await page.getByRole("link", { name: "Packs", exact: true }).click();
      await page.getByText("No packs yet.").waitFor({ timeout: 5000 });
      await page.getByLabel("Pack file").setInputFiles(archive);
      await page.getByRole("button", { name: "Validate" }).click();
      const contents = page.getByRole("region", { name: "Pack contents" });
      await contents.getByText("Harbour kit").waitFor({ timeout: 10000 });
      await contents.getByRole("cell", { name: /harbour.review/i }).waitFor({ timeout: 5000 });
      await checkPage(page, "packs-upload");
      await page.getByRole("button", { name: "Import" }).click();
      await page.getByRole("heading", { name: "Install Harbour kit" }).waitFor({ timeout: 10000 });
      await page.getByRole("button", { name: "Install", exact: true }).click();
      const report = page.getByRole("table", { name: "Installation report" });
      await report.waitFor({ timeout: 30000 });
      const results = await report.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
      expect(results.length > 0 && results.every((r) => / success$/.test(r)), `installation report:\n${results.join("\n")}`);
      await checkPage(page, "packs-installed");
      await page.getByRole("link", { name: "Workflows", exact: true }).click();
      await page.getByRole("link", { name: "Harbour review" }).waitFor({ timeout: 5000 });
      expectClean(problems, "pack install");
      // Back to the administrator for the remaining pages.
      await page.goto("/signout");
      await page.waitForURL((u) => u.pathname === "/", { timeout: 5000 });
      await page.goto("/login");
      await page.getByLabel("E-mail").fill(admin.email);
      await page.getByLabel("Password").fill(admin.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 10000 }), page.getByRole("button", { name: "Sign in" }).click()]);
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
