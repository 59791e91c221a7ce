/*
 * Works out the settings in force for a saved connection: its own value, else the nearest
 * ancestor's, else the application default from the settings store, else the built-in one. Parents
 * are found by id through an index that borrows from the caller's records, so those must stay in
 * place during a call. Missing or malformed stored settings count as unset and are not reported as
 * errors. The timeouts and the access level share this order, while the bulk form for access
 * levels remembers the answers it has already found.
 */
#include "db/connection_settings.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/storage/state_files.hpp"

namespace vellumdock::db::connection_settings {
namespace {

using json = nlohmann::ordered_json;

// A number written as a non-negative integer (no fraction, no exponent) within the range of T.
template <class T>
std::optional<T> non_negative(const json& holder, std::string_view key) {
  auto it = holder.find(key);
  // The JSON parser gives the unsigned type to 30 but not to -1 or 30.0, so those two count as
  // unset.
  if (it == holder.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  // Without this check 4294967296 would become 0 in a 32-bit field; it is dropped instead and the
  // next fallback applies.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<McpAccess> access_of(const json& holder) {
  auto it = holder.find("mcpAccess");
  if (it == holder.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < types::mcp_access_spellings.size(); ++i) {
    // The position in the spellings table is the enum value, so the table and McpAccess must keep
    // the same order. The match is exact, letter case included.
    if (types::mcp_access_spellings[i] == text) return static_cast<McpAccess>(i);
  }
  return std::nullopt;
}

using Index = std::unordered_map<std::string_view, const SavedConnection*>;

// Keys and pointers refer into `all`; the index is valid only while those records are neither
// moved nor destroyed.
Index index_by_id(std::span<const SavedConnection> all) {
  Index index;
  index.reserve(all.size());
  for (const auto& c : all) index.try_emplace(c.id, &c);  // the first record of an id, as every look-up
  return index;
}

// The connection's own value, else the nearest ancestor's; a missing parent or a cycle ends the
// walk without a value.
template <class T>
std::optional<T> inherited(const SavedConnection& conn, const Index& index,
                           std::optional<T> SavedConnection::*member) {
  if (conn.*member) return conn.*member;
  // Starting with the connection's own id lets a record that names itself as parent stop at the
  // first step. With A under B and B under A, neither having a value, the second visit to A ends
  // the walk.
  std::unordered_set<std::string_view> visited{conn.id};
  const SavedConnection* current = &conn;
  while (current->parentConnectionId) {
    const std::string& parent_id = *current->parentConnectionId;
    if (!visited.insert(parent_id).second) return std::nullopt;
    auto it = index.find(parent_id);
    if (it == index.end()) return std::nullopt;
    if (it->second->*member) return it->second->*member;
    current = it->second;
  }
  return std::nullopt;
}

}  // namespace

AppConnectionDefaults load_app_connection_defaults() {
  AppConnectionDefaults out;
  auto settings = storage::load_json(storage::StoreKey::Settings);
  // Leaves every default unset when the load fails, nothing is stored or the root is not an
  // object; the resolvers then use the built-in values.
  if (!settings || !*settings || !(*settings)->is_object()) return out;
  const json& root = **settings;
  auto state = root.find("state");
  if (state == root.end() || !state->is_object()) return out;
  auto defaults = state->find("connectionDefaults");
  if (defaults == state->end() || !defaults->is_object()) return out;
  // Each field is read on its own, so one bad value does not discard the others.
  out.connectionTimeoutSeconds = non_negative<std::uint64_t>(*defaults, "connectionTimeoutSeconds");
  out.healthCheckIntervalSeconds = non_negative<std::uint64_t>(*defaults, "healthCheckIntervalSeconds");
  out.healthPingTimeoutSeconds = non_negative<std::uint64_t>(*defaults, "healthPingTimeoutSeconds");
  out.healthPingFailuresBeforeReconnect =
      non_negative<std::uint32_t>(*defaults, "healthPingFailuresBeforeReconnect");
  out.mcpAccess = access_of(*defaults);
  return out;
}

ConnectTimeouts resolve_connect_timeouts(const SavedConnection& conn, std::span<const SavedConnection> all) {
  // The store is read again on each call, so changed defaults take effect at the next resolve.
  const AppConnectionDefaults defaults = load_app_connection_defaults();
  const Index index = index_by_id(all);
  const ConnectTimeouts builtin;
  // Each field walks the parents separately, so two timeouts may come from different ancestors.
  // With no value on the connection, 20 on its parent and an application default of 10, the result
  // is 20. A stored 0 counts as a value and stops the search.
  auto pick = [&](auto member, const auto& app_default, auto fallback) {
    return inherited(conn, index, member).value_or(app_default.value_or(fallback));
  };
  ConnectTimeouts out;
  out.connectionTimeoutSeconds = pick(&SavedConnection::connectionTimeoutSeconds,
                                      defaults.connectionTimeoutSeconds, builtin.connectionTimeoutSeconds);
  out.healthCheckIntervalSeconds = pick(&SavedConnection::healthCheckIntervalSeconds,
                                        defaults.healthCheckIntervalSeconds, builtin.healthCheckIntervalSeconds);
  out.healthPingTimeoutSeconds = pick(&SavedConnection::healthPingTimeoutSeconds,
                                      defaults.healthPingTimeoutSeconds, builtin.healthPingTimeoutSeconds);
  out.healthPingFailuresBeforeReconnect =
      pick(&SavedConnection::healthPingFailuresBeforeReconnect, defaults.healthPingFailuresBeforeReconnect,
           builtin.healthPingFailuresBeforeReconnect);
  return out;
}

McpAccess resolve_mcp_access(const SavedConnection& conn, std::span<const SavedConnection> all) {
  return resolve_mcp_access(conn, all, load_app_connection_defaults());
}

McpAccess resolve_mcp_access(const SavedConnection& conn, std::span<const SavedConnection> all,
                             const AppConnectionDefaults& defaults) {
  // Builds the index anew on each call; for a whole list, resolve_mcp_access_all builds it once.
  return inherited(conn, index_by_id(all), &SavedConnection::mcpAccess)
      .value_or(defaults.mcpAccess.value_or(types::default_mcp_access));
}

std::vector<McpAccess> resolve_mcp_access_all(std::span<const SavedConnection> all,
                                             const AppConnectionDefaults& defaults) {
  const Index index = index_by_id(all);
  const McpAccess fallback = defaults.mcpAccess.value_or(types::default_mcp_access);
  // Each record's answer is that of the first record up its parent chain with its own access;
  // a walk stops at a record already answered, so every record is walked once.
  std::unordered_map<const SavedConnection*, McpAccess> known;
  // Keyed by record and not by id, so two records that share an id each keep their own answer.
  known.reserve(all.size());
  std::vector<const SavedConnection*> path;
  std::unordered_set<const SavedConnection*> on_path;
  std::vector<McpAccess> out;
  out.reserve(all.size());
  for (const auto& conn : all) {
    path.clear();
    on_path.clear();
    McpAccess found = fallback;
    for (const SavedConnection* current = &conn;;) {
      // Checked before the record's own value, as an earlier walk may have settled it. If A is
      // under B, B under C and only C has a value, the walk from A stores all three, and those
      // from B and C stop here at once.
      if (auto k = known.find(current); k != known.end()) {
        found = k->second;
        break;
      }
      if (current->mcpAccess) {
        found = *current->mcpAccess;
        known.emplace(current, found);
        break;
      }
      // Records on a cycle have no value of their own, or the walk would have stopped above, so
      // `found` is still the fallback.
      if (!on_path.insert(current).second) break;  // a cycle: no value
      path.push_back(current);
      if (!current->parentConnectionId) break;
      auto parent = index.find(*current->parentConnectionId);
      if (parent == index.end()) break;
      current = parent->second;
    }
    // Everything walked gets the same answer, the fallback included, so chains without a value are
    // not walked again either.
    for (const auto* walked : path) known.emplace(walked, found);
    // One entry for each record, in the order of `all`, so callers can match them by position.
    out.push_back(found);
  }
  return out;
}

}  // namespace vellumdock::db::connection_settings
