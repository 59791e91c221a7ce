// The Neon interface commands end to end: the headless driver with its supervisor, the HTTPS
// mock standing in for the Neon API, the private Secret Service and a real data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "neon_fixture.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::testing {
namespace {

std::vector<std::string> ids_of(const Json& list, const char* member = "id") {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[member]);
  return out;
}

// ── neon_authenticate ──

TEST_F(NeonCommandsTest, AuthenticateReportsTheAccountAndNamesAnOrgKeysOrganisation) {
  const Json projects = Json::array({project("p1", "org-1")});
  const Json orgs = Json::array({{{"id", "org-0"}, {"name", "Other"}}, {{"id", "org-1"}, {"name", "Acme"}}});
  struct Case {
    const char* name;
    const char* method;
    int orgs_status;
    std::optional<std::string> org_name;
  };
  for (const Case& c : {Case{"org key", "api_key_org", 200, "Acme"}, Case{"org key, organisations fail", "api_key_org", 500, {}},
                        Case{"user key", "api_key_user", 200, {}}}) {
    SCOPED_TRACE(c.name);
    mock->clear();
    serve_auth(c.method, "org-1");
    serve_projects(projects);
    if (c.orgs_status == 200) {
      serve_orgs(orgs);
    } else {
      mock->on("GET", api("/users/me/organizations"), MockReply{.status = c.orgs_status});
    }
    Json answer = call("neon_authenticate", {{"apiKey", key}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& r = answer["ok"];
    EXPECT_EQ(r["authMethod"], c.method);
    EXPECT_EQ(r["accountId"], "org-1");
    EXPECT_EQ(r.contains("orgName"), c.org_name.has_value());
    if (c.org_name) {
      EXPECT_EQ(r["orgName"], *c.org_name);
    }
    EXPECT_EQ(r["projects"][0]["id"], "p1");
    EXPECT_EQ(r["orgs"], c.orgs_status == 200 ? orgs : Json::array());
    for (const auto& request : mock->requests()) EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + key);
  }
  mock->clear();
  mock->on("GET", api("/auth"), MockReply{.status = 401});
  EXPECT_EQ(call("neon_authenticate", {{"apiKey", key}}), app_error("InvalidParameter", "Invalid parameter: neon: unauthorized"));
  // Nothing but the log files is written.
  for (const auto& e : fs::recursive_directory_iterator(data())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().parent_path().filename(), "logs") << e.path();
    }
  }
}

// ── neon_add_credential ──

