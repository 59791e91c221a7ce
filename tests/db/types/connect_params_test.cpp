/*
 * Checks how connection records are read from JSON and written back, comparing the output
 * character for character with golden text. Input goes through read_as in one or more reader
 * modes, or through from_json_value for the array forms, and the decoded record is written again
 * with to_json, so a single expected string covers member order, defaults and omissions. full()
 * and kFullOut describe the same record and have to change together. The last tests cover
 * ConnectionInfo, first filled by hand and then derived from a saved record or from connection
 * parameters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "db/types/connection.hpp"
#include "round_trip.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using codec::Mode;
using testing::expect_read_fails;
using testing::expect_round_trip;
using testing::Failure;
using testing::json;
using testing::read_as;

// Records that hold a password or passphrase offer no text form a log line could pick up.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
// Checked at compile time: an operator<< or fmt formatter for either record that is visible here
// stops the build, before any test runs.
static_assert(!Streamable<ConnectParams> && !fmt::is_formattable<ConnectParams>::value);
static_assert(!Streamable<SavedConnection> && !fmt::is_formattable<SavedConnection>::value);

// The six members a reader insists on. The password is empty but still present; leaving it out is
// a Missing error, as the bad-input cases show.
constexpr std::string_view kMinimalIn =
    R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":""})";
// What the minimal input becomes when written: sslMode appears as null and driver with its
// default, while the other absent members are left out.
constexpr std::string_view kMinimalOut =
    R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"",)"
    R"("sslMode":null,"driver":"postgres"})";

TEST(ConnectParams, MinimalObjectReadsDefaultsAndWritesTheGoldenText) {
  for (Mode mode : testing::text_modes) {
    auto p = read_as<ConnectParams>(mode, kMinimalIn);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->driver, DatabaseEngine::Postgres);
    EXPECT_FALSE(p->trustNewHostKey);
    // Each optional is tested for presence, not for its value, so a timeout read as a present 0
    // would fail here too.
    EXPECT_FALSE(p->sslMode || p->connectionTimeoutSeconds || p->filePath || p->sshTunnel ||
                 p->parentConnectionId || p->sshPassword || p->sshPassphrase);
    EXPECT_EQ(codec::to_json(*p), kMinimalOut);
  }
  // Null optionals read as absent; sslMode is written back as null, filePath left out.
  auto nulls = read_as<ConnectParams>(
      Mode::Buffered,
      R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null,)"
      R"("filePath":null,"sshTunnel":null,"sshPassword":null,"unknown":[1]})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(codec::to_json(*nulls), kMinimalOut);
}

// Sets every member, so that kFullOut shows the complete member order. The timeout is 0 to prove
// that a present zero is written rather than treated as absent, and 4294967295 is the largest
// value an unsigned 32-bit count can hold.
ConnectParams full() {
  ConnectParams p;
  p.name = "n";
  p.host = "h";
  p.port = 5432;
  p.database = "d";
  p.user = "u";
  p.password = "secret";
  p.sslMode = "verify-full";
  p.connectionTimeoutSeconds = 0;
  p.healthCheckIntervalSeconds = 10;
  p.healthPingTimeoutSeconds = 15;
  p.healthPingFailuresBeforeReconnect = 4294967295u;
  p.driver = DatabaseEngine::Sqlite;
  p.filePath = "/data/app.db";
  // The last tunnel member is empty and leaves no trace in kFullOut, where sshTunnel ends after
  // auth.
  p.sshTunnel = SshTunnelConfig{"b", 22, "ops", SshAuth{SshAuth::Agent{}}, std::nullopt};
  p.parentConnectionId = "parent";
  p.sshPassword = "ssh-pw";
  p.sshPassphrase = "phrase";
  p.trustNewHostKey = true;
  return p;
}

// The order of members matters twice: to_json output is compared with this text as a string, and
// the ArrayForm test takes its element positions from it.
constexpr std::string_view kFullOut =
    R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"secret",)"
    R"("sslMode":"verify-full","connectionTimeoutSeconds":0,"healthCheckIntervalSeconds":10,)"
    R"("healthPingTimeoutSeconds":15,"healthPingFailuresBeforeReconnect":4294967295,)"
    R"("driver":"sqlite","filePath":"/data/app.db",)"
    R"("sshTunnel":{"host":"b","port":22,"user":"ops","auth":{"kind":"agent"}},)"
    R"("parentConnectionId":"parent","sshPassword":"ssh-pw","sshPassphrase":"phrase",)"
    R"("trustNewHostKey":true})";

TEST(ConnectParams, EveryMemberPresentRoundTrips) {
  expect_round_trip(full(), kFullOut);
  ConnectParams p = full();
  // A false flag is not written at all, so the text now ends with the member before it,
  // sshPassphrase.
  p.trustNewHostKey = false;
  const std::string text = codec::to_json(p);
  EXPECT_EQ(text.find("trustNewHostKey"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("sshPassphrase":"phrase"})"));
}

TEST(ConnectParams, ArrayForm) {
  json all = json::array();
  const json object = json::parse(kFullOut);
  // Drops the keys and keeps the values in document order. This depends on json preserving
  // insertion order; with sorted keys connectionTimeoutSeconds would land in the first slot, where
  // name belongs.
  for (const auto& [key, value] : object.items()) all.push_back(value);
  ASSERT_EQ(all.size(), 18u);
  auto p = codec::from_json_value<ConnectParams>(all);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(codec::to_json(*p), kFullOut);

  // Seven elements is the shortest accepted array: the six required members plus sslMode. The
  // remaining eleven take their defaults, so the result is written exactly like the minimal
  // object.
  auto seven = read_as<ConnectParams>(Mode::Buffered, R"(["n","h",5432,"d","u","",null])");
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(codec::to_json(*seven), kMinimalOut);

  json nineteen = all;
  nineteen.push_back(nullptr);
  // One element too few (6) and one too many (19) bracket the accepted lengths of 7 to 18. Both
  // are Length errors, even though the extra element is only a null.
  for (const json& bad : {json::parse(R"(["n","h",5432,"d","u",""])"), nineteen}) {
    auto r = codec::from_json_value<ConnectParams>(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Length) << r.error().message();
  }
}

TEST(ConnectParams, BadInputFailsInEveryMode) {
  struct Case {
    std::string text;
    Failure want;
  };
  // Appends members to a valid minimal object, so the added member is the only reason for a
  // failure. The fixed part ends with a comma, so members must not be empty.
  auto with = [](std::string_view members) {
    return R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"",)" +
           std::string(members) + "}";
  };
  // Numbers are refused in two ways: a whole number outside the range is a Value error (4294967296
  // is one past 32 bits, 65536 one past a port, -1 below zero), while 2.5 has the wrong Type.
  // Driver names are case-sensitive, and null is accepted neither for driver nor for
  // trustNewHostKey, although both may be left out.
  const Case cases[] = {
      {R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","driver":"sqlite","filePath":"/x.db"})",
       {ErrorKind::Missing, "", "password", "missing field `password`"}},
      {R"({"name":"n","host":"h","port":5432,"database":"d","user":"u","password":null})",
       {ErrorKind::Type, "password", "", ""}},
      {with(R"("healthPingFailuresBeforeReconnect":4294967296)"),
       {ErrorKind::Value, "healthPingFailuresBeforeReconnect", "", "unsigned 32-bit"}},
      {with(R"("connectionTimeoutSeconds":-1)"), {ErrorKind::Value, "connectionTimeoutSeconds", "", ""}},
      {with(R"("connectionTimeoutSeconds":2.5)"), {ErrorKind::Type, "connectionTimeoutSeconds", "", ""}},
      {with(R"("driver":"Sqlite")"), {ErrorKind::UnknownVariant, "driver", "Sqlite", "`sqlite`"}},
      {with(R"("driver":"SQLITE")"), {ErrorKind::UnknownVariant, "driver", "SQLITE", ""}},
      {with(R"("driver":null)"), {ErrorKind::Type, "driver", "", ""}},
      {with(R"("trustNewHostKey":null)"), {ErrorKind::Type, "trustNewHostKey", "", ""}},
      {R"({"name":"n","host":"h","port":65536,"database":"d","user":"u","password":""})",
       {ErrorKind::Value, "port", "", ""}},
      {"[]", {ErrorKind::Length, "", "", ""}},
      {R"("params")", {ErrorKind::Type, "", "", "ConnectParams"}},
  };
  for (const auto& [text, want] : cases) {
    for (Mode mode : testing::text_modes) expect_read_fails<ConnectParams>(mode, text, want);
  }
}

TEST(ConnectParams, LimitsAndZeroesAreKept) {
  // The interval is 2^64 - 1, so it needs an unsigned 64-bit field and must not pass through a
  // double, which would round it. Port 0 is also accepted by the reader.
  auto p = read_as<ConnectParams>(
      Mode::Buffered,
      R"({"name":"n","host":"h","port":0,"database":"d","user":"u","password":"",)"
      R"("connectionTimeoutSeconds":0,"healthPingFailuresBeforeReconnect":4294967295,)"
      R"("healthCheckIntervalSeconds":18446744073709551615})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->connectionTimeoutSeconds, 0u);
  EXPECT_EQ(p->healthPingFailuresBeforeReconnect, 4294967295u);
  EXPECT_EQ(p->healthCheckIntervalSeconds, 18446744073709551615u);
}

TEST(ReaderModes, RepeatedParamsMemberFailsBufferedAndLastWinsInDocuments) {
  const std::string text =
      R"({"name":"n","host":"h","port":1,"database":"d","user":"u","password":"","port":2})";
  expect_read_fails<ConnectParams>(Mode::Buffered, text,
                                   {ErrorKind::Duplicate, "", "port", "duplicate field `port`"});
  // The parsed document holds one value per key, so the repetition is gone before the record is
  // decoded: port 1 is replaced by 2. The buffered reader still sees both members and can refuse
  // the second.
  auto doc = read_as<ConnectParams>(Mode::Document, text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->port, 2);
}

// The two members that may be absent are filePath and newHostKeyFingerprint. Both sit before
// mcpAccess, so mcpAccess stays last in either form.
TEST(ConnectionInfo, WritesNineOrElevenMembersInOrder) {
  ConnectionInfo info;
  info.id = "c1";
  info.name = "Local";
  info.host = "127.0.0.1";
  info.port = 40123;
  info.database = "app";
  info.user = "me";
  info.connected = true;
  constexpr std::string_view nine =
      R"({"id":"c1","name":"Local","host":"127.0.0.1","port":40123,"database":"app","user":"me",)"
      R"("connected":true,"driver":"postgres","mcpAccess":"read"})";
  EXPECT_EQ(codec::to_json(info), nine);
  EXPECT_EQ(codec::to_json_value(info), json::parse(nine));

  info.driver = DatabaseEngine::Sqlite;
  info.filePath = "/x.db";
  info.newHostKeyFingerprint = "SHA256:abc";
  info.mcpAccess = McpAccess::Hidden;
  constexpr std::string_view eleven =
      R"({"id":"c1","name":"Local","host":"127.0.0.1","port":40123,"database":"app","user":"me",)"
      R"("connected":true,"driver":"sqlite","filePath":"/x.db","newHostKeyFingerprint":"SHA256:abc",)"
      R"("mcpAccess":"hidden"})";
  EXPECT_EQ(codec::to_json(info), eleven);
  const json value = codec::to_json_value(info);
  EXPECT_EQ(value, json::parse(eleven));
  EXPECT_EQ(value.dump(), eleven);  // members in the order of the compact text
}

TEST(ConnectionInfo, ReportsTheAccessItIsGiven) {
  SavedConnection saved;
  saved.id = "c1";
  saved.name = "Local";
  saved.host = "db";
  saved.port = 5432;
  saved.database = "app";
  saved.user = "me";
  saved.password = "never-copied";
  saved.filePath = "/x.db";
  // The record's own value does not decide: the caller passes the resolved one.
  saved.mcpAccess = McpAccess::Hidden;
  // The saved record says Hidden, which is neither of the two values passed in, so copying the
  // record's own access would fail in both rounds.
  for (auto access : {McpAccess::Read, McpAccess::Write}) {
    const ConnectionInfo info = saved_connection_info(saved, false, access);
    EXPECT_EQ(info.mcpAccess, access);
    EXPECT_FALSE(info.connected);
    EXPECT_FALSE(info.newHostKeyFingerprint);
    EXPECT_EQ(info.filePath, saved.filePath);
  }
  // Comparing the whole text also proves that the saved password does not reach the output.
  EXPECT_EQ(codec::to_json(saved_connection_info(saved, true, McpAccess::Write)),
            R"({"id":"c1","name":"Local","host":"db","port":5432,"database":"app","user":"me",)"
            R"("connected":true,"driver":"postgres","filePath":"/x.db","mcpAccess":"write"})");

  // An opened connection: name, database, user, driver and file from the attempt; the address
  // the driver reached; the access the caller resolved.
  ConnectParams params = full();
  const ConnectionInfo open =
      open_connection_info("c9", params, "127.0.0.1", 50000, "SHA256:new", McpAccess::Hidden);
  EXPECT_EQ(codec::to_json(open),
            R"({"id":"c9","name":"n","host":"127.0.0.1","port":50000,"database":"d","user":"u",)"
            R"("connected":true,"driver":"sqlite","filePath":"/data/app.db",)"
            R"("newHostKeyFingerprint":"SHA256:new","mcpAccess":"hidden"})");
}

}  // namespace
}  // namespace vellumdock::db::types
