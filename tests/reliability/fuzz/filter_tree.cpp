// The filter-tree reader and the filter builder behind it. A tree that reads writes back to the
// same text, and builds (or is refused) on every engine; without a raw node the condition text
// holds no statement end and no comment, whatever the names and values.
#include <string>

#include "codec/codec.hpp"
#include "db/query_engine/filter.hpp"
#include "db/schema/traits.hpp"
#include "db/types/query.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

using db::types::ColumnKind;
using db::types::FilterNode;

// Walks the tree depth first and stops at the first FilterRaw, however deep. An empty group or a
// clause gives false. one() uses the answer to drop its check of the condition text, because that
// rule covers only trees without raw SQL.
bool has_raw_node(const FilterNode& node) {
  if (std::holds_alternative<db::types::FilterRaw>(node.node)) return true;
  if (const auto* g = std::get_if<db::types::FilterGroup>(&node.node)) {
    for (const auto& c : g->children) {
      if (has_raw_node(c)) return true;
    }
  }
  return false;
}

void one(std::string_view input) {
  auto tree = codec::from_json_text<FilterNode>(input);
  // A refused input is a valid outcome, so it ends here; only a tree that reads is held to the
  // rules below.
  if (!tree) return;
  const std::string text = codec::to_json(*tree);
  auto again = codec::from_json_text<FilterNode>(text);
  VD_FUZZ_CHECK(again.has_value(), "a written tree does not read back: " + text);
  // Compares the two written texts with each other, not with the input, whose spacing or key order
  // may differ without any loss.
  VD_FUZZ_CHECK(codec::to_json(*again) == text, "a tree changed on its way back: " + text);

  // Holds the columns that the seeds name, so a mutated seed still meets a column of known kind.
  // Static, because one() runs for a great many inputs and the maps never change.
  static const db::query_engine::ColumnKinds kinds = {
      {"id", ColumnKind::Integer}, {"name", ColumnKind::Text},      {"at", ColumnKind::TimestampTz},
      {"doc", ColumnKind::Json},   {"addr", ColumnKind::Inet},      {"emb", ColumnKind::Vector},
      {"ok", ColumnKind::Boolean}, {"price", ColumnKind::Numeric},  {"u", ColumnKind::Uuid},
      {"tags", ColumnKind::Array}, {"span", ColumnKind::Interval},  {"f", ColumnKind::Float}};
  static const db::query_engine::DeclaredTypes declared = {{"tags", "text[]"}, {"emb", "vector(3)"}};
  const bool raw = has_raw_node(*tree);
  for (auto engine : {db::schema::DatabaseEngine::Postgres, db::schema::DatabaseEngine::Mysql,
                      db::schema::DatabaseEngine::Sqlite}) {
    // A fresh list for each engine, so values bound for one dialect do not pile up in front of the
    // next one's.
    std::vector<db::types::DbValue> binds;
    auto where = db::query_engine::build_filter_sql(*tree, binds, kinds, declared, db::schema::dialect_for(engine));
    // A tree with a raw node is still built for each engine, so a crash in the builder shows; only
    // the text check is skipped.
    if (!where || raw) continue;
    // The search ignores quoting, so a mark inside a quoted name fails too. The second seed's
    // value "a'; DROP TABLE t; --" holds both ";" and "--": bound as a value it leaves no trace
    // here, spliced into the text it aborts.
    VD_FUZZ_CHECK(where->find(';') == std::string::npos && where->find("--") == std::string::npos &&
                      where->find("/*") == std::string::npos,
                  "caller text reached the condition: " + *where + "\nfrom " + text);
  }
}

std::vector<std::string> seeds() {
  return {
      R"({"type":"clause","filter":{"column":"id","operator":"Eq","value":1}})",
      R"({"type":"group","operator":"AND","children":[{"type":"clause","filter":{"column":"name","operator":"Contains","value":"a'; DROP TABLE t; --","negated":true}},{"type":"clause","filter":{"column":"at","operator":"Between","value":["2024-01-01","2024-02-01"]}}]})",
      R"({"type":"group","operator":"OR","children":[{"type":"clause","filter":{"column":"id","operator":"In","value":[1,2,3]}},{"type":"raw","sql":"id > 2"}]})",
      R"({"type":"clause","filter":{"column":"price","operator":"Gt","value":{"raw":"now() - 1"}}})",
      R"({"type":"clause","filter":{"column":"doc","operator":"Like","value":{"a":[1,{"b":null}]}}})",
      R"({"type":"clause","filter":{"column":"emb","operator":"IsNull","value":null}})",
      R"({"type":"clause","filter":{"column":"addr","operator":"StartsWith","value":"10.0."}})",
      R"({"type":"clause","filter":{"column":"tags","operator":"Empty","value":null}})",
      R"({"type":"clause","filter":["u","Eq","00000000-0000-0000-0000-000000000000",false]})",
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  // The tokens aim at the edges: names and raw values holding statement or comment marks, a number
  // beyond the range of a double (1e400) and a lone surrogate.
  return run({"filter_tree", seeds,
              {"\"type\":\"group\"", "\"type\":\"raw\"", "\"type\":\"clause\"", "\"children\":[", "\"operator\":\"OR\"",
               "\"operator\":\"In\"", "\"operator\":\"Between\"", "\"operator\":\"IsNull\"", "{\"raw\":\";\"}",
               "{\"raw\":\"--\"}", "\"column\":\"a;b\"", "\"column\":\"a\\\"--\"", "\"negated\":true", "[1,2]", "null",
               "1e400", "\"\\u0000\"", "\"\\ud800\""},
              one},
             argc, argv);
}
