// Drives the web pages in headless Chromium against a freshly started server: first-run set-up,
// sign-in, sign-up, and a clean load of the public pages. Exits non-zero when any step fails.
//
//   node check.mjs [--build DIR] [--shots DIR] [--chromium PATH]
//
// DIR defaults to $TALLOWFEN_BUILD_DIR or ../../build; it must hold the built `tallowfen` and
// `convert-standin` programs. Screenshots go to --shots (default: a new temporary folder).
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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
      console.error(`usage: node check.mjs [--build DIR] [--shots DIR] [--chromium PATH]`);
      process.exit(2);
    }
    opts[name] = argv[++i];
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tallowfen-browser-"));
const shots = opts.shots || path.join(work, "shots");
fs.mkdirSync(shots, { recursive: true });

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

async function startServers() {
  const standin = start("convert-standin", path.join(opts.build, "convert-standin"),
                        ["--listen", "127.0.0.1:0"]);
  const standinUrl = await waitFor(() => {
    if (standin.exited !== null) throw new Error(`convert-standin exited: ${standin.err}`);
    const m = /listening on (\S+)/.exec(standin.out);
    return m && m[1];
  }, 10000, "convert-standin");

  const port = await freePort();
  const config = `version: 1
server:
  listen_address: "127.0.0.1:${port}"
  encryption_key: "browser-check-settings-key"
app:
  url: "http://127.0.0.1:${port}"
logging:
  level: "info"
  stderr_output: true
vector:
  type: "sqlite-vec"
  dimensions: 768
llm:
  provider: "ollama"
  url: "http://127.0.0.1:1"
  embedding_model: "embeddinggemma:latest"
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
    if (server.exited !== null) {
      throw new Error(`tallowfen exited (${server.exited}):\n${server.out}\n${server.err}`);
    }
    return server.err.includes('"Server started"');
  }, 30000, "the server to listen");
  const key = /║\s+([0-9a-f]{32})\s+║/.exec(server.out);
  if (!key) throw new Error(`no setup key in the server's banner:\n${server.out}`);
  return { base: `http://127.0.0.1:${port}`, setupKey: key[1], server };
}

// ---- Page watching -----------------------------------------------------------------------------

// Records what went wrong while a page was open: script errors, console errors, requests that
// failed or answered with an error status. `allow(url, status)` excuses answers a step expects.
function watch(page, allow = () => false) {
  const problems = [];
  const excused = new Set();
  page.on("pageerror", (err) => problems.push(`script error: ${err.message}`));
  page.on("requestfailed", (req) => {
    problems.push(`request failed: ${req.method()} ${req.url()} (${req.failure()?.errorText})`);
  });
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
    // The browser reports every error reply as a console error too; an excused one is expected.
    const url = msg.location()?.url;
    if (url && excused.has(url) && /Failed to load resource/.test(msg.text())) return;
    problems.push(`console error: ${msg.text()}${url ? ` (${url})` : ""}`);
  });
  return problems;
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

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

function expectClean(problems, where) {
  expect(problems.length === 0, `${where}:\n${problems.join("\n")}`);
}

async function getJson(url, headers = {}) {
  const res = await fetch(url, { headers });
  return { status: res.status, body: await res.json().catch(() => null) };
}

// ---- The checks --------------------------------------------------------------------------------

const admin = { email: "ada@example.com", password: "correct-horse-1" };
const second = { email: "bob@example.com", password: "battery-staple-2" };