TEST_F(NeonCommandsTest, AddCredentialKeepsTheKeyInTheKeychainAndImportsParentsFirstWithAWorkerEach) {
  serve_account({{project("p1"), Json::array({branch("feat", "dev"), branch("dev", "main"), branch("main"), branch("other", "main")})},
                 {project("p2"), Json::array({branch("trunk")})}});
  auto s = session();
  Json answer = s->ask("neon_add_credential",
                        {{"apiKey", key}, {"label", " My key "}, {"authMethod", "api_key_user"}, {"accountId", "user-1"},
                         {"orgName", nullptr},
                         {"projects", Json::array({{{"neonProjectId", "p1"}, {"syncedBranchIds", {"feat", "main", "dev", "gone"}}},
                                                    {{"neonProjectId", "p2"}, {"syncedBranchIds", {"trunk"}}}})}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << driver_err();
  // Each project's worker lists its branches at once, beside the import's own listing.
  EXPECT_TRUE(wait_for([&] { return requests_to("GET", api("/projects/p1/branches")) >= 2 && requests_to("GET", api("/projects/p2/branches")) >= 2; }));
  const Json transcript = s->ask("load_saved_connections");
  EXPECT_EQ(s->finish(), 0);

  const Json& r = answer["ok"];
  const std::string credential_id = r["credential"]["id"];
  keys_to_forget.push_back(credential_id);
  EXPECT_EQ(r["credential"], (Json{{"id", credential_id}, {"label", " My key "}, {"authMethod", "api_key_user"}, {"accountId", "user-1"}}));
  EXPECT_EQ(keychain(credential_id), std::optional<std::string>(key));
  ASSERT_EQ(r["projects"].size(), 2u);
  const Json& p1 = r["projects"][0];
  EXPECT_EQ(p1["credentialId"], credential_id);
  EXPECT_EQ(p1["neonProjectId"], "p1");
  EXPECT_EQ(p1["name"], "Project p1");
  EXPECT_EQ(p1["region"], "aws-eu-central-1");
  EXPECT_EQ(p1["syncedBranchIds"], (Json{"feat", "main", "dev", "gone"}));
  EXPECT_NE(p1["id"], r["projects"][1]["id"]);
  const std::string pid = p1["id"];
  EXPECT_EQ(ids_of(r["branchConnections"]),
            (std::vector<std::string>{pid + ":branch:main", pid + ":branch:dev", pid + ":branch:feat",
                                      r["projects"][1]["id"].get<std::string>() + ":branch:trunk"}));
  EXPECT_EQ(r["branchConnections"][2]["parentConnectionId"], pid + ":branch:dev");
  // Every answered connection is stored.
  std::set<std::string> saved;
  for (const auto& c : transcript["ok"]) saved.insert(c["id"].get<std::string>());
  for (const auto& id : ids_of(r["branchConnections"])) EXPECT_TRUE(saved.contains(id)) << id;
  // The key is in none of the file, the logs, the events or the answers.
  EXPECT_EQ(file_text(connections_file()).find(key), std::string::npos);
  EXPECT_EQ(logs().find(key), std::string::npos);
  EXPECT_EQ(file_text(events_file()).find(key), std::string::npos);
  EXPECT_EQ(answer.dump().find(key), std::string::npos);
}

TEST_F(NeonCommandsTest, AddCredentialWithNoProjectsListsOnceAndAnswersTheCredentialAlone) {
  serve_account({});
  Json answer = call("neon_add_credential", {{"apiKey", key}, {"label", ""}, {"authMethod", "api_key_org"},
                                             {"accountId", "org-9"}, {"orgName", "Org"}, {"projects", Json::array()}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  keys_to_forget.push_back(answer["ok"]["credential"]["id"]);
  EXPECT_EQ(answer["ok"]["credential"]["orgName"], "Org");
  EXPECT_EQ(answer["ok"]["projects"], Json::array());
  EXPECT_EQ(answer["ok"]["branchConnections"], Json::array());
  EXPECT_EQ(requests_to("GET", api("/projects")), 1u);
  EXPECT_EQ(stored_ids("neonCredentials"), (std::vector<std::string>{answer["ok"]["credential"]["id"]}));
}

TEST_F(NeonCommandsTest, AddCredentialStopsAtTheFirstFailureKeepingWhatWasStored) {
  struct Case {
    const char* name;
    std::function<void(HttpsMock&)> break_it;
    std::string message;
    std::size_t projects_stored;  // of the two entries
    std::size_t p2_listings;      // the import's own, as no worker may list p2
  };
  const std::vector<Case> cases = {
      {"the second project cannot be fetched",
       [](HttpsMock& m) { m.on("GET", api("/projects/p2"), MockReply{.status = 404}); },
       "Invalid parameter: neon: not found", 1, 0},
      {"the second project's branches fail",
       [](HttpsMock& m) {
         m.on("GET", api("/projects/p2"), MockReply{.body = Json{{"project", project("p2")}}.dump()});
         m.on("GET", api("/projects/p2/branches"), MockReply{.status = 503});
       },
       "Invalid parameter: neon api: server error (503)", 2, 1},
      {"the listing fails",
       [](HttpsMock& m) { m.on("GET", api("/projects"), MockReply{.status = 502}); },
       "Invalid parameter: neon api: server error (502)", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock->clear();
    fs::remove_all(data());
    serve_account({{project("p1"), Json::array({branch("main")})}});  // p2 is not listed
    c.break_it(*mock);
    auto s = session();
    Json answer = s->ask("neon_add_credential",
                          {{"apiKey", key}, {"label", "k"}, {"authMethod", "api_key_user"}, {"accountId", "user-1"},
                           {"projects", Json::array({{{"neonProjectId", "p1"}, {"syncedBranchIds", {"main"}}},
                                                     {{"neonProjectId", "p2"}, {"syncedBranchIds", {"main"}}}})}});
    EXPECT_EQ(answer, app_error("InvalidParameter", c.message));
    if (c.projects_stored > 0) {
      EXPECT_TRUE(wait_for([&] { return requests_to("GET", api("/projects/p1/branches")) >= 2; })) << "entry 1 has a worker";
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests_to("GET", api("/projects/p2/branches")), c.p2_listings);
    s->finish();
    const Json file = stored();
    ASSERT_EQ(file["neonCredentials"].size(), 1u);
    const std::string credential_id = file["neonCredentials"][0]["id"];
    keys_to_forget.push_back(credential_id);
    EXPECT_EQ(keychain(credential_id), std::optional<std::string>(key));
    EXPECT_EQ(file["neonProjects"].size(), c.projects_stored);
    if (c.projects_stored > 0) {
      EXPECT_EQ(file["connections"].size(), 1u);
      EXPECT_EQ(file["connections"][0]["id"], file["neonProjects"][0]["id"].get<std::string>() + ":branch:main");
    }
  }
}

TEST_F(NeonCommandsTest, AddCredentialWithoutAKeychainWritesNothing) {
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
  serve_account({});
  Json answer = call("neon_add_credential", {{"apiKey", key}, {"label", "k"}, {"authMethod", "api_key_user"},
                                             {"accountId", "u"}, {"projects", Json::array()}});
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(answer["err"]["kind"], "InvalidParameter");
  EXPECT_TRUE(answer["err"]["message"].get<std::string>().starts_with("Invalid parameter: Keychain error: ")) << answer.dump();
  EXPECT_FALSE(fs::exists(connections_file()));
  EXPECT_TRUE(mock->requests().empty());
}

// ── neon_add_projects_to_credential ──

TEST_F(NeonCommandsTest, AddProjectsSkipsThisCredentialsProjectsAndImportsTheRest) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa"), stored_project("l2", "c2", "pb")}));
  // A second credential owns pb.
  Json file = stored();
  file["neonCredentials"].push_back({{"id", "c2"}, {"label", "other"}, {"authMethod", "api_key_user"}, {"accountId", "u"}});
  std::ofstream(connections_file()) << file.dump();
  serve_account({{project("pa"), Json::array({branch("main")})},
                 {project("pb"), Json::array({branch("main")})},
                 {project("pc"), Json::array({branch("main"), branch("dev", "main")})},
                 {project("pd"), Json::array({branch("main")})}});
  auto s = session();
  Json answer = s->ask("neon_add_projects_to_credential",
                        {{"credentialId", "c1"},
                         {"projects", Json::array({{{"neonProjectId", "pa"}, {"syncedBranchIds", {"main"}}},
                                                   {{"neonProjectId", "pb"}, {"syncedBranchIds", {"main"}}},
                                                   {{"neonProjectId", "pc"}, {"syncedBranchIds", {"dev", "main"}}},
                                                   {{"neonProjectId", "pc"}},
                                                   Json::array({"pd"})})}});
  s->finish();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << driver_err();
  const Json& projects = answer["ok"]["projects"];
  EXPECT_EQ(ids_of(projects, "neonProjectId"), (std::vector<std::string>{"pb", "pc", "pc", "pd"}));
  const auto local_ids = ids_of(projects);
  const std::set<std::string> local(local_ids.begin(), local_ids.end());
  EXPECT_EQ(local.size(), 4u);
  for (const auto& p : projects) EXPECT_EQ(p["credentialId"], "c1");
  EXPECT_EQ(projects[2]["syncedBranchIds"], Json::array());
  EXPECT_EQ(projects[3]["syncedBranchIds"], Json::array());
  const std::string pc = projects[1]["id"];
  EXPECT_EQ(ids_of(answer["ok"]["branchConnections"]),
            (std::vector<std::string>{projects[0]["id"].get<std::string>() + ":branch:main", pc + ":branch:main",
                                      pc + ":branch:dev"}));
  EXPECT_EQ(requests_to("GET", api("/projects/pa/branches")), 0u);
  EXPECT_EQ(stored()["neonProjects"].size(), 6u);
}

TEST_F(NeonCommandsTest, AddProjectsRefusesBadEntriesAndAMissingKeyBeforeAnyRequest) {
  store_credential("c1", Json::array());
  serve_account({});
  const Json missing = call("neon_add_projects_to_credential",
                            {{"credentialId", "c1"}, {"projects", Json::array({{{"syncedBranchIds", {"main"}}}})}});
  ASSERT_TRUE(missing.contains("err")) << missing.dump();
  EXPECT_NE(missing["err"].get<std::string>().find("missing field `neonProjectId`"), std::string::npos) << missing.dump();
  for (const Json& bad : {Json{{"neonProjectId", "p"}, {"syncedBranchIds", nullptr}}, Json::array({"p", Json::array(), "x"})}) {
    const Json answer = call("neon_add_projects_to_credential", {{"credentialId", "c1"}, {"projects", Json::array({bad})}});
    EXPECT_TRUE(answer.contains("err")) << bad.dump() << " " << answer.dump();
  }
  EXPECT_TRUE(mock->requests().empty());

  const Json no_key = call("neon_add_projects_to_credential", {{"credentialId", "no-such-key"}, {"projects", Json::array()}});
  ASSERT_TRUE(no_key.contains("err")) << no_key.dump();
  EXPECT_TRUE(no_key["err"]["message"].get<std::string>().starts_with("Invalid parameter: Keychain error: ")) << no_key.dump();
  EXPECT_TRUE(mock->requests().empty());
}

// ── Project commands ──

TEST_F(NeonCommandsTest, ProjectCommandsRefuseAnUnknownProjectAndOneWhoseCredentialWasRemovedByHand) {
  const std::vector<std::pair<std::string, Json>> commands = {
      {"neon_set_synced_branches", {{"branchIds", Json::array()}}},
      {"neon_set_project_visibility", {{"visible", true}}},
      {"neon_refresh_project", Json::object()},
  };
  // "orphan" names a credential the file does not hold: the store drops it at the read.
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa")}));
  Json file = stored();
  file["neonProjects"].push_back(stored_project("orphan", "gone", "pz"));
  std::ofstream(connections_file()) << file.dump();
  for (const std::string id : {"x", "orphan"}) {
    for (const auto& [cmd, extra] : commands) {
      SCOPED_TRACE(cmd + " " + id);
      Json a = extra;
      a["projectId"] = id;
      EXPECT_EQ(call(cmd, a), app_error("ConnectionNotFound", "Connection not found: " + id));
    }
  }
  EXPECT_TRUE(mock->requests().empty());
  EXPECT_EQ(call("neon_remove_project", {{"projectId", "x"}}), ok(nullptr));
  EXPECT_EQ(stored_ids("neonProjects"), (std::vector<std::string>{"l1"}));

  fs::remove_all(data());
  EXPECT_EQ(call("load_neon_projects"), ok(Json::array()));
  EXPECT_EQ(call("load_neon_credentials"), ok(Json::array()));
  EXPECT_EQ(call("neon_remove_project", {{"projectId", "x"}}), ok(nullptr));
}

TEST_F(NeonCommandsTest, AnEmptySyncedSetDeletesOnlyThisProjectsBranchConnectionsThenRefreshes) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"main", "dev"}), stored_project("l2", "c1", "pb", {"main"})}),
                   Json::array({branch_connection("l1", "main"), branch_connection("l1", "dev", "main"),
                                branch_connection("l2", "main"), direct_connection("direct")}));
  serve_branches("pa", Json::array({branch("main")}));
  auto s = session();
  EXPECT_EQ(s->ask("neon_set_synced_branches", {{"projectId", "l1"}, {"branchIds", Json::array()}}), ok(nullptr));
  auto refreshed = [&] {
    for (const auto& e : neon_events()) {
      if (member(e, "kind") == "branchesChanged" && member(e, "localProjectId") == "l1") return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_for(refreshed)) << "the refresh follows with its event";
  s->finish();
  EXPECT_EQ(stored_ids("connections"), (std::vector<std::string>{"l2:branch:main", "direct"}));
  EXPECT_EQ(stored()["neonProjects"][0]["syncedBranchIds"], Json::array());
  EXPECT_EQ(stored()["neonProjects"][1]["syncedBranchIds"], Json::array({"main"}));
}

