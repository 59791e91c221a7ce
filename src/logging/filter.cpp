/*
 * Turns a comma-separated directive string into a default threshold and a list of target prefixes
 * sorted by length. Lookup walks that list and takes the first match, so it depends on the sort
 * done at the end of parsing.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "text/unicode.hpp"

namespace vellumdock::logging {
namespace {

// The index is the threshold and follows the order of Level: trace is 0, error 4, and "off" is 5,
// one above the highest level.
std::optional<int> parse_level(std::string_view word) {
  using text::equals_ascii_ci;
  static constexpr std::string_view words[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (equals_ascii_ci(word, words[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EnvFilter> EnvFilter::parse(std::string_view spec) {
  EnvFilter f;
  while (true) {
    const auto comma = spec.find(',');
    const std::string_view part = text::trim_space(spec.substr(0, comma));
    // Empty parts are skipped, so a trailing or doubled comma does no harm.
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        // One bad directive rejects the whole string, including the directives already read.
        if (!level) return std::nullopt;
        f.default_ = *level;
      } else {
        const std::string_view target = text::trim_space(part.substr(0, eq));
        auto level = parse_level(text::trim_space(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                                 [&](const auto& t) { return t.first == target; });
        if (same != f.targets_.end()) {
          same->second = *level;  // the later directive wins
        } else {
          f.targets_.emplace_back(std::string(target), *level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Longest first, so the first prefix found is the most specific.
  std::stable_sort(f.targets_.begin(), f.targets_.end(), [](const auto& a, const auto& b) {
    return a.first.size() > b.first.size();
  });
  return f;
}

EnvFilter EnvFilter::from_env() {
  const char* value = std::getenv(std::string(env_var).c_str());
  if (!value) return EnvFilter{};
  return parse(value).value_or(EnvFilter{});
}

int EnvFilter::threshold(std::string_view target) const {
  for (const auto& [prefix, level] : targets_) {
    // With a::b=debug and a=warn, a::b::c gets 1, a::x gets 3, and a target matching neither gets
    // the default.
    if (target.starts_with(prefix)) return level;
  }
  return default_;
}

}  // namespace vellumdock::logging
