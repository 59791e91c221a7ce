#include "commands/sql_editor.hpp"

#include <utility>

#include "commands/connection.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/script_session.hpp"
#include "db/sql_lexer.hpp"
#include "logging.hpp"
#include "platform/sql_format.hpp"
#include "text/unicode.hpp"

namespace vellumdock::commands::query {

namespace asio = boost::asio;
using db::types::QueryResult;

namespace {

const logging::Logger log("vellumdock_lib::commands::query");

// The end (one past) of a quoted part opened at `from`: its closing quote, a doubled one standing
// for itself; the script's end when it is never closed.
std::size_t quoted_end(std::string_view s, std::size_t from, char quote) {
  for (std::size_t i = from + 1; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    if (i + 1 < s.size() && s[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return s.size();
}

// The length of the dollar-quote tag opened by the "$" at `from` ("$$", "$body$", "$1$"), or 0
// when the characters after it are not tag characters up to a second "$".
std::size_t dollar_tag(std::string_view s, std::size_t from) {
  for (std::size_t i = from + 1; i < s.size();) {
    if (s[i] == '$') return i - from + 1;
    std::size_t len = 1;
    if (!text::word_char_at(s, i, len)) return 0;
    i += len;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_sql_statements(std::string_view script) {
  std::vector<std::string_view> out;
  const std::size_t n = script.size();
  std::size_t piece = 0;
  const auto finish = [&](std::size_t end) {
    const auto statement = text::trim_space(script.substr(piece, end - piece));
    if (!statement.empty()) out.push_back(statement);
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = script[i];
    if (c == '/' && i + 1 < n && script[i + 1] == '*') {
      const auto close = script.find("*/", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
      } else {
        // Never closed: the script's last character is read as usual (a last ";" separates).
        i = std::max(i + 2, n - 1);
        if (i == n - 1 && script[i] != ';') i = n;
      }
    } else if (c == '-' && i + 1 < n && script[i + 1] == '-') {
      const auto newline = script.find('\n', i + 2);
      i = newline == std::string_view::npos ? n : newline;
    } else if (c == '"' || c == '\'') {
      i = quoted_end(script, i, c);
    } else if (c == '$' && i + 1 < n) {
      const std::size_t tag = dollar_tag(script, i);
      if (tag == 0) {
        ++i;
      } else {
        const auto close = script.find(script.substr(i, tag), i + tag);
        i = close == std::string_view::npos ? n : close + tag;
      }
    } else if (c == ';') {
      finish(i);
      piece = ++i;
    } else {
      ++i;
    }
  }
  finish(n);
  return out;
}

asio::awaitable<Result<std::vector<QueryResult>>> execute_query(std::string connection_id, std::string sql,
                                                                std::optional<std::string> schema,
                                                                std::optional<bool> system,
                                                                std::shared_ptr<db::ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "execute_query",
                             {{"connection_id", connection_id}, {"schema", logging::optional_debug(schema)},
                              {"system", logging::optional_debug(system)}});
  if (split_sql_statements(sql).empty()) co_return std::vector<QueryResult>{};
  auto resolved = co_await connection::resolve_connection(*manager, connection_id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const auto category = system.value_or(false) ? db::types::SqlLogCategory::SystemQuery
                                               : db::types::SqlLogCategory::UserQuery;
  auto opening = db::ScriptSession::open(resolved->with_category(category), schema);
  auto session = co_await std::move(opening);
  const auto statements = db::sql::split_script(session.lexer_rules(), sql);
  std::vector<QueryResult> results;
  results.reserve(statements.size());
  for (const auto statement : statements) {
    const auto started = db::StatementClock::now();
    // The answer is compact JSON: rows are written so as they are read, no cell kept.
    auto running = db::query_engine::QueryEngine::execute_in_session(session, statement,
                                                                      db::types::RowsLayout{codec::Style::Compact, 0});
    auto result = co_await std::move(running);
    if (result) {
      results.push_back(std::move(*result));
      continue;
    }
    const auto& error = result.error();
    log.warn("query error", {{"connection_id", connection_id}, {"error", error.display()}});
    connection::funnel_connection_error(manager, connection_id, error);
    QueryResult failed;
    failed.sql = std::string(statement);
    failed.error = error.user_message();
    failed.query_time_ms = db::elapsed_ms(started);
    results.push_back(std::move(failed));
  }
  co_await session.close();
  co_return results;
}

std::string format_sql(std::string sql) { return platform::format_sql(sql); }

}  // namespace vellumdock::commands::query
