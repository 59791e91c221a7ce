/*
 * Lets a test drive a real connection manager and then check what it reported and which tunnels
 * and workers it asked for. A global environment registered at start-up attaches one process-wide
 * recorder to the logging; each test clears that recorder and gets its own manager, runtime and
 * fake services. connect() hands the recorder to the manager, so state events and log records end
 * up in one ordered list, while tunnel and worker calls go to the journal in FakeServices. Tests
 * park a tunnel open or close with the hold flags to set up a race, and teardown must lift them
 * before it disconnects what is left.
 */
#pragma once
// What the connection manager's tests share: a recording application handle that also receives
// the log records (every level), stand-in tunnel and worker services that journal their calls,
// and a fixture with a manager on its own runtime.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "db/health_watcher.hpp"
#include "db/manager.hpp"
#include "db/pool/engine_support.hpp"
#include "logging.hpp"
#include "runtime/timer.hpp"
#include "support/tcp_proxy.hpp"

namespace vellumdock::db::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using manager::ConnectionManager;
using types::ConnectionInfo;
using types::ConnectParams;
using types::HealthState;
using Strings = std::vector<std::string>;

class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    // The payload is parsed into an owned value, so the caller's views need not outlive the call.
    events_.emplace_back(std::string(name), Json::parse(payload));
    return {};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Every event so far, as (name, payload), in order.
  std::vector<std::pair<std::string, Json>> events() const {
    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // emitting.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "connection_state_event" payloads of one id, in order.
  std::vector<Json> state_events(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_) {
      if (name == "connection_state_event" && payload["id"] == id) out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    // Takes no lock itself: state_events() locks the mutex, which is not recursive, and returns a
    // copy.
    for (const auto& e : state_events(id)) out.push_back(e["state"].get<std::string>());
    return out;
  }
  // Every state event, as "id:state", in order.
  std::vector<std::string> all_states() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == "connection_state_event") out.push_back(payload["id"].get<std::string>() + ":" +
                                                          payload["state"].get<std::string>());
    }
    return out;
  }
  // The log records with this message whose `field` (when given) has `value`; fields parsed.
  std::vector<Json> logs(std::string_view message, std::string_view field = {}, std::string_view value = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_) {
      // Activity entries of statements ("sql") carry no message.
      if (name != "log_event" || !payload.contains("message") || payload["message"] != message) continue;
      // The fields arrive as JSON text inside a string. A record without such a string counts as
      // having none: it is returned as an empty object when no field is asked for and dropped
      // otherwise.
      Json fields = payload["fields"].is_string() ? Json::parse(payload["fields"].get<std::string>()) : Json::object();
      // The comparison is with a string, so a field holding the number 5 does not match the value
      // "5". With field "id" and value "x5", only records whose id is the string "x5" stay.
      if (!field.empty() && (!fields.contains(field) || fields[std::string(field)] != value)) continue;
      out.push_back(fields);
    }
    return out;
  }

 private:
  // Mutable, like the list below, because emit() is const in the interface and still has to lock
  // and append.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, Json>> events_;
};

// Once per test binary: a private data directory, and logging at debug level forwarded to the
// recording handle.
class ManagerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    ::setenv("VELLUMDOCK_DATA_DIR", dir_->path().c_str(), 1);
    ::setenv("VELLUMDOCK_LOG", "debug", 1);
    auto handles = logging::init_logging();
    ASSERT_TRUE(handles) << handles.error();
    handles->app->set(app());
    logging::set_frontend_log_level(handles->level, "trace");
  }
  void TearDown() override {
    // Flushing comes first, while the directory object still exists.
    logging::flush();
    dir_.reset();
  }
  // Built on first use, so it does not depend on the order in which static objects are
  // initialised.
  static const std::shared_ptr<RecordingApp>& app() {
    static const auto instance = std::make_shared<RecordingApp>();
    return instance;
  }
  // Usable only after SetUp has set the variable; before that getenv may return null, from which
  // no path can be built.
  static std::filesystem::path data_dir() { return std::getenv("VELLUMDOCK_DATA_DIR"); }

 private:
  std::unique_ptr<testing::TempDir> dir_;
};

// Being an inline variable, this registers the environment once per binary however many test files
// include the header. GoogleTest takes ownership of the pointer.
inline ::testing::Environment* const manager_environment =
    ::testing::AddGlobalTestEnvironment(new ManagerEnvironment);

inline RecordingApp& recorded() { return *ManagerEnvironment::app(); }

