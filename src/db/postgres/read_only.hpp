#pragma once
// Text-only checks that a statement is a query, made before a read path sends it. They do not
// parse SQL: literals, identifiers and later statements are scanned like everything else. The
// database-enforced read-only transaction stays the real guard.
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::postgres {

// A view into `sql` starting at the first character after the leading white space (Unicode),
// "--" line comments and "/* */" block comments (not nested). Empty when nothing else is left
// or a comment is never closed.
std::string_view strip_leading_comments(std::string_view sql) noexcept;

// Accepts statements beginning with SELECT, WITH, EXPLAIN or SHOW (a prefix of the upper-cased
// text after leading comments). SELECT, WITH and EXPLAIN texts are then refused when they hold
// a forbidden word (INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, TRUNCATE, GRANT, REVOKE, tried
// in this order) or INTO, anywhere, as a whole word. Refusals are AppError::QueryNotAllowed.
// Linear in the text.
types::Result<void> validate_read_only_sql(std::string_view sql);

}  // namespace vellumdock::db::postgres
