#pragma once
// The Neon interface commands: API keys, project import and synced branches, branch creation and
// deletion, a branch's credentials; and what they share.
//
//   auto found = commands::neon::resolve_project_with_credential(project_id);   // blocks (the store)
//   if (!found) return std::unexpected(found.error());                        // ConnectionNotFound ...
//   auto client = commands::neon::make_client(std::move(key));                 // a fresh client per command
//   auto branches = co_await std::move(op);
//   if (!branches) co_return std::unexpected(commands::neon::api_err(std::move(branches.error())));
//
// Every command that calls the API reads the key from the keychain itself (service
// "vellumdock-neon", account = the credential id) and never answers it; nothing here writes the
// key anywhere else. The commands run as tasks; keychain and store calls run on the blocking
// pool, each store call under the store's own lock only, and no lock is held across an API call.
// Failures: the store's and keychain's AppErrors unchanged, API failures through api_err, and
//   ConnectionNotFound "Connection not found: {}"                       unknown project / connection
//   InvalidParameter "neon project {} references missing credential {}"
//   InvalidParameter "not a neon branch connection"
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/connection.hpp"
#include "db/types/error.hpp"
#include "db/types/neon_records.hpp"
#include "neon/client.hpp"
#include "neon/types.hpp"

namespace vellumdock::commands::neon {

using db::types::AppError;
using db::types::NeonCredential;
using db::types::NeonProject;
using db::types::Result;
using db::types::SavedConnection;

// InvalidParameter with "neon: unauthorized" (Unauthorized), "neon: not found" (NotFound), or
// the error's display text (every other kind).
AppError api_err(vellumdock::neon::client::NeonApiError error);

// Where the commands' clients send their calls: the public API unless a test driver points the
// process at its own server (set before the first command runs).
void set_api_endpoint(std::optional<vellumdock::neon::client::Endpoint> endpoint);
const std::optional<vellumdock::neon::client::Endpoint>& api_endpoint();
vellumdock::neon::client::NeonClient make_client(std::string api_key);

// The stored project with that local id and its stored credential. Blocks (two store reads).
Result<std::pair<NeonProject, NeonCredential>> resolve_project_with_credential(std::string_view project_id);

// What the interface asks to import: one Neon project and the branch ids to keep as connections.
struct NeonProjectToImport {
  std::string neonProjectId;
  std::vector<std::string> syncedBranchIds;
};

constexpr auto codec_shape(std::type_identity<NeonProjectToImport>) {
  using P = NeonProjectToImport;
  return codec::record("NeonProjectToImport", codec::field("neonProjectId", &P::neonProjectId),
                       codec::field("syncedBranchIds", &P::syncedBranchIds).or_default())
      .min_array(1);
}

struct NeonAuthResult {
  std::string authMethod;
  std::string accountId;
  std::optional<std::string> orgName;  // left out when absent
  std::vector<vellumdock::neon::types::NeonApiProject> projects;
  std::vector<vellumdock::neon::types::NeonApiOrg> orgs;
};

constexpr auto codec_shape(std::type_identity<NeonAuthResult>) {
  using R = NeonAuthResult;
  return codec::record("NeonAuthResult", codec::field("authMethod", &R::authMethod),
                       codec::field("accountId", &R::accountId),
                       codec::field("orgName", &R::orgName).skip_if_default(),
                       codec::field("projects", &R::projects), codec::field("orgs", &R::orgs));
}

struct NeonAddCredentialResult {
  NeonCredential credential;
  std::vector<NeonProject> projects;
  std::vector<SavedConnection> branchConnections;
};

constexpr auto codec_shape(std::type_identity<NeonAddCredentialResult>) {
  using R = NeonAddCredentialResult;
  return codec::record("NeonAddCredentialResult", codec::field("credential", &R::credential),
                       codec::field("projects", &R::projects),
                       codec::field("branchConnections", &R::branchConnections));
}

struct NeonAddProjectsResult {
  std::vector<NeonProject> projects;
  std::vector<SavedConnection> branchConnections;
};

constexpr auto codec_shape(std::type_identity<NeonAddProjectsResult>) {
  using R = NeonAddProjectsResult;
  return codec::record("NeonAddProjectsResult", codec::field("projects", &R::projects),
                       codec::field("branchConnections", &R::branchConnections));
}

// The database name and role every branch connection resolves with.
inline constexpr std::string_view branch_database = "neondb";
inline constexpr std::string_view branch_role = "neondb_owner";

}  // namespace vellumdock::commands::neon
