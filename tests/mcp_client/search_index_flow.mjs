// What an agent does to index a repository it knows only by path: indexRepo, then getIndexStatus
// polled until the repository reports indexed or its run reaches a terminal state; a second
// indexRepo while the first run is in flight; then searchCode over the new index. Prints one JSON
// object on standard output.
//
//   node search_index_flow.mjs PLAN.json
//
// PLAN: {"command": "/path/to/tavrin-mcp", "env": {...}, "path": REPO_PATH, "query": Q,
//        "pollEveryMs": 100, "timeoutMs": 120000}
// Output: {"first": <indexRepo answer>, "second": <indexRepo answer>, "polls": [<getIndexStatus
//          answer>, ...], "final": <last getIndexStatus answer>, "search": <searchCode answer>,
//          "elapsedMs": N, "stderr": <server's standard error>} or {"error": ...}.
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const transport = new StdioClientTransport({ command: plan.command, env: plan.env ?? {}, stderr: 'pipe' });
let stderr = '';
transport.stderr?.on('data', (chunk) => {
  stderr += chunk.toString();
});
const client = new Client({ name: 'tavrin-search-tests', version: '1.0.0' });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
  if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result)}`);
  return JSON.parse(result.content[0].text);
}

const output = { polls: [] };
const t0 = performance.now();
try {
  await client.connect(transport);
  output.first = await call('indexRepo', { path: plan.path });
  output.second = await call('indexRepo', { path: plan.path });
  const repo = output.first.repo;
  const deadline = t0 + (plan.timeoutMs ?? 120000);
  for (;;) {
    const status = await call('getIndexStatus', { repo });
    output.polls.push(status);
    const state = status.indexing?.state;
    if ((status.indexed && !status.indexing) || state === 'failed-at-startup' || state === 'abandoned') {
      output.final = status;
      break;
    }
    if (performance.now() > deadline) {
      output.final = status;
      output.timedOut = true;
      break;
    }
    await sleep(plan.pollEveryMs ?? 100);
  }
  output.elapsedMs = performance.now() - t0;
  output.search = await call('searchCode', { query: plan.query, repo });
} catch (e) {
  output.error = String(e?.message ?? e);
} finally {
  await client.close().catch(() => {});
  await sleep(50);
  output.stderr = stderr;
  process.stdout.write(JSON.stringify(output) + '\n');
}
