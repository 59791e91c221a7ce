/*
 * Turns a page request into one SELECT, runs it and shapes the rows into a QueryResult that lists
 * the cells cut short. get_records_impl resolves the columns and hands over to
 * get_records_with_columns, which builds the statement, awaits the read and picks a finisher.
 * Builder and finishers share one layout: the resolved columns in order, then one size column per
 * previewed column, recognised afterwards by column count alone. Without a text layout the decoded
 * cells pass through finish_page; with one, a PageCut works on the rows during the read and
 * finish_written_page completes the result.
 */
#include "db/query_engine/query_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/introspector.hpp"
#include "db/query_engine/filter.hpp"
#include "db/query_engine/preview.hpp"
#include "db/schema/cache.hpp"
#include "db/sqlite/decode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::query_engine {

namespace asio = boost::asio;
using schema::DatabaseEngine;
using types::ColumnKind;
using types::DbValue;

Result<PageStatement> build_page_statement(const schema::QueryDialect& dialect, std::string_view schema,
                                           const types::GetRecordsParams& params, types::PageWindow window,
                                           const types::ResolvedColumns& columns,
                                           std::span<const std::string> primary_key, PreviewCut cut) {
  PageStatement out;
  out.cut = cut;
  out.engine = dialect.engine();
  // Both loops below go through this one choice, so a column's preview and its size expression
  // always come from the same builder.
  const auto preview_pair = [&](std::string_view name, ColumnKind kind) {
    return cut == PreviewCut::ByReader ? build_guarded_preview_exprs(dialect, name, kind, preview_limit)
                                       : build_preview_exprs(dialect, name, kind, preview_limit);
  };
  std::string where;
  if (params.filters) {
    auto fragment =
        build_filter_sql(*params.filters, out.binds, columns.column_kinds, columns.column_data_types, dialect);
    if (!fragment) return std::unexpected(std::move(fragment.error()));
    // An empty fragment must add nothing, since a bare WHERE would not parse.
    if (!fragment->empty()) where = "WHERE " + *fragment;
  }

  std::string order;
  const auto add_order = [&](std::string_view column, std::string_view direction) {
    order += order.empty() ? "ORDER BY " : ", ";
    order += dialect.quote_ident(column);
    order += ' ';
    order += direction;
  };
  // A sort list that is present but empty counts as no sort and falls back to the primary key.
  if (params.sort && !params.sort->empty()) {
    for (const auto& spec : *params.sort) {
      if (auto ok = types::validate_identifier(spec.column); !ok) return std::unexpected(std::move(ok.error()));
      add_order(spec.column, spec.direction == types::SortDirection::Asc ? "ASC" : "DESC");
    }
  } else {
    // With an empty key no ORDER BY is written, and the database may then return rows in any order
    // from one page to the next.
    for (const auto& key : primary_key) add_order(key, "ASC");
  }

  std::string select;
  const auto add_item = [&](std::string_view item) {
    if (!select.empty()) select += ", ";
    select += item;
  };
  for (std::size_t at = 0; at < columns.column_names.size(); ++at) {
    const std::string& name = columns.column_names[at];
    const auto k = columns.column_kinds.find(name);
    // A column without a recorded kind or declared type is still selected, as Unknown with an
    // empty type, so select positions stay equal to positions in column_names.
    const ColumnKind kind = k == columns.column_kinds.end() ? ColumnKind::Unknown : k->second;
    const auto t = columns.column_data_types.find(name);
    const std::string_view declared = t == columns.column_data_types.end() ? std::string_view() : t->second;
    auto projection = project_column(dialect, name, kind, declared);
    // project_column decides whether a column is previewed; only its expression is replaced when
    // the reader does part of the cutting.
    if (projection.previewed_kind && cut == PreviewCut::ByReader) {
      projection.expression = preview_pair(name, *projection.previewed_kind).preview;
    }
    if (projection.previewed_kind) {
      out.previewed_at.push_back(at);
      out.previewed.emplace_back(name, *projection.previewed_kind);
    }
    add_item(aliased_projection(dialect, name, projection.expression));
  }
  // Size columns go last, in the order of out.previewed. For id, body, note with the last two
  // previewed, the list ends in __vd_size_0 and __vd_size_1, previewed_at is {1, 2}, and the size
  // of body is found at index 3 + 0.
  for (std::size_t n = 0; n < out.previewed.size(); ++n) {
    const auto& [name, kind] = out.previewed[n];
    add_item(fmt::format("{} AS {}", preview_pair(name, kind).size,
                         dialect.quote_ident(fmt::format("__vd_size_{}", n))));
  }
  // Reached only when no columns were resolved; previewed is then empty too, so no size columns
  // are looked for in the result.
  if (select.empty()) select = "*";

  out.sql = fmt::format("SELECT {} FROM {} {} {} LIMIT {} OFFSET {}", select, dialect.qualify_table(schema, params.table),
                        where, order, window.limit, window.offset);
  return out;
}

