// Effective time-outs and MCP access along parent links, settings defaults and built-ins.
#include <gtest/gtest.h>

#include "db/connection_settings.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace settings = db::connection_settings;
using db::types::McpAccess;

// One row of the table below. The first number of `expected` is the connection time-out and the
// last is the count of failed pings, so {7, 10, 15, 2} means a time-out of 7 and a reconnect count
// of 2.
struct SettingsCase {
  std::string name;
  std::optional<std::string> settings_json;  // "settings.json", when there is one
  std::vector<SavedConnection> all;
  // Used unchecked as an index, so it must be smaller than the size of `all`.
  std::size_t subject;  // index into `all`
  settings::ConnectTimeouts expected;
  McpAccess access;
};

// Sets both fields, so leaving out `access` clears it. That is how a record gets a time-out of its
// own and still inherits its access.
SavedConnection with(SavedConnection c, std::optional<std::uint64_t> timeout,
                     std::optional<McpAccess> access = std::nullopt) {
  c.connectionTimeoutSeconds = timeout;
  c.mcpAccess = access;
  return c;
}

class SettingsInheritance : public FileStoreTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsInheritance, ResolvesOwnThenAncestorsThenDefaultsThenBuiltIns) {
  const auto& c = GetParam();
  // Must come before the resolve calls: they are given no defaults, so the file is their source
  // for them.
  if (c.settings_json) put("settings.json", *c.settings_json);
  const auto& subject = c.all[c.subject];
  const auto t = settings::resolve_connect_timeouts(subject, c.all);
  EXPECT_EQ(t.connectionTimeoutSeconds, c.expected.connectionTimeoutSeconds);
  EXPECT_EQ(t.healthCheckIntervalSeconds, c.expected.healthCheckIntervalSeconds);
  EXPECT_EQ(t.healthPingTimeoutSeconds, c.expected.healthPingTimeoutSeconds);
  EXPECT_EQ(t.healthPingFailuresBeforeReconnect, c.expected.healthPingFailuresBeforeReconnect);
  // Access is resolved apart from the time-outs. In "nearest_ancestor" the time-out 12 comes from
  // p, but p has no access set, so Hidden comes from gp.
  EXPECT_EQ(settings::resolve_mcp_access(subject, c.all), c.access);
  // The listing's resolution of every record at once agrees with each record's own.
  const auto all = settings::resolve_mcp_access_all(c.all, settings::load_app_connection_defaults());
  // Stops the test on a wrong size, because the loop indexes `all` by position in `c.all`.
  ASSERT_EQ(all.size(), c.all.size());
  // Also covers records that are not the subject, such as "s" in "chain_listed_child_first", which
  // reaches gp through p.
  for (std::size_t i = 0; i < c.all.size(); ++i) {
    EXPECT_EQ(all[i], settings::resolve_mcp_access(c.all[i], c.all)) << c.all[i].id;
  }
}

// The defaults count only below "state"; the case without that level expects the built-ins.
const std::string defaults_5_write = R"({"state":{"connectionDefaults":{"connectionTimeoutSeconds":5,"mcpAccess":"write"}}})";

// A count of 0 is a set value and not an absent one: "own_zero_counts" expects 0 where the
// built-in would be 2.
SavedConnection failures(SavedConnection c, std::uint32_t n) {
  c.healthPingFailuresBeforeReconnect = n;
  return c;
}

// With nothing set the result is {30, 10, 15, 2} and Read. A missing parent or a cycle ends the
// walk and falls through to the defaults. A default of the wrong type or range is dropped by
// itself: 30.5, -1, "9" and "Write" with a capital all give the built-in. The failure count must
// fit 32 bits, so 4294967295 is kept and 4294967296 reads as absent. Each name becomes part of a
// test name, so use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsInheritance,
    ::testing::Values(
        SettingsCase{"built_ins", std::nullopt, {conn("a")}, 0, {30, 10, 15, 2}, McpAccess::Read},
        SettingsCase{"app_defaults", defaults_5_write, {conn("a")}, 0, {5, 10, 15, 2}, McpAccess::Write},
        SettingsCase{"defaults_without_state_level",
                     R"({"connectionDefaults":{"connectionTimeoutSeconds":5,"mcpAccess":"write"}})", {conn("a")}, 0,
                     {30, 10, 15, 2}, McpAccess::Read},
        SettingsCase{"own_value_first", defaults_5_write, {with(conn("a"), 7, McpAccess::Hidden)}, 0,
                     {7, 10, 15, 2}, McpAccess::Hidden},
        SettingsCase{"nearest_ancestor",
                     defaults_5_write,
                     {with(conn("gp"), 20, McpAccess::Hidden), with(conn("p", "gp"), 12), conn("c", "p")},
                     2, {12, 10, 15, 2}, McpAccess::Hidden},
        SettingsCase{"missing_parent_falls_to_defaults", defaults_5_write, {conn("c", "nobody")}, 0,
                     {5, 10, 15, 2}, McpAccess::Write},
        SettingsCase{"cycle_falls_to_defaults", std::nullopt, {conn("a", "b"), conn("b", "a")}, 0,
                     {30, 10, 15, 2}, McpAccess::Read},
        SettingsCase{"own_zero_counts", std::nullopt, {failures(conn("a"), 0)}, 0, {30, 10, 15, 0},
                     McpAccess::Read},
        SettingsCase{"chain_listed_child_first", std::nullopt,
                     {conn("c", "p"), conn("p", "gp"), with(conn("gp"), 9, McpAccess::Write), conn("s", "p")}, 0,
                     {9, 10, 15, 2}, McpAccess::Write},
        SettingsCase{"a_cycle_reached_from_outside", std::nullopt,
                     {conn("x", "a"), conn("a", "b"), conn("b", "a"), with(conn("y", "x"), std::nullopt, McpAccess::Hidden)},
                     0, {30, 10, 15, 2}, McpAccess::Read},
        // The first record of an id is the one every look-up by id finds.
        SettingsCase{"first_of_a_duplicate_id_counts", std::nullopt,
                     {with(conn("p"), 1), with(conn("p"), 2), conn("c", "p")}, 2, {1, 10, 15, 2}, McpAccess::Read},
        SettingsCase{"bad_default_values_read_as_absent",
                     R"({"state":{"connectionDefaults":{"connectionTimeoutSeconds":30.5,"healthCheckIntervalSeconds":-1,)"
                     R"("healthPingTimeoutSeconds":"9","healthPingFailuresBeforeReconnect":4294967296,"mcpAccess":"Write"}}})",
                     {conn("a")}, 0, {30, 10, 15, 2}, McpAccess::Read},
        SettingsCase{"largest_failures_default", R"({"state":{"connectionDefaults":{"healthPingFailuresBeforeReconnect":4294967295}}})",
                     {conn("a")}, 0, {30, 10, 15, 4294967295u}, McpAccess::Read},
        SettingsCase{"settings_not_json", "{", {conn("a")}, 0, {30, 10, 15, 2}, McpAccess::Read}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vellumdock::testing
