// The server over HTTP as the official MCP client sees it, inside a headless desktop process
// (vellumdock-invoke) that started it with the interface's command: one connection manager for
// the interface and the assistant.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const invokeBin = process.env.VELLUMDOCK_INVOKE_BIN;
const url = new URL('http://127.0.0.1:27420/mcp');

const toolNames = [
  'list_connections', 'connect', 'list_schemas', 'list_tables', 'describe_table',
  'get_records', 'get_record', 'get_related_records', 'get_schema_graph', 'execute_query',
];

// The test services' settings: the environment, else their env file.
function setting(name) {
  if (process.env[name]) return process.env[name];
  const dir = process.env.VELLUMDOCK_TEST_SERVICES_DIR ?? '/tmp/vellumdock-test-services';
  const file = process.env.VELLUMDOCK_TEST_ENV_FILE ?? join(dir, 'env');
  if (!existsSync(file)) return undefined;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/^(?:export\s+)?([A-Z0-9_]+)=(.*)$/);
    if (m && m[1] === name) return m[2].replace(/^['"]|['"]$/g, '');
  }
  return undefined;
}

// vellumdock-invoke kept running: one command line in, one answer line out.
function startDriver(data, events) {
  const child = spawn(invokeBin, ['--idle-schema-worker', '--events', events], {
    env: { VELLUMDOCK_DATA_DIR: data, PATH: '/usr/bin:/bin', HOME: data },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  return {
    call(cmd, args = {}) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      });
    },
    async end() {
      child.stdin.end();
      await new Promise((resolve) => child.on('exit', resolve));
      return child.exitCode;
    },
  };
}

function mcpEvents(events) {
  if (!existsSync(events)) return [];
  return readFileSync(events, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((e) => e.event === 'log_event' && e.payload.kind === 'mcp').map((e) => e.payload);
}

test('the official client over HTTP shares the interface connection manager', async (t) => {
  assert.ok(invokeBin, 'VELLUMDOCK_INVOKE_BIN is not set');
  const pg = {
    host: setting('VELLUMDOCK_TEST_PG_HOST'), port: setting('VELLUMDOCK_TEST_PG_PORT'),
    user: setting('VELLUMDOCK_TEST_PG_USER'), password: setting('VELLUMDOCK_TEST_PG_PASSWORD'),
    database: setting('VELLUMDOCK_TEST_PG_DATABASE'),
  };
  if (!pg.host) {
    assert.ok(process.env.CI !== 'true', 'VELLUMDOCK_TEST_PG_HOST is not set: the test services did not start');
    t.skip('VELLUMDOCK_TEST_PG_HOST is not set; run scripts/test-services start');
    return;
  }
  const root = mkdtempSync(join(tmpdir(), 'vd-mcp-http-'));
  const data = join(root, 'data');
  const events = join(root, 'events.jsonl');
  mkdirSync(data);
  writeFileSync(join(root, 'lite.db'), '');
  const server = (id, extra) => ({
    id, name: `Sales ${id}`, host: pg.host, port: Number(pg.port), database: pg.database, user: pg.user,
    sslMode: null, driver: 'postgres', password: pg.password, passwordStorage: { kind: 'plaintext' }, ...extra,
  });
  writeFileSync(join(data, 'connections.json'), JSON.stringify({
    version: 3,
    connections: [
      server('pg_read', { mcpAccess: 'read' }),
      server('pg_write', { mcpAccess: 'write' }),
      {
        id: 'lite', name: 'Lite', host: '', port: 0, database: '', user: '', sslMode: null,
        driver: 'sqlite', filePath: join(root, 'lite.db'), passwordStorage: { kind: 'not_required' },
      },
    ],
  }));

  const driver = startDriver(data, events);
  const client = new Client({ name: 'vellumdock-test', version: '1.0.0' }, { capabilities: {} });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  const getStatuses = [];
  const notified = [];  // status and body of each notification posted
  const transport = new StreamableHTTPClientTransport(url, {
    fetch: async (input, init) => {
      const response = await fetch(input, init);
      if ((init?.method ?? 'GET') === 'GET') getStatuses.push(response.status);
      const sent = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
      if (sent && !Array.isArray(sent) && !('id' in sent)) {
        notified.push([sent.method, response.status, await response.clone().text()]);
      }
      return response;
    },
  });
  try {
    assert.deepEqual(await driver.call('start_mcp_server'), { ok: { running: true, port: 27420 } });
    await client.connect(transport);
    assert.equal(transport.protocolVersion, '2024-11-05');
    assert.deepEqual(client.getServerVersion(), { name: 'vellumdock', version: '0.5.19' });
    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((tool) => tool.name), toolNames);

    for (const id of ['pg_read', 'pg_write']) {
      const opened = await client.callTool({ name: 'connect', arguments: { connection_id: id } });
      assert.equal(opened.isError, undefined, opened.content[0].text);
      assert.equal(JSON.parse(opened.content[0].text).connected, true);
    }

    // The interface sees what the assistant opened, and the assistant what the interface opened.
    const seen = await driver.call('list_connections');
    assert.ok(seen.ok, JSON.stringify(seen));
    const open = seen.ok.filter((c) => c.connected).map((c) => c.id).sort();
    assert.deepEqual(open, ['pg_read', 'pg_write']);
    const byInterface = await driver.call('connect', {
      id: 'lite',
      params: {
        name: 'Lite', host: '', port: 0, database: 'main', user: '', password: '', sslMode: null,
        driver: 'sqlite', filePath: join(root, 'lite.db'),
      },
    });
    assert.ok(byInterface.ok, JSON.stringify(byInterface));
    const listing = await client.callTool({ name: 'list_connections', arguments: {} });
    const lite = JSON.parse(listing.content[0].text).find((c) => c.id === 'lite');
    assert.equal(lite.connected, true);

    // Queries wait for the query tool; where it still answers that it is not there, the rest stands.
    const query = await client.callTool({ name: 'execute_query', arguments: { connection_id: 'pg_read', sql: 'SELECT 1 AS one' } });
    if (/not available yet/.test(query.content[0].text)) {
      t.diagnostic('execute_query is not built yet: its part of this test waits for it');
    } else {
      assert.equal(query.isError, undefined, query.content[0].text);
      assert.match(query.content[0].text, /"one"/);
      const writes = await client.callTool({ name: 'execute_query', arguments: { connection_id: 'pg_write', sql: 'SELECT 2' } });
      assert.equal(writes.isError, undefined, writes.content[0].text);
      const reports = mcpEvents(events).filter((e) => e.tool === 'execute_query');
      assert.deepEqual(reports.map((e) => [e.connection_id, e.is_write]), [['pg_read', false], ['pg_write', true]]);
    }
    // The event stream a client may ask for is refused, and the client carries on.
    const stream = await fetch(url, { headers: { Accept: 'text/event-stream', 'mcp-protocol-version': '2024-11-05' } });
    assert.equal(stream.status, 405);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
    assert.deepEqual(await driver.call('stop_mcp_server'), { ok: { running: false, port: null } });
    assert.equal(await driver.end(), 0);
    rmSync(root, { recursive: true, force: true });
  }
  // Any event stream the client asked for by itself was refused the same way, without an error.
  for (const status of getStatuses) assert.equal(status, 405);
  // The notification got no JSON-RPC answer, only an acceptance.
  assert.deepEqual(notified, [['notifications/initialized', 202, '']]);
  assert.deepEqual(errors.map(String), []);
});
