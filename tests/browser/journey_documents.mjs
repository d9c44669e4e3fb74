// The journey's checks of what a document's owner keeps and reads: an uploaded file's text is
// not offered for an edit that the next processing would overwrite; text in angle brackets stays
// text; a text too large to process fails at once with the limit in its reason, and lists fetch
// no document's text; a CSV's cells, a search hit's heading path and snippet read as plain text
// and fit a 375 px window; a licence without an extension reads as text; a failed search clears
// the hits of the one before; and a password changed in the app is the one that signs in.
// Each function takes the journey's context (see journey_content.mjs); the password change runs
// last, since it ends the journey's token.

import { apiReply as api } from "./journey_content.mjs";

async function harbour(ctx) {
  const r = await api(ctx, "GET", "/api/collections/vq_workspaces/records?filter=" + encodeURIComponent("name='Harbour'"));
  ctx.expect(r.status === 200 && r.data.items[0], "no Harbour workspace");
  return r.data.items[0];
}

async function documentNamed(ctx, name) {
  const r = await api(ctx, "GET", "/api/collections/vq_documents/records?fields=id,workspace_id,status,processing_error&filter=" +
    encodeURIComponent(`name='${name}'`));
  ctx.expect(r.status === 200 && r.data.items[0], `no document ${name}`);
  return r.data.items[0];
}

// Uploads files into Harbour and waits until each reaches `status`.
async function upload(ctx, files, status = "processed") {
  const { page } = ctx;
  const ws = await harbour(ctx);
  await page.goto(`/kw/w/${ws.id}`);
  await page.getByLabel("Files to upload").setInputFiles(files);
  for (const f of files) {
    await page.locator(`tr[data-doc="${f.name}"] [data-status="${status}"]`).waitFor({ timeout: 240000 });
  }
}

// Uploads one file into Harbour, waits until it is processed and opens its document.
async function uploadAndOpen(ctx, file) {
  await upload(ctx, [file]);
  const doc = await documentNamed(ctx, file.name);
  await ctx.page.goto(`/kw/w/${doc.workspace_id}/d/${doc.id}`);
  return doc;
}

// The lines a cell's text takes, from its height and line height.
function cellLines(cells) {
  return cells.evaluateAll((tds) => tds.map((td) => {
    const lh = parseFloat(getComputedStyle(td).lineHeight) || 20;
    const pad = parseFloat(getComputedStyle(td).paddingTop) + parseFloat(getComputedStyle(td).paddingBottom);
    return { text: td.textContent, lines: Math.round((td.getBoundingClientRect().height - pad) / lh) };
  }));
}

