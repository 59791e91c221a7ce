// The query commands (stand-ins until the query engine is wired to them).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/sql_editor.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> queries_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::opt;
  using app::sync_command;
  using std::string;
  using Jsons = std::vector<Json>;
  constexpr auto queries = unavailable("query commands");
  return {
      async_command("get_records", queries, arg<string>("connectionId"), arg<Json>("params")),
      async_command("execute_query", query::execute_query, arg<string>("connectionId"), arg<string>("sql"),
                    opt<string>("schema"), opt<bool>("system"), app::state<db::ConnectionManager>("manager")),
      async_command("get_record_by_pk", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<string>("pkColumn"), arg<Json>("pkValue")),
      async_command("get_cell_value", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<Json>("pk"), arg<string>("column")),
      async_command("get_related_records", queries, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), arg<Json>("pkValue"), arg<string>("relationship"),
                    opt<std::int64_t>("limit")),
      async_command("get_relation_counts", queries, arg<string>("connectionId"), arg<string>("fromSchema"),
                    arg<string>("fromTable"), arg<string>("fromColumn"), arg<Jsons>("pkValues")),
      sync_command("format_sql", query::format_sql, arg<string>("sql")),
  };
}

}  // namespace vellumdock::commands
