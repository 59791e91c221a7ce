#include "db/postgres/statements.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "db/connection_ops/engine_run.hpp"
#include "db/postgres/bind.hpp"
#include "db/postgres/decode_rows.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/postgres/reactor.hpp"
#include "db/postgres/read_check.hpp"
#include "db/schema/traits.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::postgres {

namespace asio = boost::asio;
using connection_ops::TxMode;
using types::DbError;
using types::DbFailure;
using types::DbValue;

namespace {

using Outcome = std::expected<PgResult, DbError>;

bool accepted(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY ||
         status == PGRES_SINGLE_TUPLE;
}

Outcome refused(PgConn& conn, PgResult result) {
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    // The connection is left mid-copy; the pool's reset finds it busy and closes it.
    return std::unexpected(DbError::of(DbFailure::Other, "COPY to or from the client is not supported"));
  }
  return std::unexpected(conn.error_of(result.get()));
}

// The server could not infer a parameter's type (`$1 IS NULL`).
bool indeterminate(const pg_result* result) {
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return sqlstate != nullptr && std::strcmp(sqlstate, "42P18") == 0;
}

// The declared types to send again with after `failed`, when that is safe: the refusal came at
// parsing, and no transaction was open (which the error would have aborted).
std::optional<std::vector<std::uint32_t>> retry_types(const PgParams* args, bool indeterminate_refusal, bool was_idle) {
  if (args == nullptr || !was_idle || !args->has_unspecified() || !indeterminate_refusal) return std::nullopt;
  return args->types_as_text();
}

// One statement through the extended protocol: a second statement in the text is refused by the
// server ("cannot insert multiple commands into a prepared statement").
Outcome exec_params(PgConn& conn, const std::string& sql, const PgParams* args) {
  std::vector<const char*> values;
  if (args != nullptr) values = args->value_pointers();
  const bool was_idle = PQtransactionStatus(conn.raw()) == PQTRANS_IDLE;
  const auto run = [&](const std::uint32_t* types) {
    return PgResult(PQexecParams(conn.raw(), sql.c_str(), args ? args->count() : 0, types, values.data(), nullptr,
                                 nullptr, 0));
  };
  PgResult result = run(args ? args->types.data() : nullptr);
  if (result && accepted(PQresultStatus(result.get()))) return result;
  if (auto types = retry_types(args, indeterminate(result.get()), was_idle)) {
    result = run(types->data());
    if (result && accepted(PQresultStatus(result.get()))) return result;
  }
  return refused(conn, std::move(result));
}

// The same, keeping only the first row (single-row mode); every later row is read and dropped so
// that the statement runs to its end and the connection is idle again.
Outcome exec_first_row_typed(PgConn& conn, const std::string& sql, const PgParams& args, const std::uint32_t* types,
                             bool* indeterminate_refusal) {
  const auto values = args.value_pointers();
  if (PQsendQueryParams(conn.raw(), sql.c_str(), args.count(), types, values.data(), nullptr, nullptr, 0) == 0) {
    return std::unexpected(conn.error_of(nullptr));
  }
  PQsetSingleRowMode(conn.raw());
  PgResult first;
  std::optional<Outcome> failure;
  while (PgResult next{PQgetResult(conn.raw())}) {
    if (failure) continue;
    if (accepted(PQresultStatus(next.get()))) {
      if (!first) first = std::move(next);
    } else {
      if (indeterminate_refusal != nullptr) *indeterminate_refusal = indeterminate(next.get());
      failure = refused(conn, std::move(next));
    }
  }
  if (failure) return std::move(*failure);
  if (!first) return std::unexpected(conn.error_of(nullptr));
  return first;
}

Outcome exec_first_row(PgConn& conn, const std::string& sql, const PgParams& args) {
  const bool was_idle = PQtransactionStatus(conn.raw()) == PQTRANS_IDLE;
  bool refusal = false;
  auto outcome = exec_first_row_typed(conn, sql, args, args.types.data(), &refusal);
  if (outcome) return outcome;
  auto types = retry_types(&args, refusal, was_idle);
  if (!types) return outcome;
  return exec_first_row_typed(conn, sql, args, types->data(), nullptr);
}