TEST_F(NeonCommandsTest, TheSyncedSetIsStoredAsGivenAndKeepsTheConnectionsOfKeptBranches) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"main", "dev"})}),
                   Json::array({branch_connection("l1", "main"), branch_connection("l1", "dev", "main")}));
  serve_branches("pa", Json::array({branch("main"), branch("dev", "main")}));
  EXPECT_EQ(call("neon_set_synced_branches", {{"projectId", "l1"}, {"branchIds", {"main", "nope", "main"}}}), ok(nullptr));
  EXPECT_EQ(stored()["neonProjects"][0]["syncedBranchIds"], (Json{"main", "nope", "main"}));
  EXPECT_EQ(stored_ids("connections"), (std::vector<std::string>{"l1:branch:main"}));
}

TEST_F(NeonCommandsTest, HidingAProjectWithoutAWorkerStartsOneThatDoesNotPoll) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"main"})}));
  serve_branches("pa", Json::array({branch("main")}));
  auto s = session();
  EXPECT_EQ(s->ask("neon_set_project_visibility", {{"projectId", "l1"}, {"visible", false}}), ok(nullptr));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests_to("GET", api("/projects/pa/branches")), 0u) << "a hidden worker skips its polls";
  // Shown again it waits for its next tick; a refresh polls now.
  EXPECT_EQ(s->ask("neon_set_project_visibility", {{"projectId", "l1"}, {"visible", true}}), ok(nullptr));
  EXPECT_EQ(s->ask("neon_refresh_project", {{"projectId", "l1"}}), ok(nullptr));
  EXPECT_EQ(requests_to("GET", api("/projects/pa/branches")), 1u);
  s->finish();
  // The one worker made by the first call ends with the driver.
  const std::string log = logs();
  std::size_t stops = 0;
  for (std::size_t at = log.find("neon worker shutting down"); at != std::string::npos; at = log.find("neon worker shutting down", at + 1)) ++stops;
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(stored_ids("connections"), (std::vector<std::string>{"l1:branch:main"}));
}

