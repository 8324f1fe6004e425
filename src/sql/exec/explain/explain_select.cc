// EXPLAIN of one SELECT core: what it reads and how (SCAN / SEARCH lines with
// their access paths), then one line per processing stage.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "sql/exec/explain/explain.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/prepared_scan.h"
#include "sql/exec/select/select_shape.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/plan/where_join_keys.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

// Bounds are expected to carry comparison operators; any other operator prints as "?" instead of
// failing the EXPLAIN.
const char* op_symbol(BinaryOpKind op) noexcept {
  switch (op) {
    case BinaryOpKind::Eq: return "=";
    case BinaryOpKind::NotEq: return "!=";
    case BinaryOpKind::Lt: return "<";
    case BinaryOpKind::Gt: return ">";
    case BinaryOpKind::LtEq: return "<=";
    case BinaryOpKind::GtEq: return ">=";
    default: return "?";
  }
}

// Ignores case, so callers may pass either the name as written or its lower-cased form.
bool name_in_list(std::string_view name, std::span<const std::string> names) {
  for (const std::string& n : names) {
    if (ascii_eq_ignore_case(n, name)) return true;
  }
  return false;
}

// An alias that differs from the table name in case alone adds nothing: for table users, the alias
// Users gives no suffix, while U gives " AS u".
std::string alias_suffix(std::string_view table, const std::optional<std::string>& alias) {
  if (!alias || ascii_eq_ignore_case(*alias, table)) return {};
  return " AS " + ascii_lowercase(*alias);
}

// An index past the last column yields "?". The fallback is static because the function returns a
// reference that must outlive the call.
const std::string& column_name(const TableSchema& t, std::size_t c) {
  static const std::string kUnknown = "?";
  return c < t.columns().size() ? t.columns()[c].name : kUnknown;
}

std::string join_parts(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

}  // namespace

// Produces text for a person to read, not for parsing back: binary kinds print a placeholder and a
// vector prints its dimension without its elements.
std::string render_plan_literal(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return fmt::format("{}", v.as_integer());
    case ValueKind::Real: {
      const double r = v.as_real();
      if (std::isnan(r)) return "NaN";
      if (std::isinf(r)) return r < 0 ? "-inf" : "inf";
      // Fixed notation spells out every place, so 1e21 prints as 1 followed by 21 zeros. The
      // largest double has 309 integer digits and the smallest subnormal takes 326 characters, so
      // 512 is enough and the conversion result needs no check. NaN and infinities have returned
      // already.
      char buf[512];
      auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case ValueKind::Text: return fmt::format("'{}'", v.as_text());
    case ValueKind::Blob: return "BLOB";
    case ValueKind::Boolean: return v.as_boolean() ? "true" : "false";
    case ValueKind::Time: return fmt::format("TIME '{}'", format_time(v.as_time()));
    case ValueKind::Date: return fmt::format("DATE '{}'", format_date(v.as_date()));
    case ValueKind::Timestamp: return fmt::format("TIMESTAMP '{}'", format_timestamp(v.as_timestamp()));
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      return fmt::format("INTERVAL '{}'", format_interval(iv.months, iv.days, iv.micros));
    }
    case ValueKind::Json: return fmt::format("JSON '{}'", v.as_text());
    case ValueKind::Jsonb: return "JSONB '<binary>'";
    case ValueKind::TsVector: return "TSVECTOR '<binary>'";
    case ValueKind::TsQuery: return "TSQUERY '<binary>'";
    case ValueKind::Array: {
      std::string out;
      format_value_literal(v, out);
      return out;
    }
    case ValueKind::Vector: return fmt::format("VECTOR({})", v.as_vector().size());
  }
  return "?";
}

