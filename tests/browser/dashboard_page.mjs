// Drives the dashboard page in headless Chromium against a running dashboard. Reads a plan (JSON):
//   url, outDir, chromium, alpha, beta, newRepoPath, newSlug, scriptLine, searchQuery, searchRepo,
//   lexicalText, expectSemantic, toolPath, newLog, followLine, longName, wideFile, delta, deltaLock,
//   flock, emptyRepoPath, emptySlug, victimPath, victimSlug, betaNeedle, betaSnapshot, alphaLock
// Saves screenshots of the views into outDir, prints one JSON report on standard output and exits 1
// when a check failed. The window is 1366 pixels wide, and no view may scroll sideways in it.
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync, mkdirSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { join } from "node:path";
import { chromium } from "playwright-core";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
mkdirSync(plan.outDir, { recursive: true });

const failures = [];
const notes = [];
const consoleErrors = [];
const dialogs = [];
// Answers the test asks to fail (a conflict, a missing file): their console lines are expected.
const expectedFailures = [];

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

// A GET of the dashboard's API from this process (no browser, no Origin): status and JSON body.
function apiGet(path) {
  return new Promise((resolve, reject) => {
    const req = request(plan.url + path, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => {
        let body = null;
        try {
          body = JSON.parse(text);
        } catch (err) {
          body = null;
        }
        resolve({ status: res.statusCode, body });
      });
    });
    req.on("error", reject);
    req.end();
  });
}

async function until(what, fn, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error("timed out waiting until " + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Like until, but a check: false (and a failure recorded) when the deadline passes.
async function eventually(what, fn, ms = 60000) {
  try {
    await until(what, fn, ms);
    return true;
  } catch (err) {
    return check(false, err.message);
  }
}

async function rowOf(slug) {
  const list = await apiGet("/api/repos");
  return ((list.body && list.body.repos) || []).find((r) => r.slug === slug) || null;
}

// What every view must hold to: it is no wider than the window, and no text the page wrote itself
// reads "null" (data — a JSON answer, a source line, a log, a code label — may hold the word).
async function checkView(page, view) {
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(widths[0] <= widths[1], view + " fits the window (" + widths[0] + " px in " + widths[1] + " px)");
  const nulls = await page.evaluate(() => {
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest("pre, code, select, script, style, .source, .hit .text")) continue;
      if (!parent.checkVisibility()) continue;
      if (/null/i.test(node.textContent)) found.push(parent.tagName.toLowerCase() + ": " + node.textContent.trim());
    }
    return found;
  });
  check(nulls.length === 0, view + " shows no null outside data: " + nulls.join(" | "));
}

// The detail of the current repository view has been fetched `n` more times.
function detailReloads(page, slug, n) {
  let seen = 0;
  return new Promise((resolve) => {
    const listener = (response) => {
      if (new URL(response.url()).pathname === "/api/repos/" + slug) {
        seen += 1;
        if (seen >= n) {
          page.off("response", listener);
          resolve();
        }
      }
    };
    page.on("response", listener);
  });
}

