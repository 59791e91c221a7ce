#include "commands/connection_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/command.hpp"
#include "codec/codec.hpp"
#include "commands/blocking.hpp"
#include "commands/table.hpp"
#include "db/storage.hpp"
#include "db/storage/state_files.hpp"
#include "logging.hpp"
#include "text/utf8.hpp"

namespace vellumdock::commands::connection_store {
namespace {

namespace storage = db::storage;
using db::types::AppError;
using Json = nlohmann::ordered_json;

const logging::Logger log("vellumdock_lib::commands::connection");

Result<storage::StoreKey> store_key(const std::string& key) {
  if (auto parsed = storage::parse_store_key(key)) return *parsed;
  return std::unexpected(AppError::InvalidParameter{fmt::format("Unknown store key: {}", key)});
}

// A path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  if (text::valid_utf8(path.native())) return path.native();
  std::string quoted;
  codec::append_json_string(quoted, path.native());
  auto parsed = Json::parse(quoted, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : path.native();
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* env = std::getenv("PATH");
  std::string_view rest = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<void> open_path(const std::filesystem::path& path) {
  return open_with_default_application(path_text(path));
}

}  // namespace

Result<std::vector<SavedConnection>> load_saved_connections() { return storage::load_saved_connections(); }

Result<void> save_connection(SavedConnection conn) { return storage::save_connection(std::move(conn)); }

Result<void> delete_saved_connection(std::string id) {
  auto deleted = storage::delete_saved_connection(id);
  if (!deleted) {
    log.warn("failed to delete saved connection", {{"connection_id", id}, {"error", deleted.error()}});
    return deleted;
  }
  log.info("saved connection deleted", {{"connection_id", id}});
  return {};
}

Result<std::vector<ConnectionFolder>> load_folders() { return storage::load_folders(); }

Result<void> save_folder(ConnectionFolder folder) { return storage::save_folder(std::move(folder)); }

Result<void> delete_folder(std::string id) { return storage::delete_folder(id); }

Result<Json> load_json(std::string key) {
  auto parsed = store_key(key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto value = storage::load_json(*parsed);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(Json());
}

Result<void> save_json(std::string key, Json value) {
  auto parsed = store_key(key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return storage::save_json(*parsed, std::move(value));
}

Result<void> delete_config_file(std::string filename) { return storage::delete_config_file(filename); }

Result<void> open_config_file(std::string filename, const app::AppHandlePtr&) {
  auto path = storage::resolve_config_file(filename);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected(AppError::InvalidParameter{fmt::format("Config file does not exist: {}", filename)});
  }
  return open_path(*path);
}

Result<void> open_config_folder(const app::AppHandlePtr&) {
  auto dir = storage::config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return open_path(*dir);
}

Result<void> open_with_default_application(const std::string& target) {
  const auto opener = find_on_path("xdg-open");
  if (!opener) return std::unexpected(AppError::InvalidParameter{"xdg-open was not found on PATH"});
  // Detached: an intermediate child starts the opener and exits at once, so nothing is left to reap.
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(AppError::InvalidParameter{std::error_code(errno, std::system_category()).message()});
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      const char* argv[] = {opener->c_str(), target.c_str(), nullptr};
      ::execv(opener->c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace vellumdock::commands::connection_store

namespace vellumdock::commands {

std::vector<app::Command> connection_store_commands() {
  namespace store = connection_store;
  using app::app_handle;
  using app::arg;
  using app::async_command;
  using app::Json;
  using std::string;
  return {
      async_command("load_saved_connections", on_blocking_pool(store::load_saved_connections)),
      async_command("save_connection", on_blocking_pool(store::save_connection), arg<db::types::SavedConnection>("conn")),
      async_command("delete_saved_connection", on_blocking_pool(store::delete_saved_connection), arg<string>("id")),
      async_command("load_folders", on_blocking_pool(store::load_folders)),
      async_command("save_folder", on_blocking_pool(store::save_folder), arg<db::types::ConnectionFolder>("folder")),
      async_command("delete_folder", on_blocking_pool(store::delete_folder), arg<string>("id")),
      async_command("load_json", on_blocking_pool(store::load_json), arg<string>("key")),
      async_command("save_json", on_blocking_pool(store::save_json), arg<string>("key"), arg<Json>("value")),
      async_command("delete_config_file", on_blocking_pool(store::delete_config_file), arg<string>("filename")),
      async_command("open_config_file", store::open_config_file, arg<string>("filename"), app_handle()),
      async_command("open_config_folder", store::open_config_folder, app_handle()),
  };
}

}  // namespace vellumdock::commands
