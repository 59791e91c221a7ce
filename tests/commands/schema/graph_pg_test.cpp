// The schema graph command on PostgreSQL, in process: the graph cases as one table (tables only,
// keys, self-reference, join tables, keys into another schema, an empty schema, dotted names),
// the same answer whatever order the descriptions finish in, failed and abandoned describes, a
// failed listing, and a second graph within the descriptions' time limit.
#include <map>
#include <stdexcept>

#include "db/introspector.hpp"
#include "db/schema/access.hpp"
#include "pg_fixture.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::commands::test {
namespace {

using namespace std::chrono_literals;
using db::introspector::SchemaIntrospector;

// The catalogue reads of the connection, with a pause per table before its description, and two
// tables that do not describe: "fails" answers an error, "boom" throws.
class PacedReader final : public db::schema::CatalogReader {
 public:
  // Replaces the whole map, so a table that is not listed has no pause and an empty map removes
  // them all. Call it before the graph, since each describe looks up its pause when it starts.
  void pace(std::map<std::string, std::chrono::milliseconds> delays) {
    std::lock_guard lock(mutex_);
    delays_ = std::move(delays);
  }
  // The total since the reader was made, failed and throwing calls included. It is not reset, so
  // tests compare the values before and after a graph.
  int describes() const { return describes_; }

  boost::asio::awaitable<Result<std::vector<db::types::SchemaInfo>>> list_schemas(
      const db::DatabaseConnection& conn) const override {
    // Listings go straight to the database, neither paced nor counted.
    return SchemaIntrospector::list_schemas(conn);
  }
  boost::asio::awaitable<Result<std::vector<db::types::TableInfo>>> list_tables(const db::DatabaseConnection& conn,
                                                                              std::string_view schema) const override {
    return SchemaIntrospector::list_tables(conn, schema);
  }
  // The names are views that are read again after the pause, so the caller must keep the strings
  // alive until the coroutine ends.
  boost::asio::awaitable<Result<db::types::TableDescription>> describe_table(const db::DatabaseConnection& conn,
                                                                           std::string_view schema,
                                                                           std::string_view table) const override {
    // Counted before the pause and before either failure, so the number means attempts and not
    // successes.
    ++describes_;
    std::chrono::milliseconds delay{0};
    {
      // The lock ends with this block, before the co_await. Held across the pause, it would block
      // other describes and might be released on a different thread.
      std::lock_guard lock(mutex_);
      if (auto it = delays_.find(std::string(table)); it != delays_.end()) delay = it->second;
    }
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    // The exception surfaces where the caller awaits the describe, while "fails" below comes back
    // as an ordinary error value; the graph has to survive both.
    if (table == "boom") throw std::runtime_error("describe exploded");
    if (table == "fails") {
      co_return std::unexpected(AppError(db::types::DbError::server("permission denied for table fails")));
    }
    auto op = SchemaIntrospector::describe_table(conn, schema, table);
    co_return co_await std::move(op);
  }

 private:
  // Guards delays_ alone; mutable because describe_table is const in the interface.
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  // Atomic because describes can overlap on several threads.
  mutable std::atomic<int> describes_{0};
};

// Runs against a real database, but puts the paced reader between the cache and the catalogue, and
// lets the test set the cache's time.
class PgGraph : public PgSchemaCommands {
 protected:
  // The manager with these services is put in place before the base set-up runs, so that the
  // set-up finds it there.
  void SetUp() override {
    db::manager::ManagerOptions options;
    // The cache takes its time from the fixture's clocks, so clocks.advance() ages entries without
    // waiting.
    options.services.new_schema_cache = [this](const db::schema::SchemaCacheConfig& config) {
      return std::make_shared<db::schema::SchemaCache>(config, clocks.cache_clocks());
    };
    // All caches share the one reader, so its count covers each connection of the manager. The
    // lambda holds its own shared_ptr, which keeps the reader alive as long as the options need
    // it.
    options.services.new_schema_access = [reader = reader](const std::shared_ptr<db::schema::SchemaCache>& cache) {
      return std::make_shared<db::schema::SchemaAccess>(cache, reader);
    };
    // The describe counts mean something only if nothing but the graph asks for descriptions, so
    // the schema worker is replaced too.
    options.services.spawn_schema_worker = spawn_idle_worker;
    manager = db::ConnectionManager::create(nullptr, std::move(options));
    PgSchemaCommands::SetUp();
  }

