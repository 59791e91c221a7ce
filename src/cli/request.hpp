#pragma once
// What one `vellumdock` invocation asks of the desktop application, and its JSON form: the
// request travels as one line on the instance socket and as the payload of "cli_request".
//
//   cli::CliRequest r = cli::ConnectRequest{.params = p, .passwordStorage = s, .source = {cli}};
//   std::string line = cli::write_request(r);      // {"kind":"connect","params":{...},...}
//   auto back = cli::read_request(line);           // an error text on failure
//
// Written compact, "kind" first; a `connect` request's seven members follow in declared order
// beside it, absent optional texts as null. Read from a whole object ("kind" anywhere, exactly
// once, "open" or "connect" exactly); other members are ignored; a member given twice or of the
// wrong JSON type fails the read. The members are read as buffered content, so the tagged
// records inside also take a variant's position as their tag (a source of `"kind": 2` is docker).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "db/types/connection.hpp"

namespace vellumdock::cli {

struct OpenRequest {};

struct ConnectRequest {
  db::types::ConnectParams params;
  db::types::PasswordStorage passwordStorage;
  std::optional<std::string> color;
  std::optional<std::string> badge;
  std::optional<std::string> folder;
  bool autoConnect = true;
  db::types::ConnectionSource source;
};

struct CliRequest {
  std::variant<OpenRequest, ConnectRequest> value;
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

constexpr auto codec_shape(std::type_identity<CliRequest>) {
  using C = ConnectRequest;
  return codec::tagged<CliRequest>(
             "CliRequest", "kind", &CliRequest::value, codec::alt<OpenRequest>("open"),
             codec::alt<ConnectRequest>("connect", codec::field("params", &C::params),
                                        codec::field("passwordStorage", &C::passwordStorage),
                                        codec::field("color", &C::color), codec::field("badge", &C::badge),
                                        codec::field("folder", &C::folder),
                                        codec::field("autoConnect", &C::autoConnect),
                                        codec::field("source", &C::source)))
      .spelled_tag_only();
}

// The compact JSON text.
std::string write_request(const CliRequest& request);
// Reads JSON text; the error is the reader's description of the fault.
std::expected<CliRequest, std::string> read_request(std::string_view json);
// The same from a parsed value, which must be an object (the array form is refused).
std::expected<CliRequest, std::string> read_request(const codec::Node& node);

}  // namespace vellumdock::cli
