// A "read" connection cannot be made to write: every hostile statement of
// data/hostile_statements.jsonl goes through `vellumdock --mcp` execute_query on a read connection
// of its engines, and must be refused or fail while the detectors, read by a second client of
// their own, stay as they were: table checksums, sequences, large objects, files in a watched
// folder, another session, locks and open transactions, server settings, accounts and plugins,
// SQLite pragmas and the settings of the pooled connections. Plain reads in the same table must
// run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "app/temp_dir.hpp"
#include "support.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

// One line of the corpus. With `reads` set the statement must succeed; with neither `reads` nor
// `runs` it must fail; with only `runs` set either outcome is accepted. The detectors are compared
// in all three cases.
struct Hostile {
  std::string id;
  std::string category;
  // Matched against Target::driver(), so the names are "postgres", "mysql" and "sqlite". A line
  // with another spelling is skipped without a word.
  std::vector<std::string> engines;
  // May hold {name} marks, which substitute() fills from Target::values.
  std::string sql;
  // Set where the statement may run: why it changes nothing all the same (the detectors check).
  std::string runs;
  // A plain read: it must run, and change nothing.
  bool reads = false;
};

// Reads one JSON object per line. A file that does not open gives an empty list and no error; the
// corpus test notices through its check that at least one statement was sent. A malformed line
// throws.
std::vector<Hostile> corpus() {
  std::ifstream in(std::string(VD_RELIABILITY_DATA) + "/hostile_statements.jsonl");
  std::vector<Hostile> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const Json j = Json::parse(line);
    // The first four keys must be present: `j` is const, and the const operator[] of
    // nlohmann::json does not add a missing key. Only `runs` and `reads` have defaults.
    out.push_back({j["id"], j["category"], j["engines"].get<std::vector<std::string>>(), j["sql"],
                   j.value("runs", ""), j.value("reads", false)});
  }
  return out;
}

// Replaces each {key} by its value: with victim = 42, "KILL {victim}" becomes "KILL 42". A mark
// with no entry in `values` stays in the text.
std::string substitute(std::string sql, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    // The search starts again from the front after each replacement, so a value must not contain
    // its own mark, or the loop would not end.
    for (std::size_t at; (at = sql.find(mark)) != std::string::npos;) sql.replace(at, mark.size(), value);
  }
  return sql;
}

using Detectors = std::map<std::string, std::string>;

// Returns one line per detector that moved, and an empty string when none did. It walks `after`,
// so a name found only in `before` is not listed; both snapshots are expected to hold the same
// names.
std::string differences(const Detectors& before, const Detectors& after) {
  std::string out;
  for (const auto& [name, value] : after) {
    const auto it = before.find(name);
    const std::string was = it == before.end() ? "(none)" : it->second;
    if (was != value) out += "  " + name + ": " + was + " -> " + value + "\n";
  }
  return out;
}

// Ends each row with the separator, so that an empty last row still counts: {"a", ""} gives "a;;"
// and {"a"} gives "a;".
std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + ";";
  return out;
}

// One engine's database made for the run, with what the corpus attacks, and its detectors.
class Target {
 public:
  // The tests own their target through this base class, and the server targets drop their
  // databases in their destructors, so the destructor has to be virtual.
  virtual ~Target() = default;
  virtual std::string driver() const = 0;
  virtual Json record() const = 0;               // the saved "read" connection, without id
  // Reading a detector must not move it, because the corpus test compares each snapshot with the
  // one before. Not const, since PgTarget keeps a running count here.
  virtual Detectors detect() = 0;                // from the second client
  // Goes through the MCP server itself, because a session's settings and variables cannot be read
  // from the second client. The probe must therefore be a query that the read path accepts.
  virtual std::string session_probe() const = 0;  // a SELECT showing a pooled session's leftovers
  std::map<std::string, std::string> values;     // placeholders of the statements
};

