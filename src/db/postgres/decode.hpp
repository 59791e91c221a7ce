#pragma once
// PostgreSQL value decoding: the pgvector extension's types (vector, halfvec, sparsevec), read
// from their binary and text forms. Every decoder answers nothing on malformed input.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumdock::db::postgres {

// "vector", "halfvec" or "sparsevec" when `type_name` names a pgvector type in any form: letter
// case, white space, double quotes, schema qualifier, type modifier and array marker ("[]" or a
// leading "_") are ignored. Other names give nothing.
std::optional<std::string_view> pgvector_base_type(std::string_view type_name);

struct SparseEntry {
  std::int32_t index = 0;  // 1-based, as in the text form
  float value = 0.0F;
  bool operator==(const SparseEntry&) const = default;
};

struct SparseVector {
  std::int32_t dim = 0;
  std::vector<SparseEntry> entries;  // in the order read; not sorted or deduplicated
  bool operator==(const SparseVector&) const = default;
};

// A decoded pgvector value: dense (vector, halfvec) or sparse (sparsevec).
struct PgVectorDecoded {
  using Dense = std::vector<float>;
  using Sparse = SparseVector;
  std::variant<Dense, Sparse> value;

  // Dense: an array of numbers. Sparse: {"dim": n, "entries": [{"index": i, "value": v}, ...]}.
  // Floats are widened exactly to double; NaN and the infinities are written as null.
  nlohmann::ordered_json to_json() const;
};

using Bytes = std::span<const std::uint8_t>;

// Binary forms (big-endian): header dim/reserved, then the elements; exact lengths required.
std::optional<std::vector<float>> decode_vector_binary(Bytes bytes);
std::optional<std::vector<float>> decode_halfvec_binary(Bytes bytes);
std::optional<SparseVector> decode_sparsevec_binary(Bytes bytes);

// Text forms: "[1.5,-2,0.25]", "{1:0.5,3:2}/5", and a dense text cut off before its "]".
std::optional<std::vector<float>> decode_vector_text(std::string_view text);
std::optional<std::vector<float>> decode_truncated_vector_text(std::string_view text);
std::optional<SparseVector> decode_sparsevec_text(std::string_view text);

// Picks the decoders by the column's type name, falling back to every form.
std::optional<PgVectorDecoded> decode_pgvector_decoded(std::string_view type_name, Bytes bytes);

}  // namespace vellumdock::db::postgres
