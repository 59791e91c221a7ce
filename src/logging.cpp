/*
 * Routes log records through one process-wide pipeline: a filter, then an spdlog logger whose
 * sinks write to a queued file, the interface or standard error. A record's target and fields do
 * not fit into spdlog's message, so they travel beside it in a thread-local pointer that the sinks
 * read back on the same thread. Spans form a linked chain hung on the current task context. Until
 * a pipeline is installed, records and spans are discarded at the filter check; installing
 * succeeds once, and later attempts return an error.
 */
#include "logging.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "db/types/log_event.hpp"
#include "logging/file.hpp"
#include "logging/filter.hpp"
#include "logging/record.hpp"
#include "paths.hpp"
#include "runtime/context.hpp"

namespace vellumdock::logging {
namespace {

namespace types = db::types;
namespace codec = vellumdock::codec;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Critical, which Level lacks, is reported as Error.
    default: return Level::Error;
  }
}

// The record being made on this thread through logging::log; absent for plain spdlog calls.
struct Current {
  // Both members borrow from the arguments of the running log call and are valid only until it
  // returns.
  std::string_view target;
  std::span<const Field> fields;
};
thread_local const Current* current = nullptr;

// The result borrows the message text and target, so a sink must finish formatting before it
// returns. Records without a `current` take the logger's name as their target and carry no fields.
RecordView view_of(const spdlog::details::log_msg& msg) {
  RecordView r;
  r.level = from_spdlog(msg.level);
  r.message = std::string_view(msg.payload.data(), msg.payload.size());
  r.time = msg.time;
  r.span = current_span();
  if (current) {
    r.target = current->target;
    r.fields = current->fields;
  } else {
    r.target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  }
  return r;
}

// Sinks format on the thread that logs; none of them keeps state that needs spdlog's lock.
class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(NonBlockingWriter& writer) : writer_(writer) {}

 protected:
  // The line is formatted here, on the logging thread, and only the finished string crosses to the
  // writer. A line refused by a full queue is lost, as the result of push is not looked at.
  void sink_it_(const spdlog::details::log_msg& msg) override { writer_.push(json_line(view_of(msg))); }
  void flush_() override {}

 private:
  NonBlockingWriter& writer_;
};

class InterfaceSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  InterfaceSink(std::shared_ptr<app::AppHandleCell> cell, LevelSlot level)
      : cell_(std::move(cell)), level_(std::move(level)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const int index = static_cast<int>(from_spdlog(msg.level));
    // The slot counts the opposite way to Level. With the slot at 2, Info (index 2) needs 4 - 2 =
    // 2 and passes, while Debug (index 1) needs 3 and is dropped.
    if (level_->value.load(std::memory_order_relaxed) < 4 - index) return;
    const app::AppHandle* handle = cell_->get();
    if (!handle) return;  // before the handle is stored nothing is forwarded, nor kept for later
    const RecordView record = view_of(msg);
    FieldVisitor visitor;
    visitor.visit(record);
    // A target override found among the fields replaces the record's own target.
    types::AppLogEvent event{
        .id = types::new_log_event_id(),
        .timestamp_ms = types::log_event_now_ms(),
        .level = std::string(level_word(record.level)),
        .target = visitor.target_override.value_or(std::string(record.target)),
        .message = std::move(visitor.message),
        .fields = visitor.extra_fields_json(),
    };
    handle->emit(types::log_event_name, codec::to_json(types::LogEvent{std::move(event)}));
  }
  void flush_() override {}

 private:
  std::shared_ptr<app::AppHandleCell> cell_;
  LevelSlot level_;
};

// Unlike the other sinks this one takes a real mutex, which keeps the write and flush of one line
// together when several threads log.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = text_line(view_of(msg));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Installed once and kept for the life of the process (never destroyed, so records made while
// the process exits still find it).
struct Pipeline {
  EnvFilter filter;
  std::shared_ptr<spdlog::logger> facade;  // passes everything; logging::log filters first
  NonBlockingWriter* writer = nullptr;
};

// Readers load this pointer without the mutex; the release store in install pairs with their
// acquire loads, so they see a fully built Pipeline.
std::atomic<Pipeline*> installed{nullptr};
std::mutex install_mutex;