TEST_F(NeonCommandsTest, ARefreshPassesOnTheApiError) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"main"})}));
  mock->on("GET", api("/projects/pa/branches"), MockReply{.status = 401});
  EXPECT_EQ(call("neon_refresh_project", {{"projectId", "l1"}}), app_error("InvalidParameter", "Invalid parameter: neon: unauthorized"));
}

// ── neon_remove_credential ──

TEST_F(NeonCommandsTest, RemovingACredentialStopsItsWorkersFirstThenRemovesEverythingOfIt) {
  store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"main"})}),
                   Json::array({branch_connection("l1", "main"), direct_connection("direct")}));
  seed_key("l1:branch:main", "unused");  // a branch connection's own keychain entry goes too
  serve_branches("pa", Json::array({branch("main")}));
  auto s = session();
  EXPECT_EQ(s->ask("neon_set_project_visibility", {{"projectId", "l1"}, {"visible", true}}), ok(nullptr));
  EXPECT_TRUE(wait_for([&] { return requests_to("GET", api("/projects/pa/branches")) == 1; }));
  EXPECT_EQ(s->ask("neon_remove_credential", {{"credentialId", "c1"}}), ok(nullptr));
  EXPECT_EQ(s->ask("neon_remove_credential", {{"credentialId", "unknown"}}), ok(nullptr));
  s->finish();
  EXPECT_EQ(stored_ids("connections"), (std::vector<std::string>{"direct"}));
  EXPECT_EQ(stored()["neonProjects"], Json::array());
  EXPECT_EQ(stored()["neonCredentials"], Json::array());
  EXPECT_EQ(keychain("c1"), std::nullopt);

  // The worker's last record comes before the file was written.
  std::optional<Json> stop;
  std::istringstream lines(logs());
  for (std::string line; std::getline(lines, line);) {
    Json r = Json::parse(line, nullptr, false);
    if (!r.is_discarded() && r["fields"]["message"] == "neon worker shutting down") stop = r;
  }
  ASSERT_TRUE(stop.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(connections_file().c_str(), &st), 0);
  const std::string when = (*stop)["timestamp"];
  std::tm tm{};
  ASSERT_NE(::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << when;
  const double micros = std::stod("0" + when.substr(19, when.find_first_of("Z+-", 19) - 19));
  const double logged = static_cast<double>(::timegm(&tm)) + micros;
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  EXPECT_LE(logged, written);
}

