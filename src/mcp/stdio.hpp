#pragma once
// The MCP server over standard input and output (the `--mcp` process). Standard output carries
// the protocol and nothing else.
#include <expected>
#include <string>

namespace vellumdock::runtime {
class Runtime;
}

namespace vellumdock::mcp {

struct StdioFailure {
  enum class Stage { Startup, Server };
  Stage stage = Stage::Server;
  // Startup: the whole message ("failed to init cache: ..."); Server: the server's error text.
  std::string message;
};

// On `runtime`: the result cache, a connection manager of this process's own, and the server,
// which reads one request per line until the input ends or a blank line arrives. The connections
// the tools opened are then closed, waited for at most 25 ms (the caller ends the process next).
// Blocks the calling thread throughout.
std::expected<void, StdioFailure> run_stdio(runtime::Runtime& runtime);

}  // namespace vellumdock::mcp
