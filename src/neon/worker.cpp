// The Neon supervisor, its worker tasks and the branch poll.
#include "neon/worker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "logging.hpp"
#include "neon/branch_tree.hpp"
#include "neon/events.hpp"

namespace vellumdock::neon::worker {

namespace asio = boost::asio;
using client::ApiResult;
using client::NeonApiError;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger log("vellumdock_lib::neon::worker");

// A tick taken this much after its deadline counts as late.
constexpr auto late_tolerance = std::chrono::milliseconds(5);

// ── SipHash-1-3 ─────────────────────────────────────────────────────────────────────────────

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // the key (0, 0) folded in
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  // One round runs per 64-bit word, the 1 of SipHash-1-3. The word must enter v3 before the round
  // and v0 after it; another order gives other hashes and so other poll periods.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The result depends only on the bytes, not on the host or the run, so a given project id keeps
// its period across restarts.
std::uint64_t siphash13(std::string_view data) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Assembles `count` bytes, at most 8, lowest byte first, whatever the host's byte order or the
  // data's alignment. A count of 0 reads nothing and gives 0.
  auto le = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < count; ++k) m |= static_cast<std::uint64_t>(p[at + k]) << (8 * k);
    return m;
  };
  for (; i + 8 <= n; i += 8) s.compress(le(i, 8));
  // The last word is compressed even when no bytes are left over. Its top byte holds the length
  // mod 256 and the low bytes the 0 to 7 remaining ones: for 10 bytes the loop takes bytes 0 to 7,
  // and this word is 10 << 56 with bytes 8 and 9 in its low 16 bits.
  s.compress((static_cast<std::uint64_t>(n & 0xff) << 56) | le(i, n - i));
  s.v2 ^= 0xff;
  // The three closing rounds are the 3 of SipHash-1-3.
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ── The poll's store step ─────────────────────────────────────────────────────────────────

struct Stored {
  // The project's whole synced set as stored, including ids that the listing did not return.
  std::vector<std::string> synced;           // sorted, each once
  std::optional<db::types::AppError> upsert_error;  // the upsert failed (the poll still succeeds)
};

// Reads the project's synced set, upserts the synced branches' connections. Blocking. Fails only
// when what the items depend on cannot be read.
db::types::Result<Stored> store_branches(const ProjectIds& ids, const std::vector<NeonApiBranch>& branches) {
  // A project that is not in the store is no error: the set stays empty, no branch is placed and
  // the upsert gets an empty list.
  auto projects = db::storage::load_neon_projects();
  if (!projects) return std::unexpected(std::move(projects.error()));
  std::unordered_set<std::string> synced;
  for (const auto& p : *projects) {
    if (p.id != ids.local_project_id) continue;
    synced.insert(p.syncedBranchIds.begin(), p.syncedBranchIds.end());
    break;
  }

  const auto index = branch_tree::index_branches(branches);
  // A synced ancestor that was not fetched counts only when its connection is stored: a child
  // naming a missing parent would be pruned by the store's next read.
  std::optional<std::unordered_set<std::string>> stored;
  // `accepts` can only answer yes or no, so a failed read is parked here for the loop below to
  // pick up.
  std::optional<db::types::AppError> stored_error;
  // Decides whether a branch may serve as a parent. An unsynced id never may, and one both synced
  // and listed may at once. Only a synced but unlisted id needs the saved connections, which are
  // read at most once per call, since either `stored` or `stored_error` is set afterwards.
  auto accepts = [&](const std::string& id) {
    if (!synced.contains(id)) return false;
    if (index.contains(id)) return true;
    if (!stored && !stored_error) {
      auto connections = db::storage::load_saved_connections();
      if (connections) {
        stored.emplace();
        for (const auto& c : *connections) stored->insert(c.id);
      } else {
        stored_error = std::move(connections.error());
      }
    }
    return stored && stored->contains(db::storage::branch_connection_id(ids.local_project_id, id));
  };

  std::vector<branch_tree::PlacedBranch> placed;
  for (const auto& b : branches) {
    if (!synced.contains(b.id)) continue;
    placed.push_back({b, branch_tree::nearest_ancestor(b, index, accepts)});
    // Must follow each ancestor search: after a failed read `accepts` answers false, so the
    // ancestor just found may be wrong and must not reach the store.
    if (stored_error) return std::unexpected(std::move(*stored_error));
  }
  std::vector<db::storage::NeonBranch> items;
  for (auto& p : branch_tree::topologically_sort_branches(std::move(placed))) {
    items.push_back({std::move(p.branch.id), std::move(p.branch.name), std::move(p.ancestor)});
  }

  Stored out;
  // The failure travels inside the result instead of replacing it, so that poll_once can still
  // send the event with the synced set.
  if (auto upserted = db::storage::upsert_neon_branch_metadata(ids.local_project_id, std::move(items)); !upserted) {
    out.upsert_error = std::move(upserted.error());
  }
  out.synced.assign(synced.begin(), synced.end());
  // The set has no fixed order; sorting gives the event the same sequence for the same ids.
  std::sort(out.synced.begin(), out.synced.end());
  return out;
}

