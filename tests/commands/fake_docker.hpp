#pragma once
// A fake `docker` command-line tool: answers `ps --format {{json .}}` with fixture lines and
// `inspect ID...` with a fixture array, exits and sleeps as told, and logs every argv.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/tool_paths/tool_fixture.hpp"

namespace vellumdock::testing {

class FakeDocker {
 public:
  explicit FakeDocker(fs::path dir) : dir_(std::move(dir)) {
    write_script(dir_ / "docker",
                 "D='" + dir_.string() + "'\n"
                 "{ echo ---; for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; } >> \"$D/argv.log\"\n"
                 "case \"$1\" in\n"
                 "  --version) echo 'Docker version 27.1.1, build 6312585'; exit 0;;\n"
                 "  ps|inspect)\n"
                 "    [ -f \"$D/$1.sleep\" ] && sleep \"$(cat \"$D/$1.sleep\")\"\n"
                 "    [ -f \"$D/$1.out\" ] && cat \"$D/$1.out\"\n"
                 "    exit \"$(cat \"$D/$1.status\" 2>/dev/null || echo 0)\";;\n"
                 "esac\n"
                 "exit 2");
  }

  fs::path path() const { return dir_ / "docker"; }
  void ps(const std::vector<nlohmann::ordered_json>& lines, int status = 0) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    put("ps", text, status);
  }
  void ps_text(const std::string& text, int status = 0) { put("ps", text, status); }
  void inspect(const nlohmann::ordered_json& records, int status = 0) { put("inspect", records.dump(2), status); }
  void inspect_text(const std::string& text, int status = 0) { put("inspect", text, status); }
  void sleep(const std::string& verb, int seconds) { write_file(dir_ / (verb + ".sleep"), std::to_string(seconds)); }

  // Each run's arguments after the program name.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_ / "argv.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "---") {
        out.emplace_back();
      } else if (!out.empty() && line.starts_with("arg:")) {
        out.back().push_back(line.substr(4));
      }
    }
    return out;
  }

 private:
  void put(const std::string& verb, const std::string& text, int status) {
    write_file(dir_ / (verb + ".out"), text);
    write_file(dir_ / (verb + ".status"), std::to_string(status));
  }
  fs::path dir_;
};

// One container-list line.
inline nlohmann::ordered_json ps_line(const std::string& id, const std::string& image, const std::string& ports,
                                      const std::string& names = "") {
  return {{"Command", "\"docker-entrypoint.s…\""}, {"ID", id}, {"Image", image}, {"Names", names.empty() ? "c-" + id : names},
          {"Ports", ports}, {"Status", "Up 2 hours"}};
}

// One inspection record with an environment and labels.
inline nlohmann::ordered_json inspect_record(const std::vector<std::string>& env,
                                             const nlohmann::ordered_json& labels = nullptr) {
  return {{"Id", "full-id"}, {"Config", {{"Hostname", "h"}, {"Env", env}, {"Labels", labels}}}};
}

}  // namespace vellumdock::testing
