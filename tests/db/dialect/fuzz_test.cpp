// Randomized inputs for the text checks and the pgvector decoders: no crash, no read outside the
// input (inputs sit in exactly-sized heap buffers, so AddressSanitizer sees any overrun), and the
// results keep their invariants.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/mysql/lexer_rules.hpp"
#include "db/mysql/read_only.hpp"
#include "db/postgres/decode.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/postgres/read_only.hpp"
#include "db/sql_lexer.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "db/sqlite/read_only.hpp"

namespace vellumdock::db {
namespace {

// Seeds that lead the mutations into the interesting branches.
const std::array<std::string_view, 30> seeds{
    "SELECT 1",
    "/*!DROP TABLE IF EXISTS t, */ selectx",
    "-- x\rDELETE FROM t WHERE id IN (\nSELECT 1)",
    "SELECT E'\\'; DELETE FROM t; --'",
    "SELECT $a$ ; $a$; SELECT \"x\"\"y\", `z`, [w]",
    "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1; END; SELECT 2",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END; SELECT 2",
    "SELECT 1 /*M!100000 ; DELETE */ # x\n-- y",
    "SELECT GET_LOCK('k', 0), pg_advisory_lock(1) INTO OUTFILE 'f'",
    "-- c\n/* b */ select a from t where x = 'drop'",
    "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
    "SHOW CREATE TABLE t",
    "EXPLAIN ANALYZE UPDATE t SET x = 1",
    "SELECT * INTO t2 FROM t",
    "PRAGMA table_info('t')",
    "PRAGMA foreign_keys(0)",
    "pragma index_list(t); pragma writable_schema = 1",
    "/* a /* b */ c */",
    "\u017Felect \u0131nsert \u00DF \u00A0\u3000",
    "[1.5,-2,0.25]",
    "[1, 2, 3.4",
    "{1:0.5,3:2}/5",
    "{}/5",
    "[inf,nan,1e39,-1e-50]",
    std::string_view("\x00\x03\x00\x00\x3F\xC0\x00\x00\xC0\x00\x00\x00\x3E\x80\x00\x00", 16),
    std::string_view("\x00\x02\x00\x00\x3C\x00\x7B\xFF", 8),
    std::string_view("\x00\x00\x00\x05\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00"
                     "\x00\x00\x00\x02\x3F\x00\x00\x00\x40\x00\x00\x00",
                     28),
    std::string_view("\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00", 12),
    "\xF0\x9F\x98\x80\xED\xA0\x80\xC0\xAF\xE2\x82",
    "",
};

const std::array<std::string_view, 42> tokens{
    "SELECT", "WITH", "EXPLAIN", "SHOW", "PRAGMA", "INSERT", "DROP", "INTO", "--", "/*", "*/",
    "\n", " ", "(", ")", "=", ";", "[", "]", "{", "}", ":", ",", "/", "1e38", "\u00DF",
    "'", "\"", "`", "\\", "$$", "$a$", "E'", "#", "/*!", "/*M!100", "\r", "-- ", "BEGIN", "END",
    "CREATE FUNCTION", "get_lock"};

// Turns one fixed seed into a stream of inputs. Each draw advances the shared engine, so an input
// depends on all the draws before it: repeating iteration i means running from the start, and
// adding a draw anywhere changes what follows. The distribution's algorithm is left to the
// standard library, so the same seed can give other inputs on another toolchain.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> next() {
    std::string s;
    // pick(4) gives 0 to 3, and both 2 and 3 land in the default branch. So about half of the
    // inputs are mutated seeds, a quarter random bytes and a quarter token runs.
    switch (pick(4)) {
      case 0:  // random bytes
        // n is drawn once, in the loop's initializer; drawing it in the condition would move the
        // limit on each pass. The length is 0 to 63, so empty input occurs here too.
        for (std::size_t i = 0, n = pick(64); i < n; ++i) s.push_back(static_cast<char>(pick(256)));
        break;
      case 1:  // tokens
        for (std::size_t i = 0, n = pick(24); i < n; ++i) s += tokens[pick(tokens.size())];
        break;
      default:  // a mutated seed
        s = seeds[pick(seeds.size())];
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) mutate(s);
        break;
    }
    return {s.begin(), s.end()};  // exactly sized
  }

 private:
  // The distribution includes its upper bound, hence n - 1. n must be at least 1, because 0 would
  // wrap around to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s) {
    // The position may equal the size, which makes an insertion append. Erasing and overwriting
    // need an existing byte, so they test at < s.size() and otherwise leave the text unchanged.
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(5)) {
      case 0: s.insert(at, 1, static_cast<char>(pick(256))); break;
      // Asks for 1 to 4 bytes; erase stops at the end of the string when fewer remain.
      case 1: if (at < s.size()) s.erase(at, 1 + pick(4)); break;
      case 2: if (at < s.size()) s[at] = static_cast<char>(pick(256)); break;
      case 3: s.insert(at, tokens[pick(tokens.size())]); break;
      default: s.resize(pick(s.size() + 1)); break;  // truncate
    }
  }

  std::mt19937_64 rng_;
};

