// The official MCP client's view of `vellumdock --mcp`: spawn to the initialize answer, idle
// resident memory, and how long the process takes to end once its input closes. With a data
// directory whose saved connection "pg" is the test PostgreSQL (argument 3), also the SELECT 1
// round trip of execute_query (median of 50 calls per session) and the exit with that connection
// open and its schema worker still reading the catalogue.
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, sdkDir, pgData] = process.argv.slice(2);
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
if (!pgData) {
  console.log('SELECT 1 round trip: no PostgreSQL data directory given');
} else {
  const select1 = [];
  const openExits = [];
  const q = { name: 'execute_query', arguments: { connection_id: 'pg', sql: 'SELECT 1' } };
  for (let round = 0; round < 7; ++round) {
    const env = { PATH: '/usr/bin:/bin', HOME: pgData, VELLUMDOCK_DATA_DIR: pgData };
    const transport = new StdioClientTransport({ command: bin, args: ['--mcp'], env, stderr: 'ignore' });
    const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: {} });
    client.onerror = () => {};
    await client.connect(transport);
    await client.callTool({ name: 'connect', arguments: { connection_id: 'pg' } });
    const first = await client.callTool(q);
    if (first.isError) throw new Error(`execute_query fails: ${JSON.stringify(first.content)}`);
    const ones = [];
    for (let i = 0; i < 50; ++i) {
      const t = performance.now();
      await client.callTool(q);
      ones.push(performance.now() - t);
    }
    select1.push(median(ones));
    const proc = transport._process;
    const closed = new Promise((resolve) => proc.once('exit', resolve));
    const closing = performance.now();
    proc.stdin.end();
    await closed;
    openExits.push(performance.now() - closing);
    await client.close();
  }
  console.log(`SELECT 1 round trip (execute_query, read access): median ${median(select1).toFixed(3)} ms (target 0.8 ms)`);
  console.log(`exit after stdin closes, a connection open: median ${median(openExits).toFixed(1)} ms (target 50 ms)`);
}
