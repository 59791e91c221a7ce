#pragma once
// A loopback TCP proxy under a test's control: clients connect to 127.0.0.1:port() and are
// forwarded to the target. The test can stall the links (no byte moves, sockets stay open),
// delay every chunk, reset the links (RST on both sides) or refuse new connections.
//
//   testing::TcpProxy proxy("127.0.0.1", pg_port);
//   params.port = proxy.port();
//   proxy.stall();      // pings hang from here on
//   proxy.resume();     // held bytes flow again
//   proxy.reset_all();  // every open link dies with a reset
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellumdock::testing {

class TcpProxy {
 public:
  TcpProxy(const std::string& target_host, std::uint16_t target_port);
  ~TcpProxy();  // resets every link
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const;

  // Stops moving bytes in both directions on every link, also on links opened meanwhile.
  void stall();
  // Moves bytes again, the held ones first.
  void resume();
  // Each chunk read is passed on only this long after it arrived (0: at once).
  void set_delay(std::chrono::milliseconds delay);
  // Aborts every open link with a reset on both sides; returns once they are closed.
  void reset_all();
  // While set, new connections are reset as soon as they are accepted.
  void refuse_new(bool refuse);

  std::size_t open_links() const;
  std::size_t accepted() const;  // connections accepted so far
  // The local ports of every connection the proxy opened to the target, in order: what the
  // server sees as the clients' ports (pg_stat_activity.client_port, for instance).
  std::vector<std::uint16_t> upstream_ports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumdock::testing
