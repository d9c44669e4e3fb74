// The console journey: starts the conversion stand-in, the fake OpenAI-compatible server, the
// SMTP sink and the real server on free loopback ports with a throw-away data folder, makes the
// first administrator through the first-run route, then drives the administration console at /_/
// in headless Chromium: sign-in, superusers, records of a collection filtered and edited (with an
// upload and its download), the mail settings with a test mail into the sink, a backup created
// and downloaded, and the log line of a request just made. Every page is checked with axe-core
// (no serious or critical violation), for script errors and unexpected error answers, and for
// sideways overflow at 375 and 1440 pixels. A user's token must get 401 or 403 from every console
// route. Exits non-zero when a step fails.
//
//   node console.mjs [--build DIR] [--shots DIR] [--chromium PATH]
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

const opts = {
  build: process.env.TALLOWFEN_BUILD_DIR || path.resolve(here, "../../build"),
  shots: "",
  chromium: "/usr/bin/chromium",
};
{
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, "");
    if (!(name in opts) || i + 1 >= argv.length) {
      console.error("usage: node console.mjs [--build DIR] [--shots DIR] [--chromium PATH]");
      process.exit(2);
    }
    opts[name] = argv[++i];
  }
  opts.build = path.resolve(opts.build);
}
if (!fs.existsSync(opts.chromium)) {
  console.error(`console journey: no browser at ${opts.chromium}; run scripts/setup (installs chromium)`);
  process.exit(1);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tallowfen-console-"));
const shots = opts.shots || path.join(work, "shots");
fs.mkdirSync(shots, { recursive: true });
const axeSource = path.join(here, "node_modules/axe-core/axe.min.js");

// The console's routes (framework/admin/console.h); {name} and {id} get sample values.
const CONSOLE_ROUTES = [
  ["GET", "/api/collections"], ["GET", "/api/collections/users"],
  ["GET", "/api/settings"], ["PATCH", "/api/settings"], ["POST", "/api/settings/test/email"],
  ["GET", "/api/backups"], ["GET", "/api/backups/schedule"], ["POST", "/api/backups"],
  ["GET", "/api/backups/x.zip"], ["DELETE", "/api/backups/x.zip"],
  ["GET", "/api/logs"], ["GET", "/api/logs/stats"], ["GET", "/api/logs/1"],
];

// A 1x1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64");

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
  }, 30000, proc.name);
}

function mails(sink) {
  return sink.out.split("\n").filter((l) => l.startsWith("mail ")).map((l) => JSON.parse(l.slice(5)));
}

async function startServers() {
  const standin = start("convert-standin", path.join(opts.build, "convert-standin"), ["--listen", "127.0.0.1:0"]);
  const standinUrl = await listening(standin);
  const llm = start("openai-fake-server", path.join(opts.build, "tests/fakes/openai-fake-server"),
                    ["--key", "sk-console", "--dimensions", "768"]);
  const llmUrl = await listening(llm);
  const sink = start("smtp-sink-server", path.join(opts.build, "tests/fakes/smtp-sink-server"), []);
  const sinkAddr = await listening(sink);

  const port = await freePort();
  fs.writeFileSync(path.join(work, "config.yaml"), `version: 1
server:
  listen_address: "127.0.0.1:${port}"
  encryption_key: "console-journey-settings-key"
app:
  url: "http://127.0.0.1:${port}"
logging:
  level: "info"
  stderr_output: true
vector:
  type: "sqlite-vec"
  dimensions: 768
llm:
  provider: "openai"
  url: "${llmUrl}"
  api_key: "sk-console"
  model: "gpt-test"
  embedding_model: "text-embedding-test"
  chat_title_generator_model: "gpt-test"
importer:
  provider: "docling"
  url: "${standinUrl}"
smtp:
  enabled: false
`);
  const server = start("tallowfen", path.join(opts.build, "tallowfen"),
                       ["--config", "config.yaml", "--dir", path.join(work, "data"), "serve"]);
  await waitFor(() => {
    if (server.exited !== null) throw new Error(`tallowfen exited (${server.exited}):\n${server.out}\n${server.err}`);
    // The setup-key box is printed once the server listens, after the start-up log.
    return server.err.includes('"Server started"') && /║\s+[0-9a-f]{32}\s+║[\s\S]*╝/.test(server.out);
  }, 60000, "the server to listen");
  const key = /║\s+([0-9a-f]{32})\s+║/.exec(server.out);
  if (!key) throw new Error(`no setup key in the server's banner:\n${server.out}`);
  return { base: `http://127.0.0.1:${port}`, setupKey: key[1], sink, sinkPort: Number(sinkAddr.split(":").pop()) };
}

