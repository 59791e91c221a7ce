#pragma once
// The environment filter: which records pass, by level and target.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace vellumdock::logging {

class EnvFilter {
 public:
  // Everything at info and above.
  EnvFilter() = default;
  // Comma-separated directives: a level word, or `target=level`. Level words: trace, debug,
  // info, warn, error, off (any letter case). None when a directive cannot be read.
  static std::optional<EnvFilter> parse(std::string_view spec);
  // $VELLUMDOCK_LOG, or "info" when it is absent or cannot be read.
  static EnvFilter from_env();

  bool enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) >= threshold(target);
  }
  // The least level index that passes for the target; 5 when nothing does ("off").
  int threshold(std::string_view target) const;

 private:
  int default_ = static_cast<int>(Level::Info);
  std::vector<std::pair<std::string, int>> targets_;  // longest first
};

}  // namespace vellumdock::logging