std::uint64_t rows_affected(const pg_result* result) {
  const char* text = PQcmdTuples(const_cast<pg_result*>(result));
  std::uint64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

// Runs on the lease that ran the statement: type names of other than built-in types are looked
// up on this connection.
DecodedRows decode(PgConn& conn, PgTypeCache* cache, const pg_result* result,
                   std::optional<types::RowsLayout> as_text = std::nullopt) {
  if (PQntuples(result) == 0) return {};
  PgTypeCache local;
  auto& types = cache ? *cache : local;
  auto names = types.column_type_names(result, catalogue_lookup(conn.raw()));
  return extract_rows(result, names, types.column_delimiters(result), as_text);
}

AppError db_error(DbError error) { return AppError(std::move(error)); }

// Rows of the query being answered, written as text for `layout` as they arrive (the caller has
// set single-row mode), so that no result holds every row. A column type the cache does not know
// yet needs a catalogue look-up, which cannot run while rows arrive: such rows are held and
// written by finish_text_rows once the connection is free again.
struct TextRows {
  std::optional<RowsText> rows;
  std::vector<PgResult> held;
  std::optional<DbError> failure;
};

// A Lookup that looks nothing up and notes that a type was missing from the cache.
PgTypeCache::Lookup missing_noted(bool& missing) {
  return [&missing](std::span<const std::uint32_t>) {
    missing = true;
    return Result<std::vector<PgTypeCache::TypeRow>>(std::vector<PgTypeCache::TypeRow>{});
  };
}

// One result of the query being answered.
void take_text_rows(PgConn& conn, PgTypeCache& types, types::RowsLayout layout, TextRows& out, PgResult next) {
  if (out.failure) return;
  const auto status = PQresultStatus(next.get());
  if (status == PGRES_PIPELINE_ABORTED) return;
  if (!accepted(status)) {
    out.failure = refused(conn, std::move(next)).error();
    return;
  }
  // In single-row mode the closing result has no rows; without it, one result has them all.
  if (PQntuples(next.get()) == 0) return;
  if (out.rows) {
    out.rows->append(next.get());
    return;
  }
  if (out.held.empty()) {
    bool missing = false;
    const auto names = types.column_type_names(next.get(), missing_noted(missing));
    if (!missing) {
      out.rows.emplace(next.get(), names, types.column_delimiters(next.get()), layout);
      out.rows->append(next.get());
      return;
    }
  }
  out.held.push_back(std::move(next));
}

// Reads the current query's results up to its closing null.
void read_text_rows(PgConn& conn, PgTypeCache& types, types::RowsLayout layout, TextRows& out) {
  while (PgResult next{PQgetResult(conn.raw())}) take_text_rows(conn, types, layout, out, std::move(next));
}

// The same on the reactor, letting other work run now and then while a long result streams in.
asio::awaitable<void> read_text_rows_async(PgConn& conn, PgTypeCache& types, types::RowsLayout layout,
                                           TextRows& out) {
  constexpr std::size_t rows_between_turns = 1024;
  for (std::size_t n = 1;; ++n) {
    PgResult next = co_await next_result(conn);
    if (!next) co_return;
    take_text_rows(conn, types, layout, out, std::move(next));
    if (n % rows_between_turns == 0) co_await runtime::yield_now();
  }
}

// The text of rows read by read_text_rows; looks up the types of held rows on `conn`.
Result<DecodedRows> finish_text_rows(PgConn& conn, PgTypeCache& types, types::RowsLayout layout, TextRows&& read) {
  if (read.failure) return std::unexpected(db_error(std::move(*read.failure)));
  if (read.rows) return std::move(*read.rows).finish();
  if (read.held.empty()) return DecodedRows{};
  const auto names = types.column_type_names(read.held.front().get(), catalogue_lookup(conn.raw()));
  RowsText late(read.held.front().get(), names, types.column_delimiters(read.held.front().get()), layout,
                read.held.size());
  for (auto& row : read.held) {
    late.append(row.get());
    row = PgResult();
  }
  return std::move(late).finish();
}

// One statement without parameters, its rows written as text for `layout` as they arrive.
Result<DecodedRows> exec_as_text(PgConn& conn, PgTypeCache* cache, const std::string& sql, types::RowsLayout layout) {
  pg_conn* c = conn.raw();
  if (PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    return std::unexpected(db_error(conn.error_of(nullptr)));
  }
  PQsetSingleRowMode(c);
  PgTypeCache local;
  auto& types = cache ? *cache : local;
  TextRows read;
  read_text_rows(conn, types, layout, read);
  return finish_text_rows(conn, types, layout, std::move(read));
}

std::expected<void, DbError> exec_fixed(PgConn& conn, const char* sql) {
  auto result = conn.exec(sql);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<void> to_result(std::expected<void, DbError> done) {
  if (!done) return std::unexpected(db_error(std::move(done.error())));
  return {};
}

void rollback_quietly(PgConn& conn) {
  if (PQtransactionStatus(conn.raw()) != PQTRANS_IDLE) (void)conn.exec("ROLLBACK");
}

// BEGIN READ ONLY, the search path of `search_path` when given (a SET LOCAL text of our own),
// the statement alone, ROLLBACK, then what a rollback keeps let go (session advisory locks,
// prepared statements), each its own message in one pipeline: one round trip. Succeeds only when
// every step did and the session is idle again, so that nothing of the statement is left behind.
// With `check`, the transaction begins read-write for the check's temporary view, the check
// runs and the transaction turns read-only before the statement; a refusal of the check ends
// the pipeline before the statement and is the answer.
// With `text`, the statement's rows are written as text as they arrive instead (single-row
// mode, which a pipeline allows per query) and the Outcome holds no result. A statement that
// `calls_nothing` (read_check_steps found no call in it) can take no lock and prepare nothing:
// its ROLLBACK is the end.
struct PipelinedText {
  PgTypeCache& cache;
  types::RowsLayout layout;
  TextRows& rows;
};
struct PipelinedCheck {
  const ReadCheckSteps& steps;
  std::optional<types::AppError> refusal;  // set when the check refused the statement
};
asio::awaitable<Outcome> read_pipelined(PgConn& conn, const std::string& sql, const PgParams& args,
                                        const std::string* search_path, const PipelinedText* text,
                                        PipelinedCheck* check, bool calls_nothing) {
  pg_conn* c = conn.raw();
  if (PQenterPipelineMode(c) == 0) co_return std::unexpected(conn.error_of(nullptr));
  const auto values = args.value_pointers();
  const auto fixed = [c](const char* text) { return PQsendQueryParams(c, text, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0; };
  // The steps before the statement, in order; the check's view and check steps among them.
  int steps_before = 0;
  int view_step = -1;
  int check_step = -1;
  const auto before = [&](const char* text, int* step = nullptr) {
    if (step != nullptr) *step = steps_before;
    ++steps_before;
    return fixed(text);
  };
  bool sent = before(check ? "BEGIN" : "BEGIN READ ONLY") && (search_path == nullptr || before(search_path->c_str()));
  if (check) {
    sent = sent && before(check->steps.view.c_str(), &view_step) && before(check->steps.check.c_str(), &check_step) &&
           before(check->steps.drop.c_str()) && before("SET TRANSACTION READ ONLY");
  }
  sent = sent &&
         PQsendQueryParams(c, sql.c_str(), args.count(), args.types.data(), values.data(), nullptr, nullptr, 0) != 0 &&
         fixed("ROLLBACK") &&
         (calls_nothing || (fixed("SELECT pg_advisory_unlock_all()") && fixed("DEALLOCATE ALL"))) &&
         PQpipelineSync(c) != 0;
  if (!sent) {
    auto error = conn.error_of(nullptr);
    // Whatever was queued is read off so that the connection can leave pipeline mode; if it
    // cannot, the pool's reset finds it unusable and closes it.
    (void)co_await read_off(conn);
    co_return std::unexpected(std::move(error));
  }
  if (!co_await flush_out(conn)) co_return std::unexpected(conn.error_of(nullptr));
  // Each statement answered by its results and a null, then the sync point.
  const int statement_step = steps_before;
  std::optional<Outcome> statement;
  std::optional<types::DbError> failure;
  const int steps = statement_step + (calls_nothing ? 2 : 4);
  for (int step = 0; step < steps; ++step) {
    PgResult kept;
    if (step == statement_step && text != nullptr) {
      // single-row mode is set between the previous query's closing null and this query's first result
      PQsetSingleRowMode(c);
      co_await read_text_rows_async(conn, text->cache, text->layout, text->rows);
      if (text->rows.failure && !failure) failure = *text->rows.failure;
      if (PQstatus(c) != CONNECTION_OK) {
        if (!failure) failure = conn.error_of(nullptr);
        break;
      }
      if (!failure) statement = Outcome(PgResult());
      continue;
    }
    while (true) {
      PgResult r = co_await next_result(conn);
      if (!r) break;
      const auto status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_ABORTED) continue;
      if (!accepted(status)) {
        if (!failure) {
          failure = refused(conn, std::move(r)).error();
          if (step == view_step || step == check_step) check->refusal = read_check_refusal(*failure);
        }
        continue;
      }
      if (step == statement_step) kept = std::move(r);
    }
    if (PQstatus(c) != CONNECTION_OK) {
      if (!failure) failure = conn.error_of(nullptr);
      break;
    }
    if (step == statement_step && !failure) statement = Outcome(std::move(kept));
  }
  if (PQstatus(c) == CONNECTION_OK) {
    PgResult sync = co_await next_result(conn);
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      if (!failure) failure = types::DbError::of(DbFailure::Protocol, "the read ended out of step with the server");
    }
    if (PQexitPipelineMode(c) == 0 && !failure) failure = conn.error_of(nullptr);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!statement || PQtransactionStatus(c) != PQTRANS_IDLE) {
    co_return std::unexpected(types::DbError::of(DbFailure::Protocol, "the read ended out of step with the server"));
  }
  co_return std::move(*statement);
}

// COMMIT of a transaction that the server had already failed answers "ROLLBACK", not an error.
std::expected<void, DbError> commit(PgConn& conn) {
  auto result = conn.exec("COMMIT");
  if (!result) return std::unexpected(std::move(result.error()));
  if (std::strcmp(PQcmdStatus(result->get()), "COMMIT") != 0) {
    return std::unexpected(DbError::of(DbFailure::Other, "the transaction was rolled back by the server"));
  }
  return {};
}

// Results of at most this many cells whose types the cache knows are decoded where they were
// read; larger ones (and those that need a catalogue look-up) in the pool's lane.
constexpr long inline_decode_cells = 2048;

// The rows of a read's result, decoded on the reactor when that is quick, else in the lane.
asio::awaitable<Result<DecodedRows>> decode_read(ReactorCall& call, std::shared_ptr<PgTypeCache> types,
                                                 PgResult result) {
  const pg_result* r = result.get();
  if (PQntuples(r) == 0) co_return DecodedRows{};
  if (static_cast<long>(PQntuples(r)) * PQnfields(r) <= inline_decode_cells) {
    bool missing = false;
    const auto names = types->column_type_names(r, missing_noted(missing));
    if (!missing) co_return extract_rows(r, names, types->column_delimiters(r));
  }
  auto op = call.in_lane([types, result = std::move(result)](PgConn& conn) -> Result<DecodedRows> {
    return decode(conn, types.get(), result.get());
  });
  co_return co_await std::move(op);
}

// The text of rows read as they arrived; held rows wait for a look-up of their types in the lane.
asio::awaitable<Result<DecodedRows>> finish_read_text(ReactorCall& call, std::shared_ptr<PgTypeCache> types,
                                                      types::RowsLayout layout, TextRows& rows) {
  if (rows.failure || rows.rows || rows.held.empty()) {
    co_return finish_text_rows(call.conn(), *types, layout, std::move(rows));
  }
  auto op = call.in_lane([types, layout, held = std::move(rows.held)](PgConn& conn) mutable {
    TextRows late;
    late.held = std::move(held);
    return finish_text_rows(conn, *types, layout, std::move(late));
  });
  co_return co_await std::move(op);
}

// A pipelined read and its rows, decoded or written as text; a read that succeeded leaves the
// session clean, so the pool's reset is skipped.
asio::awaitable<Result<DecodedRows>> read_rows_in_one_trip(ReactorCall& call, const std::string& sql,
                                                           const PgParams& args, const std::string* search_path,
                                                           std::shared_ptr<PgTypeCache> type_cache,
                                                           std::optional<types::RowsLayout> as_text,
                                                           const ReadCheckSteps* check_steps, bool calls_nothing) {
  PgConn& conn = call.conn();
  if (!type_cache) type_cache = std::make_shared<PgTypeCache>();
  TextRows text_rows;
  const std::optional<PipelinedText> text =
      as_text ? std::optional<PipelinedText>(PipelinedText{*type_cache, *as_text, text_rows}) : std::nullopt;
  std::optional<PipelinedCheck> check;
  if (check_steps) {
    check.emplace(PipelinedCheck{*check_steps, std::nullopt});
    // the check function, once per session: its plan is kept until the session reset drops it
    if (!conn.has_read_check()) {
      auto creating = conn.exec_async(read_check_function().c_str());
      auto created = co_await std::move(creating);
      if (!created) {
        if (PQtransactionStatus(conn.raw()) != PQTRANS_IDLE) {
          auto rolling_back = conn.exec_async("ROLLBACK");
          (void)co_await std::move(rolling_back);
        }
        conn.clear_session_clean();
        if (auto refusal = read_check_refusal(created.error())) co_return std::unexpected(std::move(*refusal));
        co_return std::unexpected(db_error(std::move(created.error())));
      }
      conn.set_read_check(true);
    }
  }
  auto reading =
      read_pipelined(conn, sql, args, search_path, text ? &*text : nullptr, check ? &*check : nullptr, calls_nothing);
  auto result = co_await std::move(reading);
  if (!result) {
    // Its transaction (left failed) and whatever the statement took before failing end with the
    // pool's reset, rollback included, in one round trip, before the answer leaves.
    if (check && !check->refusal) conn.set_read_check(false);  // made again next time, should it be gone
    if (check && check->refusal) co_return std::unexpected(std::move(*check->refusal));
    co_return std::unexpected(db_error(std::move(result.error())));
  }
  auto finishing = as_text ? finish_read_text(call, type_cache, *as_text, text_rows)
                           : decode_read(call, type_cache, std::move(*result));
  auto rows = co_await std::move(finishing);
  conn.mark_clean_if_reset();
  co_return rows;
}

// The read-only transaction of run_transaction in one pipelined round trip, the server's check
// of what the statement calls included.
asio::awaitable<Result<DecodedRows>> read_in_one_trip(ReactorCall& call, const std::string& sql,
                                                      const std::optional<std::string>& schema,
                                                      std::shared_ptr<PgTypeCache> type_cache,
                                                      std::optional<types::RowsLayout> as_text) {
  std::optional<std::string> path;
  if (schema) {
    if (auto valid = types::validate_identifier(*schema); !valid) co_return std::unexpected(std::move(valid.error()));
    path = schema::dialect_for(schema::DatabaseEngine::Postgres).set_search_path_sql(*schema);
  }
  // What the statement calls, as the server resolves it, is checked in the same pipeline.
  const auto check = read_check_steps(sql);
  if (!check) co_return std::unexpected(check.error());
  const PgParams no_params;
  auto reading = read_rows_in_one_trip(call, sql, no_params, path ? &*path : nullptr, std::move(type_cache), as_text,
                                       *check ? &**check : nullptr, !*check);
  co_return co_await std::move(reading);
}

struct Steps {
  static Result<void> begin(PgConn& conn) { return to_result(exec_fixed(conn, "BEGIN")); }
  static Result<void> commit(PgConn& conn) { return to_result(postgres::commit(conn)); }
  static void rollback(PgConn& conn) { rollback_quietly(conn); }
  static Result<std::uint64_t> affect(PgConn& conn, const std::string& sql, PgParams& args) {
    auto result = exec_params(conn, sql, &args);
    if (!result) return std::unexpected(db_error(std::move(result.error())));
    return rows_affected(result->get());
  }
};

}  // namespace

