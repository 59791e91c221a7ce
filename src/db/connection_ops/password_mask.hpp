#pragma once
// Password literals taken out of statement texts before they are reported (the activity log):
// the literal after PASSWORD (or a word ending in _PASSWORD, as MASTER_PASSWORD), after
// IDENTIFIED ... BY / USING / AS, after REPLACE in a statement with IDENTIFIED, and after the "="
// of SET PASSWORD becomes '***'. Only the reported text changes; the statement runs as written.
//
//   auto masked = mask_password_literals("ALTER ROLE bob PASSWORD 'x'", Quoting::Standard);
//   masked->text     "ALTER ROLE bob PASSWORD '***'"
//   masked->secrets  {"x"}   (to take out of an error text that echoes them)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumdock::db::connection_ops {

enum class Quoting : std::uint8_t {
  Standard,   // PostgreSQL and SQLite: '' doubles a quote; E'...' and $tag$...$tag$ (PostgreSQL)
  Backslash,  // MySQL: a backslash escapes the next character; "..." is a string too
};

struct MaskedText {
  std::string text;
  std::vector<std::string> secrets;  // the literals' contents as written
};

// Nothing when the text holds no password literal (the usual case, found without copying).
std::optional<MaskedText> mask_password_literals(std::string_view sql, Quoting quoting);

// `text` with every occurrence of each secret replaced by "***".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace vellumdock::db::connection_ops
