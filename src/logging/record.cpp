/*
 * Turns a log record into the forms it is written in: a JSON line, a plain text line, and the
 * text-only map that a FieldVisitor collects. Both line writers take their time from
 * utc_timestamp. They differ in how they treat values: write_value keeps numbers and booleans
 * typed in JSON, while debug_text flattens every value to text. Spans form a chain through their
 * parent pointers, which json_line walks from the innermost outwards. The line functions only
 * return strings; writing them out is left to the caller.
 */
#include "logging/record.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "runtime/context.hpp"

namespace vellumdock::logging {
namespace {

namespace codec = vellumdock::codec;

// Merges several lambdas into one callable, so std::visit picks the branch by the type the variant
// holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

void write_value(codec::JsonWriter& w, const FieldValue& value) {
  std::visit(overloaded{
                 [&](const std::string& s) { w.string(s); },
                 [&](std::int64_t i) { w.sint(i); },
                 [&](std::uint64_t u) { w.uint(u); },
                 [&](double d) {
                   // JSON has no notation for NaN or infinity, so such a double goes out as a
                   // string: "NaN", "inf" or "-inf".
                   if (std::isfinite(d)) {
                     w.f64(d);
                   } else {
                     w.string(debug_text(d));
                   }
                 },
                 [&](bool b) { w.boolean(b); },
                 [&](const Debug& d) { w.string(d.text); },
             },
             value);
}

// {"name":...,<fields>}; a field named "name" stands after the span's own name.
void write_span(codec::JsonWriter& w, const SpanNode& span) {
  // One entry more than the fields, for the span's name: two fields announce a map of 3.
  w.begin_map(span.fields.size() + 1);
  w.key("name");
  w.string(span.name);
  for (const auto& [name, value] : span.fields) {
    w.key(name);
    write_value(w, value);
  }
  w.end_map();
}

}  // namespace

const SpanNode* current_span() noexcept {
  // The cast is unchecked: it is valid only while the context's value is a SpanNode or null. The
  // returned pointer owns nothing.
  return static_cast<const SpanNode*>(runtime::current_context().value.get());
}

Debug optional_debug(const std::optional<std::string>& value) {
  if (!value) return Debug{"None"};
  std::string out = "Some(";
  codec::append_json_string(out, *value);
  out.push_back(')');
  return Debug{std::move(out)};
}

Debug optional_debug(std::optional<bool> value) {
  if (!value) return Debug{"None"};
  return Debug{*value ? "Some(true)" : "Some(false)"};
}

std::string debug_text(const FieldValue& value) {
  return std::visit(overloaded{
                        [](const std::string& s) { return s; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](std::uint64_t u) { return std::to_string(u); },
                        [](double d) -> std::string {
                          if (std::isnan(d)) return "NaN";
                          // NaN and the infinities are handled first, so format_float sees finite
                          // values only.
                          if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
                          return codec::format_float(d);
                        },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](const Debug& d) { return d.text; },
                    },
                    value);
}

// The last text for a name wins, for the two special names as well as for those in the map.
void FieldVisitor::record(std::string_view field, std::string text) {
  if (field == "message") {
    message = std::move(text);
  } else if (field == "target_module") {
    target_override = std::move(text);
  } else {
    fields.insert_or_assign(std::string(field), std::move(text));
  }
}

void FieldVisitor::visit(const RecordView& record) {
  // Recorded before the fields, so that a field named "message" replaces it.
  record_str("message", record.message);
  for (const Field& f : record.fields) {
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      record_str(f.name, *s);
    } else {
      record_debug(f.name, f.value);
    }
  }
}

std::optional<std::string> FieldVisitor::extra_fields_json() const {
  if (fields.empty()) return std::nullopt;
  std::string out;
  codec::JsonWriter w(out);
  w.begin_map(fields.size());
  for (const auto& [name, text] : fields) {
    w.key(name);
    w.string(text);
  }
  w.end_map();
  return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(at.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form fills our own tm, so threads logging at once share no static buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string json_line(const RecordView& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  codec::JsonWriter w(out);
  // Four members are always written: timestamp, level, fields and target. A span adds "span" and
  // "spans".
  w.begin_record(record.span ? 6 : 4);
  w.member("timestamp");
  w.string(utc_timestamp(record.time));
  w.member("level");
  w.string(level_file_word(record.level));
  w.member("fields");
  // A field named "message" stands in for the record's message.
  bool message_field = false;
  // Must be known before the map opens, since it decides both the entry count and whether the
  // record's own message is written.
  for (const Field& f : record.fields) message_field |= f.name == "message";
  w.begin_map(record.fields.size() + (message_field ? 0 : 1));
  if (!message_field) {
    w.key("message");
    w.string(record.message);
  }
  for (const Field& f : record.fields) {
    w.key(f.name);
    write_value(w, f.value);
  }
  w.end_map();
  w.member("target");
  w.string(record.target);
  if (record.span) {
    w.member("span");
    write_span(w, *record.span);
    std::vector<const SpanNode*> chain;
    // Collects innermost first, then writes in reverse: for b entered inside a, the chain is [b,
    // a] and the output a, b. The raw pointers hold because each node owns its parent.
    for (const SpanNode* s = record.span; s; s = s->parent.get()) chain.push_back(s);
    w.member("spans");
    w.begin_array(chain.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) write_span(w, **it);
    w.end_array();
  }
  w.end_record();
  out.push_back('\n');
  return out;
}

// Spans are left out here, and a field named "message" is appended as message=... after the
// record's message instead of replacing it.
std::string text_line(const RecordView& record) {
  std::string out = fmt::format("{} {:>5} {}: {}", utc_timestamp(record.time), level_file_word(record.level),
                                record.target, record.message);
  for (const Field& f : record.fields) {
    out += fmt::format(" {}={}", f.name, debug_text(f.value));
  }
  out.push_back('\n');
  return out;
}

}  // namespace vellumdock::logging
