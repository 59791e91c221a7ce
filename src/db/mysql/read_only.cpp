#include "db/mysql/read_only.hpp"


#include "db/mysql/lexer_rules.hpp"
#include "db/read_only_check.hpp"

namespace vellumdock::db::mysql {

namespace {

// Each commits the open transaction before it runs, or acts outside it: a read-only transaction
// cannot hold them back.
constexpr std::string_view statement_words[] = {
    "ALTER",   "ANALYZE",  "BACKUP",    "BEGIN",     "BINLOG",   "CACHE",   "CALL",    "CHANGE",   "CHECK",
    "COMMIT",  "CREATE",   "DEALLOCATE", "DO",       "DROP",     "EXECUTE", "FLUSH",   "GRANT",    "HANDLER",
    "INSTALL", "KILL",     "LOAD",      "LOCK",      "OPTIMIZE", "PREPARE", "PURGE",   "RELEASE",  "RENAME",
    "REPAIR",  "RESET",    "REVOKE",    "ROLLBACK",  "SAVEPOINT", "SET",    "SHUTDOWN", "START",   "STOP",
    "TRUNCATE", "UNINSTALL", "UNLOCK",  "USE",       "XA"};

// User locks live with the session, not the transaction.
constexpr std::string_view functions[] = {"get_lock", "release_lock", "release_all_locks"};

constexpr std::string_view file_words[] = {"OUTFILE", "DUMPFILE"};

const read_only::CheckRules& rules() {
  static const read_only::CheckRules r{lexer_readings(), statement_words, functions, file_words};
  return r;
}

}  // namespace

types::Result<void> validate_read_only_sql(std::string_view sql) { return read_only::check_query(rules(), sql); }

types::Result<void> validate_in_read_only_tx(std::string_view sql) {
  return read_only::check_in_read_only_tx(rules(), sql);
}

}  // namespace vellumdock::db::mysql
