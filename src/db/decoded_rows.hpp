#pragma once
// The decoded result of one statement, as every engine's row decoder gives it: the column list
// and one cell per column in each row. The column list comes from the first row, so a result
// without rows has no columns.
#include <vector>

#include "db/types/schema.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db {

struct DecodedRows {
  std::vector<types::ColumnMeta> columns;
  std::vector<std::vector<types::DbValue>> rows;
};

}  // namespace vellumdock::db