namespace {

// The statement with its bound arguments, every row decoded (or the first only).
auto fetch_bound(bool first_only, std::shared_ptr<PgTypeCache> type_cache) {
  return [first_only, type_cache = std::move(type_cache)](PgConn& conn, const std::string& text,
                                                          PgParams& args) -> Result<DecodedRows> {
    auto result = first_only ? exec_first_row(conn, text, args) : exec_params(conn, text, &args);
    if (!result) return std::unexpected(db_error(std::move(result.error())));
    return decode(conn, type_cache.get(), result->get());
  };
}

}  // namespace

asio::awaitable<Result<DecodedRows>> run_fetch(const PostgresConnection& pg, std::string_view sql,
                                               std::span<const DbValue> params, bool first_only) {
  return connection_ops::run_bound_on<DecodedRows>(pg.pool, sql, bind_params(params), fetch_bound(first_only, pg.types));
}

asio::awaitable<Result<DecodedRows>> run_fetch_text_array(const PostgresConnection& pg, std::string_view sql,
                                                          std::span<const std::string> texts) {
  return connection_ops::run_bound_on<DecodedRows>(pg.pool, sql, bind_text_array(texts), fetch_bound(false, pg.types));
}

asio::awaitable<Result<DecodedRows>> run_read(const PostgresConnection& pg, std::string_view sql,
                                              std::span<const DbValue> params, std::optional<types::RowsLayout> as_text) {
  auto args = bind_params(params);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto work = [text = std::string(sql), args = std::move(*args), type_cache = pg.types, as_text](ReactorCall& call) {
    return read_rows_in_one_trip(call, text, args, nullptr, type_cache, as_text, nullptr, false);
  };
  auto op = on_reactor<DecodedRows>(pg.pool, std::move(work));
  co_return co_await std::move(op);
}

