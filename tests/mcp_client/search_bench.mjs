// Latency of searchCode through the official MCP client next to the same search sent straight to
// the zoekt web server, for bench/search_overhead. Prints one JSON object on standard output.
//
//   node search_bench.mjs PLAN.json
//
// PLAN: {"command": "/path/to/tavrin-mcp", "env": {...}, "repo": SLUG, "zoektUrl": "http://...",
//        "queries": [{"query": Q, "scoped": "r:^slug$ (Q)"}, ...], "rounds": N, "warmup": W}
// Each round times one MCP call and one direct request per query, alternating which goes first.
// Output: {"queries": [{"query", "hits", "mcpMs": [...], "directMs": [...]}, ...]} or {"error": ...}.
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
const client = new Client({ name: 'tavrin-search-bench', version: '1.0.0' });

async function viaMcp(query) {
  const result = await client.callTool({ name: 'searchCode', arguments: { query, repo: plan.repo } });
  // A client that reads structured results takes the structured copy; the text copy is for
  // clients that do not.
  const answer = result.structuredContent ?? JSON.parse(result.content[0].text);
  if (answer.error) throw new Error(answer.error);
  return answer.returned;
}

// The request the server sends for the same search, answered and parsed.
async function direct(scoped) {
  const response = await fetch(`${plan.zoektUrl}/api/search`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ Q: scoped, Opts: { MaxDocDisplayCount: 50, MaxMatchDisplayCount: 200 } }),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(JSON.stringify(answer));
  return answer.Result?.Files?.length ?? 0;
}

async function timed(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

const output = { queries: [] };
try {
  await client.connect(transport);
  for (const q of plan.queries) {
    // The first search may start the web server, which keeps loading shards for a moment after it
    // answers healthy: the hit count is taken after the warm-up.
    const entry = { query: q.query, hits: 0, mcpMs: [], directMs: [] };
    for (let i = 0; i < (plan.warmup ?? 20); i += 1) {
      entry.hits = await viaMcp(q.query);
      await direct(q.scoped);
    }
    for (let i = 0; i < plan.rounds; i += 1) {
      if (i % 2 === 0) {
        entry.mcpMs.push(await timed(() => viaMcp(q.query)));
        entry.directMs.push(await timed(() => direct(q.scoped)));
      } else {
        entry.directMs.push(await timed(() => direct(q.scoped)));
        entry.mcpMs.push(await timed(() => viaMcp(q.query)));
      }
    }
    output.queries.push(entry);
  }
} catch (e) {
  output.error = String(e?.message ?? e);
} finally {
  await client.close().catch(() => {});
  output.stderr = stderr;
  process.stdout.write(JSON.stringify(output) + '\n');
}
