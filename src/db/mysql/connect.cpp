#include "db/mysql/connect.hpp"

#include <sys/socket.h>

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "db/types/connection.hpp"
#include "runtime/task.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::mysql {

namespace asio = boost::asio;
using types::DbError;
using types::DbFailure;

void MyResultFree::operator()(st_mysql_res* result) const noexcept { mysql_free_result(result); }

// The connect options of one pool; never shown or logged (they hold the password).
struct MySettings {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string database;
  std::optional<std::string> password;
  TlsMode tls = TlsMode::Disabled;
  unsigned connect_timeout_seconds = 30;
};

Result<TlsMode> tls_mode(const std::optional<std::string>& ssl_mode) {
  if (!ssl_mode) return TlsMode::Disabled;
  struct Word {
    std::string_view text;
    TlsMode mode;
  };
  static constexpr std::array<Word, 7> words = {{{"disable", TlsMode::Disabled},
                                                 {"prefer", TlsMode::Preferred},
                                                 {"preferred", TlsMode::Preferred},
                                                 {"require", TlsMode::Required},
                                                 {"required", TlsMode::Required},
                                                 {"verify-ca", TlsMode::VerifyCa},
                                                 {"verify-full", TlsMode::VerifyIdentity}}};
  for (const auto& word : words) {
    if (text::equals_ascii_ci(word.text, *ssl_mode)) return word.mode;
  }
  return std::unexpected(AppError(
      DbError::of(DbFailure::Configuration, "error with configuration: unknown value \"" + *ssl_mode + "\" for `ssl_mode`")));
}

namespace {

bool is_server_error(unsigned code) { return code < CR_MIN_ERROR || (code >= 3000 && code < 5000); }

DbError error_of(MYSQL* mysql) {
  const unsigned code = mysql_errno(mysql);
  std::string message = mysql_error(mysql);
  if (is_server_error(code)) {
    return DbError::server(std::move(message), std::string(mysql_sqlstate(mysql)), static_cast<std::int64_t>(code));
  }
  switch (code) {
    case CR_SSL_CONNECTION_ERROR: return DbError::of(DbFailure::Tls, std::move(message));
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_MALFORMED_PACKET: return DbError::of(DbFailure::Protocol, std::move(message));
    default: return DbError::of(DbFailure::Io, std::move(message));
  }
}

// Whether another attempt may succeed: nothing listening yet, or a server that is full.
bool worth_retrying(unsigned code) {
  return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == 1040 /* too many connections */;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Connects one client with the pool's options, or gives the failure and whether it may pass.
std::expected<MYSQL*, std::pair<DbError, bool>> open_client(const MySettings& s) {
  library_init();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return std::unexpected(std::pair{DbError::of(DbFailure::Other, "out of memory"), false});
  const auto fail = [&](DbError error, bool retry) {
    mysql_close(mysql);
    return std::unexpected(std::pair{std::move(error), retry});
  };
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &s.connect_timeout_seconds);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const my_bool yes = 1, no = 0;
  switch (s.tls) {
    case TlsMode::Disabled: break;
    case TlsMode::Preferred: mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr); break;
    case TlsMode::Required: mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &yes); break;
    case TlsMode::VerifyCa:
    case TlsMode::VerifyIdentity: {
      // A root file makes the client check the chain; the identity check adds the host name.
      const std::string roots = pool::trusted_roots_file();
      mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(mysql, MYSQL_OPT_SSL_CA, roots.c_str());
      break;
    }
  }
  mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, s.tls == TlsMode::VerifyIdentity ? &yes : &no);
  const char* password = s.password ? s.password->c_str() : nullptr;
  const char* database = s.database.empty() ? nullptr : s.database.c_str();
  // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, as PostgreSQL and SQLite do.
  if (mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), password, database, s.port, nullptr,
                         CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS) == nullptr) {
    return fail(error_of(mysql), worth_retrying(mysql_errno(mysql)));
  }
  // The client library connects in plain text when the server offers no TLS unless it also
  // verifies the identity; every mode that demands TLS is held to it here.
  if (s.tls >= TlsMode::Required && mysql_get_ssl_cipher(mysql) == nullptr) {
    return fail(DbError::of(DbFailure::Tls, "TLS/SSL error: SSL is required, but the server does not support it"), false);
  }
  return mysql;
}

class MyConnector final : public pool::Connector {
 public:
  explicit MyConnector(MySettings settings) : settings_(std::make_shared<const MySettings>(std::move(settings))) {}

  asio::awaitable<pool::PoolResult<std::shared_ptr<pool::PooledConnection>>> connect() override {
    auto open = [settings = settings_]() -> pool::PoolResult<std::shared_ptr<pool::PooledConnection>> {
      auto mysql = open_client(*settings);
      if (!mysql) return std::unexpected(pool::connect_error(std::move(mysql.error().first), mysql.error().second));
      return std::make_shared<MyConn>(*mysql, settings);
    };
    auto opening = runtime::run_blocking(lane(), std::move(open));
    co_return co_await std::move(opening);
  }

 private:
  std::shared_ptr<const MySettings> settings_;  // shared with connects still running after a time-out
};

}  // namespace

// ---- the pooled connection

