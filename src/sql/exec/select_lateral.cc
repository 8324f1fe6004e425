/*
 * Joins the FROM items from left to right into one table of wide rows, then runs the rest of the
 * SELECT over it. Through the loop `rows`, `combined` and `sources` must grow together: slot i of
 * a row is column i of `combined` and of the sources laid end to end. Ordinary items go through
 * execute_join. For a LATERAL item, OuterBinder writes the current row's values into a copy of its
 * query as literals, so that the query can run alone through execute_select_query.
 */
#include "sql/exec/select_lateral.h"

#include <fmt/format.h>

#include "sql/exec/join_driver.h"
#include "sql/exec/pipeline.h"
#include "sql/exec/pipeline_walk.h"
#include "sql/exec/select.h"
#include "sql/exec/subquery.h"

namespace quorvel::sql {

namespace {

// Outer qualifier -> the slot of each of its columns in the joined row.
struct OuterScope {
  std::vector<std::string> qualifiers;  // per combined column: its qualifier
  std::vector<std::string> names;       // per combined column: its own name
};

// Entry i of both lists describes slot i: sources a(x, y) and b(z) give qualifiers a, a, b and
// names x, y, z, so b.z is slot 2. The sources must come in join order.
OuterScope outer_scope(std::span<const JoinSource> sources) {
  OuterScope s;
  for (const JoinSource& src : sources) {
    for (const ColumnSpec& c : src.columns) {
      s.qualifiers.push_back(src.qualifier);
      s.names.push_back(ascii_lowercase(c.name));
    }
  }
  return s;
}

// Replaces qualified references to outer sources (not shadowed by the inner
// FROM items) with the row's values; counts the replacements.
class OuterBinder {
 public:
  // Holds a reference to the scope and a view of the row, so both must outlive the binder.
  OuterBinder(const OuterScope& scope, std::span<const Value> row) : scope_(scope), row_(row) {}
  std::size_t replaced = 0;
  SqlStatus status;

  // Edits the query in place; callers pass a copy when they need the references again.
  void bind_query(SelectQuery& q) {
    for (CteDefinition& d : q.ctes) bind_body(d.body);
    bind_body(q.body);
  }

 private:
  void bind_body(SelectBody& b) {
    if (auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) bind_select(**s);
    if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
      bind_body((*c)->left);
      bind_body((*c)->right);
    }
  }
  void bind_select(SelectStmt& s) {
    // Names added here hold for this SELECT and the queries nested in it. The saved list goes back
    // at the end, so that a sibling, such as the other side of a UNION, does not see them.
    std::vector<std::string> saved = inner_;
    auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
      // An alias replaces the table name: after FROM t AS u only u shadows, and t.x may still mean
      // an outer t.
      if (!name.empty()) inner_.push_back(ascii_lowercase(alias ? *alias : name));
    };
    add(s.from, s.from_alias);
    if (s.from_subquery) inner_.push_back(ascii_lowercase(s.from_subquery->alias));
    for (JoinClause& j : s.joins) {
      if (j.subquery) inner_.push_back(ascii_lowercase(j.subquery->alias));
      else add(j.table.name, j.table.alias);
    }
    // The names of all FROM items are in the list by now. Binding an expression earlier could
    // replace a reference that belongs to a later join.
    for (ProjectionItem& it : s.columns) {
      if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) bind_expr(e->expr);
    }
    for (Expr& g : s.group_by) bind_expr(g);
    for (OrderByItem& o : s.order_by) bind_expr(o.expr);
    for (Box<Expr>* b : {&s.where_clause, &s.having, &s.limit, &s.offset}) {
      if (*b) bind_expr(**b);
    }
    for (JoinClause& j : s.joins) {
      if (j.on_clause) bind_expr(*j.on_clause);
      if (j.subquery) bind_query(j.subquery->query);
    }
    if (s.from_subquery) bind_query(s.from_subquery->query);
    inner_ = std::move(saved);
  }
  void bind_expr(Expr& e) {
    // Only qualified columns are candidates; a bare name stays as it is, for the query's own
    // execution to resolve.
    if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
      const std::string qual = ascii_lowercase(q->table);
      if (std::find(inner_.begin(), inner_.end(), qual) != inner_.end()) return;
      const std::string col = ascii_lowercase(q->column);
      for (std::size_t i = 0; i < scope_.qualifiers.size(); ++i) {
        if (scope_.qualifiers[i] == qual && scope_.names[i] == col) {
          // Overwriting e ends the node that q points to, so nothing may read q afterwards.
          e = Expr(Expr::Literal{row_[i]});
          ++replaced;
          return;
        }
      }
      return;
    }
    for_each_child_expr(e, [&](Expr& c) { bind_expr(c); });
  }

  const OuterScope& scope_;
  std::span<const Value> row_;
  std::vector<std::string> inner_;
};

