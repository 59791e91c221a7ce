// The result cache's readers: the tab index and entries (MessagePack, both forms) and the schema
// snapshot (JSON). An input decodes or is refused; what decodes writes back to bytes that decode
// to the same thing.
#include <string>

#include <nlohmann/json.hpp>

#include "cache/queries.hpp"
#include "cache/schemas.hpp"
#include "codec/codec.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

using cache::queries::TabCacheEntry;
using cache::queries::TabIndex;

template <class T>
void check_msgpack(std::string_view input) {
  auto first = codec::from_msgpack<T>(input);
  if (!first) return;
  // The named form is the one the cache writes.
  const std::string bytes = codec::to_msgpack(*first);
  auto again = codec::from_msgpack<T>(bytes);
  VD_FUZZ_CHECK(again.has_value(), "a decoded record does not decode after writing it");
  VD_FUZZ_CHECK(codec::to_msgpack(*again) == bytes, "a record changed on its way through MessagePack");
}

void one(std::string_view input) {
  if (auto index = cache::queries::decode_index(input)) {
    for (const auto& e : index->entries) {
      VD_FUZZ_CHECK(cache::queries::is_entry_file_name(e.file), "the index names a file outside its folder: " + e.file);
    }
  }
  check_msgpack<TabIndex>(input);
  check_msgpack<TabCacheEntry>(input);
  if (auto snapshot = cache::decode_schema_snapshot(input)) {
    // The maps inside have no order of their own: compare the texts as sorted documents.
    const std::string text = cache::encode_schema_snapshot(*snapshot);
    auto again = cache::decode_schema_snapshot(text);
    VD_FUZZ_CHECK(again.has_value(), "a written snapshot does not read back");
    const std::string back = cache::encode_schema_snapshot(*again);
    VD_FUZZ_CHECK(nlohmann::json::parse(back) == nlohmann::json::parse(text), "a snapshot changed on its way back");
  }
}

std::vector<std::string> seeds() {
  TabIndex index{2, 3, {{"k", "e_0.bin", 1}, {"", "e_2.bin", 18446744073709551615u}}};
  auto entry = codec::from_json_text<TabCacheEntry>(
      R"({"storedAt":5,"statements":[{"columns":[{"name":"a","data_type":"int8","column_kind":"integer"}],)"
      R"("rows":[{"a":-1},{"a":[1.5,{"x":null}]},{"a":"text \u00e9"}],"query_time_ms":1,"sql":"s","truncated":true,)"
      R"("truncated_cells":[{"row":0,"column":"a","full_size":9,"kind":"text"}]}]})");
  if (!entry) std::abort();
  cache::SchemaSnapshot snapshot;
  snapshot.indexed_at = 1700000000000;
  snapshot.schemas = {{"public", 2, 1}, {"audit", 0, 0}};
  snapshot.tables_by_schema["public"] = {{"public", "orders", db::types::ObjectKind::Table, 10, false},
                                         {"public", "v", db::types::ObjectKind::View, -1, false}};
  return {codec::to_msgpack(index),
          codec::to_msgpack(index, codec::MsgPackForm::Positional),
          codec::to_msgpack(*entry),
          codec::to_msgpack(*entry, codec::MsgPackForm::Positional),
          cache::encode_schema_snapshot(snapshot)};
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  return run({"cache_files", seeds,
              {"\xdd\xff\xff\xff\xff", "\xdf\xff\xff\xff\xff", "\xdb\xff\xff\xff\xff", "\xc6\xff\xff\xff\xff",
               "\xcf\xff\xff\xff\xff\xff\xff\xff\xff", "\xd3\x80\0\0\0\0\0\0\0", "\xcb\x7f\xf8\0\0\0\0\0\0", "\xc0",
               "\x91\x91\x91\x91", "\x81\xa1k", "\"tablesBySchema\":{}", "\"descriptions\":{}", "1e999", "null"},
              one},
             argc, argv);
}
