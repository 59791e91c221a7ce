/*
 * Binds the PostgreSQL lexer readings and two word lists into one rule set, which both read-only
 * checks hand to the shared checker with the statement text. Comment stripping stands apart from
 * them: it uses neither the rules nor the lexer.
 */
#include "db/postgres/read_only.hpp"


#include "db/postgres/lexer_rules.hpp"
#include "db/read_only_check.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::postgres {

namespace {

// A read-only transaction does not stop these: COPY can write a server file, LOAD brings a library
// into the backend, and CALL and DO run a body that the text need not show.
constexpr std::string_view statement_words[] = {"CALL", "CHECKPOINT", "COPY", "DO", "LOAD"};

// Allowed inside a read-only transaction, yet what they do stays after its ROLLBACK, or acts
// outside the database; and the large-object writers, which the server lets run there.
constexpr std::string_view functions[] = {
    "pg_advisory_lock", "pg_advisory_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
    "lo_import", "lo_export", "lo_create", "lo_creat", "lo_from_bytea", "lo_unlink", "lo_put", "lowrite",
    "lo_truncate", "lo_truncate64", "dblink", "dblink_exec", "dblink_connect", "dblink_connect_u", "dblink_send_query",
    "dblink_open", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile",
    "pg_switch_wal", "pg_create_restore_point", "pg_promote", "pg_logical_emit_message",
    "pg_create_physical_replication_slot", "pg_create_logical_replication_slot", "pg_drop_replication_slot",
    "pg_replication_slot_advance", "pg_copy_physical_replication_slot", "pg_copy_logical_replication_slot",
    "pg_stat_reset", "pg_stat_reset_shared", "pg_stat_reset_single_table_counters",
    "pg_stat_reset_single_function_counters", "pg_stat_reset_slru", "pg_stat_reset_replication_slot",
    "pg_file_write", "pg_file_rename", "pg_file_unlink", "pg_wal_replay_pause", "pg_log_backend_memory_contexts"};

const read_only::CheckRules& rules() {
  // Built on the first call, which the language makes safe across threads, then shared by later
  // ones.
  static const read_only::CheckRules r{lexer_readings(), statement_words, functions, {}};
  return r;
}

}  // namespace

std::string_view strip_leading_comments(std::string_view sql) noexcept {
  while (true) {
    sql = text::trim_start_space(sql);
    if (sql.size() < 2) return sql;
    if (sql.starts_with("--")) {
      const auto newline = sql.find('\n', 2);
      if (newline == std::string_view::npos) return {};
      sql.remove_prefix(newline + 1);
    } else if (sql.starts_with("/*")) {
      const auto close = sql.find("*/", 2);
      if (close == std::string_view::npos) return {};
      sql.remove_prefix(close + 2);
    } else {
      return sql;
    }
  }
}

types::Result<void> validate_read_only_sql(std::string_view sql) { return read_only::check_query(rules(), sql); }

types::Result<void> validate_in_read_only_tx(std::string_view sql) {
  return read_only::check_in_read_only_tx(rules(), sql);
}

}  // namespace vellumdock::db::postgres
