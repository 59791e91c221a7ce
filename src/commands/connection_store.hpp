#pragma once
// The interface's commands for saved connections, folders, state files and the configuration
// files. Each calls one operation of the configuration store (db/storage.hpp) and answers with its
// result; the records pass through unchanged.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/types/connection.hpp"
#include "db/types/error.hpp"
#include "events.hpp"

namespace vellumdock::commands::connection_store {

using db::types::ConnectionFolder;
using db::types::SavedConnection;

Result<std::vector<SavedConnection>> load_saved_connections();
Result<void> save_connection(SavedConnection conn);
// Logs "saved connection deleted", or "failed to delete saved connection" before failing.
Result<void> delete_saved_connection(std::string id);

Result<std::vector<ConnectionFolder>> load_folders();
Result<void> save_folder(ConnectionFolder folder);
Result<void> delete_folder(std::string id);

// `key` must be a store key ("settings", ..., "keybindings"), else "Unknown store key: {}".
// load_json answers null when the file does not exist.
Result<nlohmann::ordered_json> load_json(std::string key);
Result<void> save_json(std::string key, nlohmann::ordered_json value);

Result<void> delete_config_file(std::string filename);
// Open the file, or the data directory, with the desktop's default application (detached).
Result<void> open_config_file(std::string filename, const app::AppHandlePtr& app);
Result<void> open_config_folder(const app::AppHandlePtr& app);

// Starts the desktop's opener (`xdg-open` found on PATH) for `target` and does not wait for it.
Result<void> open_with_default_application(const std::string& target);

}  // namespace vellumdock::commands::connection_store
