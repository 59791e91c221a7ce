#pragma once
// Structured logging: every record has a level, a target (the module path, "vellumdock_lib::..."),
// a message and named fields. spdlog carries the records to the installed pipeline.
//
//   static const logging::Logger log("vellumdock_lib::db::manager");
//   log.info("connected", {{"id", id}, {"port", port}, {"error", err}});  // err: anything with display()
//   logging::log(logging::Level::Warn, "vellumdock_lib::cache", "sweep failed");
//   const auto span = log.span(logging::Level::Info, "list_tables",
//                              {{"schema", logging::optional_debug(schema)}, {"connection_id", id}});
//
// Plain spdlog calls (spdlog::info("...")) reach the same pipeline with the target
// "vellumdock_lib" and no fields. The filter comes from $VELLUMDOCK_LOG: comma-separated
// directives, each a level word (trace, debug, info, warn, error, off) or `target=level`; the
// longest target that prefixes a record's target decides, else the bare level, else info.
// An unparsable value means "info".
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "events.hpp"

namespace vellumdock::runtime {
struct TaskContext;
}

namespace vellumdock::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "info": the word of "log_event" and of the commands. "INFO": the word of the log file.
std::string_view level_word(Level level);
std::string_view level_file_word(Level level);

inline constexpr std::string_view lib_target = "vellumdock_lib";
inline constexpr std::string_view env_var = "VELLUMDOCK_LOG";

// A field value that is neither text, number nor boolean, given as its debug text.
struct Debug {
  std::string text;
};
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Debug>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, Debug v) : name(n), value(std::move(v)) {}
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  // Errors are logged with their display text.
  template <class E>
    requires requires(const E& e) {
      { e.display() } -> std::convertible_to<std::string>;
    }
  Field(std::string_view n, const E& e) : name(n), value(Debug{e.display()}) {}
};

using Fields = std::initializer_list<Field>;

// The debug form of an optional value: Some("public") (the text quoted and escaped) or None;
// Some(true) or None.
Debug optional_debug(const std::optional<std::string>& value);
Debug optional_debug(std::optional<bool> value);

// A span around a stretch of work, such as a command body: a level, a target, a name and fields.
// Every record made while it is entered, by any module, carries it in the log file ("span": the
// innermost, "spans": all of them, outermost first); "log_event" entries do not. The span belongs
// to the task that entered it, not to the thread (runtime/context.hpp): it survives every
// co_await, goes with the task's run_blocking calls and spawn_child tasks, and no other task sees
// it, not even one that runs on the same thread in between. Spans nest. A span that the filter
// turns off (its level for its target) is not entered and costs one filter check.
// Enter and leave it on one task (or one plain thread), innermost first: declare it as a local.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool entered() const { return slot_ != nullptr; }

 private:
  runtime::TaskContext* slot_ = nullptr;
  std::shared_ptr<const void> outer_;
};

// Whether a record of this level and target passes the installed filter (false before install).
bool enabled(Level level, std::string_view target);
// Makes one record. Before a pipeline is installed records go nowhere.
void log(Level level, std::string_view target, std::string_view message, Fields fields = {});

// A target to log under.
class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}
  const std::string& target() const { return target_; }
  bool enabled(Level level) const { return logging::enabled(level, target_); }
  void log(Level level, std::string_view message, Fields fields = {}) const {
    logging::log(level, target_, message, fields);
  }
  void trace(std::string_view m, Fields f = {}) const { log(Level::Trace, m, f); }
  void debug(std::string_view m, Fields f = {}) const { log(Level::Debug, m, f); }
  void info(std::string_view m, Fields f = {}) const { log(Level::Info, m, f); }
  void warn(std::string_view m, Fields f = {}) const { log(Level::Warn, m, f); }
  void error(std::string_view m, Fields f = {}) const { log(Level::Error, m, f); }
  // A span under this target: `const auto span = log.span(Level::Info, "connect", {...});`
  Span span(Level level, std::string_view name, Fields fields = {}) const {
    return Span(level, target_, name, fields);
  }

 private:
  std::string target_;
};

// The interface's chosen level (0 error only … 4 all levels), shared with the forwarding stage.
struct InterfaceLogLevel {
  std::atomic<std::uint8_t> value{2};
};
using LevelSlot = std::shared_ptr<InterfaceLogLevel>;

struct LoggingHandles {
  std::shared_ptr<app::AppHandleCell> app;  // fill it to start forwarding to the interface
  LevelSlot level;                          // starts at 2
};

// The desktop pipeline: filter, then the daily JSON-line file in <data dir>/logs (files older
// than 14 days pruned first; a writer thread behind a queue of 128000 lines that drops rather
// than blocks), then forwarding to the interface as "log_event" entries of kind "app".
// Installs once per process; a second call fails with a message.
std::expected<LoggingHandles, std::string> init_logging();

// The `--mcp` pipeline: the same filter, a text line per record on standard error, nothing else.
std::expected<void, std::string> init_stderr_logging();

// Waits until every file line queued so far has been written (for short-lived processes).
void flush();

// Interface commands.
void set_frontend_log_level(const LevelSlot& slot, std::string_view level);
void log_message(std::string_view level, std::string_view target, std::string_view message);

}  // namespace vellumdock::logging
