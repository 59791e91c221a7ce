#pragma once
// The desktop application shell over GTK 3 and WebKitGTK 4.1. Nothing outside src/shell includes
// GTK or WebKit; this header does not either.
//
//   shell::Builder builder;
//   builder.plugin(shell::Opener{}).plugin(shell::Process{});
//   builder.setup([](shell::App& app) -> std::expected<void, std::string> { ...; return {}; });
//   builder.invoke_handler([](shell::App& app, shell::Invocation& call) {
//     if (call.command != "ping") return false;       // the shell answers "Command {} not found"
//     call.responder.resolve("\"pong\"");             // now, or later from any thread
//     return true;
//   });
//   auto app = builder.build(context);                 // std::expected<std::shared_ptr<App>, std::string>
//   int status = (*app)->run([](shell::App&, shell::RunEvent) {});
//
// The page calls `window.__VELLUMDOCK__.invoke(cmd, args)` (a Promise) and listens with
// `window.__VELLUMDOCK__.listen(name, callback)`; `App::emit` reaches those listeners.
#include <expected>
#include <span>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/assets.hpp"

namespace vellumdock::shell {

// The scheme that serves the embedded interface: vellumdock://localhost/index.html.
inline constexpr std::string_view app_scheme = "vellumdock";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Vellumdock";
  std::string path = "index.html";  // on the app scheme
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 500;
  bool create = true;  // created when the run loop is ready, before the set-up hook
};

// Which commands the page of a window may invoke. A permission is a command name, "core:*" for
// every command of the invoke handler, or "plugin:NAME|*" for every command of one plug-in.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};
bool capability_allows(std::span<const Capability> capabilities, std::string_view window, std::string_view command);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, https only
  std::string public_key;              // Ed25519, base64 of the 32 raw key bytes
};

// The generated application context.
struct Context {
  std::string product_name = "Vellumdock";
  std::string identifier = "dev.vellumdock.app";
  std::string version;
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
  std::string icon_path;  // an embedded PNG asset
  UpdaterSettings updater;
  AssetTable assets;
  std::string web_data_dir;  // the web view's storage; empty: WebKit's default
};

// One answer per invocation, from any thread. The first resolve or reject wins; later ones are
// ignored. An invocation dropped unanswered is rejected, so no page promise waits forever.
class Responder {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void answer(bool ok, std::string json) = 0;  // called at most once
  };
  Responder() = default;
  Responder(std::string command, std::shared_ptr<Sink> sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json);  // JSON text of the result ("null" when there is none)
  void reject(std::string json);   // JSON text of the error (an object or a plain string)
  bool answered() const { return !sink_; }

 private:
  void answer(bool ok, std::string json);
  std::string command_;
  std::shared_ptr<Sink> sink_;
};

struct Invocation {
  std::string command;
  std::string args = "{}";  // compact JSON object text
  bool bytes_payload = false;  // the page sent raw bytes instead of an object; `args` is "{}"
  std::string window;
  Responder responder;
};

class App;
// Returns whether the name was recognised. A recognised invocation is answered by the handler
// (now, or later by a task that owns the responder); an unrecognised one by the shell.
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

enum class RunEvent {
  Ready,          // windows created, set-up hook done
  ExitRequested,  // the last window is closing, or an exit or relaunch was asked for
  Exit,           // the run loop is about to end
};
using RunEventHandler = std::function<void(App&, RunEvent)>;

// Plug-ins. Each one also adds page commands named "plugin:NAME|COMMAND".
struct SingleInstance {
  // A second launch's arguments (program name first) and working directory, on the main thread.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> callback;
};
struct Opener {};            // open_url (http, https, mailto), open_path
struct Updater {};           // check, download_and_install
struct Process {};           // exit, restart
struct Dialog {};            // open, save
struct ClipboardManager {};  // read_text, write_text; the text is handed to the clipboard manager at exit
using Plugin = std::variant<SingleInstance, Opener, Updater, Process, Dialog, ClipboardManager>;

// The running application. Methods marked "any thread" never block on the main thread.
class App : public std::enable_shared_from_this<App> {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Main thread. Runs the loop until the application ends; returns the exit status.
  int run(RunEventHandler on_event);

  // Any thread: sends an event to every window's listeners, in the order of the calls. Refuses
  // (bridge::event_refusal, or once the application is closing) with the reason.
  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) const;
  // Any thread: an exit request (run events ExitRequested, then Exit), then the loop ends.
  void exit(int status);
  // Any thread: like exit(0), then the program starts again with its own command line (not the
  // arguments given to build, which may hold a handed-over request).
  void restart();
  // Any thread: opens an address or a file with the user's default application.
  void open_external(std::string uri);
  // Any thread: closes a window as its close button does (the last one ends the application).
  void close_window(std::string label);
  // Any thread: shows a window and gives it the focus (nothing when there is no such window).
  void present(std::string label);
  // Any thread: calls `then` once on the main thread, when a page has registered a listener for
  // `event` (at once when one has; a reload needs a new registration).
  void when_listening(std::string event, std::function<void()> then);
  // Any thread: runs a script in a window's page; `done` gets the result as JSON text, on the
  // main thread, or an error text.
  void eval(std::string label, std::string script,
            std::function<void(std::expected<std::string, std::string>)> done);

  const Context& context() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Opens the display and prepares the application; an error text when that fails. `args` are
  // the launch's arguments, handed to the first instance when this launch is a second one.
  std::expected<std::shared_ptr<App>, std::string> build(Context context, std::vector<std::string> args = {});

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
};

}  // namespace vellumdock::shell