// ── The worker task ─────────────────────────────────────────────────────────────────────────

struct WorkerContext {
  ProjectIds ids;
  app::AppHandlePtr app;
  runtime::Receiver<ShutdownSignal> shutdown_rx;
  std::shared_ptr<std::atomic<bool>> paused;
  runtime::Duration period;
  ApiEndpoint endpoint;
};

void log_shutting_down(const ProjectIds& ids) {
  log.debug("neon worker shutting down", {{"local_project_id", ids.local_project_id}});
}

// Handles a failed poll completely, so the worker's loop goes on to its next tick. Both references
// must outlive the await: `ctx` lives in worker_loop's frame, `previous` in run_worker's.
asio::awaitable<void> poll_and_report(const WorkerContext& ctx, std::optional<FingerprintMap>& previous) {
  auto op = poll_once(ctx.ids, ctx.app, previous, ctx.endpoint);
  ApiResult<void> polled = co_await std::move(op);
  if (polled) co_return;
  const NeonApiError& e = polled.error();
  log.debug("neon sync poll failed", {{"local_project_id", ctx.ids.local_project_id},
                                      {"credential_id", ctx.ids.credential_id},
                                      {"neon_project_id", ctx.ids.neon_project_id},
                                      {"error", e}});
  // The last field is true only for an unauthorized answer, which lets the receiver tell a
  // rejected key from other failures.
  events::NeonEvent::emit({events::SyncError{ctx.ids.local_project_id, e.display(),
                                             e.kind() == NeonApiError::Kind::Unauthorized}},
                          ctx.app);
}

asio::awaitable<void> run_worker(WorkerContext& ctx) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A deadline of now makes the first wait finish at once.
  auto due = Clock::now();
  // Kept across ticks but not across workers, so a new worker's first successful listing always
  // counts as a change, even an empty one.
  std::optional<FingerprintMap> previous;
  for (;;) {
    timer.expires_at(due);
    // Deferred operations do not start here; the group below launches both, and whichever finishes
    // first cancels the other.
    auto receive = asio::co_spawn(executor, ctx.shutdown_rx.receive(), asio::deferred);
    auto wait = timer.async_wait(asio::deferred);
    auto [order, receive_error, message, timer_error] =
        co_await asio::experimental::make_parallel_group(std::move(receive), std::move(wait))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)message;
    // A receive that ended by itself saw a message or the closed channel; one that was cancelled
    // lost to the tick, unless the task itself is being aborted (then the timer was cancelled too).
    if (!receive_error || timer_error) co_return;

    // Set before the poll, so the poll's own duration counts against the period. With 60 s, a poll
    // that starts at 0 and takes 70 s leaves a deadline of 60 already past: the next tick is taken
    // at 70 and the one after is due at 130.
    due = next_tick(due, Clock::now(), ctx.period);
    // Checked after the deadline has moved on, so a paused worker keeps its rhythm, and resuming
    // it takes effect at its next tick, not at once.
    if (ctx.paused->load(std::memory_order_acquire)) continue;
    auto poll = poll_and_report(ctx, previous);
    co_await std::move(poll);
  }
}

