/*
 * Converts between JSON document values and the codec's Node tree, reads such values from
 * MessagePack, and builds them from a series of writer calls. Conversion is recursive in both
 * directions, each call filling a slot that its parent has already placed in the container.
 * MessagePack input is first tried straight from the cursor's tokens; when that fails, the cursor
 * goes back and the value is read through a Node instead. ValueWriter keeps a stack of open
 * containers, so each begin call needs its matching end, and each value in a map needs its key
 * first.
 */
#include "codec/json_value.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vellumdock::codec {

namespace {

using json = nlohmann::ordered_json;

// `depth`: the number of enclosing arrays and objects.
Status convert(const json& v, Node& out, std::size_t depth) {
  // Only containers count against the limit. The root has depth 0, so with a limit of 3 `[[[1]]]`
  // passes, its number standing at depth 3, while `[[[[]]]]` fails at the fourth array.
  if (v.is_structured() && depth >= max_depth) {
    return std::unexpected(DecodeError{
        ErrorKind::Syntax, "nesting deeper than " + std::to_string(max_depth) + " levels", {}, {}});
  }
  switch (v.type()) {
    case json::value_t::boolean: out.value.emplace<bool>(v.get<bool>()); break;
    case json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A non-negative number becomes Uint even when JSON stored it as signed, so 5 gives the same
      // Node from either integer type; only negative numbers become Int.
      if (i >= 0) {
        out.value.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
      } else {
        out.value.emplace<std::int64_t>(i);
      }
      break;
    }
    case json::value_t::number_unsigned: out.value.emplace<std::uint64_t>(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out.value.emplace<double>(v.get<double>()); break;
    case json::value_t::string: out.value.emplace<std::string>(v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      // All items exist before the loop, so filling one never moves the others.
      auto& items = out.value.emplace<Node::Array>(v.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto st = convert(v[i], items[i], depth + 1); !st) return st;
      }
      break;
    }
    case json::value_t::object: {
      auto& entries = out.value.emplace<Node::Map>();
      entries.reserve(v.size());
      for (const auto& [k, member] : v.items()) {
        auto& e = entries.emplace_back();
        e.key.value.emplace<std::string>(k);
        if (auto st = convert(member, e.value, depth + 1); !st) return st;
      }
      break;
    }
    // Null lands here, and so do binary and discarded values.
    default: out.value.emplace<std::monostate>(); break;
  }
  return {};
}

// Remembers which keys of an object were seen, so that a repeated key is found without
// comparing every new key with all earlier ones: only a key whose hash bit is already set is
// looked up among the members.
class SeenKeys {
 public:
  // Whether `key` may already be among the members (and marks it as seen).
  bool maybe_seen(std::string_view key) {
    // The low six bits of the hash pick the bit and the next two pick the word, 256 positions in
    // all: hash 453 is 7 * 64 + 5, so it takes bit 5 of word 7 & 3 = 3. A clear bit proves the key
    // is new; a set one may come from another key, so the caller still has to compare.
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::uint64_t bit = std::uint64_t{1} << (h & 63);
    std::uint64_t& word = bits_[(h >> 6) & 3];
    const bool hit = (word & bit) != 0;
    word |= bit;
    return hit;
  }

 private:
  std::uint64_t bits_[4] = {};
};

// Each case assigns `out` afresh, so whatever the slot held before is replaced. On failure `out`
// keeps the parts converted up to then.
Status to_document(In in, json& out) {
  const Node& n = in.node;
  switch (n.type()) {
    case Node::Type::Null: out = nullptr; return {};
    case Node::Type::Bool: out = n.as<bool>(); return {};
    case Node::Type::Uint: out = n.as<std::uint64_t>(); return {};
    case Node::Type::Int: out = n.as<std::int64_t>(); return {};
    case Node::Type::Float: out = n.as<double>(); return {};
    case Node::Type::String: out = n.as<std::string>(); return {};
    case Node::Type::Array: {
      out = json::array();
      const auto& items = n.as<Node::Array>();
      auto& array = out.get_ref<json::array_t&>();
      array.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto st = to_document(In{items[i], in.mode}, array.emplace_back()); !st) {
          // The path of an error is built from the inside out, each level putting its own step in
          // front: a bad value at index 1 of member "a" first gets 1, then "a" before it.
          st.error().prepend_index(i);
          return st;
        }
      }
      return {};
    }
    case Node::Type::Map: {
      out = json::object();
      const auto& entries = n.as<Node::Map>();
      auto& members = out.get_ref<json::object_t&>();
      members.reserve(entries.size());
      // One per object, so equal keys in nested objects don't meet.
      SeenKeys seen;
      for (const Entry& e : entries) {
        if (e.key.type() != Node::Type::String) {
          return std::unexpected(invalid_type(In{e.key, in.mode}, "a string key"));
        }
        const auto& k = e.key.as<std::string>();
        // A repeated key keeps its first place and takes the later value.
        json* slot = nullptr;
        if (seen.maybe_seen(k)) {
          for (auto& member : members) {
            if (member.first == k) {
              slot = &member.second;
              break;
            }
          }
        }
        // emplace_back appends without looking for an equal key, so keeping keys unique rests on
        // the search above. With keys a, b, a and values 1, 2, 3 the result is a: 3, b: 2.
        if (!slot) slot = &members.emplace_back(k, nullptr).second;
        if (auto st = to_document(In{e.value, in.mode}, *slot); !st) {
          st.error().prepend_member(k);
          return st;
        }
      }
      return {};
    }
    case Node::Type::Bytes:
    case Node::Type::Ext: break;
  }
  return std::unexpected(invalid_type(in, "a JSON value"));
}

