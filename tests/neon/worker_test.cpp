// Branch polling and the Neon supervisor against the HTTPS mock, the private Secret Service and a
// real "connections.json" in a temporary data directory. The logging pipeline is process-wide, so
// this group runs in a binary of its own (at debug, to read the workers' records).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "commands/neon_branches.hpp"
#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "neon/worker.hpp"
#include "runtime/task.hpp"
#include "support/https_mock.hpp"
#include "support/log_file.hpp"
#include "support/test_env.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::neon::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using db::credentials::SecretKind;
using testing::LogFile;
using testing::MockReply;
using types::NeonApiBranch;

const auto* const log_file = ::testing::AddGlobalTestEnvironment(new LogFile("vd-neon-worker", "debug"));

constexpr std::string_view key = "nk_live_W0RKER_s3cret_987654321";
constexpr std::string_view worker_target = "vellumdock_lib::neon::worker";

template <class T>
T run(boost::asio::awaitable<T> op) {
  return runtime::block_on(std::move(op));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Records every event it is sent.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(name, "neon_event");
    events_.push_back(Json::parse(payload));
    return {};
  }
  // The events of one project (all when empty) of one kind (all when empty), in order.
  std::vector<Json> events(std::string_view project = {}, std::string_view kind = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if ((project.empty() || member(e, "localProjectId") == project) && (kind.empty() || member(e, "kind") == kind)) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Json> events_;
};

NeonApiBranch br(std::string id, std::optional<std::string> parent = std::nullopt) {
  NeonApiBranch b;
  b.name = "n-" + id;
  b.id = std::move(id);
  b.parent_id = std::move(parent);
  b.created_at = "2024-05-01T10:00:00Z";
  b.parent_lsn = "0/1A";
  return b;
}

std::string page(const std::vector<NeonApiBranch>& branches) {
  return codec::to_json(types::BranchesResponse{branches, std::nullopt});
}

// Watches the data directory for what touches "connections.json" (its lock file too).
class StoreWatch {
 public:
  explicit StoreWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~StoreWatch() { ::close(fd_); }
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // "open connections.json", "create .connections.json.tmp-…", ... since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        if (name.find("connections.json") != std::string::npos) {
          const char* what = (e->mask & IN_OPEN) ? "open" : (e->mask & IN_CREATE) ? "create"
                             : (e->mask & IN_MOVED_TO) ? "rename" : (e->mask & IN_MODIFY) ? "modify" : "close";
          out.push_back(std::string(what) + " " + name);
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }
  // Whether any of `events` wrote connections.json.
  static bool wrote(const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("rename ") || e.starts_with("create .connections.json.tmp"); });
  }

 private:
  int fd_;
};

class NeonWorkerTest : public testing::HttpsMockTest {
 protected:
  void SetUp() override {
    HttpsMockTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = vellumdock::testing::test_setting(name)) ::setenv(name, v->c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    tag_ = std::to_string(std::random_device{}() % 1000000);
    credential_id_ = "cred-" + tag_;
    fs::remove(LogFile::dir / "connections.json");
    ASSERT_TRUE(db::credentials::store_secret(credential_id_, SecretKind::NeonApiKey, key));
    ASSERT_TRUE(db::storage::save_neon_credential({credential_id_, "Key", "api_key_user", "acct", std::nullopt}));
    ready_ = true;
  }
  void TearDown() override {
    for (auto& s : supervisors_) run(s->shutdown_all());
    if (ready_) (void)db::credentials::delete_secret(credential_id_, SecretKind::NeonApiKey);
  }

  ApiEndpoint endpoint() const { return client::Endpoint{mock->base_url() + "/api/v2", ca_file}; }
  ProjectIds ids(const std::string& name) const { return {"local-" + tag_ + "-" + name, credential_id_, "neon-" + name}; }
  static std::string path(const ProjectIds& p) { return "/api/v2/projects/" + p.neon_project_id + "/branches"; }

