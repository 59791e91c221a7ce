// Neon credentials, projects and branch connections in "connections.json" (file side).
#include <gtest/gtest.h>

#include "db/storage.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace storage = db::storage;
using db::types::AppError;
using db::types::ConnectionSource;
using db::types::NeonCredential;
using db::types::NeonProject;
using storage::NeonBranch;

// Without a parent the branch is a root; the parent is given as a branch id, not as a connection
// id.
NeonBranch branch(std::string id, std::optional<std::string> parent = std::nullopt) {
  return NeonBranch{id, "branch " + id, std::move(parent)};
}

std::vector<std::string> branch_ids(const std::vector<NeonBranch>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.id);
  return out;
}

NeonCredential credential(std::string id) { return NeonCredential{std::move(id), "label", "api_key", "acct", std::nullopt}; }
// neonProjectId differs from id on purpose of the data: project("p1", "k1") gets "neon-p1", so
// mixing up the two ids would show.
NeonProject project(std::string id, std::string credential_id) {
  NeonProject p;
  p.id = std::move(id);
  p.credentialId = std::move(credential_id);
  p.neonProjectId = "neon-" + p.id;
  p.name = "project";
  p.region = "aws-eu-central-1";
  return p;
}

// One row of the table below: branches as given, the ids expected after sorting, and whether the
// log must mention a cycle.
struct SortCase {
  std::string name;
  std::vector<NeonBranch> input;
  std::vector<std::string> expected;
  bool cycle_warning;
};

class BranchOrder : public ::testing::TestWithParam<SortCase> {};

TEST_P(BranchOrder, ParentsComeFirstAndEveryBranchOnce) {
  const auto& c = GetParam();
  std::vector<NeonBranch> sorted;
  // The sort runs inside the capture, so its result is carried out through the variable declared
  // before it.
  const std::string log = captured_log([&] { sorted = storage::topologically_sort_by_parent(c.input); });
  EXPECT_EQ(branch_ids(sorted), c.expected);
  // Two booleans are compared, so a missing warning fails and so does a warning for input without
  // a cycle.
  EXPECT_EQ(log.find("cycle") != std::string::npos, c.cycle_warning) << log;
}

// Branches keep their input order unless a parent has to move ahead. A parent that is not listed
// counts as no constraint, and a repeated id is kept once. In the last case p and q name each
// other: q comes out first, then p, whose parent is q, and leaf last, so a child hanging below a
// cycle still follows its parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BranchOrder,
    ::testing::Values(
        SortCase{"chain_given_backwards", {branch("feature", "dev"), branch("main"), branch("dev", "main")},
                 {"main", "dev", "feature"}, false},
        SortCase{"input_order_otherwise", {branch("b"), branch("a"), branch("c", "a")}, {"b", "a", "c"}, false},
        SortCase{"parent_not_listed", {branch("x", "elsewhere"), branch("y")}, {"x", "y"}, false},
        SortCase{"repeated_id", {branch("a"), branch("a"), branch("b", "a")}, {"a", "b"}, false},
        SortCase{"two_cycle", {branch("a", "b"), branch("b", "a")}, {"a", "b"}, true},
        SortCase{"self_parent", {branch("a", "a"), branch("b")}, {"a", "b"}, true},
        SortCase{"cycle_above_a_child", {branch("leaf", "p"), branch("q", "p"), branch("p", "q")},
                 {"q", "p", "leaf"}, true}),
    [](const auto& info) { return info.param.name; });

