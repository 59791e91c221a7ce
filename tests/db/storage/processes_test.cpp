// Two programs on one data directory (the desktop and `--mcp`, or two instances with
// VELLUMDOCK_DATA_DIR set), played by the headless driver `vellumdock-invoke`: no save is lost,
// no tab load answers another key's entry, and a process killed mid-write leaves a whole file and
// no temporary copy after the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One run of the driver: requests from a file, answers to a file.
class Driver {
 public:
  // Starts the driver at once and returns while it runs, so two objects built one after the other
  // work on the data directory at the same time. The name must be unique among drivers alive in
  // one test, because it names their input, output and error files.
  Driver(const fs::path& data, const fs::path& dir, const std::string& name, const std::vector<Json>& requests)
      : out_(dir / (name + ".out")) {
    const fs::path in = dir / (name + ".in");
    {
      // The inner scope closes the stream before the fork. Without it, buffered requests might not
      // be in the file when the child opens it.
      std::ofstream f(in);
      for (const auto& r : requests) f << r.dump() << '\n';
    }
    const fs::path err = dir / (name + ".err");
    pid_ = ::fork();
    // The child swaps its three standard streams for files and becomes the driver. If execl fails,
    // exit code 127 reaches the parent through wait().
    if (pid_ == 0) {
      ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);
      ::unsetenv("VELLUMDOCK_LOG");
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(VELLUMDOCK_INVOKE_BIN, VELLUMDOCK_INVOKE_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  Driver(const Driver&) = delete;
  // A failing ASSERT can leave a test while its driver is still running. Killing and reaping it
  // here keeps it from writing on into later steps.
  ~Driver() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // waitpid is repeated when a signal interrupts it. A child ended by a signal gives -1, so
  // comparing with 0 also catches crashes.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // WNOHANG makes this a poll. When the child has ended, the poll also reaps it, and reaped_ then
  // keeps the destructor from signalling a process id that may belong to another process by now.
  bool running() {
    int status = 0;
    if (reaped_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    return true;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // The complete answer lines written so far.
  std::vector<Json> answers() const {
    std::ifstream f(out_);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::vector<Json> out;
    std::size_t from = 0;
    // Text after the last newline is skipped, so a line the driver is still writing, or was killed
    // in, never reaches the parser.
    for (auto nl = text.find('\n'); nl != std::string::npos; from = nl + 1, nl = text.find('\n', from)) {
      out.push_back(Json::parse(text.substr(from, nl - from)));
    }
    return out;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

Json save_request(const std::string& id) {
  return {{"cmd", "save_connection"}, {"args", {{"conn", Json::parse(record_json(id))}}}};
}

// saves("a-", 3) asks for a-0, a-1 and a-2 in that order; the tests rely on answer i belonging to
// request i.
std::vector<Json> saves(const std::string& prefix, int count) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) out.push_back(save_request(prefix + std::to_string(i)));
  return out;
}

// The sql field carries the key, so a loaded entry itself tells under which key it was stored.
Json tab_entry(const std::string& key, std::uint64_t stored_at) {
  return {{"storedAt", stored_at},
          {"statements",
           Json::array({{{"columns", Json::array()},
                         {"rows", Json::array()},
                         {"query_time_ms", 0},
                         {"sql", key},
                         {"truncated", false}}})}};
}

// Connection and tab are fixed, so the requests of both processes compete for the same tab and
// differ by key alone.
Json tab_request(const char* cmd, const std::string& key) {
  return {{"cmd", cmd}, {"args", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", key}}}};
}

class TwoProcesses : public StoreTest {
 protected:
  // Reads through a fresh driver process, so the ids come from what is on disk and not from a
  // writer's memory. ASSERT cannot be used in a function that returns a value, hence ADD_FAILURE
  // and an early return.
  std::set<std::string> stored_ids() {
    Driver reader(data(), root_, "reader", {{{"cmd", "load_saved_connections"}}});
    EXPECT_EQ(reader.wait(), 0);
    const auto answers = reader.answers();
    std::set<std::string> ids;
    if (answers.size() != 1 || !answers[0].contains("ok")) {
      ADD_FAILURE() << "load failed: " << (answers.empty() ? "" : answers[0].dump());
      return ids;
    }
    for (const auto& c : answers[0]["ok"]) ids.insert(c["id"].get<std::string>());
    return ids;
  }
  std::vector<std::string> temporary_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data())) {
      const auto name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

// The prefixes differ, so 200 + 200 saves must give 400 ids. If one process wrote back a list read
// before the other's save, that save would be missing here.
TEST_F(TwoProcesses, DistinctSavesAreAllAnsweredOkAndAllStored) {
  Driver a(data(), root_, "a", saves("a-", 200));
  Driver b(data(), root_, "b", saves("b-", 200));
  ASSERT_EQ(a.wait(), 0);
  ASSERT_EQ(b.wait(), 0);
  for (Driver* d : {&a, &b}) {
    const auto answers = d->answers();
    ASSERT_EQ(answers.size(), 200u);
    for (const auto& answer : answers) EXPECT_EQ(answer, Json({{"ok", nullptr}})) << answer.dump();
  }
  const auto ids = stored_ids();
  EXPECT_EQ(ids.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(ids.contains("a-" + std::to_string(i))) << i;
    EXPECT_TRUE(ids.contains("b-" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(temporary_copies().empty());
}

// Each process puts its keys into one tab and loads each back at once and again at the end; a
// load may miss (only 50 entries stay), but never answers an entry stored under another key.
TEST_F(TwoProcesses, PutsIntoOneTabNeverFailAndLoadsNeverCrossKeys) {
  // Three requests are made for a key index: put, load of the own key, load of the other process's
  // key. The bases keep the stored times apart, 0 to 79 for one and 1000 to 1079 for the other.
  auto requests = [](const std::string& prefix, std::uint64_t base) {
    std::vector<Json> out;
    for (int i = 0; i < 80; ++i) {
      const std::string key = prefix + std::to_string(i);
      Json put = tab_request("cache_put_tab_entry", key);
      put["args"]["entry"] = tab_entry(key, base + static_cast<std::uint64_t>(i));
      out.push_back(put);
      out.push_back(tab_request("cache_load_tab_entry", key));
      out.push_back(tab_request("cache_load_tab_entry", (prefix == "a-" ? "b-" : "a-") + std::to_string(i)));
    }
    return out;
  };
  Driver a(data(), root_, "a", requests("a-", 0));
  Driver b(data(), root_, "b", requests("b-", 1000));
  ASSERT_EQ(a.wait(), 0);
  ASSERT_EQ(b.wait(), 0);

  // A null answer is a permitted miss. Anything else must carry the key that was asked for.
  auto check_load = [](const Json& answer, const std::string& key) {
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    if (answer["ok"].is_null()) return;
    EXPECT_EQ(answer["ok"]["statements"][0]["sql"], key) << "a load of " << key << " answered another key";
  };
  int hits = 0;
  for (auto [d, prefix, other] : {std::tuple{&a, "a-", "b-"}, std::tuple{&b, "b-", "a-"}}) {
    const auto answers = d->answers();
    ASSERT_EQ(answers.size(), 240u);
    for (int i = 0; i < 80; ++i) {
      // Answers come in groups of three: for i = 2, index 6 is the put, 7 the own load and 8 the
      // load of the other's key.
      EXPECT_EQ(answers[3 * i], Json({{"ok", nullptr}})) << "put " << prefix << i << ": " << answers[3 * i].dump();
      check_load(answers[3 * i + 1], prefix + std::to_string(i));
      check_load(answers[3 * i + 2], other + std::to_string(i));
      hits += !answers[3 * i + 1]["ok"].is_null();
    }
  }
  // Without at least one hit the key comparison above would have checked no own entry.
  EXPECT_GT(hits, 0);

  std::vector<Json> all;
  for (const char* prefix : {"a-", "b-"}) {
    for (int i = 0; i < 80; ++i) all.push_back(tab_request("cache_load_tab_entry", prefix + std::to_string(i)));
  }
  Driver reader(data(), root_, "reader", all);
  ASSERT_EQ(reader.wait(), 0);
  const auto answers = reader.answers();
  ASSERT_EQ(answers.size(), 160u);
  int kept = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The first 80 requests ask for a- keys and the rest for b- keys, so answer 85 belongs to b-5.
    check_load(answers[i], (i < 80 ? "a-" : "b-") + std::to_string(i % 80));
    kept += !answers[i]["ok"].is_null();
  }
  // Of 160 stored entries exactly 50 must remain; fewer would mean that entries were lost beyond
  // the limit.
  EXPECT_EQ(kept, 50);
}

// One writer is killed in the middle of its saves, while the other must still finish its 200
// without hanging on anything the dead process held.
TEST_F(TwoProcesses, AKillMidwayLeavesAWholeFileWithEveryAnsweredSave) {
  Driver a(data(), root_, "a", saves("a-", 200));
  Driver b(data(), root_, "b", saves("b-", 200));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop ends at 60 answers, when the driver stops by itself, or at the deadline, so a stuck
  // driver cannot hang the test. The check for 60 answers further down then fails if too few came.
  while (a.answers().size() < 60 && a.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  a.kill9();
  ASSERT_EQ(b.wait(), 0);

  const auto text = get("connections.json");
  ASSERT_TRUE(text);
  // With exceptions turned off, broken text gives a discarded value that the next line can test.
  const Json doc = Json::parse(*text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << "connections.json is not whole";
  const auto ids = stored_ids();
  const auto answered = a.answers();
  EXPECT_GE(answered.size(), 60u);
  // An answer is a promise that the save is on disk. The reverse is not required: a save stored
  // just before the kill may have no answer, so the total count is not checked.
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(answered[i], Json({{"ok", nullptr}}));
    EXPECT_TRUE(ids.contains("a-" + std::to_string(i))) << "answered ok, then lost: a-" << i;
  }
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(ids.contains("b-" + std::to_string(i))) << i;
}

TEST_F(TwoProcesses, FifteenKillsDuringSavesLeaveNoTemporaryCopyAfterTheNextStart) {
  // A large file makes every write long, so that kills land inside writes.
  {
    Driver seed(data(), root_, "seed", saves("seed-", 300));
    ASSERT_EQ(seed.wait(), 0);
  }
  std::mt19937 random(12345);
  std::size_t seen = 0;
  for (int round = 0; round < 15; ++round) {
    Driver d(data(), root_, "k" + std::to_string(round), saves("k" + std::to_string(round) + "-", 400));
    // The fixed seed repeats the same delays of 20 to 99 ms, though where a kill lands still
    // depends on scheduling.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    d.kill9();
    // The count is printed and not asserted, because a kill may fall outside a write and leave
    // nothing behind.
    seen += temporary_copies().size();
  }
  // An empty request list makes the driver start and end, so the cleaning seen below comes from
  // the start alone.
  Driver next(data(), root_, "next", {});
  ASSERT_EQ(next.wait(), 0);
  EXPECT_TRUE(temporary_copies().empty());
  const Json doc = Json::parse(*get("connections.json"), nullptr, false);
  EXPECT_FALSE(doc.is_discarded());
  std::cout << "temporary copies left by the kills: " << seen << "\n";
}

TEST_F(TwoProcesses, ALiveWritersTemporaryFileIsNeverTouched) {
  // No driver has run yet, so the directory has to be created before files can be placed in it.
  fs::create_directories(data());
  const fs::path live = file(".connections.json.tmp-LIVE01");
  std::ofstream(live) << "half written";
  // This test plays the live writer: it holds the file's lock as a writer does.
  const int lock = ::open(file(".connections.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Driver d(data(), root_, "starting", {});
  // With no requests the driver would normally end quickly. Still running after 700 ms means it is
  // waiting for the lock.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(d.running()) << "the start did not wait for the writer";
  EXPECT_TRUE(fs::exists(live));
  ::close(lock);
  // Closing the descriptor released the lock. The start can then go on, and the temporary file,
  // now without a live writer, is removed.
  EXPECT_EQ(d.wait(), 0);
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace vellumdock::testing