async function atWidth(page, width, fn) {
  await page.setViewportSize({ width, height: 900 });
  await page.waitForTimeout(150);
  try {
    return await fn();
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
}

// An uploaded file's text is its conversion, made again by every processing: the view offers no
// edit of it and says where its text comes from; the record API refuses the edit it would lose.
export async function uploadedText(ctx) {
  const { page, expect } = ctx;
  const doc = await documentNamed(ctx, "tides.txt");
  await page.goto(`/kw/w/${doc.workspace_id}/d/${doc.id}`);
  await page.locator('[data-format="text"]').waitFor({ timeout: 30000 });
  expect(await page.getByRole("button", { name: "Edit text" }).count() === 0,
         "an uploaded document offers Edit text, whose edit the next processing overwrites");
  await page.getByText("This text is converted from the uploaded file").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Reprocess" }).click();
  await page.getByText("the uploaded file is converted again").waitFor({ timeout: 30000 });
  const edit = await api(ctx, "PATCH", `/api/collections/vq_documents/records/${doc.id}`, { text_content: "mine" });
  expect(edit.status === 400 && /cannot be edited/.test(edit.data?.message ?? ""),
         `the record API answered an edit of an uploaded text with ${edit.status} ${JSON.stringify(edit.data)}`);
  ctx.problems.splice(0, ctx.problems.length, ...ctx.problems.filter((p) => !/HTTP 400: PATCH/.test(p)));
  await ctx.checkPage(page, "document-uploaded");
}

// "<MIME>" and a literal "<b/>" in a document are text: shown, and nothing after them is bold.
export async function angleBrackets(ctx) {
  const { page, expect } = ctx;
  const text = "# Headers\n\nThe Content-Type header names the <MIME> type of the body.\n\n" +
    "A literal <b/> tag is written here.\n\nThis closing line is plain, not bold.\n";
  await uploadAndOpen(ctx, { name: "headers.md", mimeType: "text/markdown", buffer: Buffer.from(text) });
  const view = page.locator('[data-format="markdown"]');
  await view.waitFor({ timeout: 30000 });
  const shown = await view.innerText();
  expect(shown.includes("names the <MIME> type"), `the document view reads: ${JSON.stringify(shown)}`);
  expect(shown.includes("A literal <b/> tag"), `the literal <b/> is gone: ${JSON.stringify(shown)}`);
  const bold = await view.getByText("This closing line is plain").evaluate((el) => getComputedStyle(el).fontWeight);
  expect(Number(bold) < 600, `the line after <b/> is bold (${bold})`);
  expect(await view.locator("b, mime").count() === 0, "markup written in the text became elements");
  await ctx.checkPage(page, "document-angle-brackets");
}

// A 30 MB text fails at once with a reason that names its size and the limit, keeps no text
// on its record, and the workspace's list asks for no document's text.
export async function largeText(ctx) {
  const { page, expect } = ctx;
  const lists = [];
  const onRequest = (req) => {
    const u = new URL(req.url());
    if (req.method() === "GET" && u.pathname === "/api/collections/vq_documents/records") lists.push(u.searchParams.get("fields") ?? "");
  };
  page.on("request", onRequest);
  try {
    const line = "The tide tables of the harbour, hour by hour, for every day of the year.\n";
    const big = Buffer.from(line.repeat(Math.ceil(30e6 / line.length)));
    await upload(ctx, [{ name: "tide-tables.txt", mimeType: "text/plain", buffer: big }], "failed");
    const row = page.locator('tr[data-doc="tide-tables.txt"]');
    const reason = (await row.locator(".doc-problem").innerText()).trim();
    expect(/too large/.test(reason) && /30\.\d MB/.test(reason) && /5\.2 MB \(5,242,880 bytes\)/.test(reason) && !/internal/.test(reason),
           `the 30 MB text's reason: ${JSON.stringify(reason)}`);
    const doc = await documentNamed(ctx, "tide-tables.txt");
    const full = await api(ctx, "GET", `/api/collections/vq_documents/records/${doc.id}`);
    expect((full.data?.text_content ?? "").length === 0, `the failed 30 MB text kept ${full.data?.text_content?.length} bytes of text`);
    await page.reload();
    await page.locator('tr[data-doc="tide-tables.txt"]').waitFor({ timeout: 30000 });
    expect(lists.length > 0 && lists.every((f) => f && !f.split(",").includes("text_content")),
           `the workspace lists documents with fields ${JSON.stringify(lists)}`);
    await ctx.checkPage(page, "workspace-too-large");
  } finally {
    page.off("request", onRequest);
  }
}

// At 375 px a wide CSV's cells keep their words on one line (the table scrolls in its box) and
// the page does not scroll sideways.
export async function csvAtPhoneWidth(ctx) {
  const { page, expect } = ctx;
  const csv = "berth,ship,flag,arrives,departs,cargo,agent,notes\n" +
    "1,Aurora,Norway,dawn,noon,timber,Halvorsen,inspected\n2,Kestrel,Portugal,noon,dusk,cork,Ferreira,waiting\n" +
    "3,Osprey,Ireland,dusk,midnight,wool,Gallagher,cleared\n";
  await uploadAndOpen(ctx, { name: "berth-plan.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
  await page.locator(".markdown table").waitFor({ timeout: 30000 });
  const found = await atWidth(page, 375, async () => ({
    cells: await cellLines(page.locator(".markdown td, .markdown th")),
    overflow: await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth),
  }));
  const broken = found.cells.filter((c) => c.lines > 1);
  expect(found.cells.length >= 16 && broken.length === 0, `at 375px CSV cells break over lines: ${JSON.stringify(broken.slice(0, 5))}`);
  expect(found.overflow <= 1, `at 375px the CSV document is ${found.overflow}px wider than the window`);
  await ctx.checkPage(page, "document-csv");
}

// At 375 px the new-agent form and everything in it fit the window.
export async function agentFormAtPhoneWidth(ctx) {
  const { page, expect } = ctx;
  await page.goto("/kw/settings/agents");
  await page.getByRole("button", { name: "Add agent" }).click();
  const form = page.getByRole("form", { name: "New agent" });
  await form.waitFor({ timeout: 30000 });
  const m = await atWidth(page, 375, () => form.evaluate((f) => ({
    right: Math.round(f.getBoundingClientRect().right),
    page: document.documentElement.scrollWidth,
    wide: [...f.querySelectorAll("*")].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).slice(0, 5)
      .map((e) => `${e.tagName.toLowerCase()}.${e.className} ends at ${Math.round(e.getBoundingClientRect().right)}px`),
  })));
  expect(m.right <= 376 && m.page <= 376 && m.wide.length === 0, `at 375px the agent form: ${JSON.stringify(m)}`);
  await ctx.checkPage(page, "settings-agent-form");
}

// A converted document's heading path and snippet read as plain text, fit a 375 px window, and
// an error of a later search clears the hits of the one before.
export async function searchPlainText(ctx) {
  const { page, expect } = ctx;
  const md = "Contents[¶](#contents)\n========================\n\n" +
    "## The `tide_table` function of the harbour-master-handbook-reference-section[¶](#tide-table)\n\n" +
    "Call `tide_table()` to read the **spring** tides; see [the almanac](https://example.com/almanac) for the moonrise.\n";
  await upload(ctx, [{ name: "handbook.md", mimeType: "text/markdown", buffer: Buffer.from(md) }]);
  await page.goto("/kw/search");
  await page.getByLabel("Search your documents").fill("moonrise");
  await page.getByLabel("Kind").selectOption("keyword");
  await page.getByLabel("Answer with sources").uncheck();
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const hit = page.locator(".hits li").filter({ hasText: "handbook.md" });
  await hit.waitFor({ timeout: 30000 });
  const head = await hit.locator(".hit-head").innerText();
  const snippet = await hit.locator(".snippet").innerText();
  for (const [what, text] of [["heading path", head], ["snippet", snippet]]) {
    expect(!/[`¶]|\]\(|===|\*\*/.test(text), `the hit's ${what} shows Markdown: ${JSON.stringify(text)}`);
  }
  expect(/tide_table function/.test(head) && /tide_table\(\) to read the spring tides; see the almanac/.test(snippet),
         `the hit reads ${JSON.stringify(head)} / ${JSON.stringify(snippet)}`);
  const overflow = await atWidth(page, 375, () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth));
  expect(overflow <= 1, `at 375px the search page is ${overflow}px wider than the window`);
  await ctx.checkPage(page, "search-plain-hits");

  // The server refuses the next search: its error stands alone.
  await page.route("**/api/tallowfen/v1/search**", (route) => route.fulfill({
    status: 400, contentType: "application/json",
    body: JSON.stringify({ status: 400, message: "The search could not run.", data: {} }),
  }));
  try {
    await page.getByLabel("Search your documents").fill("moonrise tides");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByText("The search could not run.").waitFor({ timeout: 30000 });
    expect(await page.locator(".hits li").count() === 0, "the hits of the earlier search stay under the error");
  } finally {
    await page.unroute("**/api/tallowfen/v1/search**");
  }
  ctx.problems.splice(0, ctx.problems.length, ...ctx.problems.filter((p) => !/search/.test(p)));
}

// A licence uploaded without an extension reads as text: no code block, its lines kept.
export async function licenceAsText(ctx) {
  const { page, expect } = ctx;
  const licence = "                    HARBOUR PUBLIC LICENCE\n                       Version 2, June 1991\n\n" +
    " Everyone is permitted to copy and distribute verbatim copies\n of this licence document.\n";
  await uploadAndOpen(ctx, { name: "LICENSE", mimeType: "application/octet-stream", buffer: Buffer.from(licence) });
  const text = page.locator('[data-format="text"]');
  await text.waitFor({ timeout: 30000 }).catch(() => {});
  expect(await text.count() === 1, "the licence is rendered as Markdown");
  expect(await page.locator("article pre").count() === 0, "the licence's title is shown as a code block");
  expect((await text.innerText()).includes("Everyone is permitted to copy"), "the licence's text is not shown");
  await ctx.checkPage(page, "document-licence");
}

// The password changes in Account settings: a wrong current password is refused in words, a
// right one changes it, the page stays signed in, and the new password signs in.
export function passwordChange(admin) {
  return async (ctx) => {
    const { page, expect } = ctx;
    const next = admin.password + "-new";
    await page.goto("/kw/settings/account");
    const form = page.getByRole("form", { name: "Change your password" });
    await form.waitFor({ timeout: 30000 });
    await form.getByLabel("Current password").fill("not-my-password");
    await form.getByLabel("New password", { exact: true }).fill(next);
    await form.getByLabel("New password again").fill(next);
    await form.getByRole("button", { name: "Change password" }).click();
    await form.locator(".status.error, .field-error").first().waitFor({ timeout: 30000 });
    // The refusal's answer and the browser's note of it.
    ctx.problems.splice(0, ctx.problems.length, ...ctx.problems.filter((p) => !/400/.test(p) || !/users\/records/.test(p)));
    await form.getByLabel("Current password").fill(admin.password);
    await form.getByLabel("New password again").fill(next + "x");
    await form.getByRole("button", { name: "Change password" }).click();
    await form.locator(".field-error", { hasText: "The two new passwords differ" }).waitFor({ timeout: 30000 });
    await form.getByLabel("New password again").fill(next);
    await form.getByRole("button", { name: "Change password" }).click();
    await form.getByText("Password changed.").waitFor({ timeout: 30000 });
    await ctx.checkPage(page, "settings-account-password");
    // Still signed in: the next page loads as this user.
    await page.goto("/kw/settings/account");
    await page.getByText(admin.email).first().waitFor({ timeout: 30000 });
    expect(!/\/login/.test(page.url()), "after the change the app sent its user to sign in");
    // The old password no longer signs in; the new one does.
    const old = await fetch(ctx.base + "/api/collections/users/auth-with-password", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ identity: admin.email, password: admin.password }),
    });
    expect(old.status === 400, `the old password still signs in (${old.status})`);
    await page.goto("/signout");
    await page.waitForURL((u) => u.pathname === "/", { timeout: 30000 });
    await page.goto("/login");
    await page.getByLabel("E-mail").fill(admin.email);
    await page.getByLabel("Password").fill(next);
    await Promise.all([page.waitForURL("**/kw", { timeout: 30000 }), page.getByRole("button", { name: "Sign in" }).click()]);
    admin.password = next;
  };
}

// The checks in the order they run, by name; each ends by checking that the page saw no script
// error and no error answer.
export function checks(admin) {
  const clean = (fn, where) => async (ctx) => {
    await fn(ctx);
    ctx.expectClean(ctx.problems, where);
    ctx.problems.length = 0;
  };
  return [
    ["an uploaded file's text is not offered for an edit its next processing would lose", clean(uploadedText, "uploaded text")],
    ["text in angle brackets is shown as text", clean(angleBrackets, "angle brackets")],
    ["a 30 MB text fails at once with the limit named; lists fetch no text", clean(largeText, "large text")],
    ["a wide CSV keeps its cells readable at 375 px", clean(csvAtPhoneWidth, "CSV at 375 px")],
    ["the agent form fits 375 px", clean(agentFormAtPhoneWidth, "agent form")],
    ["search hits read as plain text and fit 375 px; an error clears earlier hits", clean(searchPlainText, "plain hits")],
    ["a licence without an extension reads as text", clean(licenceAsText, "licence")],
    ["a password changed in the app is the one that signs in", clean(passwordChange(admin), "password change")],
  ];
}
