#include "db/postgres/read_check.hpp"

#include <algorithm>
#include <span>

#include "db/postgres/lexer_rules.hpp"
#include "db/connection_ops/statement.hpp"
#include "db/read_only_check.hpp"
#include "db/sql_lexer.hpp"

namespace vellumdock::db::postgres {

namespace {

using sql::Token;
using sql::TokenKind;

// The server's own views are trusted, except those that read its configuration files:
// pg_hba_file_rules, pg_ident_file_mappings, pg_file_settings.
// Built-in functions refused whatever their volatility: they run SQL given as text (or read
// whole tables, views included, through SQL of their own), read or list the server's files, or
// put the session into backup mode.
constexpr std::string_view refused_builtins[] = {
    "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml", "cursor_to_xmlschema",
    "table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
    "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
    "ts_stat", "ts_rewrite", "pg_read_file", "pg_read_file_old", "pg_read_binary_file", "pg_stat_file", "pg_ls_dir",
    "pg_ls_logdir", "pg_ls_waldir", "pg_ls_tmpdir", "pg_ls_archive_statusdir", "pg_ls_logicalsnapdir",
    "pg_ls_logicalmapdir", "pg_ls_replslotdir", "pg_current_logfile", "pg_hba_file_rules", "pg_ident_file_mappings",
    "pg_show_all_file_settings", "pg_backup_start", "pg_backup_stop", "lo_import", "lo_export"};

// Volatile built-ins that only read what they show: no effect, no file, no SQL of their own.
constexpr std::string_view harmless_volatile_builtins[] = {
    "random", "clock_timestamp", "timeofday", "gen_random_uuid", "pg_lock_status", "pg_blocking_pids",
    "pg_safe_snapshot_blocking_pids", "pg_prepared_xact", "pg_database_size", "pg_relation_size", "pg_table_size",
    "pg_indexes_size", "pg_total_relation_size", "pg_tablespace_size", "pg_current_wal_lsn",
    "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
    "pg_last_xact_replay_timestamp", "pg_is_in_recovery", "pg_is_wal_replay_paused", "pg_get_wal_replay_pause_state",
    "pg_notification_queue_usage", "pg_jit_available", "pg_partition_tree", "pg_partition_ancestors",
    "pg_sequence_last_value", "pg_get_backend_memory_contexts", "pg_get_shmem_allocations",
    "pg_stat_get_xact_blocks_fetched", "pg_stat_get_xact_blocks_hit", "pg_stat_get_xact_function_calls",
    "pg_stat_get_xact_function_self_time", "pg_stat_get_xact_function_total_time", "pg_stat_get_xact_numscans",
    "pg_stat_get_xact_tuples_deleted", "pg_stat_get_xact_tuples_fetched", "pg_stat_get_xact_tuples_hot_updated",
    "pg_stat_get_xact_tuples_inserted", "pg_stat_get_xact_tuples_returned", "pg_stat_get_xact_tuples_updated",
    "pg_stat_have_stats", "pg_stat_get_recovery_prefetch", "pg_collation_actual_version",
    "pg_database_collation_actual_version"};

constexpr std::string_view view_name = "pg_temp.vellumdock_read_check";
constexpr std::string_view function_name = "pg_temp.vellumdock_read_check";
constexpr std::string_view refusal_mark = "vellumdock-refused:";

// The fields of a stored query tree that name what the server will call or read, by oid: f a
// function, o an operator, r a relation, t a type. Names written into the tree escape their
// blanks with a backslash; those are made into "_" first (escaped backslashes dropped before),
// so that no alias can forge or hide a field.
constexpr std::string_view tree_refs =
    "SELECT CASE WHEN a[1] IN ('opno', 'eqop', 'sortop') THEN 'o' WHEN a[1] = 'relid' THEN 'r' "
    "WHEN a[1] IN ('resulttype', 'consttype') THEN 't' ELSE 'f' END, a[2]::pg_catalog.oid "
    // one short pattern, the fields picked after: the server's regular expressions slow down
    // with every alternative
    "FROM pg_catalog.regexp_matches(TREE, ' :([a-z]+) ([0-9]+)', 'g') a WHERE a[1] IN ('funcid', 'opfuncid', "
    "'hashfuncid', 'negfuncid', 'aggfnoid', 'winfnoid', 'tsmhandler', 'opno', 'eqop', 'sortop', 'relid', "
    "'resulttype', 'consttype') "
    "UNION ALL SELECT 'o', pg_catalog.unnest(pg_catalog.string_to_array(a[1], ' '))::pg_catalog.oid "
    "FROM pg_catalog.regexp_matches(TREE, ' :opnos [(]o ([0-9 ]+)[)]', 'g') a";

std::string refs_of(std::string_view tree) {
  const std::string plain = "pg_catalog.replace(pg_catalog.replace(" + std::string(tree) +
                            ", E'\\\\\\\\', ''), E'\\\\ ', '_')";
  std::string out(tree_refs);
  for (std::size_t at; (at = out.find("TREE")) != std::string::npos;) out.replace(at, 4, plain);
  return out;
}

std::string text_array(std::span<const std::string_view> names) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out + "]::pg_catalog.name[]";
}

// Every oid the view reaches, then what of it is refused; the refusal is raised as an error (a
// text cast to integer) so that the pipeline's later steps, the statement among them, never run.
std::string build_check() {
  std::string sql = "WITH RECURSIVE refs(kind, id) AS (SELECT m.kind, m.id FROM pg_catalog.pg_rewrite r, LATERAL (";
  sql += refs_of("r.ev_action::text");
  // looked up as it runs, not when planned: the plan is kept for the session, the view is not
  sql += ") m(kind, id) WHERE r.ev_class = pg_catalog.to_regclass('";
  sql += view_name;
  sql += "') UNION SELECT e.kind, e.id FROM refs x, LATERAL ("
         // an operator runs its function; a user aggregate its parts
         "SELECT 'f'::text, o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE x.kind = 'o' AND o.oid = x.id "
         "UNION ALL SELECT 'f', f FROM pg_catalog.pg_aggregate a, LATERAL pg_catalog.unnest(ARRAY[a.aggtransfn, "
         "a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, "
         "a.aggmfinalfn]::pg_catalog.oid[]) f WHERE x.kind = 'f' AND x.id >= 16384 AND a.aggfnoid = x.id "
         // a parent table reads its children; a domain checks its base type's constraints too
         "UNION ALL SELECT 'r', i.inhrelid FROM pg_catalog.pg_inherits i WHERE x.kind = 'r' AND i.inhparent = x.id "
         "UNION ALL SELECT 't', ty.typbasetype FROM pg_catalog.pg_type ty WHERE x.kind = 't' AND ty.oid = x.id "
         "AND ty.typtype = 'd' "
         // the trees the server runs on the way: user functions' SQL bodies and argument defaults,
         // user views' bodies, row-level security policies, domain constraints
         "UNION ALL SELECT m.kind, m.id FROM (SELECT p.prosqlbody::text FROM pg_catalog.pg_proc p WHERE x.kind = 'f' "
         "AND x.id >= 16384 AND p.oid = x.id UNION ALL SELECT p.proargdefaults::text FROM pg_catalog.pg_proc p "
         "WHERE x.kind = 'f' AND x.id >= 16384 AND p.oid = x.id UNION ALL SELECT w.ev_action::text FROM "
         "pg_catalog.pg_rewrite w WHERE x.kind = 'r' AND x.id >= 16384 AND w.ev_class = x.id UNION ALL SELECT "
         "pol.polqual::text FROM pg_catalog.pg_policy pol JOIN pg_catalog.pg_class c ON c.oid = pol.polrelid AND "
         "c.relrowsecurity WHERE x.kind = 'r' AND pol.polrelid = x.id UNION ALL SELECT c.conbin::text FROM "
         "pg_catalog.pg_constraint c WHERE x.kind = 't' AND c.contypid = x.id) tr(tree), LATERAL (";
  sql += refs_of("tr.tree");
  sql += ") m(kind, id) WHERE tr.tree IS NOT NULL) e(kind, id) WHERE e.id <> 0), "
         "refused(what) AS (SELECT p.proname::text || '()' FROM refs x, LATERAL (SELECT * FROM pg_catalog.pg_proc p "
         // looked up by oid, ref by ref (OFFSET 0 keeps it so): a few refs, not a scan of every function
         "WHERE x.kind = 'f' AND p.oid = x.id OFFSET 0) p WHERE CASE WHEN p.oid < 16384 THEN p.proname = ANY (";
  sql += text_array(refused_builtins);
  sql += ") OR (p.provolatile = 'v' AND NOT p.proname = ANY (";
  sql += text_array(harmless_volatile_builtins);
  sql += ")) WHEN p.prokind = 'a' THEN false WHEN p.prosqlbody IS NOT NULL THEN false "
         "WHEN p.provolatile = 'i' AND p.prolang IN (12, 13) AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d "
         "WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND d.deptype = 'e') "
         "THEN false ELSE true END "
         "UNION SELECT CASE WHEN c.relkind = 'f' THEN 'the foreign table ' ELSE 'the view ' END || c.relname FROM "
         "refs x, LATERAL (SELECT * FROM pg_catalog.pg_class c WHERE x.kind = 'r' AND c.oid = x.id OFFSET 0) c WHERE c.relkind = 'f' OR (c.oid < 16384 "
         "AND c.relname IN ('pg_hba_file_rules', 'pg_ident_file_mappings', 'pg_file_settings'))) "
         "SELECT CASE WHEN l IS NULL THEN 0 ELSE ('";
  sql += refusal_mark;
  sql += "' || l)::pg_catalog.int4 END FROM (SELECT pg_catalog.string_agg(what, ', ' ORDER BY what) FROM refused) s(l)";
  return sql;
}

// The check as a session's temporary function: the server plans its query once per session
// (planning was most of the check's cost) instead of on every read. JIT would compile the check's
// expressions for nothing; search_path cannot reach in.
std::string build_function() {
  return "CREATE OR REPLACE FUNCTION " + std::string(function_name) +
         "() RETURNS pg_catalog.int4 LANGUAGE plpgsql SET jit = off SET search_path = pg_catalog AS "
         "$vellumdock_check$BEGIN IF pg_catalog.to_regclass('" +
         std::string(view_name) + "') IS NULL THEN RAISE EXCEPTION 'the read check found no view'; END IF; RETURN (" +
         build_check() + "); END$vellumdock_check$";
}

bool is_constant(const Token& t) { return t.kind == TokenKind::Number || t.kind == TokenKind::String; }

// A SELECT of constants only, under the given reading.
bool selects_constants(const sql::LexerRules& rules, std::string_view sql) {
  sql::Lexer lex(rules, sql);
  bool first = true;
  bool after_as = false;
  while (auto token = lex.next()) {
    if (!token->is_code()) continue;
    if (first) {
      if (!token->is_word("SELECT")) return false;
      first = false;
      continue;
    }
    if (after_as) {
      if (token->kind != TokenKind::Word && token->kind != TokenKind::QuotedName) return false;
      after_as = false;
      continue;
    }
    if (token->is_word("AS")) {
      after_as = true;
      continue;
    }
    const bool allowed = is_constant(*token) || (token->kind == TokenKind::Punct && token->text == ",") ||
                         token->is_word("NULL") || token->is_word("TRUE") || token->is_word("FALSE") ||
                         token->is_word("LIMIT");
    if (!allowed) return false;
  }
  return !first && !after_as;
}

// The query the statement runs: the text itself, or what follows EXPLAIN and its options.
std::string_view query_of(std::string_view sql) {
  const auto& rules = lexer_rules();
  sql::Lexer lex(rules, sql);
  std::optional<Token> token;
  const auto next_code = [&] {
    do token = lex.next();
    while (token && !token->is_code());
  };
  next_code();
  if (!token || !token->is_word("EXPLAIN")) return sql;
  next_code();
  if (token && token->text == "(") {
    for (int depth = 1; depth > 0;) {
      next_code();
      if (!token) return {};
      if (token->text == "(") ++depth;
      if (token->text == ")") --depth;
    }
    next_code();
  }
  while (token && (token->is_word("ANALYZE") || token->is_word("ANALYSE") || token->is_word("VERBOSE"))) next_code();
  if (!token) return {};
  return sql.substr(static_cast<std::size_t>(token->text.data() - sql.data()));
}

// Whether the query's first code token opens a query: SELECT, WITH, VALUES, TABLE or "(".
bool opens_query(std::string_view query) {
  sql::Lexer lex(lexer_rules(), query);
  auto token = lex.next();
  while (token && !token->is_code()) token = lex.next();
  if (!token) return false;
  return token->is_word("SELECT") || token->is_word("WITH") || token->is_word("VALUES") || token->is_word("TABLE") ||
         (token->kind == TokenKind::Punct && token->text == "(");
}

}  // namespace

