// The server as the official MCP client sees it: handshake, catalogue, tool calls, ping and close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const bin = process.env.VELLUMDOCK_BIN;

const toolNames = [
  'list_connections', 'connect', 'list_schemas', 'list_tables', 'describe_table',
  'get_records', 'get_record', 'get_related_records', 'get_schema_graph', 'execute_query',
];

test('the official client connects, lists, calls, pings and closes the server', async () => {
  assert.ok(bin, 'VELLUMDOCK_BIN is not set');
  const root = mkdtempSync(join(tmpdir(), 'vd-mcp-sdk-'));
  const data = join(root, 'data');
  mkdirSync(data);
  writeFileSync(join(root, 'lite.db'), '');  // an empty file is an empty database
  writeFileSync(join(data, 'connections.json'), JSON.stringify({
    version: 3,
    connections: [{
      id: 'lite', name: 'Lite', host: '', port: 0, database: '', user: '', sslMode: null,
      driver: 'sqlite', filePath: join(root, 'lite.db'), passwordStorage: { kind: 'not_required' },
    }],
  }));
  const env = { VELLUMDOCK_DATA_DIR: data, PATH: '/usr/bin:/bin', HOME: root };
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  const transport = new StdioClientTransport({ command: bin, args: ['--mcp'], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'vellumdock-test', version: '1.0.0' }, { capabilities: {} });
  const errors = [];
  client.onerror = (e) => errors.push(e);

  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'vellumdock', version: '0.5.19' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((t) => t.name), toolNames);

    const connections = await client.callTool({ name: 'list_connections', arguments: {} });
    assert.equal(connections.isError, undefined);
    const listing = JSON.parse(connections.content[0].text);
    assert.deepEqual(listing.map((c) => [c.id, c.connected, c.mcpAccess]), [['lite', false, 'read']]);

    const opened = await client.callTool({ name: 'connect', arguments: { connection_id: 'lite' } });
    assert.equal(opened.isError, undefined, opened.content[0].text);
    assert.equal(JSON.parse(opened.content[0].text).connected, true);

    const missing = await client.callTool({ name: 'connect', arguments: { connection_id: 'gone' } });
    assert.equal(missing.isError, true);
    assert.equal(missing.content[0].text, 'Connection not found: gone');

    assert.deepEqual(await client.ping(), {});
  } finally {
    const proc = transport._process;
    const started = Date.now();
    await client.close();
    const took = Date.now() - started;
    rmSync(root, { recursive: true, force: true });
    // The server ends by itself once its input closes, with the connection still open.
    assert.ok(proc, 'no process');
    assert.equal(proc.signalCode, null, `killed (${proc.signalCode}) after ${took} ms; stderr:\n${stderr}`);
    assert.equal(proc.exitCode, 0, stderr);
    assert.ok(took < 2000, `close took ${took} ms`);
  }
  // Nothing the server sent was refused: no answer to notifications/initialized among it.
  assert.deepEqual(errors.map(String), []);
});
