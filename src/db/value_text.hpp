#pragma once
// JSON texts that the row decoders of the three engines read (dates, times and UUIDs are
// db/types/datetime.hpp's and uuid.hpp's, UTF-8 checks text/utf8.hpp's).
//
//   parse_json_text(cell, doc)          ordered_json::parse(cell, nullptr, false), quicker
//   append_plain_json(cell, out)        its compact text, for plain documents, without the document
//   write_plain_json(cell, writer)      the same into a JSON writer of any layout
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumdock::codec {
class JsonWriter;
}

namespace vellumdock::db {

// The document of one JSON text into `out`, exactly as ordered_json::parse(text, nullptr, false)
// reads it; false (and `out` discarded) when that refuses the text. Plain documents (ASCII
// strings without escapes, integers, literals) are read without nlohmann's lexer.
bool parse_json_text(std::string_view text, nlohmann::ordered_json& out);

// The compact text that codec::JsonWriter writes for that document, appended to `out` straight
// from the text; false (and `out` as it was) unless the text is a plain document without a
// repeated key in an object of at most 16 members, for which the caller parses it instead.
bool append_plain_json(std::string_view text, std::string& out);
// The same document written as the next value of `w`, in its layout; `w` untouched when false.
bool write_plain_json(std::string_view text, codec::JsonWriter& w);

}  // namespace vellumdock::db
