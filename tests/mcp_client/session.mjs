// Drives one MCP server over stdio with the official MCP TypeScript SDK client and prints what
// happened as one JSON object on standard output.
//
//   node session.mjs PLAN.json
//
// PLAN: {"command": "/path/to/tavrin-mcp", "args": [], "env": {...}, "steps": [STEP, ...]}
// STEP, each recorded in "results" in order:
//   {"op": "listTools"}                                   -> {"result": <tools/list result>}
//   {"op": "call", "name": N, "arguments": {...}}         -> {"result": <tools/call result>}
//        "argumentsJson": TEXT in place of "arguments" gives them as JSON text that JavaScript
//        parses (so that they can hold what UTF-8 cannot, such as half a surrogate pair);
//        "timeoutMs": T bounds the wait for the answer (a time-out is an error record).
//   {"op": "ping"} | {"op": "listPrompts"} | {"op": "listResources"}
//   {"op": "overlap", "calls": [CALL, ...], "pingEveryMs": 20}
//        starts the calls together and pings until all of them have answered; records each call's
//        and each ping's start and end (ms since the step began) and result.
//   {"op": "cancel", "name": N, "arguments": {...}, "afterMs": 100, "settleMs": 1000}
//        starts the call, aborts it after afterMs (the SDK sends notifications/cancelled), then
//        waits settleMs for a late answer (which the SDK would report as an unknown message id).
//   {"op": "timed", "calls": [CALL, ...]}                 -> {"latenciesMs": [...], "errors": [...]}
//        runs the calls one after another and records each round trip; results with isError
//        (or a protocol error) are listed in "errors" with their index.
//   {"op": "serverRss"}                                   -> {"pid": P, "rssKiB": <VmRSS of the server>}
//   {"op": "waitForFile", "path": P, "timeoutMs": 120000}  -> {"waitedMs": W}
//        waits until the test creates P, so that the session's next step follows the test's own
//        step however slow the machine is; a time-out is an error record.
// Failures of a step are recorded as {"error": {"code": C, "message": M}}; the session goes on.
// Besides "results", the output holds "serverVersion", "serverCapabilities", "protocolVersion"
// (from the initialize answer), "clientErrors" (what the SDK reported through onerror) and
// "stderr" (what the server wrote to its standard error).
import { existsSync, readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// Delegates to the stdio transport and keeps every message the server sent.
class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.received = [];
  }
  async start() {
    this.inner.onmessage = (message) => {
      this.received.push(message);
      this.onmessage?.(message);
    };
    this.inner.onerror = (error) => this.onerror?.(error);
    this.inner.onclose = () => this.onclose?.();
    return this.inner.start();
  }
  send(message, options) {
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
  setProtocolVersion(version) {
    this.inner.setProtocolVersion?.(version);
  }
  get pid() {
    return this.inner.pid;
  }
}

const stdio = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  env: plan.env ?? {},
  stderr: 'pipe',
});
let stderr = '';
stdio.stderr?.on('data', (chunk) => {
  stderr += chunk.toString();
});
const transport = new RecordingTransport(stdio);
const client = new Client({ name: 'tavrin-tests', version: '1.0.0' });
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error?.message ?? error));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const errorRecord = (e) => ({ error: { code: e?.code ?? null, message: String(e?.message ?? e) } });
const noTimeout = { timeout: 600000 };

async function callOnce(step, options = noTimeout) {
  const args = step.argumentsJson !== undefined ? JSON.parse(step.argumentsJson) : step.arguments ?? {};
  return client.callTool({ name: step.name, arguments: args }, undefined, options);
}

async function runStep(step) {
  switch (step.op) {
    case 'listTools':
      return { result: await client.listTools() };
    case 'call':
      return { result: await callOnce(step, step.timeoutMs ? { timeout: step.timeoutMs } : noTimeout) };
    case 'ping':
      return { result: await client.ping() };
    case 'listPrompts':
      return { result: await client.listPrompts() };
    case 'listResources':
      return { result: await client.listResources() };
    case 'overlap': {
      const t0 = performance.now();
      const now = () => performance.now() - t0;
      let pending = step.calls.length;
      const calls = step.calls.map(async (c) => {
        const start = now();
        try {
          const result = await callOnce(c);
          return { start, end: now(), result };
        } catch (e) {
          return { start, end: now(), ...errorRecord(e) };
        } finally {
          pending -= 1;
        }
      });
      const pings = [];
      await sleep(step.firstPingAfterMs ?? 10);
      while (pending > 0) {
        const start = now();
        try {
          await client.ping();
          pings.push({ start, end: now(), callsPending: pending });
        } catch (e) {
          pings.push({ start, end: now(), ...errorRecord(e) });
        }
        await sleep(step.pingEveryMs ?? 20);
      }
      return { calls: await Promise.all(calls), pings };
    }
    case 'cancel': {
      const controller = new AbortController();
      const errorsBefore = clientErrors.length;
      const call = callOnce(step, { ...noTimeout, signal: controller.signal }).then(
        (result) => ({ result }),
        (e) => errorRecord(e),
      );
      await sleep(step.afterMs ?? 100);
      controller.abort('test cancels the call');
      const outcome = await call;
      await sleep(step.settleMs ?? 1000);
      return { outcome, lateAnswers: clientErrors.slice(errorsBefore) };
    }
    case 'timed': {
      const latenciesMs = [];
      const errors = [];
      for (const [index, c] of step.calls.entries()) {
        const start = performance.now();
        try {
          const result = await callOnce(c);
          latenciesMs.push(performance.now() - start);
          if (result.isError || result.structuredContent?.error !== undefined) errors.push({ index, result });
        } catch (e) {
          latenciesMs.push(performance.now() - start);
          errors.push({ index, ...errorRecord(e) });
        }
      }
      return { latenciesMs, errors };
    }
    case 'serverRss': {
      const status = readFileSync(`/proc/${transport.pid}/status`, 'utf8');
      const match = status.match(/^VmRSS:\s+(\d+) kB/m);
      return { pid: transport.pid, rssKiB: match ? Number(match[1]) : null };
    }
    case 'waitForFile': {
      const start = performance.now();
      while (!existsSync(step.path)) {
        if (performance.now() - start > (step.timeoutMs ?? 120000)) throw new Error(`no file ${step.path}`);
        await sleep(20);
      }
      return { waitedMs: performance.now() - start };
    }
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

const output = { results: [], clientErrors };
try {
  await client.connect(transport);
  output.serverVersion = client.getServerVersion();
  output.serverCapabilities = client.getServerCapabilities();
  const init = transport.received.find((m) => m.result?.protocolVersion !== undefined);
  output.protocolVersion = init?.result?.protocolVersion ?? null;
  for (const step of plan.steps ?? []) {
    try {
      output.results.push(await runStep(step));
    } catch (e) {
      output.results.push(errorRecord(e));
    }
  }
} catch (e) {
  output.connectError = String(e?.message ?? e);
} finally {
  await client.close().catch(() => {});
  // Give the server's last words on stderr a moment to arrive.
  await sleep(50);
  output.stderr = stderr;
  process.stdout.write(JSON.stringify(output) + '\n');
}
