// Docker discovery with a fake `docker`: availability, the kept images, host ports, the
// credentials each engine's environment gives, Compose names, failing and hanging children, and
// container ids that reach `inspect` as plain arguments.
#include "commands/docker.hpp"

#include "fake_docker.hpp"
#include "invoke_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace dk = commands::docker;
using namespace std::chrono_literals;

TEST(DockerPorts, TheHostPortThatPublishesTheContainerPort) {
  struct Case {
    std::string ports;
    std::uint16_t container;
    std::optional<std::uint16_t> host;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:5433->5432/tcp, :::5433->5432/tcp", 5432, 5433},
      {":::5433->5432/tcp", 5432, 5433},
      {"127.0.0.1:15432->5432/tcp", 5432, 15432},
      {"5432/tcp", 5432, std::nullopt},
      {"0.0.0.0:5433->54321/tcp", 5432, std::nullopt},
      {"", 5432, std::nullopt},
      {"0.0.0.0:6001->6000/tcp", 6000, 6001},
      {"0.0.0.0:3307->3306/udp", 3306, 3307},
      {"0.0.0.0:9999->80/tcp, 0.0.0.0:+3310->3306/tcp", 3306, 3310},
      {"0.0.0.0:70000->5432/tcp, 0.0.0.0:5434->5432/tcp", 5432, 5434},  // too large: the next piece
      {"0.0.0.0:->5432/tcp", 5432, std::nullopt},
      {"0.0.0.0:+->5432/tcp", 5432, std::nullopt},
      {"5433->5432/tcp", 5432, std::nullopt},  // no ":" before the arrow
      {"0.0.0.0:5433->5432/tcp,0.0.0.0:5434->5432/tcp", 5432, 5433},
  };
  for (const auto& c : cases) EXPECT_EQ(dk::parse_host_port(c.ports, c.container), c.host) << c.ports;
}

TEST(DockerImages, OnlyTheOfficialNamesBareOrTagged) {
  for (const char* kept : {"postgres", "postgres:16-alpine", "Postgres", "pgvector/pgvector:pg16", "pgvector/pgvector",
                           "mariadb:11", "mysql", "MySQL:8.4", "mariadb"}) {
    EXPECT_TRUE(dk::is_database_image(kept)) << kept;
  }
  for (const char* dropped : {"bitnami/postgresql", "docker.io/library/postgres", "mysql/mysql-server", "postgresql",
                              "postgres-exporter", "redis:7", "", "mariadb-columnstore", "timescale/timescaledb"}) {
    EXPECT_FALSE(dk::is_database_image(dropped)) << dropped;
  }
}

TEST(DockerCredentials, EachEngineFromItsEnvironmentAndMysqlPasswordsPaired) {
  const auto pg = [](std::vector<std::string> env, std::string ports = "0.0.0.0:5433->5432/tcp") {
    return dk::container_from({"id", "n", "postgres:16", ports, "Up"}, {std::move(env), {}});
  };
  const auto my = [](std::vector<std::string> env) {
    return dk::container_from({"id", "n", "mariadb:11", "0.0.0.0:3307->3306/tcp", "Up"}, {std::move(env), {}});
  };
  auto c = pg({});
  EXPECT_EQ(std::tie(c.user, c.password, c.database), std::make_tuple("postgres", "", "postgres"));
  EXPECT_EQ(c.port, 5433);
  c = pg({"POSTGRES_USER="});
  EXPECT_EQ(std::tie(c.user, c.database), std::make_tuple("", "")) << "set to empty is not absent";
  c = pg({"POSTGRES_USER=app", "POSTGRES_PASSWORD=s=cret", "POSTGRES_USER=second"});
  EXPECT_EQ(std::tie(c.user, c.password, c.database), std::make_tuple("app", "s=cret", "app"));
  c = pg({"PGPORT=6000"}, "0.0.0.0:6001->6000/tcp");
  EXPECT_EQ(c.port, 6001);
  c = pg({"PGPORT=x"});
  EXPECT_EQ(c.port, 5433) << "not a number: 5432";
  c = pg({"postgres_user=lower", "POSTGRES_USERNAME=long"});
  EXPECT_EQ(c.user, "postgres") << "keys match exactly";

  c = my({"MYSQL_USER=app", "MYSQL_PASSWORD=app-pw", "MYSQL_ROOT_PASSWORD=root-pw", "MYSQL_DATABASE=shop"});
  EXPECT_EQ(std::tie(c.user, c.password, c.database), std::make_tuple("app", "app-pw", "shop"));
  EXPECT_EQ(c.driver, db::types::DatabaseEngine::Mysql);
  EXPECT_EQ(c.port, 3307);
  c = my({"MYSQL_USER=app", "MYSQL_ROOT_PASSWORD=root-pw"});
  EXPECT_EQ(std::tie(c.user, c.password), std::make_tuple("root", "root-pw")) << "the root password is root's";
  c = my({"MYSQL_PASSWORD=app-pw"});
  EXPECT_EQ(std::tie(c.user, c.password, c.database), std::make_tuple("root", "", "mysql"));
}

class DockerCommandTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    // Login shell off: it would find the machine's own tools.
    write_file(data() / "tool-paths.json", R"({"use_login_shell":false})");
  }
  // The fake in the fixed directory.
  FakeDocker fake_in_fixed_dir() {
    args = {"--tool-dirs", bin().string()};
    return FakeDocker(bin());
  }
  Json detect() { return call("detect_docker_postgres"); }
};

TEST_F(DockerCommandTest, NoDockerAnywhereIsNeitherAvailableNorRunning) {
  EXPECT_EQ(detect(), ok(Json::parse(R"({"docker_available":false,"docker_running":false,"containers":[]})")));
  // The extra paths under the home directory count once there is one.
  env["HOME"] = home().string();
  FakeDocker fake(home() / ".orbstack" / "bin");
  fake.ps_text("", 1);
  EXPECT_EQ(detect(), ok(Json::parse(R"({"docker_available":true,"docker_running":false,"containers":[]})")));
}

TEST_F(DockerCommandTest, AFailingListMeansNotRunningAndNothingIsInspected) {
  auto fake = fake_in_fixed_dir();
  fake.ps({ps_line("a1", "postgres:16", "")}, 1);
  EXPECT_EQ(detect(), ok(Json::parse(R"({"docker_available":true,"docker_running":false,"containers":[]})")));
  EXPECT_EQ(fake.runs(), (std::vector<std::vector<std::string>>{{"ps", "--format", "{{json .}}"}}));
}

TEST_F(DockerCommandTest, NoKeptImageAnswersRunningWithoutInspecting) {
  auto fake = fake_in_fixed_dir();
  fake.ps({ps_line("r1", "redis:7", "6379/tcp"), ps_line("b1", "bitnami/postgresql", "5432/tcp")});
  fake.ps_text(read_file(bin() / "ps.out") + "not json\n{\"ID\":\"x\"}\n");
  EXPECT_EQ(detect(), ok(Json::parse(R"({"docker_available":true,"docker_running":true,"containers":[]})")));
  ASSERT_EQ(fake.runs().size(), 1u);
  EXPECT_EQ(fake.runs()[0][0], "ps");
}

TEST_F(DockerCommandTest, KeptContainersWithPortsCredentialsAndComposeNames) {
  auto fake = fake_in_fixed_dir();
  fake.ps_text(ps_line("p1", "postgres:16-alpine", "0.0.0.0:5433->5432/tcp, :::5433->5432/tcp").dump() + "\r\n" +
               ps_line("r1", "redis:7", "6379/tcp").dump() + "\n" +
               ps_line("p2", "Postgres", "127.0.0.1:15432->5432/tcp").dump() + "\n" +
               "garbage line\n" +
               ps_line("v1", "pgvector/pgvector:pg16", "0.0.0.0:6001->6000/tcp").dump() + "\n" +
               ps_line("m1", "mariadb:11", "0.0.0.0:3307->3306/tcp").dump() + "\n" +
               ps_line("m2", "mysql", "3306/tcp").dump() + "\n" +
               ps_line("d1", "docker.io/library/postgres", "0.0.0.0:5499->5432/tcp").dump() + "\n" +
               ps_line("d2", "mysql/mysql-server", "").dump() + "\n" +
               ps_line("p3", "postgres", "0.0.0.0:5433->54321/tcp").dump() + "\n");
  fake.inspect(Json::array({
      inspect_record({"POSTGRES_USER=app", "POSTGRES_PASSWORD=pw", "POSTGRES_DB=shop"},
                     {{"com.docker.compose.service", "db"}, {"com.docker.compose.project", "shop"}}),
      inspect_record({"POSTGRES_USER="}),
      inspect_record({"PGPORT=6000"}),
      inspect_record({"MYSQL_USER=app", "MYSQL_PASSWORD=app-pw", "MYSQL_ROOT_PASSWORD=root-pw"}),
      Json{{"Config", nullptr}},
      // p3 has no record: the list is shorter.
  }));
  const Json a = detect();
  ASSERT_TRUE(a.contains("ok")) << a;
  const Json expected = Json::parse(R"({"docker_available":true,"docker_running":true,"containers":[
    {"id":"p1","name":"db","image":"postgres:16-alpine","port":5433,"user":"app","password":"pw","database":"shop","status":"Up 2 hours","driver":"postgres","project":"shop"},
    {"id":"p2","name":"c-p2","image":"Postgres","port":15432,"user":"","password":"","database":"","status":"Up 2 hours","driver":"postgres","project":null},
    {"id":"v1","name":"c-v1","image":"pgvector/pgvector:pg16","port":6001,"user":"postgres","password":"","database":"postgres","status":"Up 2 hours","driver":"postgres","project":null},
    {"id":"m1","name":"c-m1","image":"mariadb:11","port":3307,"user":"app","password":"app-pw","database":"mysql","status":"Up 2 hours","driver":"mysql","project":null},
    {"id":"m2","name":"c-m2","image":"mysql","port":null,"user":"root","password":"","database":"mysql","status":"Up 2 hours","driver":"mysql","project":null},
    {"id":"p3","name":"c-p3","image":"postgres","port":null,"user":"postgres","password":"","database":"postgres","status":"Up 2 hours","driver":"postgres","project":null}]})");
  EXPECT_EQ(a["ok"], expected);
  ASSERT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(fake.runs()[1], (std::vector<std::string>{"inspect", "p1", "p2", "v1", "m1", "m2", "p3"})) << "one run for all";
}

