/*
 * Checks the pgvector decoders against hand-built values: the binary forms of vector, halfvec and
 * sparsevec, their text forms, and text that was cut off. Most malformed binary inputs are a valid
 * fixture with one thing changed, so a refusal points to a single rule. A decoder reports failure
 * by returning no value, which the tables write as std::nullopt. The later tests join the steps
 * and take a type name and raw bytes through decode_pgvector_decoded and on to JSON.
 */
#include "db/postgres/decode.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumdock::db::postgres {
namespace {

using Floats = std::vector<float>;
using ByteVec = std::vector<std::uint8_t>;

const float inf = std::numeric_limits<float>::infinity();

// Returns a view, not a copy, so the vector must outlive its use. Passing a temporary works within
// one expression, because it lives until that expression ends.
Bytes bytes_of(const ByteVec& v) { return {v.data(), v.size()}; }
Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bit patterns, so that -0 and NaN payloads are compared exactly.
std::vector<std::uint32_t> bits(const std::optional<Floats>& v) {
  // A failed decode gives an empty list, which cannot equal the one-element lists the tests
  // expect, so it shows up as a mismatch.
  std::vector<std::uint32_t> out;
  if (v) for (const float f : *v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

std::string json_of(const PgVectorDecoded& v) { return v.to_json().dump(); }

const ByteVec vector_fixture{0x00, 0x03, 0x00, 0x00, 0x3F, 0xC0, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00};
const ByteVec sparse_fixture{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                             0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
const SparseVector sparse_expected{5, {{1, 0.5F}, {3, 2.0F}}};

TEST(Pgvector, VectorBinary) {
  EXPECT_EQ(decode_vector_binary(bytes_of(vector_fixture)), (Floats{1.5F, -2.0F, 0.25F}));

  // Length must match the dimension exactly: the fixture's 4 + 3 * 4 = 16 bytes pass, while 17 and
  // 15 do not.
  auto longer = vector_fixture;
  longer.push_back(0);
  auto shorter = vector_fixture;
  shorter.pop_back();
  auto zero_dim = vector_fixture;
  zero_dim[1] = 0;
  auto reserved = vector_fixture;
  reserved[3] = 1;
  auto too_big = ByteVec{0x3E, 0x81, 0x00, 0x00};  // dim 16001
  // Grown to the full length that 16001 elements need, so that the dimension limit is the reason
  // for the refusal and not a short buffer.
  too_big.resize(4 + 4 * 16001);
  for (const auto* bad : {&longer, &shorter, &zero_dim, &reserved, &too_big}) {
    EXPECT_EQ(decode_vector_binary(bytes_of(*bad)), std::nullopt);
  }
  EXPECT_EQ(decode_vector_binary(bytes_of(ByteVec{0x00, 0x01, 0x00})), std::nullopt);
  EXPECT_EQ(decode_vector_binary(Bytes{}), std::nullopt);

  auto largest = ByteVec{0x3E, 0x80, 0x00, 0x00};  // dim 16000
  // resize fills with zeros, giving 16000 elements of 0.0 in 64004 bytes. The limit itself is
  // still accepted.
  largest.resize(4 + 4 * 16000);
  const auto big = decode_vector_binary(bytes_of(largest));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 16000U);
}

TEST(Pgvector, HalfvecBinary) {
  EXPECT_EQ(decode_halfvec_binary(bytes_of(ByteVec{0x00, 0x02, 0x00, 0x00, 0x3C, 0x00, 0x7B, 0xFF})),
            (Floats{1.0F, 65504.0F}));
  struct Case {
    std::uint16_t half;
    std::uint32_t single;  // bit pattern
  };
  // Half-precision subnormals are multiples of 2^-24, so the largest is 1023 * 2^-24, just below
  // the smallest normal value 2^-14. A float holds these values exactly, which allows comparing
  // bit patterns without a tolerance.
  const Case cases[] = {
      {0x0001, std::bit_cast<std::uint32_t>(std::ldexp(1.0F, -24))},
      {0x03FF, std::bit_cast<std::uint32_t>(1023 * std::ldexp(1.0F, -24))},  // largest subnormal
      {0x0400, std::bit_cast<std::uint32_t>(std::ldexp(1.0F, -14))},         // smallest normal
      {0x8001, std::bit_cast<std::uint32_t>(-std::ldexp(1.0F, -24))},
      {0x0000, 0x00000000},
      {0x8000, 0x80000000},  // negative zero keeps its sign
      {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000},
      {0x7E00, 0x7FC00000},
      {0xFC01, 0x7FC00000},  // any NaN becomes the positive quiet NaN
      {0x7FFF, 0x7FC00000},
      {0xC000, std::bit_cast<std::uint32_t>(-2.0F)},
      {0x3555, std::bit_cast<std::uint32_t>(0.333251953125F)},
  };
  for (const auto& c : cases) {
    // Wraps the half float in a one-element value, high byte first: 0x3555 is written as 0x35,
    // 0x55.
    const ByteVec v{0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(c.half >> 8),
                    static_cast<std::uint8_t>(c.half & 0xFF)};
    EXPECT_EQ(bits(decode_halfvec_binary(bytes_of(v))), (std::vector<std::uint32_t>{c.single}))
        << std::hex << c.half;
  }
  const ByteVec infinities{0x00, 0x02, 0x00, 0x00, 0x7C, 0x00, 0xFC, 0x00};
  const auto decoded = decode_pgvector_decoded("halfvec", bytes_of(infinities));
  ASSERT_TRUE(decoded);
  // JSON has no infinity, so both signs become null and the array keeps its length.
  EXPECT_EQ(json_of(*decoded), "[null,null]");

  // Truncated or over-long values, and the vector form itself, are not halfvec.
  EXPECT_EQ(decode_halfvec_binary(bytes_of(ByteVec{0x00, 0x02, 0x00, 0x00, 0x3C, 0x00, 0x7B})),
            std::nullopt);
  // Three half floats would take 4 + 3 * 2 = 10 bytes, but the vector form has 16, so the length
  // tells the two forms apart.
  EXPECT_EQ(decode_halfvec_binary(bytes_of(vector_fixture)), std::nullopt);
  EXPECT_EQ(decode_halfvec_binary(bytes_of(ByteVec{0x00, 0x00, 0x00, 0x00})), std::nullopt);
}

TEST(Pgvector, SparsevecBinary) {
  EXPECT_EQ(decode_sparsevec_binary(bytes_of(sparse_fixture)), sparse_expected);

  auto index_at_dim = sparse_fixture;
  // Stored indices count from 0, so with dimension 5 the last valid one is 4, which decodes to 5.
  index_at_dim[15] = 5;
  auto negative_index = sparse_fixture;
  // Four 0xFF bytes are -1 as a signed 32-bit number.
  for (int i = 12; i < 16; ++i) negative_index[static_cast<std::size_t>(i)] = 0xFF;
  auto longer = sparse_fixture;
  longer.push_back(0);
  auto shorter = sparse_fixture;
  shorter.pop_back();
  auto reserved = sparse_fixture;
  reserved[11] = 1;
  auto negative_dim = sparse_fixture;
  negative_dim[0] = 0x80;
  auto negative_nnz = ByteVec{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  auto too_many = ByteVec{0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x3E, 0x81, 0, 0, 0, 0};  // 16001
  // As with the dense limit, the buffer has the full 12 + 8 * 16001 bytes, which leaves the entry
  // count as the reason for the refusal.
  too_many.resize(12 + 8 * 16001);
  for (const auto* bad : {&index_at_dim, &negative_index, &longer, &shorter, &reserved,
                          &negative_dim, &negative_nnz, &too_many}) {
    EXPECT_EQ(decode_sparsevec_binary(bytes_of(*bad)), std::nullopt);
  }

  // A sparse value without entries is valid, unlike a dense one of dimension zero: it stands for
  // five zeros.
  const ByteVec empty{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_sparsevec_binary(bytes_of(empty)), (SparseVector{5, {}}));
  // Indices need not be ordered or distinct.
  const ByteVec repeated{0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2,
                         0x3F, 0x80, 0, 0, 0x40, 0x00, 0, 0};
  EXPECT_EQ(decode_sparsevec_binary(bytes_of(repeated)), (SparseVector{3, {{3, 1.0F}, {3, 2.0F}}}));
}

TEST(Pgvector, DenseText) {
  struct Case {
    std::string_view text;
    std::optional<Floats> dense;
  };
  // An item must be a complete number apart from the spaces around it, so 1.5f, 0x10 and 1e are
  // refused. Numbers out of range are not errors: 1e39 becomes infinity and 1e-50 becomes 0. "[]"
  // is an empty vector, yet "[ ]" is refused.
  const Case cases[] = {
      {"[1.5,-2,0.25]", Floats{1.5F, -2.0F, 0.25F}},
      {"  [ 1 , 2 ]\n", Floats{1.0F, 2.0F}},
      {"[]", Floats{}},
      {"[+1.5,.5,5.,1e2,-1E-1]", Floats{1.5F, 0.5F, 5.0F, 100.0F, -0.1F}},
      {"[inf,-Infinity,1e39,-1e39,1e-50]", Floats{inf, -inf, inf, -inf, 0.0F}},
      {"[ ]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1,2,]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[0x10]", std::nullopt},
      {"[1.5f]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[nan(1)]", std::nullopt},
      {"[+-1]", std::nullopt},
      {"[--1]", std::nullopt},
      {"[1", std::nullopt},
      {"1]", std::nullopt},
      {"[", std::nullopt},
      {"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_vector_text(c.text), c.dense) << c.text;
  // NaN is unequal to itself, so this case cannot go into the table and is tested with isnan.
  const auto nan = decode_vector_text("[NaN,nan]");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)[0]) && std::isnan((*nan)[1]));
}

TEST(Pgvector, TruncatedText) {
  struct Case {
    std::string_view text;
    std::optional<Floats> dense;
  };
  // Items that do not parse are dropped instead of failing the whole text: "[1,2,3e" gives 1 and
  // 2. A number cut in the middle that still parses is kept as read. A closing bracket, a missing
  // opening one, or no usable number at all gives no value.
  const Case cases[] = {
      {"[1, 2, 3", Floats{1.0F, 2.0F, 3.0F}},
      {"[1, x, 3", Floats{1.0F, 3.0F}},
      {"[1, 2, 3.4", Floats{1.0F, 2.0F, 3.4F}},
      {"  [1,2,3e", Floats{1.0F, 2.0F}},
      {"[1, 2]", std::nullopt},
      {"[1, 2, ]x", std::nullopt},
      {"[x", std::nullopt},
      {"[", std::nullopt},
      {"1, 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_truncated_vector_text(c.text), c.dense) << c.text;
}

TEST(Pgvector, SparseText) {
  struct Case {
    std::string_view text;
    std::optional<SparseVector> sparse;
  };
  // Indices are taken as written and not compared with the dimension, so 7, 0 and -1 survive here
  // although the binary form refuses such ranges. The dimension itself must be present, not
  // negative and small enough: 99999999999 does not fit in 32 bits.
  const Case cases[] = {
      {"{1:0.5,3:2}/5", sparse_expected},
      {" { 1 : 0.5 , 3:2 } / 5 ", sparse_expected},
      {"{}/5", SparseVector{5, {}}},
      {"{7:1}/5", SparseVector{5, {{7, 1.0F}}}},
      {"{0:1}/5", SparseVector{5, {{0, 1.0F}}}},
      {"{-1:2,1:3,1:4}/2", SparseVector{2, {{-1, 2.0F}, {1, 3.0F}, {1, 4.0F}}}},
      {"{+2:1}/+3", SparseVector{3, {{2, 1.0F}}}},
      {"{1:0.5}", std::nullopt},
      {"{1:0.5}/-1", std::nullopt},
      {"{1:0.5,}/5", std::nullopt},
      {"{1}/5", std::nullopt},
      {"{x:1}/5", std::nullopt},
      {"{1:x}/5", std::nullopt},
      {"{1:1:1}/5", std::nullopt},
      {"{1:2}/5/6", std::nullopt},
      {"{1:2}/", std::nullopt},
      {"{1:2}/99999999999", std::nullopt},
      {"{ }/5", std::nullopt},
      {"[1:2]/5", std::nullopt},
      {"/5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_sparsevec_text(c.text), c.sparse) << c.text;
}

TEST(Pgvector, Json) {
  EXPECT_EQ(json_of(PgVectorDecoded{Floats{}}), "[]");
  // The float is widened to double before printing, which exposes the nearest float to 0.1 as
  // 0.10000000149011612.
  EXPECT_EQ(json_of(PgVectorDecoded{Floats{0.1F, -2.0F, inf, -inf, std::nanf("")}}),
            "[0.10000000149011612,-2.0,null,null,null]");
  EXPECT_EQ(json_of(PgVectorDecoded{sparse_expected}),
            R"({"dim":5,"entries":[{"index":1,"value":0.5},{"index":3,"value":2.0}]})");
  EXPECT_EQ(json_of(PgVectorDecoded{SparseVector{4, {{2, inf}}}}),
            R"({"dim":4,"entries":[{"index":2,"value":null}]})");
  EXPECT_EQ(json_of(PgVectorDecoded{SparseVector{0, {}}}), R"({"dim":0,"entries":[]})");
  const auto value = PgVectorDecoded{sparse_expected}.to_json();
  // Dimension and index must be JSON integers; a conversion through float would print 5.0 instead
  // of 5.
  EXPECT_TRUE(value["dim"].is_number_integer());
  EXPECT_TRUE(value["entries"][0]["index"].is_number_integer());
}

TEST(Pgvector, DecodeByTypeName) {
  struct Case {
    std::string_view type;
    std::string input;
    std::optional<std::string> json;  // nothing when the value does not decode
  };
  const std::string vector_bytes(vector_fixture.begin(), vector_fixture.end());
  const std::string sparse_bytes(sparse_fixture.begin(), sparse_fixture.end());
  // The length is given because the first byte is NUL; without it the string would end there and
  // be empty.
  const std::string half_bytes("\x00\x02\x00\x00\x3C\x00\x7B\xFF", 8);
  const std::string sparse_json = R"({"dim":5,"entries":[{"index":1,"value":0.5},{"index":3,"value":2.0}]})";
  // The type name picks the form to try first, and a schema prefix or a modifier such as (3) does
  // not get in the way. In the row with invalid UTF-8 the literal is split after \xFF, since a hex
  // escape would otherwise swallow the digit 2 as well.
  const Case cases[] = {
      {"vector", vector_bytes, "[1.5,-2.0,0.25]"},
      {"public.vector(3)", "[1,2,3]", "[1.0,2.0,3.0]"},
      {"vector", "[1,2,3", "[1.0,2.0,3.0]"},
      {"halfvec(2)", half_bytes, "[1.0,65504.0]"},
      {"halfvec", "[0.5]", "[0.5]"},
      {"sparsevec", sparse_bytes, sparse_json},
      {"sparsevec(5)", "{1:0.5,3:2}/5", sparse_json},
      // another type, or a value in another pgvector form, tries every form
      {"text", vector_bytes, "[1.5,-2.0,0.25]"},
      {"halfvec", vector_bytes, "[1.5,-2.0,0.25]"},
      {"vector", sparse_bytes, sparse_json},
      {"vector", "{1:0.5,3:2}/5", sparse_json},
      {"sparsevec", "[1,2]", "[1.0,2.0]"},
      {"", half_bytes, "[1.0,65504.0]"},
      {"vector", "[1,2", "[1.0,2.0]"},
      // text forms need valid UTF-8
      {"vector", "[1,\xFF" "2", std::nullopt},
      {"vector", "nonsense", std::nullopt},
      {"vector", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_pgvector_decoded(c.type, bytes_of(c.input));
    // ASSERT rather than EXPECT, because the comparison below dereferences c.json, which is
    // present only if both sides agree.
    ASSERT_EQ(decoded.has_value(), c.json.has_value()) << c.type << " " << c.input;
    if (decoded) {
      EXPECT_EQ(json_of(*decoded), *c.json) << c.type << " " << c.input;
    }
  }
  const auto dense = decode_pgvector_decoded("vector", bytes_of(vector_bytes));
  ASSERT_TRUE(dense);
  EXPECT_TRUE(std::holds_alternative<PgVectorDecoded::Dense>(dense->value));
}

}  // namespace
}  // namespace vellumdock::db::postgres
