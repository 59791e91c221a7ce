// The text[] parameter written straight from key texts against the general binder's array of
// text elements: the same declared type and the same literal, and a NUL refused alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/postgres/bind.hpp"

namespace vellumdock::db::postgres {
namespace {

using types::DbValue;

// Wraps the texts in a JSON array marked as text elements, so that the general binder does its own
// quoting and can serve as the yardstick.
Result<PgParams> through_json(const std::vector<std::string>& texts) {
  const std::vector<DbValue> values{
      DbValue{DbValue::Array{nlohmann::ordered_json(texts), types::ArrayElemKind::Text}}};
  return bind_params(values);
}

TEST(PgBindTextArray, MatchesTheGeneralBindersArrayOfText) {
  // Each group aims at a rule of PostgreSQL's array literals: an unquoted NULL is a null element,
  // an empty text vanishes without quotes, commas, braces and outer blanks are syntax, and quotes
  // and backslashes need a backslash before them.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"1", "2", "10000"},
      {""},
      {"NULL", "null"},
      {"a,b", "{x}", " padded ", "tab\there"},
      {"say \"hi\"", "back\\slash", "\\\"", "\"", "\\"},
      {"ünïcødé", "日本", "emoji \xF0\x9F\x98\x80"},
      {"line\nbreak", "'quoted'", "C-A\",\"C-B"},
  };
  for (const auto& texts : cases) {
    auto direct = bind_text_array(texts);
    auto general = through_json(texts);
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    ASSERT_TRUE(general.has_value()) << general.error().display();
    EXPECT_EQ(direct->types, general->types);
    EXPECT_EQ(direct->texts, general->texts);
    ASSERT_EQ(direct->count(), 1);
    EXPECT_EQ(direct->types[0], 1009U);  // text[]
  }
  // A fixed literal as well, because two binders with the same mistake would still agree: a"b
  // becomes "a\"b" and c\d becomes "c\\d".
  EXPECT_EQ(bind_text_array(std::vector<std::string>{"a\"b", "c\\d"})->texts[0], R"({"a\"b","c\\d"})");
}

TEST(PgBindTextArray, RefusesANulInAnyElementAsTheGeneralBinderDoes) {
  using namespace std::string_literals;
  // The s suffix keeps the length; built from a plain C string, each text would end at its NUL.
  // The NUL stands in the middle, at the end of the last element and in the first of two.
  for (const auto& texts : {std::vector<std::string>{"a\0b"s}, std::vector<std::string>{"ok", "x\0"s},
                            std::vector<std::string>{"\0"s, "late"}}) {
    auto direct = bind_text_array(texts);
    auto general = through_json(texts);
    ASSERT_FALSE(direct.has_value());
    ASSERT_FALSE(general.has_value());
    EXPECT_EQ(direct.error().display(), general.error().display());
    EXPECT_EQ(direct.error().kind(), types::AppError::Kind::InvalidParameter);
    EXPECT_NE(direct.error().display().find("array element contains a NUL character"), std::string::npos)
        << direct.error().display();
  }
}

}  // namespace
}  // namespace vellumdock::db::postgres