// Reads the size cells before removing them, then drops the size columns, so rows and column list
// shrink to the same width n before the rows are built.
types::QueryResult finish_page(DecodedRows decoded, const types::ResolvedColumns& columns,
                               const PreviewedColumns& previewed) {
  types::QueryResult result;
  const std::size_t n = columns.column_names.size();
  const std::size_t m = previewed.size();
  if (decoded.rows.empty() && decoded.columns.empty()) {
    // The decoders give a page without rows no columns: the statement selected these.
    decoded.columns.reserve(n);
    for (const auto& name : columns.column_names) decoded.columns.push_back(types::ColumnMeta{.name = name, .data_type = {}, .column_kind = ColumnKind::Unknown});
  } else if (m > 0 && decoded.columns.size() == n + m) {
    for (std::size_t r = 0; r < decoded.rows.size(); ++r) {
      auto& row = decoded.rows[r];
      // The second bound guards against a row shorter than the column list.
      for (std::size_t j = 0; j < m && n + j < row.size(); ++j) {
        const auto* size = row[n + j].get_if<DbValue::Int>();
        // A NULL size yields no Int and is skipped. The comparison is strict: a size of 4096 means
        // the whole value was returned, 4097 means it was cut.
        if (size && size->value > preview_limit) {
          result.truncated_cells.push_back(types::TruncatedCell{.row = r,
                                                                .column = previewed[j].first,
                                                                .full_size = static_cast<std::uint64_t>(size->value),
                                                                .kind = previewed[j].second});
        }
      }
      if (row.size() > n) row.erase(row.begin() + static_cast<std::ptrdiff_t>(n), row.end());
    }
    decoded.columns.erase(decoded.columns.begin() + static_cast<std::ptrdiff_t>(n), decoded.columns.end());
  }
  bind_result_columns(columns, decoded.columns);
  result.columns = std::move(decoded.columns);
  // Reads result.columns, so the column list has to be bound and moved into place first.
  result.rows = types::ResultRows::from_cells(result.columns, std::move(decoded.rows));
  return result;
}

// Keeps references to both arguments, so the statement and the resolved columns must outlive the
// hook.
PageCut::PageCut(const PageStatement& statement, const types::ResolvedColumns& resolved)
    : statement_(statement), resolved_(resolved), selected_(resolved.column_names.size()) {}

bool PageCut::cuts_stored_text() const {
  return statement_.cut == PreviewCut::ByReader && statement_.engine == DatabaseEngine::Sqlite;
}

// Depends on active_, which columns() sets, so the answer is false until the column list has been
// seen.
bool PageCut::takes_stored_text(std::size_t column) const {
  return active_ && cuts_stored_text() &&
         std::ranges::find(statement_.previewed_at, column) != statement_.previewed_at.end();
}

// Decides once per result whether size columns are present: with 3 selected and 2 previewed, only
// a list of 5 activates the cut. The returned count leaves the size columns out of the written
// row, while `all` itself keeps them.
std::size_t PageCut::columns(std::vector<types::ColumnMeta>& all) {
  active_ = !statement_.previewed.empty() && all.size() == selected_ + statement_.previewed.size();
  bind_result_columns(resolved_, all);
  return active_ ? selected_ : all.size();
}

void PageCut::row(std::size_t index, std::span<DbValue> cells) {
  if (!active_ || cells.size() != selected_ + statement_.previewed.size()) return;
  for (std::size_t j = 0; j < statement_.previewed.size(); ++j) {
    const DbValue& size_cell = cells[selected_ + j];
    // Stays empty when there is neither a size nor a text to count, as for a NULL value; nothing
    // is recorded then.
    std::optional<std::int64_t> full;
    if (const auto* size = size_cell.get_if<DbValue::Int>()) {
      full = size->value;
    } else if (statement_.cut == PreviewCut::ByReader && size_cell.is_null()) {
      // The database sent the value whole: cut and count it as substring and length would.
      if (auto* text = std::get_if<DbValue::Text>(&cells[statement_.previewed_at[j]].value)) {
        // The limit counts characters but resize works in bytes, so the prefix supplies both. A
        // text of 5000 characters is shortened to the bytes of its first 4096, and full becomes
        // 5000.
        const auto limit = static_cast<std::size_t>(preview_limit);
        const text::Utf8Prefix prefix = cuts_stored_text() ? sqlite::stored_text_prefix(text->value, limit)
                                                           : text::utf8_prefix(text->value, limit);
        if (prefix.bytes < text->value.size()) text->value.resize(prefix.bytes);
        full = static_cast<std::int64_t>(prefix.characters);
      }
    }
    // Runs after the cut so that the count above is taken over the stored bytes, which a repair
    // could change. It also covers texts whose size the database supplied.
    if (cuts_stored_text()) {
      // taken as stored, cut here or in the database: made well-formed as the decoder would
      if (auto* text = std::get_if<DbValue::Text>(&cells[statement_.previewed_at[j]].value);
          text && !text::valid_utf8(text->value)) {
        text->value = text::lossy_utf8(text->value);
      }
    }
    if (full && *full > preview_limit) {
      cut_.push_back(types::TruncatedCell{.row = index,
                                          .column = statement_.previewed[j].first,
                                          .full_size = static_cast<std::uint64_t>(*full),
                                          .kind = statement_.previewed[j].second});
    }
  }
}

