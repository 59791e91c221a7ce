#pragma once
// UUID texts: the one reader, in the servers' form or the interface's looser one, and the one
// writer. The reader answers nothing for a text it does not take whole.
//
//   parse_uuid("0E5A…-…", UuidForm::Hyphenated);        // 8-4-4-4-12, either letter case
//   parse_uuid("{0e5a…}", UuidForm::Any);                // also 32 digits, braces, urn:uuid:
//   format_uuid(u)                                        "0e5a…-…", 36 characters, lower case
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace vellumdock::db::types {

enum class UuidForm : std::uint8_t {
  Hyphenated,  // 8-4-4-4-12 hexadecimal digits, as the servers write them
  Any,         // the same, or 32 digits, either in braces or behind "urn:uuid:"
};
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text, UuidForm form);

// 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string format_uuid(const boost::uuids::uuid& uuid);

}  // namespace vellumdock::db::types
