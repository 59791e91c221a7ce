#pragma once
// A small SSH agent client: asks the agent at a Unix-domain socket for its identities.
//
//   auto keys = co_await agent::list_identities("/run/user/1000/ssh-agent.sock", 5s);
//   if (!keys) show(keys.error().message);  // .stage says whether connecting or asking failed
//
// Runs on the caller's executor and never blocks a thread; the whole exchange is bounded by
// `limit`. An answer of another type than the identities answer (a failure message) is an empty
// list; a truncated or malformed answer is an error of stage Request.
//
// OfferProxy lets a login offer the agent's keys one at a time (libssh's own agent loop gives up
// at the first key whose signature the agent refuses, as it does for a key added with
// `ssh-add -c` and no one to confirm):
//
//   auto proxy = agent::OfferProxy::start(path);   // its client end goes to ssh_set_agent_socket
//   proxy->offer(keys[0]);                         // the next identities answer holds only keys[0]
//
// The proxy answers on a thread of its own, as libssh reads and writes its agent socket blocking.
// Every other request goes to the agent unchanged, on one connection, each answer awaited at most
// 10 s. The destructor closes its end and joins the thread.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

class OfferProxy {
 public:
  // Connects to the agent at `socket_path` (blocking, local); the system's text when it cannot.
  static std::expected<std::unique_ptr<OfferProxy>, std::string> start(const std::string& socket_path);
  ~OfferProxy();
  OfferProxy(const OfferProxy&) = delete;
  OfferProxy& operator=(const OfferProxy&) = delete;

  // The end libssh talks to; the caller owns it once taken (-1 afterwards).
  int take_client_fd();
  void offer(Identity key);

 private:
  OfferProxy(int own, int client, int agent);
  void serve();
  std::string offered_answer() const;

  int own_ = -1, client_ = -1, agent_ = -1;
  mutable std::mutex mutex_;
  Identity offered_;
  std::thread thread_;
};

}  // namespace vellumdock::tunnel::agent
