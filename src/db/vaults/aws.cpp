#include "db/vaults/aws.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "db/vaults/fields.hpp"
#include "db/vaults/records.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::vaults::aws {

namespace {

using types::AppError;
using types::VaultAuthState;
using types::VaultProvider;

constexpr std::string_view tool = "aws";

// The fixed arguments, then "--profile P" and "--region R" when not empty; refuses option-like values.
Result<std::vector<std::string>> command(std::vector<std::string> args, std::string_view profile,
                                         std::string_view region) {
  if (!profile.empty()) {
    if (auto ok = check_argument(tool, profile); !ok) return std::unexpected(ok.error());
    args.emplace_back("--profile");
    args.emplace_back(profile);
  }
  if (!region.empty()) {
    if (auto ok = check_argument(tool, region); !ok) return std::unexpected(ok.error());
    args.emplace_back("--region");
    args.emplace_back(region);
  }
  return args;
}

Result<std::string> run(const CliContext& ctx, std::vector<std::string> fixed, std::string_view profile,
                        std::string_view region) {
  auto args = command(std::move(fixed), profile, region);
  if (!args) return std::unexpected(args.error());
  return ctx.run(tool, *args, {});
}

std::string rfc3339_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  // Floor division, so times before 1970 land on the right day.
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  if (rest < 0) {
    rest += 86'400;
    days -= 1;
  }
  // Beyond about ±25 million years the day count would overflow chrono's int days: a number.
  constexpr std::int64_t day_bound = 3'700'000;  // past year 9999 either way
  if (days > day_bound || days < -day_bound) return std::to_string(seconds);
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::to_string(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace

std::string changed_date_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return rfc3339_seconds(value.get<std::int64_t>());
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return rfc3339_seconds(0);
    return rfc3339_seconds(static_cast<std::int64_t>(u));
  }
  if (value.is_number_float()) return rfc3339_seconds(0);
  return value.dump();
}

types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> profile,
                                  std::optional<std::string_view> region) {
  types::VaultAuthStatus status{VaultProvider::Aws, VaultAuthState::Unauthenticated, {}};
  if (!profile || !region) {
    status.detail = "AWS profile and region required";
    return status;
  }
  auto out = run(ctx, {"sts", "get-caller-identity", "--output", "json"}, *profile, *region);
  if (!out) {
    std::string text = out.error().display();
    const bool refused = contains(text, "InvalidClientTokenId") || contains(text, "InvalidAccessKeyId") ||
                         contains(text, "credentials");
    return failed_check(VaultProvider::Aws, std::move(text),
                        refused ? VaultAuthState::Unauthenticated : VaultAuthState::Error);
  }
  status.state = VaultAuthState::Authenticated;
  const auto identity = nlohmann::ordered_json::parse(*out, nullptr, false);
  if (identity.is_object()) {
    if (auto arn = identity.find("Arn"); arn != identity.end() && arn->is_string()) {
      status.detail = arn->get<std::string>();
    }
  }
  return status;
}

Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view profile,
                                                        std::string_view region) {
  auto out = run(ctx, {"secretsmanager", "list-secrets", "--output", "json"}, profile, region);
  if (!out) return std::unexpected(out.error());
  auto listed = read_tool_output<ListResult>(*out, "aws output");
  if (!listed) return std::unexpected(listed.error());
  std::vector<types::VaultItemSummary> items;
  items.reserve(listed->SecretList.size());
  for (auto& secret : listed->SecretList) {
    types::VaultItemSummary item;
    item.id = secret.ARN ? *secret.ARN : secret.Name;
    item.title = std::move(secret.Name);
    item.provider = VaultProvider::Aws;
    if (!region.empty()) item.group = std::string(region);
    if (secret.LastChangedDate) item.updated_at = changed_date_text(*secret.LastChangedDate);
    items.push_back(std::move(item));
  }
  return items;
}

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view profile, std::string_view region,
                                        std::string_view secret_id) {
  if (auto ok = check_argument(tool, secret_id); !ok) return std::unexpected(ok.error());
  auto out = run(ctx, {"secretsmanager", "get-secret-value", "--secret-id", std::string(secret_id), "--output", "json"},
                 profile, region);
  if (!out) return std::unexpected(out.error());
  auto value = read_tool_output<SecretValue>(*out, "aws output");
  if (!value) return std::unexpected(value.error());

  types::VaultItemDetail detail;
  detail.id = value->ARN ? *value->ARN : std::string(secret_id);
  detail.title = std::move(value->Name);
  detail.provider = VaultProvider::Aws;
  if (value->SecretString) {
    const std::string& secret = *value->SecretString;
    const auto parsed = nlohmann::ordered_json::parse(secret, nullptr, false);
    if (parsed.is_object()) {
      detail.fields = object_fields(parsed, detail.id);
    } else {
      detail.fields.push_back(types::VaultField{"value", "Secret Value", secret, true, std::nullopt});
    }
  }
  return detail;
}

Result<std::string> resolve(const CliContext& ctx, std::string_view profile, std::string_view region,
                            std::string_view secret_id, std::string_view key) {
  auto item = get_item(ctx, profile, region, secret_id);
  if (!item) return std::unexpected(item.error());
  if (auto value = field_value(*item, key)) return std::move(*value);
  return std::unexpected(
      AppError::InvalidParameter{fmt::format("Key '{}' not found in AWS secret '{}'", key, secret_id)});
}

std::vector<std::string> parse_profiles(const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> names;
  if (!home) return names;
  const auto read_file = [](const std::filesystem::path& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buffer).str();
    if (!text::valid_utf8(text)) return std::nullopt;
    return text;
  };
  const std::pair<std::filesystem::path, std::string_view> files[] = {
      {*home / ".aws" / "config", "profile "},
      {*home / ".aws" / "credentials", ""},
  };
  for (const auto& [path, prefix] : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const auto text = read_file(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = text::trim_space(line);
      if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
      std::string_view name = line.substr(1, line.size() - 2);
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      if (name.empty()) continue;
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (!seen) names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace vellumdock::db::vaults::aws
