// The table page command end to end through the headless driver `vellumdock-invoke --events`, on
// PostgreSQL, MariaDB and a SQLite file: the statement texts with the engine's default schema,
// long cells cut and named, the declared types and kinds of the columns, a vector column read
// whole, names that need quoting (key words included), the table list of each reported statement,
// and the answers for ids that are not open.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "commands/driver_session.hpp"
#include "db/pool/engine_support.hpp"
#include "runtime/task.hpp"
#include "support/pgvector_standin.hpp"
#include "support/test_env.hpp"

namespace vellumdock::commands::test {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using vellumdock::testing::test_setting;
// Runs the same page requests against three engines and compares the statements, rows and column
// descriptions. Each engine's test creates the tables through Admin, then gives expect_pages an
// Engine holding the texts and values that differ between dialects. expect_pages sends everything
// in one driver session, reads the answers by position and then goes through the reported
// statements. The request order therefore matters: the second page of users has to follow the
// first directly to show that the cached columns are used.
const auto request = DriverSession::request;

// Counts copies of s, not bytes: repeat("é", 4096) is 4096 characters but 8192 bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Json page_args(const std::string& id, Json params) { return {{"connectionId", id}, {"params", std::move(params)}}; }

// What one engine's run must show.
struct Engine {
  // Sent with connect and again as connectionId of each page request. The tests fill this struct
  // with designated initializers, which must follow the order of the members here.
  std::string id;
  Json connect;                 // the connect params
  // Sent explicitly with the sorted page and expected before the table name in the reported table
  // lists, as in "public.users". For MariaDB it is the database name.
  std::string schema;           // the default schema
  std::string users_statement;  // the page of users without a schema
  std::string sorted_statement; // the page of users sorted by age, then id
  Json docs_columns;            // name, declared type and kind of each docs column
  std::string vector_column;    // read whole ("": the engine has no vector type)
  // A piece of SQL searched for in the docs statement. For PostgreSQL it stops after the inner
  // parenthesis, so it matches whatever follows the column there.
  std::string vector_size;      // the size item that the vector column must not get
  Json vector_value;            // the vector of the first row
  // The bare name, such as we"ird, which the page itself has to quote as "we""ird". When it is
  // empty, the request and its check are left out.
  std::string weird;            // a table name holding the dialect's quote ("": none)
};

// Needs users, docs and grant filled as in the tests below, plus the weird table if one is named.
// A failed ASSERT here returns from this helper alone, so the calling test still goes on to drop
// its database.
void expect_pages(const Engine& e) {
  // The filter keeps the rows with "d" and "e" and drops (3, 'w', 'f'); sorting by "update"
  // descending puts 'v' before 'u'. The expected order is therefore 2, 1.
  const Json grant = {{"table", "grant"},
                      {"sort", {{{"column", "update"}, {"direction", "Desc"}}}},
                      {"filters", {{"type", "clause"}, {"filter", {{"column", "delete"}, {"operator", "In"}, {"value", {"d", "e"}}}}}}};
  std::vector<Json> requests = {
      request("connect", {{"id", e.id}, {"params", e.connect}}),
      request("get_records", page_args(e.id, {{"table", "users"}})),
      request("get_records", page_args(e.id, {{"table", "users"}, {"schema", e.schema}, {"limit", 2}, {"offset", 1},
                                              {"sort", {{{"column", "age"}, {"direction", "Desc"}}, {{"column", "id"}, {"direction", "Asc"}}}}})),
      request("get_records", page_args(e.id, {{"table", "docs"}})),
      request("get_records", page_args(e.id, grant)),
      request("get_records", page_args(e.id, {{"table", "grant"}})),
  };
  // Appended last so that the positions 0 to 5 used below hold for every engine.
  if (!e.weird.empty()) requests.push_back(request("get_records", page_args(e.id, {{"table", e.weird}})));
  const auto s = DriverSession::run(requests);
  // The answers are indexed below, so a driver that stopped early has to end the check here, with
  // its error output shown.
  ASSERT_EQ(s.answers.size(), requests.size()) << s.err;
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];

  const Json& users = s.answers[1]["ok"];
  EXPECT_EQ(users["sql"], e.users_statement) << s.answers[1];
  EXPECT_EQ(users["rows"].size(), 3u);
  EXPECT_EQ(users["rows"][0]["id"], 1);
  const Json& sorted = s.answers[2]["ok"];
  EXPECT_EQ(sorted["sql"], e.sorted_statement);
  ASSERT_EQ(sorted["rows"].size(), 2u) << s.answers[2];
  // Offset 1 skips id 1 and limit 2 takes the rest. The two rows of age 20 are told apart by the
  // second sort key alone.
  EXPECT_EQ(sorted["rows"][0]["id"], 2);  // (1, 20), (2, 20), (3, 10) from the second on
  EXPECT_EQ(sorted["rows"][1]["id"], 3);