const browser = await chromium.launch({
  executablePath: plan.chromium,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
});
const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(30000);
page.on("console", (msg) => {
  if (msg.type() !== "error") return;
  const where = (msg.location() && msg.location().url) || "";
  if (expectedFailures.some((part) => where.includes(part))) return;
  consoleErrors.push(msg.text() + (where ? " (" + where + ")" : ""));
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

// delta's first run: a real build lock, held until the test lets it go.
// In a process group of its own, so that the lock goes with the whole group.
const lockHolder = spawn(plan.flock, ["-x", plan.deltaLock, "sleep", "600"], { stdio: "ignore", detached: true });
const releaseLock = (signal) => {
  try {
    process.kill(-lockHolder.pid, signal);
  } catch (err) {
    // already gone
  }
};
process.on("exit", () => releaseLock("SIGKILL"));
await step("delta's run holds its lock", async () => {
  // As a run does, the holder writes its pid into the lock file; its standard error is not the log.
  writeFileSync(plan.deltaLock, String(lockHolder.pid));
  await until("delta's run is seen running", async () => {
    const row = await rowOf(plan.delta);
    return row && row.indexing && row.indexing.state === "running";
  });
});

await step("repository list", async () => {
  await page.goto(plan.url + "/");
  for (const slug of [plan.alpha, plan.beta, plan.delta]) {
    await page.locator(`#repo-table tr[data-slug="${slug}"]`).waitFor();
  }
  const rows = await page.locator("#repo-table tbody tr").count();
  check(rows === 3, "the list shows the three repositories (rows: " + rows + ")");
  const status = await page.locator(`#repo-table tr[data-slug="${plan.alpha}"] .badge`).first().textContent();
  check(status === "indexed", "alpha's status badge reads indexed (" + status + ")");
  // What is published, and the run in flight as a run.
  const alphaPublished = await page.locator(`#repo-table tr[data-slug="${plan.alpha}"] td.published`).textContent();
  check(/\d{4}-\d\d-\d\d/.test(alphaPublished), "alpha shows when it was published: " + alphaPublished);
  const deltaPublished = await page.locator(`#repo-table tr[data-slug="${plan.delta}"] td.published`).textContent();
  check(deltaPublished.startsWith("never") && deltaPublished.includes("run running"),
    "delta was never published and its run is in flight: " + deltaPublished);
  const deltaBadges = page.locator(`#repo-table tr[data-slug="${plan.delta}"] .badge.ok`);
  check(await deltaBadges.count() === 0, "no green badge for delta, which has nothing published");
  await page.locator("#overview .fact").first().waitFor();
  await checkView(page, "the list");
  await shot(page, "list");
});

await step("repository detail", async () => {
  await page.locator(`#repo-table tr[data-slug="${plan.alpha}"] a.repo-link`).click();
  await page.locator('#repo-capabilities tr[data-capability="navigation"]').waitFor();
  const nav = await page.locator('#repo-capabilities tr[data-capability="navigation"]').textContent();
  check(nav.includes("available") && !nav.includes("unavailable"), "navigation is available: " + nav);
  if (plan.expectSemantic) {
    // The model is installed and alpha's run did not ask for semantic search: that is the reason given.
    const semantic = await page.locator('#repo-capabilities tr[data-capability="semantic"]').textContent();
    check(!semantic.includes("TAVRIN_EMBEDDING_MODEL") && semantic.includes("asked for semantic search") &&
      semantic.includes("tavrin reindex alpha --semantic"), "semantic's true reason is given: " + semantic);
  }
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
  await checkView(page, "the detail");
  await shot(page, "detail");
});

await step("a repository whose first run is in flight", async () => {
  await page.goto(plan.url + "/#/repo/" + plan.delta);
  await page.locator("#repo-run").waitFor();
  const run = await page.locator("#repo-run").textContent();
  check(run.includes("running"), "the run in flight is shown as a run: " + run);
  const published = await page.locator("#repo-published").textContent();
  check(published === "nothing published yet", "nothing is published yet: " + published);
  // The header's badges agree with the capability report: nothing published is not green.
  const greenSyntax = await page.locator("#repo-badges .badge.ok", { hasText: "syntax" }).count();
  check(greenSyntax === 0, "the header shows no available syntax while nothing is published");
  // The run holding the lock writes its progress to its own standard error, not to the log: the
  // page says where it goes.
  await page.locator("#repo-log-elsewhere").waitFor();
  const elsewhere = await page.locator("#repo-log-elsewhere").textContent();
  check(elsewhere.includes("its own standard error (/dev/null)"), "the page says where the run's progress goes: " + elsewhere);
  await checkView(page, "the detail during a run");
  await shot(page, "repo-during-run");

  // A reindex while the run holds the lock: its answer stays while the view reloads.
  expectedFailures.push("/api/repos/" + plan.delta + "/reindex", "/api/repos/" + plan.delta + "/forget");
  const reloaded = detailReloads(page, plan.delta, 3);
  await page.locator("#reindex-button").click();
  await page.locator("#action-result .feedback").waitFor();
  await reloaded;
  const kept = await page.locator("#action-result .feedback").textContent().catch(() => "");
  check(kept.startsWith("a run is already in flight (running"), "the reindex answer stays across reloads: " + kept);
  check(await page.locator("#action-result .feedback.info").count() === 1, "it is shown as information");

  // A forget is refused while the run holds the lock, and says so until the run has ended.
  await page.locator("#forget-button").click();
  await page.locator("#forget-confirm").fill(plan.delta);
  await page.locator("#forget-submit").click();
  await page.locator("#action-result .feedback.error").waitFor();
  const refused = await page.locator("#action-result .feedback.error").textContent();
  check(refused === "another index is already running for '" + plan.delta + "'", "the forget's refusal: " + refused);
  releaseLock("SIGTERM");
  await page.locator("#action-result .feedback").waitFor({ state: "detached", timeout: 60000 });
  const badges = await page.locator("#repo-badges").textContent();
  check(badges.includes("run abandoned"), "the ended run is shown as abandoned: " + badges);
});

await step("graph", async () => {
  await page.locator('nav a[data-nav="graph"]').click();
  await page.locator("#graph-view svg.graph").waitFor();
  const nodes = await page.locator("#graph-view svg.graph g.node").count();
  check(nodes > 0, "the graph draws nodes (" + nodes + ")");
  notes.push("graph nodes: " + nodes);
  // The picker lists every registered repository, also those without packages.
  const options = await page.locator("#graph-repo option").evaluateAll((list) => list.map((o) => o.value));
  for (const slug of [plan.alpha, plan.beta, plan.delta]) {
    check(options.includes(slug), "the graph's picker lists " + slug + " (" + options.join(", ") + ")");
  }
  // Each repository's swatch, and the one of packages no repository defines, are told apart at a
  // glance: every two differ clearly in colour.
  const swatches = await page.locator("#view .legend span").evaluateAll((spans) => spans.map((span) =>
    [span.textContent, getComputedStyle(span, "::before").backgroundColor]));
  notes.push("graph swatches: " + swatches.map((s) => s.join(" ")).join(", "));
  const rgb = (text) => (text.match(/\d+(\.\d+)?/g) || []).slice(0, 3).map(Number);
  // Relative luminance as WCAG defines it; a swatch stands out from the white page at 3:1 or more.
  const luminance = (c) => c.map((v) => v / 255).map((v) => v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
    .reduce((sum, v, k) => sum + v * [0.2126, 0.7152, 0.0722][k], 0);
  for (const [label, colour] of swatches) {
    const contrast = 1.05 / (luminance(rgb(colour)) + 0.05);
    check(contrast >= 3, "the swatch of " + label + " stands out from the page (" + colour + ", " + contrast.toFixed(2) + ":1)");
  }
  for (let i = 0; i < swatches.length; i += 1) {
    for (let j = i + 1; j < swatches.length; j += 1) {
      const [a, b] = [rgb(swatches[i][1]), rgb(swatches[j][1])];
      const distance = Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      check(distance >= 80, "the swatches of " + swatches[i][0] + " and " + swatches[j][0] + " differ clearly (" +
        swatches[i][1] + " vs " + swatches[j][1] + ")");
    }
  }
  await checkView(page, "the graph");
  await shot(page, "graph");
  await page.locator("#graph-repo").selectOption(plan.beta);
  await page.locator("#graph-empty").waitFor();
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
    // The model's prefix warning is a warning, not an error: the results are fine.
    const warning = await page.locator("#search-semantic #semantic-warning.warning-text").count();
    check(warning === 1, "the model's warning is shown as a warning");
    const errors = await page.locator("#search-semantic .error-text").count();
    check(errors === 0, "the semantic column shows no error");
  } else {
    const why = await page.locator("#search-semantic").textContent();
    notes.push("semantic part without results here: " + why);
  }
  await checkView(page, "the search");
  await shot(page, "search");

  // A symbol name longer than its column is wide wraps inside it.
  await page.goto(plan.url + "/#/search?q=" + plan.longName + "&repo=" + plan.alpha);
  await page.locator("#search-symbols .symbol-hit", { hasText: plan.longName }).waitFor();
  await checkView(page, "the search for a long symbol name");
  await shot(page, "search-long-name");
  await page.goBack();
  await page.locator("#search-lexical .lexical-hit").first().waitFor();

  // A lexical hit opens the source view at its line.
  const hit = page.locator("#search-lexical .lexical-hit a.where", { hasText: "greeter.py" }).first();
  const where = await hit.textContent();
  const line = Number(where.slice(where.lastIndexOf(":") + 1));
  await hit.click();
  await page.locator("#source-view tr.hit").waitFor();
  const shown = await page.locator("#source-view tr.hit").getAttribute("data-line");
  check(Number(shown) === line, "the source view marks line " + line + " (" + shown + ")");
  const text = await page.locator("#source-view tr.hit").textContent();
  check(text.toLowerCase().includes(plan.lexicalText), "the marked line holds the hit: " + text);
  // The whole file is shown: nothing later to offer.
  check(await page.locator("#source-later").count() === 0, "no later lines are offered past the end of the file");
  await checkView(page, "the source view");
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

await step("source view", async () => {
  // A file that is not there: the error alone, nothing to page through.
  expectedFailures.push("/api/repos/" + plan.alpha + "/file");
  await page.goto(plan.url + "/#/source/" + plan.alpha + "?p=app/missing.py");
  await page.locator("#source-view .error-text").waitFor();
  check(await page.locator("#source-nav a").count() === 0, "an error page offers no lines to page to");

  // A window of lines longer than one answer holds: cut, and the page asks for the next part.
  await page.goto(plan.url + "/#/source/" + plan.alpha + "?p=" + encodeURIComponent(plan.wideFile));
  await page.locator("#source-view tr").first().waitFor();
  const rows = await page.locator("#source-view tr").count();
  check(rows > 0 && rows < 201, "the wide lines are cut to one answer (" + rows + " lines)");
  const later = await page.locator("#source-later").textContent();
  check(later === "↓ next part", "the next part is offered: " + later);
  check((await page.locator("#source-note").textContent()).includes("ends at line " + rows), "the cut is explained");
  await page.locator("#source-later").click();
  await page.locator(`#source-view tr[data-line="${rows + 1}"]`).waitFor();
  const next = await page.locator("#source-view tr").first().getAttribute("data-line");
  check(Number(next) === rows + 1, "the next part starts after the last line shown (" + next + ")");
  await checkView(page, "the wide source view");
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
  check(await page.locator("#tool-failed").count() === 0, "a good answer is not marked as an error");
  await checkView(page, "the tool runner");
  // Each tool's description is whole: it ends where a sentence ends, and the page shows all of it.
  const catalog = (await apiGet("/api/tools")).body.tools;
  for (const tool of catalog) {
    check(/[.!?)]$/.test(tool.description), tool.name + "'s description is not cut: " + tool.description);
  }
  const shownDescription = await page.locator("#tool-description").textContent();
  const documentSymbols = catalog.find((t) => t.name === "documentSymbols");
  check(shownDescription === documentSymbols.description, "the page shows the whole description: " + shownDescription);
  await shot(page, "tools");

  // An empty required field is refused in the page: nothing is sent.
  let sent = 0;
  const counter = (req) => {
    if (req.url().includes("/api/tools/")) sent += 1;
  };
  page.on("request", counter);
  await page.locator('#tool-form [data-param="path"]').fill("");
  await page.locator("#tool-run").click();
  await page.locator("#tool-missing").waitFor();
  const missing = await page.locator("#tool-missing").textContent();
  check(missing.startsWith("path is required"), "the missing field is named: " + missing);
  page.off("request", counter);
  check(sent === 0, "no request was sent for a missing field (" + sent + ")");

  // An answer whose result is an error is marked as one.
  await page.locator('#tool-form [data-param="path"]').fill("app/missing.py");
  await page.locator("#tool-run").click();
  await page.locator("#tool-result").waitFor();
  await page.locator("#tool-failed").waitFor();
  const failedText = await page.locator("#tool-failed").textContent();
  check(failedText.startsWith("The tool answered with an error: "), "the error answer is marked: " + failedText);
  check(await page.locator("#tool-output.tool-error pre.json.failed").count() === 1, "its result is drawn as a failure");
  await shot(page, "tools-error");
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
  await page.locator("#repo-published").waitFor();
  const published = await page.locator("#repo-published").textContent();
  check(/\d{4}-\d\d-\d\d/.test(published), "the new snapshot's publication is shown: " + published);
  await checkView(page, "the detail after a run");
  await shot(page, "repo-after-run");

  // A reindex's answer stays while its run is in flight, and goes with the run.
  await page.locator("#reindex-button").click();
  let started = "";
  let shownWithoutAnswer = 0;
  await until("the reindex has ended", async () => {
    const answer = await page.locator("#action-result .feedback").textContent({ timeout: 1000 }).catch(() => "");
    const badges = (await page.locator("#repo-badges").textContent().catch(() => "")) || "";
    if (answer.startsWith("index run started (pid ")) started = answer;
    const running = badges.includes("run starting") || badges.includes("run running");
    if (running && !answer) shownWithoutAnswer += 1;
    return started !== "" && !running && !answer && badges.startsWith("indexed");
  }, 180000);
  check(started !== "", "the reindex said it started a run");
  check(shownWithoutAnswer === 0, "its answer was never missing while the run was in flight (" + shownWithoutAnswer + ")");

  // The log shows the reindex's own run, not the run before it.
  const logText = async () => (await page.locator("#repo-log").textContent().catch(() => "")) || "";
  await eventually("the log shows only the reindex's run", async () => {
    const text = await logText();
    return text.trim() !== "" && !text.includes(plan.followLine);
  }, 30000);
  const reindexLog = (await logText()).trim().split("\n");

  // A run that fails (HEAD names a commit that is not there, so the search index cannot be built):
  // its failure, not a fresh snapshot, and its own log.
  const headFile = join(plan.newRepoPath, ".git", "HEAD");
  const head = readFileSync(headFile, "utf8");
  writeFileSync(headFile, "0123456789abcdef0123456789abcdef01234567\n");
  await page.locator("#reindex-button").click();
  await eventually("the failing run has ended", async () =>
    ((await page.locator("#repo-status").textContent().catch(() => "")) || "") === "failed", 180000);
  writeFileSync(headFile, head);
  await page.locator("#repo-cause").waitFor();
  const failedBadges = await page.locator("#repo-badges").textContent();
  check(await page.locator("#repo-badges .badge.ok", { hasText: "fresh" }).count() === 0,
    "a failed run shows no fresh snapshot: " + failedBadges);
  const detail = await apiGet("/api/repos/" + plan.newSlug);
  const cause = (detail.body.capabilities.last_index_run || {}).reason || "–";
  check(await page.locator("#repo-cause").textContent() === cause, "the cause is the API's: " + cause);
  await eventually("the log shows only the failed run", async () => {
    const text = await logText();
    return text.trim() !== "" && !text.includes(reindexLog[reindexLog.length - 1]);
  }, 30000);
  await checkView(page, "a failed run");
  await shot(page, "repo-failed-run");

  // And forgotten again, through the confirmation; the page says so as a success.
  await page.locator("#forget-button").click();
  check(await page.locator("#forget-submit").isDisabled(), "forget waits for the slug");
  await page.locator("#forget-confirm").fill(plan.newSlug);
  await page.locator("#forget-submit").click();
  await page.waitForFunction(() => location.hash === "#/");
  await page.locator(`#repo-table tr[data-slug="${plan.alpha}"]`).waitFor();
  check(await page.locator(`#repo-table tr[data-slug="${plan.newSlug}"]`).count() === 0, "the forgotten repository is gone");
  const bannerClass = await page.locator("#banner").getAttribute("class");
  const bannerText = await page.locator("#banner").textContent();
  check(bannerText === "forgot " + plan.newSlug && bannerClass === "banner ok",
    "the forget is reported as a success: " + bannerText + " [" + bannerClass + "]");
  await page.locator('nav a[data-nav="graph"]').click();
  await page.locator("#banner").waitFor({ state: "hidden" });
});

await step("an index run that fails before registering its repository", async () => {
  await page.goto(plan.url + "/");
  await page.locator("#index-path").fill(plan.emptyRepoPath);
  await page.locator("#index-submit").click();
  await page.waitForFunction((slug) => location.hash === "#/repo/" + slug, plan.emptySlug);
  await page.locator("#repo-run-error").waitFor({ timeout: 30000 });
  const error = await page.locator("#repo-run-error").textContent();
  check(error.startsWith("error: ") && error.includes("has no commits yet"), "the run's own error is shown: " + error);
  const head = await page.locator("#repo-run-failed .error-text").textContent();
  check(head.includes("ended before the repository was registered (exit code 1)"), "and how the run ended: " + head);
});

await step("a syntax-only repository's search", async () => {
  // beta is indexed without SCIP: its snapshot is published, it just has no SCIP data, and why.
  await page.goto(plan.url + "/#/search?q=" + plan.betaNeedle + "&repo=" + plan.beta);
  await page.locator("#search-symbols #symbols-reason").waitFor();
  const why = await page.locator("#search-symbols").textContent();
  check(why.includes("the published snapshot has no SCIP data: SCIP enrichment is disabled for this repository"),
    "the Symbols column says why beta has no SCIP symbols: " + why);
  check(!why.includes("no published"), "and does not call beta unpublished: " + why);
  await page.locator("#search-lexical .lexical-hit").first().waitFor();
  await checkView(page, "a syntax-only repository's search");
  await shot(page, "search-syntax-only");
});

await step("a page open while a run started from a terminal is in flight", async () => {
  await page.goto(plan.url + "/#/repo/" + plan.alpha);
  await page.locator("#repo-snapshots").waitFor();
  check(await page.locator("#repo-run").count() === 0, "no run is in flight before it starts");
  // A run started from a terminal: it holds the build lock, and its standard error is not the log.
  const holder = spawn(plan.flock, ["-x", plan.alphaLock, "sleep", "600"], { stdio: "ignore", detached: true });
  const release = () => {
    try {
      process.kill(-holder.pid, "SIGKILL");
    } catch (err) {
      // already gone
    }
  };
  process.on("exit", release);
  try {
    writeFileSync(plan.alphaLock, String(holder.pid));
    // The page is not reloaded: it sees the run by itself.
    await page.locator("#repo-run", { hasText: "running" }).waitFor({ timeout: 30000 });
    const badges = await page.locator("#repo-badges").textContent();
    check(badges.includes("run running"), "the header shows the run in flight: " + badges);
    // The log holds an earlier run's output, and says so.
    await page.locator("#repo-log-label", { hasText: "not of the run in flight" }).waitFor({ timeout: 30000 });
    await checkView(page, "the detail during a run started elsewhere");
    await shot(page, "repo-terminal-run");
  } finally {
    release();
  }
  await page.locator("#repo-run").waitFor({ state: "detached", timeout: 30000 });
});

await step("a damaged repository", async () => {
  // Half of beta's published snapshot is cut away, as a full disk or a bad copy would leave it.
  const file = plan.betaSnapshot;
  truncateSync(file, Math.floor(statSync(file).size / 2));
  const name = file.slice(file.lastIndexOf("/") + 1);
  await page.goto(plan.url + "/");
  const row = page.locator(`#repo-table tr[data-slug="${plan.beta}"]`);
  await row.locator(".badge", { hasText: /^damaged$/ }).waitFor({ timeout: 30000 });
  const text = await row.textContent();
  check(!text.includes("earlier snapshot"), "the damaged snapshot is not called an earlier one: " + text);
  check(text.includes(name) && text.includes("tavrin reindex " + plan.beta), "the row names the file and the recovery: " + text);
  check(await row.locator(".badge.ok").count() === 0, "no green badge for a snapshot that serves nothing: " + text);
  await shot(page, "list-damaged");

  await page.goto(plan.url + "/#/repo/" + plan.beta);
  await page.locator("#repo-damage").waitFor();
  const damage = await page.locator("#repo-damage").textContent();
  check(damage.includes(name) && damage.includes("tavrin reindex " + plan.beta), "the detail names the file and the recovery: " + damage);
  const header = await page.locator("#repo-badges").textContent();
  check(!header.includes("earlier snapshot"), "no earlier-snapshot badge in the header: " + header);
  const syntax = await page.locator('#repo-capabilities tr[data-capability="syntax"]').textContent();
  check(!/parsed \d/.test(syntax), "no syntax counts that were not read: " + syntax);
  await checkView(page, "a damaged repository");
  await shot(page, "repo-damaged");
});

await step("an unknown repository", async () => {
  await page.goto(plan.url + "/#/repo/no-such-repository");
  await page.locator("#repo-error").waitFor();
  check((await page.locator("#repo-error").textContent()) === "no such repo: no-such-repository", "the error is shown");
  check(await page.locator("#repo-log").count() === 0, "no log panel under the error");
  await page.locator("#repo-back").click();
  await page.locator(`#repo-table tr[data-slug="${plan.alpha}"]`).waitFor();
  check(await page.evaluate(() => location.hash) === "#/", "the error page leads back to the list");
});

await step("every view in a narrow window", async () => {
  const narrow = await browser.newContext({ viewport: { width: 400, height: 800 } });
  const small = await narrow.newPage();
  small.setDefaultTimeout(30000);
  small.on("pageerror", (err) => consoleErrors.push("page error at 400 px: " + err.message));
  try {
    const views = [
      ["the list", "/", `#repo-table tr[data-slug="${plan.alpha}"]`],
      ["a repository", "/#/repo/" + plan.alpha, "#repo-snapshots"],
      ["a source view", "/#/source/" + plan.alpha + "?p=" + encodeURIComponent(plan.toolPath), "#source-view tr"],
      ["the graph", "/#/graph", "#graph-view svg.graph"],
      ["the search", "/#/search?q=" + plan.searchQuery + "&repo=" + plan.alpha, "#search-lexical .lexical-hit"],
      ["the tools", "/#/tools/searchCode?repo=" + plan.alpha, "#tool-form"],
      ["an unknown repository", "/#/repo/no-such-repository", "#repo-error"],
    ];
    for (const [name, path, ready] of views) {
      await small.goto(plan.url + path);
      await small.locator(ready).first().waitFor();
      await checkView(small, name + " at 400 px");
      await small.screenshot({ path: join(plan.outDir, "narrow-" + name.replace(/ /g, "-") + ".png"), fullPage: true });
    }
    // The capabilities table wraps at spaces: no word of it is broken across lines.
    await small.goto(plan.url + "/#/repo/" + plan.alpha);
    await small.locator('#repo-capabilities tr[data-capability="navigation"]').waitFor();
    const broken = await small.evaluate(() => {
      const found = [];
      const walker = document.createTreeWalker(document.getElementById("repo-capabilities"), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent;
        for (const match of text.matchAll(/[A-Za-z]{2,20}/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) found.push(match[0]);
        }
      }
      return found;
    });
    check(broken.length === 0, "no word of the capabilities table is broken at 400 px: " + broken.join(", "));
    await small.screenshot({ path: join(plan.outDir, "narrow-capabilities.png"), fullPage: true });
    // A tool's whole answer, too.
    await small.goto(plan.url + "/#/tools/documentSymbols?repo=" + plan.alpha);
    await small.locator('#tool-form [data-param="path"]').fill(plan.toolPath);
    await small.locator("#tool-run").click();
    await small.locator("#tool-result").waitFor();
    await checkView(small, "a tool's answer at 400 px");
  } finally {
    await narrow.close();
  }
});

check(consoleErrors.length === 0, "no console errors: " + consoleErrors.join(" | ") + " (failed answers: " + failedResponses.join(" | ") + ")");
check(dialogs.length === 0, "no dialogs: " + dialogs.join(" | "));

await step("a page whose session storage is refused", async () => {
  const refusing = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  await refusing.addInitScript(() => {
    Object.defineProperty(window, "sessionStorage", {
      get() {
        throw new DOMException("The document is sandboxed and lacks the 'allow-same-origin' flag.", "SecurityError");
      },
    });
  });
  const other = await refusing.newPage();
  const errors = [];
  other.on("pageerror", (err) => errors.push(err.message));
  await other.goto(plan.url + "/#/repo/" + plan.alpha);
  await other.locator("#repo-title").waitFor();
  await other.goto(plan.url + "/#/tools/documentSymbols?repo=" + plan.alpha);
  await other.locator("#tool-form").waitFor();
  check(errors.length === 0, "no page error without session storage: " + errors.join(" | "));
  await refusing.close();
});

await step("another local page", async () => {
  // A page served by another local web server: it posts to the dashboard and frames it.
  const dashboard = plan.url;
  const attack = `<!doctype html><title>another local page</title>
<iframe id="framed" src="${dashboard}/" width="800" height="400"></iframe>
<script>
  const framed = new Promise((resolve) => document.getElementById("framed").addEventListener("load", resolve));
  window.attack = Promise.all([
    fetch("${dashboard}/api/repos/${plan.beta}/forget", {method: "POST", mode: "no-cors",
      body: JSON.stringify({confirm: "${plan.beta}"})}).catch(() => null),
    fetch("${dashboard}/api/repos/index", {method: "POST", mode: "no-cors",
      body: JSON.stringify({path: ${JSON.stringify(plan.victimPath)}})}).catch(() => null),
    framed,
  ]).then(() => "done");
</script>`;
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(attack);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = "http://localhost:" + server.address().port;
  const hostile = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const evil = await hostile.newPage();
  const answers = [];
  evil.on("response", (response) => {
    if (response.request().method() === "POST" && response.url().startsWith(dashboard)) {
      answers.push(response.status() + " " + new URL(response.url()).pathname);
    }
  });
  try {
    await evil.goto(origin + "/");
    check(await evil.evaluate(() => window.attack) === "done", "the other page ran");
    await until("both posts are answered", async () => answers.length >= 2, 30000);
    check(answers.every((a) => a.startsWith("403 ")), "the dashboard refused the other page's posts: " + answers.join(", "));
    check((await rowOf(plan.beta)) !== null, plan.beta + " is still registered");
    const victimLog = await apiGet("/api/repos/" + plan.victimSlug + "/log");
    check(victimLog.status === 404, "no run was started for the other page (" + victimLog.status + ")");
    // The framed dashboard does not render inside the other page.
    const frame = evil.frames().find((f) => f !== evil.mainFrame());
    const rendered = frame ? await frame.evaluate(() => Boolean(document.getElementById("view"))).catch(() => false) : false;
    check(!rendered, "the dashboard does not render inside another page's frame");
  } finally {
    await hostile.close();
    server.close();
  }
});

releaseLock("SIGKILL");
await browser.close();
console.log(JSON.stringify({ ok: failures.length === 0, failures, notes }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
