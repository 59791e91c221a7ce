// Load, bounded in count and time, on loopback only: 32 MCP HTTP clients x 200 calls and 8
// interface callers x 500 paged reads, all at once on one connection of each engine, in one
// process with the command table and the MCP HTTP server it starts. No call may fail, hang or go
// unanswered; the run prints p50/p99 latency and the peak resident size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/invoke.hpp"
#include "app/setup.hpp"
#include "app/temp_dir.hpp"
#include "logging.hpp"
#include "support.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int http_clients = 32;
// Must stay at or below 1000: request ids are built as client * 1000 + call, so a larger count
// would let two clients send the same id.
constexpr int calls_per_client = 200;
constexpr int interface_callers = 8;
constexpr int reads_per_caller = 500;
constexpr std::uint16_t mcp_port = 27420;

// One POST /mcp on a connection of its own; the response body, or "" on any failure.
std::string post_mcp(const std::string& body, std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The limit applies to each single send or receive, not to the exchange as a whole. A receive
  // that times out returns -1, which ends the read loop below just as a closed connection does,
  // and the status check then judges whatever has arrived.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(mcp_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" is what ends the reply: the read loop runs until the peer closes, so on
    // a kept-alive connection it would sit until the receive timeout.
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp_port) +
                                "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default kill this process, and the server with it. A short send counts as failure and leaves
    // the reply empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto head_end = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return "";
  return out.substr(head_end + 4);
}

// Call times from many threads, guarded by one lock. Callers work out the duration before add()
// takes the lock, so waiting for it is not counted in the sample.
struct Latencies {
  std::mutex lock;
  std::vector<double> ms;
  void add(Clock::duration d) {
    std::lock_guard g(lock);
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::string summary() {
    std::lock_guard g(lock);
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    // Picks the sample at index q * size, rounded down: of 10 sorted samples p50 is index 5 and
    // p99 is index 9. The clamp keeps the index in range for q = 1, and the empty case has already
    // returned.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return "p50 " + std::to_string(at(0.50)) + " ms, p99 " + std::to_string(at(0.99)) + " ms over " +
           std::to_string(ms.size()) + " calls";
  }
};

// VmHWM is the kernel's high-water mark for the whole process, so it covers the client threads as
// well as the server. The text after the label keeps its padding and unit.
std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

TEST(LoadTest, McpHttpClientsAndInterfaceCallersAtOnceOnEveryEngine) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // The variables that follow are set before the first app call and before the load threads start,
  // since setenv must not race with getenv in another thread. The bus address names no real
  // socket, so a session bus lookup through it fails.
  fs::create_directories(data);
  ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto handles = logging::init_logging();
  ASSERT_TRUE(handles) << handles.error();
  app::prepare_data_dir();
  const auto& ctx = app::default_context();
  ASSERT_TRUE(app::manage_shared_state(ctx->state, *handles));