  // Stores the project with these synced ids (replacing it).
  void store_project(const ProjectIds& p, std::vector<std::string> synced) const {
    db::types::NeonProject project;
    project.id = p.local_project_id;
    project.credentialId = p.credential_id;
    project.neonProjectId = p.neon_project_id;
    project.name = "Project";
    project.region = "aws-us-east-2";
    project.syncedBranchIds = std::move(synced);
    auto saved = db::storage::save_neon_project(project);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  void serve(const ProjectIds& p, const std::vector<NeonApiBranch>& branches, std::chrono::milliseconds delay = 0ms) {
    mock->on("GET", path(p), MockReply{.status = 200, .body = page(branches), .delay = delay});
  }
  std::size_t requests(const ProjectIds& p) const {
    std::size_t n = 0;
    for (const auto& r : mock->requests()) n += r.path == path(p);
    return n;
  }
  // "id>parent connection id" of the project's stored branch connections, sorted.
  static std::vector<std::string> stored_links(const ProjectIds& p) {
    auto all = db::storage::load_saved_connections();
    EXPECT_TRUE(all) << all.error().display();
    std::vector<std::string> out;
    const std::string prefix = p.local_project_id + ":branch:";
    for (const auto& c : all.value_or(std::vector<db::types::SavedConnection>{})) {
      if (!c.id.starts_with(prefix)) continue;
      std::string link = c.id.substr(prefix.size());
      if (c.parentConnectionId) link += ">" + c.parentConnectionId->substr(std::min(prefix.size(), c.parentConnectionId->size()));
      out.push_back(link);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  client::ApiResult<void> poll(const ProjectIds& p, std::optional<FingerprintMap>& previous) {
    return run(poll_once(p, app_, previous, endpoint()));
  }
  std::shared_ptr<NeonSupervisor> supervisor(std::function<runtime::Duration(std::string_view)> period,
                                             runtime::Duration grace = 30s) {
    supervisors_.push_back(NeonSupervisor::create(app_, {std::move(period), endpoint(), grace}));
    return supervisors_.back();
  }
  static std::function<runtime::Duration(std::string_view)> every(runtime::Duration d) {
    return [d](std::string_view) { return d; };
  }
  // The records of this test's projects.
  std::vector<Json> worker_records(std::string_view message) const {
    std::vector<Json> out;
    for (auto& r : LogFile::records(worker_target, message)) {
      for (const char* field : {"project_id", "local_project_id"}) {
        if (r["fields"].contains(field) && r["fields"][field].get<std::string>().starts_with("local-" + tag_ + "-")) {
          out.push_back(r);
          break;
        }
      }
    }
    return out;
  }
  std::vector<std::string> record_ids(std::string_view message, const char* field) const {
    std::vector<std::string> out;
    for (auto& r : worker_records(message)) out.push_back(r["fields"][field]);
    return out;
  }

  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::string tag_;
  std::string credential_id_;
  bool ready_ = false;
  std::vector<std::shared_ptr<NeonSupervisor>> supervisors_;
};

// ── Polls ───────────────────────────────────────────────────────────────────────────────────

TEST_F(NeonWorkerTest, TheFirstPollStoresAndReportsAndAnUnchangedSecondOneTouchesNothing) {
  const auto p = ids("first");
  store_project(p, {"main", "dev"});
  serve(p, {br("main"), br("dev", "main"), br("other", "main")});
  std::optional<FingerprintMap> previous;

  auto first = poll(p, previous);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(previous.has_value());
  EXPECT_EQ(stored_links(p), (std::vector<std::string>{"dev>main", "main"}));
  auto sent = app_->events(p.local_project_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "branchesChanged");
  EXPECT_EQ(sent[0]["branches"].size(), 3u);
  EXPECT_EQ(sent[0]["branches"][2]["id"], "other");
  EXPECT_EQ(sent[0]["syncedBranchIds"], Json::parse(R"(["dev","main"])"));

  StoreWatch watch(LogFile::dir);
  auto second = poll(p, previous);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(watch.take(), std::vector<std::string>{});  // not even opened
  EXPECT_EQ(app_->events(p.local_project_id).size(), 1u);
  EXPECT_EQ(requests(p), 2u);
}

TEST_F(NeonWorkerTest, OnlyNameParentProtectionDefaultExpiryAndTheSetOfBranchesCount) {
  const std::vector<NeonApiBranch> base = {br("main"), br("dev", "main"), br("feat", "dev")};
  struct Case {
    std::string name;
    std::function<void(std::vector<NeonApiBranch>&)> change;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"created_at", [](auto& b) { b[1].created_at = "2025-01-01T00:00:00Z"; }, false},
      {"parent_lsn", [](auto& b) { b[1].parent_lsn = "0/FFFF"; }, false},
      {"order", [](auto& b) { std::reverse(b.begin(), b.end()); }, false},
      {"rename", [](auto& b) { b[1].name = "renamed"; }, true},
      {"protected", [](auto& b) { b[1].is_protected = true; }, true},
      {"default", [](auto& b) { b[0].is_default = true; }, true},
      {"expires_at", [](auto& b) { b[2].expires_at = "2030-01-01T00:00:00Z"; }, true},
      {"parent", [](auto& b) { b[2].parent_id = "main"; }, true},
      {"a new branch", [](auto& b) { b.push_back(br("new", "main")); }, true},
      {"a vanished branch", [](auto& b) { b.pop_back(); }, true},
  };
  for (const auto& c : cases) {
    const auto p = ids("change-" + std::to_string(&c - cases.data()));
    store_project(p, {"main", "dev", "feat", "new"});
    serve(p, base);
    std::optional<FingerprintMap> previous;
    ASSERT_TRUE(poll(p, previous)) << c.name;
    auto changed = base;
    c.change(changed);
    serve(p, changed);
    StoreWatch watch(LogFile::dir);
    ASSERT_TRUE(poll(p, previous)) << c.name;
    EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), c.counts ? 2u : 1u) << c.name;
    EXPECT_EQ(!watch.take().empty(), c.counts) << c.name;  // the store is read only on a change
    if (c.name == "rename") {
      auto all = db::storage::load_saved_connections();
      ASSERT_TRUE(all);
      auto dev = std::find_if(all->begin(), all->end(), [&](const auto& s) { return s.id == p.local_project_id + ":branch:dev"; });
      ASSERT_NE(dev, all->end());
      EXPECT_EQ(dev->name, "renamed");
    }
    // The new list is now the one compared with.
    ASSERT_TRUE(poll(p, previous)) << c.name;
    EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), c.counts ? 2u : 1u) << c.name;
  }
}

