#include "db/types/query.hpp"

#include <algorithm>

namespace vellumdock::db::types {

using json = nlohmann::ordered_json;

std::optional<std::string_view> decode_value(const json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.begin();
  if (it.key() != "raw" || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

namespace {

// Where each column's cell goes in a row object: the place of the first column of that name.
struct RowPlan {
  std::vector<std::size_t> slot;  // per column
  std::vector<std::size_t> first;  // per member: the column that names it
};

RowPlan plan_rows(const std::vector<ColumnMeta>& columns, std::size_t cells) {
  RowPlan plan;
  const std::size_t n = std::min(columns.size(), cells);
  plan.slot.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t s = 0;
    while (s < plan.first.size() && columns[plan.first[s]].name != columns[i].name) ++s;
    if (s == plan.first.size()) plan.first.push_back(i);
    plan.slot.push_back(s);
  }
  return plan;
}

// Row: const or rvalue vector<DbValue>; an rvalue row gives up its payloads.
template <class Row>
json row_object(const RowPlan& plan, const std::vector<ColumnMeta>& columns, Row&& row) {
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  members.reserve(plan.first.size());
  auto cell = [&](std::size_t i) {
    if constexpr (std::is_rvalue_reference_v<Row&&>) {
      return std::move(row[i]).into_json();
    } else {
      return row[i].to_json();
    }
  };
  if (plan.first.size() == plan.slot.size() && plan.slot.size() <= row.size()) {
    // No repeated names: each column's cell is its own member, in order.
    for (std::size_t i = 0; i < plan.slot.size(); ++i) members.emplace_back(columns[i].name, cell(i));
    return out;
  }
  for (std::size_t col : plan.first) members.emplace_back(columns[col].name, nullptr);
  for (std::size_t i = 0; i < plan.slot.size() && i < row.size(); ++i) {
    (members.begin() + static_cast<std::ptrdiff_t>(plan.slot[i]))->second = cell(i);
  }
  return out;
}

template <class Rows>
std::vector<json> rows_to_json(const std::vector<ColumnMeta>& columns, Rows&& rows) {
  std::vector<json> out;
  out.reserve(rows.size());
  RowPlan plan;
  std::size_t planned_for = static_cast<std::size_t>(-1);
  for (auto& row : rows) {
    // Rows are normally all as wide as the columns; plan again only when one is not.
    if (row.size() != planned_for) {
      plan = plan_rows(columns, row.size());
      planned_for = row.size();
    }
    if constexpr (std::is_rvalue_reference_v<Rows&&>) {
      out.push_back(row_object(plan, columns, std::move(row)));
      std::vector<DbValue>().swap(row);
    } else {
      out.push_back(row_object(plan, columns, row));
    }
  }
  return out;
}

}  // namespace

json db_row_to_json(const std::vector<ColumnMeta>& columns, const std::vector<DbValue>& row) {
  return row_object(plan_rows(columns, row.size()), columns, row);
}

std::vector<json> db_rows_to_json(const std::vector<ColumnMeta>& columns,
                                  const std::vector<std::vector<DbValue>>& rows) {
  return rows_to_json(columns, rows);
}

std::vector<json> db_rows_to_json(const std::vector<ColumnMeta>& columns,
                                  std::vector<std::vector<DbValue>>&& rows) {
  auto out = rows_to_json(columns, std::move(rows));
  rows.clear();
  return out;
}

Result<PageWindow> page_window(const GetRecordsParams& params) {
  PageWindow w;
  if (params.limit) {
    if (*params.limit < 0) {
      return std::unexpected(AppError::InvalidParameter{
          "limit must not be negative, got " + std::to_string(*params.limit)});
    }
    w.limit = std::min(*params.limit, max_page_limit);
  }
  if (params.offset) {
    if (*params.offset < 0) {
      return std::unexpected(AppError::InvalidParameter{
          "offset must not be negative, got " + std::to_string(*params.offset)});
    }
    w.offset = *params.offset;
  }
  return w;
}

}  // namespace vellumdock::db::types
