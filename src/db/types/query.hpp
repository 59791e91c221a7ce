#pragma once
// Query results and paged-read requests, with their codec shapes (codec.hpp), and the row
// conversions.
//
//   QueryResult r{.columns = cols, .rows = ResultRows::from_cells(cols, std::move(rows)),
//                 .query_time_ms = 3};
//   codec::to_json(r);                      // compact JSON text for the interface
//   codec::to_json_value(r);                // for the MCP tools
//   codec::to_msgpack(r);                   // for the tab result cache
//   codec::from_msgpack<QueryResult>(bytes);
//   auto p = codec::from_json_value<GetRecordsParams>(args["params"]);
//   auto page = page_window(*p);            // Result<PageWindow>: default 100, capped at 10000
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/error.hpp"
#include "db/types/schema.hpp"
#include "db/types/value.hpp"
#include "db/types/written_rows.hpp"

namespace vellumdock::db::types {

// ── Results ─────────────────────────────────────────────────────────────────────────────────

// A cell of a paged read that holds a preview instead of its full value.
struct TruncatedCell {
  std::uint64_t row = 0;  // position in QueryResult::rows
  std::string column;
  std::uint64_t full_size = 0;  // length of the full text as the database measured it
  ColumnKind kind = ColumnKind::Unknown;
};

constexpr auto codec_shape(std::type_identity<TruncatedCell>) {
  return codec::record("TruncatedCell", codec::field("row", &TruncatedCell::row),
                       codec::field("column", &TruncatedCell::column),
                       codec::field("full_size", &TruncatedCell::full_size),
                       codec::field("kind", &TruncatedCell::kind));
}

// The rows of a result: JSON values (what the readers give, or rows built with db_rows_to_json),
// or decoded cells with the result's column names, written straight from the cells. Both forms
// write the same bytes in every writer; reading always gives JSON values.
//
//   r.rows = ResultRows::from_cells(columns, std::move(cells));  // no JSON objects built
//   r.rows = db_rows_to_json(columns, cells);                    // or JSON values
//   r.rows.push_back(row_object);     // a cell form turns into JSON values first
//   r.rows.row(0);                    // row 0 as a JSON object, either form
//   r.rows.json_values();             // every row as JSON objects
//   r.rows = ResultRows::from_written(std::move(text));  // rows written as they were read
//
// The written form goes into a JSON writer of its layout as it is; any other writer (and every
// row access) reads the text back first.
class ResultRows {
 public:
  ResultRows() = default;
  ResultRows(std::vector<nlohmann::ordered_json> values)  // NOLINT: implicit, as rows were
      : values_(std::move(values)) {}

  // Rows as db_rows_to_json would build them from `rows`, kept as cells.
  static ResultRows from_cells(const std::vector<ColumnMeta>& columns,
                               std::vector<std::vector<DbValue>>&& rows);
  static ResultRows from_written(WrittenRows rows);
  // The written text, leaving the rows empty; none when the rows are not in that form.
  std::optional<WrittenRows> take_written() noexcept;

  bool holds_cells() const noexcept { return cells_form_; }
  bool holds_text() const noexcept { return written_.has_value(); }
  std::size_t size() const noexcept {
    return written_ ? written_->count : cells_form_ ? cells_.size() : values_.size();
  }
  bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t n);
  void push_back(nlohmann::ordered_json row);

  nlohmann::ordered_json row(std::size_t i) const;
  nlohmann::ordered_json operator[](std::size_t i) const { return row(i); }  // a copy
  std::vector<nlohmann::ordered_json> json_values() const;

  template <class W>
  friend void codec_write(W& w, const ResultRows& rows);

 private:
  void to_values();

  std::vector<nlohmann::ordered_json> values_;
  std::vector<ColumnMeta> columns_;
  std::vector<std::vector<DbValue>> cells_;
  bool cells_form_ = false;
  std::optional<WrittenRows> written_;
};

