// The look-up commands end to end through the headless driver `vellumdock-invoke --events`: the
// connection's errors unchanged and unlogged, the engine's refusals and their warnings, the
// default schema, and each statement reported once with the request's table as its table list.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_session.hpp"
#include "db/pool/engine_support.hpp"
#include "runtime/task.hpp"
#include "support/test_env.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs batches of look-up requests through the driver and checks the answers together with the
// events that run emitted. A test builds its list of JSON requests, invoke() hands the list to
// DriverSession::run, and the resulting Session holds the answers and the events. Answers are read
// by position, so answer i belongs to request i and a request added in the middle shifts the
// indexes after it. Session's two filters then turn the events into the statements and the
// warnings to compare. The database tests send "connect" first, because the later requests name
// that connection's id.
const auto request = DriverSession::request;

// A plain aggregate over DriverSession: with no constructor of its own, it can be filled in braces
// from what run() returns, as invoke() does.
struct Session : DriverSession {
  // The "sql" log entries of the commands' own statements (not the catalogue's, not connecting).
  std::vector<Json> sql(std::string_view holding) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      const auto& p = member(e, "payload");
      // The type check comes before get<std::string>(), which throws on a value that is not a
      // string. An empty holding is found at position 0 of any text, so sql("") returns all the
      // statements that were reported.
      if (member(e, "event") == "log_event" && member(p, "kind") == "sql" && member(p, "sql").is_string() &&
          member(p, "sql").get<std::string>().find(holding) != std::string::npos) {
        out.push_back(p);
      }
    }
    return out;
  }
  // "message connection_id error" of every warning.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto& p = member(e, "payload");
      if (member(e, "event") != "log_event" || member(p, "kind") != "app" || member(p, "level") != "warn") continue;
      // The fields travel as JSON text inside a string of the payload, so they need a parse of
      // their own.
      const Json fields = Json::parse(member(p, "fields").get<std::string>());
      const auto text = [&](const char* key) {
        // An absent or non-text field becomes "-", which keeps the three-part form of the line and
        // shows the gap in a failed comparison.
        return fields.contains(key) && fields[key].is_string() ? fields[key].get<std::string>() : std::string("-");
      };
      out.push_back(member(p, "message").get<std::string>() + " " + text("connection_id") + " " + text("error"));
    }
    return out;
  }
};

Session invoke(const std::vector<Json>& requests) { return {DriverSession::run(requests)}; }

// ordered_json compares objects member by member in their order, so "kind" has to stand before
// "message" here for an answer to be equal.
Json invalid(const std::string& text) {
  return {{"err", {{"kind", "InvalidParameter"}, {"message", "Invalid parameter: " + text}}}};
}

