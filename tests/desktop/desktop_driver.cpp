// Runs the real desktop start-up and reports what happened on standard output, one line per
// fact. Started by desktop_test.
//   desktop_driver started          the page's copy of the "vellumdock started" record
//   desktop_driver workers N [hang] N schema workers, then the window is closed
//   desktop_driver watch            "watch {...}" whenever the page's command-line state changes
//                                   (requests seen, notifications, selection); runs until killed
//   desktop_driver script FILE      evaluates FILE's expression in the page every 100 ms until it
//                                   yields something other than null, prints that and exits;
//                                   $VD_NEON_URL and $VD_NEON_CA point the Neon commands at a test server;
//                                   a yield of "shot:NAME" puts a settled screenshot of the window
//                                   in $VD_SHOT_DIR/NAME.png, calls the page's __shotTaken(NAME)
//                                   and polls on
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "commands/neon.hpp"
#include "run.hpp"
#include "runtime/timer.hpp"

using namespace vellumdock;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void poll(std::shared_ptr<shell::App> app, std::string probe, int tries_left);

int number_from(const std::string& command) {
  int value = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%d", &value) != 1) value = -1;
    ::pclose(p);
  }
  return value;
}

// The window as the screen shows it, in $VD_SHOT_DIR/{name}.png, once painted and the same in
// three captures a quarter of a second apart (at most 10 s); then the page is told.
void screenshot(const std::shared_ptr<shell::App>& app, const std::string& name) {
  const char* dir = std::getenv("VD_SHOT_DIR");
  const std::string base = std::string(dir ? dir : ".") + "/" + name;
  const std::string file = base + ".png";
  const std::string next = base + ".next.png";
  int same = 0;
  for (int i = 0; i < 40 && same < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    (void)std::system(("import -window Vellumdock '" + next + "' 2>/dev/null").c_str());
    const bool painted = number_from("convert '" + next + "' -format %k info: 2>/dev/null") > 50;
    const bool unchanged =
        i > 0 && number_from("compare -metric AE '" + file + "' '" + next + "' null: 2>&1") == 0;
    same = painted && unchanged ? same + 1 : 0;
    std::rename(next.c_str(), file.c_str());
  }
  app->eval("main", "window.__shotTaken && window.__shotTaken('" + name + "')", [](std::expected<std::string, std::string>) {});
}

// Evaluates `probe` in the page every 100 ms until it yields something other than null.
void poll(std::shared_ptr<shell::App> app, std::string probe, int tries_left) {
  app->eval("main", probe, [app, probe, tries_left](std::expected<std::string, std::string> r) {
    static constexpr std::string_view shot = "\"shot:";
    if (r && r->starts_with(shot) && r->size() > shot.size() + 1) {
      const std::string name = r->substr(shot.size(), r->size() - shot.size() - 1);
      std::thread([app, probe, tries_left, name] {
        screenshot(app, name);
        std::this_thread::sleep_for(100ms);
        poll(app, probe, tries_left - 1);
      }).detach();
    } else if (r && *r != "null") {
      say(*r);
      app->exit(0);
    } else if (tries_left == 0) {
      say("timeout");
      app->exit(3);
    } else {
      std::thread([app, probe, tries_left] {
        std::this_thread::sleep_for(100ms);
        poll(app, probe, tries_left - 1);
      }).detach();
    }
  });
}

// Reports the page's command-line state every 200 ms when it has changed.
void watch(std::shared_ptr<shell::App> app, std::shared_ptr<std::string> last) {
  app->eval("main",
            "(function(){const v=window.vellumdock;if(!v||!v.cliRequests)return null;return JSON.stringify({"
            "requests:v.cliRequests,notifications:v.notifications,selected:v.selectedConnectionId});})()",
            [app, last](std::expected<std::string, std::string> r) {
              if (r && *r != "null" && *r != *last) {
                *last = *r;
                say("watch " + *r);
              }
              std::thread([app, last] {
                std::this_thread::sleep_for(200ms);
                watch(app, last);
              }).detach();
            });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "started";
  run::Options options;
  options.args = {argv[0]};
  if (mode == "started") {
    options.on_ready = [](shell::App& app, const std::shared_ptr<app::Context>&) {
      poll(app.shared_from_this(),
           "(function(){const s=window.vellumdock&&window.vellumdock.logEvents.find("
           "(e)=>e.kind==='app'&&e.message==='vellumdock started');return s?JSON.stringify(s):null;})()",
           150);
    };
  } else if (mode == "watch") {
    options.on_ready = [](shell::App& app, const std::shared_ptr<app::Context>&) {
      say("ready");
      watch(app.shared_from_this(), std::make_shared<std::string>());
    };
  } else if (mode == "script" && argc > 2) {
    std::ifstream in(argv[2]);
    std::string probe(std::istreambuf_iterator<char>(in), {});
    if (const char* url = std::getenv("VD_NEON_URL")) {
      const char* ca = std::getenv("VD_NEON_CA");
      commands::neon::set_api_endpoint(neon::client::Endpoint{url, ca ? ca : ""});
    }
    options.on_ready = [probe](shell::App& app, const std::shared_ptr<app::Context>&) {
      poll(app.shared_from_this(), probe, 900);
    };
  } else if (mode == "workers") {
    int count = argc > 2 ? std::atoi(argv[2]) : 3;
    bool hang = argc > 3 && std::strcmp(argv[3], "hang") == 0;
    options.exit_deadline = hang ? 1s : 10s;
    options.on_ready = [count, hang](shell::App& app, const std::shared_ptr<app::Context>& ctx) {
      auto workers = ctx->state.get<run::SchemaWorkers>();
      for (int i = 1; i <= count; ++i) {
        std::string id = "c" + std::to_string(i);
        bool stuck = hang && i == count;
        workers->add(id, [id, stuck]() -> boost::asio::awaitable<void> {
          co_await runtime::sleep_for(stuck ? std::chrono::milliseconds(3600s) : std::chrono::milliseconds(100ms));
          say("stopped " + id);
        });
      }
      say("closing");
      app.close_window("main");
    };
  }
  int status = run::run(options);
  say("exited " + std::to_string(status));
  return status;
}