TEST_F(NeonWorkerTest, RefreshAlwaysStoresAndReportsAndLeavesTheWorkersFingerprintsAlone) {
  const auto p = ids("refresh");
  store_project(p, {"main"});
  serve(p, {br("main")});
  auto s = supervisor(every(800ms));
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return app_->events(p.local_project_id).size() == 1; }));

  // Unchanged, yet a refresh stores and sends every time, also for a project without a worker.
  ASSERT_TRUE(run(s->refresh(p)));
  ASSERT_TRUE(run(s->refresh(p)));
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 3u);
  const auto other = ids("refresh-no-worker");
  serve(other, {});
  ASSERT_TRUE(run(s->refresh(other)));
  EXPECT_EQ(app_->events(other.local_project_id, "branchesChanged").size(), 1u);

  // A change that a refresh has already reported is still new to the worker.
  serve(p, {br("main"), br("dev", "main")});
  ASSERT_TRUE(run(s->refresh(p)));
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 4u);
  ASSERT_TRUE(wait_until([&] { return app_->events(p.local_project_id).size() == 5; }, 5s));
  const auto polls = requests(p);
  ASSERT_TRUE(wait_until([&] { return requests(p) >= polls + 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->events(p.local_project_id).size(), 5u);  // and then unchanged for it too
}

// ── Ancestors, through the poll and through the import's connections ─────────────────────

TEST_F(NeonWorkerTest, TheNearestSyncedAncestorThroughThePollAndTheImport) {
  struct Case {
    std::string name;
    std::vector<NeonApiBranch> branches;
    std::vector<std::string> synced;      // as stored in the project
    std::vector<std::string> pre_stored;  // branch connections stored before the poll
    std::vector<std::string> poll;        // stored_links after the poll
    std::vector<std::string> import;      // build_branch_connections, in order
    std::string synced_ids;               // the event's syncedBranchIds
  };
  const std::vector<Case> cases = {
      {"a synced grandparent above an unsynced parent", {br("R"), br("M", "R"), br("C", "M")}, {"R", "C"}, {},
       {"C>R", "R"}, {"R", "C>R"}, R"(["C","R"])"},
      {"the grandparent listed after the grandchild", {br("C", "M"), br("M", "R"), br("R")}, {"R", "C"}, {},
       {"C>R", "R"}, {"R", "C>R"}, R"(["C","R"])"},
      {"a parent chain that leaves the list", {br("C", "M"), br("M", "X")}, {"C"}, {}, {"C"}, {"C"}, R"(["C"])"},
      {"a synced id that no branch has", {br("C")}, {"C", "ghost"}, {}, {"C"}, {"C"}, R"(["C","ghost"])"},
      {"synced b, a, a", {br("a"), br("b")}, {"b", "a", "a"}, {}, {"a", "b"}, {"a", "b"}, R"(["a","b"])"},
      {"nothing synced", {br("a"), br("b", "a")}, {}, {}, {}, {}, R"([])"},
      {"a two-branch cycle", {br("a", "b"), br("b", "a")}, {"a", "b"}, {}, {"a>b", "b"}, {"b", "a>b"},
       R"(["a","b"])"},
      {"a branch that is its own parent", {br("x", "x")}, {"x"}, {}, {"x"}, {"x"}, R"(["x"])"},
      {"a synced parent not fetched whose connection is stored", {br("C", "P")}, {"C", "P"}, {"P"}, {"C>P", "P"},
       {"C"}, R"(["C","P"])"},
      {"a synced parent not fetched and not stored", {br("C", "P")}, {"C", "P"}, {}, {"C"}, {"C"}, R"(["C","P"])"},
  };
  for (const auto& c : cases) {
    const auto p = ids("anc-" + std::to_string(&c - cases.data()));
    store_project(p, c.synced);
    for (const auto& id : c.pre_stored) {
      ASSERT_TRUE(db::storage::save_connection(db::storage::new_branch_connection(
          p.local_project_id, db::storage::NeonBranch{id, id, std::nullopt}, std::nullopt)));
    }
    serve(p, c.branches);
    std::optional<FingerprintMap> previous;
    StoreWatch watch(LogFile::dir);
    auto polled = poll(p, previous);
    ASSERT_TRUE(polled) << c.name << ": " << polled.error().display();
    EXPECT_EQ(stored_links(p), c.poll) << c.name;
    if (c.synced.empty()) {
      EXPECT_FALSE(StoreWatch::wrote(watch.take())) << c.name;  // no items, no write
    }
    auto sent = app_->events(p.local_project_id, "branchesChanged");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["syncedBranchIds"], Json::parse(c.synced_ids)) << c.name;
    EXPECT_EQ(sent[0]["branches"].size(), c.branches.size()) << c.name;

    db::types::NeonProject project;
    project.id = p.local_project_id;
    const std::unordered_set<std::string> synced(c.synced.begin(), c.synced.end());
    std::vector<std::string> import;
    const std::string prefix = p.local_project_id + ":branch:";
    for (const auto& conn : commands::neon::build_branch_connections(project, c.branches, synced)) {
      import.push_back(conn.id.substr(prefix.size()) +
                       (conn.parentConnectionId ? ">" + conn.parentConnectionId->substr(prefix.size()) : ""));
    }
    EXPECT_EQ(import, c.import) << c.name;
  }
}

