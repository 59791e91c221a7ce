#pragma once
// The desktop application as the backend sees it: a way to send events to the interface. The
// shell implements it; headless runs (tests, the `--mcp` process) have none.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellumdock::app {

// Why the shell refused an event: a bad name, a payload that is not JSON, or an application that
// has stopped delivering.
struct EmitError {
  std::string message;
  const std::string& display() const { return message; }
};
using EmitResult = std::expected<void, EmitError>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event `name` with the compact JSON text `payload` to the interface. Callable from
  // any thread; never blocks on the interface. A refused event is dropped and reported here;
  // a delivery that fails later, in the page, is not.
  virtual EmitResult emit(std::string_view name, std::string_view payload) const = 0;
};

using AppHandlePtr = std::shared_ptr<const AppHandle>;

// A one-shot cell for the application handle: filled once (later offers are ignored), never
// emptied, read without a lock.
class AppHandleCell {
 public:
  // Stores the handle unless one is already there; true when this call stored it.
  bool set(AppHandlePtr handle) {
    if (!handle) return false;
    std::lock_guard lock(mutex_);
    if (owner_) return false;
    owner_ = std::move(handle);
    ptr_.store(owner_.get(), std::memory_order_release);
    return true;
  }
  // Null until the handle is stored.
  const AppHandle* get() const noexcept { return ptr_.load(std::memory_order_acquire); }
  AppHandlePtr shared() const {
    std::lock_guard lock(mutex_);
    return owner_;
  }

 private:
  mutable std::mutex mutex_;
  AppHandlePtr owner_;
  std::atomic<const AppHandle*> ptr_{nullptr};
};

}  // namespace vellumdock::app
