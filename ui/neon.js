// The Neon view: imported projects as sidebar nodes, their branches with the synced ticks, the
// saved branch connections with connect, create and delete. window.vellumdock.neon keeps what
// the view knows, for the page and its tests.
(function () {
  'use strict';
  const bridge = window.__VELLUMDOCK__;
  const root = document.getElementById('neon');
  if (!bridge || !root || !window.vellumdock) return;
  const app = window.vellumdock;

  const FRESH_MS = 30000;
  const neon = {
    projects: [],
    connections: [],      // the saved connections
    open: {},             // connection id -> true while connected
    branches: {},         // local project id -> branches of the last "branchesChanged"
    fetchedAt: {},        // local project id -> when its branch list was last asked for
    expanded: {},         // local project id -> true while its node is open
    pending: {},          // "{project}:branch:{branch}" -> "creating" | "deleting"
    messages: [],         // what the view told the user
    // Asks before a synced branch with an open connection is unticked; tests replace it.
    confirm: (text) => window.confirm(text),
    // Asks for a new branch's name; tests replace it.
    prompt: (text) => window.prompt(text),
  };
  app.neon = neon;

  function notify(title, detail) {
    const text = detail ? title + ' ' + detail : title;
    neon.messages.push(text);
    const li = document.createElement('li');
    li.className = 'note note-error';
    li.textContent = text;
    const notes = document.getElementById('notifications');
    if (notes) notes.insertBefore(li, notes.firstChild);
  }

  function messageOf(e) {
    return (e && typeof e === 'object' && e.message) ? e.message : String(e);
  }

  function branchOf(c) {
    return c.source && c.source.kind === 'neonBranch' ? c.source : null;
  }

  function key(projectId, branchId) { return projectId + ':branch:' + branchId; }

  async function reload() {
    const [projects, connections, open] = await Promise.all([
      bridge.invoke('load_neon_projects'), bridge.invoke('load_saved_connections'), bridge.invoke('list_connections'),
    ]);
    neon.projects = projects;
    neon.connections = connections;
    neon.open = {};
    for (const c of open) if (c.connected) neon.open[c.id] = true;
    render();
  }

  function setVisibility(project, visible) {
    return bridge.invoke('neon_set_project_visibility', { projectId: project.id, visible: visible }).catch(() => {});
  }

  // The branch list of an open node: asked for again once it is older than 30 s; the branches
  // themselves arrive with "branchesChanged".
  function fetchBranches(project, force) {
    const at = neon.fetchedAt[project.id] || 0;
    if (!force && Date.now() - at < FRESH_MS) return Promise.resolve();
    neon.fetchedAt[project.id] = Date.now();
    return bridge.invoke('neon_refresh_project', { projectId: project.id }).catch((e) => {
      notify("Couldn't refresh project:", messageOf(e));
    });
  }

  async function toggleNode(project, expanded) {
    if (!!neon.expanded[project.id] === expanded) return;
    neon.expanded[project.id] = expanded;
    await setVisibility(project, expanded);
    if (expanded) await fetchBranches(project, false);
  }

  async function setSynced(project, branchId, synced) {
    const set = project.syncedBranchIds.filter((id) => id !== branchId);
    if (synced) set.push(branchId);
    const connId = key(project.id, branchId);
    try {
      if (!synced && neon.open[connId]) {
        if (!neon.confirm('Disconnect and unsync branch?')) { render(); return; }
        await bridge.invoke('disconnect', { id: connId });
        delete neon.open[connId];
      }
      await bridge.invoke('neon_set_synced_branches', { projectId: project.id, branchIds: set });
    } catch (e) {
      notify("Couldn't update branch selection:", messageOf(e));
    }
    await reload();
  }

  async function connectBranch(conn) {
    const source = branchOf(conn);
    try {
      await bridge.invoke('neon_set_project_visibility', { projectId: source.projectId, visible: true }).catch(() => {});
      const creds = await bridge.invoke('neon_resolve_branch_credentials', { connectionId: conn.id });
      const params = {
        name: conn.name, host: creds.host, port: creds.port, database: creds.database, user: creds.user,
        password: creds.password, sslMode: creds.sslMode, driver: 'postgres', trustNewHostKey: false,
      };
      for (const k of ['connectionTimeoutSeconds', 'healthCheckIntervalSeconds', 'healthPingTimeoutSeconds',
        'healthPingFailuresBeforeReconnect']) {
        if (conn[k] !== undefined && conn[k] !== null) params[k] = conn[k];
      }
      await bridge.invoke('connect', { id: conn.id, params: params });
      neon.open[conn.id] = true;
      app.selectedConnectionId = conn.id;
    } catch (e) {
      notify("Couldn't connect:", messageOf(e));
    }
    render();
  }

  function isParent(conn) {
    const source = branchOf(conn);
    return neon.connections.some((c) => {
      const s = branchOf(c);
      return s && s.projectId === source.projectId && s.parentBranchId === source.branchId;
    });
  }

  // Failures show the message of the "failed" event, not the command's error.
  async function createBranch(conn) {
    const source = branchOf(conn);
    const name = (neon.prompt('Name of the new branch') || '').trim();
    if (!name) return;
    try {
      const made = await bridge.invoke('neon_create_branch',
        { projectId: source.projectId, parentBranchId: source.branchId, name: name });
      neon.connections.push(made);
      await bridge.invoke('neon_refresh_project', { projectId: source.projectId }).catch(() => {});
    } catch (e) { /* the "failed" event tells */ }
    await reload();
  }

  async function deleteBranch(conn) {
    const source = branchOf(conn);
    if (isParent(conn)) return;
    try {
      await bridge.invoke('neon_delete_branch', { projectId: source.projectId, branchId: source.branchId });
      neon.connections = neon.connections.filter((c) => c.id !== conn.id);
      await bridge.invoke('neon_refresh_project', { projectId: source.projectId }).catch(() => {});
    } catch (e) { /* the "failed" event tells */ }
    await reload();
  }

  function button(text, onClick, disabled) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.disabled = !!disabled;
    b.addEventListener('click', onClick);
    return b;
  }

  function render() {
    root.textContent = '';
    for (const project of neon.projects) {
      const node = document.createElement('details');
      node.className = 'neon-project';
      node.dataset.projectId = project.id;
      node.open = !!neon.expanded[project.id];
      const summary = document.createElement('summary');
      summary.textContent = project.name + ' ';
      summary.appendChild(button('Refresh', (ev) => { ev.preventDefault(); fetchBranches(project, true); }));
      node.appendChild(summary);
      node.addEventListener('toggle', () => { toggleNode(project, node.open); });

      const branches = document.createElement('ul');
      branches.className = 'neon-branches';
      for (const b of neon.branches[project.id] || []) {
        const li = document.createElement('li');
        const tick = document.createElement('input');
        tick.type = 'checkbox';
        tick.dataset.branchId = b.id;
        tick.checked = project.syncedBranchIds.includes(b.id);
        tick.addEventListener('change', () => { setSynced(project, b.id, tick.checked); });
        li.appendChild(tick);
        li.appendChild(document.createTextNode(' ' + b.name));
        branches.appendChild(li);
      }
      node.appendChild(branches);

      const conns = document.createElement('ul');
      conns.className = 'neon-connections';
      for (const c of neon.connections) {
        const s = branchOf(c);
        if (!s || s.projectId !== project.id) continue;
        const li = document.createElement('li');
        li.dataset.connectionId = c.id;
        li.appendChild(document.createTextNode(c.name + (neon.open[c.id] ? ' (connected)' : '') +
          (neon.pending[c.id] ? ' (' + neon.pending[c.id] + ')' : '') + ' '));
        li.appendChild(button('Connect', () => connectBranch(c), neon.open[c.id]));
        li.appendChild(button('Create branch', () => createBranch(c)));
        li.appendChild(button('Delete branch', () => deleteBranch(c), isParent(c)));
        conns.appendChild(li);
      }
      node.appendChild(conns);
      root.appendChild(node);
    }
  }

  bridge.listen('neon_event', (event) => {
    const e = event.payload;
    if (e.kind === 'branchesChanged') {
      neon.branches[e.localProjectId] = e.branches;
      reload().catch(() => {});
    } else if (e.kind === 'branchOpStateChanged') {
      const k = key(e.localProjectId, e.branchId);
      if (e.state === 'creating' || e.state === 'deleting') neon.pending[k] = e.state;
      else delete neon.pending[k];
      if (e.state === 'failed') notify(e.message || 'Branch operation failed');
      render();
    } else if (e.kind === 'syncError') {
      neon.messages.push('sync: ' + e.message);
    }
  });

  // At start: the projects, and every project's visibility once (all collapsed at first).
  neon.ready = reload().then(() => Promise.all(neon.projects.map((p) => setVisibility(p, false))))
    .then(() => { neon.started = true; })
    .catch((e) => notify("Couldn't load Neon projects:", messageOf(e)));

  // Actions for the page's own code and its tests.
  neon.actions = {
    reload: reload,
    expand: (projectId, expanded) => toggleNode(neon.projects.find((p) => p.id === projectId), expanded),
    setSynced: (projectId, branchId, synced) =>
      setSynced(neon.projects.find((p) => p.id === projectId), branchId, synced),
    connect: (connectionId) => connectBranch(neon.connections.find((c) => c.id === connectionId)),
    createBranch: (connectionId) => createBranch(neon.connections.find((c) => c.id === connectionId)),
    deleteBranch: (connectionId) => deleteBranch(neon.connections.find((c) => c.id === connectionId)),
    canDelete: (connectionId) => !isParent(neon.connections.find((c) => c.id === connectionId)),
  };
})();
