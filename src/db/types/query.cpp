#include "db/types/query.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>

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

// ── ResultRows ──────────────────────────────────────────────────────────────────────────────

namespace {

// The rows of a written array read back as JSON values.
std::vector<json> written_values(const WrittenRows& rows) {
  json parsed = rows.layout.escaped ? json::parse(json::parse("\"" + rows.text + "\"").get<std::string>())
                                    : json::parse(rows.text);
  std::vector<json> out;
  out.reserve(parsed.size());
  for (auto& row : parsed) out.push_back(std::move(row));
  return out;
}

}  // namespace

ResultRows ResultRows::from_written(WrittenRows rows) {
  ResultRows out;
  out.written_ = std::move(rows);
  return out;
}

std::optional<WrittenRows> ResultRows::take_written() noexcept {
  std::optional<WrittenRows> out = std::move(written_);
  written_.reset();
  return out;
}

ResultRows ResultRows::from_cells(const std::vector<ColumnMeta>& columns,
                                  std::vector<std::vector<DbValue>>&& rows) {
  ResultRows out;
  out.columns_ = columns;
  out.cells_ = std::move(rows);
  rows.clear();
  out.cells_form_ = true;
  return out;
}

void ResultRows::to_values() {
  if (written_) {
    values_ = written_values(*written_);
    written_.reset();
    return;
  }
  if (!cells_form_) return;
  values_ = db_rows_to_json(columns_, std::move(cells_));
  cells_ = {};
  columns_ = {};
  cells_form_ = false;
}

void ResultRows::reserve(std::size_t n) {
  if (written_) return;
  if (cells_form_) {
    cells_.reserve(n);
  } else {
    values_.reserve(n);
  }
}

void ResultRows::push_back(json row) {
  to_values();
  values_.push_back(std::move(row));
}

json ResultRows::row(std::size_t i) const {
  if (written_) return written_values(*written_).at(i);
  return cells_form_ ? db_row_to_json(columns_, cells_.at(i)) : values_.at(i);
}

std::vector<json> ResultRows::json_values() const {
  if (written_) return written_values(*written_);
  return cells_form_ ? db_rows_to_json(columns_, cells_) : values_;
}

codec::Status codec_read(codec::In in, ResultRows& out) {
  std::vector<json> values;
  auto st = codec_read(in, values);
  out = ResultRows(std::move(values));
  return st;
}

}  // namespace vellumdock::db::types

namespace vellumdock::codec::detail {

Status msgpack_read(MsgPackCursor& c, db::types::ResultRows& out) {
  std::vector<nlohmann::ordered_json> values;
  auto st = msgpack_read(c, values);
  out = db::types::ResultRows(std::move(values));
  return st;
}

}  // namespace vellumdock::codec::detail

namespace vellumdock::db::types {

namespace {

// The members of a row `cells` wide, as db_row_to_json lays them out: the column that names each
// member and the cell that fills it (the last of that name).
struct Member {
  std::size_t name;
  std::size_t cell;
};

std::vector<Member> row_members(const std::vector<ColumnMeta>& columns, std::size_t cells) {
  const RowPlan plan = plan_rows(columns, cells);
  std::vector<Member> members;
  members.reserve(plan.first.size());
  for (std::size_t col : plan.first) members.push_back({col, col});
  for (std::size_t i = 0; i < plan.slot.size(); ++i) members[plan.slot[i]].cell = i;
  return members;
}

// The members for rows of one width; planned again only when a row is not as wide as the last.
class MemberCache {
 public:
  explicit MemberCache(const std::vector<ColumnMeta>& columns) : columns_(columns) {}
  bool planned_for(std::size_t cells) const noexcept { return cells == width_; }
  const std::vector<Member>& of(std::size_t cells) {
    if (cells != width_) {
      members_ = row_members(columns_, cells);
      width_ = cells;
    }
    return members_;
  }