// ── Discovery and preview ──

TEST_F(NeonCommandsTest, PreviewListsEachAskedIdInOrderAndFailsWhole) {
  serve_branches("pa", Json::array({branch("main"), branch("dev", "main")}));
  serve_branches("pe", Json::array());
  mock->on("GET", api("/projects/px/branches"), MockReply{.status = 404});
  seed_key("c1", key);

  const Json pairs = call("neon_preview_branches", {{"apiKey", key}, {"neonProjectIds", {"pa", "pe", "pa"}}});
  ASSERT_TRUE(pairs.contains("ok")) << pairs.dump();
  ASSERT_EQ(pairs["ok"].size(), 3u);
  EXPECT_EQ(pairs["ok"][0][0], "pa");
  EXPECT_EQ(ids_of(pairs["ok"][0][1]), (std::vector<std::string>{"main", "dev"}));
  EXPECT_EQ(pairs["ok"][1], (Json::array({"pe", Json::array()})));
  EXPECT_EQ(pairs["ok"][2], pairs["ok"][0]);
  EXPECT_EQ(call("neon_preview_branches_for_credential", {{"credentialId", "c1"}, {"neonProjectIds", {"pa"}}})["ok"][0], pairs["ok"][0]);

  for (const char* cmd : {"neon_preview_branches", "neon_preview_branches_for_credential"}) {
    Json a{{"neonProjectIds", {"pa", "px"}}};
    if (std::string(cmd) == "neon_preview_branches") {
      a["apiKey"] = key;
    } else {
      a["credentialId"] = "c1";
    }
    EXPECT_EQ(call(cmd, a), app_error("InvalidParameter", "Invalid parameter: neon: not found")) << cmd;
  }

  mock->clear();
  EXPECT_EQ(call("neon_preview_branches", {{"apiKey", key}, {"neonProjectIds", Json::array()}}), ok(Json::array()));
  EXPECT_EQ(call("neon_preview_branches_for_credential", {{"credentialId", "c1"}, {"neonProjectIds", Json::array()}}), ok(Json::array()));
  const Json no_key = call("neon_preview_branches_for_credential", {{"credentialId", "none"}, {"neonProjectIds", Json::array()}});
  EXPECT_TRUE(no_key["err"]["message"].get<std::string>().starts_with("Invalid parameter: Keychain error: ")) << no_key.dump();
  EXPECT_TRUE(mock->requests().empty());
}