MyConn::MyConn(st_mysql* mysql, std::shared_ptr<const MySettings> settings)
    : mysql_(mysql),
      thread_id_(mysql_thread_id(mysql)),
      fd_(static_cast<int>(mysql_get_socket(mysql))),
      settings_(std::move(settings)) {}

MyConn::~MyConn() { mysql_close(mysql_); }

std::expected<MyResult, DbError> MyConn::query(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return std::unexpected(last_error());
  MyResult result(mysql_store_result(mysql_));
  if (!result && mysql_field_count(mysql_) != 0) return std::unexpected(last_error());
  // Drain further result sets (a procedure's status) so the connection is ready again.
  while (mysql_more_results(mysql_)) {
    if (mysql_next_result(mysql_) > 0) return std::unexpected(last_error());
    MyResult extra(mysql_store_result(mysql_));
  }
  return result;
}

DbError MyConn::last_error() const { return error_of(mysql_); }

void MyConn::mark_database_kept() noexcept {
  // The client follows the server's reports of a changed database (USE, a select_db).
  const char* now = mysql_->db;
  database_kept_ = settings_->database.empty() ? now == nullptr : now != nullptr && settings_->database == now;
}

namespace {
unsigned server_status(MYSQL* mysql) {
  unsigned status = 0;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}
}  // namespace

// Every lease may have left session state behind (a variable, a lock, a temporary table).
bool MyConn::needs_reset() const { return true; }

std::optional<bool> MyConn::check_locally(pool::Duration) const {
  return pool::socket_is_quiet(static_cast<int>(mysql_get_socket(mysql_))) ? std::optional<bool>(true) : std::nullopt;
}

asio::awaitable<bool> MyConn::is_alive() {
  auto check = [self = std::static_pointer_cast<MyConn>(shared_from_this())] { return mysql_ping(self->mysql_) == 0; };
  auto checking = runtime::run_blocking(lane(), std::move(check));
  co_return co_await std::move(checking);
}

asio::awaitable<bool> MyConn::reset() {
  auto resetting = [self = std::static_pointer_cast<MyConn>(shared_from_this())] { return reset_session(*self).has_value(); };
  auto op = runtime::run_blocking(lane(), std::move(resetting));
  co_return co_await std::move(op);
}

Result<void> reset_session(MyConn& conn) {
  // The server's reset also rolls back and lets go of the user locks; it keeps the handshake's
  // character set (utf8mb4), and whatever database a USE chose, so ours is selected again.
  const bool kept = std::exchange(conn.database_kept_, false);
  if (mysql_reset_connection(conn.mysql_) != 0) return std::unexpected(AppError(conn.last_error()));
  const auto& database = conn.settings_->database;
  if (!kept && !database.empty() && mysql_select_db(conn.mysql_, database.c_str()) != 0) {
    return std::unexpected(AppError(conn.last_error()));
  }
  // A connection opened without a database cannot be given "none" again once a USE chose one:
  // it is closed instead of lent with that database.
  if (database.empty() && conn.mysql_->db != nullptr) {
    return std::unexpected(AppError(DbError::of(DbFailure::Other, "a statement chose a database")));
  }
  return {};
}

asio::awaitable<bool> MyConn::cancel() {
  auto kill = [settings = settings_, thread = thread_id_] {
    auto killer = open_client(*settings);
    if (!killer) return false;
    const std::string sql = "KILL QUERY " + std::to_string(thread);
    const bool done = mysql_real_query(*killer, sql.data(), sql.size()) == 0;
    mysql_close(*killer);
    return done;
  };
  auto killing = runtime::run_blocking(cancel_lane(), std::move(kill));
  co_return co_await std::move(killing);
}

void MyConn::sever() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- opening

asio::awaitable<Result<pool::Pool<MyConn>>> MysqlConnection::open_pool(const types::ConnectParams& params,
                                                                     const pool::PoolOptions& options) {
  auto tls = tls_mode(params.sslMode);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  MySettings settings;
  settings.host = params.host;
  settings.port = params.port;
  settings.user = params.user;
  settings.database = params.database;
  if (!params.password.empty()) settings.password = params.password;
  settings.tls = *tls;
  settings.connect_timeout_seconds = static_cast<unsigned>(pool::connect_timeout_seconds(options));
  auto opening = pool::open_engine_pool<MyConn>(std::make_shared<MyConnector>(std::move(settings)), options);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<MysqlConnection>> MysqlConnection::connect_with_cache(
    const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache) {
  auto options = pool::connection_pool_options(params.connectionTimeoutSeconds);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto opening = open_pool(params, *options);
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  co_return MysqlConnection{std::move(*pool), std::move(schema_cache), params.database};
}

asio::awaitable<Result<void>> MysqlConnection::ping() const {
  auto select = [](MyConn& conn) -> std::expected<void, DbError> {
    auto result = conn.query("SELECT 1");
    if (!result) return std::unexpected(std::move(result.error()));
    if (!*result || mysql_num_rows(result->get()) < 1) return std::unexpected(pool::no_rows_error());
    // The fixed text changes nothing of the session: the connection goes back without a reset.
    if ((server_status(conn.raw()) & SERVER_STATUS_IN_TRANS) == 0) conn.mark_session_clean();
    return {};
  };
  return pool::run_on_pool(pool, std::move(select));
}

}  // namespace vellumdock::db::mysql