// Takes the context by value so that this coroutine's frame owns it for as long as run_worker
// refers to it.
asio::awaitable<void> worker_loop(WorkerContext ctx) {
  std::exception_ptr failure;
  try {
    auto run = run_worker(ctx);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();  // aborted in the middle of a poll
  }
  log_shutting_down(ctx.ids);
  // Rethrown after the log record, so the task still ends with the exception instead of looking
  // like a normal finish.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ── Fingerprints, period, ticks ─────────────────────────────────────────────────────────────

BranchFingerprint BranchFingerprint::from_branch(const NeonApiBranch& branch) {
  // Positional: the order must match the struct's fields. Swapping the two bools would still
  // compile.
  return {branch.name, branch.parent_id, branch.is_protected, branch.is_default, branch.expires_at};
}

FingerprintMap fingerprint_map(const std::vector<NeonApiBranch>& branches) {
  FingerprintMap map;
  map.reserve(branches.size());
  for (const auto& b : branches) map.insert_or_assign(b.id, BranchFingerprint::from_branch(b));
  return map;
}

std::chrono::seconds poll_period(std::string_view local_project_id) {
  std::string bytes(local_project_id);
  // The extra byte is hashed too and counts in the length: a 4-byte id is hashed as 5 bytes.
  // Dropping it would change the periods.
  bytes.push_back(static_cast<char>(0xff));
  return std::chrono::seconds(60 + siphash13(bytes) % 15);
}

// With a 60 s period and a tick due at 100 s, one taken at 100.003 s leads to 160 s, so small
// delays do not add up; one taken at 100.5 s leads to 160.5 s. A delay of exactly 5 ms is still on
// time.
Clock::time_point next_tick(Clock::time_point due, Clock::time_point taken, runtime::Duration period) {
  return taken - due > late_tolerance ? taken + period : due + period;
}

// ── The poll ────────────────────────────────────────────────────────────────────────────────

asio::awaitable<ApiResult<void>> poll_once(const ProjectIds& ids, const app::AppHandlePtr& app,
                                           std::optional<FingerprintMap>& previous, const ApiEndpoint& endpoint) {
  auto read_key = runtime::run_blocking([credential_id = ids.credential_id] {
    return db::credentials::retrieve_secret(credential_id, db::credentials::SecretKind::NeonApiKey);
  });
  db::types::Result<std::string> key = co_await std::move(read_key);
  if (!key) co_return std::unexpected(NeonApiError::Other{"keychain: " + key.error().display()});

  // The key is moved into the client, so `key` must not be read after this.
  const client::NeonClient api =
      endpoint ? client::NeonClient(std::move(*key), *endpoint) : client::NeonClient(std::move(*key));
  auto list = api.list_branches(ids.neon_project_id);
  ApiResult<std::vector<NeonApiBranch>> branches = co_await std::move(list);
  if (!branches) co_return std::unexpected(std::move(branches.error()));

  // Computed before the listing is moved into the event at the end.
  FingerprintMap fingerprints = fingerprint_map(*branches);
  // Equal fingerprints end the poll before the store is read, so a change to the synced set alone
  // sends nothing here. An absent `previous` never takes this exit.
  if (previous && *previous == fingerprints) co_return ApiResult<void>{};

  // Copies: a cancelled await leaves the call running on its own.
  auto store = runtime::run_blocking([ids, fetched = *branches] { return store_branches(ids, fetched); });
  db::types::Result<Stored> stored = co_await std::move(store);
  if (!stored) co_return std::unexpected(NeonApiError::Other{stored.error().display()});
  // After a failed upsert `previous` keeps its old value, so the next poll sees the difference
  // again and retries. The event goes out either way.
  if (stored->upsert_error) {
    log.warn("neon worker: couldn't persist branch metadata updates", {{"error", *stored->upsert_error}});
  } else {
    previous = std::move(fingerprints);
  }
  // Carries the full listing, not only the synced branches; the receiver gets the synced ids
  // beside it.
  events::NeonEvent::emit(
      {events::BranchesChanged{ids.local_project_id, std::move(*branches), std::move(stored->synced)}}, app);
  co_return ApiResult<void>{};
}

// ── Workers ─────────────────────────────────────────────────────────────────────────────────

void WorkerHandle::request_shutdown() { (void)shutdown_tx.try_send(ShutdownSignal{}); }

// The handle must stay alive until this finishes, because the coroutine works on its members.
asio::awaitable<void> WorkerHandle::await_end(runtime::Duration grace) {
  auto join = runtime::with_timeout(grace, task.join());
  auto joined = co_await std::move(join);
  if (joined) co_return;
  // Only the wait is bounded by the grace, so the task may still be running here. The second join
  // has no limit: when this returns, the task has ended.
  task.abort();
  auto again = task.join();
  (void)co_await std::move(again);
}

asio::awaitable<void> WorkerHandle::shutdown(runtime::Duration grace) {
  request_shutdown();
  auto end = await_end(grace);
  co_await std::move(end);
}

// Sorts the active workers by their last show and pauses from the oldest end. With a cap of 5 and
// shows at 3, 4, 6, 7, 8 and 9, only the worker shown at 3 is paused.
void enforce_cap(std::unordered_map<std::string, WorkerEntry>& workers, std::size_t max_active) {
  std::vector<std::pair<std::string, std::uint64_t>> active;
  for (const auto& [id, entry] : workers) {
    if (entry.active) active.emplace_back(id, entry.last_shown);
  }
  // Also protects the unsigned subtraction below, which would wrap to a huge count with fewer
  // workers than the cap.
  if (active.size() <= max_active) return;
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::size_t i = 0; i < active.size() - max_active; ++i) {
    WorkerEntry& entry = workers.at(active[i].first);
    // Both flags change together: `active` frees the place under the cap, the shared flag stops
    // the polls. The entry stays, so a later show resumes the same worker.
    entry.active = false;
    entry.handle.set_paused(true);
    log.debug("neon supervisor paused LRU worker", {{"project_id", active[i].first}});
  }
}