TEST_F(NeonCommandsTest, DiscoveryAnswersFromTheKeyAloneAndNeedsIt) {
  seed_key("c-without-record", key);
  serve_auth("api_key_org", "org-1");
  serve_projects(Json::array({project("p1", "org-1")}));
  serve_orgs(Json::array({{{"id", "org-1"}, {"name", "Acme"}}}));
  const Json answer = call("neon_discover_projects", {{"credentialId", "c-without-record"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["orgName"], "Acme");
  EXPECT_EQ(answer["ok"]["projects"][0]["org_id"], "org-1");
  mock->clear();
  const Json no_key = call("neon_discover_projects", {{"credentialId", "none"}});
  EXPECT_TRUE(no_key["err"]["message"].get<std::string>().starts_with("Invalid parameter: Keychain error: ")) << no_key.dump();
  EXPECT_TRUE(mock->requests().empty());
}

// ── Branch creation and deletion ──

class NeonBranchTest : public NeonCommandsTest {
 protected:
  void SetUp() override {
    NeonCommandsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_credential("c1", Json::array({stored_project("l1", "c1", "pa", {"a", "b", "c"})}),
                     Json::array({branch_connection("l1", "a"), branch_connection("l1", "b", "a"), branch_connection("l1", "c", "a")}));
  }
  Json synced() const { return stored()["neonProjects"][0]["syncedBranchIds"]; }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : neon_events()) {
      if (member(e, "kind") == "branchOpStateChanged") out.push_back(member(e, "state").get<std::string>() + " " + member(e, "branchId").get<std::string>());
    }
    return out;
  }
  static std::string created(const std::string& id, const std::string& parent) {
    return Json{{"branch", branch(id, parent)}, {"endpoints", Json::array()}}.dump();
  }
};

TEST_F(NeonBranchTest, DeletionReportsDeletingThenDeletedAndMovesTheLastIdIntoTheGap) {
  mock->on("DELETE", api("/projects/pa/branches/b"), MockReply{.status = 200, .body = "{}"});
  mock->on("DELETE", api("/projects/pa/branches/a"), MockReply{.status = 200, .body = "{}"});
  mock->on("DELETE", api("/projects/pa/branches/unsaved"), MockReply{.status = 200, .body = "{}"});
  EXPECT_EQ(call("neon_delete_branch", {{"projectId", "l1"}, {"branchId", "b"}}), ok(nullptr));
  EXPECT_EQ(synced(), (Json{"a", "c"}));
  EXPECT_EQ(states(), (std::vector<std::string>{"deleting b", "deleted b"}));
  EXPECT_EQ(stored_ids("connections"), (std::vector<std::string>{"l1:branch:a", "l1:branch:c"}));

  Json file = stored();
  file["neonProjects"][0]["syncedBranchIds"] = {"a", "b", "c"};
  std::ofstream(connections_file()) << file.dump();
  EXPECT_EQ(call("neon_delete_branch", {{"projectId", "l1"}, {"branchId", "a"}}), ok(nullptr));
  EXPECT_EQ(synced(), (Json{"c", "b"}));

  // No saved connection and not synced: still deleted.
  EXPECT_EQ(call("neon_delete_branch", {{"projectId", "l1"}, {"branchId", "unsaved"}}), ok(nullptr));
  EXPECT_EQ(states().back(), "deleted unsaved");
  EXPECT_EQ(synced(), (Json{"c", "b"}));
}

TEST_F(NeonBranchTest, AFailedDeletionKeepsTheConnectionAndReportsTheApiText) {
  mock->on("DELETE", api("/projects/pa/branches/b"), MockReply{.status = 404, .body = R"({"message":"not found"})"});
  EXPECT_EQ(call("neon_delete_branch", {{"projectId", "l1"}, {"branchId", "b"}}),
            app_error("InvalidParameter", "Invalid parameter: neon: not found"));
  const auto events = neon_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"kind", "branchOpStateChanged"}, {"localProjectId", "l1"}, {"branchId", "b"}, {"state", "deleting"}}));
  EXPECT_EQ(events[1], (Json{{"kind", "branchOpStateChanged"}, {"localProjectId", "l1"}, {"branchId", "b"},
                             {"state", "failed"}, {"message", "neon api: resource not found"}}));
  EXPECT_EQ(synced(), (Json{"a", "b", "c"}));
  EXPECT_EQ(stored_ids("connections").size(), 3u);
}