// ── Failures ────────────────────────────────────────────────────────────────────────────────

TEST_F(NeonWorkerTest, AFailedPollIsOneSyncErrorAndOneDebugRecord) {
  struct Case {
    std::string name;
    std::function<void(const ProjectIds&)> arrange;
    std::string message;  // the start of the display text
    bool unauthorized;
  };
  const std::vector<Case> cases = {
      {"no keychain entry",
       [&](const ProjectIds& p) {
         serve(p, {br("main")});
         ASSERT_TRUE(db::credentials::delete_secret(p.credential_id, SecretKind::NeonApiKey));
       },
       "neon api: keychain: Invalid parameter: Keychain error: ", false},
      {"401", [&](const ProjectIds& p) { mock->on("GET", path(p), MockReply{.status = 401}); },
       "neon api: unauthorized (check your API key)", true},
      {"429", [&](const ProjectIds& p) { mock->on("GET", path(p), MockReply{.status = 429}); },
       "neon api: rate limited", false},
  };
  auto s = supervisor(every(1h));
  for (const auto& c : cases) {
    const auto p = ids("fail-" + std::to_string(&c - cases.data()));
    store_project(p, {"main"});
    c.arrange(p);
    run(s->set_visibility(p, true));
    ASSERT_TRUE(wait_until([&] { return !app_->events(p.local_project_id).empty(); })) << c.name;
    std::this_thread::sleep_for(100ms);
    auto sent = app_->events(p.local_project_id);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["kind"], "syncError") << c.name;
    const std::string message = sent[0]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    EXPECT_EQ(sent[0]["unauthorized"], c.unauthorized) << c.name;  // a JSON boolean

    std::vector<Json> records;
    for (auto& r : worker_records("neon sync poll failed")) {
      if (r["fields"]["local_project_id"] == p.local_project_id) records.push_back(r);
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["level"], "DEBUG");
    EXPECT_EQ(records[0]["fields"]["credential_id"], p.credential_id);
    EXPECT_EQ(records[0]["fields"]["neon_project_id"], p.neon_project_id);
    EXPECT_EQ(records[0]["fields"]["error"], message);
    EXPECT_TRUE(stored_links(p).empty()) << c.name;
    if (c.name == "no keychain entry") {
      ASSERT_TRUE(db::credentials::store_secret(p.credential_id, SecretKind::NeonApiKey, key));
    }
  }
}