namespace {

// A catalogue read: the statement alone; a read that leaves the session idle marks it clean, a
// failed one leaves it to the pool's reset.
Result<DecodedRows> catalog_read_bound(PgConn& conn, PgTypeCache* types, const std::string& text, PgParams& args,
                                       bool first_only) {
  auto result = first_only ? exec_first_row(conn, text, args) : exec_params(conn, text, &args);
  if (!result) {
    conn.clear_session_clean();
    return std::unexpected(db_error(std::move(result.error())));
  }
  auto rows = decode(conn, types, result->get());
  conn.mark_clean_if_reset();
  return rows;
}

Result<DecodedRows> catalog_read_params(PgConn& conn, PgTypeCache* types, std::string_view sql,
                                        std::span<const DbValue> params, bool first_only) {
  auto args = bind_params(params);
  if (!args) return std::unexpected(std::move(args.error()));
  return catalog_read_bound(conn, types, std::string(sql), *args, first_only);
}

}  // namespace

asio::awaitable<Result<DecodedRows>> run_catalog_read(const PostgresConnection& pg, std::string_view sql,
                                                      std::span<const DbValue> params) {
  return connection_ops::run_bound_on<DecodedRows>(
      pg.pool, sql, bind_params(params),
      [type_cache = pg.types](PgConn& conn, const std::string& text, PgParams& args) -> Result<DecodedRows> {
        return catalog_read_bound(conn, type_cache.get(), text, args, false);
      });
}

