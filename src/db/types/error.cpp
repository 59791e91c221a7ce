#include "db/types/error.hpp"


#include <algorithm>
#include <ostream>

#include "codec/codec.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::types {

namespace {

// A text in debug notation: quoted and escaped.
std::string debug_quoted(std::string_view s) {
  std::string out;
  codec::append_json_string(out, s);
  return out;
}

template <class T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quoted(*v) + ")";
  } else {
    return "Some(" + std::to_string(*v) + ")";
  }
}

constexpr std::string_view failure_name(DbFailure f) {
  switch (f) {
    case DbFailure::Server: return "Server";
    case DbFailure::Io: return "Io";
    case DbFailure::Tls: return "Tls";
    case DbFailure::Protocol: return "Protocol";
    case DbFailure::PoolTimedOut: return "PoolTimedOut";
    case DbFailure::PoolClosed: return "PoolClosed";
    case DbFailure::WorkerCrashed: return "WorkerCrashed";
    case DbFailure::RowDecode: return "RowDecode";
    case DbFailure::Configuration: return "Configuration";
    case DbFailure::Other: return "Other";
  }
  return "Other";
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

DbError DbError::server(std::string message, std::optional<std::string> sqlstate,
                        std::optional<std::int64_t> vendor_code, std::optional<std::string> text) {
  DbError e;
  e.failure = DbFailure::Server;
  e.text = text ? std::move(*text) : "error returned from database: " + message;
  e.sqlstate = std::move(sqlstate);
  e.vendor_code = vendor_code;
  e.server_message = std::move(message);
  return e;
}

DbError DbError::of(DbFailure failure, std::string text) {
  DbError e;
  e.failure = failure;
  e.text = std::move(text);
  return e;
}

bool DbError::is_connection_failure() const noexcept {
  switch (failure) {
    case DbFailure::Io:
    case DbFailure::Tls:
    case DbFailure::Protocol:
    case DbFailure::PoolTimedOut:
    case DbFailure::PoolClosed:
    case DbFailure::WorkerCrashed: return true;
    case DbFailure::Server: return sqlstate && sqlstate->size() >= 2 && sqlstate->starts_with("08");
    default: return false;
  }
}

std::string DbError::debug() const {
  if (failure == DbFailure::Server) {
    return "Server { sqlstate: " + optional_debug(sqlstate) +
           ", vendor_code: " + optional_debug(vendor_code) +
           ", message: " + debug_quoted(server_message) + " }";
  }
  return std::string(failure_name(failure)) + "(" + debug_quoted(text) + ")";
}

IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::system_category())); }

IoError IoError::from_code(std::error_code code) { return IoError{code, code.message()}; }

IoError IoError::other(std::string description) { return IoError{{}, std::move(description)}; }

std::string IoError::debug() const {
  if (!code) return "Custom { message: " + debug_quoted(description) + " }";
  return "Os { code: " + std::to_string(code.value()) + ", message: " + debug_quoted(description) + " }";
}

std::string_view AppError::kind_name() const noexcept {
  static constexpr std::string_view names[] = {
      "ConnectionNotFound", "ConnectionNotConnected", "Database",  "QueryNotAllowed",
      "InvalidParameter",   "Io",                     "SshTunnel", "SshConnectTimeout",
      "SshHostKeyMismatch", "LocalNetworkBlocked"};
  return names[value_.index()];
}

std::string AppError::display() const {
  return std::visit(
      Overloaded{
          [](const ConnectionNotFound& e) { return "Connection not found: " + e.id; },
          [](const ConnectionNotConnected& e) {
            return "Connection '" + e.name + "' is not connected";
          },
          [](const Database& e) { return "Database error: " + e.error.text; },
          [](const QueryNotAllowed& e) { return "Query not allowed: " + e.reason; },
          [](const InvalidParameter& e) { return "Invalid parameter: " + e.message; },
          [](const Io& e) { return "IO error: " + e.error.description; },
          [](const SshTunnel& e) { return "SSH tunnel error: " + e.message; },
          [](const SshConnectTimeout& e) { return "SSH connect timed out: " + e.target; },
          [](const SshHostKeyMismatch& e) {
            return "SSH host key mismatch \u2014 expected " + e.expected + ", got " + e.actual;
          },
          [](const LocalNetworkBlocked& e) {
            return "macOS is blocking access to " + e.host +
                   ". Open System Settings \u2192 Privacy & Security \u2192 Local Network and "
                   "enable Vellumdock.";
          },
      },
      value_);
}

std::string AppError::user_message() const {
  if (const auto* db = get_if<Database>()) {
    if (db->error.is_server() || !db->error.server_message.empty()) return db->error.server_message;
    return db->error.text;
  }
  return display();
}

std::string AppError::debug() const {
  return std::visit(
      Overloaded{
          [](const ConnectionNotFound& e) { return "ConnectionNotFound(" + debug_quoted(e.id) + ")"; },
          [](const ConnectionNotConnected& e) {
            return "ConnectionNotConnected(" + debug_quoted(e.name) + ")";
          },
          [](const Database& e) { return "Database(" + e.error.debug() + ")"; },
          [](const QueryNotAllowed& e) { return "QueryNotAllowed(" + debug_quoted(e.reason) + ")"; },
          [](const InvalidParameter& e) { return "InvalidParameter(" + debug_quoted(e.message) + ")"; },
          [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
          [](const SshTunnel& e) { return "SshTunnel(" + debug_quoted(e.message) + ")"; },
          [](const SshConnectTimeout& e) { return "SshConnectTimeout(" + debug_quoted(e.target) + ")"; },
          [](const SshHostKeyMismatch& e) {
            return "SshHostKeyMismatch { expected: " + debug_quoted(e.expected) +
                   ", actual: " + debug_quoted(e.actual) + " }";
          },
          [](const LocalNetworkBlocked& e) {
            return "LocalNetworkBlocked { host: " + debug_quoted(e.host) + " }";
          },
      },
      value_);
}

std::string AppError::wire_json() const { return codec::to_json(*this); }

bool AppError::is_connection_failure() const noexcept {
  if (kind() == Kind::ConnectionNotConnected) return true;
  const auto* db = get_if<Database>();
  return db && db->error.is_connection_failure();
}

std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.display(); }

Result<void> validate_identifier(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    std::size_t len = 1;
    if (!text::word_char_at(name, at, len)) {
      return std::unexpected(AppError::InvalidParameter{"Invalid identifier: " + std::string(name)});
    }
    at += len;
  }
  return {};
}

}  // namespace vellumdock::db::types
