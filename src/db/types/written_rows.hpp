#pragma once
// Result rows written as text while they are read: the JSON array of row objects that
// ResultRows writes, laid out for the writer it will be put into, so that a large result never
// stands as a table of cells (or JSON values) beside its text.
//
//   RowsTextWriter rows(columns, RowsLayout{codec::Style::Indented, 1});
//   rows.append(cells);                       // per row, as the decoder reads it
//   WrittenRows done = std::move(rows).finish();
//   result.rows = ResultRows::from_written(std::move(done));   // db/types/query.hpp
//
// A row's members and cells are those of db_row_to_json (a repeated name keeps its first place
// and the later cell). A RowHook in the layout sees each row first and may change its cells or
// leave trailing columns out of the text (a page's hidden size columns).
//
// An escaped layout writes the same text as the characters of a JSON string holding it (no
// quotes), for an answer that carries the rows' JSON as a string (the MCP tool text): the
// answer is then escaped once, as it is written. Such a text starts in the buffer last given
// back with give_back_text_buffer, so that one large answer after another reuses the same pages.
//
// A reader whose cells have a JSON text of their own may give a row as those texts instead
// (append_texts), when the layout has no hook.
//
// Plain values: nothing here blocks; the one kept buffer is taken and given back under a
// mutex held for a swap.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/json_writer.hpp"
#include "db/types/schema.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::types {

// Sees the rows of a written result before they are written. Owned by the caller; it must
// outlive the read it is given to. Called on the thread that reads the rows.
class RowHook {
 public:
  virtual ~RowHook() = default;
  // Once, with the statement's columns as they will be written (their names may be changed),
  // before the first row: how many leading columns are written (the rest are seen by row() but
  // left out of the text).
  virtual std::size_t columns(std::vector<ColumnMeta>& all) = 0;
  // Each row, numbered from 0, with all its cells; cells may be changed.
  virtual void row(std::size_t index, std::span<DbValue> cells) = 0;
  // Whether a reader that can may hand column `column`'s text to row() with its bytes as
  // stored, even when they are not well-formed UTF-8; the hook then makes well-formed
  // (text::lossy_utf8) whatever of it stays in the cell. Asked once per column after columns().
  virtual bool takes_stored_text(std::size_t /*column*/) const { return false; }
};

// Where the rows array will stand: the writer's style and, for the indented style, the number
// of containers around the array (1: a member of the top object). Compact text ignores depth.
struct RowsLayout {
  codec::Style style = codec::Style::Compact;
  std::size_t depth = 0;
  RowHook* hook = nullptr;  // not part of the layout a writer checks
  bool escaped = false;     // the characters of a JSON string holding the array's text

  // Whether the text goes into such a writer as it is; an escaped text never does.
  bool fits(codec::Style writer_style, std::size_t writer_depth) const noexcept {
    return !escaped && style == writer_style && (style == codec::Style::Compact || depth == writer_depth);
  }

  // How many rows the statement may give (its row cap), for a reader that cannot tell before
  // the end and sizes the text with it (RowsTextWriter's expected_rows); 0: not known. Not
  // part of the layout either.
  std::size_t expected_rows = 0;
};

// The array's text with the number of rows in it.
struct WrittenRows {
  std::string text = "[]";
  std::size_t count = 0;
  RowsLayout layout;
};

// The kept buffer for the next escaped text (empty when none is kept); the largest buffer given
// back is kept, up to a bound, and any other freed.
std::string take_text_buffer();
void give_back_text_buffer(std::string&& buffer);

// Writes the cells of one row for RowsTextWriter::append_texts, as write_cell_json writes the
// cells' values.
class CellTexts {
 public:
  virtual ~CellTexts() = default;
  // Appends cell `index`'s compact JSON text to `out`.
  virtual void write(std::size_t index, std::string& out) = 0;
  // Writes cell `index` as the next value of `w` (an indented writer, just after a key).
  virtual void write(std::size_t index, codec::JsonWriter& w) = 0;
};

// One cell as the rows' text holds it: compact into `out`, or as the next value of `w`.
void append_cell_json(std::string& out, const DbValue& cell);
void write_cell_json(codec::JsonWriter& w, const DbValue& cell);

class RowsTextWriter {
 public:
  // `expected_rows` (when known) lets the text be sized once after the first rows; without it
  // the text gets room for 256 MiB once it passes 1 MiB (room not written is never touched).
  RowsTextWriter(const std::vector<ColumnMeta>& columns, RowsLayout layout, std::size_t expected_rows = 0);
  ~RowsTextWriter();
  RowsTextWriter(const RowsTextWriter&) = delete;
  RowsTextWriter& operator=(const RowsTextWriter&) = delete;

  // With a hook the row goes through it first: the row itself (changed in place), or for a
  // span a copy of it.
  void append(std::vector<DbValue>& row);
  void append(std::span<const DbValue> row);
  // Whether rows may be given as their cells' texts: a layout without a hook.
  bool takes_texts() const noexcept;
  // One row of `width` cells, each written by `cells`; only when takes_texts().
  void append_texts(std::size_t width, CellTexts& cells);
  std::size_t count() const noexcept;
  // Closes the array.
  WrittenRows finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellumdock::db::types
