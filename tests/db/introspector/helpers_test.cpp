// The catalogue-row helpers: a cell as text, and a PostgreSQL column's declared type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/introspector.hpp"

namespace vellumdock::db::introspector {
namespace {

using types::DbValue;
using types::ExactDecimal;

TEST(RowText, EveryKindOfCell) {
  NamedRow row;
  row.emplace("text", DbValue::Text{"orders"});
  row.emplace("empty", DbValue::Text{""});
  row.emplace("null", DbValue::Null{});
  row.emplace("int", DbValue::Int{-42});
  row.emplace("true", DbValue::Bool{true});
  row.emplace("false", DbValue::Bool{false});
  row.emplace("decimal", DbValue::Decimal{*ExactDecimal::parse("12.50")});
  row.emplace("array", DbValue::Array{nlohmann::ordered_json::array({1, "a"}), types::ArrayElemType::Other});
  row.emplace("json", DbValue::Json{nlohmann::ordered_json::parse(R"({"b": 1, "a": [true]})")});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "orders"},     {"empty", ""},       {"null", ""},       {"missing", ""},
      {"int", "-42"},         {"true", "true"},    {"false", "false"}, {"decimal", "12.50"},
      {"array", R"([1,"a"])"}, {"json", R"({"b":1,"a":[true]})"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(row_text(row, name), text) << name;
  EXPECT_EQ(row_text(row, "Text"), "") << "names are matched exactly";
}

TEST(PostgresColumnDataType, FabricatedRows) {
  struct Case {
    const char* what;
    std::optional<std::string> type_name;  // none: the cell is missing; "NULL": a null cell
    std::optional<std::string> format_type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an integer", "int4", "integer", "integer"},
      {"a modifier stays", "numeric", "numeric(10,2)", "numeric(10,2)"},
      {"an array keeps format_type's form", "_int4", "integer[]", "integer[]"},
      {"an enum reads as its name", "order_status", "shop.order_status", "shop.order_status"},
      {"vector(3)", "vector", "vector(3)", "vector(3)"},
      {"vector(3) of an extension in another schema", "vector", "ext.vector(3)", "vector(3)"},
      {"halfvec without dimension", "halfvec", "halfvec", "halfvec"},
      {"sparsevec, quoted and qualified", "sparsevec", "\"My Ext\".sparsevec(1000)", "sparsevec(1000)"},
      {"an array of vector(3)", "_vector", "vector(3)[]", "vector"},
      {"a pgvector name found only in format_type", "", "vector(8)", "vector(8)"},
      {"empty parentheses are kept", "vector", "vector()", "vector()"},
      {"a format_type ending in its open parenthesis", "vector", "vector(", "vector"},
      {"a NULL format_type gives type_name", "int4", "NULL", "int4"},
      {"a missing format_type gives type_name", "text", std::nullopt, "text"},
      {"both missing", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamedRow row;
    for (const auto& [label, value] : {std::pair{"type_name", c.type_name}, std::pair{"format_type", c.format_type}}) {
      if (!value) continue;
      if (*value == "NULL") {
        row.emplace(label, DbValue::Null{});
      } else {
        row.emplace(label, DbValue::Text{*value});
      }
    }
    EXPECT_EQ(postgres_column_data_type(row), c.expected);
  }
}

}  // namespace
}  // namespace vellumdock::db::introspector