// If the decoder wrote no text, the cells are still there and finish_page handles them. Otherwise
// the rows are final, and only the column list and the cut cells collected by the hook remain to
// be added.
types::QueryResult finish_written_page(DecodedRows decoded, const types::ResolvedColumns& columns,
                                       const PreviewedColumns& previewed, PageCut&& cut) {
  if (!decoded.written) return finish_page(std::move(decoded), columns, previewed);
  types::QueryResult result;
  const std::size_t n = columns.column_names.size();
  if (!previewed.empty() && decoded.columns.size() == n + previewed.size()) {
    decoded.columns.erase(decoded.columns.begin() + static_cast<std::ptrdiff_t>(n), decoded.columns.end());
  }
  bind_result_columns(columns, decoded.columns);
  result.columns = std::move(decoded.columns);
  result.rows = types::ResultRows::from_written(std::move(*decoded.written));
  result.truncated_cells = std::move(cut).take();
  return result;
}

asio::awaitable<Result<types::QueryResult>> QueryEngine::get_records_with_columns(
    const DatabaseConnection& conn, const types::GetRecordsParams& params, const types::ResolvedColumns& columns,
    StatementClock::time_point started, std::optional<types::RowsLayout> as_text) {
  auto window = types::page_window(params);
  if (!window) co_return std::unexpected(std::move(window.error()));
  const std::string schema = params.schema ? *params.schema : conn.default_schema();

  std::vector<std::string> primary_key;
  // The key matters only as the default order, so a request with its own sort skips the cache. A
  // cache miss is no error: the page is read without an order.
  if (!params.sort || params.sort->empty()) {
    const std::string key = conn.cache_key(schema, params.table);
    if (const auto& cache = conn.schema_cache()) {
      if (auto cached = co_await cache->get_primary_key(key)) primary_key = std::move(*cached);
    }
  }
  // ByReader is chosen only with as_text, the same condition that creates the hook below, because
  // values sent whole need a PageCut to shorten them.
  const PreviewCut cut =
      as_text && conn.engine() != DatabaseEngine::Mysql ? PreviewCut::ByReader : PreviewCut::InDatabase;
  auto statement = build_page_statement(conn.dialect(), schema, params, *window, columns, primary_key, cut);
  if (!statement) co_return std::unexpected(std::move(statement.error()));

  std::optional<PageCut> hook;
  std::optional<types::RowsLayout> layout = as_text;
  if (layout) {
    // The layout carries a plain pointer to this local hook, which in turn refers to *statement;
    // neither may be moved or reset until the read has completed.
    hook.emplace(*statement, columns);
    layout->hook = &*hook;
    layout->expected_rows = static_cast<std::size_t>(window->limit);
  }
  auto reading = conn.read_only_query_with_params(statement->sql, statement->binds, layout);
  Result<DecodedRows> decoded = co_await std::move(reading);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));

  auto result = hook ? finish_written_page(std::move(*decoded), columns, statement->previewed, std::move(*hook))
                     : finish_page(std::move(*decoded), columns, statement->previewed);
  result.sql = std::move(statement->sql);
  // `started` comes from the caller, so time spent before this call, such as resolving columns,
  // can be included.
  result.query_time_ms = elapsed_ms(started);
  co_return result;
}

// The awaitable starts only when awaited and takes its arguments by reference, so conn and params
// must stay alive until it finishes.
asio::awaitable<Result<types::QueryResult>> QueryEngine::get_records(const DatabaseConnection& conn,
                                                                     const types::GetRecordsParams& params,
                                                                     std::optional<types::RowsLayout> as_text) {
  auto op = get_records_impl(conn, params, as_text);
  co_return co_await std::move(op);
}

asio::awaitable<Result<types::QueryResult>> QueryEngine::get_records_impl(const DatabaseConnection& conn,
                                                                          const types::GetRecordsParams& params,
                                                                          std::optional<types::RowsLayout> as_text) {
  const auto started = StatementClock::now();
  // Checked before the columns are resolved so that a bad window costs no lookup;
  // get_records_with_columns checks again because it can be called directly.
  if (auto window = types::page_window(params); !window) co_return std::unexpected(std::move(window.error()));
  const std::string schema = params.schema ? *params.schema : conn.default_schema();
  auto resolve = introspector::SchemaIntrospector::resolve_columns(conn, schema, params.table);
  auto columns = co_await std::move(resolve);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  // Borrows *columns from this coroutine's frame, which stays alive across the await below.
  auto page = get_records_with_columns(conn, params, *columns, started, as_text);
  co_return co_await std::move(page);
}

}  // namespace vellumdock::db::query_engine
