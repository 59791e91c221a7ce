// The catalogue, graph, row and query tools through `vellumdock --mcp` on a scratch database of
// each engine: what they answer, the statements they build, and how they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "mcp_process.hpp"

namespace vellumdock::testing {
namespace {

using Json = nlohmann::ordered_json;

// Starts a server process for each test, sends it JSON-RPC requests one line at a time and
// compares the answers with what the scratch database holds. SetUp builds the database, writes
// connections.json and opens the connections. That order is needed because the first call() starts
// the server, which takes its environment at that moment. Afterwards call() fetches a tool result,
// and value_of() or error_of() unpacks it as a value or a refusal. One server serves a whole test,
// so open connections and cached table descriptions carry over from call to call.
class ToolsTest : public EngineScratch {
 protected:
  void SetUp() override {
    make_fixture();
    // A fatal failure or a skip inside make_fixture() returns from that function alone, so SetUp
    // has to stop by itself before it uses a database that was not made.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(data());
    // The data directory lies in the scratch directory, so the server reads the connections.json
    // written here. Two tests also search the server's log text, which is why the log level is
    // set.
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"VELLUMDOCK_DATA_DIR", data().string()},
           {"VELLUMDOCK_LOG", "debug"}};
    write_connections("read");
    // An empty error text means the connect succeeded. "closed" is left out on purpose, so that
    // the tests have a known connection that is not open.
    for (const char* id : {"r", "w"}) ASSERT_EQ(error_of(call("connect", {{"connection_id", id}})), "") << id;
    if (my()) {
      ASSERT_EQ(error_of(call("connect", {{"connection_id", "e"}})), "");
    }
  }

  fs::path data() const { return dir.path() / "data"; }

  // Builds one entry of connections.json. The display name differs from the id ("Conn r" for "r"),
  // which lets the tests see which of the two an error message quotes.
  Json record(const std::string& id, const std::string& access, const std::string& database) const {
    Json r = {{"id", id}, {"name", "Conn " + id}, {"host", params.host}, {"port", params.port}, {"database", database},
              {"user", params.user}, {"sslMode", nullptr}, {"driver", engine_label(engine())}, {"mcpAccess", access}};
    if (lite()) {
      r["filePath"] = params.filePath.value_or("");
      r["passwordStorage"] = {{"kind", "not_required"}};
    } else {
      // Server engines carry the password in the entry itself, while SQLite is given a file path
      // and declares that no password is required.
      r["password"] = params.password;
      r["passwordStorage"] = {{"kind", "plaintext"}};
    }
    return r;
  }
  // "r" with the given access, "w" with write, "closed" never opened, and on MariaDB "e" on an
  // empty database.
  void write_connections(const std::string& r_access) {
    // "r" and "w" point at the same database, so a change committed through "w" can be read back
    // through "r".
    Json list = Json::array({record("r", r_access, params.database), record("w", "write", params.database),
                             record("closed", "read", params.database)});
    if (my()) list.push_back(record("e", "read", databases.at(1)));
    // Opening the stream truncates the old file, and the temporary stream is closed at the end of
    // this statement. The new text is therefore complete before the next call makes the server
    // read it.
    std::ofstream(data() / "connections.json") << Json{{"version", 3}, {"connections", list}}.dump();
  }

