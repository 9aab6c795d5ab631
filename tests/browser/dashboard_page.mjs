// Drives the dashboard page in headless Chromium against a running dashboard. Reads a plan (JSON):
//   url, outDir, chromium, alpha, beta, newRepoPath, newSlug, scriptLine, searchQuery,
//   searchRepo, lexicalText, expectSemantic, toolPath, newLog, followLine
// Saves screenshots of the list, detail, graph, search and tool views into outDir, prints one JSON
// report on standard output and exits 1 when a check failed.
import { appendFileSync, readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
mkdirSync(plan.outDir, { recursive: true });

const failures = [];
const notes = [];
const consoleErrors = [];
const dialogs = [];

function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}

async function shot(page, name) {
  const path = join(plan.outDir, name + ".png");
  await page.screenshot({ path, fullPage: true });
  notes.push("screenshot " + path);
}

async function step(name, fn) {
  try {
    await fn();
  } catch (err) {
    failures.push(name + ": " + (err && err.message ? err.message.split("\n")[0] : String(err)));
  }
}

const browser = await chromium.launch({
  executablePath: plan.chromium,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
});
const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(30000);
page.on("console", (msg) => {
  if (msg.type() === "error") consoleErrors.push(msg.text());
});
page.on("pageerror", (err) => consoleErrors.push("page error: " + err.message));
// A console line for a failed load does not name the resource: keep the answers that failed.
const failedResponses = [];
page.on("response", (response) => {
  if (response.status() >= 400) failedResponses.push(response.status() + " " + response.request().method() + " " + response.url());
});
page.on("dialog", async (dialog) => {
  dialogs.push(dialog.type() + ": " + dialog.message());
  await dialog.dismiss();
});

await step("repository list", async () => {
  await page.goto(plan.url + "/");
  for (const slug of [plan.alpha, plan.beta]) {
    await page.locator(`#repo-table tr[data-slug="${slug}"]`).waitFor();
  }
  const rows = await page.locator("#repo-table tbody tr").count();
  check(rows === 2, "the list shows both repositories (rows: " + rows + ")");
  const status = await page.locator(`#repo-table tr[data-slug="${plan.alpha}"] .badge`).first().textContent();
  check(status === "indexed", "alpha's status badge reads indexed (" + status + ")");
  await page.locator("#overview .fact").first().waitFor();
  await shot(page, "list");
});

await step("repository detail", async () => {
  await page.locator(`#repo-table tr[data-slug="${plan.alpha}"] a.repo-link`).click();
  await page.locator('#repo-capabilities tr[data-capability="navigation"]').waitFor();
  const nav = await page.locator('#repo-capabilities tr[data-capability="navigation"]').textContent();
  check(nav.includes("available") && !nav.includes("unavailable"), "navigation is available: " + nav);
  const tools = await page.locator('#repo-capabilities tr[data-capability="documentSymbols"]').count();
  check(tools === 1, "the detail lists the tools' capabilities");
  const lastRun = await page.locator("#repo-last-run").textContent();
  check(lastRun.includes("origin") && lastRun.includes("recovery"), "the last run shows origin and recovery");
  // The log holds a line with markup: it shows as text, and nothing runs.
  await page.waitForFunction((line) => document.querySelector("#repo-log").textContent.includes(line),
    plan.scriptLine);
  const scripts = await page.locator("#repo-log script, #repo-log *").count();
  check(scripts === 0, "the log line holds no element");
  check(dialogs.length === 0, "no dialog opened: " + dialogs.join("; "));
  await page.locator("#repo-snapshots").waitFor();
  await shot(page, "detail");
});

await step("graph", async () => {
  await page.locator('nav a[data-nav="graph"]').click();
  await page.locator("#graph-view svg.graph").waitFor();
  const nodes = await page.locator("#graph-view svg.graph g.node").count();
  check(nodes > 0, "the graph draws nodes (" + nodes + ")");
  notes.push("graph nodes: " + nodes);
  await shot(page, "graph");
});