  const Json& docs = s.answers[3]["ok"];
  ASSERT_TRUE(s.answers[3].contains("ok")) << s.answers[3];
  EXPECT_EQ(docs["columns"], e.docs_columns);
  // Rows count from 0, so row 1 is id 2. Its 4097 characters are one over the limit, while row 0
  // with exactly 4096 is not cut. full_size counts characters; in bytes it would be 8194.
  EXPECT_EQ(docs["truncated_cells"], Json::parse(R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])"));
  // A cut cell does not set the flag of the whole result.
  EXPECT_EQ(docs["truncated"], false);
  ASSERT_EQ(docs["rows"].size(), 3u);
  Strings names;
  for (const auto& c : docs["columns"]) names.push_back(c["name"]);
  for (const auto& row : docs["rows"]) {
    Strings keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    // Equal names in equal order also prove that the helper columns "__vd_size_N" are taken out of
    // the rows.
    EXPECT_EQ(keys, names);
  }
  EXPECT_EQ(docs["rows"][0]["body"], repeat("é", 4096));
  EXPECT_EQ(docs["rows"][1]["body"], repeat("é", 4096));
  EXPECT_TRUE(docs["rows"][2]["body"].is_null());
  const std::string docs_sql = docs["sql"];
  // The size items are numbered from 0 over the columns that get one, not by column position: in
  // SQLite's users page the third column has "__vd_size_0". With 6 docs columns "__vd_size_5"
  // would mean that all of them, id included, were measured.
  EXPECT_EQ(docs_sql.find("__vd_size_" + std::to_string(names.size() - 1)), std::string::npos) << docs_sql;
  if (!e.vector_column.empty()) {
    EXPECT_EQ(docs["rows"][0][e.vector_column], e.vector_value);
    EXPECT_EQ(docs_sql.find(e.vector_size), std::string::npos) << docs_sql;
  }

  // key words as names, quoted by the page itself
  EXPECT_EQ(s.answers[4]["ok"]["rows"], Json::parse(R"([{"create":2,"update":"v","delete":"e"},
                                                          {"create":1,"update":"u","delete":"d"}])"))
      << s.answers[4];
  // Without a sort the row with key 1 comes first, where the filtered page above began with 2.
  EXPECT_EQ(s.answers[5]["ok"]["rows"][0]["create"], 1) << s.answers[5];
  if (!e.weird.empty()) {
    EXPECT_EQ(s.answers[6]["ok"]["rows"], Json::parse(R"([{"id":1,"note":"x"}])")) << s.answers[6];
  }

  // Every statement of a page carries the page's table: the catalogue look-up of a miss, then
  // the page; the second page of a table sends the page alone.
  std::vector<std::pair<std::string, Strings>> seen;
  for (const auto& p : s.log_events("sql")) {
    Strings tables;
    for (const auto& t : p["tables"]) tables.push_back(t);
    seen.emplace_back(p["sql"], tables);
  }
  std::size_t pages = 0;
  for (const auto& [sql, tables] : seen) {
    ASSERT_EQ(tables.size(), 1u) << sql;
    // Recognises a page by its text, which keeps the catalogue look-ups out of the count.
    if (sql.starts_with("SELECT ") && sql.find("LIMIT") != std::string::npos && sql.find(" OFFSET ") != std::string::npos) ++pages;
  }
  // All requests but connect are pages: 7 requests give 6 pages, and 5 where there is no weird
  // table.
  EXPECT_EQ(pages, requests.size() - 1);
  // Guards the three fixed positions read below.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, Strings{e.schema + ".users"});
  EXPECT_NE(seen[0].first, e.users_statement);  // the columns from the catalogue
  EXPECT_EQ(seen[1].first, e.users_statement);
  // Directly after the first page, with no look-up between them. The first request left the schema
  // out and this one names it, so both must lead to the same cache entry.
  EXPECT_EQ(seen[2].first, sorted["sql"]);       // served from the cache
  EXPECT_EQ(seen[2].second, Strings{e.schema + ".users"});
  for (const auto& p : s.log_events("app")) EXPECT_NE(p["message"], "get_records failed") << p;
}

