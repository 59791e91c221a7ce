#pragma once
// What the statement operations of DatabaseConnection share with the engines' statement code.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/types/value.hpp"

namespace vellumdock::db {

// One statement of a batch with its parameters, bound to its markers in order.
struct DmlStatement {
  std::string sql;
  std::vector<types::DbValue> params;
};

namespace connection_ops {

// How a transactional read ends: rolled back after a read-only start, or committed.
enum class TxMode : std::uint8_t { ReadOnly, Commit };

// The message of a text that holds more than one statement where one is run.
inline constexpr std::string_view one_statement_only = "only one statement can be run per call";

// Lives in the frame of the task that waits for a blocking transaction. When the task goes first
// (abandoned), the blocking side sees it and rolls back instead of committing.
class AbandonFlag {
 public:
  AbandonFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~AbandonFlag() { flag_->store(true); }
  AbandonFlag(const AbandonFlag&) = delete;
  AbandonFlag& operator=(const AbandonFlag&) = delete;

  std::shared_ptr<const std::atomic<bool>> watcher() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace connection_ops
}  // namespace vellumdock::db
