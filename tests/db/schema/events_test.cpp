// The "schema_event" payloads: golden compact JSON of every variant, and emit.
#include "db/schema/events.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellumdock::db::schema {
namespace {

using types::SchemaInfo;
using types::TableDescription;
using types::TableInfo;

// Pins the exact JSON text of schema events and then checks how emit delivers them to an app
// handle. The expected strings are built from shared fragments for a schema, a table and a
// description, and are compared character by character, so key order and spacing are part of the
// contract. A recording handle stands in for the application and keeps each name and payload it is
// given.
const std::string schema_json = R"({"name":"public","table_count":2,"view_count":1})";
const std::string table_json =
    R"({"schema":"public","name":"users","object_kind":"table","estimated_row_count":-1,"is_join_table":false})";
// Built from table_json, so it must stay below it: variables in one source file are initialized
// from top to bottom.
const std::string description_json = R"({"table":)" + table_json +
                                     R"(,"columns":[],"foreign_keys":[],"inverse_foreign_keys":[],"indexes":[],)"
                                     R"("relationships":[]})";

TEST(SchemaEventJsonTest, EveryVariantInItsWireForm) {
  const SchemaInfo schema{"public", 2, 1};
  const TableInfo table{"public", "users", types::ObjectKind::Table, -1, false};
  // Only the table is set. The lists stay empty and must still appear as [] and not be left out.
  TableDescription description;
  description.table = table;
  // Each row pairs an event with its full expected text. Three introspection errors cover a
  // missing schema and table, a missing table alone, and both present; a missing one is written as
  // null, so its key is always there. The `last` object of a progress event carries a kind of its
  // own. The duration 18446744073709551615 is the largest 64-bit unsigned value and must come out
  // with all its digits, which a conversion to double or a signed type would spoil.
  const std::vector<std::pair<SchemaEvent, std::string>> cases = {
      {SchemasReady{"c1", {schema}, SchemaEventSource::Snapshot},
       R"({"kind":"schemas_ready","connection_id":"c1","schemas":[)" + schema_json + R"(],"source":"snapshot"})"},
      {TablesReady{"c1", "public", {table}, SchemaEventSource::Live},
       R"({"kind":"tables_ready","connection_id":"c1","schema":"public","tables":[)" + table_json +
           R"(],"source":"live"})"},
      {TableDescReady{"c1", "public", "users", SchemaEventSource::Live, description},
       R"({"kind":"table_desc_ready","connection_id":"c1","schema":"public","table":"users","source":"live",)"
       R"("description":)" + description_json + "}"},
      {SchemasChanged{"c1", {schema}},
       R"({"kind":"schemas_changed","connection_id":"c1","schemas":[)" + schema_json + "]}"},
      {TablesChanged{"c1", "public", {}}, R"({"kind":"tables_changed","connection_id":"c1","schema":"public","tables":[]})"},
      {IntrospectionError{"c1", std::nullopt, std::nullopt, "Database error: boom"},
       R"({"kind":"introspection_error","connection_id":"c1","schema":null,"table":null,"error":"Database error: boom"})"},
      {IntrospectionError{"c1", "public", std::nullopt, "x"},
       R"({"kind":"introspection_error","connection_id":"c1","schema":"public","table":null,"error":"x"})"},
      {IntrospectionError{"c1", "public", "users", "x"},
       R"({"kind":"introspection_error","connection_id":"c1","schema":"public","table":"users","error":"x"})"},
      {IndexStarted{"c1", true, 12},
       R"({"kind":"index_started","connection_id":"c1","is_first_time":true,"table_count_estimate":12})"},
      {IndexProgress{"c1", 3, 12, ProgressDescription{"public", "users"}},
       R"({"kind":"index_progress","connection_id":"c1","completed":3,"total":12,)"
       R"("last":{"kind":"description","schema":"public","table":"users"}})"},
      {IndexProgress{"c1", 1, 1, ProgressSchemas{4}},
       R"({"kind":"index_progress","connection_id":"c1","completed":1,"total":1,"last":{"kind":"schemas","count":4}})"},
      {IndexProgress{"c1", 1, 1, ProgressTables{"public", 9}},
       R"({"kind":"index_progress","connection_id":"c1","completed":1,"total":1,)"
       R"("last":{"kind":"tables","schema":"public","count":9}})"},
      {IndexComplete{"c1", 18446744073709551615ull, 7},
       R"({"kind":"index_complete","connection_id":"c1","duration_ms":18446744073709551615,"table_count":7})"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(codec::to_json(event), json);
}

// Emit is const in the handle's interface, so the list and its mutex are mutable. The lock lets
// emit and sent() be called from different threads.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    // The arguments are string views that may not outlive the call, so they are copied into owned
    // strings.
    sent_.emplace_back(name, payload);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can look through it while further events
    // arrive.
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> sent_;
};

TEST(SchemaEventEmitTest, SendsSchemaEventWithTheJsonPayloadAndNothingWithoutAHandle) {
  auto app = std::make_shared<RecordingApp>();
  emit(app, IndexComplete{"c1", 5, 2});
  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(app->sent().size(), 1u);
  EXPECT_EQ(app->sent()[0].first, "schema_event");
  EXPECT_EQ(app->sent()[0].second, R"({"kind":"index_complete","connection_id":"c1","duration_ms":5,"table_count":2})");

  // Capture starts after the first emit, so the log check covers just the two calls without a
  // handle. One of them carries an error, which must be dropped as quietly as a normal event.
  test::LogCapture log;
  emit(nullptr, IndexComplete{"c1", 5, 2});  // dropped: no handle to tell, and not logged
  emit(nullptr, IntrospectionError{"c1", std::nullopt, std::nullopt, "boom"});
  EXPECT_EQ(app->sent().size(), 1u);
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
}  // namespace vellumdock::db::schema
