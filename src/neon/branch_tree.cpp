/*
 * Resolves parent links between branches into the nearest accepted ancestor, and orders branches
 * so that ancestors come first. The index holds pointers into the caller's vector, which must stay
 * alive and unmoved while a walk uses it. Sorting works by position: it merges duplicate ids, then
 * climbs from each unplaced branch and empties the climbed chain in reverse.
 */
#include "neon/branch_tree.hpp"

#include <algorithm>
#include <utility>

namespace vellumdock::neon::branch_tree {

BranchIndex index_branches(const std::vector<NeonApiBranch>& branches) {
  BranchIndex index;
  index.reserve(branches.size());
  for (const auto& b : branches) index[b.id] = &b;
  return index;
}

std::optional<std::string> nearest_ancestor(const NeonApiBranch& branch, const BranchIndex& index,
                                            const std::function<bool(const std::string&)>& accepts) {
  const std::optional<std::string>* parent = &branch.parent_id;
  for (std::size_t step = 0; *parent && step <= index.size(); ++step) {
    const std::string& id = **parent;
    if (id == branch.id) return std::nullopt;
    // Asked before the index lookup, so an accepted id counts even when the index lacks that
    // branch.
    if (accepts(id)) return id;
    auto found = index.find(id);
    if (found == index.end()) return std::nullopt;
    parent = &found->second->parent_id;
  }
  return std::nullopt;
}

std::vector<PlacedBranch> topologically_sort_branches(std::vector<PlacedBranch> branches) {
  // One slot per id, at its first place, holding its last entry.
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<PlacedBranch> unique;
  unique.reserve(branches.size());
  for (auto& b : branches) {
    // The key is copied, so lookups still work after the branch is moved out.
    auto [it, fresh] = slot.try_emplace(b.branch.id, unique.size());
    if (fresh) {
      unique.push_back(std::move(b));
    } else {
      unique[it->second] = std::move(b);
    }
  }

  const std::size_t n = unique.size();
  std::vector<bool> placed(n, false);
  std::vector<bool> on_chain(n, false);
  std::vector<std::size_t> chain;
  std::vector<PlacedBranch> out;
  out.reserve(n);
  auto up = [&](std::size_t i) -> std::optional<std::size_t> {
    if (!unique[i].ancestor) return std::nullopt;
    auto it = slot.find(*unique[i].ancestor);
    if (it == slot.end()) return std::nullopt;
    return it->second;
  };
  for (std::size_t start = 0; start < n; ++start) {
    if (placed[start]) continue;
    chain.assign(1, start);
    on_chain[start] = true;
    for (auto p = up(start); p && !placed[*p]; p = up(*p)) {
      // With a and b naming each other, the climb from a gives [a, b] and meets a again; b loses
      // its link and the output is b, a.
      if (on_chain[*p]) {
        unique[chain.back()].ancestor.reset();  // the link that closes the loop
        break;
      }
      chain.push_back(*p);
      on_chain[*p] = true;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      on_chain[*it] = false;
      placed[*it] = true;
      out.push_back(std::move(unique[*it]));
    }
  }
  return out;
}

}  // namespace vellumdock::neon::branch_tree
