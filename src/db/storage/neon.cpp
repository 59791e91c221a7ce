// Neon credentials, projects and branch connections in "connections.json".
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "db/storage/connections_internal.hpp"
#include "db/storage/files.hpp"
#include "logging.hpp"

namespace vellumdock::db::storage {
namespace {

using credentials::SecretKind;
using types::AppError;
using types::ConnectionSource;

const logging::Logger log("vellumdock_lib::db::storage");

// Removes the branch connections of the projects and answers their ids.
std::vector<std::string> remove_branch_connections(ConnectionLists& lists,
                                                   const std::vector<std::string>& project_ids) {
  // Ids are copied out before the erase, because the connections that own the originals are
  // destroyed by it.
  std::vector<std::string> removed;
  for (const auto& pid : project_ids) {
    auto ids = branch_connection_ids_for_project(lists.connections, pid);
    removed.insert(removed.end(), ids.begin(), ids.end());
  }
  // The views point into the strings of removed, so that vector must not change while gone is in
  // use.
  const std::unordered_set<std::string_view> gone(removed.begin(), removed.end());
  std::erase_if(lists.connections, [&](const SavedConnection& c) { return gone.contains(c.id); });
  return removed;
}

// Tells whether it assigned, so that a caller can add up the results and skip the write when
// nothing differs.
template <class T>
bool set_if_different(T& target, const T& value) {
  if (target == value) return false;
  target = value;
  return true;
}

}  // namespace

// The id depends only on its two inputs: project "p1" and branch "b2" give "p1:branch:b2". A later
// sync computes the same id and so finds the record it made before. Changing the format would
// orphan the stored records and their parent links.
std::string branch_connection_id(std::string_view project_id, std::string_view branch_id) {
  return fmt::format("{}:branch:{}", project_id, branch_id);
}

// Host and user start out empty and no password is stored, so the record describes the branch but
// holds no login yet.
SavedConnection new_branch_connection(std::string_view project_id, const NeonBranch& b,
                                      std::optional<std::string> parent_connection_id) {
  SavedConnection c;
  c.id = branch_connection_id(project_id, b.id);
  c.name = b.name;
  c.host = "";
  c.port = 5432;
  c.database = "neondb";
  c.user = "";
  c.sslMode = "require";
  c.driver = types::DatabaseEngine::Postgres;
  c.passwordStorage.value = types::PasswordStorage::None{};
  // The source keeps the bare branch ids, whereas parentConnectionId below takes the composed
  // connection id.
  c.source = ConnectionSource{ConnectionSource::NeonBranch{
      std::string(project_id), b.id, b.parent_id, std::nullopt}};
  c.parentConnectionId = std::move(parent_connection_id);
  return c;
}

// Matches on the recorded source and not on the shape of the id, so connections from elsewhere are
// passed over whatever their id looks like.
std::vector<std::string> branch_connection_ids_for_project(const std::vector<SavedConnection>& connections,
                                                          std::string_view project_id) {
  std::vector<std::string> ids;
  for (const auto& c : connections) {
    if (!c.source) continue;
    const auto* branch = c.source->get_if<ConnectionSource::NeonBranch>();
    if (branch && branch->projectId == project_id) ids.push_back(c.id);
  }
  return ids;
}

// Orders branches so that a parent comes before its children, apart from links ignored to break a
// cycle. From each branch it climbs to the topmost ancestor not yet placed, then emits that chain
// backwards. Input C (parent B), B (parent A), A gives the chain C, B, A and the output A, B, C.
std::vector<NeonBranch> topologically_sort_by_parent(std::vector<NeonBranch> branches) {
  // First occurrence of each id; later duplicates are dropped.
  std::unordered_map<std::string_view, std::size_t> index;
  // emplace leaves an existing entry alone, which is what makes the first occurrence win. The keys
  // are views into branches, so its elements may not be moved until the last lookup is done.
  for (std::size_t i = 0; i < branches.size(); ++i) index.emplace(branches[i].id, i);

  std::vector<bool> emitted(branches.size(), false);
  std::vector<bool> cut(branches.size(), false);  // parent link ignored to break a cycle
  std::vector<std::size_t> order;
  order.reserve(branches.size());
  std::vector<std::size_t> chain;  // from the branch up through its unemitted ancestors
  std::vector<bool> on_chain(branches.size(), false);

  // A parent id that is not in the input counts as no parent, so such a branch is treated as a
  // root.
  auto parent_of = [&](std::size_t i) -> std::optional<std::size_t> {
    if (cut[i] || !branches[i].parent_id) return std::nullopt;
    auto it = index.find(*branches[i].parent_id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  };

  for (std::size_t start = 0; start < branches.size(); ++start) {
    // Skips branches already placed as someone's ancestor, and duplicates, whose id maps to an
    // earlier position.
    if (emitted[start] || index.at(branches[start].id) != start) continue;
    // Each extra round has cut one more link, and cuts are never undone, so the loop ends.
    for (;;) {
      chain.assign(1, start);
      on_chain[start] = true;
      std::optional<std::size_t> cycle_at;
      // Stopping at an emitted ancestor is enough: it is already in order, so this chain may
      // follow it.
      for (auto p = parent_of(start); p && !emitted[*p]; p = parent_of(*p)) {
        if (on_chain[*p]) {
          cycle_at = *p;
          break;
        }
        chain.push_back(*p);
        on_chain[*p] = true;
      }
      // Only the flags set by this walk are cleared, leaving on_chain all false for the next one.
      for (auto i : chain) on_chain[i] = false;
      if (!cycle_at) break;
      // The cycle runs from *cycle_at to the chain's end; its member that comes first in the
      // input loses its parent link, and the walk starts again.
      auto from = std::find(chain.begin(), chain.end(), *cycle_at);
      // With parents 0 to 1, 1 to 2 and 2 to 1, the walk from 0 gives the chain 0, 1, 2 and meets
      // 1 again. The cycle is 1, 2, so 1 is cut. The next walk gives 0, 1 and emits 1, 0; branch 2
      // follows later. Branch 0 leads into the cycle without being part of it and keeps its link.
      const std::size_t root = *std::min_element(from, chain.end());
      cut[root] = true;
      log.warn("neon branch parents form a cycle; ignoring one parent link",
               {{"branch_id", branches[root].id}, {"parent_branch_id", branches[root].parent_id.value_or("")}});
    }
    // The chain runs from child to ancestor, so it is emitted from the back.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      emitted[*it] = true;
      order.push_back(*it);
    }
  }

  std::vector<NeonBranch> out;
  out.reserve(order.size());
  // A cut affects the order alone; the branch still carries its parent_id in the result.
  for (auto i : order) out.push_back(std::move(branches[i]));
  return out;
}

Result<std::vector<NeonCredential>> load_neon_credentials() {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = load_connections_file();
  if (!lists) return std::unexpected(std::move(lists.error()));
  return std::move(lists->neon_credentials);
}

Result<std::vector<NeonProject>> load_neon_projects() {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = load_connections_file();
  if (!lists) return std::unexpected(std::move(lists.error()));
  return std::move(lists->neon_projects);
}

// Reads all the lists, changes one and writes them all back under a single lock, as the other
// writers below do. Letting go of the lock between the read and the write could lose another
// writer's change.
Result<void> save_neon_credential(NeonCredential credential) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  detail::upsert_by_id(lists->neon_credentials, std::move(credential));
  return detail::write_lists(*lists);
}

