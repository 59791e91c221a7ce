#pragma once
// JSON texts that the row decoders of the three engines read (dates, times and UUIDs are
// db/types/datetime.hpp's and uuid.hpp's, UTF-8 checks text/utf8.hpp's).
//
//   parse_json_text(cell, doc)          ordered_json::parse(cell, nullptr, false), quicker
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumdock::db {

// The document of one JSON text into `out`, exactly as ordered_json::parse(text, nullptr, false)
// reads it; false (and `out` discarded) when that refuses the text. Plain documents (ASCII
// strings without escapes, integers, literals) are read without nlohmann's lexer.
bool parse_json_text(std::string_view text, nlohmann::ordered_json& out);

}  // namespace vellumdock::db