 private:
  const std::vector<ColumnMeta>& columns_;
  std::vector<Member> members_;
  std::size_t width_ = static_cast<std::size_t>(-1);
};

// One cell as DbValue::to_json writes it.
template <class W>
void write_cell(W& w, const DbValue& cell) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DbValue::Null>) {
          w.null();
        } else if constexpr (std::is_same_v<V, DbValue::Int>) {
          w.sint(v.value);
        } else if constexpr (std::is_same_v<V, DbValue::Float>) {
          if (std::isfinite(v.value)) {
            w.f64(v.value);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<V, DbValue::Bool>) {
          w.boolean(v.value);
        } else if constexpr (std::is_same_v<V, DbValue::Text> ||
                             std::is_same_v<V, DbValue::Interval>) {
          w.string(v.value);
        } else if constexpr (std::is_same_v<V, DbValue::Decimal>) {
          w.string(v.value.text());
        } else if constexpr (std::is_same_v<V, DbValue::Json> || std::is_same_v<V, DbValue::Array>) {
          codec::codec_write(w, v.value.get());
        } else {
          w.string(*cell.to_text());  // the text to_json gives these kinds
        }
      },
      cell.value);
}

// The most bytes of a cell's compact text written by put_cell, or 0 for a cell it leaves to a
// JsonWriter.
std::size_t cell_room(const DbValue& cell) {
  if (const auto* t = cell.get_if<DbValue::Text>()) return codec::json_string_room(t->value.size());
  if (cell.get_if<DbValue::Int>()) return codec::max_integer_text;
  if (cell.get_if<DbValue::Float>()) return codec::max_float_text;
  if (cell.is_null() || cell.get_if<DbValue::Bool>()) return 5;
  if (const auto* d = cell.get_if<DbValue::Decimal>()) return d->value.text().size() + 2;
  return 0;
}

char* put_literal(char* o, std::string_view text) {
  std::memcpy(o, text.data(), text.size());
  return o + text.size();
}

// A cell that has room, as write_cell writes it.
char* put_cell(char* o, const DbValue& cell) {
  if (const auto* t = cell.get_if<DbValue::Text>()) return codec::write_json_string(o, t->value);
  if (const auto* i = cell.get_if<DbValue::Int>()) return codec::write_integer(o, i->value);
  if (const auto* f = cell.get_if<DbValue::Float>()) {
    return std::isfinite(f->value) ? codec::write_float(o, f->value) : put_literal(o, "null");
  }
  if (const auto* b = cell.get_if<DbValue::Bool>()) return put_literal(o, b->value ? "true" : "false");
  // Decimal texts are digits, a sign and a point: nothing to escape.
  if (const auto* d = cell.get_if<DbValue::Decimal>()) {
    *o++ = '"';
    o = put_literal(o, d->value.text());
    *o++ = '"';
    return o;
  }
  return put_literal(o, "null");
}

// Row objects as compact text, straight into the output: each row sized once and written
// without a writer's bookkeeping; a row with a cell of another kind goes through one.
class CompactRowWriter {
 public:
  explicit CompactRowWriter(const std::vector<ColumnMeta>& columns) : columns_(columns), plans_(columns) {}

  void append(std::string& out, std::span<const DbValue> row) {
    const auto& members = members_of(row.size());
    std::size_t room = heads_size_ + 1;  // and the closing brace
    for (const Member& m : members) {
      const std::size_t cell = cell_room(row[m.cell]);
      if (cell == 0) {
        room = 0;
        break;
      }
      room += cell;
    }
    if (members.empty()) {
      out += "{}";
    } else if (room) {
      const std::size_t old = out.size();
      out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
        char* o = buf + old;
        for (std::size_t m = 0; m < members.size(); ++m) {
          o = put_literal(o, heads_[m]);
          o = put_cell(o, row[members[m].cell]);
        }
        *o++ = '}';
        return static_cast<std::size_t>(o - buf);
      });
    } else {
      for (std::size_t m = 0; m < members.size(); ++m) {
        out += heads_[m];
        codec::JsonWriter w(out);  // one value at the top: no separator of its own
        write_cell(w, row[members[m].cell]);
      }
      out += '}';
    }
  }

  // A row of `width` cells whose texts `cells` writes.
  void append_texts(std::string& out, std::size_t width, CellTexts& cells) {
    const auto& members = members_of(width);
    if (members.empty()) {
      out += "{}";
      return;
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      out += heads_[m];
      cells.write(members[m].cell, out);
    }
    out += '}';
  }

 private:
  const std::vector<Member>& members_of(std::size_t width) {
    const bool same = plans_.planned_for(width);
    const auto& members = plans_.of(width);
    if (!same) {
      // Per member of the current width: `{"name":` for the first, `,"name":` for the others.
      heads_.clear();
      heads_size_ = 0;
      for (std::size_t m = 0; m < members.size(); ++m) {
        std::string& head = heads_.emplace_back(m == 0 ? "{" : ",");
        codec::append_json_string(head, columns_[members[m].name].name);
        head += ':';
        heads_size_ += head.size();
      }
    }
    return members;
  }

  const std::vector<ColumnMeta>& columns_;
  MemberCache plans_;
  std::vector<std::string> heads_;
  std::size_t heads_size_ = 0;
};

