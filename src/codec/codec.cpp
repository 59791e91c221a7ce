#include "codec/codec.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vellumdock::codec {

namespace {

DecodeError make_error(ErrorKind kind, std::string detail, std::string member = {}) {
  return DecodeError{kind, std::move(detail), std::move(member), {}};
}

std::string backticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

template <class I>
std::string integer_text(I value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

bool text_of(const Node& node, Mode mode, std::string_view& out) {
  if (node.type() == Node::Type::String) {
    out = node.as<std::string>();
    return true;
  }
  if (mode == Mode::MessagePack && node.type() == Node::Type::Bytes) {
    out = node.as<Bytes>().data;
    return true;
  }
  return false;
}

std::optional<std::size_t> find(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

DecodeError bad_index(std::uint64_t, std::size_t count) {
  return invalid_value("integer out of range", "variant index 0 <= i < " + integer_text(count));
}

}  // namespace

std::string DecodeError::message() const {
  if (path.empty()) return detail;
  return detail + " at " + path;
}

namespace {
void prepend_step(std::string& path, std::string step) {
  if (!path.empty() && path.front() != '[') step += '.';
  path.insert(0, step);
}
}  // namespace

void DecodeError::prepend_member(std::string_view name) { prepend_step(path, std::string(name)); }

void DecodeError::prepend_index(std::size_t index) {
  std::string step;
  step += '[';
  step += integer_text(index);
  step += ']';
  prepend_step(path, std::move(step));
}

DecodeError missing_member(std::string_view name) {
  return make_error(ErrorKind::Missing, "missing field " + backticked(name), std::string(name));
}

DecodeError duplicate_member(std::string_view name) {
  return make_error(ErrorKind::Duplicate, "duplicate field " + backticked(name),
                    std::string(name));
}

DecodeError unknown_variant(std::string_view given, std::span<const std::string_view> allowed) {
  // The spelling read stays in `member`, out of the text: it may be anything the file held.
  std::string detail = "unknown variant, expected one of ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) detail += ", ";
    detail += backticked(allowed[i]);
  }
  return make_error(ErrorKind::UnknownVariant, std::move(detail), std::string(given));
}

DecodeError invalid_length(std::size_t got, std::size_t min, std::size_t max) {
  std::string expected;
  if (min == max) {
    expected = max == 0   ? "no elements"
               : max == 1 ? "1 element"
                          : integer_text(max) + " elements";
  } else {
    expected = integer_text(min) + " to " + integer_text(max) + " elements";
  }
  return invalid_length(got, expected);
}

DecodeError invalid_length(std::size_t got, std::string_view expected) {
  return make_error(ErrorKind::Length,
                    "invalid length " + integer_text(got) + ", expected " + std::string(expected));
}

DecodeError invalid_type(In in, std::string_view expected) {
  return make_error(ErrorKind::Type,
                    "invalid type: " + describe(in) + ", expected " + std::string(expected));
}

DecodeError invalid_value(std::string_view got, std::string_view expected) {
  return make_error(ErrorKind::Value,
                    "invalid value: " + std::string(got) + ", expected " + std::string(expected));
}

// The kind of value found, never the value: a secret in the wrong member must not reach an
// error text (logs, answers, the interface).
std::string describe(In in) {
  switch (in.node.type()) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "boolean";
    case Node::Type::Uint:
    case Node::Type::Int: return "integer";
    case Node::Type::Float: return "floating point";
    case Node::Type::String: return "string";
    case Node::Type::Bytes: return "byte array";
    case Node::Type::Ext: return "extension value";
    case Node::Type::Array: return "array";
    case Node::Type::Map: return in.mode == Mode::MessagePack ? "map" : "object";
  }
  return "value";
}

Status codec_read(In in, bool& out) {
  if (in.node.type() != Node::Type::Bool) return std::unexpected(invalid_type(in, "a boolean"));
  out = in.node.as<bool>();
  return {};
}

Status codec_read(In in, std::string& out) {
  std::string_view text;
  if (!text_of(in.node, in.mode, text)) return std::unexpected(invalid_type(in, "a string"));
  // JSON text is checked by its parser; MessagePack strings are not.
  if (in.mode == Mode::MessagePack && !text::valid_utf8(text)) {
    return std::unexpected(invalid_value("invalid UTF-8", "a string"));
  }
  out.assign(text);
  return {};
}

Status codec_read(In in, double& out) {
  switch (in.node.type()) {
    case Node::Type::Float: out = in.node.as<double>(); return {};
    case Node::Type::Uint: out = static_cast<double>(in.node.as<std::uint64_t>()); return {};
    case Node::Type::Int: out = static_cast<double>(in.node.as<std::int64_t>()); return {};
    default: return std::unexpected(invalid_type(in, "a number"));
  }
}

