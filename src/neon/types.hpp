#pragma once
// The records of the Neon management API: the answers the client reads, the three it also writes
// for the interface, the body of a branch creation and a branch's database credentials.
//
//   auto page = codec::from_json_text<BranchesResponse>(body);  // strict: a repeated member fails
//   if (!page) page.error().message();                          // "missing field `region_id` at ..."
//   std::string wire = codec::to_json(branch);                  // every member; absent ones as null
//   std::string body = codec::to_json(CreateBody{...});         // no "parent_id" without a parent
//
// Member names are the API's snake_case ones, also when written for the interface (only
// ResolvedBranchCredentials has the camelCase `sslMode`). Members the records do not list are
// skipped; optional members read missing and null alike as absent; `protected` and `default`
// read a missing member as false and refuse null; every other member missing or null fails the
// whole answer. Times and LSNs stay text.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"

namespace vellumdock::neon::types {

struct NeonApiProject {
  std::string id{};
  std::string name{};
  std::string region_id{};
  std::optional<std::string> org_id{};

  bool operator==(const NeonApiProject&) const = default;
};

constexpr auto codec_shape(std::type_identity<NeonApiProject>) {
  using P = NeonApiProject;
  return codec::record("NeonApiProject", codec::field("id", &P::id), codec::field("name", &P::name),
                       codec::field("region_id", &P::region_id), codec::field("org_id", &P::org_id));
}

struct NeonApiBranch {
  std::string id{};
  std::string name{};
  std::optional<std::string> parent_id{};  // absent for a root branch
  std::optional<std::string> parent_lsn{};
  bool is_protected = false;  // "protected"
  bool is_default = false;    // "default": the project's default branch
  std::optional<std::string> created_at{};
  std::optional<std::string> expires_at{};

  bool operator==(const NeonApiBranch&) const = default;
};

constexpr auto codec_shape(std::type_identity<NeonApiBranch>) {
  using B = NeonApiBranch;
  return codec::record("NeonApiBranch", codec::field("id", &B::id), codec::field("name", &B::name),
                       codec::field("parent_id", &B::parent_id), codec::field("parent_lsn", &B::parent_lsn),
                       codec::field("protected", &B::is_protected).or_default(),
                       codec::field("default", &B::is_default).or_default(),
                       codec::field("created_at", &B::created_at), codec::field("expires_at", &B::expires_at));
}

struct NeonApiOrg {
  std::string id{};
  std::string name{};

  bool operator==(const NeonApiOrg&) const = default;
};

constexpr auto codec_shape(std::type_identity<NeonApiOrg>) {
  return codec::record("NeonApiOrg", codec::field("id", &NeonApiOrg::id), codec::field("name", &NeonApiOrg::name));
}

// Where the next page of a listing starts.
struct Pagination {
  std::optional<std::string> cursor{};
};

constexpr auto codec_shape(std::type_identity<Pagination>) {
  return codec::record("Pagination", codec::field("cursor", &Pagination::cursor));
}

// ── Answers, one per operation ──────────────────────────────────────────────────────────────

struct ProjectsResponse {
  std::vector<NeonApiProject> projects{};
  std::optional<Pagination> pagination{};
};

constexpr auto codec_shape(std::type_identity<ProjectsResponse>) {
  using R = ProjectsResponse;
  return codec::record("ProjectsResponse", codec::field("projects", &R::projects),
                       codec::field("pagination", &R::pagination));
}

struct BranchesResponse {
  std::vector<NeonApiBranch> branches{};
  std::optional<Pagination> pagination{};
};

constexpr auto codec_shape(std::type_identity<BranchesResponse>) {
  using R = BranchesResponse;
  return codec::record("BranchesResponse", codec::field("branches", &R::branches),
                       codec::field("pagination", &R::pagination));
}

struct AuthDetailsResponse {
  std::string account_id{};
  std::string auth_method{};  // "api_key_org", "api_key_user", or another
  std::optional<std::string> auth_data{};
};

constexpr auto codec_shape(std::type_identity<AuthDetailsResponse>) {
  using R = AuthDetailsResponse;
  return codec::record("AuthDetailsResponse", codec::field("account_id", &R::account_id),
                       codec::field("auth_method", &R::auth_method), codec::field("auth_data", &R::auth_data));
}

struct OrganizationsResponse {
  std::vector<NeonApiOrg> organizations{};
};

constexpr auto codec_shape(std::type_identity<OrganizationsResponse>) {
  return codec::record("OrganizationsResponse",
                       codec::field("organizations", &OrganizationsResponse::organizations));
}

struct ProjectResponse {
  NeonApiProject project;
};

constexpr auto codec_shape(std::type_identity<ProjectResponse>) {
  return codec::record("ProjectResponse", codec::field("project", &ProjectResponse::project));
}

struct CreateBranchResponse {
  NeonApiBranch branch;
};

constexpr auto codec_shape(std::type_identity<CreateBranchResponse>) {
  return codec::record("CreateBranchResponse", codec::field("branch", &CreateBranchResponse::branch));
}

struct ConnectionUriResponse {
  std::string uri{};
};

constexpr auto codec_shape(std::type_identity<ConnectionUriResponse>) {
  return codec::record("ConnectionUriResponse", codec::field("uri", &ConnectionUriResponse::uri));
}

// ── The body of a branch creation (written only) ────────────────────────────────────────────

struct BranchBody {
  std::string name{};
  std::optional<std::string> parent_id{};  // left out of the JSON when absent
};

constexpr auto codec_shape(std::type_identity<BranchBody>) {
  return codec::record("BranchBody", codec::field("name", &BranchBody::name),
                       codec::field("parent_id", &BranchBody::parent_id).skip_if_default());
}

struct EndpointBody {
  std::string type{};
};

constexpr auto codec_shape(std::type_identity<EndpointBody>) {
  return codec::record("EndpointBody", codec::field("type", &EndpointBody::type));
}

struct CreateBody {
  BranchBody branch;
  std::vector<EndpointBody> endpoints{};
};

constexpr auto codec_shape(std::type_identity<CreateBody>) {
  return codec::record("CreateBody", codec::field("branch", &CreateBody::branch),
                       codec::field("endpoints", &CreateBody::endpoints));
}

// ── A branch's database credentials, split from its connection URI ──────────────────────────

struct ResolvedBranchCredentials {
  std::string host{};
  std::uint16_t port = 5432;
  std::string user{};
  std::string password{};
  std::string database{};
  std::optional<std::string> ssl_mode{};  // "sslMode"; written as null when absent

  bool operator==(const ResolvedBranchCredentials&) const = default;
};

constexpr auto codec_shape(std::type_identity<ResolvedBranchCredentials>) {
  using C = ResolvedBranchCredentials;
  return codec::record("ResolvedBranchCredentials", codec::field("host", &C::host), codec::field("port", &C::port),
                       codec::field("user", &C::user), codec::field("password", &C::password),
                       codec::field("database", &C::database), codec::field("sslMode", &C::ssl_mode));
}

}  // namespace vellumdock::neon::types