  // Starts the server on first use and returns the same process from then on. SetUp must have
  // filled env and written the connections before this first runs.
  McpProcess& mcp() {
    if (!server) server = std::make_unique<McpProcess>(env, dir.path() / "mcp.err");
    return *server;
  }
  // Sends one request and blocks until one line comes back, so two requests are never in flight
  // together and the next line belongs to this request.
  Json call(const std::string& tool, const Json& arguments) {
    const int id = next_id++;
    const Json request = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    EXPECT_TRUE(mcp().send_line(request.dump()));
    const auto line = mcp().read_line(std::chrono::seconds(120));
    // ASSERT macros cannot be used in a function that returns a value, so a missing answer is
    // recorded as a failure here and a null result is returned. The server's error output goes
    // into the message because it may tell why nothing came.
    if (!line) {
      ADD_FAILURE() << "no answer to " << request.dump() << "\n" << mcp().err();
      return Json();
    }
    return Json::parse(*line)["result"];
  }
  // A refusal arrives as an ordinary result marked with "isError", with the reason as its text.
  // Success gives "", so a test can compare with "" to require that a call went through.
  std::string error_of(const Json& result) {
    if (!result.contains("isError")) return "";
    return result["content"][0]["text"].get<std::string>();
  }
  std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  // A tool's value is JSON text inside the JSON answer: call() parses the outer layer and this
  // parses the inner one. A refusal's text is not JSON and would make the parser throw, so it is
  // reported first and null is returned.
  Json value_of(const Json& result) {
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    if (result.contains("isError")) return Json();
    return Json::parse(text_of(result));
  }
  // Arguments on connection "r" (or `id`) with `extra`.
  static Json on(Json extra, const std::string& id = "r") {
    Json a = {{"connection_id", id}};
    // Keys in `extra` are added after the connection id and would replace it if they had the same
    // name. {"table": "t"} becomes {"connection_id": "r", "table": "t"}, and an empty `extra`
    // leaves the id alone.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Keeps the order of the rows, so a caller whose statement has no ORDER BY must sort the result
  // before comparing.
  std::vector<int> ids_of(const Json& rows) {
    std::vector<int> ids;
    for (const auto& row : rows) ids.push_back(row["id"].get<int>());
    return ids;
  }

  std::map<std::string, std::string> env;
  // Null until mcp() is first called. As a member of the derived class it is destroyed before the
  // members of the base, such as the scratch directory holding its files.
  std::unique_ptr<McpProcess> server;
  int next_id = 1;
};

// Checks the schema list, the default schema of list_tables and the refusals of describe_table.
// The expected counts depend on the tables the fixture makes, so adding a table there changes the
// numbers here.
TEST_P(ToolsTest, CatalogueListsTheConnectionsOwnSchemas) {
  const Json schemas = value_of(call("list_schemas", on({})));
  if (pg()) {
    // Postgres lists several schemas and their order is not what is tested, so the entries are
    // looked up by name.
    std::map<std::string, Json> by_name;
    for (const auto& s : schemas) by_name[s["name"]] = s;
    ASSERT_TRUE(by_name.contains("empty_s")) << schemas.dump();
    // Objects of this JSON type compare in key order, so this also fixes the order name,
    // table_count, view_count.
    EXPECT_EQ(by_name["empty_s"], (Json{{"name", "empty_s"}, {"table_count", 0}, {"view_count", 0}}));
    EXPECT_EQ(by_name["public"]["table_count"], 11);
    for (const auto& s : schemas) {
      const std::string name = s["name"];
      EXPECT_FALSE(name.starts_with("pg_") || name == "information_schema") << name;
    }
  } else if (my()) {
    // Comparing the whole array requires that the connection's own database is the one schema
    // listed, with no other database of the same server beside it.
    EXPECT_EQ(schemas, (Json::array({{{"name", params.database}, {"table_count", 11}, {"view_count", 0}}})));
    EXPECT_EQ(value_of(call("list_schemas", on({}, "e"))),
              (Json::array({{{"name", databases.at(1)}, {"table_count", 0}, {"view_count", 0}}})));
  } else {
    // sqlite_sequence (made by the AUTOINCREMENT table) is not counted.
    EXPECT_EQ(schemas, (Json::array({{{"name", "main"}, {"table_count", 13}, {"view_count", 0}}})));
  }

  // Without a text "schema" the connection's own schema is listed.
  for (const Json& schema : {Json(nullptr), Json(5), Json::object(), Json::array({"x"})}) {
    const Json tables = value_of(call("list_tables", on({{"schema", schema}})));
    // The loop below would pass without checking anything on an empty list, so the list must first
    // be shown to have entries.
    ASSERT_TRUE(tables.is_array() && !tables.empty()) << schema.dump();
    for (const auto& t : tables) EXPECT_EQ(t["schema"], schema_name()) << t.dump();
  }
  EXPECT_EQ(value_of(call("list_tables", on({}))), value_of(call("list_tables", on({{"schema", schema_name()}}))));

  const Json described = value_of(call("describe_table", on({{"table", "orders"}})));
  EXPECT_EQ(described["table"]["name"], "orders");
  EXPECT_EQ(described["foreign_keys"].size(), 1u);
  EXPECT_EQ(error_of(call("describe_table", on({}))), "Missing required parameter: table");
  EXPECT_EQ(error_of(call("describe_table", Json{{"table", "orders"}})), "Missing required parameter: connection_id");
  // "closed" is in the file but was never connected. The message quotes its display name, not its
  // id.
  EXPECT_EQ(error_of(call("describe_table", on({{"table", "orders"}}, "closed"))), "Connection 'Conn closed' is not connected");
  // The explicit length of 8 keeps the NUL and the "x" behind it. Without it the string would end
  // at the NUL and name the existing table "orders".
  EXPECT_EQ(error_of(call("describe_table", on({{"table", std::string("orders\0x", 8)}}))),
            "Invalid parameter: table must not contain a NUL character");
  if (lite()) {
    EXPECT_EQ(error_of(call("describe_table", on({{"table", "a-b"}}))), "Invalid parameter: Invalid identifier: a-b");
  }
}

// Checks the statement get_records builds, the caps on rows and cell sizes, and which odd
// arguments fall back to defaults and which are refused.
TEST_P(ToolsTest, PagesAreOrderedByTheKeyCappedAndCutInTheDatabase) {
  const Json page = value_of(call("get_records", on({{"table", "t"}})));
  // The exact text is compared, spacing included: two spaces before ORDER BY here, and three
  // before LIMIT for the table without a key below.
  EXPECT_EQ(page["sql"], "SELECT " + q("id") + ", " + q("qty") + " FROM " + qualified("t") + "  ORDER BY " + q("id") +
                             " ASC LIMIT 100 OFFSET 0");
  if (pg()) {
    // The expectation above is built with the fixture's quoting helpers. This literal states the
    // Postgres text independently of them.
    EXPECT_EQ(page["sql"], "SELECT \"id\", \"qty\" FROM \"public\".\"t\"  ORDER BY \"id\" ASC LIMIT 100 OFFSET 0");
  }
  EXPECT_EQ(page["rows"], (Json::array({{{"id", 1}, {"qty", 10}}, {{"id", 2}, {"qty", 20}}, {{"id", 3}, {"qty", 30}}})));
  EXPECT_EQ(page["truncated"], false);
  // When no cell was cut the member is absent, not an empty array.
  EXPECT_FALSE(page.contains("truncated_cells"));
  EXPECT_FALSE(page.contains("affected_rows"));

  // "keyless" has no primary key to sort by, so its statement goes from the table name to LIMIT
  // with no ORDER BY.
  const std::string keyless_sql = value_of(call("get_records", on({{"table", "keyless"}})))["sql"];
  EXPECT_TRUE(keyless_sql.ends_with(qualified("keyless") + "   LIMIT 100 OFFSET 0")) << keyless_sql;

  const Json notes = value_of(call("get_records", on({{"table", "notes"}})));
  // The stored text is 5000 characters long and 4096 come back. The full size is reported in
  // truncated_cells, while "truncated" stays false although a cell was cut, so the two members
  // must be read separately.
  EXPECT_EQ(notes["rows"][0]["body"], std::string(4096, 'x'));
  EXPECT_EQ(notes["truncated"], false);
  EXPECT_EQ(notes["truncated_cells"],
            (Json::array({{{"row", 0}, {"column", "body"}, {"full_size", 5000}, {"kind", "text"}}})));
  EXPECT_EQ(notes["columns"].size(), 2u);  // no size column

  // A null limit or offset means that the argument is not sent. `first` is the id expected in the
  // first row and is not looked at when no rows are expected.
  struct Case {
    Json limit;
    Json offset;
    std::size_t rows;
    int first;
  };
  // 50000 is capped at 10000. The text "50" and the fraction 12.5 count as no limit and give the
  // default of 100, while 0 is honoured and gives no rows. An offset of 20.5 is ignored, so the
  // page starts at id 1. Limit 5 with offset 20 skips ids 1 to 20 and starts at 21.
  const Case cases[] = {
      {50000, Json(), 10000, 1}, {"50", Json(), 100, 1}, {0, Json(), 0, 0},
      {Json(), 20.5, 100, 1},    {5, 20, 5, 21},          {12.5, Json(), 100, 1},
  };
  for (const auto& c : cases) {
    Json args = on({{"table", "credit_limits"}, {"sort", Json::array({{{"column", "amount"}, {"direction", "desc"}}})}});
    if (!c.limit.is_null()) args["limit"] = c.limit;
    if (!c.offset.is_null()) args["offset"] = c.offset;
    const Json got = value_of(call("get_records", args));
    // This has to be fatal, because the next check indexes the first row.
    ASSERT_EQ(got["rows"].size(), c.rows) << args.dump();
    if (c.rows > 0) {
      EXPECT_EQ(got["rows"][0]["id"], c.first) << args.dump();
    }
  }
  // A negative limit is refused, unlike the text and the fraction above, which silently become the
  // default.
  EXPECT_EQ(error_of(call("get_records", on({{"table", "credit_limits"}, {"limit", -1}}))),
            "Invalid parameter: limit must not be negative, got -1");

  // The column is called "update", a reserved word, so the statement works only if column names
  // are quoted.
  const Json upd = value_of(call("get_records", on({{"table", "upd"}})));
  EXPECT_EQ(upd["rows"], (Json::array({{{"id", 1}, {"update", 5}}, {{"id", 2}, {"update", 6}}})));
  EXPECT_EQ(error_of(call("get_records", on({{"table", std::string("t\0", 2)}}))),
            "Invalid parameter: table must not contain a NUL character");
  EXPECT_EQ(error_of(call("get_records", on({{"table", "t"}, {"schema", std::string("x\0", 2)}}))),
            "Invalid parameter: schema must not contain a NUL character");
}

TEST_P(ToolsTest, OneRecordIsFoundByItsTextKeyWithoutLosingDigits) {
  EXPECT_EQ(value_of(call("get_record", on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", "2"}}))),
            (Json{{"id", 2}, {"qty", 20}}));
  // A key that matches no row is a normal answer holding JSON null, not an error.
  const Json none = call("get_record", on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", "99"}}));
  EXPECT_EQ(text_of(none), "null");
  EXPECT_FALSE(none.contains("isError"));

  struct Refusal {
    Json args;
    std::string error;
  };
  // A number as pk_value counts as missing, since the key must be sent as text. Text that does not
  // fit the integer column is refused while it is parsed. In the fourth case the length of 9
  // covers "1", the NUL and the seven characters after it.
  const Refusal refusals[] = {
      {on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", 42}}), "Missing required parameter: pk_value"},
      {on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", "abc"}}), "Invalid parameter: cannot parse \"abc\" as Integer"},
      {on({{"table", "t"}, {"pk_column", "id;x"}, {"pk_value", "1"}}), "Invalid parameter: Invalid identifier: id;x"},
      {on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", std::string("1\0 OR 1=1", 9)}}),
       "Invalid parameter: pk_value must not contain a NUL character"},
      {on({{"table", "t"}, {"pk_column", std::string("id\0", 3)}, {"pk_value", "1"}}),
       "Invalid parameter: pk_column must not contain a NUL character"},
      {on({{"pk_column", "id"}, {"pk_value", "1"}}), "Missing required parameter: table"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of(call("get_record", r.args)), r.error) << r.args.dump();

  if (lite()) return;  // SQLite stores NUMERIC as a double: no such key there
  // The two keys differ only in the eighteenth decimal. A double holds about 17 significant digits
  // and would make them equal, so finding "one" and "two" separately shows that the key keeps its
  // exact digits on the way to the database.
  const Json one = value_of(
      call("get_record", on({{"table", "nums"}, {"pk_column", "k"}, {"pk_value", "12345678901234567890.000000000000000001"}})));
  EXPECT_EQ(one["label"], "one") << one.dump();
  const Json two = value_of(
      call("get_record", on({{"table", "nums"}, {"pk_column", "k"}, {"pk_value", "12345678901234567890.000000000000000002"}})));
  EXPECT_EQ(two["label"], "two") << two.dump();
}

TEST_P(ToolsTest, RelatedRecordsFollowTheNamedRelationship) {
  const std::string p = placeholder();
  struct Case {
    std::string table;
    std::string key;
    std::string relationship;
    Json limit;
    std::string sql;
    std::vector<int> ids;
  };
  // The four cases cover a foreign key followed forwards, followed backwards, a join table, and
  // the limit cap. Order 10 leads to customer 1, customer 1 leads back to orders 10 and 11, and
  // user 1 reaches roles 1 and 3 through user_roles. The key is a bound parameter in each
  // statement, while the limit is written into the text: 100 by default, and 10000 when 50000 is
  // asked for.
  const Case cases[] = {
      {"orders", "10", "orders → customers", Json(),
       "SELECT t.* FROM " + qualified("customers") + " t WHERE t." + q("id") + " = (SELECT s." + q("customer_id") +
           " FROM " + qualified("orders") + " s WHERE s." + q("id") + " = " + p + " LIMIT 1) LIMIT 100",
       {1}},
      {"customers", "1", "customers ← orders", 5,
       "SELECT * FROM " + qualified("orders") + " WHERE " + q("customer_id") + " = " + p + " LIMIT 5", {10, 11}},
      {"users", "1", "users ↔ roles (via user_roles)", Json(),
       "SELECT t.* FROM " + qualified("roles") + " t JOIN " + qualified("user_roles") + " j ON j." + q("role_id") +
           " = t." + q("id") + " WHERE j." + q("user_id") + " = " + p + " LIMIT 100",
       {1, 3}},
      {"customers", "1", "customers ← orders", 50000,
       "SELECT * FROM " + qualified("orders") + " WHERE " + q("customer_id") + " = " + p + " LIMIT 10000", {10, 11}},
  };
  for (const auto& c : cases) {
    Json args = on({{"table", c.table}, {"pk_value", c.key}, {"relationship", c.relationship}});
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const Json got = value_of(call("get_related_records", args));
    EXPECT_EQ(got["sql"], c.sql) << c.relationship;
    auto ids = ids_of(got["rows"]);
    // The expected statements have no ORDER BY, so the database may return the rows in any order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.relationship;
    EXPECT_FALSE(got.contains("affected_rows"));
  }
  if (pg()) {
    EXPECT_EQ(value_of(call("get_related_records",
                            on({{"table", "orders"}, {"pk_value", "10"}, {"relationship", "orders → customers"}})))["sql"],
              "SELECT t.* FROM \"public\".\"customers\" t WHERE t.\"id\" = (SELECT s.\"customer_id\" FROM "
              "\"public\".\"orders\" s WHERE s.\"id\" = $1 LIMIT 1) LIMIT 100");
  }

  // The name must match exactly. An ASCII arrow, a capital letter, a leading space or the wrong
  // direction each make it unknown.
  for (const std::string name : {"orders -> customers", "Orders → customers", "orders → Customers", " orders → customers",
                                 "orders ← customers"}) {
    EXPECT_EQ(error_of(call("get_related_records", on({{"table", "orders"}, {"pk_value", "10"}, {"relationship", name}}))),
              "Invalid parameter: Relationship not found: " + name);
  }
  // The source row is looked up by its primary key, and the call takes no column name, so a table
  // without a key cannot be a starting point.
  EXPECT_EQ(error_of(call("get_related_records",
                          on({{"table", "keyless"}, {"pk_value", "1"}, {"relationship", "keyless → customers"}}))),
            "Invalid parameter: Source table has no PK");
  EXPECT_EQ(error_of(call("get_related_records",
                          on({{"table", "orders"}, {"pk_value", 10}, {"relationship", "orders → customers"}}))),
            "Missing required parameter: pk_value");
  // The arrow takes three bytes in UTF-8, so the name is 20 bytes long and a length of 21 adds the
  // NUL at its end.
  EXPECT_EQ(error_of(call("get_related_records", on({{"table", "orders"}, {"pk_value", "10"},
                                                     {"relationship", std::string("orders → customers\0", 21)}}))),
            "Invalid parameter: relationship must not contain a NUL character");
}

TEST_P(ToolsTest, TheGraphWalksFromTheStartTablesToTheGivenDepth) {
  const std::string s = schema_name();
  // Reduces a graph to table name and depth, so that a whole walk can be compared at once whatever
  // the order of its tables.
  const auto depths = [&](const Json& args) {
    std::map<std::string, int> out;
    const Json graph = value_of(call("get_schema_graph", args));
    for (const auto& t : graph["tables"]) out[t["table"]] = t["depth"];
    return out;
  };
  using Depths = std::map<std::string, int>;
  // The join table user_roles is reported at the depth of users, so roles is one step away and not
  // two. At depth 0 below, the join table is absent as well.
  EXPECT_EQ(depths(on({{"tables", Json::array({"users"})}})), (Depths{{"users", 0}, {"user_roles", 0}, {"roles", 1}}));
  EXPECT_EQ(depths(on({{"tables", Json::array({"users"})}, {"depth", 0}})), (Depths{{"users", 0}}));
  const Depths one = {{"orders", 0}, {"customers", 1}};
  // Text, negative, fractional and null depths all give the same walk as the default depth of 1.
  // The number and the null among the table names are skipped, leaving "orders".
  for (const Json& depth : {Json("2"), Json(-1), Json(1.5), Json(nullptr), Json(1)}) {
    EXPECT_EQ(depths(on({{"tables", Json::array({"orders", 7, nullptr})}, {"depth", depth}})), one) << depth.dump();
  }
  const Depths two = {{"orders", 0}, {"customers", 1}, {"keyless", 2}};
  EXPECT_EQ(depths(on({{"tables", Json::array({"orders"})}, {"depth", 2}})), two);
  // 4294967298 is 2^32 + 2, too large for 32 bits, and must give the same tables as depth 2.
  EXPECT_EQ(depths(on({{"tables", Json::array({"orders"})}, {"depth", 4294967298ull}})), two);

  const Json graph = value_of(call("get_schema_graph", on({{"tables", Json::array({"orders"})}})));
  EXPECT_EQ(graph["tables"][0]["id"], s + ".orders");
  // The default walk stops at customers, whose neighbour keyless it has not visited, so customers
  // is listed as the boundary.
  EXPECT_EQ(graph["boundary_tables"], Json::array({s + ".customers"}));

  for (const Json& tables : {Json::array({7}), Json::array(), Json("orders")}) {
    EXPECT_EQ(error_of(call("get_schema_graph", on({{"tables", tables}}))), "'tables' must contain at least one table name");
  }
  // Both the connection and the table list are unusable here. The message shows that the
  // connection is checked first.
  EXPECT_EQ(error_of(call("get_schema_graph", on({{"tables", Json::array()}}, "closed"))),
            "Connection 'Conn closed' is not connected");
  if (lite()) {
    // "a-b" cannot be described: logged and left out, and the call goes on.
    EXPECT_EQ(depths(on({{"tables", Json::array({"a-b", "t"})}})), (Depths{{"t", 0}}));
    EXPECT_NE(mcp().err().find("graph: describe_table failed"), std::string::npos) << mcp().err();
  }
}

TEST_P(ToolsTest, ReadAccessCapsAndRefusesWriteAccessCommits) {
  struct Read {
    Json limit;
    std::string sql;
    std::size_t rows;
  };
  // The final semicolon is removed and LIMIT is added on a line of its own, where a trailing "--"
  // comment could not swallow it. The default is 1000 rows here, not the 100 of get_records, and
  // the cap is again 10000. The text "50" counts as no limit.
  const Read reads[] = {
      {50000, "SELECT id FROM credit_limits\nLIMIT 10000", 10000},
      {0, "SELECT id FROM credit_limits\nLIMIT 0", 0},
      {"50", "SELECT id FROM credit_limits\nLIMIT 1000", 1000},
      {Json(), "SELECT id FROM credit_limits\nLIMIT 1000", 1000},
  };
  for (const auto& r : reads) {
    Json args = on({{"sql", "SELECT id FROM credit_limits;"}});
    if (!r.limit.is_null()) args["limit"] = r.limit;
    const Json got = value_of(call("execute_query", args));
    EXPECT_EQ(got["sql"], r.sql);
    EXPECT_EQ(got["rows"].size(), r.rows) << r.sql;
  }
  struct Refusal {
    std::string sql;
    std::string error;
  };
  // The second statement breaks two rules, and the message names DROP, not the number of
  // statements. In the last case 28 characters, the NUL and "--" make up the length of 31.
  const Refusal refusals[] = {
      {"DELETE FROM t", "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed"},
      {"SELECT 1; DROP TABLE t", "Query not allowed: DROP statements are not allowed"},
      {"SELECT 1; SELECT 2", "Query not allowed: Multiple statements are not allowed"},
      {std::string("SELECT id FROM credit_limits\0--", 31), "Invalid parameter: sql must not contain a NUL character"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of(call("execute_query", on({{"sql", r.sql}}))), r.error) << r.sql;
  EXPECT_EQ(error_of(call("execute_query", on({{"sql", "UPDATE t SET qty = 1"}}))),
            "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed");

  // With write access the statement runs, and the answer has empty columns and rows. The final
  // semicolon is removed here too.
  const Json updated = value_of(call("execute_query", on({{"sql", "UPDATE t SET qty = 11 WHERE id = 1;"}}, "w")));
  EXPECT_EQ(updated["columns"], Json::array());
  EXPECT_EQ(updated["rows"], Json::array());
  EXPECT_FALSE(updated.contains("affected_rows"));
  EXPECT_EQ(updated["sql"], "UPDATE t SET qty = 11 WHERE id = 1");
  // Reading the value through "r", and then through the test's own connection, shows that the
  // change was committed and is not just visible inside "w".
  EXPECT_EQ(value_of(call("execute_query", on({{"sql", "SELECT qty FROM t WHERE id = 1"}})))["rows"],
            (Json::array({{{"qty", 11}}})));
  EXPECT_EQ(scalar(*conn, "SELECT qty FROM t WHERE id = 1"), 11);

  const Json all = value_of(call("execute_query", on({{"sql", "SELECT * FROM credit_limits"}, {"limit", 5}}, "w")));
  // With write access the limit of 5 is ignored: the statement is sent unchanged and all 20000
  // rows come back.
  EXPECT_EQ(all["rows"].size(), 20000u);
  EXPECT_EQ(all["sql"], "SELECT * FROM credit_limits");

  // The access is read again from the file at every call.
  write_connections("write");
  EXPECT_EQ(error_of(call("execute_query", on({{"sql", "UPDATE t SET qty = 12 WHERE id = 1"}}))), "");
  EXPECT_EQ(scalar(*conn, "SELECT qty FROM t WHERE id = 1"), 12);
  write_connections("read");
  EXPECT_EQ(error_of(call("execute_query", on({{"sql", "UPDATE t SET qty = 13 WHERE id = 1"}}))),
            "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed");
  // A hidden connection is answered as if it did not exist, although the server still has it open
  // from SetUp.
  write_connections("hidden");
  EXPECT_EQ(error_of(call("execute_query", on({{"sql", "SELECT 1"}}))), "Connection not found: r");
  // The value is still 12, so the refused update to 13 did not reach the table.
  EXPECT_EQ(scalar(*conn, "SELECT qty FROM t WHERE id = 1"), 12);
}

// Another program changes a table under a page the assistant reads, while the table's
// description is cached (the schema graph reads and keeps every table's): a dropped column fails
// the one read that still names it (never its name as a made-up value) and the next page heals;
// an added column shows once a failed read has dropped the stale description.
TEST_P(ToolsTest, PagesAndRecordsHealAfterAColumnIsDroppedOrAddedOutside) {
  const auto names_of = [](const Json& page) {
    Strings names;
    for (const auto& c : page["columns"]) names.push_back(c["name"]);
    return names;
  };
  const auto rows_of = [&](const Json& args) { return value_of(call("get_records", args)); };
  // ASSERT returns from the lambda alone, so the test itself goes on after a failure here.
  const auto graph = [&] { ASSERT_FALSE(call("get_schema_graph", on({{"tables", Json::array({"t"})}})).contains("isError")); };
  // The schema worker flags and re-reads each table while it warms the cache: on a busy machine
  // it can still be at it here. Wait until it has described the last table it queued.
  const auto warmed = [&] {
    // The whole log is read again from its start at each poll, so the result depends on the last
    // matching lines and no state is kept between polls.
    std::istringstream trace(mcp().err());
    std::string last;  // " schema=… table=… " of the last table taken, while the queue is empty
    bool done = false;
    for (std::string line; std::getline(trace, line);) {
      if (const auto at = line.find("warming table connection_id=r "); at != std::string::npos) {
        const auto schema_at = line.find(" schema=", at);
        // While tables remain in the queue `last` stays empty, so descriptions of earlier tables
        // do not count. For the final one it keeps the text from " schema=" up to " priority=".
        // The space added at the end stops "table=t" from matching a longer name that begins with
        // t.
        last = line.find("queue_remaining=0") == std::string::npos
                   ? ""
                   : line.substr(schema_at, line.find(" priority=", schema_at) - schema_at) + " ";
        done = false;
      } else if (line.find("preload complete — queued 0 ") != std::string::npos &&
                 line.find("connection_id=r ") != std::string::npos) {
        // Nothing was queued, so there is no last table to wait for.
        done = true;
      } else if (!last.empty() && line.find("connection_id=r" + last) != std::string::npos &&
                 line.find("describe") != std::string::npos) {
        done = true;
      }
    }
    return done;
  };
  // Without this wait a late re-read could refresh the description of "t" just after the column is
  // dropped, and the failure expected below would not happen.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !warmed();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the schema worker did not finish\n" << mcp().err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  graph();
  ASSERT_EQ(names_of(rows_of(on({{"table", "t"}}))), (Strings{"id", "qty"}));

  // Dropped outside: the read that still names it fails with the engine's own text.
  ASSERT_TRUE(ok(conn->execute_raw("ALTER TABLE t DROP COLUMN qty")));
  const std::string failed = error_of(call("get_records", on({{"table", "t"}})));
  // SQLite can take an unknown name in double quotes as a text value and answer the word "qty" in
  // each row. The engine's own error is therefore required.
  const std::string expected = pg()   ? R"(column "qty" does not exist)"
                               : my() ? "Unknown column 'qty'"
                                      : "no such column: qty";
  EXPECT_NE(failed.find(expected), std::string::npos) << failed;
  // The same call now succeeds: the failed read dropped the stale description, so this page is
  // built from the table as it is.
  const Json healed = rows_of(on({{"table", "t"}}));
  EXPECT_EQ(names_of(healed), Strings{"id"});
  EXPECT_EQ(healed["rows"], (Json::parse(R"([{"id":1},{"id":2},{"id":3}])")));
  EXPECT_EQ(value_of(call("get_record", on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", "2"}}))), (Json{{"id", 2}}));

  // Added outside while a description of the table is cached (the graph's, or the schema
  // worker's taken since): the page cannot know. A failed look-up on a key column the table does
  // not have is the database's refusal, never the first row, and drops that description; the
  // next page and record read the table as it is.
  ASSERT_TRUE(ok(conn->execute_raw("ALTER TABLE t ADD COLUMN label VARCHAR(10)")));
  ASSERT_TRUE(ok(conn->execute_raw("UPDATE t SET label = 'l' WHERE id = 2")));
  graph();
  // The key value equals the column name on purpose. If SQLite took both as text, 'nope' = 'nope'
  // would hold for each row and the first one would come back as a match.
  const std::string nope = error_of(call("get_record", on({{"table", "t"}, {"pk_column", "nope"}, {"pk_value", "nope"}})));
  const std::string unknown = pg() ? R"(column "nope" does not exist)" : my() ? "Unknown column 'nope'" : "no such column: nope";
  EXPECT_NE(nope.find(unknown), std::string::npos) << nope;
  const Json widened = rows_of(on({{"table", "t"}}));
  EXPECT_EQ(names_of(widened), (Strings{"id", "label"}));
  // Row 1 of the page is id 2, because pages are sorted by the key. It is the one row that was
  // given a label.
  EXPECT_EQ(widened["rows"][1], (Json{{"id", 2}, {"label", "l"}}));
  EXPECT_EQ(value_of(call("get_record", on({{"table", "t"}, {"pk_column", "id"}, {"pk_value", "2"}}))),
            (Json{{"id", 2}, {"label", "l"}}));
}

// Runs each test above once for each of the three engines. Without it the parameterised tests
// would have no instances to run.
INSTANTIATE_TEST_SUITE_P(Engines, ToolsTest,
                         ::testing::Values(DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite),
                         engine_name_of);

}  // namespace
}  // namespace vellumdock::testing