TEST_F(NeonWorkerTest, AfterAFailureTheWorkerPollsAtItsNextTickAndKeepsItsFingerprints) {
  const auto p = ids("retry");
  store_project(p, {"main"});
  serve(p, {br("main")});
  auto s = supervisor(every(400ms));
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return app_->events(p.local_project_id, "branchesChanged").size() == 1; }));
  mock->on("GET", path(p), MockReply{.status = 429});
  ASSERT_TRUE(wait_until([&] { return app_->events(p.local_project_id, "syncError").size() == 1; }));
  serve(p, {br("main")});
  const auto polls = requests(p);
  ASSERT_TRUE(wait_until([&] { return requests(p) >= polls + 2; }));
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 1u);  // the same list as before
  serve(p, {br("main"), br("dev", "main")});
  ASSERT_TRUE(wait_until([&] { return app_->events(p.local_project_id, "branchesChanged").size() == 2; }));
  EXPECT_GE(app_->events(p.local_project_id, "syncError").size(), 1u);
}

TEST_F(NeonWorkerTest, UnreadableStoredProjectsFailThePollWithTheStoresText) {
  const auto p = ids("unreadable");
  store_project(p, {"main"});
  serve(p, {br("main")});
  { std::ofstream(LogFile::dir / "connections.json") << "{\"version\": 3, \"connections\": [oops"; }
  const auto store_error = db::storage::load_neon_projects();
  ASSERT_FALSE(store_error);

  std::optional<FingerprintMap> previous;
  auto polled = poll(p, previous);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind(), client::NeonApiError::Kind::Other);
  EXPECT_EQ(polled.error().display(), "neon api: " + store_error.error().display());
  EXPECT_FALSE(previous.has_value());

  auto s = supervisor(every(1h));
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return !app_->events(p.local_project_id).empty(); }));
  auto sent = app_->events(p.local_project_id);
  ASSERT_EQ(sent.size(), 1u);  // never a "branchesChanged" with an empty syncedBranchIds
  EXPECT_EQ(sent[0]["kind"], "syncError");
  EXPECT_EQ(sent[0]["message"], "neon api: " + store_error.error().display());
  fs::remove(LogFile::dir / "connections.json");
}

