#pragma once
// A member of a JSON answer or event that may not have it: read as null when it is missing or
// its parent is not an object (nlohmann's const operator[] asserts on a missing key).
//
//   if (member(e, "event") == "log_event" && member(e, "payload", "message") == "refreshed") ...
#include <string>

#include <nlohmann/json.hpp>

namespace vellumdock::testing {

template <class J, class... More>
const J& member(const J& value, const std::string& key, const More&... more) {
  static const J none;
  if (!value.is_object()) return none;
  const auto it = value.find(key);
  if (it == value.end()) return none;
  if constexpr (sizeof...(more) == 0) {
    return *it;
  } else {
    return member(*it, more...);
  }
}

}  // namespace vellumdock::testing
