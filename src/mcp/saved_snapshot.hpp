#pragma once
// The saved connections and the application defaults ("connections.json" and "settings.json")
// as MCP requests see them, kept in memory between requests while neither file changes, so that
// a tool call on an unchanged data directory needs no file read and no blocking call.
//
//   auto kept = saved_snapshot::unchanged();            // two small file reads, no lock: or null
//   if (!kept) kept = co_await runtime::run_blocking([] { return saved_snapshot::load(); });
//   // *kept: every saved record in file order, and the defaults they inherit last
//
// A change to either file (written by the store, which renames a new file into place, or
// rewritten in place by anyone) shows at the next request: unchanged() compares the files' bytes
// with those the kept load was made from (times and inodes cannot tell two rewrites within one
// clock tick apart on whole-second or network file systems). A load is kept only when neither
// file changed while it read them; the records are read under the store's lock. The data
// directory is paths::data_dir() at each call; a load for another directory is not kept for this
// one.
//
// Thread-safe: the kept load is shared (immutable) and swapped under a mutex held only for the
// swap. load() blocks (the store's locks and file reads); unchanged() reads both files.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db/connection_settings.hpp"
#include "db/types/connection.hpp"

namespace vellumdock::mcp::saved_snapshot {

struct Snapshot {
  std::vector<db::types::SavedConnection> all;
  db::connection_settings::AppConnectionDefaults defaults;
};

// The last kept load when both files still look as it saw them; null otherwise.
std::shared_ptr<const Snapshot> unchanged();

// Both files read afresh; the result is kept for unchanged() when it may be (see above). Fails
// with the store's error text when "connections.json" cannot be read. Blocking.
std::expected<std::shared_ptr<const Snapshot>, std::string> load();

}  // namespace vellumdock::mcp::saved_snapshot
