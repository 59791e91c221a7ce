/*
 * Renders a filter tree depth first, left to right, into one condition text while appending the
 * compared values to a single bind list shared by the whole recursion. Groups join the texts of
 * their children, and clauses combine a column expression, an operator and rendered values. A
 * placeholder takes its number from the list size just after its value is appended, so values must
 * be appended in the order their placeholders appear in the text. An empty text means "no
 * condition" and is dropped by the enclosing group.
 */
#include "db/query_engine/filter.hpp"

#include <fmt/format.h>
#include <utility>
#include <variant>

#include "db/postgres/decode.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::query_engine {

namespace {

using types::ColumnKind;
using types::DbValue;
using types::FilterOperator;
using json = nlohmann::ordered_json;

AppError invalid(std::string message) { return AppError::InvalidParameter{std::move(message)}; }

// The value as the text a pattern or a text comparison uses.
std::string value_text(const json& value) {
  // dump() would keep the JSON quotes around a string, so strings are taken directly; the number
  // 12 becomes the text 12.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump();
}

ColumnKind kind_of(std::string_view column, const ColumnKinds& kinds, const DeclaredTypes& declared_types) {
  // The declared type is looked at first, so a pgvector column is Vector whatever the kinds map
  // says. A column in neither map is Unknown and is therefore compared as text.
  if (const auto t = declared_types.find(column);
      t != declared_types.end() && postgres::pgvector_base_type(t->second)) {
    return ColumnKind::Vector;
  }
  const auto k = kinds.find(column);
  return k == kinds.end() ? ColumnKind::Unknown : k->second;
}

// Negation is folded into the operator: negated Gt gives "<=". A NULL column still matches neither
// form, just as with NOT around the comparison.
std::string_view comparison_symbol(FilterOperator op, bool negated) {
  switch (op) {
    case FilterOperator::Eq: return negated ? "!=" : "=";
    case FilterOperator::Gt: return negated ? "<=" : ">";
    case FilterOperator::Gte: return negated ? "<" : ">=";
    case FilterOperator::Lt: return negated ? ">=" : "<";
    case FilterOperator::Lte: return negated ? ">" : "<=";
    default: return "=";
  }
}

Result<std::string> clause_sql(const types::Filter& f, std::vector<DbValue>& binds, const ColumnKinds& kinds,
                               const DeclaredTypes& declared_types, const schema::QueryDialect& dialect) {
  if (auto ok = types::validate_identifier(f.column); !ok) return std::unexpected(std::move(ok.error()));
  const ColumnKind kind = kind_of(f.column, kinds, declared_types);
  // Rejects Empty as well as the comparisons, since only IsNull works on the bare column without a
  // text cast or a value.
  if (kind == ColumnKind::Vector && f.op != FilterOperator::IsNull) {
    return std::unexpected(invalid(fmt::format("vector column '{}' supports null filters only", f.column)));
  }
  const std::string q = dialect.quote_ident(f.column);
  const auto t = [&] { return dialect.column_text_cast(f.column); };
  // Picks the column side by the same text_compared test that render_value uses for the value
  // side; if the two differed, a text bind would meet a typed column or the reverse.
  const auto c = [&] { return text_compared(kind) ? t() : q; };
  const bool neg = f.negated;
  switch (f.op) {
    case FilterOperator::Eq:
    case FilterOperator::Gt:
    case FilterOperator::Gte:
    case FilterOperator::Lt:
    case FilterOperator::Lte: {
      auto v = render_value(f.value, kind, binds, dialect);
      if (!v) return v;
      return fmt::format("{} {} {}", c(), comparison_symbol(f.op, neg), *v);
    }
    case FilterOperator::Contains:
    case FilterOperator::StartsWith:
    case FilterOperator::EndsWith:
    case FilterOperator::Like: {
      const std::string keyword =
          neg ? fmt::format("NOT {}", dialect.ilike_keyword()) : std::string(dialect.ilike_keyword());
      // A raw pattern is used as written: no "%" is added, even for Contains, and nothing is
      // bound.
      if (const auto raw = types::decode_value(f.value)) {
        if (auto ok = validate_raw(*raw); !ok) return std::unexpected(std::move(ok.error()));
        return fmt::format("{} {} ({})", t(), keyword, *raw);
      }
      const std::string text = value_text(f.value);
      std::string pattern;
      switch (f.op) {
        case FilterOperator::Contains: pattern = fmt::format("%{}%", text); break;
        case FilterOperator::StartsWith: pattern = fmt::format("{}%", text); break;
        case FilterOperator::EndsWith: pattern = fmt::format("%{}", text); break;
        default: pattern = text; break;
      }
      // Append first, then number: with two values already bound, this one becomes number 3.
      // Contains with "ab" binds "%ab%".
      binds.emplace_back(DbValue::Text{std::move(pattern)});
      return fmt::format("{} {} {}", t(), keyword, dialect.param_placeholder(binds.size()));
    }
    case FilterOperator::Between: {
      if (!f.value.is_array() || f.value.size() != 2) {
        return std::unexpected(invalid(
            fmt::format("'Between' filter on column '{}' requires a 2-element array [from, to]", f.column)));
      }
      // The lower bound is rendered before the upper one so that bind order follows text order.
      auto a = render_value(f.value[0], kind, binds, dialect);
      if (!a) return a;
      auto b = render_value(f.value[1], kind, binds, dialect);
      if (!b) return b;
      return fmt::format("{} {} {} AND {}", c(), neg ? "NOT BETWEEN" : "BETWEEN", *a, *b);
    }
    case FilterOperator::IsNull: return fmt::format("{} {}", q, neg ? "IS NOT NULL" : "IS NULL");
    // NULL counts as empty, and the negated form is the exact complement, so each row satisfies
    // one of the two. The filter's value is not read.
    case FilterOperator::Empty: {
      const std::string tt = t();
      return neg ? fmt::format("({} IS NOT NULL AND {} <> '')", tt, tt)
                 : fmt::format("({} IS NULL OR {} = '')", tt, tt);
    }
    case FilterOperator::In: {
      if (!f.value.is_array()) {
        return std::unexpected(
            invalid(fmt::format("'In' filter on column '{}' requires an array value", f.column)));
      }
      // "IN ()" is a syntax error in PostgreSQL and MySQL, so an empty list becomes a constant:
      // nothing is in it, and everything, NULL columns included, is outside it.
      if (f.value.empty()) return std::string(neg ? "TRUE" : "FALSE");
      std::string items;
      for (const auto& element : f.value) {
        auto v = render_value(element, kind, binds, dialect);
        if (!v) return v;
        if (!items.empty()) items += ", ";
        items += *v;
      }
      return fmt::format("{} {} ({})", c(), neg ? "NOT IN" : "IN", items);
    }
  }
  return std::string();
}

}  // namespace