// Each branch fills `access` for its kind of path. A full scan matches none of them and leaves it
// empty, which is what selects SCAN over SEARCH at the end; a new path kind without a branch would
// therefore show as a scan.
std::string render_access_path_line(std::string_view table_name, const std::optional<std::string>& alias,
                                    const AccessPath& path, const TableSchema& table,
                                    std::optional<std::uint64_t> row_count) {
  const std::string suffix = alias_suffix(table_name, alias);
  const auto& pk = table.primary_key();
  // Pairs values with key columns by position and stops at the shorter list. With key (a, b),
  // values 5 and 7 give "a = 5, b = 7", and a prefix holding just 5 gives "a = 5".
  auto pk_parts = [&](std::span<const Value> values) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < std::min(values.size(), pk.size()); ++i) {
      parts.push_back(fmt::format("{} = {}", column_name(table, pk[i]), render_plan_literal(values[i])));
    }
    return join_parts(parts);
  };
  std::string access;
  if (auto* p = path.get_if<AccessPath::PkLookup>()) {
    access = fmt::format("USING PRIMARY KEY ({})", pk_parts(p->values));
  } else if (auto* p = path.get_if<AccessPath::PkPrefix>()) {
    access = fmt::format("USING PRIMARY KEY PREFIX ({})", pk_parts(p->values));
  } else if (auto* p = path.get_if<AccessPath::PkRange>()) {
    std::vector<std::string> parts;
    // Range bounds apply to the first key column. Without a primary key, the index one past the
    // last column is passed on purpose to obtain the "?" name.
    const std::string& first = pk.empty() ? column_name(table, table.columns().size()) : column_name(table, pk[0]);
    for (const auto& [op, v] : p->bounds) {
      parts.push_back(fmt::format("{} {} {}", first, op_symbol(op), render_plan_literal(v)));
    }
    access = fmt::format("USING PRIMARY KEY RANGE ({})", join_parts(parts));
  } else if (auto* p = path.get_if<AccessPath::IndexScan>()) {
    std::vector<std::string> parts;
    const std::size_t n = p->key_columns.size();
    // Index keys are shown as "?" rather than by value. With key (a, b, c), an equality count of 1
    // and a lower bound, the result is "a = ?, b > ?": bounds belong to the column right after the
    // equalities. If equalities cover the whole key there is no such column, and the bounds are
    // not printed.
    for (std::size_t i = 0; i < std::min<std::size_t>(p->eq_count, n); ++i) {
      parts.push_back(fmt::format("{} = ?", column_name(table, p->key_columns[i])));
    }
    if (!p->bounds.empty() && p->eq_count < n) {
      for (const auto& [op, v] : p->bounds) {
        parts.push_back(fmt::format("{} {} ?", column_name(table, p->key_columns[p->eq_count]), op_symbol(op)));
      }
    }
    // Without key conditions the parentheses are left out, so no empty "()" appears.
    access = parts.empty() ? fmt::format("USING INDEX {}", p->index_name)
                           : fmt::format("USING INDEX {} ({})", p->index_name, join_parts(parts));
  } else if (path.is<AccessPath::InvertedScan>()) {
    access = "USING INVERTED INDEX";
  } else if (auto* p = path.get_if<AccessPath::InListLookup>()) {
    // Lists run to thousands of values: the line gives their number.
    const std::string count = fmt::format("{} value{}", p->value_count, p->value_count == 1 ? "" : "s");
    std::vector<std::string> parts;
    // An empty index name means the list is looked up through the primary key. There the other
    // columns show their values: key (a, b) with a = 5 and three values for b gives "a = 5, b IN
    // (3 values)". The branch for a named index prints "?" for the equalities instead.
    if (p->index.index_name.empty()) {
      for (std::size_t i = 0; i < std::min(p->pk_values.size(), pk.size()); ++i) {
        parts.push_back(i == p->in_position
                            ? fmt::format("{} IN ({})", column_name(table, pk[i]), count)
                            : fmt::format("{} = {}", column_name(table, pk[i]), render_plan_literal(p->pk_values[i])));
      }
      access = fmt::format("USING PRIMARY KEY {}({})", p->key_prefixes ? "PREFIX " : "", join_parts(parts));
    } else {
      const auto& cols = p->index.key_columns;
      // Columns before the IN position are equalities; those after it take no part in the lookup
      // and are not listed.
      for (std::size_t i = 0; i < std::min(p->in_position, cols.size()); ++i) {
        parts.push_back(fmt::format("{} = ?", column_name(table, cols[i])));
      }
      if (p->in_position < cols.size()) {
        parts.push_back(fmt::format("{} IN ({})", column_name(table, cols[p->in_position]), count));
      }
      access = fmt::format("USING INDEX {} ({})", p->index.index_name, join_parts(parts));
    }
  }
  if (access.empty()) {
    return row_count ? fmt::format("SCAN TABLE {}{} rows={}", table_name, suffix, *row_count)
                     : fmt::format("SCAN TABLE {}{}", table_name, suffix);
  }
  return row_count ? fmt::format("SEARCH TABLE {}{} {} of {} rows", table_name, suffix, access, *row_count)
                   : fmt::format("SEARCH TABLE {}{} {}", table_name, suffix, access);
}

