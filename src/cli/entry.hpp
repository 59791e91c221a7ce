#pragma once
// The command line as the process entry uses it: the request of the arguments
// (cli/translate.hpp) and the hand-off of a `connect` request to the running instance.
//
//   auto request = cli::parse_args(args, cwd);          // error text: "vellumdock: {}", status 2
//   auto handed = cli::hand_off(connect);
//   if (handed) return *handed;                           // answered (or failed): the status
//   start_desktop(handed.error());                        // nobody listens: serve it ourselves
#include <expected>

#include "cli/ipc.hpp"
#include "cli/translate.hpp"

namespace vellumdock::cli {

// Sends the request over the instance link (up to 4 attempts over about 1.6 s) and prints the
// answer: an "ok" message on standard output, "vellumdock: {}" on standard error for an
// "error" one or for "socket send failed: {}". The exit status (0, or 1), or, when no instance
// listens, the PendingRequest for the application this process becomes.
std::expected<int, ipc::PendingRequest> hand_off(ConnectRequest request);

}  // namespace vellumdock::cli