  // One connection per engine, each with a table of 1000 rows; saved so that MCP may see them.
  const fs::path lite = dir.path() / "load.db";
  {
    LiteClient c(lite, false);
    c.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT)");
    // Ids run from 1 to 1000 without gaps in each engine's table; the paged reads rely on this to
    // predict the first row of a page.
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
           "INSERT INTO items SELECT i, 'item ' || i FROM n");
  }
  Json saved = Json::array();
  std::vector<std::string> ids;
  // Records the connection for the saved file and opens it in the app. A failed ASSERT leaves just
  // this lambda, so the id never reaches ids and the load does not use that connection.
  auto add = [&](const std::string& id, Json params) {
    Json rec = params;
    rec["id"] = id;
    rec["mcpAccess"] = "read";
    rec["passwordStorage"] = {{"kind", params["driver"] == "sqlite" ? "not_required" : "plaintext"}};
    saved.push_back(rec);
    const auto a = app::invoke("connect", Json{{"id", id}, {"params", params}}.dump());
    ASSERT_TRUE(a.ok) << a.json;
    ids.push_back(id);
  };
  add("lite", {{"name", "lite"}, {"host", ""}, {"port", 0}, {"database", "main"}, {"user", ""}, {"password", ""},
               {"sslMode", nullptr}, {"driver", "sqlite"}, {"filePath", lite.string()}});
  for (const auto& [driver, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"postgres", "VELLUMDOCK_TEST_PG"}, {"mysql", "VELLUMDOCK_TEST_MYSQL"}}) {
    VD_REQUIRE_SETTING(host, prefix + "_HOST");
    // Port, user and password are dereferenced unchecked, so they must be set whenever the host
    // is.
    const std::string port = *test_setting(prefix + "_PORT"), user = *test_setting(prefix + "_USER");
    const std::string password = *test_setting(prefix + "_PASSWORD");
    {
      // The process id keeps runs that share a server apart, and the drop clears a leftover table
      // of the same name. table_of below must build the same name.
      const std::string table = "vd_load_" + std::to_string(::getpid());
      if (driver == "postgres") {
        PgClient c("host=" + host + " port=" + port + " user=" + user + " password=" + password + " dbname=vellum_test");
        c.rows("DROP TABLE IF EXISTS " + table);
        c.rows("CREATE TABLE " + table + " AS SELECT i AS id, 'item ' || i AS note FROM generate_series(1, 1000) i");
      } else {
        MyClient c(host, std::stoi(port), user, password, "vellum_test");
        c.rows("DROP TABLE IF EXISTS " + table);
        c.rows("CREATE TABLE " + table + " (id INT PRIMARY KEY, note TEXT)");
        // MySQL limits recursion through cte_max_recursion_depth, 1000 by default, so a bigger
        // table would need that raised first.
        c.rows("INSERT INTO " + table + " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "SELECT i, CONCAT('item ', i) FROM n");
      }
    }
    add(driver, {{"name", driver}, {"host", host}, {"port", std::stoi(port)}, {"database", "vellum_test"}, {"user", user},
                 {"password", password}, {"sslMode", nullptr}, {"driver", driver}});
  }
  // Written once every connection is in the list and before the MCP server starts.
  write_file(data / "connections.json", Json{{"version", 3}, {"connections", saved}}.dump());
  auto table_of = [](const std::string& id) { return id == "lite" ? std::string("items") : "vd_load_" + std::to_string(::getpid()); };

  const auto started = app::invoke("start_mcp_server", "{}");
  // Just this one message leads to a skip; any other start failure fails the test. GTEST_SKIP
  // returns at once, so the connections are closed first.
  if (!started.ok && started.json.find("not available yet") != std::string::npos) {
    for (const auto& id : ids) (void)app::invoke("disconnect", Json{{"id", id}}.dump());
    GTEST_SKIP() << "the MCP HTTP server: " << started.json;
  }
  ASSERT_TRUE(started.ok) << started.json;

  std::atomic<int> failures{0};
  std::mutex first_lock;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    // The atomic increment yields 0 to exactly one thread, so later failures are counted but never
    // overwrite the first text.
    if (failures++ == 0) {
      std::lock_guard g(first_lock);
      first_failure = what;
    }
  };
  Latencies http, reads;
  const auto deadline = Clock::now() + 240s;  // the whole run stops by then, whatever happens
  std::vector<std::thread> threads;
  for (int c = 0; c < http_clients; ++c) {
    // c is copied because the loop goes on changing it; the locals taken by reference outlive the
    // threads, which are joined below.
    threads.emplace_back([&, c] {
      for (int i = 0; i < calls_per_client && Clock::now() < deadline; ++i) {
        // Rotates through the engines from a different start per client: with three ids, client 4
        // on call 5 gets index 9 % 3 = 0.
        const std::string id = ids[static_cast<std::size_t>(c + i) % ids.size()];
        const Json call = {{"jsonrpc", "2.0"}, {"id", c * 1000 + i}, {"method", "tools/call"},
                           {"params", {{"name", "execute_query"},
                                       {"arguments", {{"connection_id", id},
                                                      {"sql", "SELECT count(*) AS n FROM " + table_of(id)}}}}}};
        const auto t0 = Clock::now();
        const std::string body = post_mcp(call.dump(), 30s);
        http.add(Clock::now() - t0);
        // Parsing without exceptions turns the empty string of a failed post into a discarded
        // value; an exception escaping a thread would end the process.
        const Json answer = Json::parse(body, nullptr, false);
        // The discarded test comes first because value() throws on anything but an object. The
        // default -1 matches no request id, and isError catches a tool failure reported inside an
        // otherwise normal result.
        if (answer.is_discarded() || answer.value("id", -1) != c * 1000 + i || !answer.contains("result") ||
            answer["result"].value("isError", false)) {
          fail("MCP call " + call.dump() + " -> " + body.substr(0, 300));
        }
      }
    });
  }
  for (int c = 0; c < interface_callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < reads_per_caller && Clock::now() < deadline; ++i) {
        const std::string id = ids[static_cast<std::size_t>(c + i) % ids.size()];
        // Stays within 0 to 949, so 50 rows always remain. For i = 26, 962 % 950 gives offset 12,
        // and the page must start at id 13.
        const int offset = (i * 37) % 950;
        const Json args = {{"connectionId", id},
                           {"params", {{"table", table_of(id)}, {"limit", 50}, {"offset", offset},
                                       {"sort", Json::array({{{"column", "id"}, {"direction", "Asc"}}})}}}};
        const auto t0 = Clock::now();
        const auto a = app::invoke("get_records", args.dump());
        reads.add(Clock::now() - t0);
        const Json page = Json::parse(a.json, nullptr, false);
        if (!a.ok || page.is_discarded() || page["rows"].size() != 50u || page["rows"][0]["id"] != offset + 1) {
          fail("get_records " + args.dump() + " -> " + a.json.substr(0, 300));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The loops stop quietly at the deadline without recording a failure, so this check is what
  // fails a run that was cut short.
  EXPECT_LT(Clock::now(), deadline) << "the run did not finish in time: a deadlock or a stall";
  EXPECT_EQ(failures.load(), 0) << first_failure;
  std::cout << "MCP HTTP (" << http_clients << " x " << calls_per_client << "): " << http.summary() << "\n"
            << "interface paged reads (" << interface_callers << " x " << reads_per_caller << "): " << reads.summary()
            << "\npeak RSS:" << peak_rss() << "\n";
  (void)app::invoke("stop_mcp_server", "{}");
  // Still reached after a failed EXPECT, which does not return; the server is stopped before its
  // connections are closed.
  for (const auto& id : ids) (void)app::invoke("disconnect", Json{{"id", id}}.dump());
}

}  // namespace
}  // namespace vellumdock::testing