bool text_compared(ColumnKind kind) noexcept {
  return kind == ColumnKind::Interval || kind == ColumnKind::Json || kind == ColumnKind::Array ||
         kind == ColumnKind::Unknown;
}

Result<void> validate_raw(std::string_view text) {
  // A plain substring search that knows nothing of SQL quoting, so a ";" inside a string literal
  // is refused too.
  if (text.find(';') != std::string_view::npos || text.find("--") != std::string_view::npos ||
      text.find("/*") != std::string_view::npos) {
    return std::unexpected(invalid(fmt::format("raw filter value cannot contain ';', '--', or '/*': {}", text)));
  }
  return {};
}

Result<std::string> render_value(const json& value, ColumnKind kind, std::vector<DbValue>& binds,
                                 const schema::QueryDialect& dialect) {
  // Comes before the kind is considered, so a raw value works for text-compared and typed columns
  // alike and leaves the placeholder numbering unchanged. The parentheses keep it a single
  // operand.
  if (const auto raw = types::decode_value(value)) {
    if (auto ok = validate_raw(*raw); !ok) return std::unexpected(std::move(ok.error()));
    return fmt::format("({})", *raw);
  }
  if (text_compared(kind)) {
    // Compared with the column's text form, so bound as text whatever the column's type.
    if (value.is_null()) {
      // A real NULL of text type; value_text would turn it into the four-letter word null.
      binds.emplace_back(DbValue::Null{ColumnKind::Text});
    } else {
      binds.emplace_back(DbValue::Text{value_text(value)});
    }
    return dialect.param_cast(binds.size(), ColumnKind::Text);
  }
  // Conversion comes before the append, so a value that fails to convert adds nothing to the list.
  auto converted = DbValue::from_json(value, kind);
  if (!converted) return std::unexpected(std::move(converted.error()));
  binds.push_back(std::move(*converted));
  std::string placeholder = dialect.param_cast(binds.size(), kind);
  // PostgreSQL has no operator comparing inet or cidr with text, so the placeholder needs the
  // network type itself.
  if (dialect.engine() == schema::DatabaseEngine::Postgres) {
    if (kind == ColumnKind::Inet) placeholder += "::inet";
    if (kind == ColumnKind::Cidr) placeholder += "::cidr";
  }
  return placeholder;
}

Result<std::string> build_filter_sql(const types::FilterNode& node, std::vector<DbValue>& binds,
                                     const ColumnKinds& kinds, const DeclaredTypes& declared_types,
                                     const schema::QueryDialect& dialect) {
  if (const auto* raw = std::get_if<types::FilterRaw>(&node.node)) {
    if (text::trim_space(raw->sql).empty()) return std::string();
    return fmt::format("({})", raw->sql);
  }
  if (const auto* group = std::get_if<types::FilterGroup>(&node.node)) {
    std::vector<std::string> parts;
    // The first failing child ends the whole build; children without a condition leave no stray
    // AND or OR.
    for (const auto& child : group->children) {
      auto part = build_filter_sql(child, binds, kinds, declared_types, dialect);
      if (!part) return part;
      if (!part->empty()) parts.push_back(std::move(*part));
    }
    if (parts.empty()) return std::string();
    // A lone part needs no parentheses here: raw conditions and larger groups already bring their
    // own.
    if (parts.size() == 1) return std::move(parts.front());
    const std::string_view sep = group->op == types::GroupOperator::And ? " AND " : " OR ";
    // Parentheses keep a nested group whole, since AND binds tighter than OR: And[a, Or[b, c]]
    // gives (a AND (b OR c)).
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += sep;
      out += parts[i];
    }
    out += ")";
    return out;
  }
  return clause_sql(std::get<types::FilterClause>(node.node).filter, binds, kinds, declared_types, dialect);
}

}  // namespace vellumdock::db::query_engine
