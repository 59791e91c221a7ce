#include "db/postgres/connect.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "db/postgres/decode_rows.hpp"
#include "db/types/connection.hpp"
#include "logging.hpp"
#include "text/unicode.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace vellumdock::db::postgres {

namespace asio = boost::asio;
using types::DbError;
using types::DbFailure;

void PgResultFree::operator()(pg_result* result) const noexcept { PQclear(result); }

namespace {

const logging::Logger log("vellumdock_lib::db::postgres");

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Server notices ("table does not exist, skipping") go to the log, filtered like every other
// record, rather than raw to standard error.
void log_notice(void*, const char* message) {
  log.debug("server notice", {{"message", std::string(trim_end(message ? message : ""))}});
}

// The server's own message inside libpq's text ("FATAL:  terminating connection ...\nserver
// closed the connection unexpectedly\n..."): the rest of the line that carries a severity.
std::optional<std::string_view> server_line(std::string_view message) {
  for (std::string_view severity : {"FATAL:  ", "PANIC:  ", "ERROR:  "}) {
    for (auto at = message.find(severity); at != std::string_view::npos; at = message.find(severity, at + 1)) {
      // At a line's start, or after libpq's "connection to server at ... failed: ".
      if (at != 0 && message[at - 1] != '\n' && !message.substr(0, at).ends_with(": ")) continue;
      auto line = message.substr(at + severity.size());
      return line.substr(0, line.find('\n'));
    }
  }
  return std::nullopt;
}

// libpq's text of a failure without a server message, as a toolkit error: its several lines
// stay in the display and debug forms; a person reads the first.
DbError client_failure(DbFailure failure, std::string message) {
  std::string shown(std::string_view(message).substr(0, message.find('\n')));
  auto error = DbError::of(failure, std::move(message));
  if (shown != error.text) error.server_message = std::move(shown);
  return error;
}

// libpq's text for a connection that could not be made (a first open or a pool's reopen alike),
// as a toolkit error; whether another attempt may succeed (nothing listening yet, a server still
// starting or full).
std::pair<DbError, bool> connect_failure(std::string_view message) {
  message = trim_end(message);
  if (auto line = server_line(message)) {
    const auto server = *line;
    constexpr std::array<std::string_view, 4> passing = {
        "the database system is starting up", "the database system is in recovery mode",
        "sorry, too many clients already", "remaining connection slots are reserved"};
    const bool retry = std::ranges::any_of(passing, [&](std::string_view p) { return server.starts_with(p); });
    return {DbError::server(std::string(server)), retry};
  }
  const auto has = [&](std::string_view word) { return message.find(word) != std::string_view::npos; };
  if (has("SSL") || has("certificate")) return {client_failure(DbFailure::Tls, std::string(message)), false};
  const bool retry = has("Connection refused") || has("timeout expired");
  return {client_failure(DbFailure::Io, std::string(message)), retry};
}

constexpr std::array<std::string_view, 6> ssl_modes = {"disable", "allow", "prefer", "require", "verify-ca",
                                                       "verify-full"};

// Keyword/value connect options; never shown or logged (they hold the password).
struct PgSettings {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  void add(std::string key, std::string value) {
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  }
};

std::expected<std::shared_ptr<PgConn>, pool::PoolError> open_one(const PgSettings& settings) {
  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < settings.keys.size(); ++i) {
    keys.push_back(settings.keys[i].c_str());
    values.push_back(settings.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: no value is ever read as a URL or a connection string.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return std::unexpected(pool::connect_error(DbError::of(DbFailure::Other, "out of memory"), false));
  if (PQstatus(conn) != CONNECTION_OK) {
    auto [error, retry] = connect_failure(PQerrorMessage(conn));
    PQfinish(conn);
    return std::unexpected(pool::connect_error(std::move(error), retry));
  }
  PQsetNoticeProcessor(conn, &log_notice, nullptr);
  return std::make_shared<PgConn>(conn);
}

class PgConnector final : public pool::Connector {
 public:
  explicit PgConnector(PgSettings settings) : settings_(std::make_shared<const PgSettings>(std::move(settings))) {}

  asio::awaitable<pool::PoolResult<std::shared_ptr<pool::PooledConnection>>> connect() override {
    auto open = [settings = settings_] { return open_one(*settings); };
    auto opening = runtime::run_blocking(lane(), std::move(open));
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return std::move(*conn);
  }

 private:
  std::shared_ptr<const PgSettings> settings_;  // shared with connects still running after a time-out
};

Result<PgSettings> settings_for(const types::ConnectParams& params, const pool::PoolOptions& options) {
  std::string ssl_mode = params.sslMode.value_or("prefer");
  const auto known = std::ranges::find_if(ssl_modes, [&](std::string_view m) { return text::equals_ascii_ci(m, ssl_mode); });
  if (known == ssl_modes.end()) {
    return std::unexpected(AppError(DbError::of(
        DbFailure::Configuration, "error with configuration: unknown value \"" + ssl_mode + "\" for `ssl_mode`")));
  }
  PgSettings s;
  s.add("host", params.host);
  s.add("port", std::to_string(params.port));
  s.add("dbname", params.database);
  s.add("user", params.user);
  if (!params.password.empty()) s.add("password", params.password);
  s.add("sslmode", std::string(*known));
  // Verifying modes check against the system's trusted roots unless the user named a root file.
  if (known->starts_with("verify") && std::getenv("PGSSLROOTCERT") == nullptr) {
    s.add("sslrootcert", pool::trusted_roots_file());
  }
  s.add("connect_timeout", std::to_string(pool::connect_timeout_seconds(options)));
  s.add("options", "-c default_transaction_read_only=off " + std::string(session_options));
  s.add("client_encoding", "UTF8");
  return s;
}

}  // namespace

// ---- the pooled connection

PgConn::PgConn(pg_conn* conn) : conn_(conn), cancel_(PQgetCancel(conn)), fd_(PQsocket(conn)) {
  // Blocking calls still wait for the server; only the sending of a query may return early.
  PQsetnonblocking(conn_, 1);
  note_reset_settings();
}

PgConn::~PgConn() {
  if (socket_) socket_->release();
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

namespace {
// Statements of our own that read nothing and set nothing.
bool changes_nothing(const char* sql) { return *sql == '\0' || std::strcmp(sql, "SELECT 1") == 0; }
}  // namespace

std::expected<PgResult, DbError> PgConn::exec(const char* sql) {
  if (!changes_nothing(sql)) quiet_ = false;
  PgResult result(PQexec(conn_, sql));
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return result;
  return std::unexpected(error_of(result.get()));
}

// Not a coroutine: the wait is the reactor's own awaitable, without a frame of its own.
asio::awaitable<void> PgConn::wait_socket(bool for_reading) {
  if (!socket_) {
    // Registered with the reactor once; the descriptor stays libpq's (released before PQfinish).
    // The waiting coroutine's executor runs the completion.
    socket_ = std::make_unique<asio::posix::stream_descriptor>(runtime::Runtime::current().context(), PQsocket(conn_));
  }
  return socket_->async_wait(for_reading ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
                             asio::use_awaitable);
}

namespace {

// The settings the server reports whenever they change (ParameterStatus) that a session can set;
// search_path is reported by servers from 18 on.
constexpr std::array<const char*, 10> reported_settings = {
    "session_authorization", "is_superuser",  "DateStyle",   "IntervalStyle",
    "TimeZone",              "client_encoding", "standard_conforming_strings",
    "application_name",      "default_transaction_read_only", "search_path"};

}  // namespace

void PgConn::note_reset_settings() {
  reset_settings_.clear();
  for (const char* name : reported_settings) {
    const char* value = PQparameterStatus(conn_, name);
    reset_settings_.emplace_back(value ? value : "");
  }
  quiet_ = true;
}

bool PgConn::session_as_reset() const {
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  if (quiet_) return true;
  for (std::size_t i = 0; i < reported_settings.size(); ++i) {
    const char* value = PQparameterStatus(conn_, reported_settings[i]);
    if (reset_settings_[i] != (value ? value : "")) return false;
  }
  quiet_ = true;  // as noted: the next no-op text need not read them again
  return true;
}

void PgConn::mark_clean_if_reset() {
  if (session_as_reset()) mark_session_clean();
}

asio::awaitable<std::expected<PgResult, DbError>> PgConn::exec_async(const char* sql) {
  const bool was_clean = begin_call();
  auto sending = send_and_wait(sql);
  auto result = co_await std::move(sending);
  if (result && was_clean && changes_nothing(sql)) mark_clean_if_reset();
  co_return result;
}

asio::awaitable<std::expected<PgResult, DbError>> PgConn::send_and_wait(const char* sql) {
  if (!changes_nothing(sql)) quiet_ = false;
  if (PQsendQuery(conn_, sql) == 0) co_return std::unexpected(error_of(nullptr));
  while (true) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) co_return std::unexpected(error_of(nullptr));
    co_await wait_socket(false);
  }
  PgResult last;
  while (true) {
    while (PQisBusy(conn_) == 0) {
      PgResult next(PQgetResult(conn_));
      if (!next) {
        const auto status = last ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) co_return last;
        co_return std::unexpected(error_of(last.get()));
      }
      // After an error the later results are dropped; the error is what the caller needs.
      if (!last || PQresultStatus(last.get()) != PGRES_FATAL_ERROR) last = std::move(next);
    }
    co_await wait_socket(true);
    if (PQconsumeInput(conn_) == 0) co_return std::unexpected(error_of(nullptr));
  }
}

