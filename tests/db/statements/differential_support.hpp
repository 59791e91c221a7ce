#pragma once
// Generated statement texts for the differential check of the lexer against the engines: a few
// plain SELECTs, each valid on its own, with literals, quoted names and comments that hold
// semicolons and comment starters, joined by semicolons. The engine accepts the text as one
// prepared statement exactly when it holds one statement, so its answer is the truth the
// lexer's count is held to.
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace vellumdock::db::test
