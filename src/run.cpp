#include "run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "cache/cache.hpp"
#include "cli/shell_bridge.hpp"
#include "db/manager.hpp"
#include "logging.hpp"
#include "commands/neon.hpp"
#include "neon/worker.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "version.hpp"

// Build settings of the updater; empty leaves updates unconfigured.
#ifndef VELLUMDOCK_UPDATER_ENDPOINT
#define VELLUMDOCK_UPDATER_ENDPOINT ""
#endif
#ifndef VELLUMDOCK_UPDATER_PUBKEY
#define VELLUMDOCK_UPDATER_PUBKEY ""
#endif

namespace vellumdock::run {

namespace {

const logging::Logger log("vellumdock_lib::run");

constexpr std::size_t context_stack_size = 8388608;

[[noreturn]] void stop(std::string_view message, std::string_view error) {
  std::fputs(fmt::format("{}: {}\n", message, error).c_str(), stderr);
  std::fflush(stderr);
  logging::flush();
  std::_Exit(101);
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool has_display() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

// The same test as the keychain's: an address, or the bus socket of the runtime directory.
bool has_session_bus() {
  if (set("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (!set("XDG_RUNTIME_DIR")) return false;
  struct stat st {};
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Without a session bus, GLib would launch one through X11 (dbus-launch), and accessibility
// would start its helpers on it; all of them outlive the program. An address that cannot be
// reached makes every bus user fail at once instead, in this process and in the web view's.
void keep_off_the_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellumdock-no-session-bus", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

// The application handle the backend sees: events go to the shell.
class ShellHandle final : public cli::shell_bridge::Application {
 public:
  explicit ShellHandle(std::shared_ptr<shell::App> app) : app_(std::move(app)) {}
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    auto sent = app_->emit(name, payload);
    if (!sent) return std::unexpected(app::EmitError{std::move(sent.error())});
    return {};
  }
  void focus_main() const override { app_->present("main"); }
  void when_listening(std::string event, std::function<void()> then) const override {
    app_->when_listening(std::move(event), std::move(then));
  }

 private:
  std::shared_ptr<shell::App> app_;
};

// Builds the context on its own thread with an 8 MiB stack and waits for it.
shell::Context build_context() {
  struct Job {
    std::expected<shell::Context, std::string> result = std::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "vd-context");
        auto* j = static_cast<Job*>(data);
        try {
          j->result = inner();
        } catch (const std::exception& e) {
          j->result = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs(fmt::format("failed to create the generated context: {}\n", job.result.error()).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

// Hands a page invocation to the command table.
shell::InvokeHandler invoke_handler(std::shared_ptr<app::Context> ctx) {
  return [ctx](shell::App&, shell::Invocation& call) {
    auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
    bool known = app::invoke_handler(ctx, call.command, app::Payload{std::move(call.args), call.bytes_payload},
                                     [responder](app::Answer answer) {
                                       if (answer.ok) {
                                         responder->resolve(std::move(answer.json));
                                       } else {
                                         responder->reject(std::move(answer.json));
                                       }
                                     });
    if (!known) call.responder = std::move(*responder);
    return known;
  };
}

// Blocks the main thread until every schema worker has stopped, or the deadline has passed.
void on_exit(const std::shared_ptr<app::Context>& ctx, std::chrono::milliseconds deadline) {
  auto manager = ctx->state.get<db::manager::ConnectionManager>();
  auto workers = ctx->state.get<SchemaWorkers>();
  if (!manager && (!workers || workers->size() == 0)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime::spawn(runtime::Runtime::global(), [manager, workers, done]() -> boost::asio::awaitable<void> {
    if (manager) co_await manager->shutdown_all_workers();
    if (workers) co_await workers->shutdown_all_workers();
    done->set_value();
  });
  if (finished.wait_for(deadline) != std::future_status::ready) {
    log.warn("schema workers did not stop in time; exiting anyway",
             {{"deadline_ms", static_cast<std::int64_t>(deadline.count())}});
  }
}

}  // namespace

void SchemaWorkers::add(std::string connection_id, Shutdown shutdown) {
  std::lock_guard lock(mutex_);
  workers_.emplace_back(std::move(connection_id), std::move(shutdown));
}

std::size_t SchemaWorkers::size() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

boost::asio::awaitable<void> SchemaWorkers::shutdown_all_workers() {
  std::vector<std::pair<std::string, Shutdown>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(workers_);
  }
  for (auto& [id, shutdown] : taken) co_await shutdown();
}

std::expected<shell::Context, std::string> inner() {
  shell::Context c;
  c.product_name = "Vellumdock";
  c.identifier = "dev.vellumdock.app";
  c.version = version();
  c.windows.push_back(shell::WindowConfig{.label = "main", .title = "Vellumdock"});
  c.capabilities.push_back({"default",
                            {"main"},
                            {"core:*", "plugin:opener|*", "plugin:updater|*", "plugin:process|*", "plugin:dialog|*",
                             "plugin:clipboard-manager|*"}});
  c.icon_path = "icons/vellumdock.png";
  if (std::string_view endpoint = VELLUMDOCK_UPDATER_ENDPOINT; !endpoint.empty()) {
    c.updater.endpoints.emplace_back(endpoint);
  }
  c.updater.public_key = VELLUMDOCK_UPDATER_PUBKEY;
  c.assets = shell::embedded_assets();
  if (!shell::find_asset(c.assets, "/")) return std::unexpected("the interface bundle has no index.html");
  if (!shell::find_asset(c.assets, c.icon_path)) return std::unexpected("the interface bundle has no icon");
  c.web_data_dir = (paths::data_dir() / "webview").string();
  return c;
}

int run(const Options& options) {
  // Before anything is built or written: without a display nothing here can run.
  if (!has_display()) {
    stop("the desktop application needs a display",
         "neither DISPLAY nor WAYLAND_DISPLAY is set; run it in a graphical session (or use --mcp)");
  }
  const bool bus = has_session_bus();
  if (!bus) keep_off_the_bus();

  // Logging next: records before the set-up hook go to the file only.
  auto logging_handles = logging::init_logging();
  if (!logging_handles) stop("failed to init logging", logging_handles.error());
  auto cell = logging_handles->app;
  app::prepare_data_dir();
  if (!bus) {
    log.warn("no session bus: the keychain, single-instance start and accessibility are not available");
  }

  // The web view's storage: WebKit makes its folders with the user's umask; ours keeps them private.
  paths::create_private_dirs(paths::data_dir() / "webview");

  // The cache directory, and the workers exit waits for.
  auto cache = cache::Cache::init();
  if (!cache) stop("failed to init cache directory", cache.error().display());
  auto workers = std::make_shared<SchemaWorkers>();

  // The shell and its plug-ins, in this order.
  shell::Builder builder;
  if (std::getenv("VELLUMDOCK_DATA_DIR") == nullptr && bus) {
    builder.plugin(shell::SingleInstance{[](shell::App& app, std::vector<std::string> args, std::string cwd) {
      cli::shell_bridge::single_instance_callback(ShellHandle(app.shared_from_this()), args, cwd);
    }});
  }
  builder.plugin(shell::Opener{})
      .plugin(shell::Updater{})
      .plugin(shell::Process{})
      .plugin(shell::Dialog{})
      .plugin(shell::ClipboardManager{});

  // Managed state: the workers, the cache, then the connection manager and the rest.
  auto ctx = std::make_shared<app::Context>();
  ctx->state.manage(workers);
  ctx->state.manage(std::make_shared<cache::Cache>(std::move(*cache)));
  if (auto managed = app::manage_shared_state(ctx->state, *logging_handles); !managed) {
    stop("failed to register the shared state", managed.error());
  }

  // The set-up hook runs once the window exists.
  builder.setup([cell, ctx](shell::App& app) -> std::expected<void, std::string> {
    auto handle = std::make_shared<const ShellHandle>(app.shared_from_this());
    cell->set(handle);
    ctx->app = handle;
    log.info("vellumdock started", {{"version", version()}});
    // Kept when one is there; its workers call the same API as the Neon commands.
    neon::worker::SupervisorOptions neon_options;
    neon_options.endpoint = commands::neon::api_endpoint();
    ctx->state.manage(neon::worker::NeonSupervisor::create(handle, std::move(neon_options)));
    cli::shell_bridge::setup(handle, ctx->state);
    return {};
  });

  // Every page invocation goes to the command table.
  builder.invoke_handler(invoke_handler(ctx));

  // The generated context.
  shell::Context context = build_context();

  // Build, then hand the main thread to the run loop.
  auto app = builder.build(std::move(context), options.args);
  if (!app) stop("failed to build the application", app.error());
  int status = (*app)->run([ctx, options](shell::App& a, shell::RunEvent event) {
    if (event == shell::RunEvent::Ready && options.on_ready) options.on_ready(a, ctx);
    if (event == shell::RunEvent::ExitRequested) on_exit(ctx, options.exit_deadline);
  });
  logging::flush();
  return status;
}

int run(std::vector<std::string> args) {
  Options options;
  options.args = std::move(args);
  return run(options);
}

}  // namespace vellumdock::run

// The entry the program looks up when it loads this layer as its desktop module.
extern "C" __attribute__((visibility("default"))) int vellumdock_desktop_main(const std::vector<std::string>* args) {
  return vellumdock::run::run(*args);
}
