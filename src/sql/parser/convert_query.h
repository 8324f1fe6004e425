#pragma once
// Conversion of queries, FROM clauses, WITH lists and column definitions from
// the general parser's syntax tree into the engine's query and statement
// models. Pure functions of the tree: no catalog, no state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// ---- queries ----

// A query without its WITH clause: the body with its ORDER BY, LIMIT, OFFSET.
SqlResult<SelectBody> convert_query_body(const ast::Query& query);
// Refusals of query-level clauses every query gets, whatever its body.
SqlStatus check_query_clauses(const ast::Query& query);
SqlResult<SelectBody> convert_set_expr(const ast::SetExpr& body);
SqlResult<SelectStmt> convert_select(const ast::Select& select);
SqlResult<std::vector<ProjectionItem>> convert_select_items(const std::vector<ast::SelectItem>& items);
// An expression item with its alias (`AS t.x`: the text "t.x", its shown
// qualifier t).
ProjectionItem::Expr projection_expr(const ast::SelectItem& item, Expr converted);
SqlResult<std::vector<OrderByItem>> convert_order_by_items(const std::vector<ast::OrderByExpr>& items);
SqlResult<OrderByItem> convert_order_by_item(const ast::OrderByExpr& item);
SqlResult<std::vector<OrderByItem>> resolve_order_by_aliases(std::vector<OrderByItem> order_by,
                                                             const std::vector<ProjectionItem>& projection);

// ---- WITH ----

struct ConvertedCtes {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
};
SqlResult<ConvertedCtes> convert_ctes(const ast::With& with);

// ---- FROM ----

// One converted table factor; at most one of `args`, `subquery`, `json_table`.
struct FromItem {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;
  Box<DerivedTable> subquery;
  Box<JsonTableSpec> json_table;
};

struct FromClause {
  std::string from;
  std::optional<std::string> from_alias;
  Box<DerivedTable> from_subquery;
  std::optional<std::vector<Expr>> from_args;
  Box<JsonTableSpec> from_json_table;
  std::vector<JoinClause> joins;
};

SqlResult<FromClause> convert_from_clause(const std::vector<ast::TableWithJoins>& from);
SqlResult<FromItem> convert_table_factor(const ast::TableFactor& factor);
SqlResult<JoinClause> convert_join(const ast::Join& join);
SqlResult<std::vector<JsonTableColumnSpec>> convert_json_table_columns(
    const std::vector<ast::JsonTableColumn>& columns);
SqlResult<JsonTableColumnSpec> convert_json_table_column(const ast::JsonTableColumn& column);

// ---- column definitions (CREATE TABLE, ALTER TABLE ADD COLUMN) ----

struct ConvertedColumn {
  ColumnDef spec;
  std::optional<ForeignKeyDef> foreign_key;
  bool primary_key = false;
  bool unique = false;
};
SqlResult<ConvertedColumn> convert_column_def(const ast::ColumnDef& def);

// The general parser's SQL text of an expression node.
std::string render_parser_expr(const ast::Expr& e);

}  // namespace quorvel::sql