types::Result<std::optional<ReadCheckSteps>> read_check_steps(std::string_view sql) {
  const auto word = sql::first_word(lexer_rules(), sql);
  if (Token{TokenKind::Word, word}.is_word("SHOW")) return std::nullopt;
  bool constants = true;
  for (const auto& rules : lexer_readings()) constants = constants && selects_constants(rules, sql);
  if (constants) return std::nullopt;

  // Anything but a query may run functions while it is planned, before the read-only
  // transaction refuses it.
  const auto query = query_of(sql);
  if (!opens_query(query)) return std::unexpected(types::AppError::QueryNotAllowed{std::string(read_only::only_queries_message)});
  for (const auto& rules : lexer_readings()) {
    if (sql::count_statements(rules, sql) > 1) {
      return std::unexpected(types::AppError::QueryNotAllowed{std::string(connection_ops::one_statement_only)});
    }
  }
  // The query goes inside the view as written. Where its parentheses or quotes do not balance as
  // the server reads them, the statement itself cannot parse, nor can the view: nothing runs.
  ReadCheckSteps steps;
  steps.view = "CREATE TEMP VIEW " + std::string(view_name) + " AS SELECT 1 FROM (\n" + std::string(query) + "\n) AS q";
  steps.check = "SELECT " + std::string(function_name) + "()";
  steps.drop = "DROP VIEW IF EXISTS " + std::string(view_name);
  return steps;
}

const std::string& read_check_function() {
  static const std::string sql = build_function();
  return sql;
}

std::optional<types::AppError> read_check_refusal(const types::DbError& error) {
  const std::string& message = error.server_message.empty() ? error.text : error.server_message;
  if (error.sqlstate == "25006") {
    return types::AppError::QueryNotAllowed{"the read check cannot run on a read-only server"};
  }
  const auto mark = message.find(refusal_mark);
  if (error.sqlstate != "22P02" || mark == std::string::npos) return std::nullopt;
  std::string_view what = std::string_view(message).substr(mark + refusal_mark.size());
  what = what.substr(0, std::min(what.find('"'), what.find(", ")));
  return types::AppError::QueryNotAllowed{std::string(what) + " is not allowed on a read path"};
}

}  // namespace vellumdock::db::postgres