DbError PgConn::error_of(const pg_result* result) const {
  if (result != nullptr) {
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (sqlstate != nullptr && primary != nullptr) return DbError::server(primary, std::string(sqlstate));
  }
  std::string message(trim_end(PQerrorMessage(conn_)));
  const auto failure = PQstatus(conn_) != CONNECTION_OK ? DbFailure::Io : DbFailure::Protocol;
  const auto server = server_line(message);
  if (!server) return client_failure(failure, std::move(message));
  // The server's own line (a terminated backend's) is the one a person reads.
  std::string shown(*server);
  auto error = DbError::of(failure, std::move(message));
  error.server_message = std::move(shown);
  return error;
}

// Every lease may have left session state behind (a SET, a lock, a temporary table).
bool PgConn::needs_reset() const { return true; }

std::optional<bool> PgConn::check_locally(pool::Duration) const {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  return pool::socket_is_quiet(PQsocket(conn_)) ? std::optional<bool>(true) : std::nullopt;
}

asio::awaitable<bool> PgConn::is_alive() {
  if (PQstatus(conn_) != CONNECTION_OK) co_return false;
  // An empty statement: one round trip that the server neither parses nor plans.
  auto check = [self = std::static_pointer_cast<PgConn>(shared_from_this())] { return self->exec("").has_value(); };
  auto checking = runtime::run_blocking(lane(), std::move(check));
  co_return co_await std::move(checking);
}