TEST_F(NeonBranchTest, CreationSavesTheStoredConnectionAndReportsOnlyCreated) {
  mock->on("POST", api("/projects/pa/branches"), {MockReply{.status = 201, .body = created("n1", "a")},
                                                   MockReply{.status = 201, .body = created("c", "a")},
                                                   MockReply{.status = 201, .body = created("n2", "x")}});
  auto s = session();
  const Json answer = s->ask("neon_create_branch", {{"projectId", "l1"}, {"parentBranchId", "a"}, {"name", "n1"}});
  const Json again = s->ask("neon_create_branch", {{"projectId", "l1"}, {"parentBranchId", "a"}, {"name", "c"}});
  const Json orphan = s->ask("neon_create_branch", {{"projectId", "l1"}, {"parentBranchId", "unsaved"}, {"name", "n2"}});
  const Json saved = s->ask("load_saved_connections");
  s->finish();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["id"], "l1:branch:n1");
  EXPECT_EQ(answer["ok"]["parentConnectionId"], "l1:branch:a");
  EXPECT_EQ(answer["ok"]["source"]["parentBranchId"], "a");
  const Json body = Json::parse(mock->requests()[0].body);
  EXPECT_EQ(body, (Json{{"branch", {{"name", "n1"}, {"parent_id", "a"}}}, {"endpoints", {{{"type", "read_write"}}}}}));
  // Already synced: not added twice.
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(synced(), (Json{"a", "b", "c", "n1", "n2"}));
  // A parent without a saved connection: stored without the link, the source keeps the parent.
  ASSERT_TRUE(orphan.contains("ok")) << orphan.dump();
  EXPECT_FALSE(orphan["ok"].contains("parentConnectionId") && !orphan["ok"]["parentConnectionId"].is_null()) << orphan.dump();
  EXPECT_EQ(orphan["ok"]["source"]["parentBranchId"], "unsaved");
  // Each answer is the stored connection.
  for (const Json* a : {&answer, &orphan}) {
    auto found = std::find_if(saved["ok"].begin(), saved["ok"].end(), [&](const Json& c) { return c["id"] == (*a)["ok"]["id"]; });
    ASSERT_NE(found, saved["ok"].end()) << (*a)["ok"]["id"];
    EXPECT_EQ(*found, (*a)["ok"]);
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"created n1", "created c", "created n2"}));
}

TEST_F(NeonBranchTest, AFailedCreationNamesNoBranch) {
  mock->on("POST", api("/projects/pa/branches"), MockReply{.status = 429});
  EXPECT_EQ(call("neon_create_branch", {{"projectId", "l1"}, {"parentBranchId", "a"}, {"name", "n"}}),
            app_error("InvalidParameter", "Invalid parameter: neon api: rate limited"));
  EXPECT_EQ(neon_events(), (std::vector<Json>{{{"kind", "branchOpStateChanged"}, {"localProjectId", "l1"}, {"branchId", ""},
                                               {"state", "failed"}, {"message", "neon api: rate limited"}}}));
  EXPECT_EQ(synced(), (Json{"a", "b", "c"}));
}