TEST_F(DockerCommandTest, AFailingOrUnreadableInspectionGivesTheEngineDefaults) {
  auto fake = fake_in_fixed_dir();
  fake.ps({ps_line("p1", "postgres", "0.0.0.0:5433->5432/tcp"), ps_line("m1", "mysql:8", "0.0.0.0:3307->3306/tcp")});
  const Json defaults = Json::parse(R"([
    {"id":"p1","name":"c-p1","image":"postgres","port":5433,"user":"postgres","password":"","database":"postgres","status":"Up 2 hours","driver":"postgres","project":null},
    {"id":"m1","name":"c-m1","image":"mysql:8","port":3307,"user":"root","password":"","database":"mysql","status":"Up 2 hours","driver":"mysql","project":null}])");
  const Json good = Json::array({inspect_record({"POSTGRES_USER=app"}), inspect_record({"MYSQL_ROOT_PASSWORD=r"})});
  struct Case {
    std::string what;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {"non-zero exit", good.dump(), 1},
      {"not JSON", "Error: No such object", 0},
      {"a label that is not text", Json::array({inspect_record({}, {{"com.docker.compose.service", 5}})}).dump(), 0},
      {"an object, not an array", good[0].dump(), 0},
      {"text after the array", good.dump() + " []", 0},
  };
  for (const auto& c : cases) {
    fake.inspect_text(c.text, c.status);
    const Json a = detect();
    EXPECT_EQ(a["ok"]["containers"], defaults) << c.what;
  }
}

TEST_F(DockerCommandTest, AnOverrideThatCannotRunIsAnIoErrorAndAMissingOneIsUnavailable) {
  write_file(bin() / "docker", "#!/bin/sh\necho\n");
  ::chmod((bin() / "docker").c_str(), 0644);
  write_file(data() / "tool-paths.json",
             Json{{"overrides", {{"docker", (bin() / "docker").string()}}}, {"use_login_shell", false}}.dump());
  const Json a = detect();
  ASSERT_TRUE(a.contains("err")) << a;
  EXPECT_EQ(a["err"]["kind"], "Io");
  EXPECT_EQ(a["err"]["message"], "IO error: Permission denied") << a;
  write_file(data() / "tool-paths.json",
             Json{{"overrides", {{"docker", (bin() / "gone").string()}}}, {"use_login_shell", false}}.dump());
  EXPECT_EQ(detect(), ok(Json::parse(R"({"docker_available":false,"docker_running":false,"containers":[]})")));
}

TEST_F(DockerCommandTest, AHostileContainerIdIsOneArgumentAndRunsNothing) {
  auto fake = fake_in_fixed_dir();
  const std::string id = "$(touch " + (root() / "pwned").string() + ");id";
  fake.ps({ps_line(id, "postgres", ""), ps_line("x; touch " + (root() / "pwned2").string(), "mysql", "")});
  fake.inspect(Json::array());
  const Json a = detect();
  ASSERT_EQ(a["ok"]["containers"].size(), 2u) << a;
  EXPECT_EQ(a["ok"]["containers"][0]["id"], id);
  ASSERT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(fake.runs()[1], (std::vector<std::string>{"inspect", id, "x; touch " + (root() / "pwned2").string()}));
  EXPECT_FALSE(fs::exists(root() / "pwned"));
  EXPECT_FALSE(fs::exists(root() / "pwned2"));
}

TEST_F(DockerCommandTest, HangingChildrenAreKilledAtTheDeadline) {
  auto fake = fake_in_fixed_dir();
  fake.ps({ps_line("p1", "postgres", "0.0.0.0:5433->5432/tcp")});
  fake.inspect(Json::array({inspect_record({"POSTGRES_USER=app"})}));
  fake.sleep("inspect", 60);
  auto r = invoke({{{"cmd", "detect_docker_postgres"}}});
  EXPECT_EQ(r.answers[0]["ok"]["containers"][0]["user"], "postgres") << "no inspection data: the defaults";
  EXPECT_GE(r.took, 9s);
  EXPECT_LT(r.took, 30s);

  fake.sleep("ps", 60);
  r = invoke({{{"cmd", "detect_docker_postgres"}}});
  EXPECT_EQ(r.answers[0], ok(Json::parse(R"({"docker_available":true,"docker_running":false,"containers":[]})")));
  EXPECT_GE(r.took, 9s);
  EXPECT_LT(r.took, 30s);
}

}  // namespace
}  // namespace vellumdock::testing
