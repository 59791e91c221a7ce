#pragma once
// Byte and JSON texts that the row decoders of the three engines read (dates, times and UUIDs
// are db/types/datetime.hpp's and uuid.hpp's).
//
//   lossy_utf8("\xff" "A")              "\uFFFD" "A"
//   valid_utf8_text(cell)               codec::valid_utf8, quicker on ASCII
//   parse_json_text(cell, doc)          ordered_json::parse(cell, nullptr, false), quicker
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumdock::db {

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `text` is well-formed UTF-8 (the same answer as codec::valid_utf8); ASCII runs are
// checked eight bytes at a time.
bool valid_utf8_text(std::string_view text) noexcept;

// The document of one JSON text into `out`, exactly as ordered_json::parse(text, nullptr, false)
// reads it; false (and `out` discarded) when that refuses the text. Plain documents (ASCII
// strings without escapes, integers, literals) are read without nlohmann's lexer.
bool parse_json_text(std::string_view text, nlohmann::ordered_json& out);

}  // namespace vellumdock::db
