// The client's own floor: an MCP server on the same SDK whose one tool, "query", answers canned
// results without a database: "SELECT 1" one row, "... LIMIT n" n rows shaped like bench_mcp's,
// anything else a syntax error.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const canned = new Map();
function rows(n) {
  if (!canned.has(n)) {
    const out = [];
    for (let i = 1; i <= n; ++i) {
      out.push({ id: i, name: `name ${i}`, amount: ((i % 100000) / 100).toFixed(2),
                 created: new Date(Date.UTC(2024, 0, 1) + i * 60000).toISOString(), flag: i % 2 === 0,
                 payload: { n: i, tag: `t${i % 13}` } });
    }
    canned.set(n, JSON.stringify(out, null, 2));
  }
  return canned.get(n);
}

const server = new Server({ name: 'echo', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'query', description: 'Canned results', inputSchema: { type: 'object', properties: { sql: { type: 'string' } } } }],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const sql = String(request.params.arguments?.sql ?? '');
  if (sql === 'SELECT 1') return { content: [{ type: 'text', text: '[{"?column?": 1}]' }], isError: false };
  const limit = /LIMIT (\d+)$/.exec(sql);
  if (limit) return { content: [{ type: 'text', text: rows(Number(limit[1])) }], isError: false };
  return { content: [{ type: 'text', text: 'syntax error at or near "SELEC"' }], isError: true };
});
await server.connect(new StdioServerTransport());