// One row object through a writer.
template <class W>
void write_row(W& w, MemberCache& plans, const std::vector<ColumnMeta>& columns, std::span<const DbValue> row) {
  const auto& members = plans.of(row.size());
  w.begin_map(members.size());
  for (const Member& m : members) {
    w.key(columns[m.name].name);
    write_cell(w, row[m.cell]);
  }
  w.end_map();
}

constexpr std::size_t max_rows_room = std::size_t{256} << 20;

// Room for the rest of `total` rows at the size of the `written` rows so far (since `start`)
// and an eighth more, once a few are written; at most 256 MiB more, as `total` may be a row cap
// far above the rows that come. Room not written to is never touched, so it costs no memory.
// Without a total the text grows as a string does up to 1 MiB and then gets that room at once,
// rather than being moved at each doubling (and held twice while it moves).
// Room asked ahead is only a hint: where the system refuses that much address space (strict
// overcommit), the text grows as it comes instead.
void reserve_hint(std::string& out, std::size_t size) {
  try {
    out.reserve(size);
  } catch (const std::bad_alloc&) {
  }
}

void reserve_rest(std::string& out, std::size_t start, std::size_t written, std::size_t total) {
  if (total == 0) {
    if (out.size() >= (std::size_t{1} << 20) && out.capacity() < max_rows_room) reserve_hint(out, max_rows_room);
    return;
  }
  if (written != 16 || total <= written) return;
  const std::size_t rest = ((out.size() - start) / written + 1) * (total - written);
  reserve_hint(out, out.size() + std::min(rest + rest / 8, max_rows_room));
}

void append_compact_rows(std::string& out, const std::vector<ColumnMeta>& columns,
                         const std::vector<std::vector<DbValue>>& rows) {
  CompactRowWriter writer(columns);
  out += '[';
  const std::size_t start = out.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) out += ',';
    writer.append(out, rows[r]);
    reserve_rest(out, start, r + 1, rows.size());
  }
  out += ']';
}

}  // namespace

template <class W>
void codec_write(W& w, const ResultRows& rows) {
  if (rows.written_) {
    if constexpr (std::is_same_v<W, codec::JsonWriter>) {
      if (rows.written_->layout.fits(w.style(), w.depth())) {
        std::string& out = w.value_out();
        // Room for what usually follows too (the result's other members), so that the text
        // is not moved again once the rows are in.
        out.reserve(out.size() + rows.written_->text.size() + (std::size_t{64} << 10));
        out.append(rows.written_->text);
        return;
      }
    }
    codec::codec_write(w, written_values(*rows.written_));
    return;
  }
  if (!rows.cells_form_) {
    codec::codec_write(w, rows.values_);
    return;
  }
  if constexpr (std::is_same_v<W, codec::JsonWriter>) {
    if (w.style() == codec::Style::Compact) {
      append_compact_rows(w.value_out(), rows.columns_, rows.cells_);
      return;
    }
  }
  MemberCache plans(rows.columns_);
  w.begin_array(rows.cells_.size());
  for (const auto& row : rows.cells_) write_row(w, plans, rows.columns_, row);
  w.end_array();
}

template void codec_write(codec::JsonWriter&, const ResultRows&);
template void codec_write(codec::MsgPackWriter&, const ResultRows&);
template void codec_write(codec::ValueWriter&, const ResultRows&);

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

namespace vellumdock::db::types {

// ── RowsTextWriter ──────────────────────────────────────────────────────────────────────────

struct RowsTextWriter::State {
  State(const std::vector<ColumnMeta>& of, RowsLayout layout, std::size_t expected_rows)
      : hook(layout.hook), columns(of), compact(columns), plans(columns), expected(expected_rows) {
    keep = hook ? std::min(hook->columns(columns), columns.size()) : columns.size();
    columns.resize(keep);  // the writers hold the list by reference
    layout.hook = nullptr;  // the text keeps no pointer to it
    out.layout = layout;
    if (layout.escaped) out.text = take_text_buffer();
    out.text.clear();
    std::string& to = target();
    if (layout.style == codec::Style::Compact) {
      to += '[';
    } else {
      indented.emplace(to, layout.style, layout.depth);
      indented->begin_array(expected);
    }
    flush();
    start = out.text.size();
  }

