// Docker discovery end to end: the fake `docker` reports a PostgreSQL and a MariaDB container
// that publish the test servers' ports with the test users in their environment; the answered
// credentials open both real servers through the connection manager.
#include "db/manager.hpp"
#include "db/pool/engine_support.hpp"
#include "fake_docker.hpp"
#include "invoke_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vellumdock::testing {
namespace {

using db::manager::ConnectionManager;
using db::types::ConnectParams;
using db::types::DatabaseEngine;

class DockerEndToEndTest : public InvokeTest {};

TEST_F(DockerEndToEndTest, TheAnsweredCredentialsOpenBothServers) {
  VD_REQUIRE_SERVICE(pg, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  VD_REQUIRE_SERVICE(my, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  write_file(data() / "tool-paths.json", R"({"use_login_shell":false})");
  args = {"--tool-dirs", bin().string()};
  FakeDocker fake(bin());
  fake.ps({ps_line("pg1", "postgres:16", "0.0.0.0:" + std::to_string(pg.port) + "->5432/tcp", "pg"),
           ps_line("my1", "mariadb:11", "0.0.0.0:" + std::to_string(my.port) + "->3306/tcp, :::" +
                                            std::to_string(my.port) + "->3306/tcp", "maria")});
  fake.inspect(Json::array({
      inspect_record({"PATH=/usr/bin", "POSTGRES_USER=" + pg.user, "POSTGRES_PASSWORD=" + pg.password,
                      "POSTGRES_DB=" + pg.database}),
      // The root password is another one: it must not be paired with the user.
      inspect_record({"MYSQL_USER=" + my.user, "MYSQL_PASSWORD=" + my.password,
                      "MYSQL_ROOT_PASSWORD=not-" + my.password, "MYSQL_DATABASE=" + my.database},
                     {{"com.docker.compose.service", "db"}, {"com.docker.compose.project", "shop"}}),
  }));
  const Json a = call("detect_docker_postgres");
  ASSERT_TRUE(a.contains("ok")) << a;
  ASSERT_EQ(a["ok"]["containers"].size(), 2u) << a;

  runtime::Runtime rt;
  auto manager = ConnectionManager::create(nullptr);
  for (const auto& c : a["ok"]["containers"]) {
    ConnectParams p;
    p.name = c["name"].get<std::string>();
    p.host = "127.0.0.1";
    ASSERT_TRUE(c["port"].is_number()) << c;
    p.port = c["port"].get<std::uint16_t>();
    p.user = c["user"].get<std::string>();
    p.password = c["password"].get<std::string>();
    p.database = c["database"].get<std::string>();
    p.driver = c["driver"] == "mysql" ? DatabaseEngine::Mysql : DatabaseEngine::Postgres;
    p.connectionTimeoutSeconds = 10;
    const std::string id = c["id"].get<std::string>();
    auto info = runtime::block_on(rt, manager->connect(id, p, nullptr));
    ASSERT_TRUE(info) << id << ": " << info.error().display();
    EXPECT_TRUE(info->connected);
    auto conn = runtime::block_on(rt, manager->get_connection(id));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(runtime::block_on(rt, conn->ping())) << id;
    (void)runtime::block_on(rt, manager->disconnect(id));
  }
  EXPECT_EQ(a["ok"]["containers"][1]["name"], "db");
  EXPECT_EQ(a["ok"]["containers"][1]["user"], my.user);
}

}  // namespace
}  // namespace vellumdock::testing
