#pragma once
// Records to and from JSON document values (nlohmann::ordered_json), and ordered_json as a
// member type of records ("any JSON value").
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"

namespace vellumdock::codec {

// The document as a Node; fails only when it nests deeper than max_depth.
Decoded<Node> to_node(const nlohmann::ordered_json& value);

// Any JSON value. From MessagePack a bin or extension value, or a map key that is not a
// string, fails; a repeated key keeps its first position and its last value.
Status codec_read(In in, nlohmann::ordered_json& out);

namespace detail {
// The same, straight from MessagePack bytes (from_msgpack).
Status msgpack_read(MsgPackCursor& c, nlohmann::ordered_json& out);
}  // namespace detail

template <class W>
void codec_write(W& w, const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  switch (value.type()) {
    case json::value_t::boolean: w.boolean(value.get<bool>()); return;
    case json::value_t::number_integer: w.sint(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: w.uint(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: w.f64(value.get<double>()); return;
    case json::value_t::string: w.string(value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      w.begin_array(items.size());
      for (const auto& item : items) codec_write(w, item);
      w.end_array();
      return;
    }
    case json::value_t::object: {
      const auto& members = value.get_ref<const json::object_t&>();
      w.begin_map(members.size());
      for (const auto& [k, v] : members) {
        w.key(k);
        codec_write(w, v);
      }
      w.end_map();
      return;
    }
    default: w.null(); return;  // null, and binary / discarded, which JSON cannot hold
  }
}

// Builds a document value; members keep the order written, non-finite floats become null.
class ValueWriter {
 public:
  explicit ValueWriter(nlohmann::ordered_json& root) : root_(root) {}

  void null() { put(nullptr); }
  void boolean(bool v) { put(v); }
  void uint(std::uint64_t v) { put(v); }
  void sint(std::int64_t v) { put(v); }
  void f64(double v);
  void string(std::string_view v) { put(std::string(v)); }
  void begin_array(std::size_t count);
  void end_array() { stack_.pop_back(); }
  void begin_map(std::size_t count);
  void key(std::string_view name) { key_.assign(name); }
  void end_map() { stack_.pop_back(); }
  void begin_record(std::size_t count) { begin_map(count); }
  void member(std::string_view name) { key(name); }
  void end_record() { end_map(); }

 private:
  nlohmann::ordered_json& put(nlohmann::ordered_json&& v);

  nlohmann::ordered_json& root_;
  std::vector<nlohmann::ordered_json*> stack_;
  std::string key_;
};

template <class T>
Decoded<T> from_json_value(const nlohmann::ordered_json& value) {
  auto node = to_node(value);
  if (!node) return std::unexpected(std::move(node.error()));
  return read<T>(*node, Mode::Document);
}

template <class T>
nlohmann::ordered_json to_json_value(const T& value) {
  nlohmann::ordered_json out;
  ValueWriter w(out);
  codec_write(w, value);
  return out;
}

}  // namespace vellumdock::codec
