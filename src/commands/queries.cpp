// The query commands: pages, key look-ups, the SQL editor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/lookups.hpp"
#include "commands/query.hpp"
#include "commands/sql_editor.hpp"
#include "commands/table.hpp"

namespace vellumdock::commands {

// Builds the table of query commands. An entry holds the command's name, its handler and one
// reader per handler parameter, matched by position: get_records takes connection_id, params and
// manager, so its readers come in that order. The quoted argument names are what the caller must
// send. Swapping two readers of one type, such as "fromSchema" and "fromTable", would still
// compile but hand the handler the wrong values.
std::vector<app::Command> queries_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::opt;
  using app::sync_command;
  using std::string;
  using Jsons = std::vector<Json>;
  // opt marks an argument that may be missing, arg one that is required. Key values are read as
  // Json, so text and number keys pass through alike. format_sql takes nothing but the SQL text,
  // so it needs no connection manager and is the one synchronous entry.
  return {
      async_command("get_records", query::get_records, arg<string>("connectionId"),
                    arg<db::types::GetRecordsParams>("params"), app::state<db::ConnectionManager>("manager")),
      async_command("execute_query", query::execute_query, arg<string>("connectionId"), arg<string>("sql"),
                    opt<string>("schema"), opt<bool>("system"), app::state<db::ConnectionManager>("manager")),
      async_command("get_record_by_pk", query::get_record_by_pk, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<string>("pkColumn"), arg<Json>("pkValue"),
                    app::state<db::ConnectionManager>("manager")),
      async_command("get_cell_value", query::get_cell_value, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<Json>("pk"), arg<string>("column"),
                    app::state<db::ConnectionManager>("manager")),
      async_command("get_related_records", query::get_related_records, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("table"), arg<Json>("pkValue"), arg<string>("relationship"),
                    opt<std::int64_t>("limit"), app::state<db::ConnectionManager>("manager")),
      async_command("get_relation_counts", query::get_relation_counts, arg<string>("connectionId"),
                    arg<string>("fromSchema"), arg<string>("fromTable"), arg<string>("fromColumn"),
                    arg<Jsons>("pkValues"), app::state<db::ConnectionManager>("manager")),
      sync_command("format_sql", query::format_sql, arg<string>("sql")),
  };
}

}  // namespace vellumdock::commands