namespace detail {

Status read_integer(In in, const IntRange& range, std::uint64_t& bits) {
  if (in.node.type() == Node::Type::Uint) {
    const auto u = in.node.as<std::uint64_t>();
    if (u > range.max) {
      return std::unexpected(invalid_value("integer out of range", range.name));
    }
    bits = u;
    return {};
  }
  if (in.node.type() == Node::Type::Int) {
    const auto i = in.node.as<std::int64_t>();
    if (i < range.min) {
      return std::unexpected(invalid_value("integer out of range", range.name));
    }
    bits = static_cast<std::uint64_t>(i);
    return {};
  }
  return std::unexpected(invalid_type(in, range.name));
}

std::expected<std::size_t, DecodeError> member_index(const Node& key,
                                                     std::span<const std::string_view> names,
                                                     Mode mode) {
  std::string_view name;
  if (text_of(key, mode, name)) return find(names, name).value_or(names.size());
  if (mode == Mode::MessagePack && key.type() == Node::Type::Uint) {
    const auto position = key.as<std::uint64_t>();
    return position < names.size() ? static_cast<std::size_t>(position) : names.size();
  }
  return std::unexpected(invalid_type(In{key, mode}, "a member name or position"));
}

bool is_member_key(const Node& key, std::string_view name, Mode mode) {
  std::string_view text;
  return text_of(key, mode, text) && text == name;
}

std::expected<std::size_t, DecodeError> variant_index(In tag, std::span<const std::string_view> tags,
                                                      bool positions) {
  std::string_view text;
  if (text_of(tag.node, tag.mode, text)) {
    if (auto i = find(tags, text)) return *i;
    return std::unexpected(unknown_variant(text, tags));
  }
  if (positions && tag.node.type() == Node::Type::Uint &&
      (tag.mode == Mode::Buffered || tag.mode == Mode::MessagePack)) {
    const auto index = tag.node.as<std::uint64_t>();
    if (index < tags.size()) return static_cast<std::size_t>(index);
    return std::unexpected(bad_index(index, tags.size()));
  }
  return std::unexpected(invalid_type(tag, "a variant tag"));
}

std::expected<std::size_t, DecodeError> enum_index(In in, std::span<const std::string_view> spellings,
                                                   std::string_view name, bool empty_object_unit) {
  const bool msgpack = in.mode == Mode::MessagePack;
  // A spelling, or (MessagePack) an index.
  auto identify = [&](const Node& node) -> std::expected<std::size_t, DecodeError> {
    std::string_view text;
    if (text_of(node, in.mode, text)) {
      if (auto i = find(spellings, text)) return *i;
      return std::unexpected(unknown_variant(text, spellings));
    }
    if (msgpack && node.type() == Node::Type::Uint) {
      const auto index = node.as<std::uint64_t>();
      if (index < spellings.size()) return static_cast<std::size_t>(index);
      return std::unexpected(bad_index(index, spellings.size()));
    }
    return std::unexpected(invalid_type(In{node, in.mode}, "enum " + std::string(name)));
  };
  if (in.node.type() != Node::Type::Map) return identify(in.node);

  const auto& map = in.node.as<Node::Map>();
  // A document holds one key given several times once, with its last value.
  const bool one_key = map.size() == 1 || (in.mode == Mode::Document && !map.empty() &&
                                           std::all_of(map.begin(), map.end(), [&](const Entry& e) {
                                             return e.key.type() == Node::Type::String &&
                                                    map.front().key.type() == Node::Type::String &&
                                                    e.key.as<std::string>() == map.front().key.as<std::string>();
                                           }));
  if (!one_key) {
    if (msgpack) {
      return std::unexpected(make_error(ErrorKind::Length, "invalid length " +
                                                               integer_text(map.size()) +
                                                               ", expected a map of one entry"));
    }
    return std::unexpected(invalid_value("object with " + integer_text(map.size()) + " members",
                                         "an object of one member"));
  }
  auto index = identify(map.front().key);
  if (!index) return index;
  const Node& unit = map.back().value;
  const bool empty_object = unit.type() == Node::Type::Map && unit.as<Node::Map>().empty();
  if (unit.type() != Node::Type::Null && !(empty_object_unit && empty_object)) {
    auto error = invalid_type(In{unit, in.mode}, "null");
    error.prepend_member(spellings[*index]);
    return std::unexpected(std::move(error));
  }
  return index;
}

std::string expected_record(std::string_view name) { return "record " + std::string(name); }

std::string expected_tagged(std::string_view name) {
  return "tagged variant " + std::string(name);
}

}  // namespace detail

}  // namespace vellumdock::codec
