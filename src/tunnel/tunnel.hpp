#pragma once
// An SSH local port forward as its users see it: the open forward and the arguments that open
// one. The connection manager holds one per tunnelled connection; the SSH client implements it.
//
//   auto tunnel = co_await services.open_tunnel(OpenTunnelArgs{...});   // Result<unique_ptr<SshTunnel>>
//   connect to 127.0.0.1:(*tunnel)->local_port() ...
//   co_await (*tunnel)->close();                                        // or drop it
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/types/ssh_tunnel.hpp"

namespace vellumdock::tunnel {

// An open local port forward. Destroying it stops the forward.
class SshTunnel {
 public:
  virtual ~SshTunnel() = default;
  virtual std::uint16_t local_port() const = 0;
  // The host-key fingerprint the SSH server showed ("SHA256:...").
  virtual std::string host_key_fingerprint() const = 0;
  // Stops the forward and waits for its accept loop to end. Reports nothing.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct OpenTunnelArgs {
  std::optional<std::string> ssh_password;
  std::optional<std::string> key_passphrase;
  db::types::SshTunnelConfig config;  // hostKeyFingerprint: the pinned key, compared exactly
  std::string target_host;            // the database as the SSH server sees it
  std::uint16_t target_port = 0;
  bool trust_new_host_key = false;
};

}  // namespace vellumdock::tunnel
