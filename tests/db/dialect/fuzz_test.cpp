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

#include "db/postgres/decode.hpp"
#include "db/postgres/read_only.hpp"
#include "db/sqlite/read_only.hpp"

namespace vellumdock::db {
namespace {

// Seeds that lead the mutations into the interesting branches.
const std::array<std::string_view, 22> seeds{
    "SELECT 1",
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

const std::array<std::string_view, 26> tokens{
    "SELECT", "WITH", "EXPLAIN", "SHOW", "PRAGMA", "INSERT", "DROP", "INTO", "--", "/*", "*/",
    "\n", " ", "(", ")", "=", ";", "[", "]", "{", "}", ":", ",", "/", "1e38", "\u00DF"};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> next() {
    std::string s;
    switch (pick(4)) {
      case 0:  // random bytes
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
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s) {
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(5)) {
      case 0: s.insert(at, 1, static_cast<char>(pick(256))); break;
      case 1: if (at < s.size()) s.erase(at, 1 + pick(4)); break;
      case 2: if (at < s.size()) s[at] = static_cast<char>(pick(256)); break;
      case 3: s.insert(at, tokens[pick(tokens.size())]); break;
      default: s.resize(pick(s.size() + 1)); break;  // truncate
    }
  }

  std::mt19937_64 rng_;
};

void check_read_only(std::string_view sql) {
  static const std::set<std::string> query_messages = [] {
    std::set<std::string> m{"Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed",
                            "SELECT INTO statements are not allowed"};
    for (const char* w : {"INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE",
                          "GRANT", "REVOKE"}) {
      m.insert(std::string(w) + " statements are not allowed");
    }
    return m;
  }();

  const auto rest = postgres::strip_leading_comments(sql);
  ASSERT_LE(rest.size(), sql.size());
  if (!rest.empty()) {
    ASSERT_EQ(rest.data() + rest.size(), sql.data() + sql.size());
  }

  const auto general = postgres::validate_read_only_sql(sql);
  if (!general) {
    const auto* refusal = general.error().get_if<types::AppError::QueryNotAllowed>();
    ASSERT_NE(refusal, nullptr);
    ASSERT_TRUE(query_messages.contains(refusal->reason)) << refusal->reason;
  }
  const auto lite = sqlite::validate_sqlite_read_only(sql);
  if (!lite) {
    const auto kind = lite.error().kind();
    ASSERT_TRUE(kind == types::AppError::Kind::QueryNotAllowed ||
                kind == types::AppError::Kind::InvalidParameter);
  }
}

void check_dense(const std::optional<std::vector<float>>& v, postgres::Bytes bytes,
                 std::size_t element_size) {
  if (v) {
    ASSERT_EQ(4 + v->size() * element_size, bytes.size());
  }
}

void check_pgvector(postgres::Bytes bytes) {
  using namespace postgres;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  check_dense(decode_vector_binary(bytes), bytes, 4);
  check_dense(decode_halfvec_binary(bytes), bytes, 2);
  if (const auto s = decode_sparsevec_binary(bytes)) {
    ASSERT_EQ(12 + 8 * s->entries.size(), bytes.size());
    for (const auto& e : s->entries) ASSERT_TRUE(e.index >= 1 && e.index <= s->dim);
  }
  if (const auto v = decode_vector_text(text)) (void)PgVectorDecoded{*v}.to_json().dump();
  if (const auto v = decode_truncated_vector_text(text)) {
    ASSERT_FALSE(v->empty());
  }
  if (const auto s = decode_sparsevec_text(text)) {
    ASSERT_GE(s->dim, 0);
  }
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
  for (int i = 0; i < 6000; ++i) {
    const auto input = gen.next();
    // A heap copy of exactly the input's size, also for the empty input.
    std::unique_ptr<std::uint8_t[]> heap(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), heap.get());
    const postgres::Bytes bytes(heap.get(), input.size());
    const std::string_view text(reinterpret_cast<const char*>(heap.get()), input.size());
    ASSERT_NO_FATAL_FAILURE(check_read_only(text)) << "iteration " << i;
    ASSERT_NO_FATAL_FAILURE(check_pgvector(bytes)) << "iteration " << i;
  }
}

}  // namespace
}  // namespace vellumdock::db