async function main() {
  const { base, setupKey } = await startServers();
  console.log(`server at ${base}; screenshots in ${shots}`);
  const browser = await chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    // Playwright gives every launch a new empty profile folder of its own.
  });
  const fresh = async () => {
    const context = await browser.newContext({ baseURL: base, viewport: { width: 1200, height: 800 } });
    return context.newPage();
  };

  try {
    await step("install: the setup key makes the first administrator", async () => {
      const page = await fresh();
      // Before set-up the page asks the status without a key, and a wrong key is tried below:
      // the server refuses both.
      const problems = watch(page, (p, s) => p === "/api/tallowfen/v1/system/init-status" && s === 401);
      await page.goto("/install");
      expect(await page.locator("#install-form").isVisible(), "the set-up form is not shown");
      await page.fill("input[name=setup_key]", "0".repeat(32));
      await page.fill("input[name=email]", admin.email);
      await page.fill("input[name=password]", admin.password);
      await page.fill("input[name=password_confirm]", admin.password);
      await page.click("button[type=submit]");
      // A wrong key is refused with the server's own message.
      await page.locator(".form-status.error").waitFor({ timeout: 5000 });
      const wrong = await page.locator(".form-status").textContent();
      expect(wrong.includes("Invalid setup key"), `wrong key shows "${wrong}"`);

      await page.fill("input[name=setup_key]", setupKey);
      await page.screenshot({ path: path.join(shots, "install.png"), fullPage: true });
      await Promise.all([page.waitForURL("**/kw", { timeout: 10000 }),
                         page.click("button[type=submit]")]);
      const status = await getJson(`${base}/api/tallowfen/v1/system/init-status`);
      expect(status.status === 200 && status.body?.initialized === true,
             `init-status after set-up: ${status.status} ${JSON.stringify(status.body)}`);
      await page.locator("#user-email").filter({ hasText: admin.email }).waitFor({ timeout: 5000 });
      expectClean(problems, "install");

      // Afterwards the page says the installation is set up already.
      const again = await fresh();
      const againProblems = watch(again);
      await again.goto("/install");
      await again.locator("#install-done").waitFor({ state: "visible", timeout: 5000 });
      expect(await again.locator("#install-form").isHidden(), "the form still shows after set-up");
      expectClean(againProblems, "install after set-up");
    });

    await step("sign-in: the token is stored and the app shell knows the user", async () => {
      const page = await fresh();
      const problems = watch(page);
      await page.goto("/login");
      await page.fill("input[name=identity]", admin.email);
      await page.fill("input[name=password]", admin.password);
      await Promise.all([page.waitForURL("**/kw", { timeout: 10000 }),
                         page.click("button[type=submit]")]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tallowfen.auth")));
      expect(stored && typeof stored.token === "string" && stored.token.length > 20,
             `stored auth: ${JSON.stringify(stored)}`);
      expect(stored.record?.email === admin.email, `stored record: ${JSON.stringify(stored.record)}`);
      await page.locator("#user-email").filter({ hasText: admin.email }).waitFor({ timeout: 5000 });
      await page.locator("#workspaces-empty, #workspaces li:not(.muted)").first()
        .waitFor({ timeout: 5000 });
      const appStatus = (await page.locator("#app-status").textContent()).trim();
      expect(appStatus === "", `the app shell reports "${appStatus}"`);
      await page.screenshot({ path: path.join(shots, "app.png"), fullPage: true });
      expectClean(problems, "app shell");

      // Without a token the shell sends the person to sign in, keeping the path.
      const anon = await fresh();
      await anon.goto("/kw/some/where");
      await anon.waitForURL("**/login?next=*", { timeout: 5000 });
      expect(new URL(anon.url()).searchParams.get("next") === "/kw/some/where",
             `redirected to ${anon.url()}`);
    });

    await step("sign-in: a wrong password shows the server's message", async () => {
      const page = await fresh();
      const problems = watch(page, (p, s) => p.endsWith("/auth-with-password") && s === 400);
      await page.goto("/login");
      await page.fill("input[name=identity]", admin.email);
      await page.fill("input[name=password]", "not-the-password");
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/auth-with-password")),
        page.click("button[type=submit]"),
      ]);
      const body = await reply.json();
      expect(reply.status() === 400, `wrong password answered ${reply.status()}`);
      await page.locator(".form-status.error").waitFor({ timeout: 5000 });
      const shown = (await page.locator(".form-status").textContent()).trim();
      expect(shown === body.message, `page shows "${shown}", server said "${body.message}"`);
      expect(page.url().endsWith("/login"), `moved to ${page.url()}`);
      expect(await page.evaluate(() => localStorage.getItem("tallowfen.auth")) === null,
             "a token was stored after a refused sign-in");
      expectClean(problems, "login");
    });

    await step("sign-up: the page shows what the server answered", async () => {
      const page = await fresh();
      const problems = watch(page, (p, s) => p === "/api/collections/users/records" && s === 400);
      await page.goto("/signup");

      // An address in use: the server's refusal, with its field message next to the field.
      await page.fill("input[name=email]", admin.email);
      await page.fill("input[name=password]", second.password);
      await page.fill("input[name=passwordConfirm]", second.password);
      const [taken] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/api/collections/users/records")),
        page.click("button[type=submit]"),
      ]);
      const takenBody = await taken.json();
      expect(taken.status() === 400, `a taken address answered ${taken.status()}`);
      await page.locator(".form-status.error").waitFor({ timeout: 5000 });
      const shown = (await page.locator(".form-status").textContent()).trim();
      expect(shown === takenBody.message, `page shows "${shown}", server said "${takenBody.message}"`);
      const fieldNote = takenBody.data?.email?.message;
      if (fieldNote) {
        const note = (await page.locator("#error-email").textContent()).trim();
        expect(note === fieldNote, `field note "${note}", server said "${fieldNote}"`);
      }

      // A new address without an invitation: stored, but no account comes of it.
      await page.fill("input[name=email]", second.email);
      const [created] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/api/collections/users/records")),
        page.click("button[type=submit]"),
      ]);
      const record = await created.json();
      expect(created.ok(), `sign-up answered ${created.status()}: ${JSON.stringify(record)}`);
      await page.locator("#signup-sent").waitFor({ state: "visible", timeout: 5000 });
      const outcome = (await page.locator("#signup-sent").innerText()).trim();
      expect(outcome.includes(second.email), `outcome does not name the address: "${outcome}"`);
      expect(!record.account, `the server gave the new user an account: ${JSON.stringify(record)}`);
      expect(/invitation/i.test(outcome),
             `without an account the page must say an invitation is needed: "${outcome}"`);
      expect(!/account created/i.test(outcome), `the page claims an account: "${outcome}"`);
      const left = (await page.locator(".form-status").textContent()).trim();
      expect(left === "", `the status line still says "${left}" after the sign-up`);
      await page.screenshot({ path: path.join(shots, "signup.png"), fullPage: true });

      // Asking for the confirmation link again shows the server's answer.
      const [resent] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/request-verification")),
        page.click("#resend-verification"),
      ]);
      const resend = page.locator("#resend-status");
      await resend.filter({ hasText: /\S/ }).waitFor({ timeout: 5000 });
      const resendText = (await resend.textContent()).trim();
      if (resent.ok()) {
        expect(/on its way/.test(resendText), `resend success shows "${resendText}"`);
      } else {
        const body = await resent.json();
        expect(resendText === body.message, `resend shows "${resendText}", server said "${body.message}"`);
      }
      expectClean(problems, "signup");
    });

    const plain = [
      ["/", "landing"], ["/about", "about"], ["/terms", "terms"], ["/docs", "docs index"],
      ["/docs/features/", "features folder"], ["/forgot-password", "forgotten password"],
      ["/oauth/callback?error=access_denied", "OAuth callback"], ["/docs/features/search", "doc page"],
    ];
    for (const [url, name] of plain) {
      await step(`page loads cleanly: ${name} (${url})`, async () => {
        const page = await fresh();
        const problems = watch(page);
        const res = await page.goto(url, { waitUntil: "load" });
        expect(res && res.ok(), `${url} answered ${res && res.status()}`);
        const h1 = (await page.locator("h1").first().textContent())?.trim();
        expect(h1, `${url} has no heading`);
        // Give the page's own scripts their turn before judging.
        await page.waitForLoadState("networkidle");
        expectClean(problems, url);
      });
    }

    await step("forgotten password: the reply is shown", async () => {
      const page = await fresh();
      const problems = watch(page);
      await page.goto("/forgot-password");
      await page.fill("input[name=email]", admin.email);
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/request-password-reset")),
        page.click("button[type=submit]"),
      ]);
      const status = page.locator(".form-status");
      await status.filter({ hasNotText: "Working" }).waitFor({ timeout: 5000 });
      const shown = (await status.textContent()).trim();
      if (reply.ok()) {
        expect(/reset link/.test(shown), `success shows "${shown}"`);
        expectClean(problems, "forgot-password");
      } else {
        const body = await reply.json();
        expect(shown === body.message, `page shows "${shown}", server said "${body.message}"`);
      }
    });
  } finally {
    await browser.close();
  }
}

let code = 0;
try {
  await main();
} catch (err) {
  console.log(`check aborted: ${err.message}`);
  code = 1;
} finally {
  await stopAll();
}
if (failures.length || code !== 0) {
  // The programs' output, for finding out why.
  for (const p of children) {
    fs.writeFileSync(path.join(work, `${p.name}.stdout.log`), p.out);
    fs.writeFileSync(path.join(work, `${p.name}.stderr.log`), p.err);
  }
  console.log(`program output kept in ${work}`);
}
if (failures.length) {
  console.log(`\n${failures.length} step(s) failed:\n  ${failures.join("\n  ")}`);
  code = 1;
} else if (code === 0) {
  console.log("\nall browser checks passed");
}
if (code === 0 && !opts.shots) {
  // Keep the screenshots; drop the rest of the temporary state.
  fs.rmSync(path.join(work, "data"), { recursive: true, force: true });
}
process.exit(code);
