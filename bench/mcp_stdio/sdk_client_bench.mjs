// The official MCP client's view of `vellumdock --mcp`: spawn to the initialize answer, idle
// resident memory, how long the process takes to end once its input closes, and a read
// execute_query of SELECT 1 on the test PostgreSQL beside a ping (the client's own floor), when
// VELLUMDOCK_TEST_ENV_FILE names the test servers' settings.
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, sdkDir] = process.argv.slice(2);
const require = createRequire(join(sdkDir, 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const startups = [];
const rss = [];
const exits = [];
for (let round = 0; round < 20; ++round) {
  const root = mkdtempSync(join(tmpdir(), 'vd-mcp-bench-'));
  const env = { PATH: '/usr/bin:/bin', HOME: root, VELLUMDOCK_DATA_DIR: join(root, 'data') };
  const transport = new StdioClientTransport({ command: bin, args: ['--mcp'], env, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: {} });
  client.onerror = () => {};
  const started = performance.now();
  await client.connect(transport);
  startups.push(performance.now() - started);
  await client.ping();
  const status = readFileSync(`/proc/${transport.pid}/status`, 'utf8');
  rss.push(Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024);
  const proc = transport._process;
  const closed = new Promise((resolve) => proc.once('exit', resolve));
  const closing = performance.now();
  proc.stdin.end();
  await closed;
  exits.push(performance.now() - closing);
  await client.close();
}
console.log(`spawn to initialize answer: median ${median(startups).toFixed(1)} ms (target 20 ms)`);
console.log(`idle RSS: median ${median(rss).toFixed(1)} MB (target 30 MB)`);
console.log(`exit after stdin closes: median ${median(exits).toFixed(1)} ms (target 50 ms)`);

// SELECT 1 on the test PostgreSQL (a read connection) against this client's own floor, a ping,
// in one session, the two taken in turn. Without the servers' settings the row is skipped.
const envFile = process.env.VELLUMDOCK_TEST_ENV_FILE;
if (!envFile) {
  console.log('SELECT 1 round trip: skipped (no VELLUMDOCK_TEST_ENV_FILE)');
} else {
  const settings = Object.fromEntries(
    readFileSync(envFile, 'utf8').split('\n').map((l) => /^(\w+)='(.*)'$/.exec(l)).filter(Boolean).map((m) => [m[1], m[2]]));
  const root = mkdtempSync(join(tmpdir(), 'vd-mcp-bench-'));
  const data = join(root, 'data');
  mkdirSync(data);
  writeFileSync(join(data, 'connections.json'), JSON.stringify({ version: 3, connections: [{
    id: 'pg', name: 'bench', host: settings.VELLUMDOCK_TEST_PG_HOST, port: Number(settings.VELLUMDOCK_TEST_PG_PORT),
    database: settings.VELLUMDOCK_TEST_PG_DATABASE, user: settings.VELLUMDOCK_TEST_PG_USER, sslMode: null,
    password: settings.VELLUMDOCK_TEST_PG_PASSWORD, passwordStorage: { kind: 'plaintext' }, driver: 'postgres' }] }));
  const env = { PATH: '/usr/bin:/bin', HOME: root, VELLUMDOCK_DATA_DIR: data };
  const transport = new StdioClientTransport({ command: bin, args: ['--mcp'], env, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: {} });
  client.onerror = () => {};
  await client.connect(transport);
  await client.callTool({ name: 'connect', arguments: { connection_id: 'pg' } });
  const select1 = { name: 'execute_query', arguments: { connection_id: 'pg', sql: 'SELECT 1' } };
  const first = await client.callTool(select1);
  if (first.isError) throw new Error(`SELECT 1 failed: ${first.content[0].text}`);
  const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
  const calls = Number(process.env.VELLUMDOCK_BENCH_QUICK === '1' ? 100 : 1000);
  const ones = [];
  const pings = [];
  for (let i = 0; i < calls; ++i) {
    let t = performance.now();
    const r = await client.callTool(select1);
    ones.push(performance.now() - t);
    if (r.isError) throw new Error(`SELECT 1 failed: ${r.content[0].text}`);
    t = performance.now();
    await client.ping();
    pings.push(performance.now() - t);
  }
  await client.close();
  const row = (xs) => `median ${median(xs).toFixed(3)} ms, p90 ${quantile(xs, 0.9).toFixed(3)} ms`;
  console.log(`SELECT 1 round trip (${calls} calls): ${row(ones)} (target 0.8 ms)`);
  console.log(`ping through the same client (floor): ${row(pings)}`);
}