await step("search", async () => {
  await page.locator('nav a[data-nav="search"]').click();
  await page.locator("#search-q").fill(plan.searchQuery);
  await page.locator("#search-repo").selectOption(plan.searchRepo);
  await page.locator("#search-form button[type=submit]").click();
  await page.locator("#search-results #search-lexical").waitFor();
  const lexical = await page.locator("#search-lexical .lexical-hit").count();
  const symbols = await page.locator("#search-symbols .symbol-hit").count();
  const semantic = await page.locator("#search-semantic .semantic-hit").count();
  check(lexical > 0, "lexical results (" + lexical + ")");
  check(symbols > 0, "symbol results (" + symbols + ")");
  if (plan.expectSemantic) {
    check(semantic > 0, "semantic results (" + semantic + ")");
  } else {
    const why = await page.locator("#search-semantic").textContent();
    notes.push("semantic part without results here: " + why);
  }
  await shot(page, "search");

  // A lexical hit opens the source view at its line.
  const hit = page.locator("#search-lexical .lexical-hit a.where").first();
  const where = await hit.textContent();
  const line = Number(where.slice(where.lastIndexOf(":") + 1));
  await hit.click();
  await page.locator("#source-view tr.hit").waitFor();
  const shown = await page.locator("#source-view tr.hit").getAttribute("data-line");
  check(Number(shown) === line, "the source view marks line " + line + " (" + shown + ")");
  const text = await page.locator("#source-view tr.hit").textContent();
  check(text.toLowerCase().includes(plan.lexicalText), "the marked line holds the hit: " + text);
  await shot(page, "source");

  // Symbol and semantic hits open the source view at their first line too.
  const kinds = ["#search-symbols .symbol-hit a.where"];
  if (plan.expectSemantic) kinds.push("#search-semantic .semantic-hit a.where");
  for (const selector of kinds) {
    await page.goBack();
    const link = page.locator(selector).first();
    await link.waitFor();
    const label = await link.textContent();
    const first = Number(label.slice(label.lastIndexOf(":") + 1).split("–")[0]);
    await link.click();
    await page.locator("#source-view tr.hit").waitFor();
    const marked = await page.locator("#source-view tr.hit").getAttribute("data-line");
    check(Number(marked) === first, selector + " opens line " + first + " (" + marked + ")");
  }
});

await step("tool runner", async () => {
  await page.goto(plan.url + "/#/tools/documentSymbols?repo=" + encodeURIComponent(plan.alpha));
  await page.locator('#tool-form [data-param="path"]').fill(plan.toolPath);
  const repo = await page.locator('#tool-form [data-param="repo"]').inputValue();
  check(repo === plan.alpha, "the repo field is filled in (" + repo + ")");
  await page.locator("#tool-run").click();
  await page.locator("#tool-result").waitFor();
  const answer = JSON.parse(await page.locator("#tool-result").textContent());
  const names = (answer.symbols || []).map((s) => s.displayName);
  check(names.includes("Greeter"), "documentSymbols answers Greeter: " + JSON.stringify(names));
  await shot(page, "tools");
});

await step("index from the page", async () => {
  await page.goto(plan.url + "/");
  await page.locator("#index-path").fill(plan.newRepoPath);
  await page.locator("#index-submit").click();
  await page.waitForFunction((slug) => location.hash === "#/repo/" + slug, plan.newSlug);
  await page.locator("#repo-status").waitFor();
  // A line appended to the run's log shows up in the log view without any reload.
  appendFileSync(plan.newLog, plan.followLine + "\n");
  await page.waitForFunction((line) => document.querySelector("#repo-log").textContent.includes(line),
    plan.followLine);
  const seen = new Set();
  const deadline = Date.now() + 180000;
  let status = "";
  let logged = 0;
  while (Date.now() < deadline) {
    status = (await page.locator("#repo-status").textContent().catch(() => "")) || "";
    seen.add(status);
    logged = ((await page.locator("#repo-log").textContent().catch(() => "")) || "").length;
    if (status === "indexed" || status === "failed") break;
    await page.waitForTimeout(250);
  }
  check(status === "indexed", "the run started from the page ends indexed (" + [...seen].join(" -> ") + ")");
  check(logged > 0, "the log view followed the run (" + logged + " characters)");
  notes.push("statuses seen: " + [...seen].join(" -> "));
  await shot(page, "indexed");

  // And forgotten again, through the confirmation.
  await page.locator("#forget-button").click();
  check(await page.locator("#forget-submit").isDisabled(), "forget waits for the slug");
  await page.locator("#forget-confirm").fill(plan.newSlug);
  await page.locator("#forget-submit").click();
  await page.waitForFunction(() => location.hash === "#/");
  await page.locator(`#repo-table tr[data-slug="${plan.alpha}"]`).waitFor();
  check(await page.locator(`#repo-table tr[data-slug="${plan.newSlug}"]`).count() === 0, "the forgotten repository is gone");
});

check(consoleErrors.length === 0, "no console errors: " + consoleErrors.join(" | ") + " (failed answers: " + failedResponses.join(" | ") + ")");
check(dialogs.length === 0, "no dialogs: " + dialogs.join(" | "));
await browser.close();
console.log(JSON.stringify({ ok: failures.length === 0, failures, notes }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
