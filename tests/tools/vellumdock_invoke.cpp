// vellumdock-invoke: runs interface commands without a window, against the data directory of
// $VELLUMDOCK_DATA_DIR (else ~/.vellumdock).
//
//   echo '{"cmd":"set_frontend_log_level","args":{"level":"debug"}}' | vellumdock-invoke
//   {"ok":null}
//
// One request per line, {"cmd": name, "args": {...}} ("args" may be left out); one answer line
// each, in order: {"ok": result} or {"err": error value}. With `--events FILE` the run has an
// application handle and every event it emits is appended to FILE as {"event":..,"payload":..}.
// At the end of the input every connection still open is disconnected.
// `--tool-dirs DIR:DIR` replaces the fixed directories of the tool search ("" for none), so a
// machine's own /usr/local/bin stays out of a test; `--changelog-url URL` and `--changelog-ca FILE`
// point the changelog at a test server; `--neon-url URL` and `--neon-ca FILE` point the Neon
// commands and the supervisor's workers at a test server ("https://127.0.0.1:PORT/api/v2").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "app/setup.hpp"
#include "cache/cache.hpp"
#include "codec/codec.hpp"
#include "commands/changelog.hpp"
#include "commands/neon.hpp"
#include "db/manager.hpp"
#include "db/schema/worker.hpp"
#include "db/tool_paths.hpp"
#include "logging.hpp"
#include "neon/worker.hpp"
#include "paths.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using Json = nlohmann::ordered_json;

class FileEvents final : public app::AppHandle {
 public:
  explicit FileEvents(const std::string& path) : out_(path, std::ios::app) {}
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::string line = "{\"event\":";
    codec::append_json_string(line, name);
    line += ",\"payload\":";
    line += payload;
    line += "}\n";
    std::lock_guard lock(mutex_);
    out_ << line << std::flush;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::ofstream out_;
};

// What goes before the answer's JSON on its line (a "}" closes it).
std::string_view answer_head(const app::Answer& a) { return a.ok ? "{\"ok\":" : "{\"err\":"; }

// JSON text of a parsed node, every member kept in order (a member given twice stays twice, as
// the page would send it).
void write_node(const codec::Node& node, std::string& out) {
  using T = codec::Node::Type;
  switch (node.type()) {
    case T::Null: out += "null"; break;
    case T::Bool: out += node.as<bool>() ? "true" : "false"; break;
    case T::Uint: out += std::to_string(node.as<std::uint64_t>()); break;
    case T::Int: out += std::to_string(node.as<std::int64_t>()); break;
    case T::Float: out += Json(node.as<double>()).dump(); break;
    case T::String: out += Json(node.as<std::string>()).dump(); break;
    case T::Array: {
      out += '[';
      const char* sep = "";
      for (const auto& item : node.as<codec::Node::Array>()) {
        out += sep;
        write_node(item, out);
        sep = ",";
      }
      out += ']';
      break;
    }
    case T::Map: {
      out += '{';
      const char* sep = "";
      for (const auto& entry : node.as<codec::Node::Map>()) {
        out += sep;
        write_node(entry.key, out);
        out += ':';
        write_node(entry.value, out);
        sep = ",";
      }
      out += '}';
      break;
    }
    case T::Bytes:
    case T::Ext: out += "null"; break;  // not in JSON text
  }
}

// The text of the request's "args" member as sent; "{}" without one.
std::string args_text(std::string_view line) {
  const auto parsed = codec::parse_json(line);
  if (!parsed || parsed->type() != codec::Node::Type::Map) return "{}";
  const auto& entries = parsed->as<codec::Node::Map>();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key.type() == codec::Node::Type::String && it->key.as<std::string>() == "args") {
      std::string out;
      write_node(it->value, out);
      return out;
    }
  }
  return "{}";
}

std::string error_line(std::string_view text) {
  std::string line = "{\"err\":";
  codec::append_json_string(line, text);
  return line + "}";
}

class IdleSchemaWorker final : public db::schema::SchemaWorker {
 public:
  boost::asio::awaitable<void> shutdown() override { co_return; }
  bool hint_table(std::string, std::string) override { return true; }
};
std::unique_ptr<db::schema::SchemaWorker> spawn_idle_worker(app::AppHandlePtr, std::string, db::DatabaseConnection,
                                                            std::shared_ptr<db::schema::SchemaAccess>,
                                                            std::shared_ptr<cache::Cache>) {
  return std::make_unique<IdleSchemaWorker>();
}

}  // namespace

