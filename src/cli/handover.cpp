/*
 * Carries a pending request across exec as JSON in a memory file: hold() writes it and names the
 * descriptor in the environment, and take() in the new program image reads it back. The descriptor
 * is deliberately left open when hold() succeeds.
 */
#include "cli/handover.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vellumdock::cli::handover {

std::expected<void, std::string> hold(const Handover& handover) {
  const std::string text = codec::to_json(handover);
  const int fd = ::memfd_create("vellumdock-pending-request", 0);  // no close-on-exec: the app reads it
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ::ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The offset survives exec, so without the rewind take() would start reading at the end.
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::setenv(fd_variable, std::to_string(fd).c_str(), 1) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  return {};
}

std::optional<Handover> take() {
  const char* named = std::getenv(fd_variable);
  if (!named) return std::nullopt;
  // A view into the environment's own storage, so the number is parsed before the variable is
  // removed.
  const std::string_view value(named);
  int fd = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  const bool whole = ec == std::errc() && end == value.data() + value.size();
  ::unsetenv(fd_variable);
  // Refuses text such as "7x", and keeps the standard streams 0 to 2 from being read and closed.
  if (!whole || fd < 3) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (::ssize_t n; text.size() < (std::size_t(1) << 20);) {
    n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto read = codec::from_json_text<Handover>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace vellumdock::cli::handover