Result<void> save_neon_project(NeonProject project) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  const auto& creds = lists->neon_credentials;
  // Checked under the same lock as the write, so the credential cannot be removed in between by a
  // function here. remove_neon_credential keeps the same rule from the other side by dropping the
  // credential's projects.
  const bool known = std::any_of(creds.begin(), creds.end(),
                                 [&](const NeonCredential& c) { return c.id == project.credentialId; });
  if (!known) {
    log.warn("refusing to save neon project whose credential is missing",
             {{"project_id", project.id}, {"credential_id", project.credentialId}});
    return std::unexpected(AppError::InvalidParameter{
        fmt::format("Neon credential not found: {}", project.credentialId)});
  }
  detail::upsert_by_id(lists->neon_projects, std::move(project));
  return detail::write_lists(*lists);
}

Result<void> remove_neon_project(std::string_view project_id) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  const auto removed = remove_branch_connections(*lists, {std::string(project_id)});
  std::erase_if(lists->neon_projects, [&](const NeonProject& p) { return p.id == project_id; });
  // Secrets are deleted only after the write succeeds. If it fails, the stored connections remain
  // and still have their passwords.
  if (auto written = detail::write_lists(*lists); !written) return written;
  for (const auto& id : removed) credentials::delete_all_secrets_for(id);
  return {};
}

