// Runs the shell with a small fake command set and drives its page; prints one JSON line with what
// the page saw, then exits. Started by desktop_test.
//   shell_driver bridge | policy
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

using namespace vellumdock;
using namespace std::chrono_literals;

namespace {

// 8 threads with 1250 events each give the 10000 that bridge_script waits for, so a change here
// needs the same change to the number in the script.
constexpr int burst_threads = 8;
constexpr int burst_per_thread = 1250;

shell::Context test_context() {
  shell::Context c;
  c.version = "0.0.1";
  c.windows.push_back(shell::WindowConfig{});
  // The patterns cover the core and process commands but not the opener, which the page asks for
  // in its "denied" call.
  c.capabilities.push_back({"main", {"main"}, {"core:*", "plugin:process|*"}});
  c.icon_path = "icons/vellumdock.png";
  c.assets = shell::embedded_assets();
  return c;
}

// Answers a call by its command name and returns false for a name it does not know. The comparison
// is case-sensitive, so "Sync_echo" is as unknown here as "no_such_command". `main` is the id of
// the thread that entered main(); the echo commands report whether they ran on it.
bool fake_commands(shell::App& app, shell::Invocation& call, std::thread::id main) {
  if (call.command == "sync_echo") {
    nlohmann::json out = {{"args", nlohmann::json::parse(call.args)}, {"main", std::this_thread::get_id() == main}};
    call.responder.resolve(out.dump());
    return true;
  }
  if (call.command == "async_echo") {
    // The thread can outlive this function and the call is only a reference, so the arguments are
    // copied and the responder is moved into the thread.
    std::thread([main, args = call.args, r = std::move(call.responder)]() mutable {
      std::this_thread::sleep_for(50ms);
      nlohmann::json out = {{"args", nlohmann::json::parse(args)}, {"main", std::this_thread::get_id() == main}};
      r.resolve(out.dump());
    }).detach();
    return true;
  }
  if (call.command == "fail") {
    call.responder.reject(R"({"kind":"InvalidParameter","message":"no"})");
    return true;
  }
  if (call.command == "bytes") {
    call.responder.resolve(call.bytes_payload ? "true" : "false");
    return true;
  }
  if (call.command == "drop") {
    // The responder is destroyed at the end of this block without having answered. The page still
    // counts on its promise to settle: otherwise `done` stays below 11 and the run ends in the
    // timeout.
    auto dropped = std::move(call.responder);
    return true;
  }
  if (call.command == "burst") {
    // The detached threads share ownership of the app, so it cannot be destroyed while they still
    // emit. Each numbers its own events from 0, which lets the page check the order per thread
    // without expecting one between threads.
    auto handle = app.shared_from_this();
    for (int t = 0; t < burst_threads; ++t) {
      std::thread([handle, t] {
        for (int i = 0; i < burst_per_thread; ++i) {
          handle->emit("burst", nlohmann::json{{"t", t}, {"i", i}}.dump());
        }
      }).detach();
    }
    call.responder.resolve("null");
    return true;
  }
  return false;
}

// Evaluates `probe` every 100 ms until it yields something other than null, then prints it and exits.
void poll(shell::App& app, std::string probe, std::chrono::steady_clock::time_point deadline) {
  // Captured by the callbacks and the sleeping thread, so that the app object lives through every
  // round of polling.
  auto self = app.shared_from_this();
  app.eval("main", probe, [self, probe, deadline](std::expected<std::string, std::string> result) {
    // The result is JSON text, so a probe that is not ready yet gives the four letters null. An
    // evaluation error is not final either: it leads to another try until the deadline.
    if (result && *result != "null") {
      std::cout << *result << std::endl;
      self->exit(0);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Show what the page got so far.
      self->eval("main", "JSON.stringify(window.__t || window.__p || null)", [self](auto state) {
        // Dumping the text as a JSON string quotes and escapes it, so the output stays one valid
        // line whatever the page returned. Exit code 3 marks a timeout, 0 a result.
        std::cout << R"({"timeout":true,"state":)" << nlohmann::json(state ? *state : state.error()).dump() << "}"
                  << std::endl;
        self->exit(3);
      });
      return;
    }
    std::thread([self, probe, deadline] {
      std::this_thread::sleep_for(100ms);
      poll(*self, probe, deadline);
    }).detach();
  });
}

// Starts `script` once the page's own script has run, then polls `probe`.
void when_page_ready(shell::App& app, std::string script, std::string probe) {
  // One deadline covers both phases: if the page takes 5 s to get ready, 10 s remain for polling
  // the probe.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  std::string wait = "(window.vellumdock && window.__VELLUMDOCK__) ? true : null";
  auto self = app.shared_from_this();
  std::function<void()> attempt;
  // An attempt has to schedule the next one, so the function sits behind a shared pointer that the
  // callback and the sleeping thread can copy.
  auto attempt_ptr = std::make_shared<std::function<void()>>();
  *attempt_ptr = [self, script, probe, deadline, attempt_ptr] {
    self->eval("main", "(window.vellumdock && window.__VELLUMDOCK__) ? true : null",
               [self, script, probe, deadline, attempt_ptr](std::expected<std::string, std::string> r) {
                 if (r && *r == "true") {
                   // What the script itself returns is ignored; a script that fails shows up only
                   // through the probe, as a timeout.
                   self->eval("main", script, [self, probe, deadline](auto) { poll(*self, probe, deadline); });
                   return;
                 }
                 if (std::chrono::steady_clock::now() > deadline) {
                   std::cout << R"({"timeout":true,"stage":"page"})" << std::endl;
                   self->exit(3);
                   return;
                 }
                 std::thread([attempt_ptr] {
                   std::this_thread::sleep_for(100ms);
                   (*attempt_ptr)();
                 }).detach();
               });
  };
  (*attempt_ptr)();
}

// Stores each outcome under its own key in window.__t and counts it in `done`. The listener is
// registered before the burst is asked for, so no early event is missed. For each thread the next
// index must be the last one plus 1, starting at 0: a 6 right after a 4 counts as an order error.
constexpr const char* bridge_script = R"JS(
(function () {
  const b = window.__VELLUMDOCK__;
  const t = window.__t = { done: 0 };
  const last = {}; let order_errors = 0; let count = 0;
  b.listen('burst', (e) => {
    const p = e.payload;
    if (p.i !== (last[p.t] === undefined ? 0 : last[p.t] + 1)) order_errors++;
    last[p.t] = p.i; count++;
    if (count === 10000) { t.burst = { count: count, order_errors: order_errors }; t.done++; }
  });
  const settle = (key, promise) => promise.then(
    (v) => { t[key] = { ok: v }; t.done++; },
    (e) => { t[key] = { err: e }; t.done++; });
  settle('sync', b.invoke('sync_echo', { x: 1 }));
  settle('async', b.invoke('async_echo', { x: 2 }));
  settle('unknown', b.invoke('no_such_command', {}));
  settle('case', b.invoke('Sync_echo', {}));
  settle('fail', b.invoke('fail'));
  settle('bytes', b.invoke('bytes', new Uint8Array([1, 2])));
  settle('drop', b.invoke('drop'));
  settle('denied', b.invoke('plugin:opener|open_url', { url: 'https://example.com' }));
  const many = [];
  for (let i = 0; i < 10; i++) many.push(b.invoke('async_echo', { i: i }));
  settle('many', Promise.all(many).then((all) => all.map((v) => v.args.i)));
  settle('burst_started', b.invoke('burst'));
  return true;
})()
)JS";

