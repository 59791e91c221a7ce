#pragma once
// The result cache's interface commands. Each reads its arguments, calls one operation of the
// shared cache::Cache (managed state "cache") and answers with its result or null.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/queries.hpp"
#include "codec/codec.hpp"
#include "db/types/error.hpp"

namespace vellumdock::commands::cache {

using vellumdock::cache::Cache;
using vellumdock::cache::queries::TabCacheEntry;

// `knownTabsPerConnection`: an object from connection id to an array of tab ids.
struct KnownTabs {
  std::map<std::string, std::set<std::string>> tabs;
};
codec::Status codec_read(codec::In in, KnownTabs& out);

boost::asio::awaitable<Result<std::optional<TabCacheEntry>>> cache_load_tab_entry(
    std::string connection_id, std::string tab_id, std::string key, std::shared_ptr<Cache> cache);
boost::asio::awaitable<Result<void>> cache_put_tab_entry(std::string connection_id, std::string tab_id,
                                                         std::string key, TabCacheEntry entry,
                                                         std::shared_ptr<Cache> cache);
boost::asio::awaitable<Result<void>> cache_clear_tab(std::string connection_id, std::string tab_id,
                                                     std::shared_ptr<Cache> cache);
boost::asio::awaitable<Result<void>> cache_clear_connection(std::string connection_id,
                                                            std::shared_ptr<Cache> cache);
// Duplicates collapse and order does not matter. Never fails.
boost::asio::awaitable<void> cache_sweep_orphans(std::vector<std::string> known_connections,
                                                 KnownTabs known_tabs, std::shared_ptr<Cache> cache);

}  // namespace vellumdock::commands::cache
