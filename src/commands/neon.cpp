// The Neon interface commands.
#include "commands/neon.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/command.hpp"
#include "codec/json_value.hpp"
#include "commands/blocking.hpp"
#include "commands/neon_branches.hpp"
#include "commands/table.hpp"
#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "db/types/uuid.hpp"
#include "neon/events.hpp"
#include "neon/worker.hpp"
#include "runtime/task.hpp"

namespace vellumdock::commands {

namespace neon {

namespace storage = db::storage;
namespace client = vellumdock::neon::client;
namespace events = vellumdock::neon::events;
using boost::asio::awaitable;
using db::credentials::SecretKind;
using db::types::ConnectionSource;
using vellumdock::neon::types::NeonApiBranch;
using vellumdock::neon::types::NeonApiOrg;
using vellumdock::neon::types::NeonApiProject;
using vellumdock::neon::types::ResolvedBranchCredentials;
using vellumdock::neon::worker::NeonSupervisor;
using Json = nlohmann::ordered_json;
using Supervisor = std::shared_ptr<NeonSupervisor>;

// Folds each client error into InvalidParameter, the form in which these commands answer a failed
// API call. Two kinds get a fixed text; the rest carry the client's own display text. The error is
// taken by value, so a caller that also needs its text for an event must read it before moving it
// in here.
AppError api_err(client::NeonApiError error) {
  using Kind = client::NeonApiError::Kind;
  switch (error.kind()) {
    case Kind::Unauthorized: return AppError::InvalidParameter{"neon: unauthorized"};
    case Kind::NotFound: return AppError::InvalidParameter{"neon: not found"};
    default: return AppError::InvalidParameter{error.display()};
  }
}

namespace {

// One slot per process, created empty on first use. No lock guards it, so a write has to come
// before any concurrent make_client.
std::optional<client::Endpoint>& endpoint_slot() {
  static std::optional<client::Endpoint> endpoint;
  return endpoint;
}

// Hands storage and secret calls to the runtime's blocking runner, so the coroutine waits without
// holding up its own thread. The closures passed here own what they use by value, because they run
// apart from the statement that made them.
template <class F>
auto blocking(F f) {
  return runtime::run_blocking(std::move(f));
}

// Keys are stored under the credential's id, so all projects of one credential share one key.
awaitable<Result<std::string>> read_key(std::string credential_id) {
  auto op = blocking([id = std::move(credential_id)] { return db::credentials::retrieve_secret(id, SecretKind::NeonApiKey); });
  co_return co_await std::move(op);
}

// The awaitable face of resolve_project_with_credential. The closure owns the id, which keeps the
// string_view it passes valid for the whole call.
awaitable<Result<std::pair<NeonProject, NeonCredential>>> resolve(std::string project_id) {
  auto op = blocking([id = std::move(project_id)] { return resolve_project_with_credential(id); });
  co_return co_await std::move(op);
}

// A stored project and a client holding its credential's key.
struct ProjectApi {
  NeonProject project;
  client::NeonClient api;
};

// Resolves first and reads the key second, as the key's id is known only from the stored project.
// An unknown project or a missing credential therefore fails before the secret store is asked.
awaitable<Result<ProjectApi>> project_api(std::string project_id) {
  auto resolve_op = resolve(std::move(project_id));
  auto found = co_await std::move(resolve_op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto key_op = read_key(found->first.credentialId);
  auto key = co_await std::move(key_op);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return ProjectApi{std::move(found->first), make_client(std::move(*key))};
}

// The answer of neon_authenticate and neon_discover_projects, from a client with the key.
awaitable<Result<NeonAuthResult>> describe_key(const client::NeonClient& api) {
  // The client comes in by reference and is used across three waits, so the caller must keep it
  // alive until this coroutine ends; both callers hold it as a local in their own frame. The
  // authentication details come first, so a refused key ends the work before the listings.
  auto auth_op = api.auth_details();
  auto auth = co_await std::move(auth_op);
  if (!auth) co_return std::unexpected(api_err(std::move(auth.error())));
  auto projects_op = api.list_all_projects();
  auto projects = co_await std::move(projects_op);
  if (!projects) co_return std::unexpected(api_err(std::move(projects.error())));
  auto orgs_op = api.list_organizations();
  auto orgs = co_await std::move(orgs_op);
  // Organizations are optional here: if their listing failed, orgs stays empty and the answer
  // still succeeds, unlike the two calls before it.
  NeonAuthResult out{auth->auth_method, auth->account_id, std::nullopt, std::move(*projects), {}};
  if (orgs) out.orgs = std::move(*orgs);
  // For an organization key the account id is itself an organization id, so its name is looked up
  // among orgs. With accountId "o2" and orgs o1 "Red" and o2 "Blue", orgName becomes "Blue";
  // without a match it stays null.
  if (out.authMethod == "api_key_org") {
    auto match = std::find_if(out.orgs.begin(), out.orgs.end(), [&](const NeonApiOrg& o) { return o.id == out.accountId; });
    if (match != out.orgs.end()) out.orgName = match->name;
  }
  co_return out;
}

// The Neon project of an entry: from the listing, else fetched by id.
awaitable<client::ApiResult<NeonApiProject>> find_project(const client::NeonClient& api,
                                                          const std::vector<NeonApiProject>& listed,
                                                          std::string neon_project_id) {
  // The listing spares one request per entry. Only an id absent from it costs a get_project call,
  // whose error goes back unmapped for import_entry to convert.
  auto found = std::find_if(listed.begin(), listed.end(),
                            [&](const NeonApiProject& p) { return p.id == neon_project_id; });
  if (found != listed.end()) co_return *found;
  auto op = api.get_project(std::move(neon_project_id));
  co_return co_await std::move(op);
}

// Collects the results of several import_entry calls in entry order. It is answered only when the
// whole run succeeds; after a failure the caller drops it, while the records already written stay
// in the store.
struct Imported {
  std::vector<NeonProject> projects;
  std::vector<SavedConnection> connections;
};

// One entry's import: the project record, its synced branches' connections (parents first) and
// a visible worker.
awaitable<Result<void>> import_entry(const client::NeonClient& api, const std::vector<NeonApiProject>& listed,
                                     const NeonProjectToImport& entry, const std::string& credential_id,
                                     const Supervisor& supervisor, Imported& out) {
  // Runs in a fixed order: find the remote project, save the local record, list the branches, save
  // their connections, show the worker, then add to out. The referenced arguments are read across
  // waits, so they must outlive the call; the callers await each entry before starting the next.
  auto find_op = find_project(api, listed, entry.neonProjectId);
  auto remote = co_await std::move(find_op);
  if (!remote) co_return std::unexpected(api_err(std::move(remote.error())));

  NeonProject project;
  // A project has two ids: this new local one, used by the stored records and by
  // supervisor->remove, and neonProjectId, used in calls to the API. Importing the same remote
  // project again would give it a second local id, so add_projects_to_credential filters before
  // calling.
  project.id = db::types::new_uuid();
  project.credentialId = credential_id;
  project.neonProjectId = remote->id;
  project.name = remote->name;
  project.region = remote->region_id;
  project.orgId = remote->org_id;
  project.syncedBranchIds = entry.syncedBranchIds;
  // The closure copies the project because the original is still needed below, for the branch
  // listing, the connections and the worker.
  auto save_op = blocking([project] { return storage::save_neon_project(project); });
  if (auto saved = co_await std::move(save_op); !saved) co_return std::unexpected(std::move(saved.error()));

  auto list_op = api.list_branches(project.neonProjectId);
  auto branches = co_await std::move(list_op);
  if (!branches) co_return std::unexpected(api_err(std::move(branches.error())));

  const std::unordered_set<std::string> synced(entry.syncedBranchIds.begin(), entry.syncedBranchIds.end());
  auto connections = build_branch_connections(project, *branches, synced);
  // Saved one at a time and in order: the store refuses a child whose parent is not yet saved, so
  // running these saves side by side or reordering them could make a child's save fail.
  for (const auto& c : connections) {
    auto op = blocking([c] { return storage::save_connection(c); });
    if (auto saved = co_await std::move(op); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  // Added only after the entire loop has succeeded, so out does not receive part of an entry's
  // connections.
  out.connections.insert(out.connections.end(), connections.begin(), connections.end());
  // The worker is shown only now, when the project and its connections are stored. The project is
  // moved into out last, since ids_for still reads it here.
  auto show = supervisor->set_visibility(ids_for(project), true);
  co_await std::move(show);
  out.projects.push_back(std::move(project));
  co_return Result<void>{};
}

// ── Credentials ──

awaitable<Result<NeonAuthResult>> authenticate(std::string api_key) {
  // Stores nothing: the key lives only in this client, which stays in the coroutine's frame while
  // describe_key refers to it.
  const auto api = make_client(std::move(api_key));
  auto op = describe_key(api);
  co_return co_await std::move(op);
}

// Stores the secret first, then the credential record, and only then talks to the API. In this
// order a saved credential does not refer to a key that failed to store. Entries are then imported
// one after another, and the first failure ends the command with that error.
awaitable<Result<NeonAddCredentialResult>> add_credential(Supervisor supervisor, std::string api_key, std::string label,
                                                          std::string auth_method, std::string account_id,
                                                          std::optional<std::string> org_name,
                                                          std::vector<NeonProjectToImport> entries) {
  NeonCredential credential{db::types::new_uuid(), std::move(label), std::move(auth_method), std::move(account_id),
                            std::move(org_name)};
  // The key is copied rather than moved, because the client below still needs it.
  auto store_op = blocking([id = credential.id, key = api_key] {
    return db::credentials::store_secret(id, SecretKind::NeonApiKey, key);
  });
  if (auto stored = co_await std::move(store_op); !stored) co_return std::unexpected(std::move(stored.error()));
  auto save_op = blocking([credential] { return storage::save_neon_credential(credential); });
  if (auto saved = co_await std::move(save_op); !saved) co_return std::unexpected(std::move(saved.error()));

  const auto api = make_client(std::move(api_key));
  auto list_op = api.list_all_projects();
  auto listed = co_await std::move(list_op);
  if (!listed) co_return std::unexpected(api_err(std::move(listed.error())));
  Imported imported;
  imported.projects.reserve(entries.size());
  for (const auto& entry : entries) {
    auto op = import_entry(api, *listed, entry, credential.id, supervisor, imported);
    if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  }
  co_return NeonAddCredentialResult{std::move(credential), std::move(imported.projects),
                                    std::move(imported.connections)};
}

// Goes through the stored projects and stops the worker of each one that uses this credential,
// waiting for each in turn, before the credential is removed. If the projects cannot be loaded,
// nothing has been stopped or removed yet.
awaitable<Result<void>> remove_credential(Supervisor supervisor, std::string credential_id) {
  auto load_op = blocking([] { return storage::load_neon_projects(); });
  auto projects = co_await std::move(load_op);
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  for (const auto& p : *projects) {
    if (p.credentialId != credential_id) continue;
    auto op = supervisor->remove(p.id);
    co_await std::move(op);
  }
  auto op = blocking([id = std::move(credential_id)] { return storage::remove_neon_credential(id); });
  co_return co_await std::move(op);
}

// ── Discovery and preview ──

awaitable<Result<NeonAuthResult>> discover_projects(std::string credential_id) {
  // Gives the same answer as authenticate, but with a key that is already stored, so the interface
  // need not send it again.
  auto key_op = read_key(std::move(credential_id));
  auto key = co_await std::move(key_op);
  if (!key) co_return std::unexpected(std::move(key.error()));
  const auto api = make_client(std::move(*key));
  auto op = describe_key(api);
  co_return co_await std::move(op);
}

// [[id, [branch, ...]], ...] in the order asked; the first failure fails the whole list.
awaitable<Result<Json>> preview_with_key(std::string api_key, std::vector<std::string> neon_project_ids) {
  const auto api = make_client(std::move(api_key));
  // Starts as an explicit array, so an empty list of ids answers [] and not null.
  Json out = Json::array();
  for (auto& id : neon_project_ids) {
    auto op = api.list_branches(id);
    auto branches = co_await std::move(op);
    if (!branches) co_return std::unexpected(api_err(std::move(branches.error())));
    // Each pair is made with Json::array outright, since the library otherwise guesses between
    // array and object from a brace list. For ids p1 and p2 the answer is
    // [["p1",[...]],["p2",[...]]].
    out.push_back(Json::array({id, codec::to_json_value(*branches)}));
  }
  co_return out;
}

awaitable<Result<Json>> preview_branches(std::string api_key, std::vector<std::string> neon_project_ids) {
  auto op = preview_with_key(std::move(api_key), std::move(neon_project_ids));
  co_return co_await std::move(op);
}

awaitable<Result<Json>> preview_branches_for_credential(std::string credential_id,
                                                        std::vector<std::string> neon_project_ids) {
  auto key_op = read_key(std::move(credential_id));
  auto key = co_await std::move(key_op);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto op = preview_with_key(std::move(*key), std::move(neon_project_ids));
  co_return co_await std::move(op);
}

// ── Projects ──

awaitable<Result<NeonAddProjectsResult>> add_projects_to_credential(Supervisor supervisor, std::string credential_id,
                                                                    std::vector<NeonProjectToImport> entries) {
  // Unlike add_credential, the credential exists already: its key is read from the store and
  // nothing about it is written. The key, the listing and the stored projects are all fetched
  // before the first import, so a failure in any of them leaves the store unchanged.
  auto key_op = read_key(credential_id);
  auto key = co_await std::move(key_op);
  if (!key) co_return std::unexpected(std::move(key.error()));
  const auto api = make_client(std::move(*key));
  auto list_op = api.list_all_projects();
  auto listed = co_await std::move(list_op);
  if (!listed) co_return std::unexpected(api_err(std::move(listed.error())));
  auto load_op = blocking([] { return storage::load_neon_projects(); });
  auto stored = co_await std::move(load_op);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Remote ids already imported under this same credential. With p1 stored here and p1 and p2
  // asked for, only p2 is imported and answered. The same remote project stored under another
  // credential does not count and is imported again.
  std::unordered_set<std::string> imported_ids;
  for (const auto& p : *stored) {
    if (p.credentialId == credential_id) imported_ids.insert(p.neonProjectId);
  }
  Imported imported;
  for (const auto& entry : entries) {
    if (imported_ids.contains(entry.neonProjectId)) continue;
    auto op = import_entry(api, *listed, entry, credential_id, supervisor, imported);
    if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  }
  co_return NeonAddProjectsResult{std::move(imported.projects), std::move(imported.connections)};
}

// Takes both arguments by value: it is spawned on its own and can outlive the command that started
// it, so a reference into that command's frame would dangle.
awaitable<void> refresh_quietly(Supervisor supervisor, vellumdock::neon::worker::ProjectIds ids) {
  auto op = supervisor->refresh(ids);
  (void)co_await std::move(op);
}

// Makes branch_ids the project's whole synced list. With a and b synced and b and c asked for, the
// connection of a is deleted, that of b stays as it is, the list becomes b and c, and the refresh
// started at the end is what brings c's connection.
awaitable<Result<void>> set_synced_branches(Supervisor supervisor, std::string project_id,
                                            std::vector<std::string> branch_ids) {
  auto resolve_op = resolve(project_id);
  auto found = co_await std::move(resolve_op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Refers into found, which stays in the coroutine's frame until the end, so it remains valid
  // across the waits below.
  const NeonProject& project = found->first;
  const std::unordered_set<std::string> keep(branch_ids.begin(), branch_ids.end());
  auto load_op = blocking([] { return storage::load_saved_connections(); });
  auto connections = co_await std::move(load_op);
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  for (const auto& c : *connections) {
    const auto* branch = c.source ? c.source->get_if<ConnectionSource::NeonBranch>() : nullptr;
    // Connections are matched by their source, not by name: those without a source, of another
    // kind, of another project or of a branch still wanted are passed over. An empty branch_ids
    // keeps none of this project's branch connections.
    if (!branch || branch->projectId != project.id || keep.contains(branch->branchId)) continue;
    auto op = blocking([id = c.id] { return storage::delete_saved_connection(id); });
    if (auto deleted = co_await std::move(op); !deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  // The list is replaced only after the deletions have succeeded, so a failed deletion leaves the
  // former list stored. The closure returns true in every case, as the list is overwritten even
  // when it is equal.
  auto change_op = blocking([id = project.id, ids = std::move(branch_ids)] {
    return storage::change_synced_branch_ids(id, [&ids](std::vector<std::string>& synced) {
      synced = ids;
      return true;
    });
  });
  if (auto changed = co_await std::move(change_op); !changed) co_return std::unexpected(std::move(changed.error()));
  // The poll writes the newly synced branches' connections; its outcome is nobody's answer.
  runtime::spawn(refresh_quietly(std::move(supervisor), ids_for(project)));
  co_return Result<void>{};
}

// Resolving first turns an unknown project id or a missing credential into an error;
// set_visibility itself gives this command no result to pass on.
awaitable<Result<void>> set_project_visibility(Supervisor supervisor, std::string project_id, bool visible) {
  auto resolve_op = resolve(std::move(project_id));
  auto found = co_await std::move(resolve_op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto op = supervisor->set_visibility(ids_for(found->first), visible);
  co_await std::move(op);
  co_return Result<void>{};
}

// Waits for the poll and answers its failure, where refresh_quietly drops it. The poll goes
// through the supervisor, so the key is not read here.
awaitable<Result<void>> refresh_project(Supervisor supervisor, std::string project_id) {
  auto resolve_op = resolve(std::move(project_id));
  auto found = co_await std::move(resolve_op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto ids = ids_for(found->first);
  auto op = supervisor->refresh(ids);
  auto polled = co_await std::move(op);
  if (!polled) co_return std::unexpected(api_err(std::move(polled.error())));
  co_return Result<void>{};
}

// The worker is stopped before the record goes, since its poll writes branch connections and could
// otherwise do so for a project that is being removed. The project is not resolved first, so one
// whose credential is missing can still be removed.
awaitable<Result<void>> remove_project(Supervisor supervisor, std::string project_id) {
  auto stop = supervisor->remove(project_id);
  co_await std::move(stop);
  auto op = blocking([id = std::move(project_id)] { return storage::remove_neon_project(id); });
  co_return co_await std::move(op);
}

// ── Branches ──

void emit_op(const app::AppHandlePtr& app, const std::string& project_id, std::string branch_id,
             events::BranchOpState state, std::optional<std::string> message = std::nullopt) {
  // Events carry the project's local id, not the remote one. The message is given only with the
  // Failed state; the other callers leave it null.
  events::NeonEvent::emit(events::NeonEvent{events::BranchOpStateChanged{project_id, std::move(branch_id), state,
                                                                         std::move(message)}},
                          app);
}

// Creates the branch remotely, then saves its connection, then adds it to the synced list, and
// announces Created once all three have succeeded. The two references below point into opened,
// which lives in this frame for the whole coroutine.
awaitable<Result<SavedConnection>> create_branch(app::AppHandlePtr app, std::string project_id,
                                                 std::string parent_branch_id, std::string name) {
  auto open_op = project_api(std::move(project_id));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const NeonProject& project = opened->project;
  const auto& api = opened->api;
  auto create_op = api.create_branch(project.neonProjectId, std::move(name), parent_branch_id);
  auto created = co_await std::move(create_op);
  if (!created) {
    // The branch id is empty because no branch came into being. The error's text is read before
    // the next line moves the error away.
    emit_op(app, project.id, "", events::BranchOpState::Failed, created.error().display());
    co_return std::unexpected(api_err(std::move(created.error())));
  }

  // The store refuses a child whose parent is not saved: without the parent's connection the new
  // one is saved without the link (the source still names the parent branch).
  auto conn_op = blocking([project_id = project.id, branch = storage::NeonBranch{created->id, created->name,
                                                                                 parent_branch_id}]() -> Result<SavedConnection> {
    auto connections = storage::load_saved_connections();
    if (!connections) return std::unexpected(std::move(connections.error()));
    // Connection ids are derived from the project and branch ids, so the parent's id can be
    // computed and then merely looked for among the saved ones. Looking and saving share one
    // blocking job, with no wait between them.
    const std::string parent_id = storage::branch_connection_id(project_id, *branch.parent_id);
    const bool parent_saved = std::any_of(connections->begin(), connections->end(),
                                          [&](const SavedConnection& c) { return c.id == parent_id; });
    auto conn = storage::new_branch_connection(project_id, branch, parent_saved ? std::optional(parent_id) : std::nullopt);
    if (auto saved = storage::save_connection(conn); !saved) return std::unexpected(std::move(saved.error()));
    return conn;
  });
  auto conn = co_await std::move(conn_op);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  auto sync_op = blocking([id = project.id, branch_id = created->id] {
    return storage::change_synced_branch_ids(id, [&](std::vector<std::string>& synced) {
      // An id that is already listed is not added twice; false tells the store that the list was
      // left as it was.
      if (std::find(synced.begin(), synced.end(), branch_id) != synced.end()) return false;
      synced.push_back(branch_id);
      return true;
    });
  });
  if (auto synced = co_await std::move(sync_op); !synced) co_return std::unexpected(std::move(synced.error()));
  emit_op(app, project.id, created->id, events::BranchOpState::Created);
  co_return std::move(*conn);
}

// Deletes remotely first and locally second, so a deletion that Neon refuses leaves the connection
// and the synced list untouched. Deleting is announced only after the project and key were found;
// a failure before that point is answered without an event.
awaitable<Result<void>> delete_branch(app::AppHandlePtr app, std::string project_id, std::string branch_id) {
  auto open_op = project_api(std::move(project_id));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const NeonProject& project = opened->project;
  const auto& api = opened->api;
  const std::string connection_id = storage::branch_connection_id(project.id, branch_id);

  emit_op(app, project.id, branch_id, events::BranchOpState::Deleting);
  auto delete_op = api.delete_branch(project.neonProjectId, branch_id);
  auto deleted = co_await std::move(delete_op);
  if (!deleted) {
    emit_op(app, project.id, branch_id, events::BranchOpState::Failed, deleted.error().display());
    co_return std::unexpected(api_err(std::move(deleted.error())));
  }
  auto drop_op = blocking([connection_id] { return storage::delete_saved_connection(connection_id); });
  if (auto dropped = co_await std::move(drop_op); !dropped) co_return std::unexpected(std::move(dropped.error()));
  // The id leaves the synced list as well, so that the list no longer names the branch deleted
  // above. A branch that was not listed is no error: the closure returns false and the command
  // goes on to announce Deleted.
  auto sync_op = blocking([id = project.id, branch_id] {
    return storage::change_synced_branch_ids(id, [&](std::vector<std::string>& synced) {
      // Removal does not keep the order: taking a out of a, b, c leaves c, b.
      auto at = std::find(synced.begin(), synced.end(), branch_id);
      if (at == synced.end()) return false;
      // The last id takes the removed one's place.
      *at = std::move(synced.back());
      synced.pop_back();
      return true;
    });
  });
  if (auto synced = co_await std::move(sync_op); !synced) co_return std::unexpected(std::move(synced.error()));
  emit_op(app, project.id, branch_id, events::BranchOpState::Deleted);
  co_return Result<void>{};
}

// Goes from a saved connection to its branch, then to the project and key, and asks the API for a
// connection URI, which it parses into credentials. Nothing fetched here is written to the store.
awaitable<Result<ResolvedBranchCredentials>> resolve_branch_credentials(std::string connection_id) {
  auto load_op = blocking([] { return storage::load_saved_connections(); });
  auto connections = co_await std::move(load_op);
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  auto conn = std::find_if(connections->begin(), connections->end(),
                           [&](const SavedConnection& c) { return c.id == connection_id; });
  if (conn == connections->end()) co_return std::unexpected(AppError::ConnectionNotFound{connection_id});
  // The source is optional and can be of another kind; both cases end in the same error, before
  // any key is read.
  const auto* branch = conn->source ? conn->source->get_if<ConnectionSource::NeonBranch>() : nullptr;
  if (!branch) co_return std::unexpected(AppError::InvalidParameter{"not a neon branch connection"});
  const ConnectionSource::NeonBranch source = *branch;

  auto open_op = project_api(source.projectId);
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const NeonProject& project = opened->project;
  const auto& api = opened->api;
  // Database and role are the fixed branch_database and branch_role, so they do not vary with the
  // saved connection.
  auto uri_op = api.connection_uri(project.neonProjectId, source.branchId, std::string(branch_database),
                                   std::string(branch_role));
  auto uri = co_await std::move(uri_op);
  if (!uri) co_return std::unexpected(api_err(std::move(uri.error())));
  auto parsed = client::parse_postgres_uri(*uri);
  // The parser reports failure with the client's error type, so it is converted just like a failed
  // request.
  if (!parsed) co_return std::unexpected(api_err(std::move(parsed.error())));
  // Each connect sends a freshly fetched password, so the server must prove who it is: "require"
  // (also what a URI without sslmode means) becomes "verify-full"; stricter or looser modes stay.
  if (parsed->ssl_mode == "require") parsed->ssl_mode = "verify-full";
  co_return std::move(*parsed);
}

// These two are plain blocking functions; the command table wraps them in on_blocking_pool instead
// of making them coroutines.
Result<std::vector<NeonCredential>> load_credentials() { return storage::load_neon_credentials(); }
Result<std::vector<NeonProject>> load_projects() { return storage::load_neon_projects(); }

}  // namespace

// A null endpoint brings back the client's default. Since make_client reads the slot at each call,
// a change takes effect for the clients made after it.
void set_api_endpoint(std::optional<client::Endpoint> endpoint) { endpoint_slot() = std::move(endpoint); }

// Refers to the slot itself, so a caller that keeps the reference sees later changes too.
const std::optional<client::Endpoint>& api_endpoint() { return endpoint_slot(); }

client::NeonClient make_client(std::string api_key) {
  if (const auto& endpoint = endpoint_slot()) return client::NeonClient(std::move(api_key), *endpoint);
  return client::NeonClient(std::move(api_key));
}

// Reads the stored projects and then the stored credentials on the calling thread, which is why
// the coroutines above go through resolve. An unknown project gives ConnectionNotFound with the id
// asked for.
Result<std::pair<NeonProject, NeonCredential>> resolve_project_with_credential(std::string_view project_id) {
  auto projects = storage::load_neon_projects();
  if (!projects) return std::unexpected(std::move(projects.error()));
  auto project = std::find_if(projects->begin(), projects->end(), [&](const NeonProject& p) { return p.id == project_id; });
  if (project == projects->end()) return std::unexpected(AppError::ConnectionNotFound{std::string(project_id)});
  auto credentials = storage::load_neon_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto credential = std::find_if(credentials->begin(), credentials->end(),
                                 [&](const NeonCredential& c) { return c.id == project->credentialId; });
  // A project can outlast its credential in the store. Project p1 with credentialId c9 and no such
  // credential gives "neon project p1 references missing credential c9".
  if (credential == credentials->end()) {
    return std::unexpected(AppError::InvalidParameter{
        "neon project " + project->id + " references missing credential " + project->credentialId});
  }
  return std::pair{std::move(*project), std::move(*credential)};
}

}  // namespace neon

// Binds each command name to its function. The arguments are listed in the order of the function's
// parameters, and many neighbours are plain strings, so two swapped entries would still compile
// and pass the wrong values. Only orgName is declared with opt.
std::vector<app::Command> neon_commands() {
  using app::app_handle;
  using app::arg;
  using app::async_command;
  using app::opt;
  using app::state;
  using neon::NeonProjectToImport;
  using std::string;
  using vellumdock::neon::worker::NeonSupervisor;
  using Strings = std::vector<std::string>;
  using Imports = std::vector<NeonProjectToImport>;
  const auto supervisor = state<NeonSupervisor>("supervisor");
  return {
      async_command("neon_authenticate", neon::authenticate, arg<string>("apiKey")),
      async_command("neon_discover_projects", neon::discover_projects, arg<string>("credentialId")),
      async_command("neon_add_credential", neon::add_credential, supervisor, arg<string>("apiKey"),
                    arg<string>("label"), arg<string>("authMethod"), arg<string>("accountId"),
                    opt<string>("orgName"), arg<Imports>("projects")),
      async_command("neon_add_projects_to_credential", neon::add_projects_to_credential, supervisor,
                    arg<string>("credentialId"), arg<Imports>("projects")),
      async_command("neon_remove_credential", neon::remove_credential, supervisor, arg<string>("credentialId")),
      async_command("load_neon_credentials", on_blocking_pool(neon::load_credentials)),
      async_command("load_neon_projects", on_blocking_pool(neon::load_projects)),
      async_command("neon_preview_branches", neon::preview_branches, arg<string>("apiKey"),
                    arg<Strings>("neonProjectIds")),
      async_command("neon_preview_branches_for_credential", neon::preview_branches_for_credential,
                    arg<string>("credentialId"), arg<Strings>("neonProjectIds")),
      async_command("neon_set_synced_branches", neon::set_synced_branches, supervisor, arg<string>("projectId"),
                    arg<Strings>("branchIds")),
      async_command("neon_set_project_visibility", neon::set_project_visibility, supervisor,
                    arg<string>("projectId"), arg<bool>("visible")),
      async_command("neon_refresh_project", neon::refresh_project, supervisor, arg<string>("projectId")),
      async_command("neon_remove_project", neon::remove_project, supervisor, arg<string>("projectId")),
      async_command("neon_create_branch", neon::create_branch, app_handle(), arg<string>("projectId"),
                    arg<string>("parentBranchId"), arg<string>("name")),
      async_command("neon_delete_branch", neon::delete_branch, app_handle(), arg<string>("projectId"),
                    arg<string>("branchId")),
      async_command("neon_resolve_branch_credentials", neon::resolve_branch_credentials,
                    arg<string>("connectionId")),
  };
}

}  // namespace vellumdock::commands
