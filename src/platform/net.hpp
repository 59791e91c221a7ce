#pragma once
// Whether the operating system lets this program reach a host on the local network, asked before
// a connection attempt (the SSH host when a tunnel is configured, else the database host).
//
//   if (auto allowed = co_await platform::net::check_local_network_access(host); !allowed) ...
//
// On Linux there is no such permission: the check completes at once with success, looks nothing
// up and never fails. Where it can fail, the failure is AppError::LocalNetworkBlocked with the host.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"

namespace vellumdock::platform::net {

boost::asio::awaitable<Result<void>> check_local_network_access(std::string host);

}  // namespace vellumdock::platform::net
