/*
 * Runs the query behind a derived table or a view and turns its result into a named in-memory
 * source that an outer query can read like a table. Both entry points execute through
 * execute_select_query and hand the result to source_from_result, which names the columns and
 * moves the rows. Views are first parsed from their stored text, and a per-thread depth counter
 * bounds their nesting.
 */
#include "sql/exec/derived_table.h"

#include <fmt/format.h>

#include "sql/exec/cte.h"
#include "sql/exec/select.h"
#include "sql/parser/parse.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

std::string derived_table_name(std::size_t n) { return fmt::format("__quorvel_from_{}", n); }

namespace {

// Reports through status, not the return value: after a cancellation the returned source holds
// only part of the rows, so callers must check status before using it.
MaterializedSource source_from_result(std::string name, QueryResult r, std::span<const std::string> names,
                                      const core::CancelToken* cancel, SqlStatus& status) {
  MaterializedSource m;
  m.name = std::move(name);
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    ColumnSpec c;
    // Given names replace the result's own from the left, and the rest keep theirs: columns a, b,
    // c with names x, y become x, y, c.
    c.name = ascii_lowercase(i < names.size() ? names[i] : r.columns[i]);
    c.position = static_cast<std::uint16_t>(i);
    m.columns.push_back(std::move(c));
  }
  m.rows = RowTable(m.columns.size());
  m.rows.reserve(r.rows.size());
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (status = check_cancel_every_256(i, cancel); !status) return m;
    m.rows.append_row_moved(r.rows[i]);
  }
  status = check_cancel_flag(cancel);
  return m;
}

// View expansions open on this thread.
thread_local int view_depth = 0;

}  // namespace

SqlResult<MaterializedSource> materialize_derived_table(StatementContext& ctx, const DerivedTable& table,
                                                        std::size_t ordinal) {
  if (table.lateral) return sql_fail(SqlError::unsupported("LATERAL is not supported yet"));
  auto r = execute_select_query(ctx, table.query);
  if (!r) return std::unexpected(std::move(r.error()));
  SqlStatus st;
  MaterializedSource m =
      source_from_result(table.alias.empty() ? derived_table_name(ordinal) : table.alias, std::move(*r), {},
                         ctx.cancel, st);
  if (!st) return std::unexpected(st.error());
  return m;
}

SqlResult<MaterializedSource> materialize_view(StatementContext& ctx, const ViewDef& view) {
  // Up to 32 expansions may be open at once and the next one fails, which ends the recursion of a
  // view that reaches itself.
  if (view_depth >= 32) return sql_fail(SqlError::circular_view_reference(view.name));
  auto parsed = parse_statement(view.sql, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto* sel = parsed->get_if<Statement::Select>();
  if (!sel || !sel->query) return sql_fail(SqlError::plan(fmt::format("view '{}' does not hold a SELECT", view.name)));
  ++view_depth;
  SqlResult<QueryResult> r;
  {
    // A view's SELECT names stored relations only, never the query's CTEs.
    RelationScope no_ctes(nullptr);
    r = execute_select_query(ctx, *sel->query);
  }
  // Lowered before the result is examined, so a failed query also gives its level back.
  --view_depth;
  if (!r) return std::unexpected(std::move(r.error()));
  SqlStatus st;
  MaterializedSource m = source_from_result(view.name, std::move(*r), view.column_aliases, ctx.cancel, st);
  if (!st) return std::unexpected(st.error());
  return m;
}

}  // namespace quorvel::sql