// Stand-ins for the SSH tunnels and the schema workers that journal what the manager does with
// them. A tunnel is either a bare port or (with `forward`) a real TCP proxy to its target.
struct FakeServices : std::enable_shared_from_this<FakeServices> {
  // Guards the containers, key and port number while the fakes use them. note() and entries() lock
  // it themselves, so they must not be called with it held. The hold flags and waiting counters
  // are atomic so they can be polled without it.
  std::mutex mutex;
  std::vector<std::string> journal;
  std::vector<manager::OpenTunnelArgs> opened;
  std::vector<DatabaseConnection> worker_connections;
  // The forwards of `forward` tunnels, kept open until the test ends so that a pool left
  // behind would still reach the server.
  std::vector<std::shared_ptr<testing::TcpProxy>> proxies;
  // The key the next tunnel open presents; changing it between connects imitates a server whose
  // host key has changed.
  std::string server_key = "SHA256:first";
  bool forward = false;
  std::uint16_t next_port = 41000;
  std::atomic<bool> hold_open{false};   // tunnel opens wait while set
  std::atomic<bool> hold_close{false};  // tunnel closes wait while set
  // Raised by every open, held or not. With hold_open set it stays up, so a test that sees 1 knows
  // that an open is parked in the wait loop.
  std::atomic<int> opens_waiting{0};
  std::atomic<int> closes_waiting{0};

  void note(std::string line) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(line));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return journal;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    // Matches only at the start of a line. After a connect and a reconnect of x5, "worker start
    // x5" gives 2, but a line for x50 would count as well.
    for (const auto& line : entries()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  class Tunnel final : public manager::SshTunnel {
   public:
    Tunnel(std::shared_ptr<FakeServices> fakes, std::uint16_t port, std::string key,
           std::shared_ptr<testing::TcpProxy> proxy)
        : fakes_(std::move(fakes)), port_(port), key_(std::move(key)), proxy_(std::move(proxy)) {}
    std::uint16_t local_port() const override { return proxy_ ? proxy_->port() : port_; }
    std::string host_key_fingerprint() const override { return key_; }
    boost::asio::awaitable<void> close() override {
      // The local copy lives in the coroutine frame, so the loop below can go on reading the flag
      // even if the tunnel object is destroyed during a wait.
      auto fakes = fakes_;
      fakes->note("tunnel close " + std::to_string(local_port()));
      ++fakes->closes_waiting;
      while (fakes->hold_close) co_await runtime::sleep_for(5ms);
      --fakes->closes_waiting;
    }

   private:
    std::shared_ptr<FakeServices> fakes_;
    std::uint16_t port_;
    std::string key_;
    std::shared_ptr<testing::TcpProxy> proxy_;
  };

  class Worker final : public manager::SchemaWorker {
   public:
    Worker(std::shared_ptr<FakeServices> fakes, std::string id) : fakes_(std::move(fakes)), id_(std::move(id)) {}
    boost::asio::awaitable<void> shutdown() override {
      fakes_->note("worker stop " + id_);
      co_return;
    }
    bool hint_table(std::string schema, std::string table) override {
      fakes_->note("worker hint " + id_ + " " + schema + "." + table);
      return true;
    }

   private:
    std::shared_ptr<FakeServices> fakes_;
    std::string id_;
  };

  // A coroutine that owns its arguments by value, so they last across the wait. Key and port are
  // taken after the wait: a test may change the key while opens are held, and ports follow the
  // order in which opens get through, not the order of the requests.
  static boost::asio::awaitable<Result<std::unique_ptr<manager::SshTunnel>>> open(std::shared_ptr<FakeServices> self,
                                                                                  manager::OpenTunnelArgs args) {
    self->note("tunnel open " + args.target_host + ":" + std::to_string(args.target_port));
    ++self->opens_waiting;
    while (self->hold_open) co_await runtime::sleep_for(5ms);
    --self->opens_waiting;
    std::string key;
    std::uint16_t port;
    {
      std::lock_guard lock(self->mutex);
      // Recorded before the host key check, so a refused open is listed too and also uses up a
      // port number.
      self->opened.push_back(args);
      key = self->server_key;
      port = self->next_port++;
    }
    const auto& pinned = args.config.hostKeyFingerprint;
    // An open without a pinned key passes, as does a matching one. With "SHA256:old" pinned and
    // "SHA256:first" presented, it fails naming both, unless the caller trusts the new key; the
    // tunnel then reports the new one.
    if (pinned && *pinned != key && !args.trust_new_host_key) {
      co_return std::unexpected(AppError::SshHostKeyMismatch{*pinned, key});
    }
    std::shared_ptr<testing::TcpProxy> proxy;
    if (self->forward) {
      proxy = std::make_shared<testing::TcpProxy>(args.target_host, args.target_port);
      std::lock_guard lock(self->mutex);
      self->proxies.push_back(proxy);
    }
    // Without forwarding the proxy is null and the tunnel reports its bare number, 41000 for the
    // first open, which also tells tunnels apart in the journal.
    co_return std::make_unique<Tunnel>(self, port, key, std::move(proxy));
  }

  manager::ManagerServices services() {
    auto s = manager::built_in_services();
    // Needs the object to be owned by a shared_ptr, as in ManagerTest. The callbacks do not keep
    // it alive, so it must still exist whenever the manager opens a tunnel or starts a worker.
    std::weak_ptr<FakeServices> weak = weak_from_this();
    s.open_tunnel = [weak](manager::OpenTunnelArgs args) { return open(weak.lock(), std::move(args)); };
    s.spawn_schema_worker = [weak](app::AppHandlePtr, std::string id, DatabaseConnection conn,
                                   std::shared_ptr<schema::SchemaAccess>,
                                   std::shared_ptr<cache::Cache>) -> std::unique_ptr<manager::SchemaWorker> {
      auto self = weak.lock();
      self->note("worker start " + id);
      {
        std::lock_guard lock(self->mutex);
        self->worker_connections.push_back(conn);
      }
      return std::make_unique<Worker>(self, id);
    };
    return s;
  }
};

