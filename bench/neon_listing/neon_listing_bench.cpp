// list_branches of 5,000 branches (50 pages of 100, a cursor on every page) from the local HTTPS
// mock, with a fresh client per listing as a poll makes it, against one `curl` invocation that
// fetches the same 50 URLs over one connection. The two take turns; prints best and median of
// each, their ratio, the time our side spends reading the pages into records (and what reading
// them through a whole JSON tree would take), and the TLS handshakes the mock counted per
// listing. Then the same with pages of one branch: the exchange alone, without the reading.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "logging.hpp"
#include "neon/client.hpp"
#include "runtime/task.hpp"
#include "support/https_mock.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::percentile;
using bench::seconds;

constexpr int kTurns = 9;
constexpr std::size_t kPages = 50;
const std::string kKey = "nk_bench_key";
const std::string kPath = "/api/v2/projects/pr-bench/branches";

// One page of `n` branches shaped like the API's (members the records skip included).
std::string page_body(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    list += fmt::format(
        R"({}{{"id":"br-{:04}-wispy-meadow","project_id":"pr-bench","parent_id":"br-0000-main","parent_lsn":"0/1A2B3C4",)"
        R"("parent_timestamp":"2024-05-01T10:00:00Z","name":"feature/branch-{}","current_state":"ready",)"
        R"("state_changed_at":"2024-05-01T10:00:05Z","logical_size":30777344,"creation_source":"console",)"
        R"("primary":false,"default":false,"protected":false,"cpu_used_sec":0,"compute_time_seconds":0,)"
        R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T11:00:00Z"}})",
        i == 0 ? "" : ",", i, i);
  }
  return R"({"branches":[)" + list + R"(],"annotations":{},"pagination":{"cursor":"br-0099-wispy-meadow"}})";
}

int run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One listing by a fresh client, as a poll makes it.
boost::asio::awaitable<neon::client::ApiResult<std::vector<neon::types::NeonApiBranch>>> list_fresh(std::string base,
                                                                                                   std::string ca) {
  neon::client::NeonClient client(kKey, neon::client::Endpoint{base + "/api/v2", ca});
  auto op = client.list_branches("pr-bench");
  co_return co_await std::move(op);
}

void report(const char* name, const std::vector<double>& times, std::size_t items) {
  const double best = *std::min_element(times.begin(), times.end());
  const double median = percentile(times, 0.5);
  std::printf("%-34s best %7.1f ms  median %7.1f ms  %8.0f items/s\n", name, best * 1e3, median * 1e3,
              static_cast<double>(items) / median);
}

// Both sides, taking turns, with pages of `per_page` branches; false when one went wrong.
bool measure(vellumdock::testing::HttpsMock& mock, const std::string& ca, int per_page) {
  const std::string page = page_body(per_page);
  const std::string base = mock.base_url();
  std::vector<std::string> curl_args = {"curl", "-s", "--cacert", ca, "-H", "Authorization: Bearer " + kKey,
                                        "-H", "Accept: application/json"};
  curl_args.push_back(base + kPath + "?limit=100");
  for (std::size_t i = 1; i < kPages; ++i) curl_args.push_back(base + kPath + "?limit=100&cursor=br-0099-wispy-meadow");

  std::vector<double> ours, peer;
  std::vector<std::size_t> our_handshakes, peer_handshakes;
  for (int turn = 0; turn < kTurns; ++turn) {
    mock.clear();
    mock.on("GET", kPath, vellumdock::testing::MockReply{.status = 200, .body = page});
    auto start = Clock::now();
    auto listed = runtime::block_on(list_fresh(base, ca));
    const double t_ours = seconds(Clock::now() - start);
    if (!listed || listed->size() != kPages * static_cast<std::size_t>(per_page) || mock.requests().size() != kPages) {
      std::fprintf(stderr, "our listing went wrong: %s\n", listed ? "wrong count" : listed.error().display().c_str());
      return false;
    }
    our_handshakes.push_back(mock.handshakes());

    mock.clear();
    mock.on("GET", kPath, vellumdock::testing::MockReply{.status = 200, .body = page});
    start = Clock::now();
    const int rc = run_curl(curl_args);
    const double t_peer = seconds(Clock::now() - start);
    if (rc != 0 || mock.requests().size() != kPages) {
      std::fprintf(stderr, "curl went wrong (exit %d)\n", rc);
      return false;
    }
    peer_handshakes.push_back(mock.handshakes());
    if (turn > 0) {  // the first turn warms both up
      ours.push_back(t_ours);
      peer.push_back(t_peer);
    }
  }

  // In process: reading the 50 pages into their records, as the listing does (straight from the
  // text), taking turns with reading each page's whole tree first.
  using Page = neon::types::BranchesResponse;
  std::vector<double> decode, through_tree;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < kPages; ++i) {
      if (!codec::from_json_text<Page>(page)) return false;
    }
    decode.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    for (std::size_t i = 0; i < kPages; ++i) {
      if (!codec::read<Page>(codec::parse_json(page), codec::Mode::Text)) return false;
    }
    through_tree.push_back(seconds(Clock::now() - start));
  }

  const std::size_t items = kPages * static_cast<std::size_t>(per_page);
  std::printf("list_branches: %zu branches in 50 pages of %zu KB from the HTTPS mock (%d turns)\n", items,
              page.size() / 1024, kTurns - 1);
  report("vellumdock list_branches", ours, items);
  report("curl, 50 URLs on one connection", peer, items);
  report("  ours: reading the 50 pages", decode, items);
  report("  the same through a JSON tree", through_tree, items);
  std::printf("ratio of medians (ours / curl): %.2f\n", percentile(ours, 0.5) / percentile(peer, 0.5));
  auto one_each = [](const std::vector<std::size_t>& v) {
    return std::all_of(v.begin(), v.end(), [](auto n) { return n == 1; });
  };
  std::printf("TLS handshakes per listing: ours %s, curl %s\n", one_each(our_handshakes) ? "1" : "more than 1",
              one_each(peer_handshakes) ? "1" : "more than 1");
  return true;
}

}  // namespace

int main() {
  auto cert = vellumdock::testing::test_setting("VELLUMDOCK_TEST_TLS_CERT");
  auto key = vellumdock::testing::test_setting("VELLUMDOCK_TEST_TLS_KEY");
  auto ca = vellumdock::testing::test_setting("VELLUMDOCK_TEST_TLS_CA");
  if (!cert || !key || !ca) {
    std::fprintf(stderr, "the TLS files of scripts/test-services are not set\n");
    return 1;
  }
  // Records go to a log file as in the desktop application.
  const auto data_dir = std::filesystem::temp_directory_path() / fmt::format("vd-neon-bench-{}", ::getpid());
  std::filesystem::create_directories(data_dir);
  ::setenv("VELLUMDOCK_DATA_DIR", data_dir.c_str(), 1);
  if (auto installed = logging::init_logging(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }

  vellumdock::testing::HttpsMock mock(*cert, *key);
  int failed = 0;
  for (int per_page : {100, 1}) {
    if (!measure(mock, *ca, per_page)) failed = 1;
  }
  logging::flush();
  std::filesystem::remove_all(data_dir);
  return failed;
}