// ---- Checks ------------------------------------------------------------------------------------

function watch(page, allowed) {
  const problems = [];
  const excused = new Set();
  page.on("pageerror", (err) => problems.push(`script error: ${err.message}`));
  page.on("response", (res) => {
    if (res.status() < 400) return;
    const p = new URL(res.url()).pathname;
    if (allowed.some(([method, re, status]) => res.request().method() === method && re.test(p) && status === res.status())) {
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

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// The collections list stays short: each row summarises its rules and shows them on demand.
async function checkCollectionsRules(page) {
  const rows = page.locator("tbody tr");
  const count = await rows.count();
  const tall = await page.evaluate(() => document.documentElement.scrollHeight);
  expect(count > 10 && tall < count * 60, `${count} collections make the page ${tall}px tall`);
  const rules = rows.first().locator("td:last-child details.rules");
  const closed = (await rules.getAttribute("open")) === null;
  expect(closed && await rules.locator("code").first().isHidden(), "the rules are printed before they are asked for");
  await rules.locator("summary").click();
  await rules.locator("code").first().waitFor({ timeout: 30000 });
}

async function checkPage(page, name) {
  await page.addScriptTag({ path: axeSource });
  const violations = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; ")})`);
  });
  expect(violations.length === 0, `${name}: accessibility:\n${violations.join("\n")}`);
  for (const width of [375, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(shots, `console-${name}-${width}.png`), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (overflow > 1) {
      // Name the elements that stick out, for the failure message.
      const wide = await page.evaluate(() => [...document.querySelectorAll("body *")]
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
        .filter((el) => {
          for (let p = el.parentElement; p; p = p.parentElement) {
            if (["auto", "scroll", "hidden"].includes(getComputedStyle(p).overflowX)) return false;
          }
          return true;
        })
        .slice(0, 5).map((el) => `${el.tagName.toLowerCase()}.${el.className}`));
      expect(false, `${name}: the page is ${overflow}px wider than a ${width}px window (${wide.join(", ")})`);
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

const failures = [];

async function step(name, fn) {
  process.stdout.write(`- ${name} ... `);
  try {
    await fn();
    console.log("ok");
  } catch (err) {
    console.log("FAILED");
    console.log(`    ${String(err && err.stack ? err.message : err).replace(/\n/g, "\n    ")}`);
    failures.push(name);
  }
}

// ---- The journey -------------------------------------------------------------------------------

const admin = { email: "ada@example.com", password: "correct-horse-1" };

async function main() {
  const { base, setupKey, sink, sinkPort } = await startServers();
  console.log(`server at ${base}; screenshots in ${shots}`);
  const init = await fetch(`${base}/api/tallowfen/v1/system/initialize`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Setup-Key": setupKey },
    body: JSON.stringify({ email: admin.email, password: admin.password }),
  });
  if (!init.ok) throw new Error(`initialize: ${init.status} ${await init.text()}`);

  await step("a user's token gets 401 or 403 from every console route", async () => {
    const signIn = await fetch(`${base}/api/collections/users/auth-with-password`, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ identity: admin.email, password: admin.password }),
    });
    expect(signIn.ok, `user sign-in: ${signIn.status}`);
    const { token } = await signIn.json();
    const wrong = [];
    for (const [method, route] of CONSOLE_ROUTES) {
      for (const auth of [token, `Bearer ${token}`]) {
        const res = await fetch(base + route, {
          method, headers: { Authorization: auth, "Content-Type": "application/json" },
          body: method === "GET" || method === "DELETE" ? undefined : "{}",
        });
        if (res.status !== 401 && res.status !== 403) wrong.push(`${method} ${route}: ${res.status}`);
      }
    }
    const backup = await fetch(`${base}/api/backups/x.zip?token=${encodeURIComponent(token)}`);
    if (backup.status !== 401) wrong.push(`download with a user's token in the query: ${backup.status}`);
    expect(wrong.length === 0, wrong.join("\n"));
  });

  const browser = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: opts.chromium,
    headless: true,
    acceptDownloads: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    baseURL: base,
    viewport: { width: 1440, height: 900 },
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  // Generous waits: the suite runs beside other builds on a shared machine.
  page.setDefaultTimeout(20000);
  const problems = watch(page, [
    ["POST", /\/_superusers\/auth-with-password$/, 400], // the wrong password
    ["PATCH", /^\/api\/settings$/, 400],                  // the refused port
  ]);
  const clean = (where) => {
    expect(problems.length === 0, `${where}:\n${problems.join("\n")}`);
  };

  try {
    await step("sign in as a superuser", async () => {
      await page.goto("/_/");
      await page.getByRole("heading", { name: "Administration console", level: 1 }).waitFor({ timeout: 30000 });
      await checkPage(page, "signin");
      await page.getByLabel("E-mail").fill(admin.email);
      await page.getByLabel("Password").fill("wrong-password");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("alert").waitFor({ timeout: 30000 });
      await page.getByLabel("Password").fill(admin.password);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("heading", { name: "Collections", level: 1 }).waitFor({ timeout: 30000 });
      await page.getByRole("link", { name: "users", exact: true }).waitFor({ timeout: 30000 });
      await checkCollectionsRules(page);
      await checkPage(page, "collections");
      clean("sign-in");
    });

    await step("superusers: add one, change its password, delete it", async () => {
      await page.getByRole("navigation", { name: "Console" }).getByRole("link", { name: "Superusers" }).click();
      await page.getByRole("heading", { name: "Superusers", level: 1 }).waitFor();
      await page.getByLabel("E-mail").fill("bea@example.com");
      await page.getByLabel("Password", { exact: true }).fill("battery-staple-2");
      await page.getByLabel("Repeat the password").fill("battery-staple-2");
      await page.getByRole("button", { name: "Add superuser" }).click();
      await page.getByRole("status").filter({ hasText: "bea@example.com is a superuser now" }).waitFor({ timeout: 30000 });
      await page.getByRole("cell", { name: "bea@example.com", exact: true }).waitFor();
      await checkPage(page, "superusers");
      await page.getByRole("button", { name: "Change password of bea@example.com" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("New password").fill("battery-staple-3");
      await dialog.getByLabel("Repeat the password").fill("battery-staple-3");
      await dialog.getByRole("button", { name: "Change the password" }).click();
      await page.getByRole("status").filter({ hasText: "password of bea@example.com was changed" }).waitFor({ timeout: 30000 });
      const check = await fetch(`${base}/api/collections/_superusers/auth-with-password`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ identity: "bea@example.com", password: "battery-staple-3" }),
      });
      expect(check.ok, `the new password does not sign in: ${check.status}`);
      await page.getByRole("button", { name: "Delete bea@example.com" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
      await page.getByRole("cell", { name: "bea@example.com", exact: true }).waitFor({ state: "detached", timeout: 30000 });
      clean("superusers");
    });

    await step("records: filter the users, edit one with an upload, download the file", async () => {
      await page.getByRole("navigation", { name: "Console" }).getByRole("link", { name: "Collections" }).click();
      await page.getByRole("link", { name: "users", exact: true }).click();
      await page.getByRole("heading", { name: "users", level: 1 }).waitFor();
      const rows = page.locator("tbody tr[data-record]");
      await rows.first().waitFor({ timeout: 30000 });
      await page.getByLabel("Filter").fill("email ~ 'nobody'");
      await page.getByRole("button", { name: "Apply" }).click();
      await page.getByText("No records match.").waitFor({ timeout: 30000 });
      await page.getByLabel("Filter").fill("email ~ 'ada@'");
      await page.getByLabel("Sort").fill("-created");
      await page.getByRole("button", { name: "Apply" }).click();
      await waitFor(async () => (await rows.count()) === 1, 30000, "one filtered row");
      const id = await rows.first().getAttribute("data-record");
      await checkPage(page, "records");

      await page.getByRole("button", { name: `Edit record ${id}` }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel(/^lastName/).fill("Lovelace");
      await dialog.getByLabel("Upload a file").setInputFiles({ name: "portrait.png", mimeType: "image/png", buffer: PNG });
      await checkPage(page, "record-edit");
      await dialog.getByRole("button", { name: "Save changes" }).click();
      await dialog.waitFor({ state: "detached", timeout: 30000 });

      await page.getByRole("button", { name: `View record ${id}` }).click();
      const view = page.getByRole("dialog");
      await view.getByText("Lovelace", { exact: true }).waitFor({ timeout: 30000 });
      // The account relation shows its target's label beside its id.
      const account = await view.locator(".rel").first().innerText();
      expect(/\(.+\)/.test(account), `the account relation reads "${account}"`);
      const fileButton = view.getByRole("button", { name: /^Download portrait/ });
      await fileButton.waitFor({ timeout: 30000 });
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), fileButton.click()]);
      const saved = await download.path();
      expect(saved && fs.readFileSync(saved).equals(PNG), "the downloaded file differs from the upload");
      await checkPage(page, "record-view");
      await view.getByRole("button", { name: "Close" }).first().click();
      clean("records");
    });

    await step("settings: the server's message for a bad port, then a test mail into the sink", async () => {
      await page.getByRole("navigation", { name: "Console" }).getByRole("link", { name: "Settings" }).click();
      await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
      const mail = page.getByRole("region", { name: "Mail" });
      await mail.getByLabel("Send mail over SMTP").check();
      await mail.getByLabel("SMTP host").fill("127.0.0.1");
      await mail.getByLabel("SMTP port").fill("0");
      await mail.getByRole("button", { name: "Save mail settings" }).click();
      await mail.getByText("Must be between 1 and 65535.").waitFor({ timeout: 30000 });
      await mail.getByLabel("SMTP port").fill(String(sinkPort));
      await mail.getByLabel("Authentication").selectOption("");
      await mail.getByLabel("Implicit TLS (otherwise STARTTLS when offered)").uncheck();
      await mail.getByRole("button", { name: "Save mail settings" }).click();
      await mail.getByRole("status").filter({ hasText: "Mail settings saved." }).waitFor({ timeout: 30000 });
      await checkPage(page, "settings");
      await mail.getByLabel("Send a test mail to").fill("ops@example.com");
      await mail.getByRole("button", { name: "Send test mail" }).click();
      await mail.getByRole("status").filter({ hasText: "A test mail went to ops@example.com" }).waitFor({ timeout: 30000 });
      const got = await waitFor(() => mails(sink).find((m) => m.to.includes("ops@example.com")), 30000, "the test mail");
      expect(/Subject: Test mail from/.test(got.data), `the mail: ${got.data.slice(0, 300)}`);
      const settings = await page.evaluate(async () => {
        const s = JSON.parse(localStorage.getItem("tallowfen.console.session"));
        const r = await fetch("/api/settings", { headers: { Authorization: s.token } });
        return r.json();
      });
      expect(settings.smtp.port === sinkPort && settings.smtp.enabled, `stored: ${JSON.stringify(settings.smtp)}`);
      clean("settings");
    });

    await step("backups: create one now and download it", async () => {
      await page.getByRole("navigation", { name: "Console" }).getByRole("link", { name: "Backups" }).click();
      await page.getByRole("heading", { name: "Backups", level: 1 }).waitFor();
      await page.getByLabel("Archive name").fill("console-journey.zip");
      await page.getByRole("button", { name: "Create backup" }).click();
      await page.getByRole("status").filter({ hasText: "Backup console-journey.zip was created." }).waitFor({ timeout: 60000 });
      const row = page.locator('tr[data-backup="console-journey.zip"]');
      await row.waitFor();
      await checkPage(page, "backups");
      const [download] = await Promise.all([
        page.waitForEvent("download", { timeout: 30000 }),
        row.getByRole("button", { name: "Download console-journey.zip" }).click(),
      ]);
      expect(download.suggestedFilename() === "console-journey.zip", `file name ${download.suggestedFilename()}`);
      const bytes = fs.readFileSync(await download.path());
      expect(bytes.length > 100 && bytes.subarray(0, 2).toString() === "PK", `a zip of ${bytes.length} bytes`);
      clean("backups");
    });

    await step("logs: find the line of the backup request just made", async () => {
      await page.getByRole("navigation", { name: "Console" }).getByRole("link", { name: "Logs" }).click();
      await page.getByRole("heading", { name: "Logs", level: 1 }).waitFor();
      await page.getByRole("figure").waitFor({ timeout: 30000 });
      const total = Number(await page.locator("[data-chart-total]").getAttribute("data-chart-total"));
      expect(total > 10, `the chart counts ${total} requests`);
      await page.getByLabel("Text").fill("/api/backups");
      await page.getByRole("button", { name: "Apply" }).click();
      const line = page.getByRole("button", { name: "POST /api/backups", exact: true });
      await line.first().waitFor({ timeout: 30000 });
      await checkPage(page, "logs");
      // On a phone the log table fits its frame: time, level, message and status in view
      // without scrolling it sideways.
      await page.setViewportSize({ width: 375, height: 900 });
      const hidden = await page.locator(".table-wrap").evaluate((el) => el.scrollWidth - el.clientWidth);
      expect(hidden <= 1, `at 375px the log table scrolls sideways by ${hidden}px`);
      await page.setViewportSize({ width: 1440, height: 900 });
      await line.first().click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("request", { exact: true }).waitFor();
      const text = await dialog.innerText();
      expect(/status\s+200/.test(text) && /auth\s+_superusers/.test(text), `the entry:\n${text}`);
      await checkPage(page, "log-entry");
      await dialog.getByRole("button", { name: "Close" }).first().click();
      await page.getByLabel("Level").selectOption("8");
      await page.getByRole("button", { name: "Apply" }).click();
      await page.getByText("No entries match.").waitFor({ timeout: 30000 });
      clean("logs");
    });

    await step("signing out ends the session", async () => {
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in" }).waitFor();
      await page.goto("/_/logs");
      await page.getByRole("button", { name: "Sign in" }).waitFor();
      clean("sign-out");
    });
  } finally {
    await browser.close();
  }
}

const started = Date.now();
let exitCode = 0;
try {
  await main();
} catch (err) {
  console.log(`console journey could not run: ${err && err.stack ? err.stack : err}`);
  exitCode = 1;
} finally {
  await stopAll();
}
console.log(`screenshots: ${shots}`);
console.log(`${failures.length} failed (${Math.round((Date.now() - started) / 1000)} s)`);
if (failures.length) exitCode = 1;
if (exitCode === 0) fs.rmSync(path.join(work, "data"), { recursive: true, force: true });
process.exit(exitCode);
