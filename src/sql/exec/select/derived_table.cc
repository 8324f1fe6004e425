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
                                                 const core::CancelToken* cancel,
                                                 std::span<const ColumnSpec> named) {
  MaterializedSource m;
  m.name = std::move(name);
  // Column positions are 16-bit.
  if (r.columns.size() > 65535) return fail_invalid("schema exceeds 65535 logical columns");
  m.columns.reserve(r.columns.size());
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    ColumnSpec c;
    if (i < names.size()) {
      c.name = names[i];
    } else if (i < named.size()) {
      c.take_name_of(named[i]);
    } else {
      c.name = r.columns[i];
    }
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

SqlResult<MaterializedSource> materialize_derived_table(StatementContext& ctx, const DerivedTable& table,
                                                        std::size_t ordinal, const QueryService& service) {
  if (table.lateral) return sql_fail(SqlError::unsupported("LATERAL is not supported yet"));
  auto r = service.run_query(ctx, table.query);
  if (!r) return std::unexpected(std::move(r.error()));
  const std::vector<Collation> collations = query_output_collations(ctx, table.query, r->columns.size());
  const std::vector<ColumnSpec> named = query_output_names(ctx, table.query, r->columns);
  return source_from_result(table.alias.empty() ? derived_table_name(ordinal) : table.alias, std::move(*r), {},
                            collations, ctx.cancel, named);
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
  std::vector<ColumnSpec> named;
  {
    // A view's SELECT names stored relations only, never the query's CTEs.
    RelationScope no_ctes(nullptr);
    r = execute_select_query(ctx, *sel->query);
    if (r) {
      collations = query_output_collations(ctx, *sel->query, r->columns.size());
      // Declared column names are given whole; the columns past them keep
      // the names the query gave them.
      if (view.column_aliases.size() < r->columns.size()) named = query_output_names(ctx, *sel->query, r->columns);
    }
  }
  --view_depth;
  if (!r) return std::unexpected(std::move(r.error()));
  return source_from_result(view.name, std::move(*r), view.column_aliases, collations, ctx.cancel, named);
}

}  // namespace quorvel::sql