// Makes the data directory refuse new files (root ignores permissions; the immutable flag not).
class FrozenDir {
 public:
  explicit FrozenDir(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) {
      ok_ = std::system(fmt::format("chattr +i '{}' 2>/dev/null", dir_.string()).c_str()) == 0;
    } else {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
    }
  }
  ~FrozenDir() { thaw(); }
  void thaw() {
    if (!ok_) return;
    if (::geteuid() == 0) {
      (void)std::system(fmt::format("chattr -i '{}'", dir_.string()).c_str());
    } else {
      fs::permissions(dir_, fs::perms::owner_all);
    }
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

TEST_F(NeonWorkerTest, AFailedUpsertIsReportedAndRetriedByTheNextPoll) {
  const auto p = ids("upsert");
  store_project(p, {"main"});  // the lock file exists from here on
  serve(p, {br("main")});
  std::optional<FingerprintMap> previous;
  {
    FrozenDir frozen(LogFile::dir);
    if (!frozen.ok()) GTEST_SKIP() << "cannot make the data directory refuse writes here";
    auto polled = poll(p, previous);
    frozen.thaw();
    ASSERT_TRUE(polled) << polled.error().display();
  }
  auto warned = LogFile::records(worker_target, "neon worker: couldn't persist branch metadata updates");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back()["level"], "WARN");
  EXPECT_FALSE(warned.back()["fields"]["error"].get<std::string>().empty());
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 1u);  // sent all the same
  EXPECT_FALSE(previous.has_value());
  EXPECT_TRUE(stored_links(p).empty());

  ASSERT_TRUE(poll(p, previous));  // the same list: written now
  EXPECT_EQ(stored_links(p), std::vector<std::string>{"main"});
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 2u);
  ASSERT_TRUE(poll(p, previous));
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 2u);
}

// ── The supervisor ──────────────────────────────────────────────────────────────────────────

std::vector<std::string> active_ids(const std::vector<NeonSupervisor::WorkerStatus>& status) {
  std::vector<std::string> out;
  for (const auto& w : status) {
    if (w.active) out.push_back(w.local_project_id);
  }
  return out;
}

TEST_F(NeonWorkerTest, TheSixthShowPausesTheLeastRecentlyShownAndOnlyAShowResumes) {
  auto s = supervisor(every(1h));
  std::vector<ProjectIds> p;
  for (int i = 1; i <= 6; ++i) {
    p.push_back(ids("cap-" + std::to_string(i)));
    serve(p.back(), {});
    run(s->set_visibility(p.back(), true));
  }
  auto status = run(s->status());
  ASSERT_EQ(status.size(), 6u);
  EXPECT_EQ(active_ids(status).size(), 5u);
  for (const auto& w : status) {
    EXPECT_EQ(w.active, w.local_project_id != p[0].local_project_id) << w.local_project_id;
    EXPECT_EQ(w.paused, !w.active) << w.local_project_id;
  }
  auto paused = worker_records("neon supervisor paused LRU worker");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["level"], "DEBUG");
  EXPECT_EQ(paused[0]["fields"]["project_id"], p[0].local_project_id);

  run(s->set_visibility(p[0], true));  // shown again: the second is now the oldest
  EXPECT_EQ(record_ids("neon supervisor paused LRU worker", "project_id"),
            (std::vector<std::string>{p[0].local_project_id, p[1].local_project_id}));
  status = run(s->status());
  EXPECT_EQ(active_ids(status).size(), 5u);

  run(s->set_visibility(p[2], false));  // a free place, and nobody resumed
  status = run(s->status());
  std::vector<std::string> expected = {p[0].local_project_id, p[3].local_project_id, p[4].local_project_id,
                                       p[5].local_project_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(active_ids(status), expected);
  EXPECT_EQ(worker_records("neon supervisor paused LRU worker").size(), 2u);
}

