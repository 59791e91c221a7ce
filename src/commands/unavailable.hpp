#pragma once
// Stand-ins for the commands whose subsystem has not landed yet. Each takes whatever arguments its
// table entry reads and refuses with a clear text; replacing the stand-in with the real command
// function in its group's file (src/commands/<group>.cpp) is the whole change when the subsystem
// lands.
#include <expected>
#include <string>
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::commands {

// AppError InvalidParameter "<what> are not available yet".
struct Unavailable {
  std::string_view what;
  template <class... A>
  Result<void> operator()(A&&...) const {
    return std::unexpected(AppError::InvalidParameter{std::string(what) + " are not available yet"});
  }
};

// The same refusal as a plain text, for the commands that reject with text.
struct UnavailableText {
  std::string_view what;
  template <class... A>
  std::expected<void, std::string> operator()(A&&...) const {
    return std::unexpected(std::string(what) + " are not available yet");
  }
};

// The row-editing commands: the write engine is not part of this build.
struct RowEditingUnsupported {
  template <class... A>
  Result<void> operator()(A&&...) const {
    return std::unexpected(AppError::QueryNotAllowed{"row editing is not supported in this build"});
  }
};

constexpr Unavailable unavailable(std::string_view what) { return {what}; }
constexpr UnavailableText unavailable_text(std::string_view what) { return {what}; }
constexpr RowEditingUnsupported row_editing_unsupported() { return {}; }

}  // namespace vellumdock::commands
