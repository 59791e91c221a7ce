#pragma once
// The toolkit's own failure values: why an await ended without a result.
#include <expected>
#include <string>
#include <string_view>

namespace vellumdock::runtime {

enum class ErrorKind {
  TimedOut,  // with_timeout ran out; the work was cancelled
  Aborted,   // the task was aborted through its handle
  Closed,    // the other end of a channel or one-shot is gone or closed
  Full,      // try_send found no free slot
  Panicked,  // the task ended with an exception
};

struct Error {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

std::string_view kind_name(ErrorKind kind);

template <class T>
using Outcome = std::expected<T, Error>;

}  // namespace vellumdock::runtime