// The users table of every engine: three rows, ages 20, 20, 10.
const Strings users_rows = {"INSERT INTO users VALUES (1, 20, NULL), (2, 20, NULL), (3, 10, NULL)"};

// A handle for setting up fixtures, its statements reported nowhere.
struct Admin {
  // Declared before conn so that it is destroyed after it; the destructor also needs it to run the
  // close.
  runtime::Runtime rt;
  std::optional<db::DatabaseConnection> conn;
  explicit Admin(const db::types::ConnectParams& p) {
    auto driver = db::test::open_driver(rt, p);
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. After a failure conn stays empty and exec() returns false.
    EXPECT_TRUE(driver) << driver.error().display();
    if (driver) conn.emplace(std::move(*driver), "admin", nullptr);
  }
  // Waits for the close to finish. The tests put Admin in a block of its own so that the
  // connection is gone before the next step.
  ~Admin() {
    if (conn) runtime::block_on(rt, conn->close());
  }
  // Reports a failure together with its SQL. The result lets set-up steps stop the test, while the
  // final clean-up can ignore it.
  bool exec(const std::string& sql) {
    if (!conn) return false;
    auto r = runtime::block_on(rt, conn->execute_raw(sql));
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return r.has_value();
  }
};

// HOST and PORT must be set, since they are dereferenced unchecked; both callers run
// VD_REQUIRE_SERVICE for the prefix first. A missing user or password becomes an empty string.
Json server_params(const std::string& prefix, const char* driver, const std::string& database) {
  return Json{{"name", prefix},
              {"host", *test_setting(prefix + "_HOST")},
              {"port", std::stoi(*test_setting(prefix + "_PORT"))},
              {"database", database},
              {"user", test_setting(prefix + "_USER").value_or("")},
              {"password", test_setting(prefix + "_PASSWORD").value_or("")},
              {"sslMode", nullptr},
              {"connectionTimeoutSeconds", 10},
              {"driver", driver}};
}

TEST(PageCommandInvoke, Postgres) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres);
  // The process id keeps runs that share a server apart.
  const std::string database = "vd_page_invoke_" + std::to_string(::getpid());
  {
    Admin admin(p);
    // Removes what an earlier run with the same process id may have left; FORCE ends sessions
    // still connected to it. CREATE DATABASE is sent separately because PostgreSQL refuses it
    // inside a transaction, which several statements in one message would form.
    ASSERT_TRUE(admin.exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"));
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + database));
  }
  auto scratch = p;
  scratch.database = database;
  {
    Admin db(scratch);
    const std::string types = ::vellumdock::testing::pgvector_standin_sql("public");
    // Sends the text one statement at a time without the semicolons: "A;B;" gives "A" and "B".
    // Text after the last semicolon is not sent, and a semicolon inside a literal or function body
    // would split the statement there.
    for (std::size_t start = 0, semi; (semi = types.find(';', start)) != std::string::npos; start = semi + 1) {
      ASSERT_TRUE(db.exec(types.substr(start, semi - start)));
    }
    // The literals are wrapped in std::string because users_rows[0] is one, and a braced list in a
    // range-for needs a single element type. The bodies of docs are exactly at the limit, one
    // character over it, and NULL.
    for (const std::string& sql : {
             std::string("CREATE TABLE users (id int PRIMARY KEY, age int, created_at timestamp)"), users_rows[0],
             std::string("CREATE TABLE docs (id int PRIMARY KEY, body text, j json, jb jsonb, span interval, v public.vector)"),
             std::string("INSERT INTO docs VALUES (1, repeat('é', 4096), '{\"a\": 1}', '{\"b\": 2}', interval '1 day', "
                         "'[1,2,3]'), (2, repeat('é', 4097), NULL, NULL, NULL, NULL), (3, NULL, NULL, NULL, NULL, NULL)"),
             std::string("CREATE TABLE \"grant\" (\"create\" int PRIMARY KEY, \"update\" text, \"delete\" text)"),
             std::string("INSERT INTO \"grant\" VALUES (1, 'u', 'd'), (2, 'v', 'e'), (3, 'w', 'f')"),
             std::string("CREATE TABLE \"we\"\"ird\" (id int PRIMARY KEY, note text)"),
             std::string("INSERT INTO \"we\"\"ird\" VALUES (1, 'x')"),
         }) {
      ASSERT_TRUE(db.exec(sql));
    }
  }
  expect_pages({
      .id = "pg",
      .connect = server_params("VELLUMDOCK_TEST_PG", "postgres", database),
      .schema = "public",
      .users_statement = R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)",
      .sorted_statement =
          R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "age" DESC, "id" ASC LIMIT 2 OFFSET 1)",
      .docs_columns = Json::parse(R"([{"name":"id","data_type":"integer","column_kind":"integer"},
          {"name":"body","data_type":"text","column_kind":"text"},
          {"name":"j","data_type":"json","column_kind":"json"},
          {"name":"jb","data_type":"jsonb","column_kind":"json"},
          {"name":"span","data_type":"interval","column_kind":"interval"},
          {"name":"v","data_type":"vector","column_kind":"vector"}])"),
      .vector_column = "v",
      .vector_size = R"(length(("v"))",
      .vector_value = Json::parse("[1.0, 2.0, 3.0]"),
      .weird = "we\"ird",
  });
  // Connects to the original database again, since PostgreSQL does not drop the one that the
  // session itself is using.
  Admin admin(p);
  admin.exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

