/*
 * Runs statements on whichever engine a connection handle holds, choosing the engine's own
 * function with std::visit. The statement operations share one frame: start the clock, check the
 * text, run it, report to the hooks, return the result. A refused text skips the run but is still
 * reported, and an operation built on another leaves the report to that one. The helpers in the
 * unnamed namespace choose the engine and reshape rows, while the methods keep the frame. Nothing
 * here alters a handle in place; with_tables and with_category return changed copies.
 */
#include "db/connection.hpp"

#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection_ops/password_mask.hpp"
#include "db/mysql/read_only.hpp"
#include "db/mysql/statements.hpp"
#include "db/postgres/read_only.hpp"
#include "db/read_only_check.hpp"
#include "db/postgres/statements.hpp"
#include "db/sqlite/read_only.hpp"
#include "db/sqlite/statements.hpp"

namespace vellumdock::db {

namespace asio = boost::asio;

// The variant's index is taken as the enum value, so DriverConnection and DatabaseEngine must list
// the engines in the same order: index 1 is MysqlConnection and has to be Mysql. Reordering only
// one of them would give a connection the wrong dialect, quoting and default schema.
schema::DatabaseEngine engine_of(const DriverConnection& driver) noexcept {
  return static_cast<schema::DatabaseEngine>(driver.index());
}

std::uint64_t duration_ms(StatementClock::duration elapsed) noexcept {
  // Without this test a negative span would wrap in the unsigned result: -5 ms would become
  // 18446744073709551611.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_ms(StatementClock::time_point started) noexcept { return duration_ms(StatementClock::now() - started); }

DatabaseConnection::DatabaseConnection(DriverConnection driver, std::string connection_id, QueryHooks hooks)
    : driver_(std::move(driver)), connection_id_(std::move(connection_id)), hooks_(std::move(hooks)) {}

// The new list replaces the copy's old one and is not added to it. The category is carried over,
// so this can be chained with with_category in either order.
DatabaseConnection DatabaseConnection::with_tables(std::vector<std::string> tables) const {
  DatabaseConnection copy = *this;
  copy.tables_ = std::move(tables);
  return copy;
}

DatabaseConnection DatabaseConnection::with_category(types::SqlLogCategory category) const {
  DatabaseConnection copy = *this;
  copy.category_ = category;
  return copy;
}

const schema::QueryDialect& DatabaseConnection::dialect() const noexcept { return schema::dialect_for(engine()); }

std::string DatabaseConnection::cache_key(std::string_view schema, std::string_view table) const {
  return dialect().qualify_table(schema, table);
}

// The lambda has to spell out its reference return type. With plain deduction it would return a
// copy of the shared_ptr, and the function would hand out a reference to a temporary. The column
// readers test the pointer for null before they use it.
const std::shared_ptr<schema::SchemaCache>& DatabaseConnection::schema_cache() const noexcept {
  return std::visit([](const auto& engine) -> const std::shared_ptr<schema::SchemaCache>& { return engine.schema_cache; },
                    driver_);
}

std::string_view DatabaseConnection::database_name() const noexcept {
  if (const auto* mysql = std::get_if<MysqlConnection>(&driver_)) return mysql->database;
  return {};
}

std::string DatabaseConnection::default_schema() const {
  switch (engine()) {
    case schema::DatabaseEngine::Postgres: return "public";
    case schema::DatabaseEngine::Mysql: return std::string(database_name());
    // SQLite leaves the switch for the return at the end, which also gives the function a value on
    // every path.
    case schema::DatabaseEngine::Sqlite: break;
  }
  return "main";
}

pool::PoolStatus DatabaseConnection::pool_status() const {
  return std::visit([](const auto& engine) { return engine.pool.status(); }, driver_);
}

// Takes a null error for a success. The hooks run inline, so their time delays the caller's
// answer, but it is not part of the duration, which was measured before the call.
void DatabaseConnection::notify(std::string_view sql, std::uint64_t duration_ms, std::optional<std::int64_t> row_count,
                                const AppError* error) const {
  if (!hooks_ || hooks_->empty()) return;
  // Password literals never reach the activity log, neither in the text nor echoed in an error.
  const auto masked = connection_ops::mask_password_literals(
      sql, engine() == schema::DatabaseEngine::Mysql ? connection_ops::Quoting::Backslash
                                                     : connection_ops::Quoting::Standard);
  // From here sql views the text owned by masked, which therefore has to stay in scope until the
  // last hook has returned. The quoting matters for finding where a literal ends: 'a\'b' is one
  // literal with backslash escapes, while standard SQL closes it at the second quote.
  if (masked) sql = masked->text;
  std::optional<std::string> error_text;
  if (error != nullptr) error_text = masked ? connection_ops::mask_secrets(error->display(), masked->secrets) : error->display();
  QueryEvent event{sql, duration_ms, row_count, std::nullopt, tables_};
  if (error_text) event.error = *error_text;
  for (const auto& hook : *hooks_) hook->on_query(connection_id_, category_, event);
}

// The body starts only when the awaitable is first resumed, so the driver is copied then and not
// at the call. The handle must live until that point, but need not live beyond it.
asio::awaitable<Result<void>> DatabaseConnection::ping() const {
  auto driver = driver_;  // the handle may go while the ping runs
  co_return co_await std::visit([](const auto& engine) { return engine.ping(); }, driver);
}

asio::awaitable<void> DatabaseConnection::close() const {
  // Copied as in ping: closing waits for connections that are lent out, and the copy keeps the
  // pool object in this frame if the handle goes in the meantime.
  auto driver = driver_;
  co_await std::visit([](const auto& engine) { return engine.pool.close(); }, driver);
}

// ---- statement operations

namespace {

using types::DbValue;
using types::NamedRow;
using connection_ops::TxMode;

std::optional<std::int64_t> count_of(const DecodedRows& rows) {
  // With a text layout the rows arrive already written and their number is in written->count;
  // rows.rows is counted only when there is no written form.
  return static_cast<std::int64_t>(rows.written ? rows.written->count : rows.rows.size());
}
// No row is reported as 0 and not as an absent count, so a hook can tell an empty answer from a
// statement that gives no count, such as a failed one.
std::optional<std::int64_t> count_of(const std::optional<DecodedRows>& rows) { return rows ? count_of(*rows) : 0; }
std::optional<std::int64_t> count_of(std::uint64_t affected) { return static_cast<std::int64_t>(affected); }
std::optional<std::int64_t> count_of(const std::vector<std::uint64_t>& affected) {
  // The start value sets the type of the sum: uint64_t{0} keeps it at 64 bits, where a plain 0
  // would add in int. Counts {2, 0, 3} report 5, an empty batch 0.
  return static_cast<std::int64_t>(std::accumulate(affected.begin(), affected.end(), std::uint64_t{0}));
}

// The end of the statement frame: one report, then the result.
template <class T>
void report(const DatabaseConnection& conn, std::string_view sql, StatementClock::time_point started,
            const Result<T>& result) {
  // A failure passes its error and no count, a Result<void> has nothing to count, and the rest go
  // to the count_of overload for their type. The void case needs if constexpr, since
  // count_of(*result) would not compile for it. The result is only read, so the caller can still
  // return it.
  if (!result) {
    conn.notify(sql, elapsed_ms(started), std::nullopt, &result.error());
  } else if constexpr (std::is_void_v<T>) {
    conn.notify(sql, elapsed_ms(started), std::nullopt, nullptr);
  } else {
    conn.notify(sql, elapsed_ms(started), count_of(*result), nullptr);
  }
}

// libpq takes the text as a C string: a NUL would cut what runs short of what was checked.
Result<void> check_text(std::string_view sql) { return read_only::refuse_nul(sql); }

Result<void> check_read_path_on(const DriverConnection& driver, std::string_view sql) {
  // Overload resolution on the engine type picks the check, so a new engine in the variant does
  // not compile until it has a check_read_path of its own.
  return std::visit([&](const auto& engine) { return check_read_path(engine, sql); }, driver);
}

Result<void> check_read_only_tx_on(const DriverConnection& driver, std::string_view sql) {
  return std::visit([&](const auto& engine) { return check_read_only_tx(engine, sql); }, driver);
}

asio::awaitable<Result<DecodedRows>> read_on(const DriverConnection& driver, std::string_view sql,
                                             std::span<const DbValue> params,
                                             std::optional<types::RowsLayout> as_text = std::nullopt) {
  // The lambda is not a coroutine: it returns the engine's awaitable and may be gone when that
  // runs. Its captures refer to this coroutine's parameters, which stay in the frame until the
  // await ends. std::visit needs one return type, so every run_read must return the same awaitable
  // type.
  co_return co_await std::visit([&](const auto& engine) { return run_read(engine, sql, params, as_text); }, driver);
}

// The catalogue readers' statements: fixed texts with bound names. PostgreSQL's and MySQL's run
// alone, without the read-only transaction and the session reset, which such a text has no use
// for; SQLite's read as any read does (a local transaction costs next to nothing).
asio::awaitable<Result<DecodedRows>> catalog_read_on(const DriverConnection& driver, std::string_view sql,
                                                     std::span<const DbValue> params) {
  co_return co_await std::visit(
      [&](const auto& engine) {
        // decay_t strips the const and the reference from the type of engine. Without it neither
        // comparison could match, and all three engines would take the last branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(engine)>, mysql::MysqlConnection>) {
          return mysql::run_catalog_read(engine, sql, params);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(engine)>, postgres::PostgresConnection>) {
          return postgres::run_catalog_read(engine, sql, params);
        } else {
          return run_read(engine, sql, params);
        }
      },
      driver);
}

asio::awaitable<Result<DecodedRows>> fetch_on(const DriverConnection& driver, std::string_view sql,
                                              std::span<const DbValue> params, bool first_only) {
  co_return co_await std::visit(
      [&](const auto& engine) { return run_fetch(engine, sql, params, first_only); }, driver);
}

asio::awaitable<Result<DecodedRows>> transaction_on(const DriverConnection& driver, std::string_view sql,
                                                    std::optional<std::string_view> schema, TxMode mode,
                                                    std::optional<types::RowsLayout> as_text) {
  co_return co_await std::visit(
      [&](const auto& engine) {
        // The two calls differ in their argument lists, so the choice has to be made at compile
        // time; an ordinary if would need both to compile for every engine.
        if constexpr (std::is_same_v<std::decay_t<decltype(engine)>, PostgresConnection>) {
          return run_transaction(engine, sql, schema, mode, as_text);
        } else {
          return run_transaction(engine, sql, mode, as_text);  // the schema is PostgreSQL's only
        }
      },
      driver);
}

// Gives one of three outcomes: an error, a success with an empty optional, or a success with
// exactly one row. Three rows come out as the first alone.
Result<std::optional<DecodedRows>> at_most_one(Result<DecodedRows> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return std::optional<DecodedRows>();
  rows->rows.resize(1);
  return std::optional<DecodedRows>(std::move(*rows));
}

// Takes the result by value so that the cells can be moved into the maps. A caller that still has
// to count the rows must do so before this call.
Result<std::vector<NamedRow>> named(Result<DecodedRows> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  return DatabaseConnection::to_named_rows(std::move(rows->columns), std::move(rows->rows));
}

Result<NamedRow> first_named(Result<std::vector<NamedRow>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  // front() on an empty vector is undefined, so the empty case has to become an error first.
  if (rows->empty()) return std::unexpected(AppError(AppError::InvalidParameter{"Expected at least one row"}));
  return std::move(rows->front());
}

}  // namespace

asio::awaitable<Result<DecodedRows>> DatabaseConnection::read_only_query(std::string_view sql) const {
  // The version with parameters does the check and the report, so this one must not report again.
  co_return co_await read_only_query_with_params(sql, {});
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::read_only_query_with_params(
    std::string_view sql, std::span<const DbValue> params, std::optional<types::RowsLayout> as_text) const {
  const auto started = StatementClock::now();
  // A default Result holds an empty success, so both branches below have to assign it before it is
  // reported.
  Result<DecodedRows> result;
  if (auto allowed = check_read_path_on(driver_, sql); !allowed) {
    result = std::unexpected(std::move(allowed.error()));
  } else {
    result = co_await read_on(driver_, sql, params, as_text);
  }
  // Both paths meet here, so a refused text reaches the hooks with its error just as a failed run
  // does.
  report(*this, sql, started, result);
  co_return result;
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::fetch_all_with_params(std::string_view sql,
                                                                               std::span<const DbValue> params) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else {
    // false asks for all rows; fetch_optional_with_params passes true.
    result = co_await fetch_on(driver_, sql, params, false);
  }
  report(*this, sql, started, result);
  co_return result;
}

asio::awaitable<Result<std::optional<DecodedRows>>> DatabaseConnection::fetch_optional_with_params(
    std::string_view sql, std::span<const DbValue> params) const {
  const auto started = StatementClock::now();
  Result<std::optional<DecodedRows>> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else {
    // Trimming comes before the report, so the hooks get a count of 0 or 1 even if the engine
    // hands back more rows.
    result = at_most_one(co_await fetch_on(driver_, sql, params, true));
  }
  report(*this, sql, started, result);
  co_return result;
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::fetch_all_with_text_array_bind(
    std::string_view sql, std::span<const std::string> texts) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else if (const auto* pg = std::get_if<PostgresConnection>(&driver_)) {
    // one text[] parameter, its literal written straight from the texts
    result = co_await postgres::run_fetch_text_array(*pg, sql, texts);
  } else {
    // Texts {"a", "b"} become two parameters in that order, so the statement needs two
    // placeholders. An empty span binds none here, while PostgreSQL still gets its one array. The
    // vector has to outlive the await, because fetch_on borrows it as a span.
    std::vector<DbValue> params;
    params.reserve(texts.size());
    for (const auto& text : texts) params.emplace_back(DbValue::Text{text});
    result = co_await fetch_on(driver_, sql, params, false);
  }
  report(*this, sql, started, result);
  co_return result;
}

// The engine is kept with the text because the check holds only for that engine's reading of it.
// The text is moved into the object after the check has passed, so a refused one yields the error
// and no object.
Result<StrictReadText> StrictReadText::check(schema::DatabaseEngine engine, std::string text) {
  Result<void> allowed;
  switch (engine) {
    case schema::DatabaseEngine::Postgres: allowed = postgres::validate_read_only_sql(text); break;
    case schema::DatabaseEngine::Mysql: allowed = mysql::validate_read_only_sql(text); break;
    case schema::DatabaseEngine::Sqlite: allowed = sqlite::validate_read_only_sql(text); break;
  }
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return StrictReadText(engine, std::move(text));
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::execute_in_readonly_tx(
    std::string_view sql, std::optional<std::string_view> schema, std::optional<types::RowsLayout> as_text) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  // What the database's read-only transaction cannot stop is refused here, whatever the caller
  // checked.
  if (auto allowed = check_read_only_tx_on(driver_, sql); !allowed) {
    result = std::unexpected(std::move(allowed.error()));
  } else {
    // The mode is what makes this run differ from execute_any, which passes Commit. The schema is
    // handed on for every engine and dropped in transaction_on where it has no use.
    result = co_await transaction_on(driver_, sql, schema, TxMode::ReadOnly, as_text);
  }
  report(*this, sql, started, result);
  co_return result;
}

// In the call below, the string_view selects the overload that checks; passing sql itself would
// call this one again without end. That call also reports, so the branch returns before this
// method starts its own clock. On the matching engine the text goes straight to the transaction.
asio::awaitable<Result<DecodedRows>> DatabaseConnection::execute_in_readonly_tx(
    const StrictReadText& sql, std::optional<std::string_view> schema, std::optional<types::RowsLayout> as_text) const {
  // checked for another engine's reading: checked again here
  if (sql.engine() != engine()) co_return co_await execute_in_readonly_tx(std::string_view(sql.text()), schema, as_text);
  const auto started = StatementClock::now();
  auto result = co_await transaction_on(driver_, sql.text(), schema, TxMode::ReadOnly, as_text);
  report(*this, sql.text(), started, result);
  co_return result;
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::execute_any(std::string_view sql,
                                                                     std::optional<std::string_view> schema,
                                                                     std::optional<types::RowsLayout> as_text) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else {
    // The text has been checked for a NUL only, so a writing statement gets this far, and Commit
    // makes its changes last.
    result = co_await transaction_on(driver_, sql, schema, TxMode::Commit, as_text);
  }
  report(*this, sql, started, result);
  co_return result;
}

std::vector<NamedRow> DatabaseConnection::to_named_rows(std::vector<types::ColumnMeta> columns,
                                                        std::vector<std::vector<DbValue>> rows) {
  std::vector<NamedRow> out;
  out.reserve(rows.size());
  for (auto& cells : rows) {
    // Pairs cells with columns only as far as both go: three columns and a row of two cells give a
    // map of two entries, with no read past the end of the row.
    const std::size_t n = std::min(columns.size(), cells.size());
    NamedRow row;
    row.reserve(n);
    // Names are copied because the next row needs them again; cells are used once and moved.
    // Columns id, id with cells 1, 2 leave id = 2, where a plain insert would keep 1.
    for (std::size_t i = 0; i < n; ++i) row.insert_or_assign(columns[i].name, std::move(cells[i]));
    out.push_back(std::move(row));
  }
  return out;
}

asio::awaitable<Result<std::vector<NamedRow>>> DatabaseConnection::fetch_named(std::string_view sql) const {
  co_return co_await fetch_named_with(sql, {});
}

asio::awaitable<Result<std::vector<NamedRow>>> DatabaseConnection::fetch_named_with(
    std::string_view sql, std::span<const DbValue> params) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (auto allowed = check_read_path_on(driver_, sql); !allowed) {
    result = std::unexpected(std::move(allowed.error()));
  } else {
    result = co_await catalog_read_on(driver_, sql, params);
  }
  // Reported while the rows are still in place, since named() moves them out on the next line and
  // the count is taken from them.
  report(*this, sql, started, result);
  co_return named(std::move(result));
}

asio::awaitable<Result<NamedRow>> DatabaseConnection::fetch_named_one(std::string_view sql) const {
  // An empty answer turns into an error only here, after fetch_named has reported it to the hooks
  // as a success with 0 rows.
  co_return first_named(co_await fetch_named(sql));
}

asio::awaitable<Result<NamedRow>> DatabaseConnection::fetch_named_one_with(std::string_view sql,
                                                                          std::span<const DbValue> params) const {
  co_return first_named(co_await fetch_named_with(sql, params));
}

asio::awaitable<Result<std::optional<NamedRow>>> DatabaseConnection::fetch_named_optional(
    std::string_view sql, std::span<const DbValue> params) const {
  auto row = co_await fetch_optional_with_params(sql, params);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The outer Result says whether the statement ran, the inner optional whether it found a row; no
  // row is a success with an empty optional.
  if (!*row) co_return std::optional<NamedRow>();
  auto rows = to_named_rows(std::move((*row)->columns), std::move((*row)->rows));
  // front() has a row to give, because a set optional from fetch_optional_with_params holds
  // exactly one.
  co_return std::optional<NamedRow>(std::move(rows.front()));
}

asio::awaitable<Result<std::uint64_t>> DatabaseConnection::execute_dml(std::string_view sql,
                                                                       std::span<const DbValue> params) const {
  const auto started = StatementClock::now();
  Result<std::uint64_t> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else {
    // The visit runs on driver_ itself and not on a copy as in ping, so the handle has to stay
    // alive until the statement has ended.
    result = co_await std::visit([&](const auto& engine) { return run_execute(engine, sql, params); }, driver_);
  }
  report(*this, sql, started, result);
  co_return result;
}

asio::awaitable<Result<void>> DatabaseConnection::execute_raw(std::string_view sql) const {
  const auto started = StatementClock::now();
  // The check's outcome is the starting result, so a refused text skips the run and its error goes
  // straight to the report.
  Result<void> result = check_text(sql);
  if (result) {
    auto affected = co_await std::visit([&](const auto& engine) { return run_execute(engine, sql, {}); }, driver_);
    // Only the error is taken over; the number of affected rows is dropped, as a Result<void> has
    // no place for it.
    if (!affected) result = std::unexpected(std::move(affected.error()));
  }
  report(*this, sql, started, result);
  co_return result;
}

asio::awaitable<Result<std::vector<std::uint64_t>>> DatabaseConnection::execute_dml_batch_tx(
    std::span<const DmlStatement> batch) const {
  const auto started = StatementClock::now();
  // The view refers to the first statement's own text, so the batch must stay alive until the
  // report below.
  const std::string_view reported = batch.empty() ? std::string_view("BATCH") : std::string_view(batch.front().sql);
  Result<std::vector<std::uint64_t>> result;
  // Every text is checked before any is sent: a NUL in the third statement means that the first
  // two do not run either. The first refusal ends the loop and is the one reported.
  for (const auto& statement : batch) {
    if (auto text = check_text(statement.sql); !text) {
      result = std::unexpected(std::move(text.error()));
      break;
    }
  }
  // result is still its default success unless a text was refused. An empty batch passes the loop
  // untouched and is handed to the engine like any other.
  if (result) result = co_await std::visit([&](const auto& engine) { return run_batch(engine, batch); }, driver_);
  report(*this, reported, started, result);
  co_return result;
}

asio::awaitable<Result<DecodedRows>> DatabaseConnection::execute_dml_returning(std::string_view sql,
                                                                               std::span<const DbValue> params) const {
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (auto text = check_text(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else {
    // PostgreSQL has a function of its own for this; the other engines treat the statement as an
    // ordinary fetch of all rows, the same call that fetch_all_with_params makes.
    result = co_await std::visit(
        [&](const auto& engine) {
          if constexpr (std::is_same_v<std::decay_t<decltype(engine)>, PostgresConnection>) {
            return postgres::run_returning(engine, sql, params);
          } else {
            return run_fetch(engine, sql, params, false);
          }
        },
        driver_);
  }
  report(*this, sql, started, result);
  co_return result;
}

}  // namespace vellumdock::db
