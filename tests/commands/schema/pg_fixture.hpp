#pragma once
// A PostgreSQL connection "pg" on a database of its own per test, holding public.pub_t,
// public.pub_u (referencing pub_t) and "we'ird""s".q; admin() runs a statement on the server's
// own database.
#include <unistd.h>

#include "db/pool/engine_support.hpp"
#include "schema_fixture.hpp"

namespace vellumdock::commands::test {

class PgSchemaCommands : public SchemaCommands {
 protected:
  void SetUp() override {
    SchemaCommands::SetUp();
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres);
    admin_params = p;
    database = "vd_schema_cmds_" + std::to_string(::getpid());
    admin("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    admin("CREATE DATABASE " + database);
    params = p;
    params.database = database;
    connect("pg", params);
    for (const std::string sql : {
             "CREATE TABLE public.pub_t (id int PRIMARY KEY, label text)",
             "CREATE TABLE public.pub_u (id int PRIMARY KEY, t_id int REFERENCES public.pub_t)",
             "CREATE SCHEMA \"we'ird\"\"s\"",
             "CREATE TABLE \"we'ird\"\"s\".q (id int)",
         }) {
      auto conn = run(manager->get_connection("pg"));
      ASSERT_TRUE(conn);
      ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
    }
    statements->take();
  }
  void TearDown() override {
    SchemaCommands::TearDown();
    if (!database.empty()) admin("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  }
  void admin(const std::string& sql) { db::test::execute_once(rt, admin_params, sql); }

  db::types::ConnectParams admin_params;
  db::types::ConnectParams params;
  std::string database;
};

}  // namespace vellumdock::commands::test