TEST_F(NeonWorkerTest, AProjectShownTwiceHasOneWorkerThatPolledAtOnce) {
  auto s = supervisor(every(1h));
  const auto p = ids("twice");
  serve(p, {br("main")});
  run(s->set_visibility(p, true));
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return requests(p) == 1; }, 5s));  // an hour's period, polled at once
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests(p), 1u);
  auto status = run(s->status());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].active);

  const auto hidden = ids("hidden-first");
  serve(hidden, {});
  run(s->set_visibility(hidden, false));  // a worker is started and paused
  status = run(s->status());
  ASSERT_EQ(status.size(), 2u);
  auto w = std::find_if(status.begin(), status.end(), [&](const auto& x) { return x.local_project_id == hidden.local_project_id; });
  ASSERT_NE(w, status.end());
  EXPECT_FALSE(w->active);
  EXPECT_TRUE(w->paused);
}

TEST_F(NeonWorkerTest, PausedAndHiddenWorkersSendNothingAndResumeAtTheirNextTick) {
  std::vector<ProjectIds> p;
  for (int i = 1; i <= 6; ++i) {
    p.push_back(ids("quiet-" + std::to_string(i)));
    serve(p.back(), {});
  }
  const std::string slow = p[1].local_project_id;
  auto s = supervisor([slow](std::string_view id) -> runtime::Duration { return id == slow ? 3s : 300ms; });
  for (const auto& x : p) run(s->set_visibility(x, true));  // the first is paused by the cap
  ASSERT_TRUE(wait_until([&] { return requests(p[1]) == 1; }));
  const auto second_polled = std::chrono::steady_clock::now();
  run(s->set_visibility(p[1], false));

  std::this_thread::sleep_for(300ms);
  std::vector<std::size_t> before;
  for (const auto& x : p) before.push_back(requests(x));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(requests(p[0]), before[0]);  // paused under the cap
  EXPECT_EQ(requests(p[1]), before[1]);  // hidden
  for (std::size_t i = 2; i < p.size(); ++i) EXPECT_GT(requests(p[i]), before[i]) << i;

  // Shown again, the hidden one waits for its next tick, 3 s after its first.
  run(s->set_visibility(p[1], true));
  std::this_thread::sleep_until(second_polled + 2200ms);
  EXPECT_EQ(requests(p[1]), 1u);
  ASSERT_TRUE(wait_until([&] { return requests(p[1]) == 2; }, 3s));
  run(s->set_visibility(p[0], true));
  const auto paused_polls = requests(p[0]);
  ASSERT_TRUE(wait_until([&] { return requests(p[0]) > paused_polls; }, 3s));
}

