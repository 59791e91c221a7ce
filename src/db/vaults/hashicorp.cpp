/*
 * Runs the `vault` tool for each request and turns its JSON answer into the shared vault types.
 * Each run gets the address and token through server_env, and mounts and paths pass check_argument
 * before they enter an argument list. resolve builds on get_item, so reading one key fetches the
 * whole secret. The sign-in check folds failures into a status, while the other calls hand errors
 * back to the caller. Nothing is kept between calls.
 */
#include "db/vaults/hashicorp.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/vaults/fields.hpp"
#include "db/vaults/records.hpp"

namespace vellumdock::db::vaults::hashicorp {

namespace {

using types::AppError;
using types::VaultAuthState;
using types::VaultProvider;

constexpr std::string_view tool = "vault";

// Passed as environment entries because an argument list can show up in process listings.
EnvAdditions server_env(std::string_view addr, std::string_view token) {
  return {{"VAULT_ADDR", std::string(addr)}, {"VAULT_TOKEN", std::string(token)}};
}

std::string mount_option(std::string_view mount) { return fmt::format("-mount={}", mount); }

// ASCII only and independent of the locale. It keeps the length, so positions found in server_key
// stay valid while the text is changed.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme and the host lower-cased (user info, port and path kept), one trailing "/" dropped.
std::string server_key(std::string_view addr) {
  // Example: "Me@HOST:8200/" loses its slash and has no scheme, so host_start is 0 and host_end
  // 12. The "@" at 2 puts `from` at 3, the colon at 7 sets `to`, and only HOST changes:
  // "Me@host:8200".
  std::string key(addr);
  if (key.ends_with('/')) key.pop_back();
  const auto scheme_end = key.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  for (std::size_t i = 0; i < host_start; ++i) key[i] = lower(key[i]);
  // The host part ends at the first path, query or fragment mark, so an "@" or ":" further on is
  // not mistaken for user info or a port.
  std::size_t host_end = key.find_first_of("/?#", host_start);
  if (host_end == std::string::npos) host_end = key.size();
  std::size_t from = host_start;
  // Searching backwards takes the last "@" before the path, so user info that itself holds an "@"
  // is kept whole and in its own case.
  if (const auto at = key.rfind('@', host_end); at != std::string::npos && at >= host_start) from = at + 1;
  // The port stays as written; an IPv6 literal is lower-cased whole.
  std::size_t to = host_end;
  // Brackets are tested first because an IPv6 literal contains colons, and the first would
  // otherwise pass for the port mark. For "[FE80::1]:8200" the bracket closes at 8, so `to` is 9.
  if (from < host_end && key[from] == '[') {
    if (const auto close = key.find(']', from); close != std::string::npos && close < host_end) to = close + 1;
  } else if (const auto colon = key.find(':', from); colon != std::string::npos && colon < host_end) {
    to = colon;
  }
  for (std::size_t i = from; i < to; ++i) key[i] = lower(key[i]);
  return key;
}

}  // namespace

// A comparison of text only: no name is looked up and no default port is filled in, so an address
// with a port differs from the same one without it.
bool same_server(std::string_view a, std::string_view b) { return server_key(a) == server_key(b); }

types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> addr,
                                  std::optional<std::string_view> token) {
  // Only absent values stop here; an empty text counts as given and goes on to the tool.
  if (!addr || !token) {
    return {VaultProvider::Hashicorp, VaultAuthState::Unauthenticated, "Vault address and token required"};
  }
  auto out = ctx.run(tool, {"token", "lookup", "-format=json"}, server_env(*addr, *token));
  if (!out) {
    std::string text = out.error().display();
    // Worked out before `text` is moved into failed_check. That function looks for "CLI not found"
    // first, so a missing tool outranks a refusal.
    const bool refused = contains(text, "permission denied") || contains(text, "invalid");
    return failed_check(VaultProvider::Hashicorp, std::move(text),
                        refused ? VaultAuthState::Unauthenticated : VaultAuthState::Error);
  }
  // The successful run alone decides the state. The answer is read just for a nicer detail, so the
  // address stands in when no name is found.
  types::VaultAuthStatus status{VaultProvider::Hashicorp, VaultAuthState::Authenticated, std::string(*addr)};
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object test below
  // instead of throwing.
  const auto answer = nlohmann::ordered_json::parse(*out, nullptr, false);
  if (answer.is_object()) {
    if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
      if (auto name = data->find("display_name"); name != data->end() && name->is_string()) {
        status.detail = name->get<std::string>();
      }
    }
  }
  return status;
}

Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view addr,
                                                        std::string_view token, std::string_view mount) {
  if (auto ok = check_argument(tool, mount); !ok) return std::unexpected(ok.error());
  auto out = ctx.run(tool, {"kv", "list", mount_option(mount), "-format=json", "/"}, server_env(addr, token));
  if (!out) return std::unexpected(out.error());
  // The answer must be a JSON array of strings; any other shape is returned as a parse failure.
  auto keys = read_tool_output<std::vector<std::string>>(*out, "vault output");
  if (!keys) return std::unexpected(keys.error());
  std::vector<types::VaultItemSummary> items;
  items.reserve(keys->size());
  // The key is copied into both id and title. The listing carries names only, so there is no
  // update time to give.
  for (auto& key : *keys) items.push_back({key, key, VaultProvider::Hashicorp, std::string(mount), std::nullopt});
  return items;
}

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view addr, std::string_view token,
                                        std::string_view mount, std::string_view path) {
  if (auto ok = check_argument(tool, mount); !ok) return std::unexpected(ok.error());
  if (auto ok = check_argument(tool, path); !ok) return std::unexpected(ok.error());
  auto out = ctx.run(tool, {"kv", "get", mount_option(mount), "-format=json", std::string(path)},
                     server_env(addr, token));
  if (!out) return std::unexpected(out.error());
  auto answer = read_tool_output<nlohmann::ordered_json>(*out, "vault output");
  if (!answer) return std::unexpected(answer.error());

  types::VaultItemDetail detail{std::string(path), std::string(path), VaultProvider::Hashicorp, {}};
  // Points into `answer`, which must therefore outlive the use below; it stays null when the
  // answer has no "data".
  const nlohmann::ordered_json* data = nullptr;
  if (answer->is_object()) {
    if (auto outer = answer->find("data"); outer != answer->end()) {
      data = &*outer;
      if (outer->is_object()) {
        // The inner member wins whatever its type. {"data":{"data":{"user":"app"},"metadata":{}}}
        // gives the one field "user", and an inner null gives no fields rather than listing
        // "metadata" as one.
        if (auto inner = outer->find("data"); inner != outer->end()) data = &*inner;
      }
    }
  }
  if (data) detail.fields = object_fields(*data, fmt::format("{}/{}", mount, path));
  return detail;
}

Result<std::string> resolve(const CliContext& ctx, std::string_view addr, std::string_view token,
                            std::string_view mount, std::string_view path, std::string_view key) {
  auto item = get_item(ctx, addr, token, mount, path);
  if (!item) return std::unexpected(item.error());
  // Moving the value out is fine as `item` is local. Each field has a value here, since
  // member_text turns even null into text, so a miss means that the key is absent.
  if (auto value = field_value(*item, key)) return std::move(*value);
  return std::unexpected(
      AppError::InvalidParameter{fmt::format("Key '{}' not found in vault secret '{}/{}'", key, mount, path)});
}

}  // namespace vellumdock::db::vaults::hashicorp
