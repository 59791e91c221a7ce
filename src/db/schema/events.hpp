#pragma once
// What a connection's schema worker tells the interface: the payloads of "schema_event", written
// as compact JSON with "kind" first and "connection_id" second, then each variant's own members.
//
//   emit(app, TableDescReady{.connection_id = id, .schema = "public", .table = "users",
//                            .source = SchemaEventSource::Live, .description = d});
//   std::string payload = codec::to_json(SchemaEvent{IndexStarted{id, true, 12}});
//   // {"kind":"index_started","connection_id":"c1","is_first_time":true,"table_count_estimate":12}
//
// The member names, their order and the tag spellings are the interface's wire contract.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/catalog.hpp"
#include <events.hpp>  // the ground's header: a quoted include would find this file itself

namespace vellumdock::db::schema {

inline constexpr std::string_view schema_event_name = "schema_event";

// Where the data of a "ready" event came from: the snapshot file or the database.
enum class SchemaEventSource : std::uint8_t { Snapshot, Live };
inline constexpr std::array<std::string_view, 2> schema_event_source_spellings{"snapshot", "live"};
constexpr auto codec_shape(std::type_identity<SchemaEventSource>) {
  return codec::enumeration<SchemaEventSource>("SchemaEventSource", schema_event_source_spellings);
}

// What one "index_progress" step reports on; the worker sends only the description form.
struct ProgressSchemas {
  std::uint64_t count = 0;
  friend bool operator==(const ProgressSchemas&, const ProgressSchemas&) = default;
};
struct ProgressTables {
  std::string schema;
  std::uint64_t count = 0;
  friend bool operator==(const ProgressTables&, const ProgressTables&) = default;
};
struct ProgressDescription {
  std::string schema;
  std::string table;
  friend bool operator==(const ProgressDescription&, const ProgressDescription&) = default;
};
using IndexProgressItem = std::variant<ProgressSchemas, ProgressTables, ProgressDescription>;

constexpr auto codec_shape(std::type_identity<IndexProgressItem>) {
  return codec::tagged<IndexProgressItem>(
      "IndexProgressItem", "kind", codec::alt<ProgressSchemas>("schemas", codec::field("count", &ProgressSchemas::count)),
      codec::alt<ProgressTables>("tables", codec::field("schema", &ProgressTables::schema),
                                 codec::field("count", &ProgressTables::count)),
      codec::alt<ProgressDescription>("description", codec::field("schema", &ProgressDescription::schema),
                                      codec::field("table", &ProgressDescription::table)));
}

// The complete schema list of the connection.
struct SchemasReady {
  std::string connection_id;
  std::vector<types::SchemaInfo> schemas;
  SchemaEventSource source = SchemaEventSource::Live;
};
// The complete table list of one schema.
struct TablesReady {
  std::string connection_id;
  std::string schema;
  std::vector<types::TableInfo> tables;
  SchemaEventSource source = SchemaEventSource::Live;
};
// The full description of one table.
struct TableDescReady {
  std::string connection_id;
  std::string schema;
  std::string table;
  SchemaEventSource source = SchemaEventSource::Live;
  types::TableDescription description;
};
// A live listing differs from what the cache held: the complete new list.
struct SchemasChanged {
  std::string connection_id;
  std::vector<types::SchemaInfo> schemas;
};
struct TablesChanged {
  std::string connection_id;
  std::string schema;
  std::vector<types::TableInfo> tables;
};
// A listing or description failed: schema and table null for the schema list, table null for a
// schema's table list. `error` is the AppError's display text.
struct IntrospectionError {
  std::string connection_id;
  std::optional<std::string> schema;
  std::optional<std::string> table;
  std::string error;
};
// An indexing pass begins; first time when no usable snapshot was found.
struct IndexStarted {
  std::string connection_id;
  bool is_first_time = false;
  std::uint64_t table_count_estimate = 0;
};
// One more table of the pass described; total is never below completed.
struct IndexProgress {
  std::string connection_id;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  IndexProgressItem last;
};
struct IndexComplete {
  std::string connection_id;
  std::uint64_t duration_ms = 0;
  std::uint64_t table_count = 0;
};

using SchemaEvent = std::variant<SchemasReady, TablesReady, TableDescReady, SchemasChanged, TablesChanged,
                                 IntrospectionError, IndexStarted, IndexProgress, IndexComplete>;

constexpr auto codec_shape(std::type_identity<SchemaEvent>) {
  return codec::tagged<SchemaEvent>(
      "SchemaEvent", "kind",
      codec::alt<SchemasReady>("schemas_ready", codec::field("connection_id", &SchemasReady::connection_id),
                               codec::field("schemas", &SchemasReady::schemas),
                               codec::field("source", &SchemasReady::source)),
      codec::alt<TablesReady>("tables_ready", codec::field("connection_id", &TablesReady::connection_id),
                              codec::field("schema", &TablesReady::schema),
                              codec::field("tables", &TablesReady::tables),
                              codec::field("source", &TablesReady::source)),
      codec::alt<TableDescReady>("table_desc_ready", codec::field("connection_id", &TableDescReady::connection_id),
                                 codec::field("schema", &TableDescReady::schema),
                                 codec::field("table", &TableDescReady::table),
                                 codec::field("source", &TableDescReady::source),
                                 codec::field("description", &TableDescReady::description)),
      codec::alt<SchemasChanged>("schemas_changed", codec::field("connection_id", &SchemasChanged::connection_id),
                                 codec::field("schemas", &SchemasChanged::schemas)),
      codec::alt<TablesChanged>("tables_changed", codec::field("connection_id", &TablesChanged::connection_id),
                                codec::field("schema", &TablesChanged::schema),
                                codec::field("tables", &TablesChanged::tables)),
      codec::alt<IntrospectionError>("introspection_error",
                                     codec::field("connection_id", &IntrospectionError::connection_id),
                                     codec::field("schema", &IntrospectionError::schema),
                                     codec::field("table", &IntrospectionError::table),
                                     codec::field("error", &IntrospectionError::error)),
      codec::alt<IndexStarted>("index_started", codec::field("connection_id", &IndexStarted::connection_id),
                               codec::field("is_first_time", &IndexStarted::is_first_time),
                               codec::field("table_count_estimate", &IndexStarted::table_count_estimate)),
      codec::alt<IndexProgress>("index_progress", codec::field("connection_id", &IndexProgress::connection_id),
                                codec::field("completed", &IndexProgress::completed),
                                codec::field("total", &IndexProgress::total),
                                codec::field("last", &IndexProgress::last)),
      codec::alt<IndexComplete>("index_complete", codec::field("connection_id", &IndexComplete::connection_id),
                                codec::field("duration_ms", &IndexComplete::duration_ms),
                                codec::field("table_count", &IndexComplete::table_count)));
}

// Sends the event to the interface as "schema_event". Without an application handle the event
// is dropped; a failure to deliver is ignored. Never blocks, never logs.
void emit(const app::AppHandlePtr& app, SchemaEvent event);

}  // namespace vellumdock::db::schema
