// The branch connections of an imported Neon project: their members, their order and their
// parents, and saving them in that order into a real "connections.json".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "commands/neon_branches.hpp"
#include "db/storage.hpp"

namespace vellumdock::commands::neon {
namespace {

using db::types::NeonProject;
using db::types::SavedConnection;
using vellumdock::neon::types::NeonApiBranch;
using Synced = std::unordered_set<std::string>;

// Checks build_branch_connections, which turns a project's branches and the set of synced branch
// ids into connections that can be saved one after another. The inputs come from br() and
// project(), and links() shortens the result to "id>parent" texts for comparing. The expected
// results show the rule: one connection for each branch id that is both listed and synced, a
// parent that is the nearest synced ancestor reachable through the list, and parents ahead of
// their children. The last test relies on that order, as the store refuses a connection whose
// parent it does not hold yet.
NeonApiBranch br(std::string id, std::optional<std::string> parent = std::nullopt) {
  NeonApiBranch b;
  // The name is built before id is moved away on the next line.
  b.name = "n-" + id;
  b.id = std::move(id);
  b.parent_id = std::move(parent);
  return b;
}

// Gives colour, folder and order real values, so that a test can show they are not carried over to
// the connections.
NeonProject project(std::string id) {
  NeonProject p;
  p.id = std::move(id);
  p.credentialId = "cred-1";
  // Reads p.id and not id, which has been moved from by now.
  p.neonProjectId = "neon-" + p.id;
  p.name = "Project";
  p.region = "aws-us-east-2";
  p.color = "#ff0000";
  p.folderId = "folder-1";
  p.order = 3;
  return p;
}

// "id>parent" per connection, in order ("id" alone without a parent connection).
std::vector<std::string> links(const std::vector<SavedConnection>& conns) {
  std::vector<std::string> out;
  // Gives "p:branch:b>p:branch:a" for b under a, and "p:branch:a" for a branch at the top.
  for (const auto& c : conns) out.push_back(c.id + (c.parentConnectionId ? ">" + *c.parentConnectionId : ""));
  return out;
}

TEST(BranchConnections, EveryMemberIsAsTheTableSays) {
  const auto conns = build_branch_connections(project("p"), {br("root"), br("child", "root")}, Synced{"root", "child"});
  ASSERT_EQ(conns.size(), 2u);
  // The whole record: nothing of the project's look is copied, nothing else is set.
  EXPECT_EQ(codec::to_json(conns[0]),
            R"({"id":"p:branch:root","name":"n-root","host":"","port":5432,"database":"neondb","user":"",)"
            R"("sslMode":"require","driver":"postgres","passwordStorage":{"kind":"none"},)"
            R"("source":{"kind":"neonBranch","projectId":"p","branchId":"root","parentBranchId":null}})");
  EXPECT_EQ(codec::to_json(conns[1]),
            R"({"id":"p:branch:child","name":"n-child","host":"","port":5432,"database":"neondb","user":"",)"
            R"("sslMode":"require","driver":"postgres","passwordStorage":{"kind":"none"},)"
            R"("source":{"kind":"neonBranch","projectId":"p","branchId":"child","parentBranchId":"root"},)"
            R"("parentConnectionId":"p:branch:root"})");
  // project() sets a folder and an order, so finding none here shows that they were not copied.
  for (const auto& c : conns) {
    EXPECT_FALSE(c.password);
    EXPECT_FALSE(c.folderId || c.paint || c.badge || c.order || c.hidden || c.sshTunnel || c.mcpAccess);
  }
}

TEST(BranchConnections, OrderAndParentsFollowTheNearestListedSyncedAncestor) {
  // expected holds the parent among the connections, parent_branch_ids the parent the branch
  // itself names. With R and C synced and M between them, C's connection hangs under R while its
  // parentBranchId stays "M".
  struct Case {
    std::string name;
    std::vector<NeonApiBranch> branches;
    Synced synced;
    std::vector<std::string> expected;                 // links(), in order
    std::vector<std::optional<std::string>> parent_branch_ids;  // source.parentBranchId, in order
  };
  // Loops are the hard cases. With a and b as each other's parent, b comes first without a parent
  // and a hangs under it, so the loop is cut once. With a, b and c in a ring and a alone synced,
  // the way up from a leads back to a, which does not count as its own ancestor, so it gets no
  // parent.
  const std::vector<Case> cases = {
      {"nothing listed", {}, {"a"}, {}, {}},
      {"nothing synced", {br("a"), br("b", "a")}, {}, {}, {}},
      {"children listed before their parents",
       {br("c", "b"), br("b", "a"), br("a")},
       {"a", "b", "c"},
       {"p:branch:a", "p:branch:b>p:branch:a", "p:branch:c>p:branch:b"},
       {std::nullopt, "a", "b"}},
      {"R and C synced, M between them: C's parent is R, M has none",
       {br("R"), br("M", "R"), br("C", "M")},
       {"R", "C"},
       {"p:branch:R", "p:branch:C>p:branch:R"},
       {std::nullopt, "M"}},
      {"a synced grandparent listed after its grandchild comes first",
       {br("C", "M"), br("M", "R"), br("R")},
       {"R", "C"},
       {"p:branch:R", "p:branch:C>p:branch:R"},
       {std::nullopt, "M"}},
      {"a synced parent that is not listed is no parent",
       {br("C", "gone")},
       {"C", "gone"},
       {"p:branch:C"},
       {"gone"}},
      {"the chain leaves the list before a synced branch",
       {br("C", "M"), br("M", "X")},
       {"C"},
       {"p:branch:C"},
       {"M"}},
      {"a synced id listed twice gives one connection",
       {br("a"), br("b", "a"), br("a")},
       {"a", "b"},
       {"p:branch:a", "p:branch:b>p:branch:a"},
       {std::nullopt, "a"}},
      {"a two-branch cycle ends, parents first",
       {br("a", "b"), br("b", "a")},
       {"a", "b"},
       {"p:branch:b", "p:branch:a>p:branch:b"},
       {"a", "b"}},
      {"a branch that is its own parent is not its own ancestor",
       {br("x", "x"), br("y", "x")},
       {"x", "y"},
       {"p:branch:x", "p:branch:y>p:branch:x"},
       {"x", "x"}},
      {"a three-branch loop with one synced member",
       {br("a", "b"), br("b", "c"), br("c", "a")},
       {"a"},
       {"p:branch:a"},
       {"b"}},
  };
  for (const auto& c : cases) {
    const auto conns = build_branch_connections(project("p"), c.branches, c.synced);
    EXPECT_EQ(links(conns), c.expected) << c.name;
    std::vector<std::optional<std::string>> parents;
    for (const auto& conn : conns) {
      parents.push_back(conn.source->get_if<db::types::ConnectionSource::NeonBranch>()->parentBranchId);
    }
    EXPECT_EQ(parents, c.parent_branch_ids) << c.name;
    // Parents first and never themselves.
    std::unordered_set<std::string> before;
    // Checks the order for itself, whatever the table says, so a wrong expectation in a new case
    // is caught too.
    for (const auto& conn : conns) {
      if (conn.parentConnectionId) {
        EXPECT_NE(*conn.parentConnectionId, conn.id) << c.name;
        EXPECT_TRUE(before.contains(*conn.parentConnectionId)) << c.name << ": " << conn.id;
      }
      // Added after the check, so a connection cannot pass as its own predecessor.
      before.insert(conn.id);
    }
  }
}

// The id starts with the local project id, so a branch id found in two projects does not make
// their connections collide.
TEST(BranchConnections, TwoProjectsWithTheSameBranchIdGiveDifferentIds) {
  const std::vector<NeonApiBranch> branches = {br("br-main")};
  const auto one = build_branch_connections(project("local-1"), branches, Synced{"br-main"});
  const auto two = build_branch_connections(project("local-2"), branches, Synced{"br-main"});
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0].id, "local-1:branch:br-main");
  EXPECT_EQ(two[0].id, "local-2:branch:br-main");
  // The project's own id, its credential and the id on Neon's side are separate values; project()
  // gives them different texts, so a mix-up would show.
  EXPECT_EQ(ids_for(project("local-1")).local_project_id, "local-1");
  EXPECT_EQ(ids_for(project("local-1")).credential_id, "cred-1");
  EXPECT_EQ(ids_for(project("local-1")).neon_project_id, "neon-local-1");
}

