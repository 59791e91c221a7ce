/*
 * Turns a project's listed branches into connection records in two passes. The first keeps the
 * synced branches and finds each one's parent among them; the second sorts them and builds the
 * records, with ids derived from project and branch ids alone.
 */
#include "commands/neon_branches.hpp"

#include <utility>

#include "db/storage.hpp"

namespace vellumdock::commands::neon {

namespace branch_tree = vellumdock::neon::branch_tree;

vellumdock::neon::worker::ProjectIds ids_for(const db::types::NeonProject& project) {
  return {project.id, project.credentialId, project.neonProjectId};
}

std::vector<db::types::SavedConnection> build_branch_connections(
    const db::types::NeonProject& project, const std::vector<vellumdock::neon::types::NeonApiBranch>& branches,
    const std::unordered_set<std::string>& synced) {
  const auto index = branch_tree::index_branches(branches);
  auto listed_and_synced = [&](const std::string& id) { return synced.contains(id) && index.contains(id); };
  std::vector<branch_tree::PlacedBranch> selected;
  for (const auto& b : branches) {
    // With main > dev > feature and only main and feature synced, feature is placed under main,
    // while its record still carries dev as parent_id.
    if (synced.contains(b.id)) selected.push_back({b, branch_tree::nearest_ancestor(b, index, listed_and_synced)});
  }
  std::vector<db::types::SavedConnection> out;
  for (auto& p : topologically_sort_branches(std::move(selected))) {
    std::optional<std::string> parent;
    // Must give the same id that new_branch_connection gives the parent's own record, or the link
    // would name nothing.
    if (p.ancestor) parent = db::storage::branch_connection_id(project.id, *p.ancestor);
    out.push_back(db::storage::new_branch_connection(
        project.id, db::storage::NeonBranch{p.branch.id, p.branch.name, p.branch.parent_id}, std::move(parent)));
  }
  return out;
}

}  // namespace vellumdock::commands::neon