// Ten settled promises and the completed burst make 11; the ten calls behind "many" count once,
// through Promise.all.
constexpr const char* bridge_probe = "window.__t && window.__t.done === 11 ? JSON.stringify(window.__t) : null";

// Tries what the page should be kept from doing and notes each outcome in window.__p. The direct
// message, the three fetches and the timer make the 5 that policy_probe waits for; the popup
// result is written at once and not counted. The timer leaves 500 ms for the added scripts and the
// navigation to take effect. If the navigation did replace the document, window.__p would be gone
// and the run would time out.
constexpr const char* policy_script = R"JS(
(function () {
  const t = window.__p = { done: 0 };
  const s = document.createElement('script');
  s.textContent = 'window.__inline = 1;';
  document.body.appendChild(s);
  const d = document.createElement('script');
  d.src = 'data:text/javascript,window.__data_script=1';
  document.body.appendChild(d);
  t.popup = window.open('vellumdock://localhost/index.html') === null ? 'refused' : 'opened';
  window.webkit.messageHandlers.vellumdock.postMessage(JSON.stringify({ t: 'forged', c: 'sync_echo', a: '{}' }))
    .then(() => { t.forged = 'answered'; t.done++; }, () => { t.forged = 'refused'; t.done++; });
  fetch('vellumdock://localhost/').then((r) => {
    t.index = { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy') };
    t.done++;
  }, (e) => { t.index = String(e); t.done++; });
  fetch('vellumdock://localhost/missing.js').then((r) => { t.missing = r.status; t.done++; },
    (e) => { t.missing = String(e); t.done++; });
  fetch('vellumdock://localhost/../etc/passwd').then((r) => { t.escape = r.status; t.done++; },
    (e) => { t.escape = String(e); t.done++; });
  location.href = 'https://example.com/';
  setTimeout(() => { t.location = location.href; t.inline = window.__inline === 1; t.data_script = window.__data_script === 1; t.done++; }, 500);
  return true;
})()
)JS";

constexpr const char* policy_probe = "window.__p && window.__p.done === 5 ? JSON.stringify(window.__p) : null";

}  // namespace

int main(int argc, char** argv) {
  // No argument means "bridge"; every word other than "bridge" runs the policy script.
  std::string mode = argc > 1 ? argv[1] : "bridge";
  auto main_thread = std::this_thread::get_id();
  shell::Builder builder;
  builder.plugin(shell::Process{});
  builder.invoke_handler(
      [main_thread](shell::App& app, shell::Invocation& call) { return fake_commands(app, call, main_thread); });
  auto app = builder.build(test_context(), {argv[0]});
  if (!app) {
    std::cerr << "build failed: " << app.error() << std::endl;
    return 101;
  }
  return (*app)->run([mode](shell::App& a, shell::RunEvent event) {
    if (event != shell::RunEvent::Ready) return;
    if (mode == "bridge") {
      when_page_ready(a, bridge_script, bridge_probe);
    } else {
      when_page_ready(a, policy_script, policy_probe);
    }
  });
}
