#pragma once
// Helpers for the codec tests: reading one JSON text in any mode, and hex dumps.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"

namespace vellumdock::db::types::testing {

namespace codec = vellumdock::codec;

inline std::string mode_name(codec::Mode mode) {
  switch (mode) {
    case codec::Mode::Document: return "document";
    case codec::Mode::Text: return "text";
    case codec::Mode::Buffered: return "buffered";
    case codec::Mode::MessagePack: return "msgpack";
  }
  return "?";
}

// Writes a parsed node as MessagePack, keys and duplicates as they are.
inline void write_node(codec::MsgPackWriter& w, const codec::Node& n) {
  using T = codec::Node::Type;
  switch (n.type()) {
    case T::Null: w.null(); break;
    case T::Bool: w.boolean(n.as<bool>()); break;
    case T::Uint: w.uint(n.as<std::uint64_t>()); break;
    case T::Int: w.sint(n.as<std::int64_t>()); break;
    case T::Float: w.f64(n.as<double>()); break;
    case T::String: w.string(n.as<std::string>()); break;
    case T::Bytes: w.bin(n.as<codec::Bytes>().data); break;
    case T::Ext: w.null(); break;
    case T::Array:
      w.begin_array(n.as<codec::Node::Array>().size());
      for (const auto& item : n.as<codec::Node::Array>()) write_node(w, item);
      break;
    case T::Map:
      w.begin_map(n.as<codec::Node::Map>().size());
      for (const auto& e : n.as<codec::Node::Map>()) {
        write_node(w, e.key);
        write_node(w, e.value);
      }
      break;
  }
}

// The same JSON text as MessagePack (a test fixture; the text must be valid JSON).
inline std::string msgpack_of(std::string_view json) {
  std::string out;
  codec::MsgPackWriter w(out);
  write_node(w, *codec::parse_json(json));
  return out;
}

// Reads `json` the way `mode` reads: parsed into a document first, read as text, as buffered
// content, or converted to MessagePack and read from there.
template <class T>
codec::Decoded<T> read_as(codec::Mode mode, std::string_view json) {
  switch (mode) {
    case codec::Mode::Document:
      return codec::from_json_value<T>(nlohmann::ordered_json::parse(json));
    case codec::Mode::Text: return codec::from_json_text<T>(json);
    case codec::Mode::Buffered: return codec::from_json_buffered<T>(json);
    case codec::Mode::MessagePack: return codec::from_msgpack<T>(msgpack_of(json));
  }
  return std::unexpected(codec::DecodeError{});
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Golden bytes written as marker bytes and texts: packed({"83", "a4", "'name"}) is the hex of
// 0x83, 0xa4 and the characters of "name".
inline std::string packed(std::initializer_list<std::string_view> parts) {
  std::string bytes;
  for (auto p : parts) {
    if (p.starts_with('\'')) {
      bytes += p.substr(1);
    } else {
      bytes += static_cast<char>(std::stoi(std::string(p), nullptr, 16));
    }
  }
  return hex(bytes);
}

}  // namespace vellumdock::db::types::testing