  // Where the writers write: the text itself, or for an escaped text one row's JSON at a time.
  std::string& target() { return out.layout.escaped ? row_text : out.text; }
  void flush() {
    if (!out.layout.escaped) return;
    codec::append_json_chars(out.text, row_text);
    row_text.clear();
  }

  RowHook* hook = nullptr;
  std::size_t keep = 0;  // leading cells written
  std::vector<ColumnMeta> columns;
  WrittenRows out;
  CompactRowWriter compact;
  MemberCache plans;
  std::optional<codec::JsonWriter> indented;
  std::size_t expected = 0;
  std::size_t start = 0;
  std::string row_text;

  void write(std::span<const DbValue> row);
  void written();
};

RowsTextWriter::RowsTextWriter(const std::vector<ColumnMeta>& columns, RowsLayout layout, std::size_t expected_rows)
    : state_(std::make_unique<State>(columns, layout, expected_rows)) {}

RowsTextWriter::~RowsTextWriter() = default;

void RowsTextWriter::append(std::span<const DbValue> row) {
  if (state_->hook) {
    std::vector<DbValue> copy(row.begin(), row.end());
    append(copy);
    return;
  }
  state_->write(row);
}

void RowsTextWriter::append(std::vector<DbValue>& cells) {
  State& s = *state_;
  std::span<const DbValue> row = cells;
  if (s.hook) {
    s.hook->row(s.out.count, cells);
    if (row.size() > s.keep) row = row.first(s.keep);
  }
  s.write(row);
}

void RowsTextWriter::State::write(std::span<const DbValue> row) {
  State& s = *this;
  if (s.indented) {
    write_row(*s.indented, s.plans, s.columns, row);
  } else {
    std::string& to = s.target();
    if (s.out.count) to += ',';
    s.compact.append(to, row);
  }
  written();
}

void RowsTextWriter::State::written() {
  flush();
  ++out.count;
  reserve_rest(out.text, start, out.count, expected);
}

bool RowsTextWriter::takes_texts() const noexcept { return !state_->hook; }

void RowsTextWriter::append_texts(std::size_t width, CellTexts& cells) {
  State& s = *state_;
  if (s.indented) {
    codec::JsonWriter& w = *s.indented;
    const auto& members = s.plans.of(width);
    w.begin_map(members.size());
    for (const Member& m : members) {
      w.key(s.columns[m.name].name);
      cells.write(m.cell, w);
    }
    w.end_map();
  } else {
    std::string& to = s.target();
    if (s.out.count) to += ',';
    s.compact.append_texts(to, width, cells);
  }
  s.written();
}

void append_cell_json(std::string& out, const DbValue& cell) {
  codec::JsonWriter w(out);  // one value at the top: no separator of its own
  write_cell(w, cell);
}

void write_cell_json(codec::JsonWriter& w, const DbValue& cell) { write_cell(w, cell); }

std::size_t RowsTextWriter::count() const noexcept { return state_->out.count; }

WrittenRows RowsTextWriter::finish() && {
  State& s = *state_;
  if (s.indented) {
    s.indented->end_array();
    s.indented.reset();
  } else {
    s.target() += ']';
  }
  s.flush();
  return std::move(s.out);
}

namespace {

// The most a kept buffer may hold: a larger one is freed once given back.
constexpr std::size_t max_kept_buffer = std::size_t{256} << 20;
// Below this a buffer is not worth keeping.
constexpr std::size_t min_kept_buffer = std::size_t{1} << 20;

std::mutex kept_mutex;
std::string kept_buffer;

}  // namespace

std::string take_text_buffer() {
  std::string out;
  const std::lock_guard lock(kept_mutex);
  out.swap(kept_buffer);
  return out;
}

void give_back_text_buffer(std::string&& buffer) {
  if (buffer.capacity() < min_kept_buffer || buffer.capacity() > max_kept_buffer) return;
  std::string freed;
  {
    const std::lock_guard lock(kept_mutex);
    if (buffer.capacity() <= kept_buffer.capacity()) return;
    freed.swap(kept_buffer);  // the smaller one, freed outside the lock
    kept_buffer.swap(buffer);
  }
}

}  // namespace vellumdock::db::types