namespace {
// One simple-protocol round trip. DISCARD ALL cannot run in the implicit transaction of a
// multi-statement text, so its parts are spelled out; the settings come last, after RESET ALL.
// A backup the session started (pg_backup_start outlives its transaction) is stopped; a session
// in none, or one that may not stop backups, has nothing to stop. A transaction left open (or
// failed) is rolled back first, in the same text.
constexpr const char* session_reset_sql =
    "SET SESSION AUTHORIZATION DEFAULT; RESET ALL; CLOSE ALL; UNLISTEN *; SELECT pg_advisory_unlock_all(); "
    "DISCARD TEMP; DISCARD SEQUENCES; DEALLOCATE ALL; "
    "DO $$BEGIN PERFORM pg_catalog.pg_backup_stop(false); EXCEPTION WHEN OTHERS THEN NULL; END$$; "
    "SET DateStyle = ISO; SET extra_float_digits = 3; SET default_transaction_read_only = off";
const std::string rollback_and_reset_sql = std::string("ROLLBACK; ") + session_reset_sql;

AppError reset_failure(std::string why) { return AppError(DbError::of(DbFailure::Other, std::move(why))); }

// The text that resets this session now, or why none can run.
Result<const char*> reset_text(PgConn& conn) {
  if (PQstatus(conn.raw()) != CONNECTION_OK) return std::unexpected(reset_failure("the connection is broken"));
  switch (PQtransactionStatus(conn.raw())) {
    case PQTRANS_IDLE: return session_reset_sql;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: return rollback_and_reset_sql.c_str();
    default: return std::unexpected(reset_failure("the connection is busy"));  // a statement still running, or a broken link
  }
}

// After the reset text ran: the session is idle, and its settings are the ones to compare with.
Result<void> reset_done(PgConn& conn) {
  if (PQtransactionStatus(conn.raw()) != PQTRANS_IDLE) {
    return std::unexpected(reset_failure("the session reset left a transaction open"));
  }
  conn.note_reset_settings();
  return {};
}
}  // namespace

Result<void> reset_session(PgConn& conn) {
  auto text = reset_text(conn);
  if (!text) return std::unexpected(std::move(text.error()));
  conn.set_read_check(false);
  if (auto reset = conn.exec(*text); !reset) return std::unexpected(AppError(std::move(reset.error())));
  return reset_done(conn);
}

asio::awaitable<bool> PgConn::reset() {
  auto text = reset_text(*this);
  if (!text) co_return false;
  set_read_check(false);
  auto sending = send_and_wait(*text);
  auto reset = co_await std::move(sending);
  co_return reset && reset_done(*this).has_value();
}

asio::awaitable<bool> PgConn::cancel() {
  if (cancel_ == nullptr) co_return false;
  // PQcancel opens a connection of its own and returns once the server has taken the request.
  auto send = [self = std::static_pointer_cast<PgConn>(shared_from_this())] {
    std::array<char, 256> error{};
    return PQcancel(self->cancel_, error.data(), static_cast<int>(error.size())) == 1;
  };
  auto sending = runtime::run_blocking(cancel_lane(), std::move(send));
  co_return co_await std::move(sending);
}

void PgConn::sever() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- opening

asio::awaitable<Result<pool::Pool<PgConn>>> PostgresConnection::open_pool(const types::ConnectParams& params,
                                                                         const pool::PoolOptions& options) {
  auto settings = settings_for(params, options);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto opening = pool::open_engine_pool<PgConn>(std::make_shared<PgConnector>(std::move(*settings)), options);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<PostgresConnection>> PostgresConnection::connect_with_cache(
    const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache) {
  auto options = pool::connection_pool_options(params.connectionTimeoutSeconds);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto opening = open_pool(params, *options);
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  co_return PostgresConnection{std::move(*pool), std::move(schema_cache), std::make_shared<PgTypeCache>()};
}

asio::awaitable<Result<void>> PostgresConnection::ping() const {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(AppError(pool::to_db_error(lease.error())));
  auto result = co_await (*lease)->exec_async("SELECT 1");
  if (!result) co_return std::unexpected(AppError(std::move(result.error())));
  if (PQntuples(result->get()) < 1) co_return std::unexpected(AppError(pool::no_rows_error()));
  co_return Result<void>{};
}

}  // namespace vellumdock::db::postgres
