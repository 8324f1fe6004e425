#include "sql/exec/select/derived_table.h"

#include <fmt/format.h>

#include "sql/exec/select/cte.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/parse.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

std::string derived_table_name(std::size_t n) { return fmt::format("__quorvel_from_{}", n); }

namespace {

// View expansions open on this thread.
thread_local int view_depth = 0;

}  // namespace

SqlResult<MaterializedSource> source_from_result(std::string name, QueryResult r, std::span<const std::string> names,
                                                 std::span<const Collation> collations,
                                                 const core::CancelToken* cancel) {
  MaterializedSource m;
  m.name = std::move(name);
  // Column positions are 16-bit.
  if (r.columns.size() > 65535) return fail_invalid("schema exceeds 65535 logical columns");
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    ColumnSpec c;
    c.name = ascii_lowercase(i < names.size() ? names[i] : r.columns[i]);
    c.position = static_cast<std::uint16_t>(i);
    c.key_collation = i < collations.size() ? collations[i] : Collation::Binary;
    m.columns.push_back(std::move(c));
  }
  m.rows = RowTable(m.columns.size());
  m.rows.reserve(r.rows.size());
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (auto st = check_cancel_every_256(i, cancel); !st) return std::unexpected(st.error());
    m.rows.append_row_moved(r.rows[i]);
  }
  if (auto st = check_cancel_flag(cancel); !st) return std::unexpected(st.error());
  return m;
}

std::vector<std::string> derived_output_names(const SelectBody& body, std::vector<std::string> names) {
  const auto* select = std::get_if<Box<SelectStmt>>(&body.node);
  if (!select || !*select) return names;
  const SelectStmt& s = **select;
  std::size_t expressions = 0;
  for (const ProjectionItem& it : s.columns) expressions += std::holds_alternative<ProjectionItem::Expr>(it.node);
  const std::size_t stars = s.columns.size() - expressions;
  const std::size_t share = stars && names.size() > expressions ? (names.size() - expressions) / stars : 0;
  std::size_t at = 0;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) {
      at += share;
      continue;
    }
    const auto* q = e->expr.get_if<Expr::QualifiedColumn>();
    if (q && !e->alias && at < names.size()) names[at] = q->column;
    ++at;
  }
  return names;
}

SqlResult<MaterializedSource> materialize_derived_table(StatementContext& ctx, const DerivedTable& table,
                                                        std::size_t ordinal, const QueryService& service) {
  if (table.lateral) return sql_fail(SqlError::unsupported("LATERAL is not supported yet"));
  auto r = service.run_query(ctx, table.query);
  if (!r) return std::unexpected(std::move(r.error()));
  const std::vector<Collation> collations = body_output_collations(ctx, table.query.body, r->columns.size());
  const std::vector<std::string> names = derived_output_names(table.query.body, r->columns);
  return source_from_result(table.alias.empty() ? derived_table_name(ordinal) : table.alias, std::move(*r), names,
                            collations, ctx.cancel);
}

SqlResult<MaterializedSource> materialize_view(StatementContext& ctx, const ViewDef& view) {
  if (view_depth >= 32) return sql_fail(SqlError::circular_view_reference(view.name));
  auto parsed = parse_statement(view.sql, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto* sel = parsed->get_if<Statement::Select>();
  if (!sel || !sel->query) return fail_invalid("view body is not a SELECT");
  ++view_depth;
  SqlResult<QueryResult> r;
  std::vector<Collation> collations;
  {
    // A view's SELECT names stored relations only, never the query's CTEs.
    RelationScope no_ctes(nullptr);
    r = execute_select_query(ctx, *sel->query);
    if (r) collations = body_output_collations(ctx, sel->query->body, r->columns.size());
  }
  --view_depth;
  if (!r) return std::unexpected(std::move(r.error()));
  return source_from_result(view.name, std::move(*r), view.column_aliases, collations, ctx.cancel);
}

}  // namespace quorvel::sql