// A value read straight from MessagePack, as to_document reads its Node; false when it holds
// something a JSON value cannot (bytes, an extension value, a key that is not a string).
bool direct_document(detail::MsgPackCursor& c, json& out) {
  using K = detail::MsgPackToken::Kind;
  // For an array or a map, `uint` carries the number of items or of key and value pairs that
  // follow. A false return leaves the cursor partway through the value and `out` partly filled.
  const detail::MsgPackToken t = c.next();
  switch (t.kind) {
    case K::Null: out = nullptr; return true;
    case K::Bool: out = t.boolean; return true;
    case K::Uint: out = t.uint; return true;
    case K::Int: out = t.sint; return true;
    case K::Float: out = t.f64; return true;
    case K::String: out = std::string(t.text); return true;
    case K::Array: {
      out = json::array();
      auto& array = out.get_ref<json::array_t&>();
      const auto n = static_cast<std::size_t>(t.uint);
      array.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!direct_document(c, array.emplace_back())) return false;
      }
      return true;
    }
    case K::Map: {
      out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      const auto n = static_cast<std::size_t>(t.uint);
      members.reserve(n);
      SeenKeys seen;
      for (std::size_t i = 0; i < n; ++i) {
        const detail::MsgPackToken key = c.next();
        if (key.kind != K::String) return false;
        json* slot = nullptr;
        if (seen.maybe_seen(key.text)) {
          for (auto& member : members) {
            if (member.first == key.text) {
              slot = &member.second;
              break;
            }
          }
        }
        if (!slot) slot = &members.emplace_back(std::string(key.text), nullptr).second;
        if (!direct_document(c, *slot)) return false;
      }
      return true;
    }
    case K::Bytes:
    case K::Ext: break;
  }
  return false;
}

}  // namespace

Status detail::msgpack_read(MsgPackCursor& c, json& out) {
  // Taken before the first attempt, which moves the cursor even when it fails.
  const std::size_t start = c.pos();
  if (direct_document(c, out)) return {};
  // Read it again through its Node, for the error and where it lies.
  c.seek(start);
  return msgpack_read_node(c, out);
}

Decoded<Node> to_node(const json& value) {
  Node out;
  if (auto st = convert(value, out, 0); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Status codec_read(In in, json& out) { return to_document(in, out); }

void ValueWriter::f64(double v) {
  if (std::isfinite(v)) {
    put(v);
  } else {
    put(nullptr);
  }
}

void ValueWriter::begin_array(std::size_t count) {
  // The stack holds a pointer into the parent container. It stays valid because writes go only to
  // the innermost open container, so the parent can't grow and move its items until this one is
  // closed and its pointer popped.
  auto& v = put(json::array());
  v.get_ref<json::array_t&>().reserve(count);
  stack_.push_back(&v);
}

void ValueWriter::begin_map(std::size_t) { stack_.push_back(&put(json::object())); }

// Stores `v` as the root, as the next array item or under the last key, and returns where it now
// lives, so that the begin calls can push that place.
json& ValueWriter::put(json&& v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  json& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return top.back();
  }
  // A repeated key finds its existing member and overwrites it in place. A nested map may change
  // `key_` freely, since the outer slot has been chosen by then.
  json& slot = top[key_];
  slot = std::move(v);
  return slot;
}

}  // namespace vellumdock::codec
