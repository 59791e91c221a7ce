#pragma once
// What the Neon commands share: a Neon API failure as the interface's error.
//
//   auto branches = co_await std::move(op);
//   if (!branches) co_return std::unexpected(commands::neon::api_err(std::move(branches.error())));
#include "db/types/error.hpp"
#include "neon/client.hpp"

namespace vellumdock::commands::neon {

// InvalidParameter with "neon: unauthorized" (Unauthorized), "neon: not found" (NotFound), or
// the error's display text (every other kind).
AppError api_err(vellumdock::neon::client::NeonApiError error);

}  // namespace vellumdock::commands::neon
