#pragma once
// A small SSH agent client: asks the agent at a Unix-domain socket for its identities.
//
//   auto keys = co_await agent::list_identities("/run/user/1000/ssh-agent.sock", 5s);
//   if (!keys) show(keys.error().message);  // .stage says whether connecting or asking failed
//
// Runs on the caller's executor and never blocks a thread; the whole exchange is bounded by
// `limit`. An answer of another type than the identities answer (a failure message) is an empty
// list; a truncated or malformed answer is an error of stage Request.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vellumdock::tunnel::agent {

struct Identity {
  std::string key_blob;  // the public key in its SSH wire encoding
  std::string comment;
};

struct AgentError {
  enum class Stage { Connect, Request } stage;
  std::string message;  // the system's text, or what was wrong with the answer
};

boost::asio::awaitable<std::expected<std::vector<Identity>, AgentError>> list_identities(
    std::string socket_path, std::chrono::steady_clock::duration limit);

}  // namespace vellumdock::tunnel::agent