int main(int argc, char** argv) {
  std::string events_path;
  std::optional<std::vector<std::filesystem::path>> tool_dirs;
  commands::changelog::ChangelogSource changelog;
  bool idle_schema_worker = false;
  std::optional<neon::client::Endpoint> neon_endpoint;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--events" && i + 1 < argc) {
      events_path = argv[++i];
    } else if (a == "--tool-dirs" && i + 1 < argc) {
      tool_dirs.emplace();
      std::string_view rest = argv[++i];
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (colon != 0) tool_dirs->emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    } else if (a == "--idle-schema-worker") {
      idle_schema_worker = true;
    } else if (a == "--changelog-url" && i + 1 < argc) {
      changelog.url = argv[++i];
    } else if (a == "--changelog-ca" && i + 1 < argc) {
      changelog.ca_file = argv[++i];
    } else if (a == "--neon-url" && i + 1 < argc) {
      if (!neon_endpoint) neon_endpoint.emplace();
      neon_endpoint->base_url = argv[++i];
    } else if (a == "--neon-ca" && i + 1 < argc) {
      if (!neon_endpoint) neon_endpoint.emplace();
      neon_endpoint->ca_file = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: vellumdock-invoke [--events FILE] [--tool-dirs DIR:DIR] [--changelog-url URL] "
                   "[--changelog-ca FILE] [--neon-url URL] [--neon-ca FILE] [--idle-schema-worker] < requests\n");
      return 2;
    }
  }
  commands::changelog::set_changelog_source(std::move(changelog));
  commands::neon::set_api_endpoint(neon_endpoint);

  auto handles = logging::init_logging();
  if (!handles) {
    std::fprintf(stderr, "vellumdock-invoke: %s\n", handles.error().c_str());
    return 101;
  }
  app::prepare_data_dir();
  const auto& ctx = app::default_context();
  if (tool_dirs) {
    ctx->state.manage(std::make_shared<db::tool_paths::ToolPaths>(db::tool_paths::ToolPaths::load(std::move(*tool_dirs))));
  }
  if (idle_schema_worker) {
    // A connection manager whose schema workers do nothing, so that the statements a test counts
    // are the commands' own; manage_shared_state keeps it.
    auto made = cache::Cache::init();
    if (!made) {
      std::fprintf(stderr, "vellumdock-invoke: failed to init cache directory: %s\n", made.error().display().c_str());
      return 101;
    }
    auto shared_cache = std::make_shared<cache::Cache>(std::move(*made));
    ctx->state.manage(shared_cache);
    db::manager::ManagerOptions options;
    options.services.spawn_schema_worker = spawn_idle_worker;
    ctx->state.manage(db::manager::ConnectionManager::create(shared_cache, std::move(options)));
  }
  if (auto managed = app::manage_shared_state(ctx->state, *handles); !managed) {
    std::fprintf(stderr, "vellumdock-invoke: %s\n", managed.error().c_str());
    return 101;
  }
  logging::log(logging::Level::Info, "vellumdock_lib::tools::invoke", "vellumdock-invoke starting",
               {{"data_dir", paths::data_dir().string()}});
  if (!events_path.empty()) {
    auto handle = std::make_shared<FileEvents>(events_path);
    handles->app->set(handle);
    ctx->app = handle;
  }
  // The one supervisor, as the desktop's set-up hook makes it, with the events handle.
  neon::worker::SupervisorOptions supervisor_options;
  supervisor_options.endpoint = neon_endpoint;
  auto supervisor = neon::worker::NeonSupervisor::create(ctx->app, std::move(supervisor_options));
  ctx->state.manage(supervisor);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      std::cout << error_line("invalid request line: expected {\"cmd\": name, \"args\": {...}}") << '\n' << std::flush;
      continue;
    }
    // The answer's text goes out as it is: a large result is not copied into a line first.
    const app::Answer answer = app::invoke(request["cmd"].get<std::string>(), args_text(line));
    std::cout << answer_head(answer) << answer.json << "}\n" << std::flush;
  }
  // Workers stop before the process ends, none halfway through a write of the store.
  runtime::block_on(supervisor->shutdown_all());
  // The connections the requests left open are closed before the process ends, so that no pool
  // outlives the runtime it closes on.
  if (auto manager = ctx->state.get<db::ConnectionManager>()) {
    for (const auto& info : runtime::block_on(manager->list())) (void)runtime::block_on(manager->disconnect(info.id));
  }
  logging::flush();
  // A tunnel's forwarding may still be winding down on the runtime's threads; ending here keeps
  // static destructors from running under it. Everything written is flushed already.
  std::fflush(nullptr);
  std::_Exit(0);
}
