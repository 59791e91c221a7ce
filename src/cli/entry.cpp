/*
 * Hands a connect request to a running instance and turns the outcome into printed text and an
 * exit status, or gives the request back when nobody listens.
 */
#include "cli/entry.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/ipc.hpp"

namespace vellumdock::cli {

namespace {

void put(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<int, ipc::PendingRequest> hand_off(ConnectRequest request) {
  ipc::PendingRequest pending{ipc::new_request_id(), CliRequest{std::move(request)}};
  auto answer = ipc::send_with_retry(ipc::socket_path(), pending);
  if (!answer) {
    // Only this failure returns the request, with its id, for this process to serve; other
    // failures end with status 1.
    if (answer.error().no_listener()) return std::unexpected(std::move(pending));
    put(stderr, fmt::format("vellumdock: socket send failed: {}\n", answer.error().message));
    return 1;
  }
  const bool ok = answer->status == ipc::ResponseStatus::Ok;
  if (!answer->message.empty()) {
    if (ok) {
      put(stdout, answer->message + "\n");
    } else {
      put(stderr, fmt::format("vellumdock: {}\n", answer->message));
    }
  }
  return ok ? 0 : 1;
}

}  // namespace vellumdock::cli
