// The official MCP client (@modelcontextprotocol/sdk) driving each server over stdio, one session
// of each server per turn, the servers taken in turn: spawn to the initialize answer, tools/list,
// SELECT 1 (median of the calls), LIMIT 100 and LIMIT 10000 of bench_mcp, a syntax error, idle and
// peak resident set, time to exit once stdin closes (killed after 2 s). Then SELECT 1 over HTTP
// (POST /mcp) against DBHub's HTTP mode and our desktop server where it runs.
//
//   node mcp_servers.mjs CONFIG.json     prints one JSON object: server -> measure -> [figures]
//
// CONFIG: {"turns", "select1Calls", "bigLimit", "servers": [{"name", "command", "args", "env",
// "tool", "sqlArg", "extra", "connect"}], "http": [...]}. A server without the query tool, or
// whose first SELECT 1 is an error result, gets {"missing": "..."} instead of the query rows.
// The rows each answer held go beside the times ("select1Rows", "limit100Rows", "limitBigRows").
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => performance.now();

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]) / 1024;
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

async function call(client, server, sql) {
  const args = { ...(server.extra ?? {}), [server.sqlArg]: sql };
  return client.callTool({ name: server.tool, arguments: args }, undefined, { timeout: 120000 });
}

function text(result) {
  return (result.content ?? []).map((c) => c.text ?? '').join('');
}

// The rows an answer holds: the longest array anywhere in its JSON text (each server wraps its
// rows its own way); -1 when the text is no JSON.
function rowCount(result) {
  let value;
  try {
    value = JSON.parse(text(result));
  } catch {
    return -1;
  }
  const longest = (v) => {
    if (Array.isArray(v)) return Math.max(v.length, ...v.map(longest));
    if (v && typeof v === 'object') return Math.max(0, ...Object.values(v).map(longest));
    return 0;
  };
  return longest(value);
}

async function stdioSession(server, out) {
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env: server.env, stderr: 'ignore' });
  const client = new Client({ name: 'vellumdock-bench', version: '1.0.0' }, { capabilities: {} });
  client.onerror = () => {};
  const started = now();
  await client.connect(transport);
  out.start.push(now() - started);
  const pid = transport.pid;
  let t = now();
  const tools = await client.listTools();
  out.list.push(now() - t);
  out.idle.push(memory(pid).rss);
  const names = tools.tools.map((x) => x.name);
  if (!names.includes(server.tool)) {
    out.missing = `no ${server.tool} tool`;
  } else if (!out.missing) {
    if (server.connect) await client.callTool({ name: server.connect.tool, arguments: server.connect.arguments });
    const first = await call(client, server, 'SELECT 1');
    if (first.isError) out.missing = `${server.tool} answers "${text(first).slice(0, 120)}"`;
    else out.select1Rows = rowCount(first);
  }
  if (!out.missing) {
    const ones = [];
    for (let i = 0; i < config.select1Calls; ++i) {
      t = now();
      const r = await call(client, server, 'SELECT 1');
      ones.push(now() - t);
      if (r.isError) throw new Error(`${server.name}: SELECT 1 failed: ${text(r)}`);
    }
    out.select1.push(median(ones));
    for (const [key, limit] of [['limit100', 100], ['limitBig', config.bigLimit]]) {
      t = now();
      const r = await call(client, server, `SELECT * FROM bench_mcp ORDER BY id LIMIT ${limit}`);
      out[key].push(now() - t);
      if (r.isError) throw new Error(`${server.name}: LIMIT ${limit} failed: ${text(r)}`);
      out[key + 'Bytes'] = text(r).length;
      out[key + 'Rows'] = rowCount(r);
    }
    // a tool error result or a JSON-RPC error, whichever the server sends
    t = now();
    const bad = await call(client, server, 'SELEC 1 FROM').catch((e) => ({ isError: true, content: [{ text: String(e) }] }));
    out.syntax.push(now() - t);
    out.syntaxIsError = bad.isError === true;
  }
  out.peak.push(memory(pid).peak);
  const proc = transport._process;
  const exited = new Promise((resolve) => proc.once('exit', () => resolve(true)));
  const closing = now();
  proc.stdin.end();
  const gone = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve(false), 2000))]);
  out.exit.push(now() - closing);
  if (!gone) {
    out.killed = true;
    proc.kill('SIGKILL');
    await exited;
  }
  await client.close().catch(() => {});
}

async function waitForPort(url, deadline) {
  while (now() < deadline) {
    try {
      await fetch(url, { method: 'GET' });
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
  throw new Error(`nothing answers at ${url}`);
}

async function httpSession(server, out) {
  let child = null;
  if (server.command) {
    child = spawn(server.command, server.args, { env: server.env, stdio: ['ignore', 'ignore', 'ignore'] });
    await waitForPort(server.url, now() + 20000);
  }
  try {
    const transport = new StreamableHTTPClientTransport(new URL(server.url));
    const client = new Client({ name: 'vellumdock-bench', version: '1.0.0' }, { capabilities: {} });
    client.onerror = () => {};
    await client.connect(transport);
    const tools = await client.listTools();
    if (!tools.tools.some((x) => x.name === server.tool)) {
      out.missing = `no ${server.tool} tool`;
    } else {
      if (server.connect) await client.callTool({ name: server.connect.tool, arguments: server.connect.arguments });
      const first = await call(client, server, 'SELECT 1');
      if (first.isError) out.missing = `${server.tool} answers "${text(first).slice(0, 120)}"`;
      else out.select1Rows = rowCount(first);
    }
    if (!out.missing) {
      const ones = [];
      for (let i = 0; i < config.select1Calls; ++i) {
        const t = now();
        const r = await call(client, server, 'SELECT 1');
        ones.push(now() - t);
        if (r.isError) throw new Error(`${server.name}: SELECT 1 failed: ${text(r)}`);
      }
      out.select1.push(median(ones));
    }
    await client.close().catch(() => {});
  } finally {
    if (child) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
  }
}

const fresh = () => ({ start: [], list: [], select1: [], limit100: [], limitBig: [], syntax: [], idle: [], peak: [], exit: [] });
const results = {};
for (const s of [...config.servers, ...config.http]) results[s.name] = fresh();
for (let turn = 0; turn < config.turns; ++turn) {
  for (const s of config.servers) {
    await stdioSession(s, results[s.name]);
  }
  for (const s of config.http) {
    if (!results[s.name].missing) await httpSession(s, results[s.name]);
  }
}
// node's own start: spawn to exit of `node -e 0`
const nodeStarts = [];
for (let i = 0; i < config.turns; ++i) {
  const t = now();
  await new Promise((resolve) => spawn(process.execPath, ['-e', '0'], { stdio: 'ignore' }).once('exit', resolve));
  nodeStarts.push(now() - t);
}
results.nodeStart = median(nodeStarts);
console.log(JSON.stringify(results));
