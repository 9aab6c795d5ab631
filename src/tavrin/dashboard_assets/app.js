// The tavrin dashboard page: a client of the JSON API under /api/. Every text that comes from the
// server (repository data, logs, sources, tool answers) reaches the page through text nodes
// (textContent), never as markup. The server's content policy lets the page run only this script
// and its style sheet: no inline script, no style attribute (styles are set through the CSSOM).
//
// Feedback (the answer of an action, an error) stays until the state it describes changes, and is
// shown in the style of what it is: "error", "warn", "info" or "ok".
"use strict";

(function () {
  const view = document.getElementById("view");
  const banner = document.getElementById("banner");
  const overviewBox = document.getElementById("overview");

  // Each render bumps the generation; timers and late answers of an older view stop themselves.
  let generation = 0;
  const timers = [];

  // ---------------------------------------------------------------------------------------------
  // Small helpers

  // el("div", {class: "x", onclick: fn}, "text", childNode, ...): strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = tag === "svg" || SVG_TAGS.has(tag)
      ? document.createElementNS("http://www.w3.org/2000/svg", tag)
      : document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith("on") && typeof value === "function") {
        node.addEventListener(key.slice(2), value);
      } else if (key === "text") {
        node.textContent = String(value);
      } else if (key === "style") {
        // {property: value}: set through the CSSOM, which the content policy allows.
        for (const [property, text] of Object.entries(value)) node.style.setProperty(property, String(text));
      } else if (key === "value" && !(node instanceof SVGElement)) {
        node.value = value;
      } else if (key === "checked" || key === "disabled" || key === "selected") {
        node[key] = Boolean(value);
      } else {
        node.setAttribute(key, value === true ? "" : String(value));
      }
    }
    append(node, children);
    return node;
  }
  const SVG_TAGS = new Set(["g", "rect", "text", "path", "title", "defs", "marker", "line", "circle"]);

  function append(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Replaces a node's children, skipping absent ones as el() does (replaceChildren would show a
  // null as the text "null").
  function fill(node, ...children) {
    node.replaceChildren();
    return append(node, children);
  }

  function badge(text, kind, title) {
    return el("span", {class: "badge" + (kind ? " " + kind : ""), title: title}, text);
  }

  function formatBytes(n) {
    if (typeof n !== "number") return "–";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let value = n;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 1 : 0)) + " " + units[unit];
  }

  function formatTime(iso) {
    if (!iso) return "–";
    const when = new Date(iso);
    if (Number.isNaN(when.getTime())) return String(iso);
    const pad = (v) => String(v).padStart(2, "0");
    const text = when.getFullYear() + "-" + pad(when.getMonth() + 1) + "-" + pad(when.getDate()) + " " +
      pad(when.getHours()) + ":" + pad(when.getMinutes()) + ":" + pad(when.getSeconds());
    const seconds = Math.round((Date.now() - when.getTime()) / 1000);
    let ago = "";
    if (seconds >= 0 && seconds < 60) ago = "just now";
    else if (seconds >= 60 && seconds < 3600) ago = Math.floor(seconds / 60) + " min ago";
    else if (seconds >= 3600 && seconds < 86400) ago = Math.floor(seconds / 3600) + " h ago";
    else if (seconds >= 86400) ago = Math.floor(seconds / 86400) + " d ago";
    return ago ? text + " (" + ago + ")" : text;
  }

  function hashFor(route, params) {
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(params || {})) {
      if (value !== undefined && value !== null && value !== "") query.set(key, String(value));
    }
    const text = query.toString();
    return "#" + route + (text ? "?" + text : "");
  }

  function repoHash(slug) {
    return "#/repo/" + encodeURIComponent(slug);
  }

  function sourceHash(slug, path, line) {
    return hashFor("/source/" + encodeURIComponent(slug), {p: path, line: line});
  }

  function repoApi(slug, rest) {
    return "/api/repos/" + encodeURIComponent(slug) + (rest ? "/" + rest : "");
  }

  // Session storage may be refused (a sandboxed or partitioned context): the page then keeps its
  // values in memory for as long as it lives.
  const memory = new Map();
  const store = {
    get(key) {
      try {
        const value = window.sessionStorage.getItem(key);
        if (value !== null) return value;
      } catch (err) {
        // unavailable: the copy in memory answers
      }
      return memory.has(key) ? memory.get(key) : null;
    },
    set(key, value) {
      memory.set(key, value);
      try {
        window.sessionStorage.setItem(key, value);
      } catch (err) {
        // unavailable: kept in memory only
      }
    },
    remove(key) {
      memory.delete(key);
      try {
        window.sessionStorage.removeItem(key);
      } catch (err) {
        // unavailable
      }
    },
  };

  // API calls not yet answered (see quietView).
  let callsInFlight = 0;

  // One API call: {status, ok, data}; a failed exchange comes back as status 0 with an error.
  async function api(method, path, body) {
    callsInFlight += 1;
    try {
      return await exchange(method, path, body);
    } finally {
      callsInFlight -= 1;
    }
  }

  async function exchange(method, path, body) {
    const init = {method: method, headers: {}};
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (err) {
      return {status: 0, ok: false, data: {error: "the dashboard cannot be reached: " + err.message}};
    }
    let data;
    try {
      data = await response.json();
    } catch (err) {
      data = {error: "the answer is not JSON (HTTP " + response.status + ")"};
    }
    return {status: response.status, ok: response.ok, data: data};
  }

  function errorOf(answer) {
    const data = answer.data || {};
    return typeof data.error === "string" ? data.error : "HTTP " + answer.status;
  }

  // The page's banner belongs to one route: it stays while that route is shown (across its
  // reloads) and goes when the operator moves on.
  let bannerRoute = null;

  function currentRoute() {
    return location.hash && location.hash !== "#" ? location.hash : "#/";
  }

  function showBanner(text, kind, route) {
    banner.textContent = text;
    banner.className = "banner " + (kind || "error");
    banner.hidden = false;
    bannerRoute = route || currentRoute();
  }

  function clearBanner() {
    banner.hidden = true;
    banner.textContent = "";
    bannerRoute = null;
  }

  // Runs fn every `ms` while the current view lives.
  function every(ms, fn) {
    const mine = generation;
    let busy = false;
    const id = setInterval(async () => {
      if (mine !== generation) return;
      if (busy) return;
      busy = true;
      try {
        await fn();
      } finally {
        busy = false;
      }
    }, ms);
    timers.push(id);
  }

  function alive(mine) {
    return mine === generation;
  }

  // Ends the current view: its timers stop and its late answers are dropped.
  function endView() {
    generation += 1;
    while (timers.length) clearInterval(timers.pop());
  }

  // Ends the current view and waits a little for its requests still in flight: used before the
  // repository the view follows goes away, so that nothing of the view asks after it (and is
  // answered "no such repo") once it is gone.
  async function quietView() {
    endView();
    for (let waited = 0; callsInFlight > 0 && waited < 3000; waited += 25) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  function statusKind(status) {
    switch (status) {
      case "indexed": return "ok";
      case "partial": case "degraded": return "warn";
      case "failed": case "interrupted": case "damaged": return "bad";
      case "indexing": return "info";
      default: return "";
    }
  }

  // Whether a repository row (or detail) shows a run that is still going.
  function runInFlight(row) {
    const run = row && row.indexing;
    return Boolean(run && typeof run === "object" && (run.state === "starting" || run.state === "running"));
  }

  // When the served snapshot was published, or null when nothing is published.
  function publishedAt(row, caps) {
    const freshness = (row && row.freshness) || {};
    if (caps && typeof caps.generated_at === "string") return caps.generated_at;
    if (typeof freshness.generatedAt === "string") return freshness.generatedAt;
    return freshness.generation ? row.lastIndexed : null;
  }

  function scipKind(state) {
    switch (state) {
      case "available": return "ok";
      case "partial": return "warn";
      case "failed": return "bad";
      default: return "";
    }
  }

  // A run that failed (or did not finish) left the snapshot published before it in service: that
  // snapshot is not "fresh" news of the working tree, whatever its own freshness says. A damaged
  // snapshot is the one named, not an earlier one, and its freshness says nothing: the status badge
  // and the cause under it say what is wrong.
  function freshnessBadge(freshness, status) {
    if (status === "damaged") return null;
    if (!freshness) return badge("freshness ?", "", "the status probe failed");
    if (freshness.generation && (status === "failed" || status === "interrupted")) {
      return badge("earlier snapshot", "warn", "the last run did not publish: the snapshot served is the one " +
        "published before it" + (freshness.commit ? " (commit " + freshness.commit + ")" : ""));
    }
    const kind = freshness.freshness === "fresh" ? "ok" : freshness.freshness === "stale" ? "warn" : "";
    const title = freshness.commit ? "commit " + freshness.commit : "nothing published";
    return badge(freshness.freshness, kind, title);
  }

  function indexingBadge(indexing) {
    if (!indexing || typeof indexing !== "object") return null;
    const state = String(indexing.state);
    const kind = state === "starting" || state === "running" ? "info" : "bad";
    const bits = [];
    if (indexing.pid !== undefined) bits.push("pid " + indexing.pid);
    if (indexing.exitCode !== undefined) bits.push("exit " + indexing.exitCode);
    return badge("run " + state, kind, bits.join(", ") || undefined);
  }

  // The syntax badge says what the served snapshot has: nothing while nothing is published, else
  // the capability report's syntax block when the detail has one.
  function syntaxBadge(row, caps) {
    const report = caps && caps.capabilities && caps.capabilities.syntax;
    if (row.freshness && !row.freshness.generation) {
      return badge("nothing published", "", "no snapshot of this repository has been published yet");
    }
    if (report && typeof report.available === "boolean") {
      return report.available ? badge("syntax", "ok", "declarations from tree-sitter")
        : badge("syntax unavailable", "bad", "the published snapshot has no syntax tables");
    }
    if (row.freshness) return badge("syntax", "ok", "declarations from tree-sitter");
    return badge("syntax ?", "", "the status probe failed");
  }

  function capabilityBadges(row, caps) {
    const out = [];
    // A damaged snapshot serves nothing, whatever the registry recorded of the run that built it.
    if (row.damaged === "snapshot") {
      out.push(badge("navigation unavailable", "bad", row.reason || "the published snapshot is damaged"));
      return out;
    }
    out.push(syntaxBadge(row, caps));
    if (row.damaged === "searchShard") out.push(badge("search unavailable", "bad", row.reason || undefined));
    if (row.scipState) {
      out.push(badge("SCIP " + row.scipState, scipKind(row.scipState), row.scipEnabled ? "SCIP enabled" : "SCIP disabled"));
    } else {
      out.push(badge(row.scipEnabled ? "SCIP not run" : "SCIP off", ""));
    }
    if (row.damaged === "vectorTable") out.push(badge("semantic unavailable", "bad", row.reason || undefined));
    else if (row.semanticIndexedAt) out.push(badge("semantic", "ok", "vector index built " + row.semanticIndexedAt));
    else if (row.semanticDeclined) out.push(badge("semantic declined", ""));
    else out.push(badge("no semantic", ""));
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Header

  async function loadOverview() {
    const answer = await api("GET", "/api/overview");
    if (!answer.ok) {
      fill(overviewBox, el("span", {class: "fact"}, "overview: " + errorOf(answer)));
      return;
    }
    const o = answer.data;
    const fact = (label, value, title) => el("span", {class: "fact", title: title}, label + " ", el("b", {}, value));
    fill(overviewBox,
      fact("version", o.version),
      fact("repos", o.repos),
      fact("disk", formatBytes(o.diskBytes)),
      fact("zoekt", o.zoektRunning ? "running" : "stopped", o.zoektBase || undefined),
      fact("data", o.dataDir));
  }

  // ---------------------------------------------------------------------------------------------
  // Repository list

  async function renderRepos(_params) {
    const mine = generation;
    const table = el("tbody");
    const note = el("p", {class: "muted"}, "Loading…");
    const pathInput = el("input", {type: "text", class: "wide", id: "index-path", placeholder: "/path/to/a/git/working/tree", required: true});
    const semanticBox = el("input", {type: "checkbox", id: "index-semantic"});
    const scipSelect = el("select", {id: "index-scip"},
      el("option", {value: ""}, "SCIP: default"),
      el("option", {value: "on"}, "SCIP: on"),
      el("option", {value: "off"}, "SCIP: off"));
    const result = el("div", {id: "index-result"});
    const submit = el("button", {type: "submit", class: "primary", id: "index-submit"}, "Index");
    const form = el("form", {class: "inline", id: "index-form", onsubmit: async (event) => {
      event.preventDefault();
      const body = {path: pathInput.value, semantic: semanticBox.checked};
      if (scipSelect.value) body.scip = scipSelect.value === "on";
      submit.disabled = true;
      fill(result, el("span", {class: "muted"}, "starting…"));
      const answer = await api("POST", "/api/repos/index", body);
      submit.disabled = false;
      if (answer.status === 202 || answer.status === 409) {
        store.set("tavrin.pending", answer.data.repo);
        location.hash = repoHash(answer.data.repo);
        return;
      }
      fill(result, el("span", {class: "error-text"}, errorOf(answer)));
    }}, pathInput, el("label", {class: "check"}, semanticBox, "semantic"), scipSelect, submit);

    fill(view,
      el("section", {class: "panel"},
        el("h2", {}, "Index a repository"),
        form, result),
      el("section", {class: "panel"},
        el("h2", {}, "Repositories"),
        note,
        el("table", {id: "repo-table"},
          el("thead", {}, el("tr", {},
            el("th", {}, "Repository"), el("th", {}, "Status"), el("th", {}, "Capabilities"),
            el("th", {}, "Language"), el("th", {}, "Published"), el("th", {class: "num"}, "Storage"))),
          table)));

    let shown = -1;
    async function refresh() {
      const answer = await api("GET", "/api/repos");
      if (!alive(mine)) return;
      if (!answer.ok) {
        note.textContent = errorOf(answer);
        note.className = "error-text";
        return;
      }
      const repos = answer.data.repos || [];
      if (repos.length !== shown) loadOverview();
      shown = repos.length;
      note.textContent = repos.length ? "" : "No repository is registered yet: index one above.";
      note.className = "muted";
      fill(table, ...repos.map(repoRow));
    }
    await refresh();
    every(3000, refresh);
  }

  // What is published (its time, or "never") and, under it, the run in flight as a run.
  function publishedFacts(row, caps) {
    const when = publishedAt(row, caps);
    const out = [when ? el("span", {title: when}, formatTime(when))
      : el("span", {class: "muted"}, row.freshness ? "never" : "–")];
    if (runInFlight(row)) {
      const since = row.status === "indexing" ? " since " + formatTime(row.lastIndexed) : "";
      out.push(el("div", {class: "muted run-line"}, "run " + row.indexing.state + since));
    }
    return out;
  }

  function repoRow(row) {
    const storage = row.storageBytes || {};
    return el("tr", {"data-slug": row.slug},
      el("td", {},
        el("a", {href: repoHash(row.slug), class: "repo-link"}, row.slug),
        el("div", {class: "muted mono"}, row.path)),
      el("td", {},
        badge(row.status, statusKind(row.status)),
        freshnessBadge(row.freshness, row.status),
        indexingBadge(row.indexing),
        row.reason ? el("div", {class: "cause"}, row.reason) : null,
        row.recovery ? el("div", {class: "muted"}, "recovery: ", el("code", {}, row.recovery)) : null),
      el("td", {}, capabilityBadges(row, null)),
      el("td", {}, row.language),
      el("td", {class: "published"}, publishedFacts(row, null)),
      el("td", {class: "num", title: "SCIP " + formatBytes(storage.scip) + ", zoekt " + formatBytes(storage.zoekt) +
        ", vectors " + formatBytes(storage.lance)}, formatBytes(storage.total)));
  }

  // ---------------------------------------------------------------------------------------------
  // Repository detail

  // Feedback of the repository actions, by slug: {text, kind, until}. It is drawn again on every
  // reload of the view; "run" feedback goes once no run of the repository is in flight, "view"
  // feedback when the operator leaves the repository.
  const feedback = new Map();

  async function renderRepo(params) {
    const mine = generation;
    const slug = params.slug;
    const info = el("div", {id: "repo-info"}, el("p", {class: "muted"}, "Loading…"));
    fill(view, info);

    // The registry row may not exist for a moment after an index was started from this page, so
    // the view waits for it then (and only then) instead of answering "no such repo". A run that
    // ends before it registers the repository is shown with its error.
    const pending = store.get("tavrin.pending") === slug;
    store.remove("tavrin.pending");
    let registered = false;
    let logOffset = 0;
    let logText = "";
    for (let tries = 0; alive(mine); tries += 1) {
      const list = await api("GET", "/api/repos");
      if (!alive(mine)) return;
      if (list.ok && (list.data.repos || []).some((r) => r.slug === slug)) {
        registered = true;
        break;
      }
      if (!pending) break;
      const log = await api("GET", repoApi(slug, "log") + "?offset=" + logOffset);
      if (!alive(mine)) return;
      const run = log.ok && log.data.indexing && typeof log.data.indexing === "object" ? log.data.indexing : null;
      if (log.ok && typeof log.data.runStart === "number" && log.data.runStart > logOffset) {
        // The log begins with earlier runs' output: this run's own begins later.
        logOffset = log.data.runStart;
        logText = "";
      } else if (log.ok) {
        logText += log.data.chunk || "";
        logOffset = log.data.nextOffset || logOffset;
      }
      if (run && run.state !== "starting" && run.state !== "running") {
        fill(info, ...unregisteredRun(slug, run, logText));
        return;
      }
      if (!run && tries >= 60) break;
      fill(info, el("p", {class: "muted", id: "repo-waiting"}, "Waiting for " + slug + " to be registered…" +
        (run ? " (index run " + run.state + (run.pid !== undefined ? ", pid " + run.pid : "") + ")" : "")));
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    if (!registered) {
      if (alive(mine)) {
        fill(info, el("p", {class: "error-text", id: "repo-error"}, "no such repo: " + slug),
          el("p", {}, el("a", {href: "#/", id: "repo-back"}, "← back to the list of repositories")));
      }
      return;
    }

    const logBox = el("pre", {class: "log", id: "repo-log"});
    const logNote = el("span", {class: "muted", id: "repo-log-note"});
    const logElsewhere = el("p", {class: "muted", id: "repo-log-elsewhere", hidden: true});
    const logLabelNode = el("p", {class: "muted", id: "repo-log-label"});
    view.appendChild(el("section", {class: "panel", id: "repo-log-panel"}, el("h2", {}, "Index log ", logNote),
      logElsewhere, logLabelNode, logBox));

    let inFlight = true;
    // The action bar is made once and kept across reloads, so that what the operator has opened
    // or typed there stays.
    let actions = null;
    const loadDetail = async () => {
      const answer = await api("GET", repoApi(slug));
      if (!alive(mine)) return;
      if (!answer.ok) {
        fill(info, el("p", {class: "error-text"}, errorOf(answer)));
        inFlight = false;
        return;
      }
      const detail = answer.data;
      const wasRunning = inFlight;
      inFlight = runInFlight(detail);
      if (wasRunning && !inFlight) loadOverview();
      const note = feedback.get(slug);
      if (note && note.until === "run" && !inFlight) feedback.delete(slug);
      if (!actions) actions = actionBar(detail, loadDetail);
      actions.showFeedback();
      fill(info, ...detailSections(detail, actions.node));
    };
    await loadDetail();
    followLog(mine, slug, logBox, logNote, logElsewhere, logLabelNode);
    // A run in flight is followed closely; otherwise the detail is still read every few seconds, so
    // that a run started elsewhere (a terminal, another client) shows without a reload.
    let wasInFlight = inFlight;
    let idleTicks = 0;
    every(1500, async () => {
      idleTicks = inFlight || wasInFlight ? 0 : idleTicks + 1;
      if (inFlight || wasInFlight || idleTicks % 2 === 0) {
        wasInFlight = inFlight;
        await loadDetail();
      }
    });
  }

  // A run that ended before its repository was registered: its exit, the log's error lines (the
  // run reports its failure as "error: ..." on standard error, which the log holds) and the log.
  function unregisteredRun(slug, run, logText) {
    const lines = logText.split(/\r?\n/).filter((line) => line.trim() !== "");
    const errors = lines.filter((line) => line.startsWith("error:"));
    const cause = errors.length ? errors.join("\n") : lines.length ? lines[lines.length - 1] : "the log is empty";
    const exit = run.exitCode !== undefined ? " (exit code " + run.exitCode + ")" : "";
    return [
      el("section", {class: "panel", id: "repo-run-failed"},
        el("h1", {}, slug),
        el("p", {class: "error-text"}, "The index run for " + slug + " ended before the repository was registered" + exit + ":"),
        el("pre", {class: "error-block", id: "repo-run-error"}, cause)),
      el("section", {class: "panel"}, el("h2", {}, "Index log ", el("span", {class: "muted mono"}, run.log || "")),
        el("pre", {class: "log", id: "repo-log"}, logText)),
    ];
  }

  // Follows the log of the repository's latest launched run, appending its new bytes every second
  // (the API hands out at most 64000 bytes a call). The log holds earlier runs' output before that
  // run's: the view starts where the run began, and starts again when a newer run begins. A run in
  // flight that writes its progress elsewhere (started from a terminal) is said to do so.
  function followLog(mine, slug, box, note, elsewhere, label) {
    let offset = 0;
    let shownStart = null;
    const MAX_KEPT = 400000;
    const poll = async () => {
      for (let round = 0; round < 16 && alive(mine); round += 1) {
        const answer = await api("GET", repoApi(slug, "log") + "?offset=" + offset);
        if (!alive(mine)) return;
        if (!answer.ok) {
          note.textContent = "(" + errorOf(answer) + ")";
          return;
        }
        const {chunk, nextOffset, size} = answer.data;
        const runStart = typeof answer.data.runStart === "number" ? answer.data.runStart : 0;
        showElsewhere(elsewhere, answer.data.runStderr, size);
        label.textContent = logLabel(answer.data.runStartedAt, answer.data.runStderr, size);
        if (runStart !== shownStart || nextOffset < offset) {
          // Another run's log (or the log begun again): show it from where that run began.
          shownStart = runStart;
          box.textContent = "";
          if (offset !== runStart) {
            offset = runStart;
            continue;
          }
        }
        const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
        if (chunk) {
          box.appendChild(document.createTextNode(chunk));
          if (box.textContent.length > MAX_KEPT) box.textContent = box.textContent.slice(-MAX_KEPT);
          if (atBottom) box.scrollTop = box.scrollHeight;
        }
        offset = nextOffset;
        note.textContent = size > runStart ? "(" + formatBytes(size - runStart) + ")" : "(empty)";
        if (offset >= size) return;
      }
    };
    poll();
    every(1000, poll);
  }

  // Whose output the log box holds: the latest run launched from this dashboard or the tool server,
  // which is an earlier run than the one in flight when that one writes elsewhere.
  function logLabel(startedAt, runStderr, size) {
    if (!size) return "";
    const launched = typeof startedAt === "string" ? "the run launched " + formatTime(startedAt) : "an earlier run";
    if (typeof runStderr === "string") return "Below: the output of " + launched + ", not of the run in flight.";
    return "Below: the output of " + launched + ".";
  }

  // Where a run's progress goes when it is not this log.
  function showElsewhere(node, runStderr, size) {
    if (typeof runStderr === "string") {
      node.hidden = false;
      fill(node, "The run in flight was not started from this dashboard or the tool server: its progress goes to " +
        "its own standard error (", el("code", {}, runStderr), "), such as the terminal it was started from, not to " +
        "this log.");
    } else if (!size) {
      node.hidden = false;
      node.textContent = "Runs started from this dashboard or the tool server write their progress here; a run " +
        "started from a terminal writes it to that terminal's standard error.";
    } else {
      node.hidden = true;
      node.textContent = "";
    }
  }

  function detailSections(d, actions) {
    const caps = d.capabilities || {};
    const lastRun = caps.last_index_run || null;
    const header = el("section", {class: "panel"},
      el("h1", {id: "repo-title"}, d.slug),
      el("div", {class: "muted mono"}, d.path),
      el("div", {class: "badges", id: "repo-badges"},
        el("span", {id: "repo-status", class: "badge " + statusKind(d.status)}, d.status),
        freshnessBadge(d.freshness, d.status),
        indexingBadge(d.indexing),
        capabilityBadges(d, caps)),
      d.status === "damaged" && d.reason ? el("p", {class: "cause", id: "repo-damage"}, d.reason) : null,
      actions);

    const published = publishedAt(d, caps);
    const run = runInFlight(d) ? d.indexing : null;
    const runPanel = el("section", {class: "panel", id: "repo-last-run"},
      el("h2", {}, "Index"),
      el("dl", {class: "facts"},
        el("dt", {}, "published"),
        el("dd", {id: "repo-published", title: published || undefined},
          published ? formatTime(published) : el("span", {class: "muted"}, "nothing published yet")),
        el("dt", {}, "commit"), el("dd", {class: "mono"}, (d.freshness && d.freshness.commit) || "–"),
        run ? [el("dt", {}, "run in flight"), el("dd", {id: "repo-run"}, badge(run.state, "info"),
          run.pid !== undefined ? " pid " + run.pid : "",
          d.status === "indexing" ? " since " + formatTime(d.lastIndexed) : "")] : null,
        lastRun ? [
          el("dt", {}, "last run"), el("dd", {}, badge(String(lastRun.outcome), statusKind(lastRun.outcome))),
          el("dt", {}, "origin"), el("dd", {}, lastRun.origin || "–"),
          el("dt", {}, "cause"), el("dd", {id: "repo-cause"}, lastRun.reason || "–"),
          el("dt", {}, "recovery"), el("dd", {}, lastRun.recovery ? el("code", {}, lastRun.recovery) : "–"),
        ] : [el("dt", {}, "last run"), el("dd", {class: "muted"}, caps.error || caps.capabilitiesReason || "no run recorded")],
        el("dt", {}, "log"), el("dd", {class: "mono"}, d.logPath || "–")));

    const storage = d.storageBytes || {};
    const storagePanel = el("section", {class: "panel"},
      el("h2", {}, "Storage"),
      el("dl", {class: "facts"},
        el("dt", {}, "SCIP snapshots"), el("dd", {}, formatBytes(storage.scip)),
        el("dt", {}, "zoekt shards"), el("dd", {}, formatBytes(storage.zoekt)),
        el("dt", {}, "vector table"), el("dd", {}, formatBytes(storage.lance)),
        el("dt", {}, "total"), el("dd", {}, formatBytes(storage.total))),
      el("h3", {}, "Snapshots"),
      (d.snapshots || []).length === 0 ? el("p", {class: "muted"}, "nothing published") :
        el("table", {id: "repo-snapshots"},
          el("thead", {}, el("tr", {}, el("th", {}, "file"), el("th", {class: "num"}, "size"), el("th", {}, "written"))),
          el("tbody", {}, (d.snapshots || []).map((s) => el("tr", {},
            el("td", {class: "mono"}, s.name, s.current ? badge("current", "ok") : null),
            el("td", {class: "num"}, formatBytes(s.bytes)),
            el("td", {}, formatTime(new Date(s.mtime * 1000).toISOString())))))));

    return [header,
      el("div", {class: "row"}, runPanel, capabilitiesPanel(caps), storagePanel),
      graphPanel(d.graph || {})];
  }

  function capabilitiesPanel(caps) {
    const panel = el("section", {class: "panel", id: "repo-capabilities"}, el("h2", {}, "Capabilities"));
    if (caps.error) return append(panel, [el("p", {class: "error-text"}, caps.error)]);
    const c = caps.capabilities;
    if (!c) return append(panel, [el("p", {class: "muted"}, caps.capabilitiesReason || "no capability report")]);
    const line = (name, block) => el("tr", {"data-capability": name},
      el("td", {}, name),
      el("td", {}, badge(block && block.available ? "available" : "unavailable", block && block.available ? "ok" : "bad")),
      el("td", {class: "muted"}, block ? [block.reason || "", block.recovery ? el("div", {}, el("code", {}, block.recovery)) : null] : ""));
    const rows = [line("navigation", c.navigation), line("search", c.search), line("semantic", c.semantic)];
    if (c.syntax) {
      // Counts are shown only when the snapshot's syntax tables were read; an unreadable snapshot
      // has none to show, whatever numbers stand in the report.
      const s = c.syntax;
      const why = (c.navigation && !c.navigation.available && c.navigation.reason) || "the published snapshot has no syntax tables";
      rows.push(el("tr", {"data-capability": "syntax"},
        el("td", {}, "syntax"),
        el("td", {}, badge(s.available ? "available" : "unavailable", s.available ? "ok" : "bad")),
        el("td", {class: "muted"}, s.available ? "parsed " + s.parsed + ", partial " + s.partial + ", failed " +
          s.failed + ", skipped " + s.skipped + ", unsupported " + s.unsupported : why)));
    }
    for (const [tool, block] of Object.entries(c.tools || {})) {
      rows.push(el("tr", {"data-capability": tool},
        el("td", {class: "mono"}, tool),
        el("td", {}, badge(block.available ? (block.providers || []).join(" + ") || "available" : "unavailable",
          block.available ? "ok" : "bad")),
        el("td", {class: "muted"}, block.reason || "", block.recovery ? el("div", {}, el("code", {}, block.recovery)) : null)));
    }
    return append(panel, [el("table", {}, el("tbody", {}, rows))]);
  }

  function graphPanel(graph) {
    const list = (labels) => labels && labels.length
      ? el("ul", {}, labels.map((label) => el("li", {class: "mono"},
        // A package no indexed repository defines has an empty repository part.
        label.startsWith(":") ? [badge("external", ""), label.slice(1)] : label)))
      : el("p", {class: "muted"}, "none");
    return el("section", {class: "panel", id: "repo-graph"},
      el("h2", {}, "Package dependencies ", el("a", {href: "#/graph"}, "(whole graph)")),
      el("div", {class: "row"},
        el("div", {class: "grow"}, el("h3", {}, "depends on"), list(graph.dependsOn)),
        el("div", {class: "grow"}, el("h3", {}, "depended on by"), list(graph.dependedOnBy))));
  }

  // The repository's actions: {node, showFeedback}; showFeedback draws the slug's feedback anew.
  function actionBar(d, reload) {
    const result = el("div", {id: "action-result"});
    const showFeedback = () => {
      const note = feedback.get(d.slug);
      fill(result, note ? el("span", {class: "feedback " + note.kind}, note.text) : "");
    };
    const say = (text, kind, until) => {
      feedback.set(d.slug, {text, kind, until});
      showFeedback();
    };
    const semanticBox = el("input", {type: "checkbox", id: "reindex-semantic", checked: Boolean(d.semanticIndexedAt)});
    const reindex = el("button", {class: "primary", id: "reindex-button", onclick: async () => {
      reindex.disabled = true;
      const answer = await api("POST", repoApi(d.slug, "reindex"), {semantic: semanticBox.checked});
      reindex.disabled = false;
      if (answer.status === 202) {
        say("index run started (pid " + answer.data.pid + ")", "info", "run");
      } else if (answer.status === 409) {
        const pid = answer.data.pid !== null && answer.data.pid !== undefined ? ", pid " + answer.data.pid : "";
        say("a run is already in flight (" + answer.data.state + pid + ")", "info", "run");
      } else {
        say(errorOf(answer), "error", "view");
      }
      await reload();
    }}, "Reindex");

    const confirmInput = el("input", {type: "text", id: "forget-confirm", placeholder: d.slug, autocomplete: "off"});
    const forgetNow = el("button", {class: "danger armed", id: "forget-submit", disabled: true, onclick: async () => {
      forgetNow.disabled = true;
      await quietView();
      const answer = await api("POST", repoApi(d.slug, "forget"), {confirm: confirmInput.value});
      if (answer.ok) {
        feedback.delete(d.slug);
        showBanner(answer.data.message, "ok", "#/");
        location.hash = "#/";
        return;
      }
      // Still there: the view again, live, with the reason; a run holding the repository is a
      // state that ends, and its message goes with it.
      feedback.set(d.slug, {text: errorOf(answer), kind: "error", until: answer.status === 409 ? "run" : "view"});
      await route();
    }}, "Forget for good");
    confirmInput.addEventListener("input", () => {
      forgetNow.disabled = confirmInput.value !== d.slug;
    });
    const confirmBox = el("div", {class: "confirm", hidden: true},
      el("p", {}, "Forgetting removes the snapshots, search shards, vector table and registration of ",
        el("b", {}, d.slug), ". The working tree is not touched. Type the slug to confirm:"),
      el("div", {class: "inline"}, confirmInput, " ", forgetNow));
    const forget = el("button", {class: "danger", id: "forget-button", onclick: () => {
      confirmBox.hidden = !confirmBox.hidden;
      if (!confirmBox.hidden) confirmInput.focus();
    }}, "Forget…");

    const node = el("div", {class: "actions"},
      el("div", {class: "inline"}, reindex, " ", el("label", {class: "check"}, semanticBox, "semantic"), " ",
        forget, " ",
        el("a", {href: hashFor("/tools", {repo: d.slug})}, "tools"), " · ",
        el("a", {href: hashFor("/search", {repo: d.slug})}, "search")),
      confirmBox, result);
    return {node, showFeedback};
  }

  // ---------------------------------------------------------------------------------------------
  // Source view

  // The lines shown at once; one more is asked for, to know whether the file goes on.
  const SOURCE_WINDOW = 201;

  async function renderSource(params) {
    const mine = generation;
    const slug = params.slug;
    const path = params.query.get("p") || "";
    const line = Math.max(1, parseInt(params.query.get("line") || "1", 10) || 1);
    const from = parseInt(params.query.get("from") || "", 10);
    const start = from >= 1 ? from : Math.max(1, line - 30);
    const end = start + SOURCE_WINDOW - 1;
    const title = el("h2", {}, el("a", {href: repoHash(slug)}, slug), " / ", el("span", {class: "mono", id: "source-path"}, path),
      el("span", {class: "muted"}, " line " + line));
    const body = el("div", {class: "source", id: "source-view"}, el("p", {class: "muted"}, "Loading…"));
    const nav = el("div", {class: "inline source-nav", id: "source-nav"});
    const note = el("p", {class: "muted", id: "source-note"});
    fill(view, el("section", {class: "panel"}, title, nav, body, note));

    const answer = await api("GET", repoApi(slug, "file") + "?" +
      new URLSearchParams({p: path, start: String(start), end: String(end + 1)}).toString());
    if (!alive(mine)) return;
    if (!answer.ok) {
      fill(body, el("p", {class: "error-text"}, errorOf(answer)));
      return;
    }
    const data = answer.data;
    let lines = data.lines || [];
    // The next part: where the answer was cut, else after the window when the file goes on.
    let next = null;
    if (data.truncated && typeof data.nextStart === "number") {
      next = data.nextStart;
    } else if (lines.length > SOURCE_WINDOW) {
      lines = lines.slice(0, SOURCE_WINDOW);
      next = start + SOURCE_WINDOW;
    }
    const jump = (target) => hashFor("/source/" + encodeURIComponent(slug), {p: path, line: line, from: target});
    fill(nav,
      start > 1 ? el("a", {href: jump(Math.max(1, start - SOURCE_WINDOW)), id: "source-earlier"}, "↑ earlier lines") : null,
      next !== null ? el("a", {href: jump(next), id: "source-later"}, data.truncated ? "↓ next part" : "↓ later lines") : null);
    if (data.truncated) {
      note.textContent = data.lastLineCut
        ? "Line " + start + " is longer than one answer holds: it is shown cut."
        : "This part ends at line " + (next - 1) + ": an answer holds at most 1 MiB of lines.";
    }
    if (lines.length === 0) {
      fill(body, el("p", {class: "muted"}, "no lines here"));
      return;
    }
    const first = Math.max(data.start, 1);
    const rows = lines.map((text, i) => {
      const number = first + i;
      return el("tr", {class: number === line ? "hit" : undefined, "data-line": number, id: "L" + number},
        el("td", {class: "ln"}, number), el("td", {}, text));
    });
    fill(body, el("table", {}, el("tbody", {}, rows)));
    const hit = body.querySelector("tr.hit");
    if (hit) hit.scrollIntoView({block: "center"});
  }

  // ---------------------------------------------------------------------------------------------
  // Dependency graph (SVG)

  const NODE_W = 190;
  const NODE_H = 22;
  const COL_GAP = 90;
  const ROW_GAP = 8;

  // Repository colours: a colour-blind-safe palette, each colour dark enough to read against white,
  // handed out in the order of the repositories' names; packages no indexed repository defines are
  // grey, so that they never look like one of the repositories.
  const PALETTE = [
    {stroke: "#0072b2", fill: "#dcebf5"},
    {stroke: "#d55e00", fill: "#f9e4d6"},
    {stroke: "#007a5a", fill: "#d9efe8"},
    {stroke: "#b0407f", fill: "#f4e0ec"},
    {stroke: "#8a6d00", fill: "#f3ecd2"},
  ];
  const EXTERNAL_COLOUR = {stroke: "#5f6670", fill: "#eef0f3", swatch: "#5f6670"};

  function colourTable(labels) {
    const table = new Map();
    [...new Set(labels)].filter((label) => label !== "external").sort().forEach((label, i) => {
      const colour = PALETTE[i % PALETTE.length];
      table.set(label, {stroke: colour.stroke, fill: colour.fill, swatch: colour.stroke});
    });
    return (label) => table.get(label) || EXTERNAL_COLOUR;
  }

  // Columns by longest dependency chain: dependents on the left, their dependencies to the right.
  function layoutGraph(nodes, edges) {
    const depth = new Map(nodes.map((n) => [n.id, 0]));
    const cap = Math.min(nodes.length, 12);
    for (let round = 0; round < nodes.length; round += 1) {
      let changed = false;
      for (const e of edges) {
        const next = Math.min(depth.get(e.from) + 1, cap);
        if (next > depth.get(e.to)) {
          depth.set(e.to, next);
          changed = true;
        }
      }
      if (!changed) break;
    }
    const columns = new Map();
    for (const n of nodes) {
      const d = depth.get(n.id);
      if (!columns.has(d)) columns.set(d, []);
      columns.get(d).push(n);
    }
    const position = new Map();
    let height = 0;
    const order = [...columns.keys()].sort((a, b) => a - b);
    order.forEach((d, ci) => {
      const column = columns.get(d).sort((a, b) =>
        String(a.repo).localeCompare(String(b.repo)) || String(a.name).localeCompare(String(b.name)));
      column.forEach((n, ri) => {
        position.set(n.id, {x: 20 + ci * (NODE_W + COL_GAP), y: 20 + ri * (NODE_H + ROW_GAP)});
      });
      height = Math.max(height, 40 + column.length * (NODE_H + ROW_GAP));
    });
    return {position, width: 40 + order.length * (NODE_W + COL_GAP) - COL_GAP, height};
  }

  // Packages that no indexed repository defines (third-party dependencies) carry an empty repo.
  function repoLabel(repo) {
    return repo === "" || repo === null || repo === undefined ? "external" : String(repo);
  }

  function clip(text, max) {
    const chars = [...String(text)];
    return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : chars.join("");
  }

  async function renderGraph(params) {
    const mine = generation;
    const focus = params.query.get("repo") || "";
    const holder = el("div", {class: "graph-wrap", id: "graph-view"}, el("p", {class: "muted"}, "Loading…"));
    const legend = el("div", {class: "legend"});
    const summary = el("span", {class: "muted"});
    const picker = el("select", {id: "graph-repo", onchange: () => {
      location.hash = hashFor("/graph", {repo: picker.value});
    }}, el("option", {value: ""}, "every repository"));
    fill(view, el("section", {class: "panel"},
      el("h2", {}, "Package dependency graph ", summary),
      el("div", {class: "inline spaced"}, "show ", picker),
      legend, holder));

    const [answer, list] = await Promise.all([api("GET", "/api/graph"), api("GET", "/api/repos")]);
    if (!alive(mine)) return;
    if (!answer.ok) {
      fill(holder, el("p", {class: "error-text"}, errorOf(answer)));
      return;
    }
    const allNodes = answer.data.nodes || [];
    const byId = new Map(allNodes.map((n) => [n.id, n]));
    const allEdges = (answer.data.edges || []).filter((e) => byId.has(e.from) && byId.has(e.to));
    // Every registered repository, also one that owns no package yet, and any other repository
    // the graph names.
    const registered = list.ok ? (list.data.repos || []).map((r) => String(r.slug)) : [];
    const repos = [...new Set([...registered, ...allNodes.map((n) => String(n.repo))])].filter((r) => r !== "").sort();
    for (const repo of repos) picker.appendChild(el("option", {value: repo, selected: repo === focus}, repo));

    let nodes = allNodes;
    let edges = allEdges;
    if (focus) {
      const own = new Set(allNodes.filter((n) => String(n.repo) === focus).map((n) => n.id));
      edges = allEdges.filter((e) => own.has(e.from) || own.has(e.to));
      const keep = new Set(own);
      for (const e of edges) { keep.add(e.from); keep.add(e.to); }
      nodes = allNodes.filter((n) => keep.has(n.id));
    }
    summary.textContent = "(" + nodes.length + " packages, " + edges.length + " edges)";
    // Colours follow the whole graph, so that a repository keeps its colour when another is chosen.
    const repoColour = colourTable(allNodes.map((n) => repoLabel(n.repo)));
    fill(legend, ...[...new Set(nodes.map((n) => repoLabel(n.repo)))].sort().map((label) =>
      el("span", {style: {"--swatch": repoColour(label).swatch}, "data-repo": label}, label)));
    if (nodes.length === 0) {
      fill(holder, el("p", {class: "muted padded", id: "graph-empty"}, focus
        ? "No packages recorded for " + focus + ": its packages come from SCIP data, which it has not published."
        : "No packages recorded yet: the graph fills when repositories with SCIP data are indexed."));
      return;
    }

    const {position, width, height} = layoutGraph(nodes, edges);
    const svg = el("svg", {class: "graph", width: width, height: height, viewBox: "0 0 " + width + " " + height,
      role: "img", "aria-label": "package dependency graph"});
    svg.appendChild(el("defs", {}, el("marker", {id: "arrow", viewBox: "0 0 10 10", refX: 10, refY: 5,
      markerWidth: 7, markerHeight: 7, orient: "auto-start-reverse"}, el("path", {d: "M0,0 L10,5 L0,10 z", fill: "#9aa6b5"}))));
    const edgeLayer = el("g", {class: "edges"});
    for (const e of edges) {
      const a = position.get(e.from);
      const b = position.get(e.to);
      const x1 = a.x + NODE_W;
      const y1 = a.y + NODE_H / 2;
      const x2 = b.x;
      const y2 = b.y + NODE_H / 2;
      const bend = Math.max(40, Math.abs(x2 - x1) / 2);
      const d = x2 > x1
        ? "M" + x1 + "," + y1 + " C" + (x1 + bend) + "," + y1 + " " + (x2 - bend) + "," + y2 + " " + x2 + "," + y2
        : "M" + x1 + "," + y1 + " C" + (x1 + 60) + "," + (y1 - 40) + " " + (x2 - 60) + "," + (y2 - 40) + " " + x2 + "," + y2;
      edgeLayer.appendChild(el("path", {class: "edge", d: d, "marker-end": "url(#arrow)"},
        el("title", {}, byId.get(e.from).name + " → " + byId.get(e.to).name)));
    }
    svg.appendChild(edgeLayer);
    const nodeLayer = el("g", {class: "nodes"});
    for (const n of nodes) {
      const p = position.get(n.id);
      const colour = repoColour(repoLabel(n.repo));
      const label = repoLabel(n.repo) + " " + String(n.name);
      const group = el("g", {transform: "translate(" + p.x + "," + p.y + ")", "data-id": n.id,
        class: n.repo ? "node linked" : "node",
        onclick: () => { if (n.repo) location.hash = hashFor("/graph", {repo: String(n.repo)}); }},
        el("title", {}, label),
        el("rect", {width: NODE_W, height: NODE_H, rx: 4, fill: colour.fill, stroke: colour.stroke}),
        el("text", {x: 7, y: 15}, clip(n.name, 28)));
      nodeLayer.appendChild(group);
    }
    svg.appendChild(nodeLayer);
    fill(holder, svg);
  }

  // ---------------------------------------------------------------------------------------------
  // Combined search

  async function renderSearch(params) {
    const mine = generation;
    const q = params.query.get("q") || "";
    const repo = params.query.get("repo") || "";
    const input = el("input", {type: "search", class: "wide", id: "search-q", value: q, placeholder: "what are you looking for?"});
    const picker = el("select", {id: "search-repo"}, el("option", {value: ""}, "every repository (lexical only)"));
    const form = el("form", {class: "inline", id: "search-form", onsubmit: (event) => {
      event.preventDefault();
      const next = hashFor("/search", {q: input.value.trim(), repo: picker.value});
      if (location.hash === next) route();
      else location.hash = next;
    }}, input, picker, el("button", {type: "submit", class: "primary"}, "Search"));
    const status = el("div", {class: "muted", id: "search-status"});
    const columns = el("div", {class: "results", id: "search-results"});
    fill(view, el("section", {class: "panel"}, el("h2", {}, "Search"), form, status), columns);

    const list = await api("GET", "/api/repos");
    if (!alive(mine)) return;
    if (list.ok) {
      for (const r of list.data.repos || []) picker.appendChild(el("option", {value: r.slug, selected: r.slug === repo}, r.slug));
    }
    if (!q.trim()) {
      input.focus();
      return;
    }
    status.textContent = "Searching…";
    const query = new URLSearchParams({q: q});
    if (repo) query.set("repo", repo);
    const answer = await api("GET", "/api/search?" + query.toString());
    if (!alive(mine)) return;
    if (!answer.ok) {
      status.textContent = "";
      fill(columns, el("p", {class: "error-text"}, errorOf(answer)));
      return;
    }
    const a = answer.data;
    status.textContent = "“" + a.query + "”" + (a.scoped ? " in " + a.repo : " in every repository") +
      " — " + a.elapsedMs + " ms";
    fill(columns, lexicalColumn(a), semanticColumn(a), symbolColumn(a));
  }

  function column(id, title, count, ...content) {
    return el("section", {class: "panel", id: id}, el("h2", {}, title, " ", el("span", {class: "muted"}, count)), content);
  }

  function lexicalColumn(a) {
    if (a.lexicalError) return column("search-lexical", "Lexical", "", el("p", {class: "error-text"}, a.lexicalError));
    const lex = a.lexical || {hits: [], total: 0, truncated: false};
    const count = "(" + lex.hits.length + (lex.truncated ? " of " + lex.total : "") + ")";
    return column("search-lexical", "Lexical", count,
      lex.hits.length === 0 ? el("p", {class: "muted"}, "no matching line") : null,
      lex.hits.map((h) => h.fileNameMatch
        ? el("div", {class: "hit lexical-hit"},
          el("a", {class: "where", href: sourceHash(h.repo, h.path, 1)}, h.repo + "/" + h.path),
          el("div", {class: "muted"}, "the file's name matches"))
        : el("div", {class: "hit lexical-hit"},
          el("a", {class: "where", href: sourceHash(h.repo, h.path, h.lineNumber)}, h.repo + "/" + h.path + ":" + h.lineNumber),
          el("div", {class: "text"}, h.lineText))));
  }

  function semanticColumn(a) {
    if (!a.scoped) return column("search-semantic", "Semantic", "", el("p", {class: "muted"}, "choose a repository to search by meaning"));
    if (a.semanticError) return column("search-semantic", "Semantic", "", el("p", {class: "error-text"}, a.semanticError));
    const s = a.semantic || {results: [], total: 0};
    return column("search-semantic", "Semantic", "(" + s.total + ")",
      // A warning about the model (no known query prefix, say) does not make the results wrong.
      s.warning ? el("p", {class: "warning-text", id: "semantic-warning"}, "warning: " + s.warning) : null,
      s.results.length === 0 ? el("p", {class: "muted"}, "no result") : null,
      s.results.map((r) => el("div", {class: "hit semantic-hit"},
        el("a", {class: "where", href: sourceHash(r.repo, r.filePath, r.startLine)},
          r.filePath + ":" + r.startLine + "–" + r.endLine),
        " ", r.symbolName ? el("code", {}, r.symbolName) : null,
        el("div", {}, (r.sources || []).map((src) => badge(src, "info")),
          el("span", {class: "muted"}, "score " + Number(r.score).toFixed(4))),
        el("div", {class: "text"}, r.content))));
  }

  function symbolColumn(a) {
    if (!a.scoped) return column("search-symbols", "Symbols", "", el("p", {class: "muted"}, "choose a repository to search its symbols"));
    if (a.symbolsError) return column("search-symbols", "Symbols", "", el("p", {class: "error-text"}, a.symbolsError));
    if (a.symbols === null || a.symbols === undefined) {
      return column("search-symbols", "Symbols", "", el("p", {class: "muted", id: "symbols-reason"},
        a.symbolsReason || "no SCIP symbols to search"));
    }
    return column("search-symbols", "Symbols", "(" + a.symbols.length + ")",
      a.symbols.length === 0 ? el("p", {class: "muted"}, "no symbol") : null,
      a.symbols.map((s) => el("div", {class: "hit symbol-hit"},
        el("code", {}, s.name), " ", badge(s.kind, "info"),
        el("div", {}, el("a", {class: "where", href: sourceHash(a.repo, s.path, s.startLine)},
          s.path + ":" + s.startLine + "–" + s.endLine)))));
  }

  // ---------------------------------------------------------------------------------------------
  // Tool runner

  async function renderTools(params) {
    const mine = generation;
    const chosen = params.name || "";
    const prefillRepo = params.query.get("repo") || store.get("tavrin.repo") || "";
    const list = el("nav", {class: "tool-list panel", id: "tool-list"}, el("p", {class: "muted"}, "Loading…"));
    const pane = el("section", {class: "panel", id: "tool-pane"}, el("p", {class: "muted"}, "Choose a tool."));
    fill(view, el("div", {class: "tools"}, list, pane));

    const answer = await api("GET", "/api/tools");
    if (!alive(mine)) return;
    if (!answer.ok) {
      fill(list, el("p", {class: "error-text"}, errorOf(answer)));
      return;
    }
    const tools = answer.data.tools || [];
    const query = prefillRepo ? {repo: prefillRepo} : {};
    fill(list, el("h2", {}, "Tools"), ...tools.map((t) =>
      el("a", {href: hashFor("/tools/" + encodeURIComponent(t.name), query), class: t.name === chosen ? "active" : undefined,
        "data-tool": t.name}, t.name)));
    const tool = tools.find((t) => t.name === chosen);
    if (tool) fill(pane, ...toolForm(tool, prefillRepo));
  }

  function toolForm(tool, prefillRepo) {
    const fields = [];
    const rows = tool.params.map((p) => {
      let input;
      if (p.type === "bool") {
        input = el("input", {type: "checkbox", checked: p.default === true});
        fields.push(() => [p.name, input.checked]);
      } else if (p.type === "bool | None") {
        input = el("select", {},
          el("option", {value: ""}, "null (default)"),
          el("option", {value: "true"}, "true"),
          el("option", {value: "false"}, "false"));
        fields.push(() => input.value === "" ? null : [p.name, input.value === "true"]);
      } else if (p.type === "int") {
        input = el("input", {type: "number", step: "1", value: p.default === null ? "" : String(p.default)});
        fields.push(() => input.value === "" ? null : [p.name, parseInt(input.value, 10)]);
      } else {
        const value = (p.name === "repo" && prefillRepo) ? prefillRepo : "";
        input = el("input", {type: "text", class: "wide", value: value,
          placeholder: p.required ? "required" : "optional (null)"});
        // An empty optional text is left out (its default applies); an empty required one is
        // refused before anything is sent.
        fields.push(() => input.value === "" ? (p.required ? {missing: p.name, input} : null) : [p.name, input.value]);
      }
      input.setAttribute("name", p.name);
      input.setAttribute("data-param", p.name);
      return el("label", {class: "param"},
        el("span", {}, el("span", {class: "name"}, p.name), p.required ? " *" : "",
          // The default is a JSON value: shown as data.
          el("div", {class: "type"}, p.type,
            p.required ? null : [", default ", el("code", {}, JSON.stringify(p.default))])),
        input);
    });
    const output = el("div", {id: "tool-output"});
    const run = el("button", {type: "submit", class: "primary", id: "tool-run"}, "Run");
    const form = el("form", {id: "tool-form", novalidate: true, onsubmit: async (event) => {
      event.preventDefault();
      const body = {};
      const missing = [];
      for (const field of fields) {
        const pair = field();
        if (pair && pair.missing) {
          missing.push(pair.missing);
          pair.input.classList.add("invalid");
        } else if (pair) {
          body[pair[0]] = pair[1];
        }
      }
      for (const input of form.querySelectorAll("input.invalid")) {
        if (input.value !== "") input.classList.remove("invalid");
      }
      if (missing.length) {
        fill(output, el("p", {class: "error-text", id: "tool-missing"},
          (missing.length === 1 ? missing[0] + " is required" : missing.join(", ") + " are required") + ": nothing was sent"));
        return;
      }
      if (typeof body.repo === "string" && body.repo) store.set("tavrin.repo", body.repo);
      run.disabled = true;
      fill(output, el("p", {class: "muted"}, "Running…"));
      const answer = await api("POST", "/api/tools/" + encodeURIComponent(tool.name) + "/invoke", body);
      run.disabled = false;
      if (!answer.ok) {
        fill(output, el("p", {class: "error-text"}, "HTTP " + answer.status + ": " + errorOf(answer)));
        return;
      }
      // A tool reports its own failure inside its result (an object with an "error" text).
      const result = answer.data.result;
      const failed = Boolean(result && typeof result === "object" && !Array.isArray(result) && "error" in result);
      output.className = failed ? "tool-error" : "";
      fill(output,
        failed ? el("p", {class: "error-text", id: "tool-failed"}, "The tool answered with an error: " +
          (typeof result.error === "string" ? result.error : JSON.stringify(result.error))) : null,
        el("p", {class: "muted"}, "answered in " + answer.data.elapsedMs + " ms"),
        el("pre", {class: failed ? "json failed" : "json", id: "tool-result"}, JSON.stringify(result, null, 2)));
    }}, rows, run);
    return [el("h2", {class: "mono"}, tool.name),
      el("p", {class: "muted description", id: "tool-description"}, tool.description), form, output];
  }

  // ---------------------------------------------------------------------------------------------
  // Routing

  function parseHash() {
    const raw = location.hash.replace(/^#/, "") || "/";
    const cut = raw.indexOf("?");
    const path = cut < 0 ? raw : raw.slice(0, cut);
    const query = new URLSearchParams(cut < 0 ? "" : raw.slice(cut + 1));
    const parts = path.split("/").filter((p) => p !== "").map((p) => {
      try { return decodeURIComponent(p); } catch (err) { return p; }
    });
    return {parts, query};
  }

  async function route() {
    endView();
    const {parts, query} = parseHash();
    const section = parts[0] || "repos";
    // Feedback that belongs to a view goes when another view is shown.
    if (bannerRoute !== null && bannerRoute !== currentRoute()) clearBanner();
    const shownSlug = section === "repo" ? parts[1] : null;
    for (const [slug, note] of feedback) {
      if (note.until === "view" && slug !== shownSlug) feedback.delete(slug);
    }
    for (const link of document.querySelectorAll("[data-nav]")) {
      const owner = link.getAttribute("data-nav");
      link.classList.toggle("active", owner === section || (owner === "repos" && (section === "repo" || section === "source")));
    }
    loadOverview();
    try {
      if (section === "repo" && parts.length >= 2) await renderRepo({slug: parts[1], query});
      else if (section === "source" && parts.length >= 2) await renderSource({slug: parts[1], query});
      else if (section === "graph") await renderGraph({query});
      else if (section === "search") await renderSearch({query});
      else if (section === "tools") await renderTools({name: parts[1], query});
      else await renderRepos({query});
    } catch (err) {
      showBanner("page error: " + err.message, "error");
    }
  }

  window.addEventListener("hashchange", () => route());
  route();
})();
