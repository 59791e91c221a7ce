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

  bridge.listen('log_event', (event) => {
    const entry = event.payload;
    state.logEvents.push(entry);
    if (state.logEvents.length > KEEP) state.logEvents.shift();
    list.insertBefore(row(entry), list.firstChild);
    while (list.childElementCount > KEEP) list.removeChild(list.lastChild);
    status.textContent = 'Running';
  });
})();
