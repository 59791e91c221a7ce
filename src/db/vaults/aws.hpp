#pragma once
// AWS Secrets Manager through the `aws` tool: sign-in check, secret list, one secret's fields,
// one key's value, and the profile names of the tool's configuration files.
//
//   auto status = aws::check_auth(ctx, "dev", "eu-west-1");        // never fails
//   auto items = aws::list_items(ctx, "dev", "eu-west-1");         // Result<vector<Summary>>
//   auto item = aws::get_item(ctx, "dev", "eu-west-1", "app/db");  // fields from SecretString
//   auto pw = aws::resolve(ctx, "dev", "eu-west-1", "app/db", "password");
//   auto names = aws::parse_profiles();                            // ~/.aws/config, credentials
//
// The tool finds its own credentials; the program only adds "--profile P" and "--region R" when
// those are not empty. A profile, region or secret id beginning with "-" is refused before the
// tool runs ("Invalid aws argument: {}"). Failures: the runner's (db/vaults/cli.hpp), "Failed to
// parse aws output: {}", and for resolve "Key '{}' not found in AWS secret '{}'". No message
// quotes a secret's value.
//
// Blocking (tool runs, file reads): callers on the runtime go through runtime::run_blocking.
// Holds no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/tool_paths.hpp"
#include "db/types/vault.hpp"
#include "db/vaults/cli.hpp"

namespace vellumdock::db::vaults::aws {

// Absent profile or region: unauthenticated "AWS profile and region required", nothing run.
// A failed run: unavailable ("CLI not found"), unauthenticated ("InvalidClientTokenId",
// "InvalidAccessKeyId", "credentials") or error, the detail the error's display text.
// Success: authenticated, the detail the output's "Arn" when it is a string.
types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> profile,
                                  std::optional<std::string_view> region);

Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view profile,
                                                        std::string_view region);

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view profile, std::string_view region,
                                        std::string_view secret_id);

// The value of the first field whose id is `key` ("value" for a plain-text secret).
Result<std::string> resolve(const CliContext& ctx, std::string_view profile, std::string_view region,
                            std::string_view secret_id, std::string_view key);

// The section names of "~/.aws/config" (less "profile ") then of "~/.aws/credentials", first
// occurrence kept, empty ones skipped; unreadable files are skipped quietly. Never fails.
std::vector<std::string> parse_profiles(const std::optional<std::filesystem::path>& home = tool_paths::home_dir());

// LastChangedDate as a summary's time: a text unchanged; seconds since 1970 as
// "2023-11-14T22:13:20+00:00" (a non-integer or out-of-range number counts as 0, a date past
// year 9999 or before year 0 is the number itself); anything else its compact JSON.
std::string changed_date_text(const nlohmann::ordered_json& value);

}  // namespace vellumdock::db::vaults::aws
