#pragma once
// One log record as the sinks see it, and the forms it is written in.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging.hpp"

namespace vellumdock::logging {

// One entered span, as the task context keeps it: its name, its fields in the order given, and
// the span it was entered in.
struct SpanNode {
  std::string name;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::shared_ptr<const SpanNode> parent;
};

// The innermost span entered by the running task (or plain thread); null outside any span.
const SpanNode* current_span() noexcept;

struct RecordView {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  const SpanNode* span = nullptr;
};

// The text a field value shows where only text fits: strings as they are, numbers and booleans
// in their usual debug notation (1, 2.5, 1.0, true).
std::string debug_text(const FieldValue& value);

// Collects a record's fields for the interface.
class FieldVisitor {
 public:
  void record_str(std::string_view field, std::string_view text) { record(field, std::string(text)); }
  void record_debug(std::string_view field, const FieldValue& value) { record(field, debug_text(value)); }
  // The fields besides the message and the target override, as a compact JSON object of
  // strings with the names in byte order; none when there are no such fields.
  std::optional<std::string> extra_fields_json() const;

  // The record's message, then each of its fields.
  void visit(const RecordView& record);

  std::string message;
  std::optional<std::string> target_override;
  std::map<std::string, std::string, std::less<>> fields;

 private:
  void record(std::string_view field, std::string text);
};

// The log file's line: {"timestamp":"2025-01-31T08:05:09.123456Z","level":"INFO",
// "fields":{"message":...,...},"target":"..."} and a newline; inside a span the target is followed
// by "span":{"name":...,<its fields>} (the innermost) and "spans":[...] (outermost first).
std::string json_line(const RecordView& record);

// The standard-error line of the `--mcp` process:
// "2025-01-31T08:05:09.123456Z  INFO vellumdock_lib::mcp: message key=value" and a newline.
std::string text_line(const RecordView& record);

// "2025-01-31T08:05:09.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point at);

}  // namespace vellumdock::logging