TEST_F(NeonBranchTest, ConcurrentCreationsAndDeletionsOfOneProjectLoseNoChange) {
  constexpr int n = 10;
  Json file = stored();
  file["neonProjects"][0]["syncedBranchIds"] = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string d = "d" + std::to_string(i);
    file["neonProjects"][0]["syncedBranchIds"].push_back(d);
    file["connections"].push_back(branch_connection("l1", d, "a"));
    mock->on("DELETE", api("/projects/pa/branches/" + d), MockReply{.status = 200, .body = "{}", .delay = 50ms});
  }
  std::ofstream(connections_file()) << file.dump();
  std::vector<MockReply> creations;
  for (int i = 0; i < n; ++i) creations.push_back({.status = 201, .body = created("n" + std::to_string(i), "a"), .delay = 50ms});
  mock->on("POST", api("/projects/pa/branches"), creations);

  std::vector<std::thread> runs;
  std::vector<Json> answers(2 * n);
  for (int i = 0; i < 2 * n; ++i) {
    runs.emplace_back([&, i] {
      Driver s(env, args, dir.path() / ("driver-" + std::to_string(i) + ".err"));
      answers[i] = i < n ? s.ask("neon_create_branch", {{"projectId", "l1"}, {"parentBranchId", "a"}, {"name", "n"}})
                         : s.ask("neon_delete_branch", {{"projectId", "l1"}, {"branchId", "d" + std::to_string(i - n)}});
      s.finish();
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& a : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();
  std::set<std::string> ids;
  for (const auto& id : synced()) ids.insert(id.get<std::string>());
  std::set<std::string> expected;
  for (int i = 0; i < n; ++i) expected.insert("n" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(synced().size(), static_cast<std::size_t>(n));
  std::size_t branch_rows = 0;
  for (const auto& id : stored_ids("connections")) branch_rows += id.starts_with("l1:branch:n");
  EXPECT_EQ(branch_rows, static_cast<std::size_t>(n));
}

// ── neon_resolve_branch_credentials ──

TEST_F(NeonBranchTest, ResolvingAsksForTheOwnerOfNeondbAndAnswersSixMembers) {
  struct Case {
    std::string uri;
    Json ssl_mode;
  };
  for (const Case& c : {Case{"postgresql://neondb_owner:pw%40x@ep-1.neon.example:6543/neondb?sslmode=require", "verify-full"},
                        Case{"postgresql://neondb_owner:pw%40x@ep-1.neon.example:6543/neondb", "verify-full"},
                        Case{"postgresql://neondb_owner:pw%40x@ep-1.neon.example:6543/neondb?sslmode=disable", "disable"},
                        Case{"postgresql://neondb_owner:pw%40x@ep-1.neon.example:6543/neondb?sslmode=verify-ca", "verify-ca"}}) {
    SCOPED_TRACE(c.uri);
    mock->clear();
    mock->on("GET", api("/projects/pa/connection_uri"), MockReply{.body = Json{{"uri", c.uri}}.dump()});
    const Json answer = call("neon_resolve_branch_credentials", {{"connectionId", "l1:branch:b"}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].dump(), Json({{"host", "ep-1.neon.example"}, {"port", 6543}, {"user", "neondb_owner"},
                                         {"password", "pw@x"}, {"database", "neondb"}, {"sslMode", c.ssl_mode}})
                                       .dump());
    const auto seen = mock->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query_items, (HeaderList{{"branch_id", "b"}, {"database_name", "neondb"}, {"role_name", "neondb_owner"},
                                               {"pooled", "false"}}));
  }
}

TEST_F(NeonBranchTest, ResolvingRefusesWhatIsNoBranchOfAStoredProject) {
  Json file = stored();
  file["connections"].push_back(direct_connection("direct"));
  file["connections"].push_back(branch_connection("lost-project", "main"));
  std::ofstream(connections_file()) << file.dump();
  mock->on("GET", api("/projects/pa/connection_uri"), MockReply{.body = R"({"uri":"postgresql://neondb_owner@ep/neondb"})"});
  const std::vector<std::pair<std::string, Json>> cases = {
      {"nope", app_error("ConnectionNotFound", "Connection not found: nope")},
      {"direct", app_error("InvalidParameter", "Invalid parameter: not a neon branch connection")},
      {"lost-project:branch:main", app_error("ConnectionNotFound", "Connection not found: lost-project")},
      {"l1:branch:a",
       app_error("InvalidParameter", "Invalid parameter: neon api: malformed response — connection uri missing password")},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(call("neon_resolve_branch_credentials", {{"connectionId", id}}), expected) << id;
  mock->on("GET", api("/projects/pa/connection_uri"), MockReply{.status = 401});
  EXPECT_EQ(call("neon_resolve_branch_credentials", {{"connectionId", "l1:branch:a"}}),
            app_error("InvalidParameter", "Invalid parameter: neon: unauthorized"));
}

// A resolved branch connection verifies the server: a server whose certificate no trusted root
// signs is refused before any login.
TEST_F(NeonBranchTest, AResolvedConnectionRefusesAServerItCannotVerify) {
  VD_REQUIRE_SETTING(pg_host, "VELLUMDOCK_TEST_PG_TLS_HOST");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_TLS_PORT");
  VD_REQUIRE_SETTING(pg_user, "VELLUMDOCK_TEST_PG_TLS_USER");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_TLS_PASSWORD");
  VD_REQUIRE_SETTING(pg_database, "VELLUMDOCK_TEST_PG_TLS_DATABASE");
  const std::string uri = "postgresql://" + pg_user + ":" + pg_password + "@" + pg_host + ":" + pg_port + "/" + pg_database;
  mock->on("GET", api("/projects/pa/connection_uri"), MockReply{.body = Json{{"uri", uri}}.dump()});
  auto s = session();
  const Json resolved = s->ask("neon_resolve_branch_credentials", {{"connectionId", "l1:branch:a"}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  const Json& r = resolved["ok"];
  EXPECT_EQ(r["sslMode"], "verify-full");
  Json params{{"name", "a"},       {"host", r["host"]},         {"port", r["port"]},     {"database", r["database"]},
              {"user", r["user"]}, {"password", r["password"]}, {"sslMode", r["sslMode"]}, {"driver", "postgres"},
              {"trustNewHostKey", false}};
  const Json connected = s->ask("connect", {{"id", "l1:branch:a"}, {"params", params}});
  s->finish();
  ASSERT_TRUE(connected.contains("err")) << connected.dump();
  const std::string message = connected["err"].dump();
  EXPECT_EQ(message.find("password authentication"), std::string::npos) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

}  // namespace
}  // namespace vellumdock::testing
