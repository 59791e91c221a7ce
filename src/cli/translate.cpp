#include "cli/translate.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vellumdock::cli {

namespace {

using db::types::ConnectionSource;
using db::types::DatabaseEngine;
using db::types::PasswordStorage;
using db::types::SshAuth;
using db::types::SshTunnelConfig;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte, any other "%" stays; the bytes are read as
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return text::lossy_utf8(bytes);
}

std::uint16_t default_port(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::Postgres: return 5432;
    case DatabaseEngine::Mysql: return 3306;
    case DatabaseEngine::Sqlite: return 0;
  }
  return 0;
}

// Unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Parts {
  DatabaseEngine engine = DatabaseEngine::Postgres;
  std::string host, user, password, database;
  std::uint16_t port = 0;
  std::optional<std::string> file_path;
};

// Where the password of a URI's user information lies (between the first ":" after the scheme's
// "://" and the last "@"), also in a URI that does not parse; nothing when it has none.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view uri) {
  std::size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = uri.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at};
}

// The URI as errors show it: its password replaced by "***".
std::string redacted_uri(std::string_view uri) {
  auto span = password_span(uri);
  if (!span) return std::string(uri);
  return fmt::format("{}***{}", uri.substr(0, span->first), uri.substr(span->second));
}

std::expected<void, std::string> read_uri(const std::string& uri, Parts& p) {
  if (uri.starts_with("sqlite:")) {
    p.engine = DatabaseEngine::Sqlite;
    std::string path;
    if (uri.starts_with("sqlite://")) {
      path = uri.substr(9);  // after "sqlite:///" the third slash starts an absolute path
    } else {
      path = uri.substr(7);
    }
    if (!path.empty()) p.file_path = std::move(path);
    return {};
  }
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid URI `{}`: {}", redacted_uri(uri), why));
  };
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return invalid(parsed.error().message());
  const auto& u = *parsed;
  // The parser ends the authority at a port that is not all digits and reads the rest as a
  // path ("h:badport/db", "h:-1/db"): after an authority a path is empty or begins with "/".
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return invalid("the port is not a number from 0 to 65535");
  }
  auto engine = driver_from_scheme(u.scheme());
  if (!engine) return std::unexpected(engine.error());
  p.engine = *engine;
  p.host = std::string(u.encoded_host());
  p.port = default_port(p.engine);
  if (u.has_port() && !u.port().empty()) {
    auto port = read_port(u.port());
    if (!port) return invalid("the port is not a number from 0 to 65535");
    p.port = *port;
  }
  if (u.has_userinfo()) {
    p.user = percent_decoded(u.encoded_user());
    if (u.has_password()) p.password = percent_decoded(u.encoded_password());
  }
  std::string_view path = u.encoded_path();
  while (path.starts_with('/')) path.remove_prefix(1);
  p.database = percent_decoded(path);
  // A NUL would end the text where a driver or the keychain reads it.
  const std::string host = percent_decoded(p.host);
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"host", host}, {"user name", p.user}, {"password", p.password}, {"database", p.database}};
  for (const auto& [what, text] : parts) {
    if (text.find('\0') != std::string_view::npos) return invalid(fmt::format("the {} holds a NUL (%00)", what));
  }
  return {};
}

// One line of standard input without its trailing carriage returns and line feeds.
std::expected<std::string, std::string> read_stdin_line() {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  ::ssize_t n = ::getline(&buffer, &capacity, stdin);
  std::string line;
  if (n > 0) line.assign(buffer, static_cast<std::size_t>(n));
  std::free(buffer);
  if (n < 0 && std::ferror(stdin)) {
    return std::unexpected(fmt::format("failed to read stdin: {}", std::strerror(errno ? errno : EIO)));
  }
  if (!text::valid_utf8(line)) return std::unexpected("failed to read stdin: stream did not contain valid UTF-8");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::expected<SshTunnelConfig, std::string> read_ssh(const ConnectArgs& args) {
  const std::string& given = *args.ssh;
  std::string_view rest = given;
  while (rest.starts_with("ssh://")) rest.remove_prefix(6);
  auto at = rest.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(fmt::format("--ssh must be user@host[:port], got `{}`", given));
  }
  SshTunnelConfig tunnel;
  tunnel.user = std::string(rest.substr(0, at));
  std::string_view address = rest.substr(at + 1);
  tunnel.port = 22;
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    auto port = read_port(address.substr(colon + 1));
    if (!port) return std::unexpected(fmt::format("invalid SSH port in `{}`", given));
    tunnel.port = *port;
    address = address.substr(0, colon);
  }
  tunnel.host = std::string(address);
  if (args.ssh_agent) {
    tunnel.auth.value = SshAuth::Agent{};
  } else if (args.ssh_key) {
    tunnel.auth.value = SshAuth::PrivateKey{.path = *args.ssh_key, .passphraseStorage = db::types::SshPassphraseStorage::Prompt};
  } else if (args.ssh_password_prompt) {
    tunnel.auth.value = SshAuth::Password{.storage = db::types::SshPasswordStorage::Prompt};
  } else {
    tunnel.auth.value = SshAuth::Agent{};
  }
  return tunnel;
}