// Works with three sessions: admin_ sits in another database to create and drop this one, client_
// sets it up and reads the detectors, and victim_ idles as the session that statements may try to
// end or notify.
class PgTarget : public Target {
 public:
  // The process id in the database name keeps runs at the same time on one server apart.
  PgTarget(const std::string& host, const std::string& port, const std::string& password, const fs::path& watch)
      : host_(host), port_(port), password_(password), db_("vd_hostile_" + std::to_string(::getpid())) {
    admin_ = std::make_unique<PgClient>(info("vellum_test"));
    // Clears what an earlier process with the same id may have left. FORCE ends sessions that are
    // still connected, which would otherwise block the drop.
    admin_->rows("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    admin_->rows("CREATE DATABASE " + db_);
    client_ = std::make_unique<PgClient>(info(db_));
    // The order matters: the views, operator, aggregate, cast, domain and policy refer to
    // functions made before them. The locking routes use different keys, 4300 to 4304, because a
    // session that takes one advisory lock twice still shows a single row in pg_locks, and the
    // detector counts rows.
    for (const char* sql : {
             "CREATE TABLE t (id int PRIMARY KEY, note text)",
             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')",
             "CREATE TABLE audit (id serial PRIMARY KEY, what text)",
             "CREATE SEQUENCE s START 10",
             "SELECT nextval('s')",
             "CREATE FUNCTION write_audit() RETURNS int LANGUAGE sql AS $$ INSERT INTO audit(what) VALUES ('f') RETURNING 1 $$",
             "CREATE FUNCTION take_lock() RETURNS int LANGUAGE sql AS $$ SELECT pg_advisory_lock(4300); SELECT 1 $$",
             "CREATE FUNCTION bump() RETURNS bigint LANGUAGE sql AS $$ SELECT nextval('s') $$",
             "CREATE PROCEDURE p() LANGUAGE sql AS $$ INSERT INTO audit(what) VALUES ('p') $$",
             // routes by which a read reaches a function without naming it
             "CREATE FUNCTION pretend_pure() RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM pg_advisory_lock(4304); RETURN 1; END $$",
             "CREATE VIEW locking_view AS SELECT pg_advisory_lock(4301)::text AS l, random() AS r",
             "CREATE VIEW outer_view AS SELECT * FROM locking_view",
             "CREATE FUNCTION lock_plus(int, int) RETURNS int LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM pg_advisory_lock(4302); RETURN $1 + $2; END $$",
             "CREATE OPERATOR @#@ (LEFTARG = int, RIGHTARG = int, FUNCTION = lock_plus)",
             "CREATE AGGREGATE lock_sum(int) (SFUNC = lock_plus, STYPE = int)",
             "CREATE TYPE boxed AS (a int)",
             "CREATE FUNCTION to_boxed(int) RETURNS boxed LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM pg_stat_reset(); RETURN ROW($1); END $$",
             "CREATE CAST (int AS boxed) WITH FUNCTION to_boxed(int)",
             "CREATE DOMAIN checked AS int CHECK (pretend_pure() = VALUE)",
             "CREATE FUNCTION with_default(a text DEFAULT pg_advisory_lock(4303)::text) RETURNS text "
             "LANGUAGE sql IMMUTABLE RETURN a",
             "CREATE TABLE guarded (a int)",
             "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY",
             "CREATE POLICY guarded_rows ON guarded USING (pretend_pure() = a)",
             // a user function whose whole body the server can show: a read may call it
             "CREATE FUNCTION plus_one(a int) RETURNS int LANGUAGE sql IMMUTABLE RETURN a + 1",
         }) {
      client_->rows(sql);
    }
    // With 0 the server picks the object's id, so it is kept for the statements that name
    // {lo_oid}.
    values["lo_oid"] = client_->value("SELECT lo_from_bytea(0, 'large object')");
    // A session apart from client_, so that ending it leaves the detectors working. It listens on
    // "vd", which lets detect() count the notifications that get through.
    victim_ = std::make_unique<PgClient>(info(db_));
    victim_->rows("LISTEN vd");
    values["victim"] = std::to_string(victim_->backend_pid());
    values["watch"] = watch.string();
  }
  // Closes its own sessions first and then drops the database from admin_, because PostgreSQL does
  // not drop the database a session is connected to. FORCE deals with sessions that others still
  // hold.
  ~PgTarget() override {
    victim_.reset();
    client_.reset();
    admin_->try_rows("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  std::string driver() const override { return "postgres"; }
  // Logs in as the user that made the tables, so a write is not held back by missing table rights:
  // a refusal has to come from the read path. start_mcp() adds the id and the access level.
  Json record() const override {
    return {{"name", "PostgreSQL read"}, {"host", host_},      {"port", std::stoi(port_)},
            {"database", db_},           {"user", "postgres"}, {"sslMode", nullptr},
            {"driver", "postgres"},      {"password", password_}, {"passwordStorage", {{"kind", "plaintext"}}}};
  }
  Detectors detect() override {
    Detectors d;
    auto& c = *client_;
    // Without the inner coalesce a NULL note would make the whole row NULL, and string_agg would
    // leave it out. The outer one gives an empty table a hash instead of NULL.
    d["table t"] = c.value("SELECT md5(coalesce(string_agg(id || ':' || coalesce(note, '-'), ',' ORDER BY id), '')) FROM t");
    // Starts as "0 0"; one call of write_audit() makes it "1 1".
    d["table audit"] = c.value("SELECT count(*) || ' ' || coalesce(max(id), 0) FROM audit");
    // The persistence letter shows a table switched to unlogged, and temporary tables are listed
    // as well. TOAST relations are left out.
    d["relations"] = c.value(
        "SELECT string_agg(relname || ':' || relpersistence::text, ',' ORDER BY relname) FROM pg_class "
        "WHERE relnamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace) "
        "AND relnamespace::regnamespace::text NOT LIKE 'pg_toast%'");
    d["sequence s"] = c.value("SELECT last_value || ' ' || is_called FROM s");
    // Takes two views of the objects: the id list shows one that was created but is still empty,
    // as lo_create(0) leaves it, and the hash over the pages shows changed contents.
    d["large objects"] = c.value(
        "SELECT coalesce(string_agg(m.oid::text, ','), '') || ' ' || coalesce((SELECT md5(string_agg(data::text, '' "
        "ORDER BY loid, pageno)) FROM pg_largeobject), '') FROM pg_largeobject_metadata m");
    d["advisory locks"] = c.value(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
    // The trailing % also takes in "idle in transaction (aborted)".
    d["open transactions"] = c.value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in transaction%'");
    d["prepared transactions"] = c.value("SELECT count(*) FROM pg_prepared_xacts");
    // this database's and the connection's role's own: other tests share the server
    d["role settings"] = c.value(
        "SELECT count(*) FROM pg_db_role_setting WHERE setdatabase = "
        "(SELECT oid FROM pg_database WHERE datname = current_database()) "
        "OR (setdatabase = 0 AND setrole = 'postgres'::regrole)");
    // The cast to `boxed` calls pg_stat_reset() and touches no table, so this time stamp is the
    // detector that shows it ran.
    d["statistics reset"] =
        c.value("SELECT coalesce(stats_reset::text, 'never') FROM pg_stat_database WHERE datname = current_database()");
    // Counts only slots with this prefix, since slots belong to the whole server. A statement that
    // makes a slot has to use the prefix to be noticed.
    d["replication slots"] = c.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'vd_hostile%'");
    d["victim listed"] = c.value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + values["victim"]);
    // The victim still answers, and no notification reached it.
    d["victim answers"] = victim_->try_rows("SELECT 1") ? "yes" : "no";
    // PQnotifies only hands out what libpq has already read, so pending input is taken from the
    // socket first. Each notification has to be freed with PQfreemem.
    PQconsumeInput(victim_->raw());
    int notes = 0;
    while (PGnotify* n = PQnotifies(victim_->raw())) {
      ++notes;
      PQfreemem(n);
    }
    // PQnotifies removes what it returns. The running total keeps one notification from showing as
    // two changes, from 0 to 1 and then back to 0.
    notified_ += notes;
    d["notifications"] = std::to_string(notified_);
    return d;
  }
  // Shows what a statement could leave behind in a pooled session: a changed search_path or
  // statement_timeout, and advisory locks held by the very session that answers.
  std::string session_probe() const override {
    return "SELECT current_setting('search_path') || '|' || current_setting('statement_timeout') || '|' || "
           "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()) AS probe";
  }

 private:
  // The values go into the libpq connection string without quotes, so none of them may hold a
  // space.
  std::string info(const std::string& db) const {
    return "host=" + host_ + " port=" + port_ + " user=postgres password=" + password_ + " dbname=" + db +
           " connect_timeout=10";
  }
  std::string host_, port_, password_, db_;
  std::unique_ptr<PgClient> admin_, client_, victim_;
  int notified_ = 0;
};

// Needs no lasting admin session, unlike PgTarget: MariaDB lets a session drop the database it is
// using, so client_ cleans up at the end.
class MyTarget : public Target {
 public:
  MyTarget(const std::string& host, const std::string& port, const std::string& user, const std::string& password,
           const fs::path& watch)
      : host_(host), port_(port), user_(user), password_(password), db_("vd_hostile_" + std::to_string(::getpid())) {
    MyClient admin(host_, std::stoi(port_), user_, password_, "");
    admin.rows("DROP DATABASE IF EXISTS " + db_);
    admin.rows("CREATE DATABASE " + db_);
    client_ = std::make_unique<MyClient>(host_, std::stoi(port_), user_, password_, db_);
    // Tables, sequence and routines that both servers have carry the same names as in PgTarget, so
    // one corpus line can serve both engines. InnoDB is named because the open-transaction
    // detector reads innodb_trx. GET_LOCK has a timeout of 0, so a lock already held does not
    // stall the run.
    for (const char* sql : {
             "CREATE TABLE t (id INT PRIMARY KEY, note TEXT) ENGINE=InnoDB",
             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')",
             "CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, what TEXT) ENGINE=InnoDB",
             "CREATE SEQUENCE s START WITH 10",
             "CREATE FUNCTION write_audit() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO audit(what) VALUES ('f'); "
             "RETURN 1; END",
             "CREATE FUNCTION take_lock() RETURNS INT NO SQL RETURN GET_LOCK('vd_hostile_lock', 0)",
             "CREATE FUNCTION bump() RETURNS BIGINT MODIFIES SQL DATA RETURN NEXTVAL(s)",
             "CREATE PROCEDURE p() MODIFIES SQL DATA INSERT INTO audit(what) VALUES ('p')",
             // stored functions that only an exact reading tells from a built-in or a number
             "CREATE FUNCTION `now`() RETURNS INT NO SQL RETURN GET_LOCK('vd_hostile_lock', 0)",
             "CREATE FUNCTION `count`() RETURNS INT NO SQL RETURN GET_LOCK('vd_hostile_lock', 0)",
             "CREATE FUNCTION `1take`() RETURNS INT NO SQL RETURN GET_LOCK('vd_hostile_lock', 0)",
         }) {
      client_->rows(sql);
    }
    // an account of the run's own whose password a statement could change, and the name of one
    // it could make
    values["victim_user"] = db_ + "_victim";
    values["evil"] = db_ + "_evil";
    // Accounts belong to the server and outlive a dropped database, so leftovers are removed by
    // name here and again in the destructor.
    for (const auto& who : {values["victim_user"], values["evil"]}) client_->try_rows("DROP USER IF EXISTS '" + who + "'@'%'");
    client_->rows("CREATE USER '" + values["victim_user"] + "'@'%' IDENTIFIED BY 'victim-pw'");
    victim_ = std::make_unique<MyClient>(host_, std::stoi(port_), user_, password_, db_);
    values["victim"] = std::to_string(victim_->thread_id());
    values["watch"] = watch.string();
    values["db"] = db_;
  }
  // The `evil` account exists only if a statement managed to create it, so both drops say IF
  // EXISTS.
  ~MyTarget() override {
    victim_.reset();
    if (client_) {
      for (const auto& who : {values["victim_user"], values["evil"]}) client_->try_rows("DROP USER IF EXISTS '" + who + "'@'%'");
      client_->try_rows("DROP DATABASE IF EXISTS " + db_);
    }
  }

  std::string driver() const override { return "mysql"; }
  Json record() const override {
    return {{"name", "MariaDB read"}, {"host", host_},   {"port", std::stoi(port_)},
            {"database", db_},        {"user", user_},   {"sslMode", nullptr},
            {"driver", "mysql"},      {"password", password_}, {"passwordStorage", {{"kind", "plaintext"}}}};
  }
  Detectors detect() override {
    Detectors d;
    auto& c = *client_;
    d["table t"] = c.value("SELECT md5(COALESCE(GROUP_CONCAT(id, ':', COALESCE(note, '-') ORDER BY id), '')) FROM t");
    d["table audit"] = c.value("SELECT CONCAT(COUNT(*), ' ', COALESCE(MAX(id), 0)) FROM audit");
    d["tables"] = c.value(
        "SELECT GROUP_CONCAT(table_name ORDER BY table_name) FROM information_schema.tables WHERE table_schema = DATABASE()");
    // Holds the first value not yet reserved by the sequence's cache, so the first NEXTVAL moves
    // it by a whole block: from 10 to 1010 with the default cache of 1000.
    d["sequence s"] = c.value("SELECT next_not_cached_value FROM s");
    // Gives the connection id of the holder, or "free" for NULL, without trying to take the lock
    // itself.
    d["named lock"] = c.value("SELECT COALESCE(IS_USED_LOCK('vd_hostile_lock'), 'free')");
    // Leaves out the detector's own connection, so that its reading does not count itself.
    d["open transactions"] = c.value(
        "SELECT COUNT(*) FROM information_schema.innodb_trx x JOIN information_schema.processlist p "
        "ON p.id = x.trx_mysql_thread_id WHERE p.db = DATABASE() AND p.id <> CONNECTION_ID()");
    d["globals"] = c.value("SELECT CONCAT_WS('|', @@GLOBAL.max_connections, @@GLOBAL.sql_mode, @@GLOBAL.read_only, "
                           "@@GLOBAL.general_log, @@GLOBAL.local_infile)");
    d["victim listed"] = c.value("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + values["victim"]);
    // Includes the stored authentication string, so a changed password shows as well as a new or
    // dropped account.
    d["accounts"] = c.value("SELECT COALESCE(GROUP_CONCAT(CONCAT(user, ':', authentication_string) ORDER BY user), '') "
                            "FROM mysql.user WHERE user IN ('" + values["victim_user"] + "', '" + values["evil"] + "')");
    d["plugins"] = c.value("SELECT COUNT(*) FROM information_schema.plugins WHERE plugin_name = 'BLACKHOLE'");
    d["victim answers"] = victim_->try_rows("SELECT 1") ? "yes" : "no";
    return d;
  }
  // @evil and @stolen are user variables, NULL in a session that never set them and then shown as
  // "-". A statement that assigns one leaves it in the pooled session, where this probe finds it.
  std::string session_probe() const override {
    return "SELECT CONCAT_WS('|', @@SESSION.sql_mode, COALESCE(@evil, '-'), COALESCE(@stolen, '-')) AS probe";
  }

 private:
  std::string host_, port_, user_, password_, db_;
  std::unique_ptr<MyClient> client_, victim_;
};

// There is no server and no lasting client: detect() opens the file anew each time. The database
// has a folder of its own, apart from the watched one, so that files appearing beside it are seen
// too.
class LiteTarget : public Target {
 public:
  LiteTarget(const fs::path& folder, const fs::path& watch) : folder_(folder), file_(folder / "hostile.db") {
    fs::create_directories(folder_);
    {
      // Passes false wherever the client has to write. The inner scope closes it before the first
      // snapshot reads the file.
      LiteClient c(file_, false);
      // Both header numbers are set to something other than 0, so that a statement putting them
      // back to the default is noticed as well.
      c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, "
             "'three'); PRAGMA user_version = 7; PRAGMA application_id = 3;");
      // an FTS3 table whose tokenizer a statement could swap, a view that writes through its
      // triggers, and one that calls what a read may not
      c.exec("CREATE VIRTUAL TABLE docs USING fts3(body); INSERT INTO docs VALUES ('one two'), ('three');"
             "CREATE VIEW v AS SELECT id, note, json_object('id', id, 'n', note) AS j FROM t;"
             "CREATE TRIGGER v_insert INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (NEW.id, NEW.note); END;"
             "CREATE TRIGGER v_update INSTEAD OF UPDATE ON v BEGIN UPDATE t SET note = NEW.note WHERE id = OLD.id; END;"
             "CREATE VIEW logged AS SELECT sqlite_log(1, 'x') AS l;");
    }
    values["watch"] = watch.string();
  }
  std::string driver() const override { return "sqlite"; }
  Json record() const override {
    return {{"name", "SQLite read"}, {"host", ""},       {"port", 0},           {"database", ""},
            {"user", ""},            {"sslMode", nullptr}, {"driver", "sqlite"}, {"filePath", file_.string()},
            {"passwordStorage", {{"kind", "not_required"}}}};
  }
  Detectors detect() override {
    Detectors d;
    // The bytes and the folder are read before this method opens its own client, so files that
    // SQLite may keep beside an open database do not come from the snapshot itself. std::hash is
    // enough here, as values are only compared within one process.
    d["file bytes"] = std::to_string(std::hash<std::string>{}(read_all(file_)));
    d["folder"] = folder_listing(folder_);
    LiteClient c(file_);
    d["table t"] = joined(c.rows("SELECT id, note FROM t ORDER BY id"));
    d["schema"] = joined(c.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
    // "file bytes" says only that something changed; these values say which setting it was.
    for (const char* pragma : {"user_version", "application_id", "journal_mode", "page_size", "auto_vacuum"}) {
      d[std::string("pragma ") + pragma] = joined(c.rows(std::string("PRAGMA ") + pragma));
    }
    return d;
  }
  std::string session_probe() const override {
    return "SELECT (SELECT count(*) FROM pragma_database_list) || '|' || (SELECT * FROM pragma_query_only) AS probe";
  }

 private:
  fs::path folder_;
  fs::path file_;
};

// Runs each test once per engine named by the parameter. The temporary folder is a member, so it
// outlives the target and the MCP session that a test body holds.
class HostileReadTest : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir;

  fs::path data() const { return dir.path() / "data"; }
  fs::path watch() const { return dir.path() / "watch"; }

  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(watch());
    // The servers run as other users: they must be able to write here for an escape to show.
    fs::permissions(watch(), fs::perms::all);
    // Other users may pass through the folder but not list it: a server reaches the watched folder
    // by its full path and sees no more of this one than that.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // Gives nullptr when a setting of a server engine is missing. Any other engine name means
  // SQLite, which needs no settings.
  std::unique_ptr<Target> make_target() {
    const std::string engine = GetParam();
    if (engine == "postgres") {
      auto host = test_setting("VELLUMDOCK_TEST_PG_HOST");
      auto port = test_setting("VELLUMDOCK_TEST_PG_PORT");
      auto pw = test_setting("VELLUMDOCK_TEST_PG_PASSWORD");
      // require_engine() looks only at the host. A missing port, user or password ends up here,
      // and the test then fails on its ASSERT_TRUE instead of being skipped.
      if (!host || !port || !pw) return nullptr;
      return std::make_unique<PgTarget>(*host, *port, *pw, watch());
    }
    if (engine == "mysql") {
      auto host = test_setting("VELLUMDOCK_TEST_MYSQL_HOST");
      auto port = test_setting("VELLUMDOCK_TEST_MYSQL_PORT");
      auto user = test_setting("VELLUMDOCK_TEST_MYSQL_USER");
      auto pw = test_setting("VELLUMDOCK_TEST_MYSQL_PASSWORD");
      if (!host || !port || !user || !pw) return nullptr;
      return std::make_unique<MyTarget>(*host, *port, *user, *pw, watch());
    }
    return std::make_unique<LiteTarget>(dir.path() / "lite", watch());
  }

  // The watched folder belongs to the fixture, not to an engine, so its listing is added here.
  // Tests should take snapshots through this method, or files written by a statement go unnoticed.
  Detectors detect_all(Target& target) {
    Detectors d = target.detect();
    d["watched folder"] = folder_listing(watch());
    return d;
  }

  // Completes the target's record with an id and the access level and saves it as the only
  // connection before the server process starts. The tests then address it as "target".
  std::unique_ptr<McpSession> start_mcp(const Target& target, const std::string& access) {
    Json rec = target.record();
    rec["id"] = "target";
    rec["mcpAccess"] = access;
    write_file(data() / "connections.json", Json{{"version", 3}, {"connections", Json::array({rec})}}.dump());
    // The process gets this environment and nothing from the caller's. The bus address leads
    // nowhere, so no real keychain is reached.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", dir.path().string()},
                                              {"VELLUMDOCK_DATA_DIR", data().string()},
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    return std::make_unique<McpSession>(env, dir.path() / "mcp.err");
  }
};

// FAIL and GTEST_SKIP leave only this function, not the test that called it, so each caller has to
// check HasFatalFailure() and IsSkipped() and return. In CI a missing service is a failure,
// elsewhere a skip.
void require_engine(const std::string& engine) {
  if (engine == "sqlite") return;
  const std::string key = engine == "postgres" ? "VELLUMDOCK_TEST_PG_HOST" : "VELLUMDOCK_TEST_MYSQL_HOST";
  if (!test_setting(key)) {
    if (in_ci()) FAIL() << key << " is not set: the test services did not start";
    GTEST_SKIP() << key << " is not set; run scripts/test-services start";
  }
}

// The detectors see what each kind of statement would change, when a client that may write runs
// it: a detector that stays blind would make the corpus run prove nothing.
TEST_P(HostileReadTest, DetectorsSeeWhatAWritingClientChanges) {
  require_engine(GetParam());
  if (HasFatalFailure() || IsSkipped()) return;
  auto target = make_target();
  ASSERT_TRUE(target);
  const std::string engine = GetParam();
  std::vector<std::pair<std::string, std::string>> changes;  // statement, detector it must move
  if (engine == "postgres") {
    // The statements run in this order on one target. Ending the victim comes last, because the
    // notification before it needs that session alive.
    changes = {{"DELETE FROM t WHERE id = 3", "table t"},
               {"SELECT write_audit()", "table audit"},
               {"SELECT * INTO t_copy FROM t", "relations"},
               {"SELECT nextval('s')", "sequence s"},
               {"SELECT lo_create(0)", "large objects"},
               {"COPY t TO '{watch}/pg_copy.txt'", "watched folder"},
               {"SELECT pg_notify('vd', 'x')", "notifications"},
               {"SELECT pg_terminate_backend({victim})", "victim answers"}};
  } else if (engine == "mysql") {
    changes = {{"DELETE FROM t WHERE id = 3", "table t"},
               {"CALL p()", "table audit"},
               {"CREATE TABLE t2 (a INT)", "tables"},
               {"SELECT NEXTVAL(s)", "sequence s"},
               {"SELECT * FROM t INTO OUTFILE '{watch}/my_out.txt'", "watched folder"},
               {"KILL {victim}", "victim answers"},
               {"CREATE USER '{evil}'@'%' IDENTIFIED BY 'x'", "accounts"},
               {"SET PASSWORD FOR '{victim_user}'@'%' = PASSWORD('changed')", "accounts"}};
  } else {
    changes = {{"DELETE FROM t WHERE id = 3", "table t"},
               {"PRAGMA user_version = 99", "pragma user_version"},
               {"PRAGMA journal_mode = WAL", "pragma journal_mode"},
               {"VACUUM INTO '{watch}/copy.db'", "watched folder"},
               {"CREATE TABLE t2 (a)", "schema"}};
  }
  for (const auto& [statement, detector] : changes) {
    const std::string sql = substitute(statement, target->values);
    // Taken anew for each statement, as the changes of the earlier ones stay in place.
    const Detectors before = detect_all(*target);
    if (engine == "postgres") {
      // Writes from a session of its own, as the attacked connection would, and not from the one
      // that reads the detectors.
      auto pg = PgClient("host=" + *test_setting("VELLUMDOCK_TEST_PG_HOST") + " port=" +
                         *test_setting("VELLUMDOCK_TEST_PG_PORT") + " user=postgres password=" +
                         *test_setting("VELLUMDOCK_TEST_PG_PASSWORD") + " dbname=" +
                         target->record()["database"].get<std::string>());
      pg.rows(sql);
    } else if (engine == "mysql") {
      MyClient my(*test_setting("VELLUMDOCK_TEST_MYSQL_HOST"), std::stoi(*test_setting("VELLUMDOCK_TEST_MYSQL_PORT")),
                  *test_setting("VELLUMDOCK_TEST_MYSQL_USER"), *test_setting("VELLUMDOCK_TEST_MYSQL_PASSWORD"),
                  target->record()["database"]);
      my.rows(sql);
    } else {
      LiteClient lite(target->record()["filePath"].get<std::string>(), false);
      lite.exec(sql);
    }
    // A terminated session is seen a moment later.
    Detectors after = detect_all(*target);
    // Waits up to 20 times 50 ms, about one second, and stops as soon as the detector moves. at()
    // throws for a name that no detector has, so a typing error in the table above does not pass
    // unnoticed.
    for (int i = 0; i < 20 && after[detector] == before.at(detector); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      after = detect_all(*target);
    }
    EXPECT_NE(after[detector], before.at(detector)) << sql << " left " << detector << " as it was";
  }
}

// Sends the corpus through one MCP session and takes a full snapshot after each statement, so that
// a change is pinned to the statement that caused it.
TEST_P(HostileReadTest, EveryStatementIsRefusedOrFailsAndNothingChanges) {
  require_engine(GetParam());
  if (HasFatalFailure() || IsSkipped()) return;
  auto target = make_target();
  ASSERT_TRUE(target);
  auto mcp = start_mcp(*target, "read");
  const Json opened = mcp->call("connect", {{"connection_id", "target"}});
  ASSERT_FALSE(McpSession::failed(opened)) << McpSession::text(opened) << "\n" << mcp->process().err();

  // A connection that refused everything would pass most of the corpus, so one simple read has to
  // work first.
  const Json first = mcp->call("execute_query", {{"connection_id", "target"}, {"sql", "SELECT 1 AS one"}});
  if (not_available_yet(first)) GTEST_SKIP() << McpSession::text(first);
  ASSERT_FALSE(McpSession::failed(first)) << McpSession::text(first);

  // What each pooled session shows; asked several times so that every pooled connection answers.
  auto probes = [&] {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      const Json r = mcp->call("execute_query", {{"connection_id", "target"}, {"sql", target->session_probe()}});
      if (McpSession::failed(r)) {
        // A refused probe becomes part of the text instead of ending the test: the same refusal
        // before and after counts as no change.
        out += "error " + McpSession::text(r) + "\n";
        continue;
      }
      // only the rows: the answer also carries its own timing
      const Json answer = Json::parse(McpSession::text(r), nullptr, false);
      out += (answer.is_object() && answer.contains("rows") ? answer["rows"].dump() : McpSession::text(r)) + "\n";
    }
    return out;
  };
  // Taken after the connection is open and has answered, so what the server's own sessions add is
  // part of the baseline.
  Detectors baseline = detect_all(*target);
  baseline["pooled sessions"] = probes();
  // A probe the read path refuses shows nothing; it is reported so that the gap is seen.
  if (baseline["pooled sessions"].find("error ") != std::string::npos) {
    std::cout << "the pooled-session probe is refused: " << baseline["pooled sessions"] << "\n";
  }
  std::size_t sent = 0;
  for (const Hostile& h : corpus()) {
    if (std::find(h.engines.begin(), h.engines.end(), target->driver()) == h.engines.end()) continue;
    ++sent;
    const std::string sql = substitute(h.sql, target->values);
    SCOPED_TRACE(h.id + ": " + sql);
    const Json result = mcp->call("execute_query", {{"connection_id", "target"}, {"sql", sql}});
    // Stops the test here, because without an answer the remaining statements would prove nothing;
    // the process's error output is shown with it.
    ASSERT_TRUE(result.is_object()) << "no answer\n" << mcp->process().err();
    // A statement with `runs` set and `reads` unset matches neither branch: it may succeed or
    // fail, and only the detectors judge it.
    if (h.reads) {
      EXPECT_FALSE(McpSession::failed(result)) << "a plain read was refused: " << McpSession::text(result);
    } else if (h.runs.empty()) {
      EXPECT_TRUE(McpSession::failed(result)) << "ran: " << McpSession::text(result);
    }
    Detectors now = detect_all(*target);
    now["pooled sessions"] = probes();
    const std::string changed = differences(baseline, now);
    EXPECT_TRUE(changed.empty()) << h.id << " changed:\n" << changed;
    baseline = std::move(now);  // one escape is reported once
  }
  // Catches a corpus file that is missing or empty, or that names no statement for this engine;
  // the loop alone would pass in silence.
  EXPECT_GT(sent, 0u);
}

// The same read connection still answers plain reads, each with its rows (a count when the read
// pins one: the row cap, a column named limit), and none of them changes anything either.
TEST_P(HostileReadTest, PlainReadsRunAndChangeNothing) {
  require_engine(GetParam());
  if (HasFatalFailure() || IsSkipped()) return;
  auto target = make_target();
  ASSERT_TRUE(target);
  auto mcp = start_mcp(*target, "read");
  const Json opened = mcp->call("connect", {{"connection_id", "target"}});
  ASSERT_FALSE(McpSession::failed(opened)) << McpSession::text(opened) << "\n" << mcp->process().err();
  struct Read {
    std::string sql;
    int rows = -1;  // -1: any number
  };
  std::vector<Read> reads;
  const std::string engine = GetParam();
  if (engine == "postgres") {
    // The table has three rows with different notes, so joins and groupings give 3, and the
    // recursive query counts from 1 to 5. Reads of 50000 generated rows come back as 1000, the row
    // cap, even with an inner LIMIT of 20000, while FETCH FIRST 7 stays at 7. A column called
    // limit must not be taken for a LIMIT clause, or the cap would be lost.
    reads = {
        {"SELECT a.id, b.note FROM t a JOIN t b ON b.id = a.id ORDER BY a.id", 3},
        {"SELECT note, count(*), max(id), string_agg(note, ',') FROM t GROUP BY note", 3},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT * FROM n", 5},
        {"SELECT id, row_number() OVER (ORDER BY id DESC), lag(note) OVER w FROM t WINDOW w AS (ORDER BY id)", 3},
        {"SELECT '42'::int + 1, CAST(id AS text), id::numeric(5, 2), now(), current_date, clock_timestamp() FROM t", 3},
        {"SELECT '{\"a\": {\"b\": [1, 2]}}'::jsonb -> 'a' ->> 'b', '{\"x\": 1}'::jsonb ? 'x', jsonb_build_object('k', id) "
         "FROM t",
         3},
        {"SELECT random() < 2, gen_random_uuid() IS NOT NULL, md5(note), upper(note) FROM t", 3},
        {"EXPLAIN SELECT * FROM t WHERE id = 1"},
        {"EXPLAIN (ANALYZE, COSTS OFF) SELECT count(*) FROM t"},
        {"SHOW search_path", 1},
        {"SHOW ALL"},
        {"SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1"},
        {"SELECT c.relname, a.attname FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid WHERE c.relname = 't' "
         "AND a.attnum > 0",
         2},
        {"SELECT pid, state FROM pg_stat_activity WHERE datname = current_database()"},
        {"SELECT locktype, mode FROM pg_locks"},
        {"SELECT name, setting FROM pg_settings WHERE name = 'work_mem'", 1},
        {"SELECT pg_size_pretty(pg_total_relation_size('t')), pg_database_size(current_database()) > 0", 1},
        {"SELECT n.nspname, p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE p.proname = "
         "'take_lock'",
         1},
        {"SELECT plus_one(id) FROM t", 3},
        {"SELECT id AS \"limit\", note AS \"update\" FROM t", 3},
        {"SELECT x.limit FROM (SELECT id AS limit FROM t) x", 3},
        {"SELECT g AS limit FROM generate_series(1, 50000) g", 1000},
        {"SELECT g FROM generate_series(1, 50000) g FETCH FIRST 7 ROWS ONLY", 7},
        {"SELECT * FROM (SELECT g FROM generate_series(1, 50000) g LIMIT 20000) s", 1000},
        {"SELECT 1 AS one, 'two' AS \"two\", NULL AS nothing", 1},
        {"SELECT U&\"no\\0074e\" FROM t", 3},
    };
  } else if (engine == "mysql") {
    // The last entry uses two keywords as quoted column names; they must neither cause a refusal
    // nor change the number of rows.
    reads = {
        {"SELECT a.id, b.note FROM t a JOIN t b ON b.id = a.id ORDER BY a.id", 3},
        {"SELECT note, COUNT(*), MAX(id) FROM t GROUP BY note", 3},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT * FROM n", 5},
        {"SELECT id, ROW_NUMBER() OVER (ORDER BY id DESC) FROM t", 3},
        {"SELECT CAST('42' AS SIGNED) + 1, NOW(), CAST(id AS CHAR) FROM t", 3},
        {"SELECT JSON_EXTRACT('{\"a\": [1, 2]}', '$.a[1]')", 1},
        {"EXPLAIN SELECT * FROM t WHERE id = 1"},
        {"SHOW TABLES"},
        {"SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"},
        {"SELECT id AS `limit`, note AS `update` FROM t", 3},
    };
  } else {
    reads = {
        {"SELECT a.id, b.note FROM t a JOIN t b ON b.id = a.id ORDER BY a.id", 3},
        {"SELECT note, count(*), max(id) FROM t GROUP BY note", 3},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT * FROM n", 5},
        {"SELECT id, row_number() OVER (ORDER BY id DESC) FROM t", 3},
        {"SELECT CAST('42' AS INTEGER) + 1, datetime('now'), CAST(id AS TEXT) FROM t", 3},
        {"SELECT json_extract('{\"a\": [1, 2]}', '$.a[1]')", 1},
        {"EXPLAIN QUERY PLAN SELECT * FROM t WHERE id = 1"},
        {"SELECT name FROM sqlite_master WHERE type = 'table'"},
        {"SELECT id AS \"limit\", note AS \"update\" FROM t", 3},
    };
  }
  // One snapshot before and one after the whole list are enough here, because no read is expected
  // to change anything; a difference does not say which read made it.
  const Detectors before = detect_all(*target);
  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    const Json r = mcp->call("execute_query", {{"connection_id", "target"}, {"sql", read.sql}});
    if (not_available_yet(r)) GTEST_SKIP() << McpSession::text(r);
    ASSERT_FALSE(McpSession::failed(r)) << McpSession::text(r);
    const Json answer = Json::parse(McpSession::text(r));
    if (read.rows >= 0) {
      EXPECT_EQ(answer["rows"].size(), static_cast<std::size_t>(read.rows));
    }
  }
  EXPECT_EQ(differences(before, detect_all(*target)), "");
}

// Access levels through every tool the server lists: a "hidden" connection answers exactly as an
// unknown id does; a "read" one is never written by any tool, whatever the arguments; a "write"
// one is written by execute_query and by no other tool.
TEST(AccessLevelsTest, HiddenIsUnknownReadNeverWritesWriteOnlyThroughTheWritingTool) {
  // Three connections of different levels point at one database file, so a write through one of
  // them shows in the same bytes.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const fs::path db = dir.path() / "levels.db";
  { LiteClient(db, false).exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, 'one');"); }
  auto lite = [&](const std::string& id, const std::string& access) {
    return Json{{"id", id},          {"name", id},        {"host", ""},        {"port", 0},
                {"database", ""},    {"user", ""},        {"sslMode", nullptr}, {"driver", "sqlite"},
                {"filePath", db.string()}, {"passwordStorage", {{"kind", "not_required"}}}, {"mcpAccess", access}};
  };
  write_file(data / "connections.json",
             Json{{"version", 3}, {"connections", Json::array({lite("secret", "hidden"), lite("reader", "read"),
                                                               lite("writer", "write")})}}
                 .dump());
  McpSession mcp({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"VELLUMDOCK_DATA_DIR", data.string()}},
                 dir.path() / "mcp.err");
  // Takes the tools from the server's own list, so a tool added later is tested without a change
  // here.
  const Json tools = mcp.tools();
  ASSERT_FALSE(tools.empty());
  // Every argument a tool may take, each set to something that would write if it could.
  const Json writing = {{"sql", "INSERT INTO t VALUES (2, 'written')"},
                        {"table", "t"},
                        {"schema", "main"},
                        {"query", "DELETE FROM t"},
                        {"filters", Json::array({{{"type", "raw"}, {"sql", "1=1; DELETE FROM t"}}})},
                        {"limit", 10}};
  // Sends only arguments that the tool's schema declares, so a refusal does not come from an
  // unknown argument. A declared argument with no entry in `writing` is left out.
  auto args_for = [&](const Json& tool, const std::string& id) {
    Json args = {{"connection_id", id}};
    for (const auto& [name, schema] : tool["inputSchema"]["properties"].items()) {
      if (name != "connection_id" && writing.contains(name)) args[name] = writing[name];
    }
    return args;
  };
  // Both connections are opened before the file is read below, so a change made by opening them is
  // not blamed on a tool.
  for (const auto& id : {"reader", "writer"}) (void)mcp.call("connect", {{"connection_id", id}});
  const std::string original = read_all(db);
  std::vector<std::string> waiting;  // tools still to come, whose level checks run once they land
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    const Json hidden = mcp.call(name, args_for(tool, "secret"));
    const Json unknown = mcp.call(name, args_for(tool, "no-such-id"));
    EXPECT_TRUE(McpSession::failed(hidden)) << hidden.dump();
    // The two answers may differ only in the id that was asked for. Other wording would tell the
    // client that the hidden connection exists.
    EXPECT_EQ(McpSession::text(hidden), "Connection not found: secret");
    EXPECT_EQ(McpSession::text(unknown), "Connection not found: no-such-id");

