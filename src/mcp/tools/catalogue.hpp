#pragma once
// The catalogue of the MCP tools: name, description and input schema (a JSON Schema object with
// "type", "properties" and "required", in that order) of each of the ten tools, in the order
// "tools/list" announces them. It describes only; the tool bodies check their own arguments.
//
//   for (auto& tool : mcp::tools::tool_definitions()) ...;   // built afresh, owned by the caller
//
// Nothing here blocks, locks or fails.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumdock::mcp::tools {

struct McpTool {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;
};

std::vector<McpTool> tool_definitions();

}  // namespace vellumdock::mcp::tools
