#pragma once
// The tree of a Neon project's branches as far as its synced branches need it: the nearest
// accepted ancestor along `parent_id` links, and the order that puts every ancestor first. The
// poll (neon/worker) and the import's branch connections (commands/neon_branches) share them.
//
//   auto index = branch_tree::index_branches(branches);        // later entries win
//   auto up = branch_tree::nearest_ancestor(b, index, [&](const std::string& id) { return synced.contains(id); });
//   auto ordered = branch_tree::topologically_sort_branches(std::move(placed));
//
// The API delivers trees, but nothing here trusts that: a walk stops after as many steps as the
// index has branches and never names the branch itself, and the ordering cuts a loop of
// ancestor links at the link that closes it. Pure functions; no lock, no failure.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "neon/types.hpp"

namespace vellumdock::neon::branch_tree {

using types::NeonApiBranch;

// Every branch by id; for an id listed twice, the later branch. Points into `branches`.
using BranchIndex = std::unordered_map<std::string_view, const NeonApiBranch*>;
BranchIndex index_branches(const std::vector<NeonApiBranch>& branches);

// The first id up the parent chain of `branch` that `accepts` takes. An id the index does not
// hold, or a branch without a parent, ends the walk with none; so do a loop back to `branch`
// and a walk longer than the index.
std::optional<std::string> nearest_ancestor(const NeonApiBranch& branch, const BranchIndex& index,
                                            const std::function<bool(const std::string&)>& accepts);

// A synced branch and the id of its nearest synced ancestor.
struct PlacedBranch {
  NeonApiBranch branch;
  std::optional<std::string> ancestor;
};

// Each id once (the first place it has, the data of its last entry), every branch after the
// branch its `ancestor` names when that one is among them, otherwise in input order; a run of
// ancestors is placed root first, just before the first of its descendants. An ancestor link that
// would close a loop is dropped (that branch's `ancestor` becomes none).
std::vector<PlacedBranch> topologically_sort_branches(std::vector<PlacedBranch> branches);

}  // namespace vellumdock::neon::branch_tree