Result<DecodedRows> catalog_read_on(PgConn& conn, PgTypeCache* types, std::string_view sql,
                                    std::span<const DbValue> params) {
  return catalog_read_params(conn, types, sql, params, false);
}

Result<DecodedRows> catalog_first_row_on(PgConn& conn, PgTypeCache* types, std::string_view sql,
                                         std::span<const DbValue> params) {
  return catalog_read_params(conn, types, sql, params, true);
}

asio::awaitable<Result<DecodedRows>> run_returning(const PostgresConnection& pg, std::string_view sql,
                                                   std::span<const DbValue> params) {
  auto rows = co_await run_fetch(pg, sql, params, true);
  if (rows && rows->rows.empty()) co_return std::unexpected(db_error(pool::no_rows_error()));
  co_return rows;
}

asio::awaitable<Result<DecodedRows>> run_transaction(const PostgresConnection& pg, std::string_view sql,
                                                     std::optional<std::string_view> schema, TxMode mode,
                                                     std::optional<types::RowsLayout> as_text) {
  if (mode == TxMode::ReadOnly) {
    auto read = [sql = std::string(sql), schema = schema ? std::optional<std::string>(*schema) : std::nullopt,
                 type_cache = pg.types, as_text](ReactorCall& call) {
      return read_in_one_trip(call, sql, schema, type_cache, as_text);
    };
    auto op = on_reactor<DecodedRows>(pg.pool, std::move(read));
    co_return co_await std::move(op);
  }
  connection_ops::AbandonFlag abandon;
  auto work = [sql = std::string(sql), schema = schema ? std::optional<std::string>(*schema) : std::nullopt, mode,
               as_text, type_cache = pg.types, abandoned = abandon.watcher()](PgConn& conn) -> Result<DecodedRows> {
    const auto fail = [&](AppError error) -> Result<DecodedRows> {
      rollback_quietly(conn);
      return std::unexpected(std::move(error));
    };
    if (auto begun = exec_fixed(conn, "BEGIN"); !begun) return fail(db_error(std::move(begun.error())));
    if (schema) {
      if (auto valid = types::validate_identifier(*schema); !valid) return fail(std::move(valid.error()));
      if (auto path = schema::dialect_for(schema::DatabaseEngine::Postgres).set_search_path_sql(*schema)) {
        if (auto set = exec_params(conn, *path, nullptr); !set) return fail(db_error(std::move(set.error())));
      }
    }
    // A write commits unless the caller is gone.
    const auto end = [&]() -> std::optional<AppError> {
      if (abandoned->load()) return connection_ops::abandoned_error();
      if (auto done = commit(conn); !done) return db_error(std::move(done.error()));
      return std::nullopt;
    };
    if (as_text) {
      auto rows = exec_as_text(conn, type_cache.get(), sql, *as_text);
      if (!rows) return fail(std::move(rows.error()));
      if (auto failed = end()) return fail(std::move(*failed));
      return rows;
    }
    auto result = exec_params(conn, sql, nullptr);
    if (!result) return fail(db_error(std::move(result.error())));
    if (auto failed = end()) return fail(std::move(*failed));
    return decode(conn, type_cache.get(), result->get());
  };
  auto op = connection_ops::on_pool<DecodedRows>(pg.pool, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::uint64_t>> run_execute(const PostgresConnection& pg, std::string_view sql,
                                                   std::span<const DbValue> params) {
  return connection_ops::run_bound_on<std::uint64_t>(
      pg.pool, sql, bind_params(params),
      [](PgConn& conn, const std::string& text, PgParams& args) { return Steps::affect(conn, text, args); });
}

asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const PostgresConnection& pg,
                                                              std::span<const DmlStatement> batch) {
  return connection_ops::run_batch_on<Steps, PgParams>(pg.pool, batch,
                                                       [](const auto& params) { return bind_params(params); });
}

const sql::LexerRules& session_lexer_rules(PgConn& conn) {
  const char* standard = PQparameterStatus(conn.raw(), "standard_conforming_strings");
  return lexer_rules_for(standard == nullptr || std::strcmp(standard, "off") != 0);
}

Result<void> set_session_search_path(PgConn& conn, std::string_view schema) {
  if (auto valid = types::validate_identifier(schema); !valid) return valid;
  const auto& dialect = schema::dialect_for(schema::DatabaseEngine::Postgres);
  const std::string sql = "SET search_path TO " + dialect.quote_ident(schema) + ", public";
  if (auto set = exec_params(conn, sql, nullptr); !set) return std::unexpected(db_error(std::move(set.error())));
  return {};
}

Result<DecodedRows> run_script_statement(PgConn& conn, const std::string& sql, PgTypeCache* types,
                                         std::optional<types::RowsLayout> as_text) {
  if (as_text) return exec_as_text(conn, types, sql, *as_text);
  auto result = exec_params(conn, sql, nullptr);
  if (!result) return std::unexpected(db_error(std::move(result.error())));
  return decode(conn, types, result->get());
}

}  // namespace vellumdock::db::postgres
