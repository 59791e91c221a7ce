#pragma once
// The SSH client behind SshTunnel: opens a libssh session to the jump host, checks its host key
// against the pin, logs in, and forwards every connection to 127.0.0.1:local_port to the target.
//
//   auto tunnel = co_await tunnel::ssh::open(OpenTunnelArgs{...});  // Result<unique_ptr<SshTunnel>>
//   PQconnectdb("host=127.0.0.1 port=" + std::to_string((*tunnel)->local_port()) ...);
//   co_await (*tunnel)->close();  // stops accepting; forwards in progress end by themselves
//
// Each session runs on a single-threaded io_context of its own (one thread per tunnel, ending
// with its last forward), non-blocking, over a socket that Asio connected and handed to libssh;
// libssh reads no configuration file and no known_hosts. `open` and `close` may be awaited from
// any executor.
// Nothing here blocks a thread except the agent's signing exchange on its local socket.
//
// Failures of `open` (AppError):
//   InvalidParameter "SSH password must not contain a NUL character" (or "SSH key passphrase
//             …"): refused before the server is reached
//   SshConnectTimeout "user@host:port"      the opening took longer than 10 s
//   SshHostKeyMismatch {pin, seen}          the key differs from the pin and trust is off
//   SshTunnel "could not resolve to any address", the system's or libssh's text
//   SshTunnel "SSH authentication failed for user@host"
//   SshTunnel "Invalid key path: …", "Private key not found: <path as typed>",
//             "Failed to load key <path as typed>: …", "SSH agent unavailable: …" (no agent to
//             reach), "SSH agent request failed: …" (its identities request failed)
// A forward whose channel cannot be opened (10 s bound) logs warn "tunnel bridge failed"; an
// accept error logs warn "tunnel accept failed"; both under target "tunnel::ssh".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"
#include "tunnel/tunnel.hpp"

namespace vellumdock::tunnel::ssh {

// Opens a tunnel within 10 s. Never throws.
boost::asio::awaitable<Result<std::unique_ptr<SshTunnel>>> open(OpenTunnelArgs args);

// The ciphers the client offers, most wanted first, as libssh's list option takes them: libssh's
// default set, with AES-GCM first where the CPU has AES and carry-less multiply instructions
// (faster there than ChaCha20-Poly1305), else ChaCha20-Poly1305 first. The server picks the
// first it also offers.
std::string cipher_preference();

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Shell-style expansion of a key path: a leading "~" (alone or before "/") becomes `home`
// (kept when `home` is absent), then $NAME, ${NAME} and ${NAME:-default} are replaced; "$$" is
// "$"; an unclosed "${" and any other "$" stay as written. Runs nothing.
// Fails with "error looking key 'NAME' up: environment variable not found".
std::expected<std::string, std::string> expand_path(std::string_view path, const EnvLookup& env,
                                                    const std::optional<std::string>& home);
// The same with the process environment and $HOME (else the password database's home).
std::expected<std::string, std::string> expand_path(std::string_view path);

}  // namespace vellumdock::tunnel::ssh
