#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/error.hpp"
#include "runtime/task.hpp"

namespace vellumdock::runtime {

namespace asio = boost::asio;

namespace {
thread_local Runtime* current_runtime = nullptr;

// The workers only run short coroutine steps (blocking calls go to the blocking pool), and every
// socket readiness on the one shared io_context may wake another worker: past two threads the
// wake-ups cost more than the extra thread brings (measured with the pool and manager benchmarks;
// four workers served half as many HTTP requests again at 16 connections, but a lone MCP request
// took twice as long, a batch a quarter longer, and the pool beside a loaded machine got slower).
std::size_t default_worker_threads() {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(2, hardware);
}
// io_context::run(), except that a worker out of work polls for `spin` before it blocks: the
// handlers it polls for run on it at once, without waking a sleeping thread.
void run_spinning(asio::io_context& context, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  while (!context.stopped()) {
    if (context.poll_one() > 0) continue;
    const auto until = Clock::now() + spin;
    bool ran = false;
    while (!ran && Clock::now() < until && !context.stopped()) {
      ran = context.poll_one() > 0;
      if (!ran) std::this_thread::yield();
    }
    if (!ran && context.run_one() == 0) break;
  }
}
}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Aborted: return "aborted";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Full: return "full";
    case ErrorKind::Panicked: return "panicked";
  }
  return "unknown";
}

namespace detail {

ThreadBudget::ThreadBudget(asio::thread_pool& pool, std::size_t base, std::chrono::microseconds linger)
    : pool_(pool), linger_(linger), threads_(base) {}

void ThreadBudget::post(std::move_only_function<void()> job) {
  if (linger_.count() > 0) {
    std::lock_guard lock(handoff_mutex_);
    if (lingering_ && !handed_) {
      handed_ = std::move(job);
      return;
    }
  }
  if (linger_.count() > 0) posted_.fetch_add(1, std::memory_order_relaxed);
  asio::post(pool_, [this, job = std::move(job)]() mutable {
    if (linger_.count() > 0) posted_.fetch_sub(1, std::memory_order_relaxed);
    run_and_linger(std::move(job));
  });
}

// The pool's threads are joined before the budget goes (Runtime::stop), so `this` outlives them.
void ThreadBudget::run_and_linger(std::move_only_function<void()> job) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    job();
    job = nullptr;
    if (linger_.count() == 0) return;
    {
      // Not while a posted call waits for a thread of the pool: this one goes back for it.
      std::lock_guard lock(handoff_mutex_);
      if (lingering_ || posted_.load(std::memory_order_relaxed) > 0) return;
      lingering_ = true;
    }
    const auto until = Clock::now() + linger_;
    for (;;) {
      {
        std::lock_guard lock(handoff_mutex_);
        if (handed_) {
          job = std::move(handed_);
          handed_ = nullptr;
          lingering_ = false;
          break;
        }
        if (Clock::now() >= until) {
          lingering_ = false;
          return;
        }
      }
      std::this_thread::yield();
    }
  }
}

void ThreadBudget::begin_call() {
  std::lock_guard lock(mutex_);
  ++busy_;
  // Threads are added, never taken away: later calls reuse them.
  if (busy_ > threads_ && !stopped_) {
    extra_.emplace_back([pool = &pool_] { pool->attach(); });
    ++threads_;
  }
}

void ThreadBudget::end_call() {
  std::lock_guard lock(mutex_);
  --busy_;
}

std::size_t ThreadBudget::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadBudget::stop_and_join() {
  std::vector<std::thread> extra;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    extra.swap(extra_);
  }
  for (auto& t : extra) t.join();
}

}  // namespace detail

// Member order matters: the pool is joined and destroyed before the io_context its jobs post to.
struct Runtime::Impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::thread_pool blocking;
  std::shared_ptr<detail::ThreadBudget> budget;
  std::shared_ptr<detail::LaneCore> general;
  std::vector<std::thread> workers;
  std::atomic<bool> stopped{false};

  Impl(std::size_t blocking_threads, std::chrono::microseconds linger)
      : blocking(blocking_threads),
        budget(std::make_shared<detail::ThreadBudget>(blocking, blocking_threads, linger)) {}
};

Runtime::Runtime(RuntimeOptions options) {
  const std::size_t workers = options.worker_threads ? options.worker_threads : default_worker_threads();
  const std::size_t blocking = options.blocking_threads ? options.blocking_threads : 16;
  impl_ = std::make_unique<Impl>(blocking, options.blocking_spin);
  impl_->general = std::make_shared<detail::LaneCore>(*this, blocking);
  impl_->workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this, spin = options.worker_spin] {
      current_runtime = this;
      if (spin.count() > 0) {
        run_spinning(impl_->context, spin);
      } else {
        impl_->context.run();
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (impl_->stopped) return;
  if (in_worker_thread()) throw std::logic_error("Runtime::stop called from its own worker thread");
  impl_->stopped = true;
  impl_->work.reset();
  impl_->context.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->blocking.stop();
  impl_->blocking.join();
  impl_->budget->stop_and_join();
}

asio::io_context& Runtime::context() { return impl_->context; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }
const std::shared_ptr<detail::LaneCore>& Runtime::general_lane() const { return impl_->general; }
std::size_t Runtime::blocking_threads() const { return impl_->budget->threads(); }
const std::shared_ptr<detail::ThreadBudget>& Runtime::thread_budget() const { return impl_->budget; }
std::size_t Runtime::worker_threads() const { return impl_->workers.size(); }
bool Runtime::is_stopped() const { return impl_->stopped; }
bool Runtime::in_worker_thread() const { return current_runtime == this; }

Runtime& Runtime::global() {
  static Runtime instance;
  return instance;
}

Runtime& Runtime::current() { return current_runtime ? *current_runtime : global(); }

}  // namespace vellumdock::runtime
