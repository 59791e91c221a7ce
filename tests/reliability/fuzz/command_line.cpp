// The command-line grammar and its translation into a request for the running instance. The
// input is the argument list, split at NUL bytes. Parsing never crashes, answers the same twice
// (the parser keeps no state between runs), and a request it makes survives its line form.
#include <string>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/request.hpp"
#include "cli/translate.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

std::vector<std::string> split_args(std::string_view input) {
  std::vector<std::string> args{"vellumdock"};
  std::size_t from = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      if (i > from || i < input.size()) args.emplace_back(input.substr(from, i - from));
      from = i + 1;
    }
  }
  if (args.size() > 64) args.resize(64);
  return args;
}

std::string outcome(const std::expected<cli::CliRequest, std::string>& r) {
  return r ? "ok " + cli::write_request(*r) : "error " + r.error();
}

void one(std::string_view input) {
  const auto args = split_args(input);
  auto grammar = cli::parse_grammar(args);
  auto grammar_again = cli::parse_grammar(args);
  VD_FUZZ_CHECK(grammar.has_value() == grammar_again.has_value(), "the grammar answered differently the second time");
  if (!grammar) VD_FUZZ_CHECK(grammar.error() == grammar_again.error(), "a different message the second time");

  const auto request = cli::parse_args(args, std::filesystem::path("/tmp"), cli::Stdin::Refuse);
  const auto request_again = cli::parse_args(args, std::filesystem::path("/tmp"), cli::Stdin::Refuse);
  VD_FUZZ_CHECK(outcome(request) == outcome(request_again), "two translations disagree: " + outcome(request));
  if (!request) return;
  const std::string line = cli::write_request(*request);
  VD_FUZZ_CHECK(line.find('\n') == std::string::npos, "a request's line holds a line feed: " + line);
  auto back = cli::read_request(line);
  VD_FUZZ_CHECK(back.has_value(), "a request's own line does not read: " + line);
  VD_FUZZ_CHECK(cli::write_request(*back) == line, "a request changed on its way through its line: " + line);
}

std::string args(std::initializer_list<std::string_view> list) {
  std::string out;
  for (auto a : list) {
    if (!out.empty() || a.empty()) out += '\0';
    out += a;
  }
  return out;
}

std::vector<std::string> seeds() {
  return {
      args({"postgres://u:p%40ss@db.example:5433/sales?sslmode=require"}),
      args({"mysql://root@127.0.0.1/app"}),
      args({"sqlite:///tmp/x.db"}),
      args({"./local.sqlite3"}),
      args({"open"}),
      args({"connect", "--host", "h", "--port", "65535", "--user", "u", "--database", "d", "--driver", "postgres",
            "--name", "N", "--color", "#fff", "--badge", "prod", "--folder", "F", "--no-connect"}),
      args({"connect", "postgres://h/d", "--ssh", "me@bastion:2222", "--ssh-key", "/k", "--save-password", "keychain"}),
      args({"connect", "--password", "x", "--password-stdin"}),
      args({"--help"}),
      args({"--version"}),
      args({"connect", "--port", "-1"}),
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  return run({"command_line", seeds,
              {std::string("\0", 1), "--", "-", "--host", "--port", "--ssh", "--ssh-agent", "--ssh-password-prompt",
               "--password-stdin", "--driver", "--ssl-mode", "--save-password", "=", "postgres://", "mysql://",
               "sqlite://", "mariadb://", "@", ":", "/", "?", "%", "%00", "[::1]", "connect", "open", "help"},
              one},
             argc, argv);
}