std::expected<PasswordStorage, std::string> read_storage(const std::optional<std::string>& value,
                                                         const std::string& password) {
  PasswordStorage s;
  if (!value) {
    if (password.empty()) {
      s.value = PasswordStorage::None{};
    } else {
      s.value = PasswordStorage::Keychain{};
    }
    return s;
  }
  const std::string& v = *value;
  if (v == "keychain") {
    s.value = PasswordStorage::Keychain{};
  } else if (v == "plaintext") {
    s.value = PasswordStorage::Plaintext{};
  } else if (v == "prompt") {
    s.value = PasswordStorage::None{};
  } else if (v == "none" || v == "not-required" || v == "not_required") {
    s.value = PasswordStorage::NotRequired{};
  } else if (v.starts_with("1password:")) {
    std::string_view ref = v;
    while (ref.starts_with("1password:")) ref.remove_prefix(10);
    if (ref.empty()) return std::unexpected("--save-password 1password:<secretRef> requires a secret reference");
    s.value = PasswordStorage::Onepassword{.secretRef = std::string(ref)};
  } else {
    return std::unexpected(fmt::format("--save-password `{}` not supported", v));
  }
  return s;
}

}  // namespace

std::expected<DatabaseEngine, std::string> driver_from_scheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "postgres" || lower == "postgresql") return DatabaseEngine::Postgres;
  if (lower == "mysql" || lower == "mariadb") return DatabaseEngine::Mysql;
  if (lower == "sqlite" || lower == "sqlite3") return DatabaseEngine::Sqlite;
  return std::unexpected(fmt::format("unsupported driver/scheme `{}`", lower));
}

std::expected<ConnectRequest, std::string> build_connect(ConnectArgs args,
                                                         const std::optional<std::filesystem::path>& cwd,
                                                         Stdin stdin_use) {
  Parts p;
  if (args.uri) {
    if (auto read = read_uri(*args.uri, p); !read) return std::unexpected(read.error());
  }
  if (args.host) p.host = *args.host;
  if (args.port) p.port = *args.port;
  if (args.user) p.user = *args.user;
  if (args.database) p.database = *args.database;
  if (args.password) p.password = *args.password;
  if (args.password_stdin) {
    if (stdin_use == Stdin::Refuse) {
      return std::unexpected("--password-stdin is not available when the request is handed to the running application");
    }
    auto line = read_stdin_line();
    if (!line) return std::unexpected(line.error());
    p.password = std::move(*line);
  }
  if (args.driver) {
    auto engine = driver_from_scheme(*args.driver);
    if (!engine) return std::unexpected(engine.error());
    p.engine = *engine;
  }

  if (p.engine == DatabaseEngine::Sqlite) {
    if (!p.file_path) {
      if (p.database.empty()) return std::unexpected("missing --database (SQLite file path)");
      p.file_path = std::move(p.database);
      p.database.clear();
    }
    // The instance runs elsewhere: a relative file means the invocation's directory.
    if (cwd && std::filesystem::path(*p.file_path).is_relative()) p.file_path = (*cwd / *p.file_path).string();
  } else {
    if (p.host.empty()) return std::unexpected("missing --host (or URI)");
    if (p.port == 0) p.port = default_port(p.engine);
    if (p.user.empty()) return std::unexpected("missing --user (or URI user)");
    if (p.database.empty()) return std::unexpected("missing --database (or URI path)");
  }

  ConnectRequest request;
  auto& params = request.params;
  if (args.name) {
    params.name = *args.name;
  } else if (std::string last = cwd ? cwd->filename().string() : std::string();
             !last.empty() && text::valid_utf8(last)) {
    params.name = std::move(last);
  } else {
    params.name = p.database;
  }
  params.host = std::move(p.host);
  params.port = p.port;
  params.database = std::move(p.database);
  params.user = std::move(p.user);
  params.sslMode = std::move(args.ssl_mode);
  params.driver = p.engine;
  params.filePath = std::move(p.file_path);
  if (args.ssh) {
    auto tunnel = read_ssh(args);
    if (!tunnel) return std::unexpected(tunnel.error());
    params.sshTunnel = std::move(*tunnel);
  }
  auto storage = read_storage(args.save_password, p.password);
  if (!storage) return std::unexpected(storage.error());
  params.password = std::move(p.password);
  request.passwordStorage = std::move(*storage);
  request.color = std::move(args.color);
  request.badge = std::move(args.badge);
  request.folder = std::move(args.folder);
  request.autoConnect = !args.no_connect;
  request.source.value = ConnectionSource::Cli{};
  return request;
}

void scrub_secret_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    const std::string_view text(word);
    std::size_t from = 0, to = 0;
    if (text == "--password" && i + 1 < argc) {
      word = argv[++i];
      to = std::strlen(word);
    } else if (text.starts_with("--password=")) {
      from = 11;
      to = text.size();
    } else if (auto span = password_span(text); span && text.find("://") != std::string_view::npos) {
      std::tie(from, to) = *span;
    }
    std::memset(word + from, '*', to - from);
  }
}

std::expected<CliRequest, std::string> parse_args(const std::vector<std::string>& args,
                                                  const std::optional<std::filesystem::path>& cwd, Stdin stdin_use) {
  std::vector<std::string> words{"vellumdock"};
  if (args.size() > 1) words.insert(words.end(), args.begin() + 1, args.end());
  auto cli = parse_grammar(words);
  if (!cli) return std::unexpected(cli.error());
  ConnectArgs connect;
  if (cli->command) {
    if (std::holds_alternative<OpenCommand>(*cli->command)) return CliRequest{OpenRequest{}};
    connect = std::get<ConnectArgs>(std::move(*cli->command));
  } else if (cli->positional) {
    connect.uri = std::move(cli->positional);
  } else {
    return CliRequest{OpenRequest{}};
  }
  auto built = build_connect(std::move(connect), cwd, stdin_use);
  if (!built) return std::unexpected(built.error());
  return CliRequest{std::move(*built)};
}

}  // namespace vellumdock::cli
