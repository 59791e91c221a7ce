#pragma once
// The one asynchronous runtime: an io_context run by a few worker threads, and the blocking pool.
#include <chrono>
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vellumdock::runtime {

namespace detail {
class LaneCore;
class ThreadBudget;
}

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: min(2, hardware threads)
  std::size_t blocking_threads = 0;  // 0: 16, the general lane's share of the blocking pool
  // How long a worker that has run out of work keeps looking for more before it sleeps (0: it
  // sleeps at once). A worker that is awake picks up a blocking call's completion or input that
  // has become readable without the wake-up of a sleeping thread; the cost is that much CPU
  // time after each burst of work.
  std::chrono::microseconds worker_spin{0};
  // How long a blocking-pool thread whose call has returned waits for the next call before it
  // sleeps (0: at once); one thread at a time waits, and a call posted meanwhile goes to it.
  std::chrono::microseconds blocking_spin{0};
};

// Starts its threads on construction; stop() (or the destructor) ends them. Tasks still pending at
// stop never resume and are destroyed with the runtime.
//
// The blocking pool has a thread for every call its lanes have admitted: it starts with
// `blocking_threads` and adds one whenever a call is admitted while every thread is busy (never
// more than the lanes' limits together). So a call admitted by its lane always finds a thread.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Idempotent. Must not be called from one of this runtime's own threads.
  void stop();

  boost::asio::io_context& context();
  boost::asio::thread_pool& blocking_pool();
  // The lane of run_blocking calls that name none.
  const std::shared_ptr<detail::LaneCore>& general_lane() const;
  // Threads in the blocking pool now (grows with the calls the lanes admit at once).
  std::size_t blocking_threads() const;
  const std::shared_ptr<detail::ThreadBudget>& thread_budget() const;
  std::size_t worker_threads() const;
  bool is_stopped() const;
  // True on one of this runtime's worker threads (where coroutines it runs resume).
  bool in_worker_thread() const;

  // The process-wide runtime, started on first use with the default options.
  static Runtime& global();
  // The runtime whose worker thread is calling, else global().
  static Runtime& current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumdock::runtime