// Wraps one FROM item (the first when j is null) in a SELECT of its own, so that
// resolve_join_tables handles it alone and its source is element 0.
SqlResult<JoinSource> resolve_one(StatementContext& ctx, const SelectStmt& stmt, const JoinClause* j) {
  SelectStmt one;
  if (!j) {
    one.from = stmt.from;
    one.from_alias = stmt.from_alias;
    one.from_subquery = stmt.from_subquery;
  } else {
    one.from = j->table.name;
    one.from_alias = j->table.alias;
    one.from_subquery = j->subquery;
  }
  auto sources = resolve_join_tables(ctx, one);
  if (!sources) return std::unexpected(sources.error());
  return std::move((*sources)[0]);
}

// Takes the rows out of src if it holds them, so call this once per source; the column data stays
// usable for the scope. Without held rows, src.table must be set.
SqlResult<RowTable> source_rows(const ReadSource& read, JoinSource& src) {
  if (src.rows) return std::move(*src.rows);
  return scan_table_rows(read, *src.table);
}

}  // namespace

bool has_lateral_join(const SelectStmt& stmt) {
  if (stmt.from_subquery && stmt.from_subquery->lateral) return true;
  for (const JoinClause& j : stmt.joins) {
    if (j.subquery && j.subquery->lateral) return true;
  }
  return false;
}

