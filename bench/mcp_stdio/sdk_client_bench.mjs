// The official MCP client's view of `vellumdock --mcp`: spawn to the initialize answer, idle
// resident memory, and how long the process takes to end once its input closes.
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync } from 'node:fs';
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
// SELECT 1 through this client is a row of bench/mcp_servers, beside the other servers'.
console.log('SELECT 1 round trip: see the mcp_servers table (bench/results.md)');
