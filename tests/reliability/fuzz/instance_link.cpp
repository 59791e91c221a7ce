// The instance link's line readers: the pending request the shell hands to the running instance,
// the answer it gets back and the request inside. A line reads or is refused; what reads writes
// back to a line that reads the same.
#include <string>

#include "cli/ipc.hpp"
#include "cli/request.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

template <class T, class Read, class Write>
void round_trip(std::string_view input, Read read, Write write) {
  auto first = read(input);
  if (!first) return;
  const std::string line = write(*first);
  VD_FUZZ_CHECK(line.find('\n') == std::string::npos, "a written line holds a line feed: " + line);
  auto back = read(line);
  VD_FUZZ_CHECK(back.has_value(), "a written line does not read: " + line);
  VD_FUZZ_CHECK(write(*back) == line, "a record changed on its way through its line: " + line);
}

void one(std::string_view input) {
  round_trip<cli::ipc::PendingRequest>(input, cli::ipc::read_pending, cli::ipc::write_pending);
  round_trip<cli::ipc::ResponseMessage>(input, cli::ipc::read_response, cli::ipc::write_response_text);
  round_trip<cli::CliRequest>(
      input, [](std::string_view s) { return cli::read_request(s); }, cli::write_request);
}

std::vector<std::string> seeds() {
  return {
      R"({"requestId":"0b0e7a6e-3c1f-4a55-9d1c-1f0e9a1b2c3d","request":{"kind":"open"}})",
      R"({"requestId":"r","request":{"kind":"connect","params":{"host":"h","port":5432,"database":"d","user":"u","sslMode":"require","driver":"postgres","password":"pw"},"passwordStorage":{"kind":"keychain"},"color":"#f00","badge":null,"folder":"F","autoConnect":false,"source":{"kind":"cli"}}})",
      R"({"status":"ok","message":"Connected to sales"})",
      R"({"status":"error","message":"Connection refused \u00e9\n"})",
      R"({"kind":"open","extra":[1,2,{"x":null}]})",
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  return run({"instance_link", seeds,
              {"\"kind\":\"connect\"", "\"kind\":\"open\"", "\"requestId\":", "\"status\":\"error\"", "\"params\":{}",
               "\"sshTunnel\":{}", "\"passwordStorage\":{\"kind\":\"bitwarden\"}", "null", "true", "1e999", "-0",
               "\"\\ud800\"", "\"\\u0000\"", "[", "{"},
              one},
             argc, argv);
}
