#include "mcp/stdio.hpp"

namespace vellumdock::mcp {

std::expected<void, StdioFailure> run_stdio(runtime::Runtime&) {
  return std::unexpected(StdioFailure{StdioFailure::Stage::Server, "the MCP server is not available yet"});
}

}  // namespace vellumdock::mcp
