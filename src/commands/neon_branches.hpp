#pragma once
// The branch connections of an imported Neon project, and the ids a project's worker needs.
//
//   auto conns = commands::neon::build_branch_connections(project, branches, synced);
//   for (auto& c : conns) co_await run_blocking(save_connection(c));   // in order: parents first
//   co_await supervisor->set_visibility(commands::neon::ids_for(project), true);
//
// build_branch_connections is pure (no file, no API, no lock, no failure): one connection per
// distinct branch id both listed and synced, linked by `parentConnectionId` to the connection of
// its nearest synced ancestor that is listed too (an id with no listed branch gets no connection
// of its own, so it is no parent), and ordered by that same link, parents first, so that saving
// the list in order never meets a child before its parent.
#include <string>
#include <unordered_set>
#include <vector>

#include "db/types/connection.hpp"
#include "db/types/neon_records.hpp"
#include "neon/branch_tree.hpp"
#include "neon/types.hpp"
#include "neon/worker.hpp"

namespace vellumdock::commands::neon {

using vellumdock::neon::branch_tree::topologically_sort_branches;

// The stored project's id, credentialId and neonProjectId.
vellumdock::neon::worker::ProjectIds ids_for(const db::types::NeonProject& project);

// Connections "{project.id}:branch:{branch id}": name the branch's, empty host and user, port
// 5432, "neondb", "require", PostgreSQL, password storage none, a neonBranch source with the
// listed parent_id as parentBranchId.
std::vector<db::types::SavedConnection> build_branch_connections(
    const db::types::NeonProject& project, const std::vector<vellumdock::neon::types::NeonApiBranch>& branches,
    const std::unordered_set<std::string>& synced);

}  // namespace vellumdock::commands::neon
