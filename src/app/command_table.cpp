// The 87 interface commands. One line per command: its name, the function that serves it and its
// parameters in the order the function takes them (see app/command.hpp). A subsystem that lands
// replaces its stand-in (commands::unavailable) with its command function and, where a
// parameter's record type now exists, `Json` with that type.
#include "app/command_table.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/cache.hpp"
#include "commands/cli.hpp"
#include "commands/cli_install.hpp"
#include "commands/connection_store.hpp"
#include "commands/unavailable.hpp"
#include "logging.hpp"
#include "runtime/task.hpp"

namespace vellumdock::app {
namespace {

using std::string;
using Strings = std::vector<std::string>;
using Jsons = std::vector<Json>;
using commands::unavailable;
using commands::unavailable_text;

// A synchronous store function run on the blocking pool: its waits (the store's locks, shared
// with other processes, and the disk) hold a pool thread, never a runtime worker.
template <class F>
auto on_blocking_pool(F fn) {
  return [fn]<class... A>(A... args) -> boost::asio::awaitable<std::invoke_result_t<const F&, A...>> {
    auto call = [fn, ... args = std::move(args)]() mutable { return fn(std::move(args)...); };
    auto op = runtime::run_blocking(std::move(call));
    co_return co_await std::move(op);
  };
}

constexpr auto connections = unavailable("connection commands");
constexpr auto catalogue = unavailable("catalogue commands");
constexpr auto queries = unavailable("query commands");
constexpr auto row_editing = commands::row_editing_unsupported();
constexpr auto vaults = unavailable("vault commands");
constexpr auto neon = unavailable("Neon commands");
constexpr auto tools = unavailable("external tool commands");
constexpr auto docker = unavailable("Docker discovery commands");
constexpr auto mcp_server = unavailable("MCP server commands");
constexpr auto mcp_server_text = unavailable_text("MCP server commands");
constexpr auto plugins = unavailable("plug-in commands");
constexpr auto plugins_text = unavailable_text("plug-in commands");
constexpr auto changelog_text = unavailable_text("changelog commands");

std::vector<Command> build() {
  namespace cli_install = commands::cli_install;
  namespace store = commands::connection_store;
  return {
      // Application shell.
      sync_command("install_cli", cli_install::install_cli, app_handle()),
      sync_command("uninstall_cli", cli_install::install_cli, app_handle()),
      sync_command("get_cli_install_status", cli_install::get_cli_install_status, app_handle()),
      async_command("open_local_network_settings", [](const AppHandlePtr&) {}, app_handle()),
      async_command("fetch_changelog", changelog_text),
      sync_command("get_mcp_server_status", mcp_server),
      sync_command("stop_mcp_server", mcp_server),
      async_command("start_mcp_server", mcp_server_text),
      sync_command("set_frontend_log_level",
                   [](const string& level, const logging::LevelSlot& slot) { logging::set_frontend_log_level(slot, level); },
                   arg<string>("level"), state<logging::InterfaceLogLevel>("levelSlot")),
      sync_command("log_message", logging::log_message, arg<string>("level"), arg<string>("target"),
                   arg<string>("message")),
      sync_command("ensure_plugins_dir_cmd", plugins_text),
      sync_command("discover_plugins_cmd", plugins),
      async_command("detect_docker_postgres", docker),
      async_command("set_use_login_shell", tools, arg<bool>("value")),
      async_command("set_tool_path", tools, arg<Json>("tool"), opt<string>("path")),
      async_command("detect_tools", tools),

      // Command line and instance link.
      sync_command("cli_respond",
                   [](const std::shared_ptr<commands::cli::IpcServer>& server, const string& request_id,
                      const string& status, string message) {
                     return commands::cli::cli_respond(*server, request_id, status, std::move(message));
                   },
                   state<commands::cli::IpcServer>("server"), arg<string>("requestId"), arg<string>("status"),
                   arg<string>("message")),

      // Connection commands.
      async_command("connect", connections, arg<string>("id"), arg<Json>("params")),
      async_command("disconnect", connections, arg<string>("id")),
      async_command("reconnect_connection", connections, arg<string>("id")),
      async_command("ping_connection", connections, arg<string>("id")),
      async_command("test_connection", connections, arg<Json>("params"), opt<string>("connectionId")),
      async_command("test_ssh_tunnel", connections, arg<Json>("params")),
      async_command("check_ssh_agent", connections),
      async_command("list_connections", connections),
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
      async_command("hint_table_navigation", connections, arg<string>("connectionId"), arg<string>("schema"),
                    arg<string>("table")),

      // Configuration store and result cache.
      async_command("cache_load_tab_entry", commands::cache::cache_load_tab_entry, arg<string>("connectionId"),
                    arg<string>("tabId"), arg<string>("key"), state<cache::Cache>("cache")),
      async_command("cache_put_tab_entry", commands::cache::cache_put_tab_entry, arg<string>("connectionId"),
                    arg<string>("tabId"), arg<string>("key"), arg<cache::queries::TabCacheEntry>("entry"),
                    state<cache::Cache>("cache")),
      async_command("cache_clear_tab", commands::cache::cache_clear_tab, arg<string>("connectionId"),
                    arg<string>("tabId"), state<cache::Cache>("cache")),
      async_command("cache_clear_connection", commands::cache::cache_clear_connection, arg<string>("connectionId"),
                    state<cache::Cache>("cache")),
      async_command("cache_sweep_orphans", commands::cache::cache_sweep_orphans, arg<Strings>("knownConnections"),
                    arg<commands::cache::KnownTabs>("knownTabsPerConnection"), state<cache::Cache>("cache")),

      // Catalogue listing and schema commands.
      async_command("list_databases", catalogue, arg<string>("connectionId")),
      async_command("list_schemas", catalogue, arg<string>("connectionId")),
      async_command("list_tables", catalogue, arg<string>("connectionId"), opt<string>("schema")),
      async_command("describe_table", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("refresh_table_description", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("get_table_stats", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("refresh_table_stats", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("get_object_definition", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("name")),
      async_command("refresh_materialized_view", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("view")),
      async_command("get_schema_graph", catalogue, arg<string>("connectionId"), opt<string>("schema")),

      // Query engine and query commands.
      async_command("get_records", queries, arg<string>("connectionId"), arg<Json>("params")),
      async_command("execute_query", queries, arg<string>("connectionId"), arg<string>("sql"), opt<string>("schema"),
                    opt<bool>("system")),
      async_command("get_record_by_pk", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<string>("pkColumn"), arg<Json>("pkValue")),
      async_command("get_cell_value", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<Json>("pk"), arg<string>("column")),
      async_command("get_related_records", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<Json>("pkValue"), arg<string>("relationship"),
                    opt<std::int64_t>("limit")),
      async_command("get_relation_counts", queries, arg<string>("connectionId"), arg<string>("fromSchema"),
                    arg<string>("fromTable"), arg<string>("fromColumn"), arg<Jsons>("pkValues")),
      sync_command("format_sql", queries, arg<string>("sql")),

      // Write engine and row-editing commands (not part of this build).
      async_command("commit_changes", row_editing, arg<string>("connectionId"), arg<Jsons>("changes")),
      async_command("preview_changes_sql", row_editing, arg<string>("connectionId"), arg<Jsons>("changes")),
      async_command("insert_row", row_editing, arg<string>("connectionId"), arg<Json>("params")),
      async_command("update_cell", row_editing, arg<string>("connectionId"), arg<Json>("params")),
      async_command("delete_row", row_editing, arg<string>("connectionId"), arg<Json>("params")),

      // Secrets: keychain and vaults.
      async_command("resolve_vault_connection_password", vaults, arg<string>("id")),
      async_command("resolve_vault_secret", vaults, arg<Json>("provider"), arg<string>("reference")),
      async_command("list_vault_items", vaults, arg<Json>("provider")),
      async_command("get_vault_item", vaults, arg<Json>("provider"), arg<string>("itemId")),
      async_command("authenticate_vault", vaults, arg<Json>("provider"), arg<Json>("credentials")),
      async_command("check_vault_auth", vaults, arg<Json>("provider")),
      async_command("list_aws_profiles", vaults),

      // Neon integration.
      async_command("neon_authenticate", neon, arg<string>("apiKey")),
      async_command("neon_discover_projects", neon, arg<string>("credentialId")),
      async_command("neon_add_credential", neon, arg<string>("apiKey"), arg<string>("label"),
                    arg<string>("authMethod"), arg<string>("accountId"), opt<string>("orgName"),
                    arg<Jsons>("projects")),
      async_command("neon_add_projects_to_credential", neon, arg<string>("credentialId"), arg<Jsons>("projects")),
      async_command("neon_remove_credential", neon, arg<string>("credentialId")),
      async_command("load_neon_credentials", neon),
      async_command("load_neon_projects", neon),
      async_command("neon_preview_branches", neon, arg<string>("apiKey"), arg<Strings>("neonProjectIds")),
      async_command("neon_preview_branches_for_credential", neon, arg<string>("credentialId"),
                    arg<Strings>("neonProjectIds")),
      async_command("neon_set_synced_branches", neon, arg<string>("projectId"), arg<Strings>("branchIds")),
      async_command("neon_set_project_visibility", neon, arg<string>("projectId"), arg<bool>("visible")),
      async_command("neon_refresh_project", neon, arg<string>("projectId")),
      async_command("neon_remove_project", neon, arg<string>("projectId")),
      async_command("neon_create_branch", neon, arg<string>("projectId"), arg<string>("parentBranchId"),
                    arg<string>("name")),
      async_command("neon_delete_branch", neon, arg<string>("projectId"), arg<string>("branchId")),
      async_command("neon_resolve_branch_credentials", neon, arg<string>("connectionId")),
  };
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build();
  return table;
}

}  // namespace vellumdock::app
