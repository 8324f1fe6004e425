#include "sql/exec/select/derived_table.h"

#include <fmt/format.h>

#include "sql/exec/select/cte.h"
#include "sql/catalog/schema_cache.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/parse.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

std::string derived_table_name(std::size_t n) { return fmt::format("__quorvel_from_{}", n); }

namespace {

// View expansions open on this thread.
thread_local int view_depth = 0;

// Whether the view would be merged into a statement that reads it as its
// only source: no column list, and a body that is a bare `SELECT *` over one
// stored table with at most a WHERE without subqueries. Its body reads no
// other view, so it opens no level of nesting.
bool inlinable_view(const SchemaCache& schema, const ViewDef& view, const SelectQuery& q) {
  if (!view.column_aliases.empty() || !q.ctes.empty() || q.recursive || !q.body.is_select()) return false;
  const SelectStmt& s = *std::get<0>(q.body.node);
  if (!s.joins.empty() || !s.group_by.empty() || s.having || s.distinct || !s.order_by.empty() || s.limit ||
      s.offset || s.from_subquery || s.from_args || s.from_json_table || select_contains_subquery(s))
    return false;
  if (s.columns.size() != 1 || !std::holds_alternative<ProjectionItem::AllColumns>(s.columns[0].node)) return false;
  return !s.from.empty() && schema.get_table(ascii_lowercase(s.from)) != nullptr;
}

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
  const OutputNaming naming = query_output_naming(ctx, table.query, r->columns);
  return source_from_result(table.alias.empty() ? derived_table_name(ordinal) : table.alias, std::move(*r), {},
                            naming.collations, ctx.cancel, naming.names);
}

SqlResult<MaterializedSource> materialize_view(StatementContext& ctx, const ViewDef& view, bool lone_source) {
  auto parsed = parse_statement(view.sql, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto* sel = parsed->get_if<Statement::Select>();
  if (!sel || !sel->query) return fail_invalid("view body is not a SELECT");
  // A view the statement could read as its table (its only source, whose
  // table no relation of the statement hides) is no level of nesting.
  const bool counted = !lone_source || !inlinable_view(ctx.schema, view, *sel->query) ||
                       find_cte_relation(std::get<0>(sel->query->body.node)->from) != nullptr;
  if (counted && view_depth >= 32) return sql_fail(SqlError::circular_view_reference(view.name));
  view_depth += counted ? 1 : 0;
  SqlResult<QueryResult> r;
  std::vector<Collation> collations;
  std::vector<ColumnSpec> named;
  {
    // A view's SELECT names stored relations only, never the query's CTEs.
    RelationScope no_ctes(nullptr);
    r = execute_select_query(ctx, *sel->query);
    if (r) {
      // Declared column names are given whole; the columns past them keep
      // the names the query gave them.
      if (view.column_aliases.size() < r->columns.size()) {
        OutputNaming naming = query_output_naming(ctx, *sel->query, r->columns);
        collations = std::move(naming.collations);
        named = std::move(naming.names);
      } else {
        collations = query_output_collations(ctx, *sel->query, r->columns.size());
      }
    }
  }
  view_depth -= counted ? 1 : 0;
  if (!r) return std::unexpected(std::move(r.error()));
  auto m = source_from_result(view.name, std::move(*r), view.column_aliases, collations, ctx.cancel, named);
  // An earlier build named such a view's rows so: a name given whole also
  // answers to the part after any '.', after every other name of the row.
  if (m && view.earlier_rows)
    for (ColumnSpec& c : m->columns)
      if (c.qualifier.empty() && c.name.find('.') != std::string::npos) c.name_split_unknown = true;
  return m;
}

}  // namespace quorvel::sql