WorkerHandle spawn_worker(ProjectIds ids, app::AppHandlePtr app, runtime::Duration period, ApiEndpoint endpoint,
                          bool start_paused) {
  // One place is enough, since a single signal ends the worker; the result of a further send is
  // ignored.
  auto [shutdown_tx, shutdown_rx] = runtime::make_channel<ShutdownSignal>(1);
  // Shared by the handle and the task, so the flag stays valid whichever of them goes first.
  auto paused = std::make_shared<std::atomic<bool>>(start_paused);
  auto task = runtime::spawn(runtime::Runtime::current(),
                             worker_loop(WorkerContext{std::move(ids), std::move(app), std::move(shutdown_rx), paused,
                                                       period, std::move(endpoint)}));
  return WorkerHandle{std::move(shutdown_tx), std::move(paused), std::move(task)};
}

// ── The supervisor ──────────────────────────────────────────────────────────────────────────

NeonSupervisor::NeonSupervisor(app::AppHandlePtr app, SupervisorOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

// Uses `new` because the constructor is private and std::make_shared could not call it.
std::shared_ptr<NeonSupervisor> NeonSupervisor::create(app::AppHandlePtr app, SupervisorOptions options) {
  return std::shared_ptr<NeonSupervisor>(new NeonSupervisor(std::move(app), std::move(options)));
}

asio::awaitable<void> NeonSupervisor::set_visibility(ProjectIds ids, bool visible) {
  auto lock = mutex_.lock();
  runtime::MutexGuard guard = co_await std::move(lock);
  // Counted under the lock and for hides as well, so two shows never carry the same stamp.
  const std::uint64_t now = ++table_.clock;
  auto found = table_.workers.find(ids.local_project_id);
  if (found == table_.workers.end()) {
    const auto period = options_.period ? options_.period(ids.local_project_id) : runtime::Duration(poll_period(ids.local_project_id));
    // Copied first, because `ids` is moved into the worker on the next statement.
    std::string key = ids.local_project_id;
    // A worker made by a hide starts paused: its first tick comes at once, before the hide below.
    WorkerHandle handle = spawn_worker(std::move(ids), app_, period, options_.endpoint, !visible);
    found = table_.workers.emplace(std::move(key), WorkerEntry{std::move(handle), 0, false}).first;
  }
  WorkerEntry& entry = found->second;
  if (visible) {
    entry.active = true;
    // Must be stamped before the cap is applied: the newest stamp sorts last, so the project being
    // shown is not the one paused.
    entry.last_shown = now;
    entry.handle.set_paused(false);
    enforce_cap(table_.workers, max_active_);
  } else {
    // Keeps the stamp of the last show. Hiding frees a place but wakes no worker that the cap
    // paused; that one needs a show of its own.
    entry.active = false;
    entry.handle.set_paused(true);
  }
}

asio::awaitable<ApiResult<void>> NeonSupervisor::refresh(const ProjectIds& ids) {
  // A fresh, absent map makes a successful listing go through the store and the event every time.
  // The worker's own map is untouched, so its next poll may report the same change again.
  std::optional<FingerprintMap> none;
  auto op = poll_once(ids, app_, none, options_.endpoint);
  co_return co_await std::move(op);
}

asio::awaitable<void> NeonSupervisor::remove(std::string local_project_id) {
  auto lock = mutex_.lock();
  runtime::MutexGuard guard = co_await std::move(lock);
  auto found = table_.workers.find(local_project_id);
  if (found == table_.workers.end()) co_return;
  // Moved out before the erase, which destroys the entry. The lock stays held until the worker has
  // ended, so a show of the same project cannot start a second worker beside it.
  WorkerHandle handle = std::move(found->second.handle);
  table_.workers.erase(found);
  auto end = handle.shutdown(options_.shutdown_grace);
  co_await std::move(end);
}

asio::awaitable<void> NeonSupervisor::shutdown_all() {
  auto lock = mutex_.lock();
  runtime::MutexGuard guard = co_await std::move(lock);
  std::vector<WorkerHandle> handles;
  for (auto& [id, entry] : table_.workers) handles.push_back(std::move(entry.handle));
  table_.workers.clear();
  for (auto& h : handles) h.request_shutdown();
  // One grace for all of them: they end side by side.
  const auto deadline = Clock::now() + options_.shutdown_grace;
  for (auto& h : handles) {
    // Later workers get what is left: if the first takes 12 s of a 30 s grace, the second has 18
    // s. Past the deadline the difference is negative and is raised to zero.
    auto end = h.await_end(std::max<runtime::Duration>(deadline - Clock::now(), runtime::Duration::zero()));
    co_await std::move(end);
  }
}

asio::awaitable<std::vector<NeonSupervisor::WorkerStatus>> NeonSupervisor::status() {
  auto lock = mutex_.lock();
  runtime::MutexGuard guard = co_await std::move(lock);
  std::vector<WorkerStatus> out;
  for (const auto& [id, entry] : table_.workers) {
    // Reads the flag itself, the same one the worker checks at each tick.
    out.push_back({id, entry.last_shown, entry.active, entry.handle.paused_tx->load(std::memory_order_acquire)});
  }
  std::sort(out.begin(), out.end(),
            [](const WorkerStatus& a, const WorkerStatus& b) { return a.local_project_id < b.local_project_id; });
  co_return out;
}

}  // namespace vellumdock::neon::worker
