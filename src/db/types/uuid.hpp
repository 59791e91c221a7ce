#pragma once
// UUID texts: the one reader, in the servers' form or the interface's looser one, and the one
// writer. The reader answers nothing for a text it does not take whole.
//
//   parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8", UuidForm::Hyphenated);  // either case
//   parse_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8}", UuidForm::Any);
//   format_uuid(u)                      "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   new_uuid()                          a random (version 4) one, in that form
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

// A random (version 4) UUID written by format_uuid; each thread has its own generator.
std::string new_uuid();

}  // namespace vellumdock::db::types
