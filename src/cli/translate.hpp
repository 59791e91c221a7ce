#pragma once
// Turns an invocation's arguments and working directory into a request (cli/request.hpp), or a
// plain error text that the entry prints after "vellumdock: " (status 2). Stores nothing, opens
// nothing; the only input besides the arguments is one line of standard input for
// --password-stdin.
//
//   auto r = cli::parse_args({"vellumdock", "postgres://u:p%40ss@h/db"}, fs::current_path());
//   // connect: host "h", port 5432, user "u", password "p@ss", database "db", storage keychain
//
// Connection URIs: "sqlite:" (lower case, byte for byte) followed by a file path, or an
// RFC 3986 URI (Boost.URL) whose scheme names the engine; user, password and path are
// percent-decoded (invalid UTF-8 becomes U+FFFD); query and fragment are ignored. A relative
// SQLite file path is made absolute against the invocation's working directory. A port that is
// not a number from 0 to 65535, and a NUL (%00) in the host, user, password or database, make
// the URI invalid; the error shows the URI with its password as "***".
// Error texts: "invalid URI `{}`: {}", "unsupported driver/scheme `{}`", "failed to read stdin:
// {}", "missing --database (SQLite file path)", "missing --host (or URI)", "missing --user (or
// URI user)", "missing --database (or URI path)", "--ssh must be user@host[:port], got `{}`",
// "invalid SSH port in `{}`", "--save-password `{}` not supported", "--save-password
// 1password:<secretRef> requires a secret reference", and with Stdin::Refuse "--password-stdin
// is not available when the request is handed to the running application".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/request.hpp"

namespace vellumdock::cli {

// Read: --password-stdin reads a line of this process's standard input (blocks until a line
// feed or the end of input). Refuse: it is an error (the running application must never wait
// on its own standard input for a later launch).
enum class Stdin { Read, Refuse };

// `args` starts with the program name (ignored). No subcommand and no URI give `open`.
std::expected<CliRequest, std::string> parse_args(const std::vector<std::string>& args,
                                                  const std::optional<std::filesystem::path>& cwd,
                                                  Stdin stdin_use = Stdin::Read);

std::expected<ConnectRequest, std::string> build_connect(ConnectArgs args,
                                                         const std::optional<std::filesystem::path>& cwd,
                                                         Stdin stdin_use = Stdin::Read);

// Writes "*" over every secret among the arguments of main, in place, so that the process's
// command line (/proc/<pid>/cmdline, `ps`) no longer shows them: the value of --password (as
// the next word or after "="), and the password of every URI written with "://". Parse a copy
// of the arguments first.
void scrub_secret_arguments(int argc, char** argv);

// "postgres"/"postgresql", "mysql"/"mariadb", "sqlite"/"sqlite3", ASCII case ignored; else
// "unsupported driver/scheme `{}`" with the lower-cased text.
std::expected<db::types::DatabaseEngine, std::string> driver_from_scheme(std::string_view scheme);

}  // namespace vellumdock::cli