TEST(PageCommandInvoke, Mariadb) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", db::schema::DatabaseEngine::Mysql);
  const std::string database = "vd_page_invoke_" + std::to_string(::getpid());
  {
    Admin admin(p);
    ASSERT_TRUE(admin.exec("DROP DATABASE IF EXISTS `" + database + "`"));
    // Sets the character set explicitly so that "é" does not depend on the server's default.
    ASSERT_TRUE(admin.exec("CREATE DATABASE `" + database + "` DEFAULT CHARSET utf8mb4"));
  }
  auto scratch = p;
  scratch.database = database;
  {
    Admin db(scratch);
    // In MariaDB JSON is an alias of LONGTEXT, which is why column j is expected below as
    // "longtext" of kind "text".
    for (const std::string& sql : {
             std::string("CREATE TABLE users (id INT PRIMARY KEY, age INT, created_at DATETIME)"), users_rows[0],
             // MariaDB 10.11 has no vector type
             std::string("CREATE TABLE docs (id INT PRIMARY KEY, body TEXT, j JSON, span TIME)"),
             std::string("INSERT INTO docs VALUES (1, REPEAT('é', 4096), '{\"a\": 1}', '10:00:00'), "
                         "(2, REPEAT('é', 4097), NULL, NULL), (3, NULL, NULL, NULL)"),
             std::string("CREATE TABLE `grant` (`create` INT PRIMARY KEY, `update` TEXT, `delete` TEXT)"),
             std::string("INSERT INTO `grant` VALUES (1, 'u', 'd'), (2, 'v', 'e'), (3, 'w', 'f')"),
             std::string("CREATE TABLE `we``ird` (id INT PRIMARY KEY, note TEXT)"),
             std::string("INSERT INTO `we``ird` VALUES (1, 'x')"),
         }) {
      ASSERT_TRUE(db.exec(sql));
    }
  }
  // The empty vector_column skips both vector checks. The size item check still applies: with 4
  // docs columns "__vd_size_3" must not occur.
  expect_pages({
      .id = "my",
      .connect = server_params("VELLUMDOCK_TEST_MYSQL", "mysql", database),
      .schema = database,
      .users_statement = "SELECT `id`, `age`, `created_at` FROM `" + database + "`.`users`  ORDER BY `id` ASC LIMIT 100 OFFSET 0",
      .sorted_statement =
          "SELECT `id`, `age`, `created_at` FROM `" + database + "`.`users`  ORDER BY `age` DESC, `id` ASC LIMIT 2 OFFSET 1",
      .docs_columns = Json::parse(R"([{"name":"id","data_type":"int","column_kind":"integer"},
          {"name":"body","data_type":"text","column_kind":"text"},
          {"name":"j","data_type":"longtext","column_kind":"text"},
          {"name":"span","data_type":"time","column_kind":"time"}])"),
      .vector_column = "",
      .vector_size = "",
      .vector_value = nullptr,
      .weird = "we`ird",
  });
  Admin admin(p);
  admin.exec("DROP DATABASE IF EXISTS `" + database + "`");
}

