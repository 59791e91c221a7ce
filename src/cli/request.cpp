#include "cli/request.hpp"

namespace vellumdock::cli {

std::string write_request(const CliRequest& request) { return codec::to_json(request); }

std::expected<CliRequest, std::string> read_request(const codec::Node& node) {
  if (node.type() != codec::Node::Type::Map) {
    return std::unexpected(codec::invalid_type(codec::In{node, codec::Mode::Text}, "a request object").message());
  }
  auto read = codec::read<CliRequest>(node, codec::Mode::Buffered);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

std::expected<CliRequest, std::string> read_request(std::string_view json) {
  auto node = codec::parse_json(json);
  if (!node) return std::unexpected(node.error().message());
  return read_request(*node);
}

}  // namespace vellumdock::cli
