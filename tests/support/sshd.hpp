#pragma once
// A private sshd for tests that kill the server or change its host key: started from the test
// services' sshd configuration with its own port, pid file, log and (optionally) a new host key.
//
//   auto sshd = testing::Sshd::start(config_path, /*new_host_key=*/true);
//   connect to 127.0.0.1:sshd->port(); sshd->fingerprint(); sshd->log();
//   sshd->kill();  // SIGKILL, waits for the exit; the destructor does the same
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vellumdock::testing {

class Sshd {
 public:
  // Null when it could not start; `error` then says why. `extra_keys` (public-key lines) are
  // authorised beside the configured ones, in a file of its own. `port` 0: a free one.
  // `extra_config` (sshd_config lines) is added after the configuration.
  static std::unique_ptr<Sshd> start(const std::string& config_path, bool new_host_key, std::string& error,
                                     const std::string& extra_keys = "", std::uint16_t port = 0,
                                     const std::string& extra_config = "");
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  // "SHA256:..." of its host key, as ssh-keygen prints it.
  const std::string& fingerprint() const { return fingerprint_; }
  // Everything it logged so far.
  std::string log() const;
  void kill();

 private:
  Sshd() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  pid_t pid_ = -1;
};

// Runs a shell command line made by the test itself; its standard output, trimmed.
std::string run_command(const std::string& command);

}  // namespace vellumdock::testing
