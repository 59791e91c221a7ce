#pragma once
// Shared by the store's operations on "connections.json". Callers hold connections_lock().
#include "db/storage.hpp"

namespace vellumdock::db::storage::detail {

// load_connections_file(), refusing (InvalidParameter) a document it must not write over.
Result<ConnectionLists> load_connections_for_change();
Result<void> write_lists(const ConnectionLists& lists);

}  // namespace vellumdock::db::storage::detail
