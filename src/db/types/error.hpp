#pragma once
// AppError, the one error type of the backend, and the identifier check.
//
//   Result<Table> load(...) {
//     if (!ok) return std::unexpected(AppError::InvalidParameter{"bad limit"});
//     if (auto v = validate_identifier(name); !v) return std::unexpected(std::move(v.error()));
//   }
//   e.display()        "Invalid parameter: bad limit"   (logs, MCP tool errors, schema events)
//   e.user_message()   what a person reads; differs from display() only for Database (the
//                      server's message, or the short form of a longer toolkit text)
//   e.wire_json()      {"kind":"InvalidParameter","message":"Invalid parameter: bad limit"}
//   e.debug()          InvalidParameter("bad limit")
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vellumdock::db::types {

// What kind of failure the SQL toolkit (libpq, libmariadb, sqlite3 and our pool) reported.
enum class DbFailure : std::uint8_t {
  Server,         // reported by the database itself (PostgreSQL, MySQL server, SQLite engine)
  Io,             // input/output on the connection
  Tls,
  Protocol,       // unexpected or invalid data from the server
  PoolTimedOut,   // no connection could be acquired in time
  PoolClosed,
  WorkerCrashed,  // the connection's worker died
  RowDecode,      // a value of a returned row could not be decoded
  Configuration,  // bad connection settings
  Other,
};

// The SQL toolkit's error value, as the drivers build it.
struct DbError {
  DbFailure failure = DbFailure::Other;
  std::string text;                         // the toolkit's own text (the display form)
  std::optional<std::string> sqlstate;      // Server: the SQLSTATE (PostgreSQL, MySQL)
  std::optional<std::int64_t> vendor_code;  // Server: MySQL error number, SQLite result code
  std::string server_message;               // Server: the database's message, exactly as given;
                                            // else, when set, the one line a person reads

  // A server error; `text` defaults to "error returned from database: " + message.
  static DbError server(std::string message, std::optional<std::string> sqlstate = std::nullopt,
                        std::optional<std::int64_t> vendor_code = std::nullopt,
                        std::optional<std::string> text = std::nullopt);
  static DbError of(DbFailure failure, std::string text);

  bool is_server() const noexcept { return failure == DbFailure::Server; }
  // The connection is gone or unusable: I/O, TLS, protocol, pool time-out, closed pool, crashed
  // worker, or a server error of SQLSTATE class 08 (connection exception).
  bool is_connection_failure() const noexcept;
  std::string debug() const;
};

// An operating-system input/output error.
struct IoError {
  std::error_code code;     // errno in the system category; empty when the OS gave none
  std::string description;  // the OS's description (what the display form shows)

  static IoError from_errno(int err);
  static IoError from_code(std::error_code code);
  static IoError other(std::string description);
  std::string debug() const;
};

class AppError {
 public:
  struct ConnectionNotFound {
    std::string id;
  };
  struct ConnectionNotConnected {
    std::string name;
  };
  struct Database {
    DbError error;
  };
  struct QueryNotAllowed {
    std::string reason;
  };
  struct InvalidParameter {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  struct SshTunnel {
    std::string message;
  };
  struct SshConnectTimeout {
    std::string target;  // user, host and port
  };
  struct SshHostKeyMismatch {
    std::string expected;
    std::string actual;
  };
  struct LocalNetworkBlocked {
    std::string host;
  };

  // Same order as Variant.
  enum class Kind : std::uint8_t {
    ConnectionNotFound,
    ConnectionNotConnected,
    Database,
    QueryNotAllowed,
    InvalidParameter,
    Io,
    SshTunnel,
    SshConnectTimeout,
    SshHostKeyMismatch,
    LocalNetworkBlocked,
  };
  using Variant = std::variant<ConnectionNotFound, ConnectionNotConnected, Database,
                               QueryNotAllowed, InvalidParameter, Io, SshTunnel,
                               SshConnectTimeout, SshHostKeyMismatch, LocalNetworkBlocked>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, AppError>)
  AppError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from every variant
  AppError(DbError e) : value_(Database{std::move(e)}) {}
  AppError(IoError e) : value_(Io{std::move(e)}) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The variant's name: the `kind` of the wire form.
  std::string_view kind_name() const noexcept;
  std::string display() const;
  std::string user_message() const;
  std::string debug() const;
  // {"kind": kind_name(), "message": user_message()}, compact.
  std::string wire_json() const;

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // ConnectionNotConnected, or a Database error that is a connection failure.
  bool is_connection_failure() const noexcept;

 private:
  Variant value_;
};

// The wire form through any codec writer (codec.hpp).
template <class W>
void codec_write(W& w, const AppError& e) {
  w.begin_record(2);
  w.member("kind");
  w.string(e.kind_name());
  w.member("message");
  w.string(e.user_message());
  w.end_record();
}

std::ostream& operator<<(std::ostream& os, const AppError& e);  // the display text

template <class T>
using Result = std::expected<T, AppError>;

// Accepts a schema, table or column name made only of letters and numbers in the Unicode sense
// (Alphabetic, or general category Nd, Nl, No) and underscores; the empty name passes.
// Otherwise InvalidParameter "Invalid identifier: <name>".
Result<void> validate_identifier(std::string_view name);

}  // namespace vellumdock::db::types

namespace vellumdock {
using db::types::AppError;
template <class T>
using Result = db::types::Result<T>;
}  // namespace vellumdock