codec::Status codec_read(codec::In in, ResultRows& out);
// Defined for JsonWriter, MsgPackWriter and ValueWriter.
template <class W>
void codec_write(W& w, const ResultRows& rows);

}  // namespace vellumdock::db::types

namespace vellumdock::codec::detail {
Status msgpack_read(MsgPackCursor& c, db::types::ResultRows& out);
}  // namespace vellumdock::codec::detail

namespace vellumdock::db::types {

// The answer to one statement.
struct QueryResult {
  std::vector<ColumnMeta> columns;
  ResultRows rows;  // objects keyed by column name, in column order
  std::uint64_t query_time_ms = 0;
  std::optional<std::string> sql;
  std::optional<std::uint64_t> affected_rows;
  bool truncated = false;  // rows holds only the first rows of the answer
  std::vector<TruncatedCell> truncated_cells;
  std::optional<std::string> error;  // the user message of a failed statement
};

// codec::to_json(result, codec::Style::Indented), the same bytes; rows written as text for that
// writer (a member of the top object) become the answer's own buffer instead of being copied
// into a new one, which a large answer would otherwise hold twice.
std::string to_indented_json(QueryResult&& result);
// codec::to_json(results), the same bytes; the first result's rows written as compact text become
// the answer's own buffer instead of being copied into a new one.
std::string to_compact_json(std::vector<QueryResult>&& results);
// The characters of to_indented_json's text as a JSON string (without its quotes), in pieces
// to be written one after another. Rows written escaped for that place (RowsLayout::escaped,
// indented at depth 1) are one piece as they are, never copied into a joined text.
std::vector<std::string> indented_json_chars(QueryResult&& result);

constexpr auto codec_shape(std::type_identity<QueryResult>) {
  return codec::record(
      "QueryResult", codec::field("columns", &QueryResult::columns),
      codec::field("rows", &QueryResult::rows),
      codec::field("query_time_ms", &QueryResult::query_time_ms),
      codec::field("sql", &QueryResult::sql).skip_if_default(),
      codec::field("affected_rows", &QueryResult::affected_rows).skip_if_default(),
      codec::field("truncated", &QueryResult::truncated).or_default(),
      codec::field("truncated_cells", &QueryResult::truncated_cells).or_default().skip_if_default(),
      codec::field("error", &QueryResult::error).skip_if_default());
}

// The raw SQL text of {"raw": "<text>"} (exactly that one member, holding a string); absent for
// every other value, which the caller converts with DbValue::from_json and binds.
std::optional<std::string_view> decode_value(const nlohmann::ordered_json& value);

// One object per row: each column's name with the cell's to_json, in column order; a repeated
// name keeps its first place and the later value. Extra columns or cells are ignored.
nlohmann::ordered_json db_row_to_json(const std::vector<ColumnMeta>& columns,
                                      const std::vector<DbValue>& row);
std::vector<nlohmann::ordered_json> db_rows_to_json(const std::vector<ColumnMeta>& columns,
                                                    const std::vector<std::vector<DbValue>>& rows);
// The same, consuming the rows: texts move into the objects and each row is freed once written.
std::vector<nlohmann::ordered_json> db_rows_to_json(const std::vector<ColumnMeta>& columns,
                                                    std::vector<std::vector<DbValue>>&& rows);

// ── Paged reads ─────────────────────────────────────────────────────────────────────────────

enum class SortDirection : std::uint8_t { Asc, Desc };
inline constexpr std::array<std::string_view, 2> sort_direction_spellings{"Asc", "Desc"};
constexpr auto codec_shape(std::type_identity<SortDirection>) {
  return codec::enumeration<SortDirection>("SortDirection", sort_direction_spellings);
}

struct SortSpec {
  std::string column;
  SortDirection direction = SortDirection::Asc;
};
constexpr auto codec_shape(std::type_identity<SortSpec>) {
  return codec::record("SortSpec", codec::field("column", &SortSpec::column),
                       codec::field("direction", &SortSpec::direction));
}

enum class FilterOperator : std::uint8_t {
  Eq,
  Gt,
  Gte,
  Lt,
  Lte,
  Contains,
  StartsWith,
  EndsWith,
  Like,
  Between,
  IsNull,
  Empty,
  In,
};
inline constexpr std::array<std::string_view, 13> filter_operator_spellings{
    "Eq",       "Gt",   "Gte",     "Lt",     "Lte",   "Contains", "StartsWith",
    "EndsWith", "Like", "Between", "IsNull", "Empty", "In"};
constexpr auto codec_shape(std::type_identity<FilterOperator>) {
  return codec::enumeration<FilterOperator>("FilterOperator", filter_operator_spellings);
}

enum class GroupOperator : std::uint8_t { And, Or };
inline constexpr std::array<std::string_view, 2> group_operator_spellings{"AND", "OR"};
constexpr auto codec_shape(std::type_identity<GroupOperator>) {
  return codec::enumeration<GroupOperator>("GroupOperator", group_operator_spellings);
}

// One condition on one column.
struct Filter {
  std::string column;
  FilterOperator op = FilterOperator::Eq;
  nlohmann::ordered_json value;  // required; null is a value; {"raw": "..."}: see decode_value
  bool negated = false;
};
constexpr auto codec_shape(std::type_identity<Filter>) {
  return codec::record("Filter", codec::field("column", &Filter::column),
                       codec::field("operator", &Filter::op), codec::field("value", &Filter::value),
                       codec::field("negated", &Filter::negated).or_default())
      .min_array(3);
}

struct FilterNode;

struct FilterClause {
  Filter filter;
};
struct FilterGroup {
  GroupOperator op = GroupOperator::And;
  std::vector<FilterNode> children;
};
struct FilterRaw {
  std::string sql;  // an SQL condition typed by the user
};

// A node of the filter tree, tagged by "type": "clause", "group" or "raw".
struct FilterNode {
  std::variant<FilterClause, FilterGroup, FilterRaw> node;
};
constexpr auto codec_shape(std::type_identity<FilterNode>) {
  return codec::tagged<FilterNode>(
      "FilterNode", "type", &FilterNode::node,
      codec::alt<FilterClause>("clause", codec::field("filter", &FilterClause::filter)),
      codec::alt<FilterGroup>("group", codec::field("operator", &FilterGroup::op),
                              codec::field("children", &FilterGroup::children)),
      codec::alt<FilterRaw>("raw", codec::field("sql", &FilterRaw::sql)));
}

// The `params` of get_records: one page of a table.
struct GetRecordsParams {
  std::optional<std::string> schema;
  std::string table;
  std::optional<FilterNode> filters;
  std::optional<std::vector<SortSpec>> sort;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
constexpr auto codec_shape(std::type_identity<GetRecordsParams>) {
  return codec::record("GetRecordsParams", codec::field("schema", &GetRecordsParams::schema),
                       codec::field("table", &GetRecordsParams::table),
                       codec::field("filters", &GetRecordsParams::filters),
                       codec::field("sort", &GetRecordsParams::sort),
                       codec::field("limit", &GetRecordsParams::limit),
                       codec::field("offset", &GetRecordsParams::offset));
}

inline constexpr std::int64_t default_page_limit = 100;
inline constexpr std::int64_t max_page_limit = 10000;

struct PageWindow {
  std::int64_t limit = default_page_limit;
  std::int64_t offset = 0;
};

// The LIMIT and OFFSET of a request: limit 100 when absent and at most 10000, offset 0 when
// absent. A negative limit or offset is InvalidParameter (SQLite reads LIMIT -1 as no limit).
Result<PageWindow> page_window(const GetRecordsParams& params);

}  // namespace vellumdock::db::types