SqlResult<QueryResult> execute_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                              const RowEvalEnv& env) {
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  if (stmt.from_subquery && stmt.from_subquery->lateral) {
    return sql_fail(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  if (select_contains_subquery(stmt)) {
    return sql_fail(SqlError::unsupported("a subquery beside a LATERAL join is not supported yet"));
  }
  std::vector<JoinSource> sources;
  auto first = resolve_one(ctx, stmt, nullptr);
  if (!first) return std::unexpected(first.error());
  sources.push_back(std::move(*first));
  auto first_rows = source_rows(read, sources[0]);
  if (!first_rows) return std::unexpected(first_rows.error());
  RowTable rows = std::move(*first_rows);
  std::vector<ColumnSpec> combined = concat_join_columns(sources, 1);
  for (const JoinClause& j : stmt.joins) {
    // The left width, read before the join moves `rows` away; slots from lw on belong to the new
    // item.
    const std::size_t lw = rows.width();
    if (!(j.subquery && j.subquery->lateral)) {
      auto src = resolve_one(ctx, stmt, &j);
      if (!src) return std::unexpected(src.error());
      auto right = source_rows(read, *src);
      if (!right) return std::unexpected(right.error());
      // The ON clause can name columns of both sides, so the new ones enter `combined` before the
      // keys are extracted.
      append_table_scope(combined, *src);
      sources.push_back(std::move(*src));
      const EquiJoinKeys keys = extract_equi_join_keys(j.on_clause.get(), combined, lw);
      JoinStepInput in;
      in.clause = &j;
      in.combined = combined;
      in.keys = &keys;
      in.cancel = env.cancel;
      auto joined = execute_join(std::move(rows), *right, in);
      if (!joined) return std::unexpected(joined.error());
      rows = std::move(*joined);
      continue;
    }
    // Built before the LATERAL item enters `sources`, so its query can see only the items to its
    // left.
    const OuterScope scope = outer_scope(sources);
    const SelectQuery& query = j.subquery->query;
    // Run once when the query reads no outer value; else once per joined row.
    SelectQuery probe = query;
    // A trial binding against a row of NULLs, made to count the replacements.
    const std::vector<Value> nulls(lw);
    OuterBinder dry(scope, nulls);
    dry.bind_query(probe);
    std::optional<QueryResult> shared;
    // With no joined rows the query still runs once, with NULLs for the outer values, because the
    // output columns are known only from a result. The row loop then has nothing to do.
    if (dry.replaced == 0 || rows.empty()) {
      auto r = execute_select_query(ctx, dry.replaced == 0 ? query : probe);
      if (!r) return std::unexpected(r.error());
      shared = std::move(*r);
    }
    JoinSource lateral;
    lateral.qualifier = ascii_lowercase(j.subquery->alias);
    lateral.relation_name = j.subquery->alias;
    RowTable out(lw);
    ColumnMap on_map;
    bool described = false;
    // The LATERAL columns are the query's output names.
    auto describe = [&](const QueryResult& q) {
      // Only the first result counts. It replaces `out`, so it has to run before a row is
      // appended.
      if (described) return;
      described = true;
      for (std::size_t i = 0; i < q.columns.size(); ++i) {
        ColumnSpec c;
        c.name = ascii_lowercase(q.columns[i]);
        c.position = static_cast<std::uint16_t>(i);
        lateral.columns.push_back(std::move(c));
      }
      std::vector<ColumnSpec> with_lateral = combined;
      append_table_scope(with_lateral, lateral);
      if (j.on_clause) on_map = ColumnMap::build(with_lateral);
      // With lw 3 and two LATERAL columns, rows are 5 wide and the new columns take slots 3 and 4.
      out = RowTable(lw + lateral.columns.size());
    };
    if (shared) describe(*shared);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto c = check_cancel_every_256(r, env.cancel); !c) return std::unexpected(c.error());
      QueryResult per_row;
      const QueryResult* inner = shared ? &*shared : nullptr;
      if (!inner) {
        // A fresh copy per row: binding erases the references, so a reused query would keep the
        // first row's values.
        SelectQuery bound = query;
        OuterBinder binder(scope, rows[r]);
        binder.bind_query(bound);
        auto res = execute_select_query(ctx, bound);
        if (!res) return std::unexpected(res.error());
        per_row = std::move(*res);
        inner = &per_row;
      }
      describe(*inner);
      bool matched = false;
      for (const Row& ir : inner->rows) {
        auto dst = out.append_row();
        for (std::size_t i = 0; i < lw; ++i) dst[i] = rows[r][i];
        for (std::size_t i = 0; i < ir.size() && lw + i < dst.size(); ++i) dst[lw + i] = ir[i];
        // The condition is evaluated over the joined row already in `out`; a row that fails it is
        // removed again.
        if (j.on_clause) {
          auto v = eval_over_row(*j.on_clause, dst, on_map, env);
          if (!v) return std::unexpected(v.error());
          if (!value_is_true(*v)) {
            out.pop_row();
            continue;
          }
        }
        matched = true;
      }
      // There is no match when the query gave no rows or ON turned all of them down. LEFT then
      // keeps the left row once, with nothing written to its LATERAL slots.
      if (!matched && j.join_type == JoinKind::Left) {
        auto dst = out.append_row();
        for (std::size_t i = 0; i < lw; ++i) dst[i] = rows[r][i];
      }
    }
    // `combined` had to stay without these columns until now, as describe adds them to its own
    // copy.
    append_table_scope(combined, lateral);
    sources.push_back(std::move(lateral));
    rows = std::move(out);
  }
  // The joins and any derived table are already in `rows`, so they are stripped; the other clauses
  // run over `combined`.
  SelectStmt rest = stmt;
  rest.joins.clear();
  rest.from_subquery = {};
  return run_select_rows(rest, combined, std::move(rows), env, false);
}

}  // namespace quorvel::sql
