#pragma once
// The Neon commands run through `vellumdock-invoke --events` against the HTTPS mock, the private
// Secret Service of scripts/test-services and a fresh data directory. A Driver keeps one driver
// process open, so a test can wait for a worker between two requests.
// The test's CMake line defines VELLUMDOCK_INVOKE_BIN.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "invoke_fixture.hpp"
#include "support/https_mock.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

inline std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline Json app_error(const std::string& kind, const std::string& message) {
  return Json{{"err", {{"kind", kind}, {"message", message}}}};
}

class NeonCommandsTest : public HttpsMockTest {
 protected:
  static constexpr const char* service = "vellumdock-neon";

  void SetUp() override {
    HttpsMockTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", dir.path().string()},
           {"VELLUMDOCK_DATA_DIR", data().string()},
           {"VELLUMDOCK_LOG", "debug"},
           {"DBUS_SESSION_BUS_ADDRESS", bus}};
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = test_setting(name)) env[name] = *v;
    }
    args = {"--events", events_file().string(), "--neon-url", mock->base_url() + "/api/v2", "--neon-ca", ca_file};
  }
  void TearDown() override {
    for (const auto& id : keys_to_forget) (void)shell(env_prefix() + "secret-tool clear service " + service + " username '" + id + "'");
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path events_file() const { return dir.path() / "events.jsonl"; }
  fs::path connections_file() const { return data() / "connections.json"; }

  std::unique_ptr<Driver> session() { return std::make_unique<Driver>(env, args, dir.path() / "driver.err"); }
  // One request in a driver of its own.
  Json call(const std::string& cmd, Json cmd_args = Json::object()) {
    Driver s(env, args, dir.path() / "driver.err");
    Json answer = s.ask(cmd, std::move(cmd_args));
    EXPECT_EQ(s.finish(), 0) << driver_err();
    return answer;
  }
  std::string driver_err() const { return file_text(dir.path() / "driver.err"); }

  std::string env_prefix() const {
    std::string out = "env -i";
    for (const auto& [k, v] : env) out += " " + k + "='" + v + "'";
    return out + " ";
  }
  std::optional<std::string> keychain(const std::string& account) const {
    std::string out;
    if (shell(env_prefix() + "secret-tool lookup service " + service + " username '" + account + "' 2>/dev/null", &out) != 0) {
      return std::nullopt;
    }
    return out;
  }
  void seed_key(const std::string& account, const std::string& secret) {
    keys_to_forget.push_back(account);
    ASSERT_EQ(shell("printf %s '" + secret + "' | " + env_prefix() + "secret-tool store --label=seed service " + service +
                    " username '" + account + "' target default"),
              0);
  }

  // The stored file as JSON (null when there is none).
  Json stored() const {
    if (!fs::exists(connections_file())) return Json();
    return Json::parse(file_text(connections_file()));
  }
  // Writes a version 3 connections.json.
  void write_store(const Json& connections, const Json& credentials, const Json& projects) const {
    fs::create_directories(data());
    std::ofstream(connections_file()) << Json{{"version", 3},
                                             {"connections", connections},
                                             {"neonCredentials", credentials},
                                             {"neonProjects", projects}}
                                             .dump();
  }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += file_text(e.path());
    return all;
  }
  // The "neon_event" payloads sent so far.
  std::vector<Json> neon_events() const {
    std::vector<Json> out;
    std::istringstream in(file_text(events_file()));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json e = Json::parse(line);
      if (e["event"] == "neon_event") out.push_back(e["payload"]);
    }
    return out;
  }
  std::size_t requests_to(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : mock->requests()) n += r.method == method && r.path == path;
    return n;
  }

  // ── The mock's Neon API ──
  static std::string api(const std::string& path) { return "/api/v2" + path; }
  void serve_auth(const std::string& method, const std::string& account) {
    mock->on("GET", api("/auth"), MockReply{.body = Json{{"account_id", account}, {"auth_method", method}}.dump()});
  }
  void serve_projects(const Json& projects) {
    mock->on("GET", api("/projects"), MockReply{.body = Json{{"projects", projects}}.dump()});
  }
  void serve_orgs(const Json& orgs) {
    mock->on("GET", api("/users/me/organizations"), MockReply{.body = Json{{"organizations", orgs}}.dump()});
  }
  void serve_branches(const std::string& neon_project, const Json& branches) {
    mock->on("GET", api("/projects/" + neon_project + "/branches"), MockReply{.body = Json{{"branches", branches}}.dump()});
  }
  // A user key that sees these projects, each with its branches.
  void serve_account(const std::vector<std::pair<Json, Json>>& projects) {
    serve_auth("api_key_user", "user-1");
    Json list = Json::array();
    for (const auto& [p, branches] : projects) {
      list.push_back(p);
      serve_branches(p["id"], branches);
    }
    serve_projects(list);
  }
  static Json project(const std::string& id, std::optional<std::string> org = std::nullopt) {
    Json p{{"id", id}, {"name", "Project " + id}, {"region_id", "aws-eu-central-1"}};
    p["org_id"] = org ? Json(*org) : Json();
    return p;
  }
  static Json branch(const std::string& id, std::optional<std::string> parent = std::nullopt) {
    Json b{{"id", id}, {"name", "name-" + id}};
    b["parent_id"] = parent ? Json(*parent) : Json();
    return b;
  }

  // A credential with its key in the keychain and these stored projects.
  void store_credential(const std::string& credential_id, const Json& projects, const Json& connections = Json::array()) {
    seed_key(credential_id, key);
    write_store(connections,
                Json::array({{{"id", credential_id}, {"label", "k"}, {"authMethod", "api_key_user"}, {"accountId", "u"}}}),
                projects);
  }
  static Json stored_project(const std::string& id, const std::string& credential_id, const std::string& neon_id,
                             const Json& synced = Json::array()) {
    return {{"id", id},        {"credentialId", credential_id}, {"neonProjectId", neon_id},
            {"name", "P"},     {"region", "r"},                 {"syncedBranchIds", synced}};
  }
  static Json branch_connection(const std::string& project_id, const std::string& branch_id,
                                std::optional<std::string> parent_branch = std::nullopt) {
    Json c{{"id", project_id + ":branch:" + branch_id},
           {"name", branch_id},
           {"host", ""},
           {"port", 5432},
           {"database", "neondb"},
           {"user", ""},
           {"sslMode", "require"},
           {"driver", "postgres"},
           {"passwordStorage", {{"kind", "none"}}},
           {"source", {{"kind", "neonBranch"}, {"projectId", project_id}, {"branchId", branch_id}}}};
    c["source"]["parentBranchId"] = parent_branch ? Json(*parent_branch) : Json();
    if (parent_branch) c["parentConnectionId"] = project_id + ":branch:" + *parent_branch;
    return c;
  }
  static Json direct_connection(const std::string& id) {
    return {{"id", id},   {"name", id},         {"host", "db.example"},
            {"port", 5432}, {"database", "app"}, {"user", "u"},
            {"driver", "postgres"}, {"passwordStorage", {{"kind", "none"}}}};
  }
  std::vector<std::string> stored_ids(const char* list) const {
    std::vector<std::string> out;
    const Json file = stored();
    for (const auto& item : file[list]) out.push_back(item["id"]);
    return out;
  }

  static constexpr const char* key = "napi_T3ST_k3y_never_shown_0123456789";
  TempDir dir;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::vector<std::string> keys_to_forget;
};

}  // namespace vellumdock::testing
