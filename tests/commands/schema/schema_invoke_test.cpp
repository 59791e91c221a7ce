// The listing and description commands end to end through the headless driver
// `vellumdock-invoke --events`: a saved connection that is not open and an unknown id give
// ConnectionNotFound from every command, and only list_schemas and describe_table log it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::vector<Json> json_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json request(const std::string& cmd, Json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

TEST(SchemaCommandsInvoke, ConnectionNotFoundFromEveryCommand) {
  vellumdock::testing::TempDir dir;
  const std::vector<std::pair<std::string, Json>> commands = {
      {"list_databases", Json::object()},
      {"list_schemas", Json::object()},
      {"list_tables", Json{{"schema", "public"}}},
      {"describe_table", Json{{"table", "orders"}}},
      {"refresh_table_description", Json{{"schema", nullptr}, {"table", "orders"}}},
  };
  std::vector<Json> requests = {request(
      "save_connection",
      {{"conn", Json::parse(R"({"id":"saved","name":"n","host":"127.0.0.1","port":5432,"database":"d","user":"u",
                                "sslMode":null})")}})};
  for (const std::string id : {"saved", "x"}) {
    for (const auto& [cmd, extra] : commands) {
      Json args = extra;
      args["connectionId"] = id;
      requests.push_back(request(cmd, args));
    }
  }
  {
    std::ofstream in(dir.path() / "in.jsonl");
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  const std::string command = "env -u VELLUMDOCK_LOG -u DBUS_SESSION_BUS_ADDRESS VELLUMDOCK_DATA_DIR=" + at("data") +
                              " " VELLUMDOCK_INVOKE_BIN " --events " + at("events.jsonl") + " < " + at("in.jsonl") +
                              " > " + at("out.jsonl") + " 2> " + at("err.txt");
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto answers = json_lines(dir.path() / "out.jsonl");
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(answers[0], Json::parse(R"({"ok":null})"));
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const std::string id = requests[i]["args"]["connectionId"];
    EXPECT_EQ(answers[i].dump(),
              R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: )" + id + R"("}})")
        << requests[i].dump();
  }

  // Warnings: one per list_schemas and describe_table call, none of the others; no statement.
  std::vector<std::string> warned;
  for (const auto& e : json_lines(dir.path() / "events.jsonl")) {
    const auto& p = e["payload"];
    if (e["event"] != "log_event") continue;
    EXPECT_NE(p["kind"], "sql") << p;
    if (p["kind"] != "app" || p["level"] != "warn") continue;
    const Json fields = Json::parse(p["fields"].get<std::string>());
    warned.push_back(p["message"].get<std::string>() + " " + fields["connection_id"].get<std::string>() + " " +
                     fields["error"].get<std::string>());
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "list_schemas failed saved Connection not found: saved",
                        "describe_table failed saved Connection not found: saved",
                        "list_schemas failed x Connection not found: x",
                        "describe_table failed x Connection not found: x",
                    }));
}

}  // namespace
}  // namespace vellumdock::commands::test
