/*
 * Finds the running step's slot through a per-thread pointer, which scopes replace and restore in
 * nested order.
 */
#include "runtime/context.hpp"

namespace vellumdock::runtime {

namespace {
thread_local TaskContext* current = nullptr;

TaskContext& thread_own() noexcept {
  thread_local TaskContext own;
  return own;
}
}  // namespace

TaskContext& current_context() noexcept { return current ? *current : thread_own(); }

ContextSlot inherit_context() { return std::make_shared<TaskContext>(TaskContext{current_context().value}); }

// A null slot selects the thread's own until the scope ends.
ContextScope::ContextScope(TaskContext* slot) noexcept : saved_(current) { current = slot; }

ContextScope::~ContextScope() { current = saved_; }

}  // namespace vellumdock::runtime