// The mutex makes the check and the store one step, so two concurrent calls cannot both install.
// Both loggers share the same sinks.
std::expected<void, std::string> install(EnvFilter filter, std::vector<spdlog::sink_ptr> sinks,
                                         NonBlockingWriter* writer) {
  std::lock_guard lock(install_mutex);
  if (installed.load()) return std::unexpected(std::string("a logging pipeline is already installed"));
  auto* p = new Pipeline{std::move(filter), nullptr, writer};
  p->facade = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  p->facade->set_level(spdlog::level::trace);
  // No level triggers an automatic flush by spdlog; waiting for the file is left to flush() below.
  p->facade->flush_on(spdlog::level::off);
  // Plain spdlog calls log under the library's own target.
  auto plain = std::make_shared<spdlog::logger>(std::string(lib_target), sinks.begin(), sinks.end());
  // Plain calls never pass through logging::log, so the filter's verdict for the library target is
  // fixed here as the logger's level. Thresholds 0 to 4 map to Trace to Error; 5 means off and has
  // no Level to cast to.
  const int threshold = p->filter.threshold(lib_target);
  plain->set_level(threshold > 4 ? spdlog::level::off : to_spdlog(static_cast<Level>(threshold)));
  spdlog::set_default_logger(std::move(plain));
  // Stored last, once nothing in the pipeline will change any more.
  installed.store(p, std::memory_order_release);
  return {};
}

}  // namespace

std::string_view level_word(Level level) {
  static constexpr std::string_view words[] = {"trace", "debug", "info", "warn", "error"};
  return words[static_cast<int>(level)];
}

std::string_view level_file_word(Level level) {
  static constexpr std::string_view words[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return words[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
  const Pipeline* p = installed.load(std::memory_order_acquire);
  return p && p->filter.enabled(level, target);
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields) {
  // A filtered span leaves slot_ null, so its destructor changes nothing.
  if (!enabled(level, target)) return;
  runtime::TaskContext& here = runtime::current_context();
  auto node = std::make_shared<SpanNode>();
  node->name = std::string(name);
  node->fields.reserve(fields.size());
  // Names are copied into owned strings, because the node can outlive the initializer list and the
  // text its views point to.
  for (const Field& f : fields) node->fields.emplace_back(std::string(f.name), f.value);
  node->parent = std::static_pointer_cast<const SpanNode>(here.value);
  // The new node becomes the innermost span and the previous one is kept for the destructor. With
  // A entered and then B, the slot holds B, B's parent is A, and leaving B puts A back.
  outer_ = std::exchange(here.value, std::move(node));
  slot_ = &here;
}

Span::~Span() {
  // Restores through the slot remembered at entry. Leaving spans out of order would put back a
  // span that has already ended.
  if (slot_) slot_->value = std::move(outer_);
}

void log(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Pipeline* p = installed.load(std::memory_order_acquire);
  if (!p || !p->filter.enabled(level, target)) return;
  const Current record{target, std::span<const Field>(fields.begin(), fields.size())};
  // The previous pointer is put back afterwards, so a log call made from inside a sink does not
  // strip the outer record of its target and fields.
  const Current* outer = current;
  current = &record;
  p->facade->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  current = outer;
}

std::expected<LoggingHandles, std::string> init_logging() {
  LoggingHandles handles{std::make_shared<app::AppHandleCell>(),
                         std::make_shared<InterfaceLogLevel>()};
  const auto dir = paths::data_dir() / "logs";
  paths::create_private_dirs(dir);
  prune_logs(dir, std::chrono::system_clock::now());
  auto* file = new DailyFile(dir, std::string(log_file_prefix));
  // The lambda runs on the writer's thread, which keeps the DailyFile, itself without a lock, to a
  // single thread.
  auto* writer = new NonBlockingWriter([file](std::string_view line) { file->write(line); });
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<FileSink>(*writer),
                                      std::make_shared<InterfaceSink>(handles.app, handles.level)};
  if (auto ok = install(EnvFilter::from_env(), std::move(sinks), writer); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return handles;
}

std::expected<void, std::string> init_stderr_logging() {
  // With no writer given, flush() has nothing to wait for.
  return install(EnvFilter::from_env(), {std::make_shared<StderrSink>()}, nullptr);
}

void flush() {
  const Pipeline* p = installed.load(std::memory_order_acquire);
  if (p && p->writer) p->writer->flush();
}

void set_frontend_log_level(const LevelSlot& slot, std::string_view level) {
  // Anything but the four words tested below, "info" included, selects 2.
  std::uint8_t value = 2;
  if (level == "error") {
    value = 0;
  } else if (level == "warn") {
    value = 1;
  } else if (level == "debug") {
    value = 3;
  } else if (level == "trace") {
    value = 4;
  }
  slot->value.store(value, std::memory_order_relaxed);
}

void log_message(std::string_view level, std::string_view target, std::string_view message) {
  Level l = Level::Info;
  if (level == "error") {
    l = Level::Error;
  } else if (level == "warn") {
    l = Level::Warn;
  } else if (level == "debug") {
    l = Level::Debug;
  } else if (level == "trace") {
    l = Level::Trace;
  }
  // The filter judges these records by the fixed target "frontend"; the caller's target is only
  // carried along as a field.
  log(l, "frontend", message, {{"target_module", target}});
}

}  // namespace vellumdock::logging
