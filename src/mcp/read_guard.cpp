/*
 * Judges an SQL text by its tokens before it may run on a read-only connection. check() scans the
 * text once for each way the engine's lexer rules can read it and refuses at the first reading
 * that objects, so a text passes when all readings accept it. scan() gathers its findings as
 * indexes into the word lists, where a lower index wins, and check() turns them into messages in a
 * fixed order. run_read_query() settles the row cap and the final text first, then calls check(),
 * and starts the engine's run if nothing was refused.
 */
#include "mcp/read_guard.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/read_only_check.hpp"
#include "db/sql_lexer.hpp"
#include "db/sqlite/lexer_rules.hpp"

namespace vellumdock::mcp::read_guard {

namespace asio = boost::asio;
using db::schema::DatabaseEngine;
using db::sql::Token;
using db::sql::TokenKind;
using db::types::AppError;
using db::types::Result;

namespace {

// A watched name: one word, or words that must follow each other in the code. Upper-case, as
// the messages show them, except where the engine's manual spells a function in lower case.
struct Watched {
  // Counts the words up to the first empty slot, so they must be filled from the front. At least
  // one is needed, because scan() reads words[count - 1].
  constexpr Watched(std::string_view shown_as, std::array<std::string_view, 3> words_in)
      : shown(shown_as), words(words_in) {
    while (count < words.size() && !words[count].empty()) ++count;
  }
  std::string_view shown;
  std::array<std::string_view, 3> words;  // upper-case; unused slots empty
  std::size_t count = 0;                  // the words in use
};

constexpr Watched transaction_words[] = {
    {"COMMIT", {"COMMIT"}},
    {"ROLLBACK", {"ROLLBACK"}},
    {"BEGIN", {"BEGIN"}},
    {"SET TRANSACTION", {"SET", "TRANSACTION"}},
    {"START TRANSACTION", {"START", "TRANSACTION"}},
};

// If several entries occur in a text, the one nearest the front is named. Names are compared
// whole, so `dblink` does not cover `dblink_exec`.
constexpr Watched postgres_watched[] = {
    {"lo_import", {"LO_IMPORT"}},
    {"lo_export", {"LO_EXPORT"}},
    {"lo_unlink", {"LO_UNLINK"}},
    {"pg_terminate_backend", {"PG_TERMINATE_BACKEND"}},
    {"pg_cancel_backend", {"PG_CANCEL_BACKEND"}},
    {"pg_reload_conf", {"PG_RELOAD_CONF"}},
    {"pg_rotate_logfile", {"PG_ROTATE_LOGFILE"}},
    {"pg_advisory_lock", {"PG_ADVISORY_LOCK"}},
    {"pg_advisory_lock_shared", {"PG_ADVISORY_LOCK_SHARED"}},
    {"pg_try_advisory_lock", {"PG_TRY_ADVISORY_LOCK"}},
    {"pg_try_advisory_lock_shared", {"PG_TRY_ADVISORY_LOCK_SHARED"}},
    {"pg_advisory_unlock", {"PG_ADVISORY_UNLOCK"}},
    {"pg_advisory_unlock_shared", {"PG_ADVISORY_UNLOCK_SHARED"}},
    {"pg_advisory_unlock_all", {"PG_ADVISORY_UNLOCK_ALL"}},
    {"set_config", {"SET_CONFIG"}},
    {"dblink_exec", {"DBLINK_EXEC"}},
    {"dblink", {"DBLINK"}},
    {"nextval", {"NEXTVAL"}},
    {"setval", {"SETVAL"}},
    {"COPY", {"COPY"}},
};

constexpr Watched mysql_watched[] = {
    {"LOAD_FILE", {"LOAD_FILE"}},
    {"GET_LOCK", {"GET_LOCK"}},
    {"RELEASE_LOCK", {"RELEASE_LOCK"}},
    {"RELEASE_ALL_LOCKS", {"RELEASE_ALL_LOCKS"}},
    {"NEXTVAL", {"NEXTVAL"}},
    {"SETVAL", {"SETVAL"}},
    {"NEXT VALUE FOR", {"NEXT", "VALUE", "FOR"}},
    {"INTO OUTFILE", {"INTO", "OUTFILE"}},
    {"INTO DUMPFILE", {"INTO", "DUMPFILE"}},
};

constexpr Watched sqlite_watched[] = {
    {"load_extension", {"LOAD_EXTENSION"}},
};

constexpr std::string_view forbidden_words[] = {"INSERT", "UPDATE", "DELETE", "DROP", "ALTER",
                                                "CREATE", "TRUNCATE", "GRANT", "REVOKE"};
constexpr std::string_view query_words[] = {"SELECT", "WITH", "EXPLAIN", "SHOW"};

// Being the largest index, it also serves as the open upper bound in scan()'s loops until
// something is found.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

std::span<const db::sql::LexerRules> readings_of(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::Postgres: return db::postgres::lexer_readings();
    case DatabaseEngine::Mysql: return db::mysql::lexer_readings();
    case DatabaseEngine::Sqlite: break;
  }
  // SQLite has a single set of rules, shown as a span of one; the span does not own it.
  return {&db::sqlite::lexer_rules(), 1};
}

std::span<const Watched> engine_watched(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::Postgres: return postgres_watched;
    case DatabaseEngine::Mysql: return mysql_watched;
    case DatabaseEngine::Sqlite: break;
  }
  return sqlite_watched;
}