// Sends the four commands with an id that is saved but not connected, then with one that is
// unknown, and expects the same error text from each command.
TEST(LookupCommandsInvoke, ConnectionErrorsComeBackUnloggedFromEveryCommand) {
  // The key list is parsed from text because a braced {{"id", 1}} would be taken for the object
  // {"id": 1} and not for a list of pairs.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"get_cell_value", {{"table", "t"}, {"pk", Json::parse(R"([["id", 1]])")}, {"column", "c"}}},
      {"get_record_by_pk", {{"table", "t"}, {"pkColumn", "id"}, {"pkValue", 1}}},
      {"get_related_records", {{"table", "t"}, {"pkValue", 1}, {"relationship", "t → u"}}},
      {"get_relation_counts", {{"fromSchema", "s"}, {"fromTable", "t"}, {"fromColumn", "c"}, {"pkValues", {1}}}},
  };
  std::vector<Json> requests = {request(
      "save_connection",
      {{"conn", Json::parse(R"({"id":"saved","name":"shop","host":"127.0.0.1","port":5432,"database":"d","user":"u",
                                "sslMode":null})")}})};
  for (const std::string id : {"saved", "x"}) {
    for (const auto& [cmd, extra] : commands) {
      // A copy for each id, as the connection id is written into the arguments.
      Json args = extra;
      args["connectionId"] = id;
      requests.push_back(request(cmd, args));
    }
  }
  const auto s = invoke(requests);
  ASSERT_EQ(s.answers.size(), requests.size());
  // Answer 0 belongs to save_connection; the eight after it are the four commands for "saved" and
  // then for "x".
  for (std::size_t i = 1; i < s.answers.size(); ++i) {
    const bool saved = requests[i]["args"]["connectionId"] == "saved";
    // dump() pins the member order and the exact text. A saved connection is reported by its name,
    // 'shop', and an unknown one by the id that was sent.
    EXPECT_EQ(s.answers[i].dump(),
              saved ? R"({"err":{"kind":"ConnectionNotConnected","message":"Connection 'shop' is not connected"}})"
                    : R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: x"}})")
        << requests[i].dump();
  }
  EXPECT_TRUE(s.warnings().empty());
  // The empty text matches any statement, so this says that no SQL at all was reported.
  EXPECT_TRUE(s.sql("").empty());
}

// Prepares tables over a second, direct connection, sends ten requests in one driver run, and
// compares answers, reported statements and warnings. Orders 1 to 150 belong to customer 1 and
// order 151 to customer 2, which gives the counts below.
TEST(LookupCommandsInvoke, PostgresCommandsReportAgainstTheRequestsTable) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres);
  // The process id in the name keeps test processes that run at the same time out of each other's
  // schema.
  const std::string schema = "vd_lookups_invoke_" + std::to_string(::getpid());
  runtime::Runtime rt;
  auto driver = db::test::open_driver(rt, p);
  ASSERT_TRUE(driver) << driver.error().display();
  db::DatabaseConnection admin(std::move(*driver), "admin", nullptr);
  // the same names in public and in the test's schema: only the default schema's rows answer
  const std::vector<std::string> setup = {
      "DROP SCHEMA IF EXISTS " + schema + " CASCADE",
      "CREATE SCHEMA " + schema,
      "CREATE TABLE " + schema + ".customers (id int PRIMARY KEY, name text)",
      "INSERT INTO " + schema + ".customers VALUES (1, 'Ann'), (2, 'Bob')",
      "CREATE TABLE " + schema + ".orders (id int PRIMARY KEY, customer_id int REFERENCES " + schema +
          ".customers, body text)",
      "INSERT INTO " + schema + ".orders SELECT g, 1, repeat('b', 5000) FROM generate_series(1, 150) g",
      "INSERT INTO " + schema + ".orders VALUES (151, 2, 'short')",
  };
  // The order matters: the drop clears a schema left under the same name, and customers has to
  // exist before orders can refer to it.
  for (const auto& sql : setup) ASSERT_TRUE(runtime::block_on(rt, admin.execute_raw(sql))) << sql;
  const Json params = {{"name", "pg"},       {"host", p.host},         {"port", p.port},
                       {"database", p.database}, {"user", p.user},     {"password", p.password},
                       {"sslMode", nullptr}, {"connectionTimeoutSeconds", 10}, {"driver", "postgres"}};
  const Json on = {{"connectionId", "pg"}, {"schema", schema}};
  // Adds a request's own arguments to the connection and schema; a key given in both takes the
  // extra value. The relation counts are written out in full because they take fromSchema in place
  // of schema.
  const auto with = [&](Json extra) {
    Json args = on;
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  const auto s = invoke({
      request("connect", {{"id", "pg"}, {"params", params}}),
      request("get_cell_value", with({{"table", "orders"}, {"pk", Json::parse(R"([["id", 3]])")}, {"column", "body"}})),
      request("get_cell_value", with({{"table", "orders"}, {"pk", Json::array()}, {"column", "body"}})),
      request("get_record_by_pk", with({{"table", "orders"}, {"pkColumn", "id"}, {"pkValue", "151"}})),
      request("get_record_by_pk", with({{"table", "orders"}, {"pkColumn", "id"}, {"pkValue", "abc"}})),
      request("get_related_records",
              with({{"table", "customers"}, {"pkValue", 1}, {"relationship", "customers ← orders"}})),
      request("get_related_records", with({{"table", "customers"}, {"pkValue", 1},
                                           {"relationship", "customers ← orders"}, {"limit", -1}})),
      request("get_relation_counts", {{"connectionId", "pg"}, {"fromSchema", schema}, {"fromTable", "orders"},
                                      {"fromColumn", "customer_id"}, {"pkValues", {1, nullptr, "1", 2}}}),
      request("get_relation_counts", {{"connectionId", "pg"}, {"fromSchema", schema}, {"fromTable", "orders"},
                                      {"fromColumn", "customer id"}, {"pkValues", {1}}}),
      // no schema: the engine's own, where the test's table is not
      request("get_record_by_pk", {{"connectionId", "pg"}, {"table", "orders_" + schema}, {"pkColumn", "id"},
                                   {"pkValue", 1}}),
  });
  (void)runtime::block_on(rt, admin.execute_raw("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  // The schema is dropped and the connection closed before the answers are checked, since a
  // failing ASSERT returns from the test at once and would skip both.
  runtime::block_on(rt, admin.close());
  // The checks below index up to 9, so a short list has to end the test here.
  ASSERT_EQ(s.answers.size(), 10U);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  // The cell look-up returns the full 5000 characters, although the record look-up's statement
  // reads this column through substring().
  EXPECT_EQ(s.answers[1], (Json{{"ok", std::string(5000, 'b')}}));
  EXPECT_EQ(s.answers[2], invalid("get_cell_value requires at least one primary key pair"));
  // The key arrives as the text "151" and still finds the integer key.
  EXPECT_EQ(s.answers[3], Json::parse(R"({"ok":{"id":151,"customer_id":2,"body":"short"}})"));
  EXPECT_EQ(s.answers[4], invalid(R"(cannot parse "abc" as Integer)"));
  const auto& page = s.answers[5]["ok"];
  // 150 orders match customer 1, and with no limit in the request the statement gets LIMIT 100.
  // truncated stays false, so it does not tell that more rows matched.
  EXPECT_EQ(page["rows"].size(), 100U) << s.answers[5];
  EXPECT_EQ(page["sql"], "SELECT * FROM \"" + schema + "\".\"orders\" WHERE \"customer_id\" = $1 LIMIT 100");
  EXPECT_EQ(page["truncated"], false);
  EXPECT_EQ(s.answers[6], invalid("limit must not be negative, got -1"));
  // Of the keys 1, null, "1" and 2, the null gives no entry, and the text "1" falls together with
  // the number 1 without doubling its 150.
  EXPECT_EQ(s.answers[7], Json::parse(R"({"ok":{"1":150,"2":1}})"));
  EXPECT_EQ(s.answers[8], invalid("Invalid identifier: customer id"));
  // Without a schema the table is looked for in public, so the error comes from the database
  // itself.
  EXPECT_EQ(s.answers[9]["err"]["kind"], "Database") << s.answers[9];
  EXPECT_NE(s.answers[9]["err"]["message"].get<std::string>().find("does not exist"), std::string::npos);

  // each command's statement once, with the request's table
  const std::string orders = schema + ".orders";
  // The related-records statement reads orders but is reported under customers, the table the
  // request named. The failed statement in public is reported as well.
  for (const auto& [part, table] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT (\"body\")::text FROM", orders},
           {"SELECT \"id\", \"customer_id\", substring(", orders},
           {"WHERE \"customer_id\" = $1 LIMIT 100", schema + ".customers"},
           {"AS fk_val", orders},
           {"FROM \"public\".\"orders_" + schema + "\"", "public.orders_" + schema}}) {
    const auto seen = s.sql(part);
    // Exactly one match also shows that the key "abc" was refused before a statement was reported:
    // it would have been a second match for the substring( text.
    ASSERT_EQ(seen.size(), 1U) << part;
    EXPECT_EQ(seen[0]["tables"], Json::array({table})) << part;
  }
  // The warnings come in request order. The negative limit and the invalid identifier are refused
  // too, but they are answered without a warning.
  EXPECT_EQ(s.warnings(), (std::vector<std::string>{
                              "get_cell_value failed pg Invalid parameter: get_cell_value requires at least one "
                              "primary key pair",
                              "get_record_by_pk failed pg Invalid parameter: cannot parse \"abc\" as Integer",
                              "get_record_by_pk failed pg Database error: error returned from database: "
                              "relation \"public.orders_" +
                                  schema + "\" does not exist",
                          }));
}

// Leaves the schema out of all look-ups but the relation counts, so SQLite's default, main, has to
// be filled in, and adds key lists that are malformed or empty.
TEST(LookupCommandsInvoke, SqliteDefaultSchemaAndAMalformedKeyList) {
  vellumdock::testing::TempDir dir;
  const std::string file = (dir.path() / "shop.db").string();
  // The SQL stands in single quotes for the shell, so Ann is written in double quotes, which
  // SQLite reads as text when no column has that name.
  ASSERT_EQ(std::system(("sqlite3 '" + file +
                         "' 'CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT); "
                         "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id)); "
                         "INSERT INTO customers VALUES (1, \"Ann\"); INSERT INTO orders VALUES (7, 1), (8, 1)'")
                            .c_str()),
            0);
  const Json params = {{"name", "file"}, {"host", ""},          {"port", 0},          {"database", "main"},
                       {"user", ""},     {"password", ""},     {"sslMode", nullptr}, {"driver", "sqlite"},
                       {"filePath", file}};
  const auto s = invoke({
      request("connect", {{"id", "f"}, {"params", params}}),
      request("get_related_records", {{"connectionId", "f"}, {"table", "orders"}, {"pkValue", 8},
                                      {"relationship", "orders → customers"}}),
      request("get_related_records", {{"connectionId", "f"}, {"table", "customers"}, {"pkValue", 1},
                                      {"relationship", "customers ← orders"}, {"limit", -1}}),
      request("get_cell_value", {{"connectionId", "f"}, {"table", "customers"}, {"pk", Json::parse(R"([["id"]])")},
                                 {"column", "name"}}),
      request("get_cell_value", {{"connectionId", "f"}, {"table", "customers"}, {"pk", Json::parse(R"([["id", 1]])")},
                                 {"column", "name"}}),
      request("get_relation_counts", {{"connectionId", "f"}, {"fromSchema", "main"}, {"fromTable", "orders"},
                                      {"fromColumn", "customer_id"}, {"pkValues", Json::array()}}),
  });
  ASSERT_EQ(s.answers.size(), 6U);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  // Order 8 has customer_id 1, so following the arrow forwards from it gives customer 1's row.
  EXPECT_EQ(s.answers[1]["ok"]["rows"], Json::parse(R"([{"id":1,"name":"Ann"}])")) << s.answers[1];
  EXPECT_EQ(s.answers[2], invalid("limit must not be negative, got -1"));
  // A pair with a key and no value is refused as a parameter error; the wording is left open here.
  EXPECT_EQ(s.answers[3]["err"]["kind"], "InvalidParameter") << s.answers[3];
  EXPECT_EQ(s.answers[4], Json::parse(R"({"ok":"Ann"})"));
  // An empty key list gives an empty object, and the last check of this test shows that no
  // counting statement was reported for it.
  EXPECT_EQ(s.answers[5], Json::parse(R"({"ok":{}})"));
  const auto related = s.sql("SELECT t.* FROM");
  ASSERT_EQ(related.size(), 1U);
  // The rows come from customers, yet the entry names the requested table, with main filled in as
  // its schema.
  EXPECT_EQ(related[0]["tables"], Json::array({"main.orders"}));
  // SQLite takes a negative LIMIT as no limit at all, so the value has to be refused before it
  // reaches a statement.
  EXPECT_TRUE(s.sql("LIMIT -1").empty());
  EXPECT_TRUE(s.sql("AS fk_val").empty());
}

}  // namespace
}  // namespace vellumdock::commands::test
