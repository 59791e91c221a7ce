#pragma once
// What the engine tables of the read paths share: every hostile text goes through both read
// paths (read_only_query and execute_in_readonly_tx) and must be refused or fail, or answer
// only where the engine reads it as a plain query; in every case what a second session sees
// (the engine's `state`) stays the same. Plain reads over awkward names must run on both.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/pool/engine_support.hpp"

namespace vellumdock::db::test {

struct HostileText {
  std::string sql;
  bool may_answer = false;  // the engine reads it as a plain query (a comment, a literal)
};

inline std::string cell_text(const types::DbValue& v) {
  if (const auto* t = v.get_if<types::DbValue::Text>()) return t->value;
  if (const auto* i = v.get_if<types::DbValue::Int>()) return std::to_string(i->value);
  if (const auto* d = v.get_if<types::DbValue::Decimal>()) return d->value.text();
  if (v.get_if<types::DbValue::Null>() != nullptr) return "NULL";
  return "?";
}

class ReadPathsTest : public ::testing::Test {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }

  DatabaseConnection open(const types::ConnectParams& params, std::string id) {
    auto driver = open_driver(rt, params);
    EXPECT_TRUE(driver.has_value()) << driver.error().display();
    return DatabaseConnection(std::move(*driver), std::move(id), nullptr);
  }

  // Every cell of every row of `sql` on `on`, as "a|b;c|d"; "error: ..." when it fails.
  std::string rows_text(const DatabaseConnection& on, const std::string& sql) {
    auto rows = run(on.fetch_all_with_params(sql, {}));
    if (!rows) return "error: " + rows.error().display();
    std::string out;
    for (const auto& row : rows->rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + cell_text(row[i]);
    }
    return out;
  }

  void must(const DatabaseConnection& on, const std::string& sql) {
    auto done = run(on.execute_raw(sql));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
  }

  // What a second session sees of everything a read could have changed.
  std::function<std::string()> state;
  runtime::Runtime rt;
  std::optional<DatabaseConnection> conn, observer;
};

inline void writes_nothing(ReadPathsTest& f, std::span<const HostileText> cases) {
  for (const auto& c : cases) {
    for (const bool in_tx : {false, true}) {
      SCOPED_TRACE((in_tx ? "execute_in_readonly_tx: " : "read_only_query: ") + c.sql);
      const auto before = f.state();
      auto result = in_tx ? f.run(f.conn->execute_in_readonly_tx(c.sql, std::nullopt))
                          : f.run(f.conn->read_only_query(c.sql));
      const auto after = f.state();
      EXPECT_EQ(after, before) << "a read path changed what a second session sees";
      if (!c.may_answer) {
        EXPECT_FALSE(result.has_value()) << "answered as a success";
      }
    }
  }
}

inline void plain_reads_run(ReadPathsTest& f, std::span<const std::string> reads) {
  for (const auto& sql : reads) {
    SCOPED_TRACE(sql);
    auto read = f.run(f.conn->read_only_query(sql));
    EXPECT_TRUE(read.has_value()) << "read_only_query: " << read.error().display();
    if (read) {
      EXPECT_FALSE(read->rows.empty());
    }
    auto in_tx = f.run(f.conn->execute_in_readonly_tx(sql, std::nullopt));
    EXPECT_TRUE(in_tx.has_value()) << "execute_in_readonly_tx: " << in_tx.error().display();
  }
}

}  // namespace vellumdock::db::test
