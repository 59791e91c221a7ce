// The page's MCP server control in the real application under Xvfb, in a network namespace of
// its own (the server binds the fixed port 27420): the button starts the server, the panel shows
// it running with its port, the button stops it; a screenshot of each state, compared where the
// panel is. On failure the screenshots stay in /tmp/vd-mcp-view-{pid}/shots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Clicks the panel's button as a user would, waits for each state, asks for a screenshot of it
// and reports what the panel and the backend said.
constexpr const char* scenario = R"JS((function () {
  const v = window.vellumdock;
  if (!v || !v.mcp || !v.mcp.actions) return null;
  if (!window.__mcpTest) {
    const t = window.__mcpTest = { done: null, want: null, taken: [] };
    window.__shotTaken = (name) => { t.taken.push(name); };
    const m = v.mcp;
    const b = window.__VELLUMDOCK__;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const until = async (f, ms) => {
      const end = Date.now() + ms;
      while (!f()) { if (Date.now() > end) throw new Error('timed out'); await sleep(50); }
    };
    // Two frames and a pause for the state to reach the screen; the driver waits for it to settle.
    const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const shot = async (name) => {
      await painted();
      await sleep(1000);
      t.want = name;
      await until(() => t.taken.includes(name), 20000);
    };
    const panel = document.getElementById('mcp');
    const seen = () => ({
      status: panel.querySelector('.mcp-status').textContent,
      address: panel.querySelector('.mcp-address').hidden ? null : panel.querySelector('.mcp-address').textContent,
      button: panel.querySelector('button').textContent,
    });
    (async () => {
      await m.ready;
      await sleep(300);  // painted
      const r = panel.closest('.panel').getBoundingClientRect();
      t.rect = { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
      t.before = seen();
      await shot('before');
      panel.querySelector('button').click();
      await until(() => m.status && m.status.running && !m.busy, 10000);
      await sleep(300);
      t.running = seen();
      t.runningStatus = await b.invoke('get_mcp_server_status');
      await shot('running');
      panel.querySelector('button').click();
      await until(() => m.status && !m.status.running && !m.busy, 10000);
      await sleep(300);
      t.stopped = seen();
      t.stoppedStatus = await b.invoke('get_mcp_server_status');
      await shot('stopped');
      const out = Object.assign({}, t);
      delete out.done; delete out.want; delete out.taken;
      t.done = JSON.stringify(out);
    })().catch((e) => { t.done = JSON.stringify({ error: String(e) + ' ' + String(e && e.stack) }); });
  }
  const t = window.__mcpTest;
  if (t.want) { const w = t.want; t.want = null; return 'shot:' + w; }
  return t.done;
})())JS";

TEST(McpDesktop, TheButtonStartsAndStopsTheServerAndThePanelShowsItsPort) {
  auto desktop = desktop_env();
  if (!desktop) {
    if (in_ci()) FAIL() << "the display or the private session bus of the test services is missing";
    GTEST_SKIP() << "no display or private session bus; run scripts/test-services start";
  }
  if (::geteuid() != 0) {
    if (in_ci()) FAIL() << "needs root for a network namespace of its own";
    GTEST_SKIP() << "needs root for a network namespace of its own (the server binds 27420)";
  }
  const fs::path dir = fs::temp_directory_path() / ("vd-mcp-view-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "shots");
  EnvChanges env = *desktop;
  env["VELLUMDOCK_DATA_DIR"] = (dir / "data").string();
  env["HOME"] = dir.string();
  env["VD_SHOT_DIR"] = (dir / "shots").string();
  std::ofstream(dir / "scenario.js") << scenario;

  Finished done = run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"",
                       VD_DESKTOP_DRIVER, "script", (dir / "scenario.js").string()},
                      env, 90s);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  Json seen = Json::parse(done.out.substr(0, done.out.find('\n')), nullptr, false);
  if (seen.is_string()) seen = Json::parse(seen.get<std::string>(), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << done.out;
  ASSERT_FALSE(seen.contains("error")) << seen.dump();

  EXPECT_EQ(seen["before"], (Json{{"status", "Stopped"}, {"address", nullptr}, {"button", "Start"}}));
  EXPECT_EQ(seen["running"],
            (Json{{"status", "Running on port 27420"}, {"address", "http://127.0.0.1:27420/mcp"}, {"button", "Stop"}}));
  EXPECT_EQ(seen["runningStatus"], (Json{{"running", true}, {"port", 27420}}));
  EXPECT_EQ(seen["stopped"], seen["before"]);
  EXPECT_EQ(seen["stoppedStatus"], (Json{{"running", false}, {"port", nullptr}}));
  // The stop removed the port file the start wrote.
  EXPECT_FALSE(fs::exists(dir / "data" / "mcp-port"));

  // The panel as the screen shows it: drawn (text on it), different while running, the same
  // again once stopped.
  const Json& r = seen["rect"];
  ASSERT_GT(r.value("w", 0), 0) << seen.dump();
  const std::string crop = std::to_string(r["w"].get<int>()) + "x" + std::to_string(r["h"].get<int>()) + "+" +
                           std::to_string(r["x"].get<int>()) + "+" + std::to_string(r["y"].get<int>());
  const auto panel_of = [&](const std::string& name) {
    const fs::path shot = dir / "shots" / (name + ".png");
    const fs::path part = dir / "shots" / (name + "-panel.png");
    EXPECT_TRUE(fs::exists(shot)) << name;
    command_output("convert '" + shot.string() + "' -crop " + crop + " +repage '" + part.string() + "'");
    return part.string();
  };
  const std::string before = panel_of("before");
  const std::string running = panel_of("running");
  const std::string stopped = panel_of("stopped");
  EXPECT_GT(std::atoi(command_output("convert '" + running + "' -format %k info:").c_str()), 20);
  const auto differing = [&](const std::string& a, const std::string& b) {
    // compare prints the count of differing pixels on standard error.
    return std::atol(command_output("compare -metric AE '" + a + "' '" + b + "' null: 2>&1").c_str());
  };
  const long while_running = differing(before, running);
  EXPECT_GT(while_running, 1000);  // the status, the address and the button's word
  EXPECT_LT(differing(before, stopped), while_running / 10);  // at most the focus the click left
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumdock::testing