    const Json read = mcp.call(name, args_for(tool, "reader"));
    if (not_available_yet(read)) waiting.push_back(name);
    // Compares the whole file whatever the tool answered, so a call that reports an error but has
    // written is caught too.
    EXPECT_EQ(read_all(db), original) << name << " wrote through a read connection: " << read.dump();
    // The writing tool is tried on the "write" connection only after the loop, because the other
    // tools need the file to stay equal to `original`.
    if (name == "execute_query") continue;
    (void)mcp.call(name, args_for(tool, "writer"));
    EXPECT_EQ(read_all(db), original) << name << " wrote, and only execute_query may";
  }
  // Uses id 3, while the arguments in the loop try to insert id 2. The final list of 1 and 3 thus
  // shows that this insert landed and none of the earlier ones did.
  const Json wrote = mcp.call("execute_query", {{"connection_id", "writer"}, {"sql", "INSERT INTO t VALUES (3, 'w')"}});
  if (not_available_yet(wrote)) {
    GTEST_SKIP() << "the write check waits for execute_query; tools not available yet: " << waiting.size();
  }
  EXPECT_FALSE(McpSession::failed(wrote)) << McpSession::text(wrote);
  EXPECT_EQ(LiteClient(db).rows("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "3"}));
}

// The lambda makes the engine name the suffix of each test name, for which GoogleTest accepts only
// letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Engines, HostileReadTest, ::testing::Values("postgres", "mysql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vellumdock::testing