  // Without a schema the member is left out.
  Json graph(std::optional<Json> schema) {
    Json args = {{"connectionId", "pg"}};
    // A JSON null is still a value: graph(nullptr) sends "schema": null, while std::nullopt sends
    // no such member.
    if (schema) args["schema"] = *schema;
    return call("get_schema_graph", args);
  }
  // Flags every cached entry of the listed tables, so that the next graph describes them live.
  void forget(const std::string& schema, const Strings& tables) {
    for (const auto& t : tables) run(cache_of("pg")->invalidate_table(key_of("pg", schema, t)));
  }

  // Made with the fixture object, so it already exists when SetUp hands it to the manager.
  std::shared_ptr<PacedReader> reader = std::make_shared<PacedReader>();
};

// The id joins schema and table with a plain dot and no quotes. The row estimate is -1 throughout,
// as these tests never run ANALYZE on their tables.
Json node(const std::string& schema, const std::string& table, int columns, bool join = false) {
  return {{"id", schema + "." + table}, {"schema", schema},        {"table", table},
          {"column_count", columns},    {"estimated_row_count", -1}, {"is_join_table", join}};
}
// An edge runs from the table that holds the foreign key to the one it refers to, labelled with
// the constraint's name. The last field is null unless the key belongs to a join table, and then
// it names that table.
Json edge(const std::string& from, const std::string& to, const std::string& label, const Json& through = nullptr) {
  return {{"from", from}, {"to", to}, {"relationship_type", "ManyToOne"}, {"label", label}, {"through_join_table", through}};
}

TEST_F(PgGraph, GraphCases) {
  // g_mixed.b has an a_id column without a REFERENCES clause, so it must give no edge. The primary
  // key of g_join.enrolments consists of exactly its two foreign keys, which makes it the join
  // table here.
  exec("pg", {
                 "CREATE SCHEMA g_mixed",
                 "CREATE TABLE g_mixed.a (id int PRIMARY KEY)",
                 "CREATE TABLE g_mixed.b (id int PRIMARY KEY, a_id int, note text)",
                 "CREATE VIEW g_mixed.v AS SELECT id FROM g_mixed.a",
                 "CREATE MATERIALIZED VIEW g_mixed.m AS SELECT id FROM g_mixed.a",
                 "CREATE SCHEMA g_keys",
                 "CREATE TABLE g_keys.parent (k1 int, k2 int, PRIMARY KEY (k1, k2))",
                 "CREATE TABLE g_keys.child (id int PRIMARY KEY, p1 int, p2 int, up int,"
                 " CONSTRAINT fk_comp FOREIGN KEY (p1, p2) REFERENCES g_keys.parent,"
                 " note text, CONSTRAINT fk_self FOREIGN KEY (up) REFERENCES g_keys.child (id))",
                 "CREATE SCHEMA g_other",
                 "CREATE TABLE g_other.depts (id int PRIMARY KEY)",
                 "CREATE SCHEMA g_join",
                 "CREATE TABLE g_join.courses (id int PRIMARY KEY, dept int,"
                 " CONSTRAINT to_dept FOREIGN KEY (dept) REFERENCES g_other.depts)",
                 "CREATE TABLE g_join.students (id int PRIMARY KEY)",
                 "CREATE TABLE g_join.enrolments (student_id int REFERENCES g_join.students,"
                 " course_id int REFERENCES g_join.courses, PRIMARY KEY (student_id, course_id))",
                 "CREATE SCHEMA g_empty",
                 "CREATE VIEW g_empty.only_a_view AS SELECT 1 AS one",
                 "CREATE SCHEMA \"a.b\"",
                 "CREATE TABLE \"a.b\".c (id int)",
             });
  struct Case {
    std::string name;
    std::string schema;
    int describes;  // live descriptions the graph asks for
    Json graph;
  };
  // A composite key gives one edge, not one per column. The key into g_other gives an edge, but
  // depts gets neither a node nor a description, hence 3 describes for g_join. Edges of one table
  // follow the constraint names: fk_comp comes before fk_self although "child" sorts before
  // "parent". For "a.b" the id is "a.b.c", which only the separate schema and table fields can
  // tell apart.
  const std::vector<Case> cases = {
      {"tables only", "g_mixed", 2,
       {{"nodes", {node("g_mixed", "a", 1), node("g_mixed", "b", 3)}}, {"edges", Json::array()}}},
      {"composite key and self-reference", "g_keys", 2,
       {{"nodes", {node("g_keys", "child", 5), node("g_keys", "parent", 2)}},
        {"edges", {edge("g_keys.child", "g_keys.parent", "fk_comp"), edge("g_keys.child", "g_keys.child", "fk_self")}}}},
      {"join table and a key into another schema", "g_join", 3,
       {{"nodes", {node("g_join", "courses", 2), node("g_join", "enrolments", 2, true), node("g_join", "students", 1)}},
        {"edges",
         {edge("g_join.courses", "g_other.depts", "to_dept"),
          edge("g_join.enrolments", "g_join.courses", "enrolments_course_id_fkey", "enrolments"),
          edge("g_join.enrolments", "g_join.students", "enrolments_student_id_fkey", "enrolments")}}}},
      {"views only", "g_empty", 0, Json::parse(R"({"nodes":[],"edges":[]})")},
      {"no such schema", "g_none", 0, Json::parse(R"({"nodes":[],"edges":[]})")},
      {"dotted schema", "a.b", 1, {{"nodes", {node("a.b", "c", 1)}}, {"edges", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on across the cases, so each one is measured as a difference. No schema
    // appears twice, so no case is served from another's descriptions.
    const int before = reader->describes();
    EXPECT_EQ(graph(c.schema), (Json{{"ok", c.graph}}));
    EXPECT_EQ(reader->describes() - before, c.describes);
  }
  // No view was described.
  for (const std::string view : {"v", "m"}) EXPECT_FALSE(run(cache_of("pg")->get_description(key_of("pg", "g_mixed", view))));
  // Flushed first, or a record still on its way could make the empty list below prove nothing.
  logging::flush();
  EXPECT_TRUE(recorded().logs("graph: missing description; skipping node").empty());
}

TEST_F(PgGraph, TheAnswerDoesNotDependOnTheOrderTheDescriptionsFinishIn) {
  Strings tables;
  Strings sql = {"CREATE SCHEMA g_order", "CREATE TABLE g_order.t00 (id int PRIMARY KEY)"};
  tables.push_back("t00");
  // Each table refers to the one before it and to t00, so t01 has two separate keys to the same
  // table.
  for (int i = 1; i < 12; ++i) {
    // The padding makes the order of names the order of numbers: t02 sorts before t10.
    const std::string name = (i < 10 ? "t0" : "t") + std::to_string(i);
    const std::string prev = tables.back();
    sql.push_back("CREATE TABLE g_order." + name + " (id int PRIMARY KEY, prev int REFERENCES g_order." + prev +
                  ", first int REFERENCES g_order.t00, note text)");
    tables.push_back(name);
  }
  exec("pg", sql);
  std::map<std::string, std::chrono::milliseconds> forward, backward;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Forward, t00 waits 0 ms and t11 110 ms; backward, t00 waits 120 ms and t11 10 ms, so the
    // tables finish in opposite orders.
    forward[tables[i]] = std::chrono::milliseconds(10 * static_cast<int>(i));
    backward[tables[i]] = std::chrono::milliseconds(10 * static_cast<int>(tables.size() - i));
  }
  reader->pace(forward);
  const Json first = graph("g_order");
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["nodes"].size(), tables.size());
  // Eleven of the twelve tables have two keys each: 22 edges.
  EXPECT_EQ(first["ok"]["edges"].size(), 2 * (tables.size() - 1));
  // "prev" is declared before "first", yet the edge for "first" leads, because the constraint
  // names decide.
  EXPECT_EQ(first["ok"]["edges"][0], edge("g_order.t01", "g_order.t00", "t01_first_fkey"));
  // Without this the second graph would come from the cache and the new pauses would have no
  // effect.
  forget("g_order", tables);
  reader->pace(backward);
  EXPECT_EQ(graph("g_order"), first);
  // Half of them cached, half live.
  forget("g_order", Strings(tables.begin(), tables.begin() + 6));
  // t00 to t05 are now described live and without pauses, while t06 to t11 come from the cache.
  reader->pace({});
  EXPECT_EQ(graph("g_order"), first);
}

TEST_F(PgGraph, TablesThatDoNotDescribeAreLeftOutAndLogged) {
  exec("pg", {"CREATE SCHEMA g_bad", "CREATE TABLE g_bad.boom (id int PRIMARY KEY)",
              "CREATE TABLE g_bad.fails (id int PRIMARY KEY)",
              "CREATE TABLE g_bad.fine (id int PRIMARY KEY, b int REFERENCES g_bad.boom, f int REFERENCES g_bad.fails,"
              " note text)"});
  recorded().clear();
  // With the pause, "boom" throws after it has been suspended and resumed, not at its first step.
  reader->pace({{"boom", 5ms}});
  const Json answer = graph("g_bad");
  EXPECT_EQ(answer["ok"]["nodes"], (Json{node("g_bad", "fine", 4)}));
  // The edges into the left-out tables stay.
  EXPECT_EQ(answer["ok"]["edges"],
            (Json{edge("g_bad.fine", "g_bad.boom", "fine_b_fkey"), edge("g_bad.fine", "g_bad.fails", "fine_f_fkey")}));
  logging::flush();
  const auto panicked = recorded().logs("graph: describe_table task panicked");
  ASSERT_EQ(panicked.size(), 1u);
  // Only part of the text is checked, since the rest of the wording is not the reader's.
  EXPECT_NE(panicked[0]["error"].get<std::string>().find("describe exploded"), std::string::npos) << panicked[0];
  const auto failed = recorded().logs("graph: describe_table failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "Database error: error returned from database: permission denied for table fails");
  const auto skipped = recorded().logs("graph: missing description; skipping node");
  EXPECT_EQ(skipped, (std::vector<Json>{{{"schema", "g_bad"}, {"table", "boom"}}, {{"schema", "g_bad"}, {"table", "fails"}}}));
  // The claims of both were released: a second graph tries them again.
  const int before = reader->describes();
  EXPECT_EQ(graph("g_bad"), answer);
  // Only "boom" and "fails" are asked for again; "fine" comes from the cache.
  EXPECT_EQ(reader->describes() - before, 2);
}

TEST_F(PgGraph, ASecondGraphWithinSixHundredSecondsSendsNoDescription) {
  const Json first = graph(std::nullopt);  // absent: "public"
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["nodes"], (Json{node("public", "pub_t", 2), node("public", "pub_u", 2)}));
  EXPECT_EQ(first["ok"]["edges"], (Json{edge("public.pub_u", "public.pub_t", "pub_u_t_id_fkey")}));
  // take() also empties the list, so the check after the next graph sees that graph's statements
  // alone.
  EXPECT_FALSE(statements->take().empty());
  // A null schema means "public" too, and here even the listing comes from the cache.
  EXPECT_EQ(graph(nullptr), first);
  EXPECT_TRUE(statements->take().empty());
  // One second short of the descriptions' limit, but past the shorter one of the listing.
  clocks.advance(599s);  // the listing is read again, no description
  EXPECT_EQ(graph("public"), first);
  const Strings sent = statements->take();
  // The single statement has to be the listing, which its opening text confirms.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("\n            WITH fk_cols")) << sent[0];
}

TEST_F(PgGraph, AFailedListingIsTheAnswerAndStartsNoTask) {
  auto conn = run(manager->get_connection("pg"));
  ASSERT_TRUE(conn);
  // Closed underneath the manager, which still knows the id; the request therefore gets as far as
  // the listing and fails there with a database error.
  run(conn->close());
  const Json answer = graph("public");
  ASSERT_TRUE(answer.contains("err")) << answer;
  EXPECT_EQ(answer["err"]["kind"], "Database");
  // An absolute count works here because each test has a new fixture object and so a new reader.
  EXPECT_EQ(reader->describes(), 0);
}

}  // namespace
}  // namespace vellumdock::commands::test
