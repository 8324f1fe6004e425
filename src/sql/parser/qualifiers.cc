/*
 * Walks a converted statement in place and rewrites the qualifier of each qualified column it
 * reaches to the canonical name of the source it stands for. Control starts at the statement,
 * passes through queries and DML bodies into their expressions, and ends at a single reference,
 * which is looked up in a stack of scopes from the innermost outward. SELECT and DML code pushes a
 * scope before visiting the clauses that may see it and pops it afterwards, so nested subqueries
 * still see the enclosing sources. The context carries that stack, the implicit row names and the
 * lenient flag. The first error ends the walk, and references rewritten before it stay rewritten.
 */
#include "sql/parser/qualifiers.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {

namespace {

// Elements are resolved in order and the first failure ends the loop, so after an error the
// elements before it have already been rewritten.
SqlStatus resolve_list(std::vector<Expr>& list, QualifierContext& ctx) {
  for (Expr& e : list)
    if (auto r = resolve_expr(e, ctx); !r) return r;
  return {};
}

// A null box counts as resolved, which lets callers hand over optional clauses without testing
// them first.
SqlStatus resolve_opt(Box<Expr>& e, QualifierContext& ctx) {
  if (!e) return {};
  return resolve_expr(*e, ctx);
}

// The entry of the innermost scope that answers to `q`: first by the names
// the sources are written under (aliases, unaliased relation names), then by
// the relation names of aliased sources, so that a name any scope uses
// directly is never taken by a second name. Null when none; `ambiguous` when
// a later entry of the same scope answers too.
// Where NEW and OLD (an implicit qualifier) are rows, only an alias takes
// such a name: a relation's own name never does, however the relation is
// called, so a table renamed "new" leaves NEW the row it was.
const ScopeEntry* find_qualifier(const QualifierContext& ctx, const std::string& q, bool& ambiguous) {
  // `q` must already be lower-cased: it is compared byte for byte with the implicit names and with
  // entry names, which are stored lower-cased.
  const bool row_name =
      std::find(ctx.implicit_qualifiers.begin(), ctx.implicit_qualifiers.end(), q) != ctx.implicit_qualifiers.end();
  // The pass is the outer loop and the scope the inner one, so a written name in an outer scope
  // beats a relation name in an inner one. With an outer FROM t and an inner FROM t AS a, t.x
  // inside the inner query finds the outer t in the first pass, and the second pass never runs.
  for (const bool second : {false, true}) {
    if (second && row_name) break;
    auto answers = [&](const ScopeEntry& e) {
      if (second) return e.relation == q;
      if (row_name && !e.aliased) return false;
      return std::find(e.names.begin(), e.names.end(), q) != e.names.end();
    };
    for (auto scope = ctx.scopes.rbegin(); scope != ctx.scopes.rend(); ++scope) {
      for (std::size_t i = 0; i < scope->size(); ++i) {
        if (!answers((*scope)[i])) continue;
        // Only the rest of this scope can make the name ambiguous. An equal name further out is
        // simply shadowed, because the search returns here.
        for (std::size_t j = i + 1; j < scope->size(); ++j) ambiguous = ambiguous || answers((*scope)[j]);
        return &(*scope)[i];
      }
    }
  }
  return nullptr;
}

// Scopes are asked before the implicit names, so a source with the alias `new` takes NEW.x away
// from the trigger row. The spelling in `qc` is left alone until the lookup is done because the
// error messages quote it.
SqlStatus resolve_reference(Expr::QualifiedColumn& qc, QualifierContext& ctx) {
  std::string q = ascii_lowercase_string(qc.table);
  bool ambiguous = false;
  if (const ScopeEntry* entry = find_qualifier(ctx, q, ambiguous)) {
    if (ambiguous) {
      if (ctx.lenient) return {};
      return std::unexpected(SqlError::ambiguous_column(fmt::format("{}.{}", qc.table, qc.column)));
    }
    // The rewrite itself: with FROM main.t the entry answers to both `main.t` and `t`, and a
    // reference T.x gets the table `main.t`.
    if (qc.table != entry->canonical) qc.table = entry->canonical;
    return {};
  }
  // A reference to an implicit row succeeds without being rewritten, so its qualifier keeps the
  // letter case it was written in.
  for (const std::string& implicit : ctx.implicit_qualifiers)
    if (implicit == q) return {};
  // Lenient resolution leaves an unknown qualifier as written, just as it does an ambiguous one
  // above.
  if (ctx.lenient) return {};
  return std::unexpected(SqlError::column_not_found(fmt::format("{}.{}", qc.table, qc.column)));
}

// A source written with an alias may also be qualified by its relation name,
// unless another source of the list is named or qualified that way (FROM t AS
// a JOIN t AS b: neither takes t). References through the relation name are
// rewritten to the alias like any other.
void add_relation_names(Scope& list, const std::vector<std::string>& relation_names) {
  // `relation_names` runs parallel to `list`: index i of both describes the same source, so the
  // two must grow together.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& rel = relation_names[i];
    list[i].relation.clear();
    // Nothing to add for a source without a second name, nor for FROM t AS t, where the alias
    // already answers to it.
    if (rel.empty() || rel == list[i].canonical) continue;
    bool claimed = false;
    for (std::size_t j = 0; j < list.size() && !claimed; ++j) {
      if (j == i) continue;
      // Both tests are needed. In FROM t AS a JOIN t, the second source has no relation name
      // because it has no alias, but it is written as `t`, so `a` must not answer to t.
      claimed = relation_names[j] == rel ||
                std::find(list[j].names.begin(), list[j].names.end(), rel) != list[j].names.end();
    }
    if (!claimed) list[i].relation = rel;
  }
}

