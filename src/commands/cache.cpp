/*
 * Connects the interface's commands to the shared cache. The coroutines hand their arguments to
 * one Cache operation each and pass its result through, and cache_commands binds them to command
 * names, argument names and the managed state. KnownTabs has its own codec_read because its keys
 * are connection ids, not fixed member names; the sweep command uses it to learn which tabs still
 * exist.
 */
#include "commands/cache.hpp"

#include <vector>

#include "app/command.hpp"
#include "commands/table.hpp"

namespace vellumdock::commands::cache {

namespace codec = vellumdock::codec;

// A node that is not a map fails before out is touched. A failure further in leaves the entries
// read so far in out, so its content counts only on success.
codec::Status codec_read(codec::In in, KnownTabs& out) {
  if (in.node.type() != codec::Node::Type::Map) {
    return std::unexpected(codec::invalid_type(in, "a map of connection ids to lists of tab ids"));
  }
  out.tabs.clear();
  for (const codec::Entry& e : in.node.as<codec::Node::Map>()) {
    std::string conn;
    if (auto st = codec::codec_read(codec::In{e.key, in.mode}, conn); !st) return st;
    std::vector<std::string> ids;
    // The connection id is put in front of the error's path, so the message tells whose list was
    // wrong.
    if (auto st = codec::codec_read(codec::In{e.value, in.mode}, ids); !st) {
      st.error().prepend_member(conn);
      return st;
    }
    // Assigns instead of merging: if an id came twice, the later list would win. ["t1","t2","t1"]
    // becomes {t1, t2}, and an empty list still leaves its connection present with an empty set.
    out.tabs[conn] = std::set<std::string>(ids.begin(), ids.end());
  }
  return {};
}

// Parameters are taken by value, here and in the coroutines below, so that the coroutine frame
// owns them. The strings and the shared_ptr then stay alive while the cache operation is
// suspended, even if the caller's copies are gone.
boost::asio::awaitable<Result<std::optional<TabCacheEntry>>> cache_load_tab_entry(
    std::string connection_id, std::string tab_id, std::string key, std::shared_ptr<Cache> cache) {
  co_return co_await cache->load_tab_entry(std::move(connection_id), std::move(tab_id), std::move(key));
}

boost::asio::awaitable<Result<void>> cache_put_tab_entry(std::string connection_id, std::string tab_id,
                                                         std::string key, TabCacheEntry entry,
                                                         std::shared_ptr<Cache> cache) {
  co_return co_await cache->put_tab_entry(std::move(connection_id), std::move(tab_id), std::move(key),
                                          std::move(entry));
}

boost::asio::awaitable<Result<void>> cache_clear_tab(std::string connection_id, std::string tab_id,
                                                     std::shared_ptr<Cache> cache) {
  co_return co_await cache->clear_tab(std::move(connection_id), std::move(tab_id));
}

boost::asio::awaitable<Result<void>> cache_clear_connection(std::string connection_id,
                                                            std::shared_ptr<Cache> cache) {
  co_return co_await cache->clear_connection(std::move(connection_id));
}

boost::asio::awaitable<void> cache_sweep_orphans(std::vector<std::string> known_connections,
                                                 KnownTabs known_tabs, std::shared_ptr<Cache> cache) {
  // The list becomes a set, the form the tab ids already have from codec_read.
  std::set<std::string> connections(known_connections.begin(), known_connections.end());
  co_await cache->sweep_orphans(std::move(connections), std::move(known_tabs.tabs));
}

}  // namespace vellumdock::commands::cache

namespace vellumdock::commands {

// The descriptors after each function follow its parameter order, with the cache state last. Ids
// and keys are all strings, so swapping two of them would not show up as a type mismatch. The
// quoted argument names are the keys the interface sends, and differ from the C++ parameter names.
std::vector<app::Command> cache_commands() {
  using app::arg;
  using app::async_command;
  using app::state;
  using std::string;
  using Strings = std::vector<std::string>;
  return {
      async_command("cache_load_tab_entry", cache::cache_load_tab_entry, arg<string>("connectionId"),
                    arg<string>("tabId"), arg<string>("key"), state<cache::Cache>("cache")),
      async_command("cache_put_tab_entry", cache::cache_put_tab_entry, arg<string>("connectionId"),
                    arg<string>("tabId"), arg<string>("key"), arg<cache::TabCacheEntry>("entry"),
                    state<cache::Cache>("cache")),
      async_command("cache_clear_tab", cache::cache_clear_tab, arg<string>("connectionId"), arg<string>("tabId"),
                    state<cache::Cache>("cache")),
      async_command("cache_clear_connection", cache::cache_clear_connection, arg<string>("connectionId"),
                    state<cache::Cache>("cache")),
      async_command("cache_sweep_orphans", cache::cache_sweep_orphans, arg<Strings>("knownConnections"),
                    arg<cache::KnownTabs>("knownTabsPerConnection"), state<cache::Cache>("cache")),
  };
}

}  // namespace vellumdock::commands
