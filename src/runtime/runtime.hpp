#pragma once
// The one asynchronous runtime: an io_context run by a few worker threads, and the blocking pool.
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vellumdock::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: min(2, hardware threads)
  std::size_t blocking_threads = 0;  // 0: 16
};

// Starts its threads on construction; stop() (or the destructor) ends them. Tasks still pending at
// stop never resume and are destroyed with the runtime.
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
