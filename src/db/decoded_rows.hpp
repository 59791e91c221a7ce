#pragma once
// The decoded result of one statement, as every engine's row decoder gives it: the column list
// and one cell per column in each row. The column list comes from the first row, so a result
// without rows has no columns. A caller that asked for text gets the rows in `written` instead
// (and `rows` empty).
#include <optional>
#include <vector>

#include "db/types/schema.hpp"
#include "db/types/value.hpp"
#include "db/types/written_rows.hpp"

namespace vellumdock::db {

struct DecodedRows {
  std::vector<types::ColumnMeta> columns;
  std::vector<std::vector<types::DbValue>> rows;
  std::optional<types::WrittenRows> written;
};

}  // namespace vellumdock::db
