// Preview expressions, projections and result-column binding per dialect; the page statement
// texts and the cut of the size columns, without a database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"
#include "db/query_engine/preview.hpp"
#include "db/query_engine/query_engine.hpp"

namespace vellumdock::db::query_engine {
namespace {

using json = nlohmann::ordered_json;
using schema::DatabaseEngine;
using schema::dialect_for;
using types::ColumnKind;
using types::ColumnMeta;
using types::DbValue;
using types::ResolvedColumns;

// These are references into the schema module, so the case tables below can hold a plain pointer
// to a dialect and a test can still pass the same name straight to the builders.
const schema::QueryDialect& pg = dialect_for(DatabaseEngine::Postgres);
const schema::QueryDialect& my = dialect_for(DatabaseEngine::Mysql);
const schema::QueryDialect& lite = dialect_for(DatabaseEngine::Sqlite);

// One row gives the input for project_column and what must come back. The size text is compared
// when a preview is expected; for a column that is read whole it stays empty and is not looked at.
struct ProjectionCase {
  const schema::QueryDialect* dialect;
  std::string column;
  ColumnKind kind;
  std::string declared;
  std::string item;                          // aliased_projection of the projection
  std::optional<ColumnKind> previewed_kind;  // absent: read whole
  std::string size;                          // the size expression (previewed columns)
};

// Pins which columns are shortened in the select list and which are read whole. The choice needs
// both the kind and the declared type: a Text column declared public.sparsevec(100) is read whole,
// as is halfvec[], while an Unknown kind with no declared type is cast to text and cut. The names
// we"ird and we`ird check that the dialect's quote character is doubled both inside the expression
// and in the alias.
TEST(Preview, ProjectionsPerEngineAndKind) {
  // The cast differs by engine. PostgreSQL casts all its previewed columns to text, MySQL casts
  // Json and Unknown but leaves Text and Interval bare, and SQLite casts none.
  const std::vector<ProjectionCase> cases = {
      {&pg, "id", ColumnKind::Integer, "int4", R"("id")", std::nullopt, ""},
      {&pg, "body", ColumnKind::Text, "text", R"(substring(("body")::text FROM 1 FOR 4096) AS "body")",
       ColumnKind::Text, R"(length(("body")::text))"},
      {&pg, "meta", ColumnKind::Json, "jsonb", R"(substring(("meta")::text FROM 1 FOR 4096) AS "meta")",
       ColumnKind::Json, R"(length(("meta")::text))"},
      {&pg, "span", ColumnKind::Interval, "interval", R"(substring(("span")::text FROM 1 FOR 4096) AS "span")",
       ColumnKind::Interval, R"(length(("span")::text))"},
      {&pg, "x", ColumnKind::Unknown, "", R"(substring(("x")::text FROM 1 FOR 4096) AS "x")", ColumnKind::Unknown,
       R"(length(("x")::text))"},
      {&pg, "emb", ColumnKind::Unknown, "vector(3)", R"("emb")", std::nullopt, ""},
      {&pg, "emb", ColumnKind::Text, "public.sparsevec(100)", R"("emb")", std::nullopt, ""},
      {&pg, "emb", ColumnKind::Unknown, "halfvec[]", R"("emb")", std::nullopt, ""},
      {&pg, "emb", ColumnKind::Vector, "", R"("emb")", std::nullopt, ""},
      {&pg, "tags", ColumnKind::Array, "_int4", R"("tags")", std::nullopt, ""},
      {&pg, "we\"ird", ColumnKind::Text, "text", R"(substring(("we""ird")::text FROM 1 FOR 4096) AS "we""ird")",
       ColumnKind::Text, R"(length(("we""ird")::text))"},
      {&my, "body", ColumnKind::Text, "longtext", "SUBSTRING(`body`, 1, 4096) AS `body`", ColumnKind::Text,
       "CHAR_LENGTH(`body`)"},
      {&my, "span", ColumnKind::Interval, "time", "SUBSTRING(`span`, 1, 4096) AS `span`", ColumnKind::Interval,
       "CHAR_LENGTH(`span`)"},
      {&my, "meta", ColumnKind::Json, "json", "SUBSTRING(CAST(`meta` AS CHAR), 1, 4096) AS `meta`",
       ColumnKind::Json, "CHAR_LENGTH(CAST(`meta` AS CHAR))"},
      {&my, "x", ColumnKind::Unknown, "geometry", "SUBSTRING(CAST(`x` AS CHAR), 1, 4096) AS `x`",
       ColumnKind::Unknown, "CHAR_LENGTH(CAST(`x` AS CHAR))"},
      {&my, "we`ird", ColumnKind::Text, "text", "SUBSTRING(`we``ird`, 1, 4096) AS `we``ird`", ColumnKind::Text,
       "CHAR_LENGTH(`we``ird`)"},
      // only PostgreSQL reads a vector kind whole; elsewhere only a pgvector declared type does
      {&my, "v", ColumnKind::Vector, "", "`v`", std::nullopt, ""},
      {&lite, "body", ColumnKind::Text, "TEXT", R"(substr("body", 1, 4096) AS "body")", ColumnKind::Text,
       R"(length("body"))"},
      {&lite, "meta", ColumnKind::Json, "JSON", R"(substr("meta", 1, 4096) AS "meta")", ColumnKind::Json,
       R"(length("meta"))"},
      {&lite, "v", ColumnKind::Unknown, "vector(3)", R"("v")", std::nullopt, ""},
      {&lite, "n", ColumnKind::Float, "REAL", R"("n")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Several rows share the column name emb or body, so the trace adds the engine and the
    // declared type to tell a failing row from its neighbours.
    SCOPED_TRACE(std::string(schema::engine_name(c.dialect->engine())) + " " + c.column + " " + c.declared);
    const auto p = project_column(*c.dialect, c.column, c.kind, c.declared);
    // A column read whole comes out as its bare quoted name, with no AS. A previewed one is an
    // expression, so it needs the alias to keep the column's name in the result.
    EXPECT_EQ(aliased_projection(*c.dialect, c.column, p.expression), c.item);
    EXPECT_EQ(p.previewed_kind, c.previewed_kind);
    if (p.previewed_kind) {
      // The projection must be the very text the pair builder gives for preview_limit. As the
      // expected strings spell out 4096, a change of that constant fails here too.
      const auto exprs = build_preview_exprs(*c.dialect, c.column, c.kind, preview_limit);
      EXPECT_EQ(exprs.preview, p.expression);
      EXPECT_EQ(exprs.size, c.size);
    }
  }
  // a non-previewed kind handed to the pair builder on PostgreSQL is not cast
  EXPECT_EQ(build_preview_exprs(pg, "n", ColumnKind::Integer, 10).preview, R"(substring("n" FROM 1 FOR 10))");
}

// Builds the resolved columns of a table from short tuples. The order of the tuples is the order
// of column_names, which the binding relies on; kinds and types are looked up by name, and the
// columns flagged true form the primary key in the same order.
ResolvedColumns resolved_of(std::vector<std::tuple<std::string, ColumnKind, std::string, bool>> columns) {
  ResolvedColumns r;
  for (auto& [name, kind, type, pk] : columns) {
    r.column_names.push_back(name);
    r.column_kinds.emplace(name, kind);
    r.column_data_types.emplace(name, type);
    if (pk) r.primary_key.push_back(name);
  }
  return r;
}

// Result columns are matched by position and not by name, since an expression comes back under a
// name such as ?column? or substring. Here position 0 becomes id and position 1 becomes meta, both
// with the declared type and kind. Position 2 takes the name bare but keeps its own type and kind,
// as none are resolved for it, and position 3 lies past the three resolved names and stays as it
// was.
TEST(Preview, BindResultColumnsRenamesAndRetypesByPosition) {
  ResolvedColumns r = resolved_of({{"id", ColumnKind::Integer, "int4", true}, {"meta", ColumnKind::Json, "jsonb", false}});
  r.column_names.push_back("bare");  // listed without kind or type
  std::vector<ColumnMeta> cols{{"?column?", "INT8", ColumnKind::Integer},
                               {"substring", "TEXT", ColumnKind::Text},
                               {"b", "TEXT", ColumnKind::Text},
                               {"extra", "BOOL", ColumnKind::Boolean}};
  bind_result_columns(r, cols);
  EXPECT_EQ(codec::to_json(cols),
            R"([{"name":"id","data_type":"int4","column_kind":"integer"},)"
            R"({"name":"meta","data_type":"jsonb","column_kind":"json"},)"
            R"({"name":"bare","data_type":"TEXT","column_kind":"text"},)"
            R"({"name":"extra","data_type":"BOOL","column_kind":"boolean"}])");
  // The other mismatch: three resolved names against one result column. The column present is
  // renamed and none is added for the names left over.
  std::vector<ColumnMeta> fewer{{"x", "INT8", ColumnKind::Integer}};
  bind_result_columns(r, fewer);
  ASSERT_EQ(fewer.size(), 1U);
  EXPECT_EQ(fewer[0].name, "id");
}

// Turns JSON text into request parameters by the codec. Text that is valid JSON but does not fit
// the type is reported with the text itself, and default parameters are returned so that the
// caller can go on; malformed JSON makes json::parse throw.
types::GetRecordsParams params_of(std::string_view text) {
  auto p = codec::from_json_value<types::GetRecordsParams>(json::parse(text));
  EXPECT_TRUE(p.has_value()) << text;
  return p ? std::move(*p) : types::GetRecordsParams{};
}

// Takes a request through parsing, the page window and the statement builder, and returns either
// the SQL or the refusal as "error: ...", so both outcomes can be compared as plain strings. The
// key columns are a separate argument: the primary key recorded in r does not by itself order the
// page, as the events cases with an empty pk show.
std::string statement(const schema::QueryDialect& d, std::string_view schema, std::string_view params,
                      const ResolvedColumns& r, std::vector<std::string> pk) {
  const auto p = params_of(params);
  auto window = types::page_window(p);
  EXPECT_TRUE(window.has_value());
  auto s = build_page_statement(d, schema, p, *window, r, pk);
  return s ? s->sql : "error: " + s.error().display();
}

TEST(PageStatement, TextsAsTheEnginesGetThem) {
  // Integer and Timestamp are read whole, so the statements for this table carry no size columns
  // and show the clauses alone.
  const auto users = resolved_of({{"id", ColumnKind::Integer, "int4", true},
                                  {"age", ColumnKind::Integer, "int4", false},
                                  {"created_at", ColumnKind::Timestamp, "timestamp", false}});
  // With no sort given, the page is ordered by the key, and the defaults are limit 100 and offset
  // 0. The two spaces before ORDER BY are part of the expected text: the empty WHERE slot still
  // leaves its separator, and when both slots are empty there are three spaces before LIMIT.
  EXPECT_EQ(statement(pg, "public", R"({"table":"users"})", users, {"id"}),
            R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)");
  // A given sort is used in its own order, created_at first, in place of the plain key order. The
  // key column id is already in it and appears once.
  EXPECT_EQ(statement(pg, "public",
                      R"({"table":"users","limit":50,"offset":100,"sort":[{"column":"created_at","direction":"Desc"},)"
                      R"({"column":"id","direction":"Asc"}]})",
                      users, {"id"}),
            R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "created_at" DESC, "id" ASC LIMIT 50 OFFSET 100)");
  // An empty sort list and no key leave nothing to order by, so the ORDER BY clause is dropped
  // altogether.
  EXPECT_EQ(statement(pg, "public", R"({"table":"events","sort":[]})", users, {}),
            R"(SELECT "id", "age", "created_at" FROM "public"."events"   LIMIT 100 OFFSET 0)");
  // The filter value goes in as the placeholder $1; the 3 itself does not show up in the statement
  // text.
  EXPECT_EQ(statement(pg, "public",
                      R"({"table":"events","filters":{"type":"clause","filter":{"column":"age","operator":"Gt","value":3}}})",
                      users, {}),
            R"(SELECT "id", "age", "created_at" FROM "public"."events" WHERE "age" > $1  LIMIT 100 OFFSET 0)");
  // A limit of 50000 is brought down to 10000. A composite key is sorted column by column in the
  // order given, and its names are used although account_id and position are not among the
  // resolved columns.
  EXPECT_EQ(statement(pg, "public", R"({"table":"lines","limit":50000})", users, {"account_id", "position"}),
            R"(SELECT "id", "age", "created_at" FROM "public"."lines"  ORDER BY "account_id" ASC, "position" ASC LIMIT 10000 OFFSET 0)");
  // Without resolved columns the select list falls back to a star. The limit 0 is kept as a real
  // limit and is not replaced by the default of 100.
  EXPECT_EQ(statement(pg, "public", R"({"table":"t","limit":0})", ResolvedColumns{}, {}),
            R"(SELECT * FROM "public"."t"   LIMIT 0 OFFSET 0)");

  const auto notes = resolved_of({{"id", ColumnKind::Integer, "INTEGER", true}, {"body", ColumnKind::Text, "TEXT", false}});
  // The preview stays in the column's own place, while its size column goes behind all the table's
  // columns. This lets the page be cut back to the table's width from the end.
  EXPECT_EQ(statement(lite, "main", R"({"table":"notes"})", notes, {"id"}),
            R"(SELECT "id", substr("body", 1, 4096) AS "body", length("body") AS "__vd_size_0" FROM "main"."notes"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)");
  const auto docs = resolved_of({{"id", ColumnKind::Integer, "int", true},
                                 {"v", ColumnKind::Unknown, "vector(3)", false},
                                 {"body", ColumnKind::Text, "text", false},
                                 {"meta", ColumnKind::Json, "json", false}});
  // Size columns are numbered among the previewed columns and not by table position: body and meta
  // are at positions 2 and 3 but get __vd_size_0 and __vd_size_1. The column v is declared
  // vector(3), so it is read whole and takes no number.
  EXPECT_EQ(statement(my, "shop", R"({"table":"we`ird"})", docs, {"id"}),
            "SELECT `id`, `v`, SUBSTRING(`body`, 1, 4096) AS `body`, SUBSTRING(CAST(`meta` AS CHAR), 1, 4096) AS "
            "`meta`, CHAR_LENGTH(`body`) AS `__vd_size_0`, CHAR_LENGTH(CAST(`meta` AS CHAR)) AS `__vd_size_1` FROM "
            "`shop`.`we``ird`  ORDER BY `id` ASC LIMIT 100 OFFSET 0");
  // schema and table are only quoted, never refused
  EXPECT_EQ(statement(pg, "we\"ird sch", R"({"table":"a b; drop"})", ResolvedColumns{}, {}),
            R"(SELECT * FROM "we""ird sch"."a b; drop"   LIMIT 100 OFFSET 0)");
}

// Pins which error a caller sees when two things are wrong. The first request has just the bad
// sort name and gets the identifier error; the second adds a filter whose "abc" does not parse as
// Integer, and the filter's message takes its place.
TEST(PageStatement, FilterRefusalWinsOverABadSortColumn) {
  const auto users = resolved_of({{"id", ColumnKind::Integer, "int4", true}});
  EXPECT_EQ(statement(pg, "public", R"({"table":"users","sort":[{"column":"na me","direction":"Asc"}]})", users, {"id"}),
            "error: Invalid parameter: Invalid identifier: na me");
  EXPECT_EQ(statement(pg, "public",
                      R"({"table":"users","sort":[{"column":"na me","direction":"Asc"}],)"
                      R"("filters":{"type":"clause","filter":{"column":"id","operator":"Eq","value":"abc"}}})",
                      users, {"id"}),
            R"(error: Invalid parameter: cannot parse "abc" as Integer)");
  // Sort columns are held to a stricter rule than schema and table names: quotes, backticks,
  // spaces, dots and comment marks are refused and not merely quoted. The message repeats the name
  // exactly as sent.
  for (std::string_view bad : {R"(id\"; DROP)", "id`", "id -- x", "a.b", "x/*"}) {
    // The innermost braces make one object out of two pairs and the pair around it makes a list of
    // one, which is the shape sort needs. Going through dump and parse again escapes the quote and
    // the backslash in the first name, so it arrives unchanged.
    json p = {{"table", "users"}, {"sort", {{{"column", bad}, {"direction", "Desc"}}}}};
    EXPECT_EQ(statement(my, "s", p.dump(), users, {}), "error: Invalid parameter: Invalid identifier: " + std::string(bad));
  }
}

// Feeds finish_page a result as the database would return it: three table columns, then one size
// column for each previewed one. The sizes must vanish from the columns and the rows, and those
// above 4096 must turn into truncated cells.
TEST(PageStatement, FinishCutsSizeColumnsAndReportsLongCells) {
  const auto r = resolved_of({{"id", ColumnKind::Integer, "int4", true},
                              {"body", ColumnKind::Text, "text", false},
                              {"meta", ColumnKind::Json, "jsonb", false}});
  // The order matters: the first entry belongs to __vd_size_0 and the second to __vd_size_1.
  const PreviewedColumns previewed{{"body", ColumnKind::Text}, {"meta", ColumnKind::Json}};
  DecodedRows d;
  d.columns = {{"id", "INT4", ColumnKind::Integer},   {"body", "TEXT", ColumnKind::Text},
               {"meta", "TEXT", ColumnKind::Text},    {"__vd_size_0", "INT4", ColumnKind::Integer},
               {"__vd_size_1", "INT4", ColumnKind::Integer}};
  // Row 0 has a body size of 4097, one over the limit, so it is reported although the cell holds
  // just "a": the size column decides and not the length of the cell. The NULL size of meta
  // reports nothing.
  d.rows.push_back({DbValue::Int{1}, DbValue::Text{"a"}, DbValue::Null{ColumnKind::Text}, DbValue::Int{4097},
                    DbValue::Null{ColumnKind::Integer}});
  // Row 1 sits on the boundary. A body of exactly 4096 characters fits whole and is not reported,
  // whereas meta with 5000 is.
  d.rows.push_back({DbValue::Int{2}, DbValue::Text{"b"}, DbValue::Text{"{}"}, DbValue::Int{4096}, DbValue::Int{5000}});
  // Row 2 has its body size as the text "9999". It is not an integer, so it counts as no size at
  // all, even though the number would be over the limit.
  d.rows.push_back({DbValue::Int{3}, DbValue::Text{"c"}, DbValue::Text{"{}"}, DbValue::Text{"9999"},
                    DbValue::Int{4098}});
  const auto result = finish_page(std::move(d), r, previewed);
  EXPECT_EQ(codec::to_json(result.columns),
            R"([{"name":"id","data_type":"int4","column_kind":"integer"},)"
            R"({"name":"body","data_type":"text","column_kind":"text"},)"
            R"({"name":"meta","data_type":"jsonb","column_kind":"json"}])");
  // The list runs row by row, with the index of the row in the page. The kind of meta is json,
  // although the database returned that column as TEXT.
  EXPECT_EQ(codec::to_json(result.truncated_cells),
            R"([{"row":0,"column":"body","full_size":4097,"kind":"text"},)"
            R"({"row":1,"column":"meta","full_size":5000,"kind":"json"},)"
            R"({"row":2,"column":"meta","full_size":4098,"kind":"json"}])");
  EXPECT_EQ(result.rows.row(1).dump(), R"({"id":2,"body":"b","meta":"{}"})");

  // an empty page takes its columns from the resolved columns
  const auto empty = finish_page(DecodedRows{}, r, previewed);
  // Three columns and not five: the size columns are no part of the page, whether there are rows
  // or not.
  EXPECT_EQ(empty.columns.size(), 3U);
  EXPECT_EQ(empty.columns[2].data_type, "jsonb");
  EXPECT_TRUE(empty.rows.empty());

  // a result of another width is left as the database gave it
  DecodedRows odd;
  // The page expects three table columns and two sizes, but this result has two columns. Cutting
  // two from its end would leave nothing, and reading b as a size would report 9999 as a long
  // cell, so neither is done. Names are still bound by position, which is why the row reads id and
  // body.
  odd.columns = {{"a", "INT4", ColumnKind::Integer}, {"b", "INT4", ColumnKind::Integer}};
  odd.rows.push_back({DbValue::Int{1}, DbValue::Int{9999}});
  const auto left = finish_page(std::move(odd), r, previewed);
  EXPECT_TRUE(left.truncated_cells.empty());
  EXPECT_EQ(left.rows.row(0).dump(), R"({"id":1,"body":9999})");
}

// A guarded pair sends a short value whole with a NULL size and leaves the cut to the reader. The
// guard is four times the limit in bytes, 4096 * 4 = 16384 and 10 * 4 = 40: a UTF-8 character
// takes at most four bytes, so a text above the guard surely has more characters than the limit.
// The MySQL dialect gets the plain, unguarded pair.
TEST(Preview, GuardedPairsCutShortValuesInTheReaderButOnMariadb) {
  // The limit is part of the case here, so the guard can be checked for two limits and is seen to
  // follow from the limit.
  struct Case {
    const schema::QueryDialect* dialect;
    std::string column;
    ColumnKind kind;
    std::int64_t limit;
    std::string preview, size;
  };
  // SQLite columns can hold values of any storage type, so its guard first asks typeof for text;
  // blobs, numbers and NULL take the substr and length branch. The cast to BLOB makes length count
  // bytes instead of characters. On PostgreSQL the size CASE has no ELSE, which yields the NULL.
  const std::vector<Case> cases = {
      {&pg, "body", ColumnKind::Text, 4096,
       R"(CASE WHEN octet_length(("body")::text) > 16384 THEN substring(("body")::text FROM 1 FOR 4096) ELSE ("body")::text END)",
       R"(CASE WHEN octet_length(("body")::text) > 16384 THEN length(("body")::text) END)"},
      {&pg, "we\"ird", ColumnKind::Json, 10,
       R"(CASE WHEN octet_length(("we""ird")::text) > 40 THEN substring(("we""ird")::text FROM 1 FOR 10) ELSE ("we""ird")::text END)",
       R"(CASE WHEN octet_length(("we""ird")::text) > 40 THEN length(("we""ird")::text) END)"},
      {&my, "meta", ColumnKind::Json, 4096, "SUBSTRING(CAST(`meta` AS CHAR), 1, 4096)", "CHAR_LENGTH(CAST(`meta` AS CHAR))"},
      {&lite, "body", ColumnKind::Text, 4096,
       R"(CASE WHEN typeof("body") = 'text' AND length(CAST("body" AS BLOB)) <= 16384 THEN "body" ELSE substr("body", 1, 4096) END)",
       R"(CASE WHEN typeof("body") = 'text' AND length(CAST("body" AS BLOB)) <= 16384 THEN NULL ELSE length("body") END)"},
      {&lite, "a\"b", ColumnKind::Unknown, 10,
       R"(CASE WHEN typeof("a""b") = 'text' AND length(CAST("a""b" AS BLOB)) <= 40 THEN "a""b" ELSE substr("a""b", 1, 10) END)",
       R"(CASE WHEN typeof("a""b") = 'text' AND length(CAST("a""b" AS BLOB)) <= 40 THEN NULL ELSE length("a""b") END)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const auto got = build_guarded_preview_exprs(*c.dialect, c.column, c.kind, c.limit);
    EXPECT_EQ(got.preview, c.preview);
    EXPECT_EQ(got.size, c.size);
  }
}

// Rows written through a page's hook, as a reader hands them over.
types::QueryResult written_page(const PageStatement& statement, const ResolvedColumns& r, DecodedRows d) {
  // The layout holds just a pointer to this cut, so the cut must outlive the writer that calls it.
  // It sees the cells as they are appended, and it is moved into finish_written_page after the
  // writer is finished, because the written text no longer tells which cells were shortened.
  PageCut cut(statement, r);
  types::RowsLayout layout{codec::Style::Indented, 1};
  layout.hook = &cut;
  types::RowsTextWriter writer(d.columns, layout);
  for (auto& row : d.rows) writer.append(row);
  // The rows of out stay empty on purpose: the page has to be made from the written text and the
  // cut, as it is when a reader writes rows straight away.
  DecodedRows out;
  out.columns = std::move(d.columns);
  out.written = std::move(writer).finish();
  return finish_written_page(std::move(out), r, statement.previewed, std::move(cut));
}

// Runs the same rows along two paths. First finish_page on cells serves as the yardstick for the
// written page, then the statement is built with PreviewCut::ByReader and the results may differ
// in one place, the long body of row 3.
TEST(PageStatement, WrittenRowsGoThroughThePageCut) {
  const auto r = resolved_of({{"id", ColumnKind::Integer, "int4", true},
                              {"body", ColumnKind::Text, "text", false},
                              {"meta", ColumnKind::Json, "jsonb", false}});
  const types::PageWindow window{};
  types::GetRecordsParams params;
  params.table = "t";
  const std::vector<std::string> key{"id"};
  // Columns and rows come from lambdas because each run moves its input away; every call gives a
  // fresh and equal copy.
  const auto columns = [] {
    return std::vector<ColumnMeta>{{"id", "INT4", ColumnKind::Integer},   {"body", "TEXT", ColumnKind::Text},
                                   {"meta", "TEXT", ColumnKind::Text},    {"__vd_size_0", "INT4", ColumnKind::Integer},
                                   {"__vd_size_1", "INT4", ColumnKind::Integer}};
  };
  // The last character takes two bytes, so counting bytes and counting characters give different
  // sizes, 4098 and 4097. A cut that counted bytes would show up in full_size.
  const std::string long_body = std::string(4096, 'x') + "\xC3\xA9";  // 4097 characters, 4098 bytes
  const auto rows = [&] {
    std::vector<std::vector<DbValue>> out;
    out.push_back({DbValue::Int{1}, DbValue::Text{"a"}, DbValue::Null{ColumnKind::Text}, DbValue::Int{4097},
                   DbValue::Null{ColumnKind::Integer}});
    out.push_back({DbValue::Int{2}, DbValue::Text{"b"}, DbValue::Text{"{}"}, DbValue::Int{4096}, DbValue::Int{5000}});
    // a size that is no integer is no cut
    out.push_back({DbValue::Int{3}, DbValue::Text{"c"}, DbValue::Text{"{}"}, DbValue::Text{"9999"},
                   DbValue::Int{4098}});
    // whole values under a NULL size: cut by the reader only when it cuts
    out.push_back({DbValue::Int{4}, DbValue::Text{long_body}, DbValue::Text{std::string(4096, 'y')},
                   DbValue::Null{ColumnKind::Integer}, DbValue::Null{ColumnKind::Integer}});
    return out;
  };

  // cut in the database: the written page is the page of cells
  const auto in_db = build_page_statement(pg, "public", params, window, r, key);
  // The statement is dereferenced from here on, so a refusal has to end the test at once.
  ASSERT_TRUE(in_db.has_value());
  DecodedRows cells;
  cells.columns = columns();
  cells.rows = rows();
  const auto expected = finish_page(std::move(cells), r, in_db->previewed);
  DecodedRows same;
  same.columns = columns();
  same.rows = rows();
  const auto written = written_page(*in_db, r, std::move(same));
  // Columns and truncated cells are compared on their own first, so a failure names the part that
  // differs. The comparison of the whole page then uses the Indented style, the one the rows were
  // written in.
  EXPECT_EQ(codec::to_json(written.columns), codec::to_json(expected.columns));
  EXPECT_EQ(codec::to_json(written.truncated_cells), codec::to_json(expected.truncated_cells));
  EXPECT_EQ(codec::to_json(written, codec::Style::Indented), codec::to_json(expected, codec::Style::Indented));
  EXPECT_EQ(written.rows.row(3)["body"], long_body);  // a NULL size means nothing to the database's cut

  // cut by the reader: the same page, but the long whole value is cut to 4096 characters
  const auto by_reader = build_page_statement(pg, "public", params, window, r, key, PreviewCut::ByReader);
  ASSERT_TRUE(by_reader.has_value());
  // The reader has to know which cells it may cut. These are positions in the select list, counted
  // from zero: id is 0, body is 1 and meta is 2.
  EXPECT_EQ(by_reader->previewed_at, (std::vector<std::size_t>{1, 2}));
  DecodedRows again;
  again.columns = columns();
  again.rows = rows();
  const auto cut = written_page(*by_reader, r, std::move(again));
  // Rows 0 to 2 are reported from their size columns as before. Row 3 is new: its size is NULL, so
  // the reader measures the body itself and finds 4097 characters. The meta of that row has
  // exactly 4096 and is not listed.
  EXPECT_EQ(codec::to_json(cut.truncated_cells),
            R"([{"row":0,"column":"body","full_size":4097,"kind":"text"},)"
            R"({"row":1,"column":"meta","full_size":5000,"kind":"json"},)"
            R"({"row":2,"column":"meta","full_size":4098,"kind":"json"},)"
            R"({"row":3,"column":"body","full_size":4097,"kind":"text"}])");
  // The cut keeps the first 4096 characters and drops the two-byte one at the end whole.
  EXPECT_EQ(cut.rows.row(3)["body"], std::string(4096, 'x'));
  EXPECT_EQ(cut.rows.row(3)["meta"], std::string(4096, 'y'));
  EXPECT_EQ(cut.rows.row(0).dump(), R"({"id":1,"body":"a","meta":null})");

  // a result of another width is written as the database gave it
  DecodedRows odd;
  // Position 1 is a previewed position for this statement, yet the width does not match the
  // statement's five columns, so b is neither cut nor taken for a size.
  odd.columns = {{"a", "INT4", ColumnKind::Integer}, {"b", "INT4", ColumnKind::Integer}};
  odd.rows.push_back({DbValue::Int{1}, DbValue::Int{9999}});
  const auto left = written_page(*by_reader, r, std::move(odd));
  EXPECT_TRUE(left.truncated_cells.empty());
  EXPECT_EQ(left.rows.row(0).dump(), R"({"id":1,"body":9999})");
}

}  // namespace
}  // namespace vellumdock::db::query_engine