// Runs `f` with `scope` pushed as the innermost scope.
template <class F>
SqlStatus with_scope(QualifierContext& ctx, Scope scope, F&& f) {
  // `f` finds the scope through `ctx`. Its result is held until after the pop, so an error leaves
  // the stack as balanced as a success does.
  ctx.scopes.push_back(std::move(scope));
  SqlStatus r = f();
  ctx.scopes.pop_back();
  return r;
}

}  // namespace

// The alias replaces the table name completely, so the table name is not among `names`. Only the
// first dot splits: `a.b.c` answers to `a.b.c` and `b.c`, but not to `c`.
ScopeEntry make_scope_entry(const std::string& table, const std::optional<std::string>& alias) {
  ScopeEntry e;
  e.canonical = ascii_lowercase_string(alias ? *alias : table);
  e.aliased = alias.has_value();
  e.names.push_back(e.canonical);
  if (auto dot = e.canonical.find('.'); dot != std::string::npos) e.names.push_back(e.canonical.substr(dot + 1));
  return e;
}

// Visits the children of a node in a fixed order and changes them through the reference. Node
// kinds without a branch end in the final success, so a new kind that holds expressions or
// subqueries needs a branch here or the qualifiers inside it stay as written.
SqlStatus resolve_expr(Expr& e, QualifierContext& ctx) {
  return std::visit(
      [&](auto& n) -> SqlStatus {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::QualifiedColumn>) {
          return resolve_reference(n, ctx);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          if (auto r = resolve_expr(*n.left, ctx); !r) return r;
          return resolve_expr(*n.right, ctx);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          return resolve_expr(*n.expr, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          if (auto r = resolve_list(n.args, ctx); !r) return r;
          return resolve_opt(n.filter, ctx);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          if (auto r = resolve_expr(*n.expr, ctx); !r) return r;
          return resolve_list(n.list, ctx);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          if (auto r = resolve_expr(*n.expr, ctx); !r) return r;
          // The subquery is resolved with the current scopes still on the stack, which is what
          // lets a correlated reference reach a source of the outer query.
          return resolve_select(*n.subquery, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
          return resolve_select(*n.subquery, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          if (auto r = resolve_expr(*n.expr, ctx); !r) return r;
          if (auto r = resolve_expr(*n.low, ctx); !r) return r;
          return resolve_expr(*n.high, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          if (auto r = resolve_expr(*n.expr, ctx); !r) return r;
          if (auto r = resolve_expr(*n.pattern, ctx); !r) return r;
          return resolve_opt(n.escape, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (auto r = resolve_opt(n.operand, ctx); !r) return r;
          for (auto& [when, then] : n.conditions) {
            if (auto r = resolve_expr(when, ctx); !r) return r;
            if (auto r = resolve_expr(then, ctx); !r) return r;
          }
          return resolve_opt(n.else_result, ctx);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return resolve_list(n.args, ctx);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return resolve_list(n.elements, ctx);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          if (auto r = resolve_list(n.args, ctx); !r) return r;
          // `spec` is dereferenced without a test, so a window call must carry one by the time it
          // gets here. The frame and its offsets may be absent.
          if (auto r = resolve_list(n.spec->partition_by, ctx); !r) return r;
          for (OrderByItem& o : n.spec->order_by)
            if (auto r = resolve_expr(o.expr, ctx); !r) return r;
          if (n.spec->frame) {
            if (auto r = resolve_opt(n.spec->frame->start.offset, ctx); !r) return r;
            if (auto r = resolve_opt(n.spec->frame->end.offset, ctx); !r) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          if (auto r = resolve_expr(*n.left, ctx); !r) return r;
          if (n.right.kind == QuantifiedOperand::Kind::Array) return resolve_expr(*n.right.array, ctx);
          return resolve_select(*n.right.subquery, ctx);
        } else {
          return {};
        }
      },
      e.node);
}

// An item without an alias is rendered before and after resolution. When the rewrite changes its
// text, the earlier text becomes its alias: with FROM main.t, an item T.x keeps the form it had
// before its qualifier became `main.t`.
SqlStatus resolve_select_items(std::vector<ProjectionItem>& items, QualifierContext& ctx) {
  for (ProjectionItem& item : items) {
    auto* pe = std::get_if<ProjectionItem::Expr>(&item.node);
    if (!pe) continue;
    std::optional<std::string> before;
    // Has to be taken before resolve_expr, which overwrites the qualifiers in place.
    if (!pe->alias) before = pe->expr.to_sql();
    if (auto r = resolve_expr(pe->expr, ctx); !r) return r;
    if (before) {
      std::string after = pe->expr.to_sql();
      if (after != *before) pe->alias = std::move(*before);
    }
  }
  return {};
}

// CTE bodies see the enclosing scopes but none of the main body's sources. CTE names get no scope
// entry here; they become usable as qualifiers when a FROM list names them.
SqlStatus resolve_query(SelectQuery& q, QualifierContext& ctx) {
  for (CteDefinition& c : q.ctes)
    if (auto r = resolve_body(c.body, ctx); !r) return r;
  return resolve_body(q.body, ctx);
}

// The case numbers follow the order of the alternatives in the variant. The default stands for
// index 4, so a further alternative would make std::get<4> throw until it gets its own case.
SqlStatus resolve_body(SelectBody& b, QualifierContext& ctx) {
  switch (b.node.index()) {
    case 0: return resolve_select(*std::get<0>(b.node), ctx);
    case 1: {
      // The compound's own ORDER BY, LIMIT and OFFSET are not visited.
      CompoundSelect& c = *std::get<1>(b.node);
      // Each arm pushes and pops its own scopes, so neither arm sees the sources of the other.
      if (auto r = resolve_body(c.left, ctx); !r) return r;
      return resolve_body(c.right, ctx);
    }
    case 2: return resolve_insert(*std::get<2>(b.node), ctx);
    case 3: return resolve_update(*std::get<3>(b.node), ctx);
    default: return resolve_delete(*std::get<4>(b.node), ctx);
  }
}

// Works in two phases: first the sources, while `list` is being built and is not yet on the stack,
// then the remaining clauses with the finished list as the innermost scope.
SqlStatus resolve_select(SelectStmt& s, QualifierContext& ctx) {
  // The first source is resolved before anything is pushed, so its body or arguments can refer to
  // enclosing queries only.
  if (s.from_subquery)
    if (auto r = resolve_query(s.from_subquery->query, ctx); !r) return r;
  if (s.from_args)
    if (auto r = resolve_list(*s.from_args, ctx); !r) return r;
  if (s.from_json_table)
    if (auto r = resolve_expr(s.from_json_table->source, ctx); !r) return r;

  Scope list;
  // Per entry: the relation name a source with an alias may also be
  // qualified by (empty for derived tables, table functions and sources
  // without an alias).
  std::vector<std::string> relation_names;
  auto relation_of = [](const std::string& name, const std::optional<std::string>& alias, bool derived) {
    return derived || !alias || name.empty() ? std::string() : ascii_lowercase_string(name);
  };
  if (!s.from.empty()) {
    list.push_back(make_scope_entry(s.from, s.from_alias));
    relation_names.push_back(relation_of(s.from, s.from_alias, s.from_subquery || s.from_args || s.from_json_table));
  }
  // The sources before a join item, as its arguments or LATERAL body see them.
  auto earlier = [&] {
    // A copy, because which relation names are free depends on the sources so far. In FROM t AS a
    // JOIN LATERAL (...) s JOIN t AS b, the lateral body may use t for `a`, while in WHERE both
    // sources claim t and neither answers.
    Scope seen = list;
    add_relation_names(seen, relation_names);
    return seen;
  };
  for (JoinClause& j : s.joins) {
    if (!j.subquery) {
      if (j.table.args) {
        // Arguments of a table function see the sources before it even without LATERAL.
        auto r = with_scope(ctx, earlier(), [&] { return resolve_list(*j.table.args, ctx); });
        if (!r) return r;
      }
    } else if (!j.subquery->lateral) {
      // A derived table without LATERAL sees the enclosing scopes but not its neighbours in the
      // list.
      if (auto r = resolve_query(j.subquery->query, ctx); !r) return r;
    } else {
      auto r = with_scope(ctx, earlier(), [&] { return resolve_query(j.subquery->query, ctx); });
      if (!r) return r;
    }
    // Added only after the item's own body or arguments are done, so a join item never sees
    // itself.
    list.push_back(make_scope_entry(j.table.name, j.table.alias));
    relation_names.push_back(relation_of(j.table.name, j.table.alias, j.subquery || j.table.args));
  }
  add_relation_names(list, relation_names);

  // Every ON condition runs under the complete list, so it can also name sources joined after it.
  // `list` is moved away here and must not be used afterwards.
  return with_scope(ctx, std::move(list), [&]() -> SqlStatus {
    for (JoinClause& j : s.joins)
      if (auto r = resolve_opt(j.on_clause, ctx); !r) return r;
    if (auto r = resolve_select_items(s.columns, ctx); !r) return r;
    if (auto r = resolve_opt(s.where_clause, ctx); !r) return r;
    if (auto r = resolve_list(s.group_by, ctx); !r) return r;
    if (auto r = resolve_opt(s.having, ctx); !r) return r;
    for (OrderByItem& o : s.order_by)
      if (auto r = resolve_expr(o.expr, ctx); !r) return r;
    if (auto r = resolve_opt(s.limit, ctx); !r) return r;
    return resolve_opt(s.offset, ctx);
  });
}

SqlStatus resolve_returning(std::optional<std::vector<ProjectionItem>>& items, QualifierContext& ctx) {
  if (!items) return {};
  // Replaces the implicit names instead of adding to them, and puts the previous ones back on
  // success and on error alike, so OLD and NEW do not leak from RETURNING into the code that
  // follows.
  std::vector<std::string> saved = std::exchange(ctx.implicit_qualifiers, {"old", "new"});
  SqlStatus r = resolve_select_items(*items, ctx);
  ctx.implicit_qualifiers = std::move(saved);
  return r;
}

// The source rows are resolved before the target is pushed, so VALUES and SELECT cannot refer to
// the target table through the INSERT. The `excluded` row exists for DO UPDATE alone; RETURNING
// runs under a scope with just the target.
SqlStatus resolve_insert(InsertStmt& s, QualifierContext& ctx) {
  if (auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
    if (auto r = resolve_query(*q->query, ctx); !r) return r;
  } else {
    for (auto& row : std::get<InsertSource::Values>(s.source.node).rows)
      if (auto r = resolve_list(row, ctx); !r) return r;
  }
  if (s.on_conflict) {
    if (auto* upd = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
      Scope scope{make_scope_entry(s.table, std::nullopt), make_scope_entry("excluded", std::nullopt)};
      auto r = with_scope(ctx, std::move(scope), [&]() -> SqlStatus {
        for (auto& [name, value] : upd->assignments)
          if (auto r2 = resolve_expr(value, ctx); !r2) return r2;
        return resolve_opt(upd->where_clause, ctx);
      });
      if (!r) return r;
    }
  }
  return with_scope(ctx, Scope{make_scope_entry(s.table, std::nullopt)},
                    [&] { return resolve_returning(s.returning, ctx); });
}

// One scope with the target covers the assigned values, WHERE and RETURNING. Assignment target
// names are not visited.
SqlStatus resolve_update(UpdateStmt& s, QualifierContext& ctx) {
  return with_scope(ctx, Scope{make_scope_entry(s.table, std::nullopt)}, [&]() -> SqlStatus {
    for (auto& [name, value] : s.assignments)
      if (auto r = resolve_expr(value, ctx); !r) return r;
    if (auto r = resolve_opt(s.where_clause, ctx); !r) return r;
    return resolve_returning(s.returning, ctx);
  });
}

SqlStatus resolve_delete(DeleteStmt& s, QualifierContext& ctx) {
  return with_scope(ctx, Scope{make_scope_entry(s.table, std::nullopt)}, [&]() -> SqlStatus {
    if (auto r = resolve_opt(s.where_clause, ctx); !r) return r;
    return resolve_returning(s.returning, ctx);
  });
}

SqlStatus resolve_statement(Statement& stmt, QualifierContext& ctx) {
  return std::visit(
      [&](auto& n) -> SqlStatus {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Statement::CreateView>) {
          if (ctx.lenient) return {};
          // The stored text is parsed again only for the error it may give. The parsed tree is
          // dropped and the view node is not changed.
          auto parsed = parse_statement(n.stmt.sql, false);
          if (!parsed) return std::unexpected(parsed.error());
          return {};
        } else if constexpr (std::is_same_v<T, Statement::CreateMaterializedView>) {
          return resolve_query(n.stmt->select_parsed, ctx);
        } else if constexpr (std::is_same_v<T, Statement::CreateTrigger>) {
          // Holds for WHEN and for the statements of the body alike. It is not reset at the end,
          // so the context should not be reused for an unrelated statement; resolve_qualifiers
          // makes a new one for each call.
          ctx.implicit_qualifiers = {"old", "new"};
          if (n.stmt.when_expr)
            if (auto r = resolve_expr(*n.stmt.when_expr, ctx); !r) return r;
          for (Statement& body : n.stmt.body)
            if (auto r = resolve_statement(body, ctx); !r) return r;
          return {};
        } else if constexpr (std::is_same_v<T, Statement::Insert>) {
          return resolve_insert(n.stmt, ctx);
        } else if constexpr (std::is_same_v<T, Statement::Select>) {
          return resolve_query(*n.query, ctx);
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          return resolve_update(n.stmt, ctx);
        } else if constexpr (std::is_same_v<T, Statement::Delete>) {
          return resolve_delete(n.stmt, ctx);
        } else if constexpr (std::is_same_v<T, Statement::Explain>) {
          return resolve_statement(*n.inner, ctx);
        } else {
          // Other statement kinds are accepted unchanged.
          return {};
        }
      },
      stmt.node);
}

// `trigger_rows` makes OLD and NEW available to a statement that stands outside its CREATE
// TRIGGER. `lenient` turns unknown and ambiguous qualifiers from errors into references left as
// written.
SqlStatus resolve_qualifiers(Statement& stmt, bool lenient, bool trigger_rows) {
  QualifierContext ctx;
  ctx.lenient = lenient;
  if (trigger_rows) ctx.implicit_qualifiers = {"old", "new"};
  return resolve_statement(stmt, ctx);
}

}  // namespace quorvel::sql