// The count is taken under the table's own name from the schema, which may differ in case from the
// caller's. An unknown name is passed through unchanged, and entry_count then decides whether such
// a tree exists.
SqlResult<std::optional<std::uint64_t>> table_row_count(const ExplainContext& ctx, std::string_view name) {
  const TableSchema* t = ctx.schema.get_table(name);
  return ctx.entry_count(t ? std::string_view(t->name()) : name);
}

namespace {

// Counts subquery nodes without entering their queries, so a subquery nested inside another adds
// nothing. An IN subquery also has a left operand in the outer expression, which is searched too.
// For a IN (SELECT ...) AND EXISTS (...) the result is 2.
std::size_t count_expr_subqueries(const Expr& e) {
  if (auto* in = e.get_if<Expr::InSubquery>()) return 1 + count_expr_subqueries(*in->expr);
  if (e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) return 1;
  // The walk stops at these node kinds and counts nothing beneath them.
  if (e.is<Expr::Collate>() || e.is<Expr::ArrayLiteral>() || e.is<Expr::Quantified>() ||
      e.is<Expr::WindowFunction>() || e.is<Expr::InSet>()) {
    return 0;
  }
  std::size_t n = 0;
  for_each_child_expr(e, [&](const Expr& c) { n += count_expr_subqueries(c); });
  return n;
}

// Looks at select-list expressions; star items hold no expression and are skipped.
bool items_contain_window(const SelectStmt& s) {
  for (const ProjectionItem& it : s.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && expr_contains_window_function(e->expr)) return true;
  }
  return false;
}

// Emits stage lines in a fixed order: subqueries, window, grouping, distinct, sort, offset, limit.
// A stage that the statement lacks has no line.
void common_stage_lines(const SelectStmt& s, ExplainLines& out) {
  std::size_t subqueries = 0;
  if (s.where_clause) subqueries += count_expr_subqueries(*s.where_clause);
  if (s.having) subqueries += count_expr_subqueries(*s.having);
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) subqueries += count_expr_subqueries(e->expr);
  }
  // One line for each subquery found in WHERE, HAVING and the select list together.
  for (std::size_t i = 0; i < subqueries; ++i) out.emplace_back("SUBQUERY");
  if (items_contain_window(s)) out.emplace_back("WINDOW");
  if (!s.group_by.empty()) out.emplace_back("GROUP BY");
  if (s.distinct) out.emplace_back("DISTINCT");
  if (!s.order_by.empty()) out.emplace_back("SORT");
  // The environment is empty, so an expression that evaluates without a row shows its number, as
  // in "LIMIT 10". When evaluation fails, the bare word is printed and the EXPLAIN goes on.
  const RowEvalEnv env;
  for (const auto& [expr, word] : {std::pair{s.offset.get(), "OFFSET"}, std::pair{s.limit.get(), "LIMIT"}}) {
    if (!expr) continue;
    auto v = eval_integer_expr(*expr, env);
    out.push_back(v ? fmt::format("{} {}", word, *v) : std::string(word));
  }
}