TEST(PageCommandInvoke, SqliteAndIdsThatAreNotOpen) {
  vellumdock::testing::TempDir dir;
  const std::string file = (dir.path() / "pages.db").string();
  sqlite3* created = nullptr;
  // Opening and closing leaves an empty file, which SQLite accepts as an empty database, so the
  // connections below find the file in place.
  ASSERT_EQ(sqlite3_open(file.c_str(), &created), SQLITE_OK);
  sqlite3_close(created);
  {
    db::types::ConnectParams p;
    p.driver = db::schema::DatabaseEngine::Sqlite;
    p.database = "main";
    p.filePath = file;
    p.connectionTimeoutSeconds = 5;
    Admin db(p);
    // The recursive query builds the long texts by adding one "é" per step. Steps 4096 and 4097
    // are kept and become ids 1 and 2 through n - 4095; CASE without ELSE leaves meta and v NULL
    // for id 2. SQLite accepts the declared type vector(3) as it stands and stores the text.
    for (const std::string& sql : {
             std::string("CREATE TABLE users (id INTEGER PRIMARY KEY, age INTEGER, created_at TEXT)"), users_rows[0],
             std::string("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, meta JSON, v vector(3))"),
             std::string("WITH RECURSIVE r(n, s) AS (SELECT 1, 'é' UNION ALL SELECT n + 1, s || 'é' FROM r WHERE n < 4097) "
                         "INSERT INTO docs SELECT n - 4095, s, CASE n WHEN 4096 THEN '{\"a\": 1}' END, "
                         "CASE n WHEN 4096 THEN '[1,2,3]' END FROM r WHERE n >= 4096"),
             std::string("INSERT INTO docs VALUES (3, NULL, NULL, NULL)"),
             std::string("CREATE TABLE \"grant\" (\"create\" INTEGER PRIMARY KEY, \"update\" TEXT, \"delete\" TEXT)"),
             std::string("INSERT INTO \"grant\" VALUES (1, 'u', 'd'), (2, 'v', 'e'), (3, 'w', 'f')"),
         }) {
      ASSERT_TRUE(db.exec(sql));
    }
  }
  const Json connect = {{"name", "file"}, {"host", ""},          {"port", 0},          {"database", "main"},
                        {"user", ""},     {"password", ""},     {"sslMode", nullptr}, {"driver", "sqlite"},
                        {"filePath", file}};
  // created_at is TEXT here, so it is cut and measured even though its values are all NULL; the
  // other engines declare a date type and select it plainly. The vector comes back as the stored
  // string, not as an array of numbers.
  expect_pages({
      .id = "lite",
      .connect = connect,
      .schema = "main",
      .users_statement = R"(SELECT "id", "age", substr("created_at", 1, 4096) AS "created_at", )"
                         R"(length("created_at") AS "__vd_size_0" FROM "main"."users"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)",
      .sorted_statement = R"(SELECT "id", "age", substr("created_at", 1, 4096) AS "created_at", )"
                          R"(length("created_at") AS "__vd_size_0" FROM "main"."users"  ORDER BY "age" DESC, "id" ASC )"
                          R"(LIMIT 2 OFFSET 1)",
      .docs_columns = Json::parse(R"j([{"name":"id","data_type":"INTEGER","column_kind":"integer"},
          {"name":"body","data_type":"TEXT","column_kind":"text"},
          {"name":"meta","data_type":"JSON","column_kind":"json"},
          {"name":"v","data_type":"vector(3)","column_kind":"unknown"}])j"),
      .vector_column = "v",
      .vector_size = R"(length("v"))",
      .vector_value = "[1,2,3]",
      .weird = "",
  });

  // Ids that are not open: answered at once, nothing logged, nothing sent.
  const auto s = DriverSession::run({
      request("save_connection", {{"conn", Json::parse(R"({"id":"saved","name":"Kept One","host":"127.0.0.1",
                                                          "port":5432,"database":"d","user":"u","sslMode":null})")}}),
      request("get_records", page_args("saved", {{"table", "users"}})),
      request("get_records", page_args("x", {{"table", "users"}})),
      request("get_records", page_args("x", {{"table", 5}})),
  });
  ASSERT_EQ(s.answers.size(), 4u);
  // A saved connection that was never opened is reported by its name, not its id, which also shows
  // that the save before it took effect.
  EXPECT_EQ(s.answers[1].dump(),
            R"({"err":{"kind":"ConnectionNotConnected","message":"Connection 'Kept One' is not connected"}})");
  // Neither saved nor open, so it is a different kind and the message can give nothing but the id.
  EXPECT_EQ(s.answers[2].dump(), R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: x"}})");
  // The table is a number, so the arguments do not decode. Just the presence of an error is
  // checked, not its text.
  EXPECT_TRUE(s.answers[3].contains("err")) << s.answers[3];  // the shell's argument error
  EXPECT_TRUE(s.log_events("sql").empty());
  for (const auto& p : s.log_events("app")) EXPECT_NE(p["target"], "vellumdock_lib::commands::query") << p;
}

}  // namespace
}  // namespace vellumdock::commands::test