// Points the store at a fresh folder, so that connections saved elsewhere are neither read nor
// changed.
class SavedBranchConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, so it needs a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vd-neon-branches-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("VELLUMDOCK_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SavedBranchConnections, SavingInOrderStoresEveryReturnedConnection) {
  // The store refuses a child before its parent; the synced grandparent listed last, a loop and a
  // missing synced parent would each trip it.
  const std::vector<NeonApiBranch> branches = {br("C", "M"), br("M", "R"), br("R"), br("D", "gone"),
                                               br("a", "b"), br("b", "a"), br("E", "C")};
  // M is listed but not synced, and gone is synced but not listed, so neither gets a connection.
  // R, C, D, a, b and E remain, with C under R, E under C and D without a parent.
  const auto conns = build_branch_connections(project("p"), branches, Synced{"R", "C", "D", "gone", "a", "b", "E"});
  ASSERT_EQ(conns.size(), 6u);
  for (const auto& c : conns) {
    // Saved one at a time in the returned order, so a parent has to be in the store by the time
    // its child arrives.
    auto saved = db::storage::save_connection(c);
    ASSERT_TRUE(saved) << c.id << ": " << saved.error().display();
  }
  auto stored = db::storage::load_saved_connections();
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(links(*stored), links(conns));  // nothing pruned on the read back

  // What the store does with a child before its parent: refused, with this text.
  db::types::SavedConnection orphan = conns.back();
  // The rest is copied from a connection that was just saved, so the unknown parent is what the
  // store objects to.
  orphan.id = "p:branch:orphan";
  orphan.parentConnectionId = "p:branch:never";
  auto refused = db::storage::save_connection(orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid parameter: Parent connection not found: p:branch:never");
}

}  // namespace
}  // namespace vellumdock::commands::neon
