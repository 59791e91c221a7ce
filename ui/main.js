// The interface: shows the backend's activity as it arrives. window.vellumdock keeps what the
// page has received.
(function () {
  'use strict';
  const bridge = window.__VELLUMDOCK__;
  const state = { logEvents: [] };
  window.vellumdock = state;

  const KEEP = 500;
  const status = document.getElementById('status');
  const list = document.getElementById('activity');

  if (!bridge) {
    status.textContent = 'The backend is not reachable';
    return;
  }

  function time(ms) {
    const d = new Date(ms);
    return isNaN(d) ? '' : d.toLocaleTimeString();
  }

  function row(entry) {
    const li = document.createElement('li');
    const when = document.createElement('span');
    when.className = 'time';
    when.textContent = time(entry.timestamp_ms);
    li.appendChild(when);
    const level = document.createElement('span');
    const word = entry.kind === 'app' ? entry.level : entry.kind;
    level.className = 'level level-' + word;
    level.textContent = word;
    li.appendChild(level);
    let text = '';
    if (entry.kind === 'app') text = entry.message;
    else if (entry.kind === 'sql') text = entry.sql || entry.operation;
    else if (entry.kind === 'mcp') text = entry.tool || entry.method;
    li.appendChild(document.createTextNode(' ' + (text || '')));
    return li;
  }

  // ---- notifications ----

  state.notifications = [];
  const notes = document.getElementById('notifications');

  function notifyError(title, detail) {
    state.notifications.push({ kind: 'error', title: title, detail: detail });
    const li = document.createElement('li');
    li.className = 'note note-error';
    const head = document.createElement('strong');
    head.textContent = title;
    li.appendChild(head);
    li.appendChild(document.createTextNode(' ' + detail));
    notes.insertBefore(li, notes.firstChild);
  }
  state.notifyError = notifyError;

  // ---- requests from the command line ----

  state.selectedConnectionId = null;

  function newId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    const b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function driverOf(c) { return c.driver || 'postgres'; }

  // SQLite connections have no host, port, user or database: their file is their identity.
  function sameIdentity(saved, params) {
    if (driverOf(saved) !== driverOf(params)) return false;
    if (driverOf(params) === 'sqlite') return (saved.filePath || '') === (params.filePath || '');
    return saved.host === params.host && saved.port === params.port && saved.user === params.user &&
      saved.database === params.database;
  }

  function displayName(c) {
    if (c.name) return c.name;
    if (c.host && c.database) return c.host + '/' + c.database;
    return c.host || c.database || 'Unknown';
  }

  function paramsOf(saved, password) {
    const p = {
      name: saved.name, host: saved.host, port: saved.port, database: saved.database, user: saved.user,
      password: password || '', sslMode: saved.sslMode === undefined ? null : saved.sslMode,
      driver: driverOf(saved),
    };
    for (const k of ['connectionTimeoutSeconds', 'healthCheckIntervalSeconds', 'healthPingTimeoutSeconds',
      'healthPingFailuresBeforeReconnect', 'filePath', 'sshTunnel']) {
      if (saved[k] !== undefined && saved[k] !== null) p[k] = saved[k];
    }
    return p;
  }

  async function folderFor(name) {
    if (!name) return null;
    const folders = await bridge.invoke('load_folders');
    const found = folders.find((f) => f.name === name);
    if (found) return found.id;
    const folder = { id: newId(), name: name, order: folders.length };
    await bridge.invoke('save_folder', { folder: folder });
    return folder.id;
  }

  async function connectRequest(request) {
    const params = request.params;
    const saved = await bridge.invoke('load_saved_connections');
    const existing = saved.find((c) => sameIdentity(c, params));
    if (existing) {
      if (request.autoConnect) {
        const open = await bridge.invoke('list_connections');
        if (!open.some((c) => c.id === existing.id && c.connected)) {
          await bridge.invoke('connect', { id: existing.id, params: paramsOf(existing, params.password) });
        }
      }
      state.selectedConnectionId = existing.id;
      return (request.autoConnect ? 'connected to' : 'focused') + ' existing ' + displayName(existing);
    }
    const folderId = await folderFor(request.folder);
    const conn = {
      id: newId(), name: params.name, host: params.host, port: params.port, database: params.database,
      user: params.user, sslMode: params.sslMode === undefined ? null : params.sslMode, driver: driverOf(params),
      passwordStorage: request.passwordStorage,
    };
    if (params.filePath) conn.filePath = params.filePath;
    if (params.password) conn.password = params.password;
    if (params.sshTunnel) conn.sshTunnel = Object.assign({}, params.sshTunnel);
    if (request.badge) conn.badge = { label: request.badge };
    if (request.color) conn.paint = { kind: 'shape', shape: 'square', color: request.color };
    if (folderId) conn.folderId = folderId;
    if (request.autoConnect) {
      conn.source = request.source;
      const info = await bridge.invoke('connect', { id: conn.id, params: params });
      // The tunnel's first key is pinned, so a later connect refuses a changed one.
      if (conn.sshTunnel && info && info.newHostKeyFingerprint) {
        conn.sshTunnel.hostKeyFingerprint = info.newHostKeyFingerprint;
      }
    }
    await bridge.invoke('save_connection', { conn: conn });
    state.selectedConnectionId = conn.id;
    return (request.autoConnect ? 'connected to ' : 'saved ') + params.name;
  }

  async function handleCliRequest(pending) {
    const request = pending.request || {};
    let status = 'ok';
    let message = '';
    try {
      if (request.kind === 'connect') message = await connectRequest(request);
    } catch (e) {
      message = (e && typeof e === 'object' && e.message) ? e.message : String(e);
      status = 'error';
      bridge.invoke('log_message', { level: 'warn', target: 'ui.cli', message: 'CLI request failed: ' + message })
        .catch(() => {});
      notifyError('CLI request failed', message);
    }
    await bridge.invoke('cli_respond', { requestId: pending.requestId, status: status, message: message })
      .catch(() => {});
  }

  // One request at a time, so two requests naming a new folder create it once.
  let cliQueue = Promise.resolve();
  state.cliRequests = [];
  bridge.listen('cli_request', (event) => {
    state.cliRequests.push(event.payload);
    cliQueue = cliQueue.then(() => handleCliRequest(event.payload));
  });

  bridge.listen('log_event', (event) => {
    const entry = event.payload;
    state.logEvents.push(entry);
    if (state.logEvents.length > KEEP) state.logEvents.shift();
    list.insertBefore(row(entry), list.firstChild);
    while (list.childElementCount > KEEP) list.removeChild(list.lastChild);
    status.textContent = 'Running';
  });
})();
