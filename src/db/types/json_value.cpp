/*
 * Moves values between ordered JSON documents and the codec's Node tree, and builds such a
 * document from writer calls. convert and to_document recurse in opposite directions and stop at
 * the first error: the one going into Node limits nesting, the one coming out adds the path of the
 * failing element as it unwinds. The ValueWriter methods need no Node: put places a value in root_
 * or in the innermost open container on stack_.
 */
#include "db/types/json_value.hpp"

#include <cmath>

namespace vellumdock::db::types::codec {

namespace {

using json = nlohmann::ordered_json;

// `depth`: the number of enclosing arrays and objects.
Status convert(const json& v, Node& out, std::size_t depth) {
  // Scalars pass at any depth. The top value has depth 0, so exactly max_depth nested containers
  // are accepted and the recursion stays bounded.
  if (v.is_structured() && depth >= max_depth) {
    return std::unexpected(DecodeError{
        ErrorKind::Syntax, "nesting deeper than " + std::to_string(max_depth) + " levels", {}, {}});
  }
  switch (v.type()) {
    case json::value_t::boolean: out.value.emplace<bool>(v.get<bool>()); break;
    case json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // Non-negative integers become Uint however the document stored them, so a signed 5 and an
      // unsigned 5 give the same node; only negatives stay Int.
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
    default: out.value.emplace<std::monostate>(); break;
  }
  return {};
}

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
      out.get_ref<json::array_t&>().reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        json item;
        // The index is added while unwinding, innermost first: a failure at item 1 of member "a"
        // gets 1, then "a" in front of it.
        if (auto st = to_document(In{items[i], in.mode}, item); !st) {
          st.error().prepend_index(i);
          return st;
        }
        out.push_back(std::move(item));
      }
      return {};
    }
    case Node::Type::Map: {
      out = json::object();
      for (const Entry& e : n.as<Node::Map>()) {
        if (e.key.type() != Node::Type::String) {
          return std::unexpected(invalid_type(In{e.key, in.mode}, "a string key"));
        }
        const auto& k = e.key.as<std::string>();
        // A repeated key finds its existing member, so the last value wins in the first one's
        // place: a=1, b=2, a=3 gives a=3, b=2.
        if (auto st = to_document(In{e.value, in.mode}, out[k]); !st) {
          st.error().prepend_member(k);
          return st;
        }
      }
      return {};
    }
    case Node::Type::Bytes:
    case Node::Type::Ext: break;
  }
  // Bytes and Ext have no JSON counterpart and end here.
  return std::unexpected(invalid_type(in, "a JSON value"));
}

}  // namespace

Decoded<Node> to_node(const json& value) {
  Node out;
  if (auto st = convert(value, out, 0); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Status codec_read(In in, json& out) { return to_document(in, out); }

void ValueWriter::f64(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (std::isfinite(v)) {
    put(v);
  } else {
    put(nullptr);
  }
}

void ValueWriter::begin_array(std::size_t count) {
  auto& v = put(json::array());
  v.get_ref<json::array_t&>().reserve(count);
  // The pointer leads into the parent's storage, which may move when the parent grows. It holds
  // because put adds to the top container only.
  stack_.push_back(&v);
}

void ValueWriter::begin_map(std::size_t) { stack_.push_back(&put(json::object())); }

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
  // key_ must already hold the member's name; a name used before has its value replaced.
  json& slot = top[key_];
  slot = std::move(v);
  return slot;
}

}  // namespace vellumdock::db::types::codec