// Runs change on the stored ids while the connections lock is held. It edits the vector in place
// and returns true to have it saved; on false nothing is written, and the result is the project as
// change left it.
Result<NeonProject> change_synced_branch_ids(std::string_view project_id,
                                             const std::function<bool(std::vector<std::string>&)>& change) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  auto& projects = lists->neon_projects;
  auto it = std::find_if(projects.begin(), projects.end(), [&](const NeonProject& p) { return p.id == project_id; });
  if (it == projects.end()) return std::unexpected(AppError::ConnectionNotFound{std::string(project_id)});
  if (!change(it->syncedBranchIds)) return *it;
  NeonProject changed = *it;
  if (auto written = detail::write_lists(*lists); !written) return std::unexpected(std::move(written.error()));
  return changed;
}

Result<void> remove_neon_credential(std::string_view credential_id) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  // Branch connections name their project, not the credential, so the project ids must be gathered
  // before the projects are erased.
  std::vector<std::string> project_ids;
  for (const auto& p : lists->neon_projects) {
    if (p.credentialId == credential_id) project_ids.push_back(p.id);
  }
  const auto removed = remove_branch_connections(*lists, project_ids);
  std::erase_if(lists->neon_projects, [&](const NeonProject& p) { return p.credentialId == credential_id; });
  std::erase_if(lists->neon_credentials, [&](const NeonCredential& c) { return c.id == credential_id; });
  if (auto written = detail::write_lists(*lists); !written) return written;
  // Reached only once the records are gone from the file; the credential's own API key goes last.
  for (const auto& id : removed) credentials::delete_all_secrets_for(id);
  (void)credentials::delete_secret(credential_id, SecretKind::NeonApiKey);
  return {};
}

// Adds new branches and refreshes the name and parent of known ones, leaving their other fields
// alone. Connections whose branch is absent from the input are not removed.
Result<void> upsert_neon_branch_metadata(std::string_view project_id, std::vector<NeonBranch> branches) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  auto& connections = lists->connections;
  std::unordered_map<std::string, std::size_t> by_id;
  // Walking backwards with overwriting leaves the lowest index: for ids x, y, x the entry for x is
  // set to 2 and then to 0.
  for (std::size_t i = connections.size(); i-- > 0;) by_id[connections[i].id] = i;  // first wins

  bool changed = false;
  // Parents come first, so a new parent is appended ahead of its new children.
  for (const NeonBranch& b : topologically_sort_by_parent(std::move(branches))) {
    std::string id = branch_connection_id(project_id, b.id);
    std::optional<std::string> parent_id;
    if (b.parent_id) parent_id = branch_connection_id(project_id, *b.parent_id);
    if (auto found = by_id.find(id); found != by_id.end()) {
      SavedConnection& c = connections[found->second];
      changed |= set_if_different(c.name, b.name);
      changed |= set_if_different(c.parentConnectionId, parent_id);
      // Only a Neon branch source is updated; a record with a matching id but another source, or
      // none, keeps it.
      if (c.source) {
        if (auto* branch = std::get_if<ConnectionSource::NeonBranch>(&c.source->value)) {
          changed |= set_if_different(branch->parentBranchId, b.parent_id);
        }
      }
      continue;
    }
    // The size before push_back is the index the new record will get, so this line must stay ahead
    // of the append.
    by_id.emplace(std::move(id), connections.size());
    connections.push_back(new_branch_connection(project_id, b, std::move(parent_id)));
    changed = true;
  }
  // A sync that finds everything as stored leaves the file untouched.
  if (!changed) return {};
  return detail::write_lists(*lists);
}

}  // namespace vellumdock::db::storage
