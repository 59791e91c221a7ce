#pragma once
// Background sync of imported Neon projects: one polling task per project, owned by the one
// NeonSupervisor, and the poll itself.
//
//   auto supervisor = worker::NeonSupervisor::create(app);          // at desktop start-up
//   co_await supervisor->set_visibility(commands::neon::ids_for(project), true);  // starts, shows
//   auto polled = co_await supervisor->refresh(ids);                // one poll now, in this task
//   co_await supervisor->remove(project.id);                        // waits for its poll to end
//
// A worker polls at once and then every poll_period(local id) (60 to 74 s); a late tick delays
// the next one, missed ticks never come in a burst. At most 5 workers are active: showing a sixth
// pauses the least recently shown; hidden and paused workers keep ticking but skip their polls.
// A failed poll is logged at debug ("neon sync poll failed") and sent as "syncError".
//
// poll_once: reads the API key from the keychain, lists the branches, and only when their
// fingerprints differ from the previous successful poll's reads the stored project, upserts the
// synced branches' connections and sends "branchesChanged". Failures, as NeonApiError::display:
//   "neon api: keychain: <keychain's AppError>"   no key (nothing else happens)
//   the listing's own NeonApiError                  the API call failed
//   "neon api: <store's AppError>"                  the stored projects (or connections) unreadable
// The previous fingerprints are replaced only after a successful upsert. The API key is read
// anew for every poll and never logged or part of an error text.
//
// Locks and blocking: the supervisor's table sits behind an asynchronous mutex held by
// set_visibility and remove (remove holds it while the worker ends); refresh and the workers never
// take it. Keychain and store calls run on the blocking pool. remove and shutdown_all wait for a
// running poll at most SupervisorOptions::shutdown_grace, then abort it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "neon/client.hpp"
#include "neon/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include <events.hpp>  // the ground's header

namespace vellumdock::neon::worker {

using types::NeonApiBranch;

// The three ids of a stored project a worker needs (commands::neon::ids_for builds it).
struct ProjectIds {
  std::string local_project_id;  // the stored project's id
  std::string credential_id;     // whose API key the poll uses
  std::string neon_project_id;   // the project's id at Neon
};

// What of a branch counts as a change of the branch list (not parent_lsn, not created_at).
struct BranchFingerprint {
  std::string name;
  std::optional<std::string> parent_id;
  bool is_protected = false;
  bool is_default = false;
  std::optional<std::string> expires_at;

  static BranchFingerprint from_branch(const NeonApiBranch& branch);
  bool operator==(const BranchFingerprint&) const = default;
};

// By branch id; equal maps hold the same ids with equal fingerprints, in any order.
using FingerprintMap = std::unordered_map<std::string, BranchFingerprint>;
// In list order: a later branch with an id already seen replaces the earlier one.
FingerprintMap fingerprint_map(const std::vector<NeonApiBranch>& branches);

// Where polls send their API calls: the public API unless an endpoint is given (the tests' mock).
using ApiEndpoint = std::optional<client::Endpoint>;

// One poll of one project (see the header comment). `previous` absent: any listing is a change.
boost::asio::awaitable<client::ApiResult<void>> poll_once(const ProjectIds& ids, const app::AppHandlePtr& app,
                                                          std::optional<FingerprintMap>& previous,
                                                          const ApiEndpoint& endpoint = std::nullopt);

// 60 + (SipHash-1-3, key 0, of the id's bytes and one 0xFF byte) mod 15 seconds.
std::chrono::seconds poll_period(std::string_view local_project_id);

// When the tick after one due at `due` and taken at `taken` is due: one period after `due`, or
// one period after `taken` when the tick came late.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point taken, runtime::Duration period);

// What the tests set; the defaults are the program's.
struct SupervisorOptions {
  std::function<runtime::Duration(std::string_view local_project_id)> period;  // empty: poll_period
  ApiEndpoint endpoint;
  runtime::Duration shutdown_grace = std::chrono::seconds(30);  // how long remove waits for a poll
};

struct ShutdownSignal {};

// The channels to one worker task and the task itself.
struct WorkerHandle {
  runtime::Sender<ShutdownSignal> shutdown_tx;      // a message, or its closing, ends the worker
  std::shared_ptr<std::atomic<bool>> paused_tx;     // latest value: true while it must not poll
  runtime::JoinHandle<void> task;

  void set_paused(bool paused) const { paused_tx->store(paused, std::memory_order_release); }
  // Asks the task to end (a task already gone is fine).
  void request_shutdown();
  // Waits for the task to end; after `grace` aborts it (a poll stuck in a call) and waits again.
  boost::asio::awaitable<void> await_end(runtime::Duration grace);
  // request_shutdown, then await_end.
  boost::asio::awaitable<void> shutdown(runtime::Duration grace);
};

struct WorkerEntry {
  WorkerHandle handle;
  std::uint64_t last_shown = 0;  // clock of the last show; 0 before the first
  bool active = false;           // counts against the cap
};

struct WorkerTable {
  std::unordered_map<std::string, WorkerEntry> workers;  // by local project id
  std::uint64_t clock = 0;                               // one tick per set_visibility call
};

// Pauses the least recently shown active workers beyond `max_active` (debug record "neon
// supervisor paused LRU worker", field project_id, for each).
void enforce_cap(std::unordered_map<std::string, WorkerEntry>& workers, std::size_t max_active);

// Starts a worker task on the calling runtime (paused only when asked, first tick at once).
WorkerHandle spawn_worker(ProjectIds ids, app::AppHandlePtr app, runtime::Duration period, ApiEndpoint endpoint,
                          bool start_paused = false);

class NeonSupervisor {
 public:
  static constexpr std::size_t default_max_active = 5;

  static std::shared_ptr<NeonSupervisor> create(app::AppHandlePtr app, SupervisorOptions options = {});
  NeonSupervisor(const NeonSupervisor&) = delete;
  NeonSupervisor& operator=(const NeonSupervisor&) = delete;
  // Dropping the supervisor closes every worker's channel: each ends at its next wait.
  ~NeonSupervisor() = default;

  // Creates the worker if missing; a show activates it (then the cap applies), a hide pauses it.
  boost::asio::awaitable<void> set_visibility(ProjectIds ids, bool visible);
  // One poll now, in the caller's task, with no previous fingerprints; no lock, no worker, no
  // log record or event for a failure.
  boost::asio::awaitable<client::ApiResult<void>> refresh(const ProjectIds& ids);
  // Stops and forgets the project's worker, waiting for a poll in progress (bounded by the
  // grace). No worker: nothing happens.
  boost::asio::awaitable<void> remove(std::string local_project_id);
  // Stops every worker the same way (all asked at once, then awaited).
  boost::asio::awaitable<void> shutdown_all();

  struct WorkerStatus {
    std::string local_project_id;
    std::uint64_t last_shown = 0;
    bool active = false;
    bool paused = false;
  };
  // The workers by id, sorted; for diagnostics and tests.
  boost::asio::awaitable<std::vector<WorkerStatus>> status();

 private:
  NeonSupervisor(app::AppHandlePtr app, SupervisorOptions options);

  app::AppHandlePtr app_;
  SupervisorOptions options_;
  runtime::Mutex mutex_;
  WorkerTable table_;  // guarded by mutex_
  std::size_t max_active_ = default_max_active;
};

}  // namespace vellumdock::neon::worker