// A view merged into the outer statement (a bare `*` over one table, nothing
// else); none when it is not merged.
SqlResult<std::optional<SelectStmt>> explain_view_merge(const SelectStmt& select, const SchemaCache& schema,
                                                        const ViewDef& view, std::span<const std::string> cte_names) {
  // The view is kept as SQL text and is parsed again on each EXPLAIN that reads it.
  auto parsed = parse_statement(view.sql, true);
  if (!parsed) return std::unexpected(parsed.error());
  auto* sel = parsed->get_if<Statement::Select>();
  if (!sel || !sel->query || !view.column_aliases.empty() || !sel->query->ctes.empty() || sel->query->recursive ||
      !sel->query->body.is_select()) {
    return std::optional<SelectStmt>();
  }
  const auto& inner_box = std::get<Box<SelectStmt>>(sel->query->body.node);
  if (!inner_box) return std::optional<SelectStmt>();
  const SelectStmt& inner = *inner_box;
  const bool bare_star =
      inner.columns.size() == 1 && std::holds_alternative<ProjectionItem::AllColumns>(inner.columns[0].node);
  // Each of these would make folding change the result. A LIMIT inside the view, for instance, has
  // to cut rows before the outer WHERE sees them, and after a merge it would not. A view whose
  // source name is also a CTE name is refused too, because the merged statement would read the CTE
  // in place of the table.
  if (!bare_star || !inner.joins.empty() || !inner.group_by.empty() || inner.having || inner.distinct ||
      !inner.order_by.empty() || inner.limit || inner.offset || select_contains_subquery(inner) ||
      !select.joins.empty() || inner.from.empty() || !schema.get_table(inner.from) ||
      name_in_list(inner.from, cte_names)) {
    return std::optional<SelectStmt>();
  }
  // Starts from a copy of the outer statement, so its select list, ordering and limit carry over;
  // just the source and the filter are replaced.
  SelectStmt merged = select;
  merged.from = inner.from;
  merged.from_args = inner.from_args;
  merged.from_subquery = inner.from_subquery;
  merged.from_json_table = inner.from_json_table;
  // Without an outer alias the view's name becomes the alias, so in SELECT v.a FROM v the column
  // reference still resolves once the source is the underlying table.
  merged.from_alias = select.from_alias ? select.from_alias : std::optional<std::string>(ascii_lowercase(view.name));
  // The view's condition goes on the left of the AND. If the view has no WHERE, the outer one is
  // already in the copy.
  if (inner.where_clause && select.where_clause) {
    merged.where_clause = Box<Expr>(Expr(Expr::BinaryOp{inner.where_clause, BinaryOpKind::And, select.where_clause}));
  } else if (inner.where_clause) {
    merged.where_clause = inner.where_clause;
  }
  return std::optional<SelectStmt>(std::move(merged));
}

// "SCAN SUBQUERY {}" for a derived table. Its query is explained too, for
// its errors only: a relation the query cannot read fails the EXPLAIN as it
// fails the statement.
SqlStatus append_derived_line(const ExplainContext& ctx, const DerivedTable& derived,
                              std::span<const std::string> cte_names, ExplainLines& out) {
  if (auto inner = explain_query(ctx, derived.query, cte_names); !inner) return std::unexpected(inner.error());
  out.push_back("SCAN SUBQUERY " + ascii_lowercase(derived.alias));
  return {};
}

