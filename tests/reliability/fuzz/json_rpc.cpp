// The MCP server's JSON-RPC readers: one request text, and the standard-input transport reading
// lines from a file. A text reads or is refused with a message that says where; the transport
// answers at most once per line and ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "fuzz/driver.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vellumdock::fuzz {
namespace {

namespace transport = mcp::transport;

void one(std::string_view input) {
  // regex_match must cover the whole message, and "." matches no line break, so a refusal that
  // spans two lines fails as well. Static, so the pattern is compiled once.
  static const std::regex where(".* at line [0-9]+ column [0-9]+$");
  if (auto r = mcp::protocol::read_request(input); !r) {
    VD_FUZZ_CHECK(std::regex_match(r.error(), where), "a refusal that does not say where: " + r.error());
  }

  // An in-memory file plays standard input. Each input gets its own, closed at the end of one();
  // otherwise a long run would use up the descriptors.
  const int in = ::memfd_create("vd-fuzz-stdin", MFD_CLOEXEC);
  static const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  VD_FUZZ_CHECK(in >= 0 && out >= 0, "no file for the transport");
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where it stopped. An
  // empty input writes nothing.
  while (done < input.size()) {
    const ssize_t n = ::write(in, input.data() + done, input.size() - done);
    VD_FUZZ_CHECK(n > 0, "could not write the input");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  // One more than the line feeds, for a last line without one: "a\nb" gives 2, an empty input 1.
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  {
    // The inner scope destroys the transport before its input descriptor is closed.
    transport::StdioTransport stdio(in, out);
    std::size_t answered = 0;
    for (;;) {
      auto next = runtime::block_on(stdio.read_request());
      if (std::holds_alternative<transport::EndOfInput>(next)) break;
      ++answered;
      // The bound also ends the loop: a transport that never reported the end of its input would
      // otherwise run until the time limit.
      VD_FUZZ_CHECK(answered <= lines + transport::StdioTransport::max_failed_reads, "more answers than lines");
    }
  }
  ::close(in);
}

std::vector<std::string> seeds() {
  // The second and fifth seeds hold several lines, so that the transport has more than one request
  // to read from a single input.
  return {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"
      "\n",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_query","arguments":{"connection_id":"c","sql":"SELECT 1"}}})",
      R"(["2.0",3,"tools/call",{"name":"list_connections"}])",
      "  \t" R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "  \r\n\n" R"({"never":"read"})",
      R"({"jsonrpc":"2.0","id":4,"method":"x","method":"y"})",
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  return run({"json_rpc", seeds,
              {"\"jsonrpc\":\"2.0\"", "\"method\":", "\"id\":", "\"params\":", "[[[[[[[[", "{\"a\":", "\n", "\r\n",
               "\xef\xbb\xbf", "\xc0\xaf", "\"\\ud800\"", "1e99999", "-", "null", "\"tools/call\"", "\xe2\x80\xa8"},
              one},
             argc, argv);
}