// Connection ids are built from project and branch, so branch dev of p1 becomes "p1:branch:dev".
// The input lists the child first, yet the stored order is main, dev, feature.
TEST_F(FileStoreTest, BranchesAreStoredParentsFirstAndUpsertIsIdempotent) {
  ASSERT_TRUE(storage::upsert_neon_branch_metadata(
      "p1", {branch("feature", "dev"), branch("main"), branch("dev", "main")}));
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  ASSERT_EQ(ids_of(*read), (std::vector<std::string>{"p1:branch:main", "p1:branch:dev", "p1:branch:feature"}));
  const auto& dev = (*read)[1];
  EXPECT_EQ(dev.parentConnectionId, "p1:branch:main");
  EXPECT_EQ(dev.database, "neondb");
  EXPECT_EQ(dev.port, 5432);
  EXPECT_EQ(dev.sslMode, "require");
  ASSERT_TRUE(dev.source);
  // get_if yields null when the source is of another kind, so the pointer is asserted before it is
  // used.
  const auto* src = dev.source->get_if<ConnectionSource::NeonBranch>();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->projectId, "p1");
  EXPECT_EQ(src->branchId, "dev");
  EXPECT_EQ(src->parentBranchId, "main");
  EXPECT_FALSE((*read)[0].parentConnectionId);

  // The second call passes the same branches in another order. An unchanged inode shows that the
  // file was not replaced when nothing differs.
  const ino_t before = inode("connections.json");
  ASSERT_TRUE(storage::upsert_neon_branch_metadata(
      "p1", {branch("main"), branch("dev", "main"), branch("feature", "dev")}));
  EXPECT_EQ(inode("connections.json"), before);

  auto renamed = branch("dev", "main");
  renamed.name = "development";
  // Just one branch is passed. Its entry is updated at its old position, and its parent link to
  // main stays although main is not in this list.
  ASSERT_TRUE(storage::upsert_neon_branch_metadata("p1", {renamed}));
  auto after = storage::load_saved_connections();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[1].name, "development");
  EXPECT_EQ((*after)[1].parentConnectionId, "p1:branch:main");
}

// Storing a cycle must end and report success, but the next load returns neither entry, since a
// and b have no root above them.
TEST_F(FileStoreTest, CyclicBranchesEndAndArePrunedOnTheNextRead) {
  ASSERT_TRUE(storage::upsert_neon_branch_metadata("p", {branch("a", "b"), branch("b", "a")}));
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

// A project may not refer to an unknown credential. The refusal has to reach the caller as an
// error, appear in the log with both ids, and leave the file byte for byte as it was.
TEST_F(FileStoreTest, ProjectNeedsItsCredential) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  const std::string before = *get("connections.json");
  db::types::Result<void> saved;
  const std::string log = captured_log([&] { saved = storage::save_neon_project(project("p1", "k-missing")); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Invalid parameter: Neon credential not found: k-missing");
  EXPECT_NE(log.find("refusing to save neon project whose credential is missing project_id=p1 credential_id=k-missing"),
            std::string::npos)
      << log;
  EXPECT_EQ(*get("connections.json"), before);
}

TEST_F(FileStoreTest, RemovingProjectsAndCredentialsTakesTheirBranchConnections) {
  ASSERT_TRUE(storage::save_neon_credential(credential("k1")));
  ASSERT_TRUE(storage::save_neon_credential(credential("k2")));
  ASSERT_TRUE(storage::save_neon_project(project("p1", "k1")));
  ASSERT_TRUE(storage::save_neon_project(project("p2", "k1")));
  ASSERT_TRUE(storage::save_neon_project(project("p3", "k2")));
  for (const char* p : {"p1", "p2", "p3"}) {
    // Three projects with three branches make nine connections; the plain one below brings the
    // total to ten.
    ASSERT_TRUE(storage::upsert_neon_branch_metadata(p, {branch("main"), branch("dev", "main"), branch("qa", "main")}));
  }
  ASSERT_TRUE(storage::save_connection(conn("plain")));

  ASSERT_TRUE(storage::remove_neon_project("p3"));
  auto creds = storage::load_neon_credentials();
  ASSERT_TRUE(creds);
  // Removing p3 leaves its credential k2 in place, so there are still two credentials, while the
  // connections drop from ten to seven.
  EXPECT_EQ(creds->size(), 2u);
  auto projects = storage::load_neon_projects();
  ASSERT_TRUE(projects);
  EXPECT_EQ(projects->size(), 2u);
  auto conns = storage::load_saved_connections();
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->size(), 7u);

  // Removing k1 cascades through p1 and p2 to their six connections, so 7 - 6 leaves just the
  // plain one.
  ASSERT_TRUE(storage::remove_neon_credential("k1"));
  conns = storage::load_saved_connections();
  ASSERT_TRUE(conns);
  EXPECT_EQ(ids_of(*conns), std::vector<std::string>{"plain"});
  projects = storage::load_neon_projects();
  ASSERT_TRUE(projects);
  EXPECT_TRUE(projects->empty());
  creds = storage::load_neon_credentials();
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0].id, "k2");
}

}  // namespace
}  // namespace vellumdock::testing