// One line per joined relation: "SCAN CTE {}" or its full-scan line.
SqlStatus append_join_lines(const ExplainContext& ctx, const SelectStmt& select, std::span<const std::string> cte_names,
                            ExplainLines& out) {
  for (const JoinClause& j : select.joins) {
    if (j.subquery) {
      if (auto st = append_derived_line(ctx, *j.subquery, cte_names, out); !st) return st;
      continue;
    }
    const std::string jn = ascii_lowercase(j.table.name);
    // CTE names are tried before the schema, so a CTE hides a table of the same name.
    if (name_in_list(jn, cte_names)) {
      out.push_back("SCAN CTE " + jn);
      continue;
    }
    const TableSchema* jt = ctx.schema.get_table(jn);
    if (!jt) return sql_fail(SqlError::table_not_found(j.table.name));
    auto count = table_row_count(ctx, jn);
    if (!count) return std::unexpected(count.error());
    // Joined tables are shown as full scans whatever keys the join condition uses; no access path
    // is planned for them here.
    out.push_back(render_access_path_line(jn, j.table.alias, AccessPath{AccessPath::FullScan{}}, *jt, *count));
  }
  return {};
}

// True when an index on the chosen path holds the columns the scan has to decode. This is extra
// information for the line, so a statement that has no prepared plan, or a plan of another kind,
// gives false rather than an error.
bool is_covering_scan(const SchemaCache& schema, const SelectStmt& select) {
  auto plan = build_prepared_scan_plan(schema, select);
  if (!plan) return false;
  auto* scan = std::get_if<PreparedScanPlan::FilteredScan>(&plan->node);
  if (!scan) return false;
  const AccessPath path = plan_access_path(scan->table, &scan->where, true, {});
  return covering_index_columns(scan->table, path, scan->decode_list).has_value();
}

}  // namespace