inline types::SshTunnelConfig ssh_config(std::optional<std::string> pinned = std::nullopt) {
  types::SshTunnelConfig c;
  // The .invalid domain is reserved and never resolves; the fake open does not contact this host,
  // only the target when forwarding.
  c.host = "bastion.invalid";
  c.port = 22;
  c.user = "deploy";
  c.hostKeyFingerprint = std::move(pinned);
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { recorded().clear(); }
  void TearDown() override {
    // The holds go first: a disconnect that closes a tunnel would otherwise wait on the flag and
    // block teardown.
    fakes->hold_open = false;
    fakes->hold_close = false;
    for (const auto& info : run(manager->list())) (void)run(manager->disconnect(info.id));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }
  Result<ConnectionInfo> connect(const std::string& id, ConnectParams params) {
    return run(manager->connect(id, std::move(params), ManagerEnvironment::app()));
  }
  Result<void> ping(const std::string& id) {
    // Looks the connection up by id each time, so after a replacement the ping tests the current
    // entry and not an older handle.
    auto conn = run(manager->get_connection(id));
    if (!conn) return std::unexpected(conn.error());
    return run(conn->ping());
  }
  HealthState state_of(const std::string& id) {
    auto health = run(manager->health_of(id));
    // An unknown id reads the same as a disconnected entry; use listed() to tell them apart.
    return health ? health->state() : HealthState::Disconnected;
  }
  std::optional<ConnectionInfo> listed(const std::string& id) {
    for (auto& info : run(manager->list())) {
      if (info.id == id) return info;
    }
    return std::nullopt;
  }
  static std::vector<std::string> states(const std::string& id) { return recorded().states(id); }

  // What every engine shows: the summary and events of a direct connect; a second connect of
  // the id leaves one entry and ends the first one's server session (`session_of` names the
  // session of a handle, `session_alive` asks the server about it); a time-out of 0 fails and
  // leaves the entry working.
  void expect_direct_connect_and_replace(const std::string& id, const ConnectParams& p,
                                         const std::function<std::string(const DatabaseConnection&)>& session_of,
                                         const std::function<bool(const std::string&)>& session_alive) {
    auto info = connect(id, p);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->id, id);
    EXPECT_EQ(info->name, p.name);
    EXPECT_EQ(info->host, p.host);
    EXPECT_EQ(info->port, p.port);
    EXPECT_EQ(info->database, p.database);
    EXPECT_EQ(info->user, p.user);
    EXPECT_TRUE(info->connected);
    EXPECT_EQ(info->driver, p.driver);
    EXPECT_FALSE(info->newHostKeyFingerprint);
    EXPECT_EQ(info->mcpAccess, types::McpAccess::Read);
    // The exact match relies on SetUp having cleared the recorder and on the id being new in this
    // test.
    EXPECT_EQ(states(id), (Strings{"connecting", "connected"}));
    for (const auto& e : recorded().state_events(id)) EXPECT_TRUE(e["error"].is_null());

    auto old = run(manager->get_connection(id));
    ASSERT_TRUE(old);
    const std::string session = session_of(*old);
    // Proves that the probe works before the replacement. A probe whose query fails also answers
    // false, so without this the later check could pass for the wrong reason.
    ASSERT_TRUE(session_alive(session)) << session;
    ASSERT_TRUE(connect(id, p));
    const auto all = run(manager->list());
    // Counts by id because other entries, such as an observer connection, may be listed too.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& i) { return i.id == id; }), 1);
    // Asked at once, without polling: the old session must have ended by the time the second
    // connect returns.
    EXPECT_FALSE(session_alive(session)) << "the replaced entry's session " << session << " is gone";
    EXPECT_TRUE(ping(id));

    auto zero = p;
    zero.connectionTimeoutSeconds = 0;
    auto failed = connect(id, zero);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Invalid parameter: Connection timeout must be at least 1 second");
    EXPECT_TRUE(ping(id));
    // The refused attempt must not leave a later state, such as "connecting", as the last event of
    // the working entry.
    EXPECT_EQ(states(id).back(), "connected");
  }

  // Member order matters: the runtime is declared first so that it is destroyed after the manager,
  // and the fakes come before the manager because its initialiser calls services() on them.
  runtime::Runtime rt;
  std::shared_ptr<FakeServices> fakes = std::make_shared<FakeServices>();
  std::shared_ptr<ConnectionManager> manager =
      ConnectionManager::create(nullptr, manager::ManagerOptions{fakes->services(), std::chrono::seconds(3)});
};



}  // namespace vellumdock::db::test