namespace vellumdock::db::types {

namespace {

constexpr RowsLayout answer_member{codec::Style::Indented, 1};
constexpr RowsLayout compact_member{codec::Style::Compact, 0};

// The answer of `result` in `member`'s style around an empty array, and where the rows go in it.
// The array's place is the one "rows" member of the top object. Indented, a member name in the
// text has its line breaks escaped, so only that member starts a line with `  "rows": `; compact,
// a quote inside a string is escaped, so `"rows":` is a member name, and the members before the
// rows (the columns) have none of that name. `result` keeps the empty array.
std::optional<std::pair<std::string, std::size_t>> answer_around_rows(QueryResult& result, const RowsLayout& member) {
  result.rows = ResultRows::from_written(WrittenRows{"[]", 0, member});
  std::string shell = codec::to_json(result, member.style);
  const std::string_view key = member.style == codec::Style::Compact ? "\"rows\":[]" : "\n  \"rows\": []";
  const std::size_t at = shell.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{std::move(shell), at + key.size() - 2};
}

// `before` and codec::to_json(result, member.style), with rows written for that place taken as
// the answer's buffer: the text before the rows goes in front of them in one move.
std::string answer_in_rows_buffer(QueryResult&& result, const RowsLayout& member, std::string_view before = {}) {
  const auto whole = [&] {
    if (before.empty()) return codec::to_json(result, member.style);
    std::string out(before);
    out += codec::to_json(result, member.style);
    return out;
  };
  if (!result.rows.holds_text()) return whole();
  std::optional<WrittenRows> rows = result.rows.take_written();
  if (!rows->layout.fits(member.style, member.depth)) {
    result.rows = ResultRows::from_written(std::move(*rows));
    return whole();
  }
  auto around = answer_around_rows(result, member);
  if (!around) {
    result.rows = ResultRows::from_written(std::move(*rows));
    return whole();
  }
  const auto& [shell, value] = *around;
  std::string head(before);
  head.append(shell, 0, value);
  std::string out = std::move(rows->text);
  out.reserve(out.size() + head.size() + shell.size());
  out.insert(0, head);
  out.append(shell, value + 2);
  return out;
}

}  // namespace

std::string to_indented_json(QueryResult&& result) { return answer_in_rows_buffer(std::move(result), answer_member); }

std::string to_compact_json(QueryResult&& result) { return answer_in_rows_buffer(std::move(result), compact_member); }

std::string to_compact_json(std::vector<QueryResult>&& results) {
  // The result with the most written text holds the answer; the others are written around it.
  std::optional<std::size_t> host;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& rows = results[i].rows;
    if (rows.holds_text() && (!host || rows.text_size() > results[*host].rows.text_size())) host = i;
  }
  if (!host) return codec::to_json(results);
  std::string before = "[";
  for (std::size_t i = 0; i < *host; ++i) {
    before += codec::to_json(results[i]);
    before += ',';
    results[i] = QueryResult{};
  }
  std::string out = answer_in_rows_buffer(std::move(results[*host]), compact_member, before);
  for (std::size_t i = *host + 1; i < results.size(); ++i) {
    out += ',';
    out += codec::to_json(results[i]);
    results[i] = QueryResult{};
  }
  out += ']';
  return out;
}

std::vector<std::string> indented_json_chars(QueryResult&& result) {
  const RowsLayout& member = answer_member;
  std::vector<std::string> pieces;
  const auto whole = [&pieces](std::string_view text) {
    pieces.emplace_back();
    codec::append_json_chars(pieces.back(), text);
    return std::move(pieces);
  };
  if (!result.rows.holds_text()) return whole(codec::to_json(result, codec::Style::Indented));
  std::optional<WrittenRows> rows = result.rows.take_written();
  const RowsLayout& layout = rows->layout;
  if (!layout.escaped || layout.style != member.style || layout.depth != member.depth) {
    result.rows = ResultRows::from_written(std::move(*rows));
    return whole(to_indented_json(std::move(result)));
  }
  auto around = answer_around_rows(result, member);
  if (!around) {
    result.rows = ResultRows::from_written(std::move(*rows));
    return whole(to_indented_json(std::move(result)));
  }
  const auto& [shell, value] = *around;
  pieces.resize(3);
  codec::append_json_chars(pieces[0], std::string_view(shell).substr(0, value));
  pieces[1] = std::move(rows->text);
  codec::append_json_chars(pieces[2], std::string_view(shell).substr(value + 2));
  return pieces;
}

}  // namespace vellumdock::db::types