// Resolves the source in a set order: no source, derived table or CTE, view, then table. It calls
// itself again with a rewritten statement in two cases, a merged view and a join keyed from WHERE,
// and the output then describes the rewritten form.
SqlResult<ExplainLines> explain_select_core(const ExplainContext& ctx, const SelectStmt& select,
                                            std::span<const std::string> cte_names) {
  if (select.from.empty() && !select.from_subquery) return ExplainLines{"CONSTANT ROW"};
  const std::string name = ascii_lowercase(select.from);
  ExplainLines out;

  // A CTE or a derived table is read as the rows it produced.
  const bool derived = static_cast<bool>(select.from_subquery);
  if (derived || name_in_list(name, cte_names)) {
    if (!derived) {
      out.push_back("SCAN CTE " + name);
    } else if (auto st = append_derived_line(ctx, *select.from_subquery, cte_names, out); !st) {
      return std::unexpected(st.error());
    }
    if (!select.joins.empty()) {
      if (auto st = append_join_lines(ctx, select, cte_names, out); !st) return std::unexpected(st.error());
      out.emplace_back("NESTED LOOP");
    }
    // These rows have no access path, so the stages are listed here in a shorter form than
    // common_stage_lines gives, with LIMIT shown without its number.
    if (items_contain_window(select)) out.emplace_back("WINDOW");
    if (!select.group_by.empty()) out.emplace_back("GROUP BY");
    if (select.distinct) out.emplace_back("DISTINCT");
    if (!select.order_by.empty()) out.emplace_back("SORT");
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }

  if (const ViewDef* view = ctx.schema.lookup_view(name)) {
    auto merged = explain_view_merge(select, ctx.schema, *view, cte_names);
    // A view that cannot be merged, including one whose text fails to parse, falls through to a
    // single SCAN VIEW line with its inner plan left out.
    if (merged && *merged) return explain_select_core(ctx, **merged, cte_names);
    out.push_back("SCAN VIEW " + name);
    if (!select.order_by.empty()) out.emplace_back("SORT");
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }

  const TableSchema* table = ctx.schema.get_table(name);
  if (!table) return sql_fail(SqlError::table_not_found(select.from));

  if (!select.joins.empty()) {
    // A FROM list linked by WHERE equalities is explained as the join it runs as.
    if (auto keyed = plan_where_join_keys(select, ctx.schema)) {
      // The key planner is given the schema but not the CTE names, so it cannot tell a joined CTE
      // from a table of that name. Such a list keeps the plain join output below.
      bool names_cte = false;
      for (const JoinClause& j : select.joins) names_cte = names_cte || name_in_list(ascii_lowercase(j.table.name), cte_names);
      if (!names_cte) return explain_select_core(ctx, *keyed, cte_names);
    }
    auto count = table_row_count(ctx, name);
    if (!count) return std::unexpected(count.error());
    out.push_back(render_access_path_line(name, select.from_alias, AccessPath{AccessPath::FullScan{}}, *table, *count));
    if (auto st = append_join_lines(ctx, select, cte_names, out); !st) return std::unexpected(st.error());
    // Indexed by the numeric join type, so the order must match the enumerators. One label stands
    // for the whole chain and comes from the last join: a LEFT JOIN followed by a CROSS JOIN
    // prints "CROSS JOIN".
    static constexpr std::string_view kJoinLabels[] = {"NESTED LOOP", "CROSS JOIN", "LEFT JOIN", "RIGHT JOIN",
                                                       "FULL OUTER JOIN"};
    out.emplace_back(kJoinLabels[static_cast<int>(select.joins.back().join_type)]);
    if (select.where_clause && expr_contains_subquery(*select.where_clause)) out.emplace_back("SUBQUERY");
    common_stage_lines(select, out);
    return out;
  }

  const bool in_write_txn = ctx.write_txn != nullptr;
  // The third argument is false here, and the shape is chosen from this path. The later calls pass
  // true where an inverted index scan is wanted.
  const AccessPath path = plan_access_path(*table, select.where_clause.get(), false, {});
  auto shape = plan_select_shape(select, *table, path, in_write_txn, RowEvalEnv{});
  if (!shape) return std::unexpected(shape.error());
  auto count = table_row_count(ctx, name);
  if (!count) return std::unexpected(count.error());
  std::string line = render_access_path_line(name, select.from_alias, path, *table, *count);
  if (is_covering_scan(ctx.schema, select)) line += " COVERING";
  if (shape->kind == SelectShapeKind::FtsRankedTopK) {
    // The ranked top-k reads the postings of the match's full-text index.
    const AccessPath inverted = plan_access_path(*table, select.where_clause.get(), true, {});
    // Replaces the whole line, so a COVERING suffix added just above is dropped with it.
    line = render_access_path_line(name, select.from_alias, inverted, *table, *count);
  }
  // A labelled shape covers the statement's stages in its label, so the access line is folded into
  // "label over line" and at most a LIMIT line follows.
  if (const char* label = shape->label()) {
    out.push_back(fmt::format("{} over {}", label, line));
    if (select.limit) out.emplace_back("LIMIT");
    return out;
  }
  if (select.where_clause && !in_write_txn && !select_contains_subquery(select) && path.is<AccessPath::FullScan>()) {
    // Outside the write transaction a full-text match is read through its
    // inverted index, which the line then names.
    const AccessPath inverted = plan_access_path(*table, select.where_clause.get(), true, {});
    // When planning with true finds no inverted index, control falls through and the first path's
    // line is used.
    if (inverted.is<AccessPath::InvertedScan>()) {
      out.push_back(render_access_path_line(name, select.from_alias, inverted, *table, *count));
      common_stage_lines(select, out);
      return out;
    }
  }
  out.push_back(std::move(line));
  // FILTER marks a WHERE applied to a full scan. A SEARCH line already shows the conditions it
  // uses as keys, and gets no FILTER line.
  if (select.where_clause && path.is<AccessPath::FullScan>()) out.emplace_back("FILTER");
  common_stage_lines(select, out);
  return out;
}

}  // namespace quorvel::sql