TEST_F(NeonWorkerTest, RemoveDuringAPollReturnsOnceThePollHasEnded) {
  auto s = supervisor(every(1h));
  const auto p = ids("remove");
  store_project(p, {"main"});
  serve(p, {br("main")}, 1500ms);
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return requests(p) == 1; }));  // the page is on its way
  run(s->remove(p.local_project_id));
  EXPECT_EQ(app_->events(p.local_project_id, "branchesChanged").size(), 1u);  // the poll ran to its end
  EXPECT_EQ(stored_links(p), std::vector<std::string>{"main"});
  EXPECT_EQ(record_ids("neon worker shutting down", "local_project_id"), std::vector<std::string>{p.local_project_id});
  EXPECT_TRUE(run(s->status()).empty());

  run(s->remove(p.local_project_id));  // nothing left to stop
  EXPECT_EQ(worker_records("neon worker shutting down").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(p), 1u);
}

TEST_F(NeonWorkerTest, RemoveGivesUpOnAStuckPollAfterTheGrace) {
  auto s = supervisor(every(1h), 300ms);
  const auto p = ids("stuck");
  store_project(p, {"main"});
  serve(p, {br("main")}, 8000ms);
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return requests(p) == 1; }));
  const auto started = std::chrono::steady_clock::now();
  run(s->remove(p.local_project_id));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(record_ids("neon worker shutting down", "local_project_id"), std::vector<std::string>{p.local_project_id});
  EXPECT_TRUE(app_->events(p.local_project_id).empty());
  mock.reset();  // ends the stalled exchange
}

TEST_F(NeonWorkerTest, WithFiftyProjectsShownExactlyTheLastFiveSendRequests) {
  constexpr auto period = 700ms;
  auto s = supervisor(every(period));
  std::vector<ProjectIds> p;
  for (int i = 0; i < 50; ++i) {
    p.push_back(ids("load-" + std::to_string(i)));
    serve(p.back(), {});
  }
  for (const auto& x : p) run(s->set_visibility(x, true));
  auto counts = [&] {
    std::map<std::string, std::size_t> n;
    for (const auto& r : mock->requests()) ++n[r.path];
    return n;
  };
  // Each worker polled at once when it started, before the later shows paused it; those first
  // polls queue up on the keychain and the mock, so wait until the paused ones are quiet.
  auto paused_only = [&](std::map<std::string, std::size_t> n) {
    for (std::size_t i = 45; i < p.size(); ++i) n.erase(path(p[i]));
    return n;
  };
  ASSERT_TRUE(wait_until([&] {
    auto n = counts();
    return std::all_of(p.begin() + 45, p.end(), [&](const ProjectIds& x) { return n[path(x)] > 0; });
  }, 30s));
  auto before = counts();
  for (int round = 0, quiet = 0; round < 40 && quiet < 2; ++round) {
    std::this_thread::sleep_for(period);
    auto now = counts();
    quiet = paused_only(now) == paused_only(before) ? quiet + 1 : 0;
    before = std::move(now);
  }
  std::this_thread::sleep_for(2 * period + 100ms);
  auto after = counts();
  std::vector<std::string> polling;
  for (const auto& x : p) {
    if (after[path(x)] > before[path(x)]) polling.push_back(x.neon_project_id);
  }
  EXPECT_EQ(polling, (std::vector<std::string>{"neon-load-45", "neon-load-46", "neon-load-47", "neon-load-48",
                                               "neon-load-49"}));
  EXPECT_EQ(active_ids(run(s->status())).size(), 5u);
}

TEST_F(NeonWorkerTest, TheApiKeyReachesNoRecordAndNoEvent) {
  const auto p = ids("secret");
  store_project(p, {"main"});
  auto s = supervisor(every(1h));
  mock->on("GET", path(p), MockReply{.status = 401, .body = std::string(key)});
  run(s->set_visibility(p, true));
  ASSERT_TRUE(wait_until([&] { return !app_->events(p.local_project_id).empty(); }));
  serve(p, {br("main")});
  ASSERT_TRUE(run(s->refresh(p)));
  auto seen = mock->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("authorization"), "Bearer " + std::string(key));  // it was used
  EXPECT_EQ(LogFile::text().find(key), std::string::npos);
  for (const auto& e : app_->events()) EXPECT_EQ(e.dump().find(key), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::neon::worker
