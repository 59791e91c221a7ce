#pragma once
// One run of the headless driver `vellumdock-invoke --events` over a list of requests, in a fresh
// data directory: its answers ({"ok": …} or {"err": …}, one per request), the events it sent and
// the text of its log files.
// The test's CMake line defines VELLUMDOCK_INVOKE_BIN.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"

namespace vellumdock::commands::test {

struct DriverSession {
  using Json = nlohmann::ordered_json;
  std::vector<Json> answers;
  std::vector<Json> events;
  std::string err;
  std::string log;  // the data directory's log files, one after another

  static Json request(const std::string& cmd, Json args = Json::object()) {
    return {{"cmd", cmd}, {"args", std::move(args)}};
  }

  static DriverSession run(const std::vector<Json>& requests) {
    vellumdock::testing::TempDir dir;
    {
      std::ofstream in(dir.path() / "in.jsonl");
      for (const auto& r : requests) in << r.dump() << '\n';
    }
    const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
    const std::string command = "env -u VELLUMDOCK_LOG -u DBUS_SESSION_BUS_ADDRESS VELLUMDOCK_DATA_DIR=" +
                                at("data") + " " VELLUMDOCK_INVOKE_BIN " --idle-schema-worker --events " + at("events.jsonl") + " < " +
                                at("in.jsonl") + " > " + at("out.jsonl") + " 2> " + at("err.txt");
    const int status = std::system(command.c_str());
    DriverSession s;
    s.answers = lines(dir.path() / "out.jsonl");
    s.events = lines(dir.path() / "events.jsonl");
    s.err = text(dir.path() / "err.txt");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data" / "logs", ec)) s.log += text(e.path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.err;
    EXPECT_EQ(s.answers.size(), requests.size()) << s.err;
    return s;
  }

  // The "log_event" payloads of kind `kind` ("sql" or "app"); statements without the
  // connection activity records.
  std::vector<Json> log_events(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      const auto& p = e["payload"];
      if (e["event"] != "log_event" || p["kind"] != kind) continue;
      if (kind == "sql" && p["category"] == "connection") continue;
      out.push_back(p);
    }
    return out;
  }

 private:
  static std::string text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<Json> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
};

}  // namespace vellumdock::commands::test
