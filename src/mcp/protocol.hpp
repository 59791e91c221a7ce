#pragma once
// The MCP wire records: the JSON-RPC 2.0 request and response envelopes, the error object and the
// results of "initialize", "tools/list" and "tools/call", with the request reader and the compact
// response writer that both transports use.
//
//   auto request = protocol::read_request(R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})");
//   if (!request) ...;  // "invalid type: integer `2`, expected a string at line 1 column 13"
//   auto reply = protocol::JsonRpcResponse::success(request->id, Json::object());
//   std::string line = protocol::response_text(reply);  // {"jsonrpc":"2.0","id":1.50,"result":{}}
//
// A request `id` is kept as the compact JSON text it was given in (a number keeps its digits,
// "1.50" and integers wider than 64 bits included) and written back as that text. Plain values:
// nothing here blocks, locks or keeps state.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumdock::mcp::protocol {

using Json = nlohmann::ordered_json;

// One JSON value as compact text, written out unchanged.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

struct JsonRpcRequest {
  std::string jsonrpc;          // any text; never compared with "2.0"
  std::optional<RawJson> id;    // null counts as absent
  std::string method;
  std::optional<Json> params;   // null counts as absent; any kind of value
  // No `id` member at all (an `id` of null is still an id): JSON-RPC answers nothing to it, so
  // the transports send no response (over HTTP: 202 with an empty body).
  bool notification = false;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

// A "tools/call" result of one text content, its text already the characters of a JSON string
// (without quotes) in pieces written one after another: the bytes of the result value
// {"content":[{"type":"text","text":<the text>}]}, with "isError": true when `failed`.
struct ToolText {
  std::vector<std::string> pieces;
  bool failed = false;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<RawJson> id;
  std::optional<Json> result;
  // A result already written as compact JSON; written as it is, in place of `result`.
  std::shared_ptr<const std::string> result_text;
  std::optional<ToolText> tool_text;  // in place of `result`
  std::optional<JsonRpcError> rpc_error;  // the `error` member

  static JsonRpcResponse success(std::optional<RawJson> id, Json result);
  static JsonRpcResponse success_text(std::optional<RawJson> id, std::shared_ptr<const std::string> result_text);
  static JsonRpcResponse tool(std::optional<RawJson> id, ToolText text);
  static JsonRpcResponse error(std::optional<RawJson> id, std::int32_t code, std::string message);
};

inline constexpr std::int32_t parse_error_code = -32700;
inline constexpr std::int32_t method_not_found_code = -32601;
inline constexpr std::int32_t invalid_params_code = -32602;

// Nesting deeper than this (the request's own object or array is level 1) is refused.
inline constexpr std::size_t max_request_depth = 127;

// One JSON text as a request: an object with `jsonrpc` and `method` texts (`id` and `params`
// any value, other members skipped, each of the four at most once), or the array
// [jsonrpc, id, method, params]. The error text names the problem and ends with
// "at line L column C": "missing field `method`", "duplicate field `method`",
// "invalid type: integer `2`, expected a string", "invalid length 3, expected struct
// JsonRpcRequest with 4 elements", "trailing characters", "recursion limit exceeded",
// "EOF while parsing a value", or the JSON syntax error found.
std::expected<JsonRpcRequest, std::string> read_request(std::string_view text);

// True when an error text of read_request says the JSON was read whole but is not a request (a
// member missing, twice or of the wrong kind, an array of the wrong length); false for text
// that is not one JSON value.
bool is_shape_error(std::string_view error);

// The response as compact JSON: jsonrpc, then id, result and error each only when present.
void write_response(std::string& out, const JsonRpcResponse& response);
std::string response_text(const JsonRpcResponse& response);
// The same text as parts to be written one after another, for a writer that need not join
// them: the envelope goes into `head` (and, around a tool text, `tail`), and a tool text's
// pieces are viewed where they are. The views live as long as the response and the two strings.
std::vector<std::string_view> response_parts(const JsonRpcResponse& response, std::string& head, std::string& tail);

// ── MCP results ─────────────────────────────────────────────────────────────────────────────

struct McpServerInfo {
  std::string name;
  std::string version;
};
struct McpToolsCapability {};
struct McpCapabilities {
  McpToolsCapability tools;
};
struct McpInitializeResult {
  std::string protocolVersion;
  McpCapabilities capabilities;
  McpServerInfo serverInfo;
};

struct McpToolInfo {
  std::string name;
  std::string description;
  Json inputSchema;
};
struct McpToolsListResult {
  std::vector<McpToolInfo> tools;
};

struct McpToolCallContent {
  std::string type;
  std::string text;
};
struct McpToolCallResult {
  std::vector<McpToolCallContent> content;
  std::optional<bool> isError;  // left out when absent
};

// The JSON values that become a success's `result`; members in declared order.
Json to_json_value(const McpInitializeResult& result);
Json to_json_value(McpToolsListResult result);
Json to_json_value(McpToolCallResult result);  // the texts are moved in, not copied

}  // namespace vellumdock::mcp::protocol