// Every refusal is one of the checks' own texts, of its own kind.
void check_refusal(const types::Result<void>& r, std::string_view sql) {
  // Built on the first call and kept, since this function runs six times for each input. A new or
  // reworded refusal text in the validators has to be added here, or the fuzz test fails on it.
  static const std::set<std::string> query_messages = [] {
    std::set<std::string> m{"Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed",
                            "SELECT INTO statements are not allowed", "only one statement can be run per call"};
    for (const char* t : {"executable comments are not allowed on a read path",
                          "assignments (:=) are not allowed on a read path",
                          "NEXT VALUE FOR is not allowed on a read path", "NEXTVAL is not allowed on a read path"}) {
      m.insert(t);
    }
    for (const char* w : {"INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE",
                          "LOCK", "SET", "BEGIN", "DO", "CALL", "COPY", "USE", "ATTACH", "VACUUM"}) {
      m.insert(std::string(w) + " statements are not allowed");
    }
    return m;
  }();
  if (r) return;
  // This comes before the other cases because a refused text with a NUL must carry exactly this
  // message, even if it also holds, say, a forbidden statement.
  if (sql.find('\0') != std::string_view::npos) {
    ASSERT_EQ(r.error().display(), "Invalid parameter: statement text must not contain a NUL character");
    return;
  }
  if (const auto* refusal = r.error().get_if<types::AppError::QueryNotAllowed>()) {
    // These messages name the function concerned, so they cannot be listed in the set; the fixed
    // ending is compared instead.
    const bool function = refusal->reason.ends_with("() is not allowed on a read path") ||
                          refusal->reason.ends_with("between a function's name and its \"(\"");
    ASSERT_TRUE(function || query_messages.contains(refusal->reason)) << refusal->reason;
    return;
  }
  ASSERT_EQ(r.error().kind(), types::AppError::Kind::InvalidParameter) << r.error().display();
  ASSERT_TRUE(r.error().display().starts_with("Invalid parameter: PRAGMA ")) << r.error().display();
}

// A failed ASSERT leaves just the function it stands in. The helpers are therefore wrapped in
// ASSERT_NO_FATAL_FAILURE, which passes the stop on to the caller; without it the checks would
// carry on after a failure.
void check_read_only(std::string_view sql) {
  const auto rest = postgres::strip_leading_comments(sql);
  ASSERT_LE(rest.size(), sql.size());
  if (!rest.empty()) {
    // Both views must end at the same address, which together with the size check shows that the
    // result is a tail of the input and not a copy. An empty result is exempt, as its pointer need
    // not lie in the text.
    ASSERT_EQ(rest.data() + rest.size(), sql.data() + sql.size());
  }
  ASSERT_NO_FATAL_FAILURE(check_refusal(postgres::validate_read_only_sql(sql), sql));
  ASSERT_NO_FATAL_FAILURE(check_refusal(mysql::validate_read_only_sql(sql), sql));
  ASSERT_NO_FATAL_FAILURE(check_refusal(sqlite::validate_sqlite_read_only(sql), sql));
  ASSERT_NO_FATAL_FAILURE(check_refusal(postgres::validate_in_read_only_tx(sql), sql));
  ASSERT_NO_FATAL_FAILURE(check_refusal(mysql::validate_in_read_only_tx(sql), sql));
  ASSERT_NO_FATAL_FAILURE(check_refusal(sqlite::validate_in_read_only_tx(sql), sql));
  // What the read path lets through, the transaction guard lets through too.
  if (postgres::validate_read_only_sql(sql)) {
    // The implication runs one way: the transaction guard may accept text that the read path
    // refuses.
    ASSERT_TRUE(postgres::validate_in_read_only_tx(sql));
  }
  if (mysql::validate_read_only_sql(sql)) {
    ASSERT_TRUE(mysql::validate_in_read_only_tx(sql));
  }
}

