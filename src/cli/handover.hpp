#pragma once
// A request that no running instance took, on its way from the `vellumdock` invocation to the
// application program it becomes (exec): in an anonymous memory file whose descriptor is named by
// VELLUMDOCK_PENDING_REQUEST_FD, with the launch's own arguments beside it. Never on the command
// line: a URI's password would show in `ps` for the application's whole life.
//
//   // the invocation, just before exec("vellumdock-app", {argv[0]})
//   if (auto held = cli::handover::hold({pending, args}); !held) ...held.error()...
//   // the application, first thing
//   if (auto taken = cli::handover::take()) { set_pending_request(taken->pending); args = taken->args; }
//
// take() reads the file once, closes it and removes the variable; a descriptor that does not
// read as a handover is closed and dropped. Neither blocks beyond the memory file's own I/O.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/ipc.hpp"

namespace vellumdock::cli::handover {

struct Handover {
  ipc::PendingRequest pending;
  std::vector<std::string> args;  // the launch's arguments, program name first
};

constexpr auto codec_shape(std::type_identity<Handover>) {
  return codec::record("Handover", codec::field("pending", &Handover::pending), codec::field("args", &Handover::args))
      .object_only();
}

inline constexpr const char* fd_variable = "VELLUMDOCK_PENDING_REQUEST_FD";

// Writes the handover to a fresh memory file that stays open across exec and names its
// descriptor in the environment; an error text when the file cannot be made or written.
std::expected<void, std::string> hold(const Handover& handover);

// The handover the invocation held for this process, if any (see above).
std::optional<Handover> take();

}  // namespace vellumdock::cli::handover