// The name a code token stands for, upper-cased: a word as written, a quoted name as the server
// reads it (quotes, doubled quotes and U& escapes undone). Empty for anything else.
std::string name_of(const Token& token) {
  std::string name = db::sql::name_value(token);
  for (char& c : name) {
    // Folds ASCII letters alone, whatever the locale; other bytes are compared as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

struct Findings {
  std::string_view first_word;
  std::size_t forbidden = none;
  std::size_t watched = none;  // index into the engine's list followed by the transaction words
};

Findings scan(const db::sql::LexerRules& reading, std::string_view text, std::span<const Watched> own) {
  const std::size_t total = own.size() + std::size(transaction_words);
  const auto watched_at = [&](std::size_t i) -> const Watched& {
    // The engine's list comes first, then the transaction words: for SQLite index 0 is
    // load_extension and index 1 is COMMIT.
    return i < own.size() ? own[i] : transaction_words[i - own.size()];
  };
  Findings f;
  f.first_word = db::sql::first_word(reading, text);
  db::sql::Lexer lex(reading, text);
  std::array<std::string, 3> recent;  // the names of the last three code tokens, newest last
  while (auto token = lex.next()) {
    // Skipped before recent is shifted, so a comment between INTO and OUTFILE does not hide the
    // pair.
    if (!token->is_code()) continue;
    // Limited to plain words, so a quoted column named "update" is not taken for a statement.
    if (token->kind == TokenKind::Word) {
      for (std::size_t i = 0; i < std::size(forbidden_words) && i < f.forbidden; ++i) {
        if (token->is_word(forbidden_words[i])) f.forbidden = i;
      }
    }
    recent[0] = std::move(recent[1]);
    recent[1] = std::move(recent[2]);
    recent[2] = name_of(*token);
    // A token without a name has still taken a slot, so punctuation between two words breaks the
    // phrase.
    if (recent[2].empty()) continue;
    for (std::size_t i = 0; i < total && i < f.watched; ++i) {
      const Watched& w = watched_at(i);
      const std::size_t n = w.count;
      // The newest name first: it rules out nearly every entry.
      if (recent[2] != w.words[n - 1]) continue;
      bool match = true;
      // The phrase is aligned to the newest end: with two words, recent[1] is compared with
      // words[0]; with three, recent[0] and recent[1] with words[0] and words[1].
      for (std::size_t k = 0; k + 1 < n && match; ++k) match = recent[3 - n + k] == w.words[k];
      if (match) f.watched = i;
    }
  }
  return f;
}

AppError not_allowed(std::string reason) { return AppError::QueryNotAllowed{std::move(reason)}; }

}  // namespace

Result<void> check(DatabaseEngine engine, std::string_view sql) {
  if (auto nul = db::read_only::refuse_nul(sql); !nul) return nul;
  const auto own = engine_watched(engine);
  for (const auto& reading : readings_of(engine)) {
    const Findings f = scan(reading, sql, own);
    bool query = false;
    bool show = false;
    for (const auto word : query_words) {
      if (Token{TokenKind::Word, f.first_word}.is_word(word)) {
        query = true;
        show = word == "SHOW";
      }
    }
    if (!query) return std::unexpected(not_allowed(std::string(db::read_only::only_queries_message)));
    // SHOW is exempt because statements such as SHOW CREATE TABLE contain these words; the watched
    // names below still apply to it.
    if (!show && f.forbidden != none) {
      return std::unexpected(not_allowed(std::string(forbidden_words[f.forbidden]) + " statements are not allowed"));
    }
    if (f.watched != none) {
      const auto& w = f.watched < own.size() ? own[f.watched] : transaction_words[f.watched - own.size()];
      return std::unexpected(not_allowed(std::string(w.shown) + " is not allowed on a read-only connection"));
    }
    // Counted last, so `SELECT 1; DROP TABLE t` is refused for DROP rather than for having two
    // statements.
    if (db::sql::count_statements(reading, sql) > 1) return std::unexpected(not_allowed("Multiple statements are not allowed"));
  }
  return {};
}

// conn, sql and schema are held as a reference and views while the coroutine is suspended, so the
// caller must keep them alive until it finishes.
asio::awaitable<Result<db::types::QueryResult>> run_read_query(const db::DatabaseConnection& conn, std::string_view sql,
                                                              std::optional<std::int64_t> limit,
                                                              std::optional<std::string_view> schema,
                                                              std::optional<db::types::RowsLayout> as_text) {
  using db::query_engine::QueryEngine;
  auto cap = db::query_engine::readonly_row_cap(limit);
  if (!cap) co_return std::unexpected(std::move(cap.error()));
  const std::string final_text = db::query_engine::readonly_final_text(conn.engine(), sql, *cap);
  // The check covers final_text, with the limit worked in, while the run below is given sql and
  // limit as they came.
  if (auto allowed = check(conn.engine(), final_text); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto running = QueryEngine::execute_readonly(conn, sql, limit, schema, as_text);
  co_return co_await std::move(running);
}

}  // namespace vellumdock::mcp::read_guard