// The tokens tile the text in order; the statements are ordered, disjoint views into it that
// begin and end on code (a ';' ends one only inside a body left open); each followed by ";\n" they split the same way.
void check_lexer(const sql::LexerRules& rules, std::string_view text) {
  sql::Lexer lex(rules, text);
  std::size_t covered = 0;
  bool all_closed = true;
  while (auto token = lex.next()) {
    // An empty token would leave covered where it is, and the loop could go on forever. With the
    // next check, each token starts exactly where the previous one ended, so no byte is skipped or
    // read twice.
    ASSERT_FALSE(token->text.empty());
    ASSERT_EQ(token->text.data(), text.data() + covered);
    covered += token->text.size();
    // One unclosed token clears this for good. Text added after such a token would become part of
    // it: in SELECT 'a followed by ";\n", the semicolon falls inside the string, so the rejoin
    // check below makes no sense there.
    all_closed = all_closed && token->closed;
  }
  ASSERT_EQ(covered, text.size());
  // Read after the loop because it describes the lexer's state at the end of the text.
  const bool ends_in_code = lex.in_executable_comment();
  const auto parts = sql::split_statements(rules, text);
  ASSERT_EQ(parts.size(), sql::count_statements(rules, text));
  const char* last_end = text.data();
  std::string joined;
  for (const auto part : parts) {
    ASSERT_FALSE(part.empty());
    // Starting at or after the end of the previous statement proves both the order and that no two
    // overlap.
    ASSERT_GE(part.data(), last_end);
    ASSERT_LE(part.data() + part.size(), text.data() + text.size());
    last_end = part.data() + part.size();
    ASSERT_EQ(std::string_view(" \t\n\r\f\v").find(part.front()), std::string_view::npos);
    if (all_closed) {
      // An unclosed literal may rightly end in a space that belongs to it, so the trailing check
      // applies to closed text alone.
      ASSERT_EQ(std::string_view(" \t\n\r\f\v").find(part.back()), std::string_view::npos) << text;
    }
    joined += part;
    joined += ";\n";
  }
  if (all_closed && !ends_in_code) {
    // Compares the number of statements, not their text. Two statements become "A;\nB;\n", which
    // must still count as two: the final separator must not add an empty one.
    ASSERT_EQ(sql::count_statements(rules, joined), parts.size()) << joined;
  }
}

void check_dense(const std::optional<std::vector<float>>& v, postgres::Bytes bytes,
                 std::size_t element_size) {
  if (v) {
    // A 4-byte header is followed by the elements, so three 4-byte floats take 4 + 3 * 4 = 16
    // bytes and two half floats 4 + 2 * 2 = 8.
    ASSERT_EQ(4 + v->size() * element_size, bytes.size());
  }
}

void check_pgvector(postgres::Bytes bytes) {
  using namespace postgres;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  check_dense(decode_vector_binary(bytes), bytes, 4);
  check_dense(decode_halfvec_binary(bytes), bytes, 2);
  if (const auto s = decode_sparsevec_binary(bytes)) {
    // The header has 12 bytes, and an entry takes 4 for its index and 4 for its value: two entries
    // make 28.
    ASSERT_EQ(12 + 8 * s->entries.size(), bytes.size());
    // Decoded indices count from 1. The range is guaranteed for the binary form; the text decoder
    // keeps indices outside it, so that check below looks at dim alone.
    for (const auto& e : s->entries) ASSERT_TRUE(e.index >= 1 && e.index <= s->dim);
  }
  if (const auto v = decode_vector_text(text)) (void)PgVectorDecoded{*v}.to_json().dump();
  if (const auto v = decode_truncated_vector_text(text)) {
    ASSERT_FALSE(v->empty());
  }
  if (const auto s = decode_sparsevec_text(text)) {
    ASSERT_GE(s->dim, 0);
  }
  // "text" is no pgvector type and leads into the path that tries the forms in turn.
  for (std::string_view type : {"vector", "halfvec", "sparsevec", "text"}) {
    if (const auto d = decode_pgvector_decoded(type, bytes)) {
      const auto json = d->to_json();
      ASSERT_TRUE(json.is_array() || json.is_object());
      (void)json.dump();
    }
  }
  // The input as a type name.
  if (const auto base = pgvector_base_type(text)) {
    ASSERT_TRUE(*base == "vector" || *base == "halfvec" || *base == "sparsevec");
  }
}

TEST(DialectFuzz, RandomInputsKeepInvariants) {
  Generator gen(0x5EED'7A11'0C0D'E0D7ULL);
  for (int i = 0; i < 20000; ++i) {
    const auto input = gen.next();
    // A heap copy of exactly the input's size, also for the empty input.
    std::unique_ptr<std::uint8_t[]> heap(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), heap.get());
    // Both views look at the same buffer, which heap keeps alive until the iteration ends; none of
    // the checks may hold on to them longer.
    const postgres::Bytes bytes(heap.get(), input.size());
    const std::string_view text(reinterpret_cast<const char*>(heap.get()), input.size());
    ASSERT_NO_FATAL_FAILURE(check_read_only(text)) << "iteration " << i;
    // PostgreSQL and MySQL have several lexer readings, and the invariants must hold under each of
    // them; SQLite has a single rule set.
    for (const auto& rules : postgres::lexer_readings()) ASSERT_NO_FATAL_FAILURE(check_lexer(rules, text)) << i;
    for (const auto& rules : mysql::lexer_readings()) ASSERT_NO_FATAL_FAILURE(check_lexer(rules, text)) << i;
    ASSERT_NO_FATAL_FAILURE(check_lexer(sqlite::lexer_rules(), text)) << "iteration " << i;
    ASSERT_NO_FATAL_FAILURE(check_pgvector(bytes)) << "iteration " << i;
  }
}

}  // namespace
}  // namespace vellumdock::db
