// FROM clause conversion: named tables and table functions, derived tables,
// JSON_TABLE, joins and comma items, with the LATERAL rule.
#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/convert_query.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

// Turns a parsed FROM clause into one leading source plus a flat list of joins.
// convert_from_clause drives the work: it sends each comma item's relation through
// convert_table_factor and each written join through convert_join, which calls
// convert_table_factor for its own right side. JSON_TABLE column lists are built by two functions
// that call each other for nested columns. No state is shared; results are moved upward, and the
// first refusal ends the conversion and is handed back unchanged.
bool body_is_dml(const SelectBody& b) { return b.is_dml(); }

// A JSON_TABLE path must be a plain string literal.
SqlResult<std::string> json_table_path(const ast::Literal& l) {
  if (l.kind == ast::LitKind::SingleQuoted || l.kind == ast::LitKind::DollarQuoted) return l.text;
  // The literal is wrapped in an expression node only so that ast::to_sql can print it in the
  // refusal text.
  ast::Expr e;
  e.kind = ast::Expr::Kind::Literal;
  e.lit = l;
  return unsupported_error(fmt::format("JSON_TABLE path must be a string literal, got: {}", ast::to_sql(e)));
}

// Converts arguments in written order and stops at the first failure. An empty list gives an empty
// vector.
SqlResult<std::vector<Expr>> convert_table_args(const std::vector<ast::FunctionArg>& args) {
  std::vector<Expr> out;
  out.reserve(args.size());
  for (const ast::FunctionArg& a : args) {
    // The kind has to be tested before a.expr is dereferenced below, since only an argument of
    // kind Expr is converted through it.
    if (a.name || a.kind != ast::FunctionArg::Kind::Expr)
      return unsupported_error("non-positional table function argument");
    auto e = convert_expr(*a.expr);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Debug form of a join constraint the engine refuses.
std::string join_constraint_debug(const ast::Join& j) {
  if (j.natural) return "Natural";
  std::string cols;
  for (std::size_t i = 0; i < j.using_columns.size(); ++i) {
    // The separator goes before every column but the first, so USING (a, b) is shown as Using([a,
    // b]).
    if (i) cols += ", ";
    cols += ast::to_sql(j.using_columns[i]);
  }
  return fmt::format("Using([{}])", cols);
}

}  // namespace

// Every accepted source fills `name`. A derived table also sets `subquery` and JSON_TABLE also
// sets `json_table`, and the callers tell the three forms apart by those two fields.
SqlResult<FromItem> convert_table_factor(const ast::TableFactor& f) {
  using K = ast::TableFactor::Kind;
  FromItem out;
  switch (f.kind) {
    case K::Table: {
      // LATERAL before a function call and UNNEST are table factors of their
      // own that the engine does not read.
      if (f.lateral || (f.args && f.name.size() == 1 && ascii_eq_ignore_case(f.name[0].value, "unnest")))
        return unsupported_error("non-table FROM source");
      if (f.with_ordinality) return unsupported_error("WITH ORDINALITY");
      if (f.alias && !f.alias->columns.empty()) return unsupported_error("table column aliases");
      out.name = object_name_to_string(f.name);
      if (f.alias) out.alias = f.alias->name.value;
      if (f.args) {
        auto args = convert_table_args(*f.args);
        if (!args) return std::unexpected(args.error());
        out.args = std::move(*args);
      }
      return out;
    }
    case K::Derived: {
      // The alias is the only name a derived table has. It is dereferenced for the column check,
      // d.alias and out.name below, so this test must stay first.
      if (!f.alias) return unsupported_error("derived table requires alias");
      if (!f.alias->columns.empty()) return unsupported_error("table column aliases");
      auto q = convert_query(*f.subquery);
      if (!q) return std::unexpected(q.error());
      if (body_is_dml(q->body)) return unsupported_error("INSERT, UPDATE or DELETE as a derived table");
      // The body test above sees only the main statement. WITH d AS (DELETE ...) SELECT ... has a
      // SELECT body and still changes rows, so the body of each CTE is tested too.
      for (const CteDefinition& c : q->ctes)
        if (body_is_dml(c.body)) return unsupported_error("WITH-DML inside subqueries (PG forbids)");
      DerivedTable d;
      d.query = std::move(*q);
      // Only recorded here, because the join type is not known at this level. convert_from_clause
      // checks it once the whole join list is built.
      d.lateral = f.lateral;
      d.alias = f.alias->name.value;
      out.name = d.alias;
      out.subquery = Box<DerivedTable>(std::move(d));
      return out;
    }
    case K::JsonTable: {
      if (f.alias && !f.alias->columns.empty()) return unsupported_error("table column aliases");
      // Without an alias the source goes by the fixed name json_table.
      out.name = f.alias ? f.alias->name.value : "json_table";
      JsonTableSpec spec;
      auto src = convert_expr(*f.json_expr);
      if (!src) return std::unexpected(src.error());
      spec.source = std::move(*src);
      auto root = json_table_path(f.json_path);
      if (!root) return std::unexpected(root.error());
      spec.root_path = std::move(*root);
      auto cols = convert_json_table_columns(f.json_columns);
      if (!cols) return std::unexpected(cols.error());
      spec.columns = std::move(*cols);
      out.json_table = Box<JsonTableSpec>(std::move(spec));
      return out;
    }
    // A join in parentheses has no counterpart in FromItem, so it leaves the switch and gets the
    // general refusal below.
    case K::NestedJoin:
      break;
  }
  return unsupported_error("non-table FROM source");
}

// Handles one column of any kind. A Nested column holds a column list of its own, which goes back
// through convert_json_table_columns, so the recursion is as deep as the written nesting.
SqlResult<JsonTableColumnSpec> convert_json_table_column(const ast::JsonTableColumn& c) {
  using K = ast::JsonTableColumn::Kind;
  switch (c.kind) {
    case K::Named: {
      // A column without PATH would need a path derived from its name, which
      // nothing downstream does; refuse it rather than read an empty path.
      if (!c.has_path) return unsupported_error("JSON_TABLE column without PATH");
      auto ty = convert_data_type(c.type);
      if (!ty) return std::unexpected(ty.error());
      auto path = json_table_path(c.path);
      if (!path) return std::unexpected(path.error());
      return JsonTableColumnSpec{JsonTableColumnSpec::Named{c.name.value, *ty, std::move(*path), c.exists}};
    }
    case K::Ordinality:
      return JsonTableColumnSpec{JsonTableColumnSpec::Ordinality{c.name.value}};
    case K::Nested: {
      // The nested path is checked before the inner columns, so a bad path is reported ahead of
      // any error inside the list.
      auto path = json_table_path(c.path);
      if (!path) return std::unexpected(path.error());
      auto cols = convert_json_table_columns(c.columns);
      if (!cols) return std::unexpected(cols.error());
      return JsonTableColumnSpec{JsonTableColumnSpec::Nested{std::move(*path), std::move(*cols)}};
    }
  }
  return unsupported_error("JSON_TABLE column");
}

SqlResult<std::vector<JsonTableColumnSpec>> convert_json_table_columns(
    const std::vector<ast::JsonTableColumn>& columns) {
  std::vector<JsonTableColumnSpec> out;
  out.reserve(columns.size());
  for (const ast::JsonTableColumn& c : columns) {
    auto col = convert_json_table_column(c);
    if (!col) return std::unexpected(col.error());
    out.push_back(std::move(*col));
  }
  return out;
}

// Converts the right side and the ON condition of one join. The left side is not stored: it is
// whatever stands before this entry in the list built by convert_from_clause.
SqlResult<JoinClause> convert_join(const ast::Join& j) {
  JoinClause out;
  switch (j.op) {
    case ast::JoinOp::Inner: out.join_type = JoinKind::Inner; break;
    case ast::JoinOp::LeftOuter: out.join_type = JoinKind::Left; break;
    case ast::JoinOp::RightOuter: out.join_type = JoinKind::Right; break;
    case ast::JoinOp::FullOuter: out.join_type = JoinKind::FullOuter; break;
    case ast::JoinOp::Cross: out.join_type = JoinKind::Cross; break;
  }
  auto item = convert_table_factor(j.relation);
  if (!item) return std::unexpected(item.error());
  // Only the name, alias, arguments and subquery of the item are carried over below, so a
  // JSON_TABLE would be lost without this refusal.
  if (item->json_table) return unsupported_error("JSON_TABLE on right side of JOIN");
  if (j.natural || j.has_using) return unsupported_error(fmt::format("join constraint: {}", join_constraint_debug(j)));
  // A join written without ON leaves on_clause empty.
  if (j.on) {
    auto on = convert_expr(*j.on);
    if (!on) return std::unexpected(on.error());
    out.on_clause = Box<Expr>(std::move(*on));
  }
  out.table = TableRef{std::move(item->name), std::move(item->alias), std::move(item->args)};
  out.subquery = std::move(item->subquery);
  return out;
}

// The first source goes into the from fields and all others into `joins`, in written order. FROM
// a, b JOIN c ON p gives a as the source, then a Cross entry for b, then an Inner entry for c
// carrying p.
SqlResult<FromClause> convert_from_clause(const std::vector<ast::TableWithJoins>& from) {
  FromClause out;
  // A SELECT without FROM is valid and yields an empty clause; the access to from[0] below relies
  // on this return.
  if (from.empty()) return out;
  auto first = convert_table_factor(from[0].relation);
  if (!first) return std::unexpected(first.error());
  out.from = std::move(first->name);
  out.from_alias = std::move(first->alias);
  out.from_args = std::move(first->args);
  out.from_subquery = std::move(first->subquery);
  out.from_json_table = std::move(first->json_table);
  for (const ast::Join& j : from[0].joins) {
    auto jc = convert_join(j);
    if (!jc) return std::unexpected(jc.error());
    out.joins.push_back(std::move(*jc));
  }
  for (std::size_t i = 1; i < from.size(); ++i) {
    auto item = convert_table_factor(from[i].relation);
    if (!item) return std::unexpected(item.error());
    if (item->json_table) return unsupported_error("JSON_TABLE in extra FROM positions not supported");
    JoinClause jc;
    // A comma means a cross product, so the item becomes a Cross join without a condition.
    jc.join_type = JoinKind::Cross;
    jc.table = TableRef{std::move(item->name), std::move(item->alias), std::move(item->args)};
    jc.subquery = std::move(item->subquery);
    out.joins.push_back(std::move(jc));
    // These joins must follow their own comma item directly, since position in the list is what
    // expresses the left side.
    for (const ast::Join& j : from[i].joins) {
      auto c = convert_join(j);
      if (!c) return std::unexpected(c.error());
      out.joins.push_back(std::move(*c));
    }
  }
  // RIGHT and FULL joins also keep right rows that match no left row, while a LATERAL subquery
  // needs a left row to run at all. Comma items were entered as Cross and pass this test.
  for (const JoinClause& jc : out.joins) {
    if (jc.subquery && jc.subquery->lateral &&
        (jc.join_type == JoinKind::Right || jc.join_type == JoinKind::FullOuter))
      return unsupported_error("LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN");
  }
  return out;
}

}  // namespace quorvel::sql
