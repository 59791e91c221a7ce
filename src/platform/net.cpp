/*
 * Succeeds for every host; the unnamed argument is never read.
 */
#include "platform/net.hpp"

namespace vellumdock::platform::net {

boost::asio::awaitable<Result<void>> check_local_network_access(std::string) { co_return Result<void>{}; }

}  // namespace vellumdock::platform::net
