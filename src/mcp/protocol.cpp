/*
 * Turns JSON-RPC request text into a JsonRpcRequest in one pass and writes responses and MCP
 * results as compact JSON. read_request gives nlohmann's SAX parser an iterator that notes its
 * position in a cursor and a RequestReader that shares the cursor, so syntax and shape errors both
 * end with a line and column. The reader uses nesting depth to tell the root's members from their
 * contents; finish() must follow the parse and moves out the request or the error. write_response
 * and response_parts share their envelope helpers, so joined and split output hold the same bytes.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"

namespace vellumdock::mcp::protocol {

namespace {

// Walks the text for nlohmann's reader and tells the handler how far it has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The position is kept outside because the parser works on copies of the iterator. Construction
  // leaves the cursor alone, so the caller must first set it to the start of the text.
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Where reading stopped: `offset` characters have been read, so the column is that of the last
// one read (0 before the first).
std::string at_position(std::string_view text, std::size_t offset) {
  // nlohmann counts meeting the end of input as one more read, so a position can be one past the
  // text; without the clamp the loop would read beyond it.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

// The order carries meaning: a value is the index into member_names, the position in the array
// form and the bit number in seen_ (Id is 1, so its bit value is 2). Other stays last, past the
// names.
enum class Member : std::uint8_t { Jsonrpc, Id, Method, Params, Other };
constexpr std::array<std::string_view, 4> member_names{"jsonrpc", "id", "method", "params"};

// The request from nlohmann's SAX events: the envelope by hand, `id` into its compact text,
// `params` into a document value, other members only checked for form.
class RequestReader {
 public:
  using json = Json;

  RequestReader(std::string_view text, const char** cursor)
      : text_(text), cursor_(cursor), id_writer_(id_text_), params_writer_(params_) {}

  bool null() {
    return value("null", nullptr, [](auto& w) { w.null(); });
  }
  bool boolean(bool v) {
    return value("boolean", nullptr, [v](auto& w) { w.boolean(v); });
  }
  bool number_integer(json::number_integer_t v) {
    return value("integer", nullptr, [v](auto& w) { w.sint(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value("integer", nullptr, [v](auto& w) { w.uint(v); });
  }
  // nlohmann also sends integers too wide for 64 bits here, so the id 18446744073709551616 arrives
  // with its digits intact in raw.
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    // The id keeps the number as written; the document value takes the double.
    return value("float", nullptr, [v, &raw](auto& w) {
      if constexpr (std::is_same_v<std::decay_t<decltype(w)>, codec::JsonWriter>) {
        w.value_out().append(raw);
      } else {
        w.f64(v);
      }
    });
  }
  bool string(json::string_t& v) {
    return value("string", &v, [&v](auto& w) { w.string(v); });
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(false); }

  bool key(json::string_t& k) {
    if (depth_ > 1) {
      if (capturing()) capture([&k](auto& w) { w.key(k); });
      return true;
    }
    member_ = Member::Other;
    for (std::size_t i = 0; i < member_names.size(); ++i) {
      if (k == member_names[i]) member_ = static_cast<Member>(i);
    }
    if (member_ != Member::Other) {
      // `method` has index 2 and bit value 4, so a second `method` finds that bit set and is
      // refused before its value is read. The bit is set even if the value turns out to be null.
      const auto bit = 1u << static_cast<unsigned>(member_);
      if (seen_ & bit) return fail(fmt::format("duplicate field `{}`", k));
      seen_ |= bit;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    std::string reason;
    // Tested first because strict parsing adds this phrase when something follows a complete
    // value, whatever else the message says about that token.
    if (what.find("expected end of input") != std::string_view::npos) {
      reason = "trailing characters";
    } else {
      // "... parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: ..."
      // keeps the reason; the text read is not quoted back.
      auto from = what.find(" - ");
      std::string_view rest = from == std::string_view::npos ? what : what.substr(from + 3);
      if (auto cut = rest.find("; last read"); cut != std::string_view::npos) rest = rest.substr(0, cut);
      reason = std::string(rest);
    }
    error_ = reason + at_position(text_, position);
    return false;
  }

  // Moves the result out, so it is good for one call. A request completed by end_root() is still
  // dropped when trailing text makes the parse fail afterwards.
  std::expected<JsonRpcRequest, std::string> finish(bool parsed) {
    if (!parsed) return std::unexpected(error_.empty() ? "invalid request" + at_position(text_, offset()) : error_);
    return std::move(request_);
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // Returns false so a handler can pass it straight on, which stops the parser. The column is
  // where reading stopped, which may be past the token: in `{"jsonrpc":2,` the comma must be read
  // to end the number, so the error says column 13.
  bool fail(std::string text) {
    error_ = std::move(text) + at_position(text_, offset());
    return false;
  }
  bool type_error(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool capturing() const { return capture_depth_ > 0; }

  template <class Fn>
  void capture(Fn&& fn) {
    if (capture_member_ == Member::Id) {
      fn(id_writer_);
    } else if (capture_member_ == Member::Params) {
      fn(params_writer_);
    }
  }

  // The member a value starting now belongs to (Other inside a skipped member); nothing after
  // an error. Not for the root itself.
  std::optional<Member> place() {
    if (depth_ > 1 || !array_) return depth_ > 1 ? Member::Other : member_;
    if (element_ >= 4) {
      fail("trailing characters");
      return std::nullopt;
    }
    return static_cast<Member>(element_);
  }

  // A scalar. `text` is set for a string.
  template <class Fn>
  bool value(std::string_view kind, json::string_t* text, Fn&& fn) {
    if (capturing()) {
      capture(fn);
      return true;
    }
    if (depth_ == 0) return type_error(kind, "struct JsonRpcRequest");
    auto m = place();
    if (!m) return false;
    if (depth_ > 1) return true;
    switch (*m) {
      case Member::Jsonrpc:
      case Member::Method:
        if (!text) return type_error(kind, "a string");
        (*m == Member::Jsonrpc ? request_.jsonrpc : request_.method) = std::move(*text);
        break;
      case Member::Id:
      case Member::Params:
        // The member stays unset, but key() has already marked it as seen, so `"id":null` does not
        // make the request a notification.
        if (kind == "null") break;  // absent
        capture_member_ = *m;
        capture(fn);
        break;
      case Member::Other: break;
    }
    return member_done();
  }

  bool open(bool object) {
    // depth_ counts the containers already open, so the 127th level is entered and the 128th
    // refused, in skipped members as well.
    if (depth_ >= max_request_depth) return fail("recursion limit exceeded");
    const auto begin = [object](auto& w) { object ? w.begin_map(0) : w.begin_array(0); };
    if (capturing()) {
      ++capture_depth_;
      ++depth_;
      capture(begin);
      return true;
    }
    if (depth_ == 0) {
      array_ = !object;
      depth_ = 1;
      return true;
    }
    auto m = place();
    if (!m) return false;
    if (depth_ == 1) {
      switch (*m) {
        case Member::Jsonrpc:
        case Member::Method: return type_error(object ? "object" : "array", "a string");
        case Member::Id:
        case Member::Params:
          capture_member_ = *m;
          // For `"params":{"a":[1]}` capture_depth_ is 1 at the first brace, 2 at the bracket,
          // then 1 again, and 0 at the last brace, which ends the member.
          capture_depth_ = 1;
          ++depth_;
          capture(begin);
          return true;
        case Member::Other: break;
      }
    }
    ++depth_;
    return true;
  }

  bool close(bool object) {
    // Lowered before the tests so that the closing of a direct member leaves depth_ at 1, the
    // depth member_done() acts on.
    --depth_;
    if (capturing()) {
      capture([object](auto& w) { object ? w.end_map() : w.end_array(); });
      if (--capture_depth_ == 0) return member_done();
      return true;
    }
    if (depth_ == 1) return member_done();  // a skipped container member ended
    if (depth_ == 0) return end_root();
    return true;
  }

  // One member (or element) of the root has been read.
  bool member_done() {
    if (depth_ != 1) return true;
    // capture_member_ is still Other after a null or a skipped member, so nothing is stored for
    // those. Each buffer is moved out at most once, as repeated keys are refused and array
    // positions only advance.
    if (capture_member_ == Member::Id) {
      request_.id = RawJson{std::move(id_text_)};
    } else if (capture_member_ == Member::Params) {
      request_.params = std::move(params_);
    }
    // Without the reset, a skipped member after `id` would store the id again from its emptied
    // buffer.
    capture_member_ = Member::Other;
    if (array_) {
      ++element_;
      member_ = element_ < 4 ? static_cast<Member>(element_) : Member::Other;
    }
    return true;
  }

  bool end_root() {
    if (array_) {
      // Nulls count as elements, so `id` and `params` may be null but not left off:
      // `["2.0",1,"ping"]` gives "invalid length 3".
      if (element_ < 4) {
        return fail(fmt::format("invalid length {}, expected struct JsonRpcRequest with 4 elements", element_));
      }
      return true;
    }
    if (!(seen_ & 1u)) return fail("missing field `jsonrpc`");
    if (!(seen_ & 4u)) return fail("missing field `method`");
    // Set just for the object form; an array has an id position, so its request keeps the default
    // false.
    request_.notification = !(seen_ & 2u);
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  JsonRpcRequest request_;
  std::string error_;
  std::size_t depth_ = 0;
  bool array_ = false;
  std::size_t element_ = 0;      // array form: elements read
  Member member_ = Member::Other;  // object form: the member whose value comes next
  unsigned seen_ = 0;
  Member capture_member_ = Member::Other;
  std::size_t capture_depth_ = 0;  // open containers of the captured value
  // Each buffer is declared before its writer because members are initialised in declaration order
  // and the writers are built on them.
  std::string id_text_;
  codec::JsonWriter id_writer_;
  Json params_;
  codec::ValueWriter params_writer_;
};

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view text) {
  std::size_t skipped = 0;
  while (skipped < text.size() &&
         (text[skipped] == ' ' || text[skipped] == '\t' || text[skipped] == '\n' || text[skipped] == '\r')) {
    ++skipped;
  }
  if (skipped == text.size()) return std::unexpected("EOF while parsing a value" + at_position(text, skipped));
  const char* cursor = text.data();
  RequestReader reader(text, &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  // The last argument makes the parser insist on the end of input after the value. Syntax errors
  // come back as false through the handler rather than as exceptions.
  const bool parsed = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
  return reader.finish(parsed);
}

JsonRpcResponse JsonRpcResponse::success(std::optional<RawJson> id, Json result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::success_text(std::optional<RawJson> id, std::shared_ptr<const std::string> result_text) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result_text = std::move(result_text);
  return r;
}

// `data` stays unset and is then left out; without an id the response omits `id` rather than
// writing null.
JsonRpcResponse JsonRpcResponse::error(std::optional<RawJson> id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.rpc_error = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

JsonRpcResponse JsonRpcResponse::tool(std::optional<RawJson> id, ToolText text) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.tool_text = std::move(text);
  return r;
}

namespace {

// The response object opened, with its "jsonrpc" and "id" members.
void begin_response(codec::JsonWriter& w, const JsonRpcResponse& response) {
  w.begin_map(0);
  w.key("jsonrpc");
  w.string(response.jsonrpc);
  if (response.id) {
    w.key("id");
    w.value_out().append(response.id->text);
  }
}

// A tool text's envelope: `head` up to its first piece, `tail` after the last. What to_json_value
// of its McpToolCallResult would write around the escaped text.
void write_tool_envelope(std::string& head, std::string& tail, const JsonRpcResponse& response) {
  codec::JsonWriter w(head);
  begin_response(w, response);
  w.key("result");
  // From here text is added behind the writer's back, so w must not be used again and the open
  // objects are closed by hand in tail.
  head += R"({"content":[{"type":"text","text":")";
  tail += R"("}])";
  if (response.tool_text->failed) tail += R"(,"isError":true)";
  // The first brace closes `result`, the second the response; a failed text's whole tail is
  // `"}],"isError":true}}`.
  tail += "}}";
}

}  // namespace

std::vector<std::string_view> response_parts(const JsonRpcResponse& response, std::string& head, std::string& tail) {
  head.clear();
  tail.clear();
  if (!response.tool_text) {
    write_response(head, response);
    return {head};
  }
  write_tool_envelope(head, tail, response);
  std::vector<std::string_view> parts;
  parts.reserve(response.tool_text->pieces.size() + 2);
  parts.emplace_back(head);
  for (const auto& piece : response.tool_text->pieces) parts.emplace_back(piece);
  parts.emplace_back(tail);
  return parts;
}

// Appends to out without clearing it. A tool text takes precedence over everything else, and
// result_text over result; rpc_error is tested on its own, so a response with a result and an
// error set would carry both members.
void write_response(std::string& out, const JsonRpcResponse& response) {
  if (response.tool_text) {
    std::string tail;
    write_tool_envelope(out, tail, response);
    for (const auto& piece : response.tool_text->pieces) out += piece;
    out += tail;
    return;
  }
  codec::JsonWriter w(out);
  begin_response(w, response);
  if (response.result_text) {
    w.key("result");
    w.value_out().append(*response.result_text);
  } else if (response.result) {
    w.key("result");
    codec::codec_write(w, *response.result);
  }
  if (response.rpc_error) {
    w.key("error");
    w.begin_map(0);
    w.key("code");
    w.sint(response.rpc_error->code);
    w.key("message");
    w.string(response.rpc_error->message);
    if (response.rpc_error->data) {
      w.key("data");
      codec::codec_write(w, *response.rpc_error->data);
    }
    w.end_map();
  }
  w.end_map();
}

bool is_shape_error(std::string_view error) {
  // These are the openings of texts built in RequestReader and must change with them; "trailing
  // characters" matches none and so is not a shape error.
  constexpr std::array<std::string_view, 4> shape_errors{"missing field ", "duplicate field ", "invalid type: ",
                                                         "invalid length "};
  return std::ranges::any_of(shape_errors, [error](std::string_view start) { return error.starts_with(start); });
}

std::string response_text(const JsonRpcResponse& response) {
  std::string out;
  write_response(out, response);
  return out;
}

Json to_json_value(const McpInitializeResult& result) {
  Json out = Json::object();
  out["protocolVersion"] = result.protocolVersion;
  out["capabilities"] = Json::object();
  out["capabilities"]["tools"] = Json::object();
  Json server = Json::object();
  server["name"] = result.serverInfo.name;
  server["version"] = result.serverInfo.version;
  out["serverInfo"] = std::move(server);
  return out;
}

// Taken by value so the strings and schemas can be moved out. With no tools, Json::array() gives
// [] rather than null.
Json to_json_value(McpToolsListResult result) {
  Json tools = Json::array();
  for (auto& tool : result.tools) {
    Json entry = Json::object();
    entry["name"] = std::move(tool.name);
    entry["description"] = std::move(tool.description);
    entry["inputSchema"] = std::move(tool.inputSchema);
    tools.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["tools"] = std::move(tools);
  return out;
}

Json to_json_value(McpToolCallResult result) {
  Json content = Json::array();
  for (auto& item : result.content) {
    Json entry = Json::object();
    entry["type"] = std::move(item.type);
    entry["text"] = std::move(item.text);
    content.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["content"] = std::move(content);
  // A present false is written too, whereas write_tool_envelope() writes the member just for a
  // failure.
  if (result.isError) out["isError"] = *result.isError;
  return out;
}

}  // namespace vellumdock::mcp::protocol
