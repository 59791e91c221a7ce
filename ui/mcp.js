// The MCP server over HTTP: start, stop, and its status with the port it listens on.
// window.vellumdock.mcp keeps what the view knows, for the page and its tests.
(function () {
  'use strict';
  const bridge = window.__VELLUMDOCK__;
  const root = document.getElementById('mcp');
  if (!bridge || !root || !window.vellumdock) return;
  const app = window.vellumdock;

  const mcp = {
    status: null,   // the last McpServerStatus: {running, port}
    busy: false,    // a start or stop is under way
  };
  app.mcp = mcp;

  const text = document.createElement('span');
  text.className = 'mcp-status';
  const address = document.createElement('code');
  address.className = 'mcp-address';
  const button = document.createElement('button');
  button.type = 'button';
  root.append(text, address, button);

  function render() {
    const s = mcp.status;
    const running = !!(s && s.running);
    text.textContent = !s ? 'Checking…' : running ? 'Running on port ' + s.port : 'Stopped';
    address.textContent = running ? 'http://127.0.0.1:' + s.port + '/mcp' : '';
    address.hidden = !running;
    button.textContent = running ? 'Stop' : 'Start';
    button.disabled = mcp.busy || !s;
    root.classList.toggle('mcp-running', running);
  }

  async function refresh() {
    mcp.status = await bridge.invoke('get_mcp_server_status').catch(() => mcp.status);
    render();
  }

  async function run(command) {
    mcp.busy = true;
    render();
    try {
      mcp.status = await bridge.invoke(command);
    } catch (e) {
      const message = (e && typeof e === 'object' && e.message) ? e.message : String(e);
      if (app.notifyError) app.notifyError("Couldn't start the MCP server", message);
      mcp.status = await bridge.invoke('get_mcp_server_status').catch(() => mcp.status);
    } finally {
      mcp.busy = false;
      render();
    }
  }

  mcp.actions = {
    start: () => run('start_mcp_server'),
    stop: () => run('stop_mcp_server'),
    refresh: refresh,
  };
  button.addEventListener('click', () => {
    if (mcp.status && mcp.status.running) mcp.actions.stop();
    else mcp.actions.start();
  });
  // A server that ended by itself reports "server/stopped".
  bridge.listen('log_event', (event) => {
    const e = event.payload;
    if (e && e.kind === 'mcp' && (e.method === 'server/started' || e.method === 'server/stopped') && !mcp.busy) refresh();
  });
  render();
  mcp.ready = refresh();
})();
