#pragma once
// Generated statement texts for the differential check of the lexer against the engines: a few
// plain SELECTs, each valid on its own, with literals, quoted names and comments that hold
// semicolons and comment starters, joined by semicolons. The engine accepts the text as one
// prepared statement exactly when it holds one statement, so its answer is the truth the
// lexer's count is held to.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "db/sql_lexer.hpp"

namespace vellumdock::db::test {

struct Fragments {
  std::span<const std::string_view> values;    // expressions, valid on the engine
  std::span<const std::string_view> comments;  // what may stand between two tokens
  std::span<const std::string_view> separators;
  std::span<const std::string_view> tails;     // after the last statement
};

class StatementTexts {
 public:
  StatementTexts(const Fragments& fragments, std::uint64_t seed) : f_(fragments), rng_(seed) {}

  // A text and how many statements it was built from.
  std::pair<std::string, int> next() {
    const int statements = 1 + static_cast<int>(pick(3) == 0 ? 1 + pick(2) : 0);
    std::string text;
    for (int s = 0; s < statements; ++s) {
      if (s > 0) text += f_.separators[pick(f_.separators.size())];
      text += "SELECT";
      text += gap();
      const std::size_t items = 1 + pick(3);
      for (std::size_t i = 0; i < items; ++i) {
        if (i > 0) text += "," + gap();
        text += f_.values[pick(f_.values.size())];
        text += gap();
      }
    }
    text += f_.tails[pick(f_.tails.size())];
    return {text, statements};
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string gap() { return pick(2) == 0 ? std::string(" ") : " " + std::string(f_.comments[pick(f_.comments.size())]) + " "; }

  const Fragments& f_;
  std::mt19937_64 rng_;
};

// 600 generated texts through `accepted` (true when the server prepares the text as one
// statement, else false with the server's error): the lexer's count is one exactly then, and
// equals the number of statements the text was built from. `refused` checks each refusal.
inline void expect_engine_agrees(const sql::LexerRules& rules, const Fragments& fragments,
                                 const std::function<bool(const std::string& sql, std::string& error)>& accepted,
                                 const std::function<void(const std::string& sql, const std::string& error)>& refused = {}) {
  StatementTexts texts(fragments, 0xD1FF'5EEDULL);
  int ones = 0, several = 0;
  for (int i = 0; i < 600; ++i) {
    const auto [sql, built] = texts.next();
    const auto counted = sql::count_statements(rules, sql);
    std::string error;
    const bool ok = accepted(sql, error);
    EXPECT_EQ(counted == 1, ok) << sql << "\nserver: " << error;
    EXPECT_EQ(counted, static_cast<std::size_t>(built)) << sql;
    if (!ok && refused) refused(sql, error);
    (ok ? ones : several)++;
  }
  EXPECT_GT(ones, 100);
  EXPECT_GT(several, 100);
}

}  // namespace vellumdock::db::test
