#pragma once
// The desktop application as the backend sees it: a way to send events to the interface. The
// shell implements it; headless runs (tests, the `--mcp` process) have none.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace vellumdock::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event `name` with the compact JSON text `payload` to the interface. Callable from
  // any thread; never blocks on the interface; a failure to deliver is ignored.
  virtual void emit(std::string_view name, std::string_view payload) const = 0;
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
