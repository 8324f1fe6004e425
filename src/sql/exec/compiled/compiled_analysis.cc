/*
 * Judges parsed SQL without running it: whether it is cacheable, whether its expressions are
 * immutable, and whether a condition or SELECT list has a shape that maps to columns, key values
 * or ranges. The cacheability tests call one another over expressions, SELECTs, relations, views
 * and WITH entries, and share one CacheabilityContext with the WITH names in scope and the views
 * already entered. They refuse what they do not recognise. The immutability tests look at
 * expressions alone and never consult the catalog.
 */
#include "sql/exec/compiled/compiled_analysis.h"

#include <algorithm>

#include "sql/catalog/volatile_calls.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/plan/planner.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/parser/timezone_dependency.h"
#include "sql/values/schema_objects.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/session/statement_kind.h"

namespace quorvel::sql {

namespace {

// Clock readers, zone-dependent JSON path calls and DATE/TIME/DATETIME over a
// non-literal first argument give a different answer from one run to the next.
bool function_call_is_stable(const std::string& upper, const std::vector<Expr>& args) {
  if (is_time_dependent_call(upper, args)) return false;
  if (json_path_call_depends_on_session_tz(upper, args)) return false;
  // The name must already be in upper case. DATE('2024-01-01') is stable, while DATE(col),
  // DATE($1) and DATE() are not.
  if (upper == "DATE" || upper == "TIME" || upper == "DATETIME")
    return !args.empty() && args.front().is<Expr::Literal>();
  return true;
}

// An uninferred type counts as JSON, so doubt leads to the stricter answer.
bool json_text_or_unknown(const std::optional<DataType>& t) {
  return !t || t->kind == ValueKind::Json || t->kind == ValueKind::Jsonb;
}

// A JSON path match whose path may read the session time zone.
bool json_path_match_depends_on_tz(const Expr::BinaryOp& b) {
  // The path is examined only when the operand types allow a JSON match. A left side known not to
  // be JSON, or a right side known not to be TEXT, gives false at once.
  const auto right = infer_expr_type(*b.right);
  return json_text_or_unknown(infer_expr_type(*b.left)) && (!right || right->kind == ValueKind::Text) &&
         json_path_arg_depends_on_session_tz(b.right.get());
}

// One node of the immutability walk, children aside.
bool node_is_immutable(const Expr& e) {
  if (const auto* f = e.get_if<Expr::Function>()) return function_call_is_stable(ascii_uppercase(f->name), f->args);
  if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    // The vector distances fall under default and count as immutable, although
    // binary_op_is_cacheable refuses them.
    switch (b->op) {
      case BinaryOpKind::JsonPathExistsTz:
      case BinaryOpKind::JsonPathMatchTz:
        return false;
      case BinaryOpKind::JsonPathExists:
        return !json_path_arg_depends_on_session_tz(b->right.get());
      case BinaryOpKind::JsonPathMatch:
        return !json_path_match_depends_on_tz(*b);
      default:
        return true;
    }
  }
  // These nodes are refused whole, whatever they contain.
  return !(e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() ||
           e.is<Expr::WindowFunction>() || e.is<Expr::Quantified>());
}

// The operators that return false do so whatever their operands are; the others break out of the
// switch and are then judged by both operands.
bool binary_op_is_cacheable(CacheabilityContext& ctx, const Expr::BinaryOp& b) {
  switch (b.op) {
    case BinaryOpKind::JsonPathExistsTz:
    case BinaryOpKind::JsonPathMatchTz:
    case BinaryOpKind::VectorL2:
    case BinaryOpKind::VectorInner:
    case BinaryOpKind::VectorCosine:
      return false;
    case BinaryOpKind::JsonPathExists:
      if (json_path_arg_depends_on_session_tz(b.right.get())) return false;
      break;
    case BinaryOpKind::JsonPathMatch:
      if (json_path_match_depends_on_tz(b)) return false;
      break;
    default:
      break;
  }
  return expr_is_cacheable(ctx, *b.left) && expr_is_cacheable(ctx, *b.right);
}

bool all_cacheable(CacheabilityContext& ctx, const std::vector<Expr>& list) {
  for (const Expr& e : list) {
    if (!expr_is_cacheable(ctx, e)) return false;
  }
  return true;
}

// An absent optional clause has nothing to object to, so null counts as cacheable.
bool opt_cacheable(CacheabilityContext& ctx, const Expr* e) { return e == nullptr || expr_is_cacheable(ctx, *e); }

// One stored DEFAULT or GENERATED text: parsed as a SELECT item.
bool stored_expr_cacheable(CacheabilityContext& ctx, const std::string& text) {
  // The SELECT prefix makes a bare expression parseable: the stored text `1 + 2` is read as
  // `SELECT 1 + 2`. Text that does not parse is not cacheable.
  auto parsed = parse_statement("SELECT " + text, false);
  if (!parsed) return false;
  const auto* sel = parsed->get_if<Statement::Select>();
  if (sel == nullptr || !sel->query || !sel->query->body.is_select()) return false;
  const SelectStmt& s = *std::get<0>(sel->query->body.node);
  // Text such as `1, 2` would parse as two items, but a stored expression must be exactly one.
  if (s.columns.size() != 1) return false;
  const auto* item = std::get_if<ProjectionItem::Expr>(&s.columns.front().node);
  if (item == nullptr) return false;
  // Subqueries and parameters are ruled out here because expr_is_cacheable by itself accepts a
  // parameter and a subquery whose SELECT is cacheable.
  return !expr_contains_subquery(item->expr) && !expr_has_parameter(item->expr) && expr_is_cacheable(ctx, item->expr);
}

bool columns_cacheable(CacheabilityContext& ctx, std::span<const ColumnSpec> columns) {
  for (const ColumnSpec& c : columns) {
    if (c.default_sql && !stored_expr_cacheable(ctx, *c.default_sql)) return false;
    if (c.generated_sql && !stored_expr_cacheable(ctx, *c.generated_sql)) return false;
    // An expression the catalog holds without its text cannot be judged.
    if ((c.default_expr && !c.default_sql) || (c.generated_expr && !c.generated_sql)) return false;
  }
  return true;
}

// A derived table may carry its own WITH list, so it takes the full query check. The WITH names
// already in scope stay visible to it.
bool derived_cacheable(CacheabilityContext& ctx, const DerivedTable& d) { return ctes_pass_select_check(ctx, d.query); }

bool order_limit_cacheable(CacheabilityContext& ctx, const std::vector<OrderByItem>& order, const Expr* limit,
                           const Expr* offset) {
  for (const OrderByItem& o : order) {
    if (!expr_is_cacheable(ctx, o.expr)) return false;
  }
  return opt_cacheable(ctx, limit) && opt_cacheable(ctx, offset);
}

// The self-reference of a WITH entry's body: any FROM or JOIN naming it.
bool select_names_relation(const SelectStmt& s, std::string_view lower) {
  // `lower` must already be in lower case, since only the name in the statement is folded.
  if (!s.from_subquery && ascii_lowercase(s.from) == lower) return true;
  for (const JoinClause& j : s.joins) {
    if (!j.subquery && ascii_lowercase(j.table.name) == lower) return true;
  }
  return false;
}

// Both arms of a compound are searched to any depth; a body that is neither a SELECT nor a
// compound counts as naming nothing.
bool body_names_relation(const SelectBody& b, std::string_view lower) {
  if (b.is_select()) return select_names_relation(*std::get<0>(b.node), lower);
  if (b.is_compound()) {
    const CompoundSelect& c = *std::get<1>(b.node);
    return body_names_relation(c.left, lower) || body_names_relation(c.right, lower);
  }
  return false;
}

}  // namespace

// Dispatches on the node type and recurses into the children with the same context, so a subquery
// deep in an expression still sees the WITH names in scope. One refused child refuses the whole
// expression.
bool expr_is_cacheable(CacheabilityContext& ctx, const Expr& e) {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::BoundColumn> ||
                      std::is_same_v<T, Expr::Column> || std::is_same_v<T, Expr::QualifiedColumn> ||
                      std::is_same_v<T, Expr::CountStar> || std::is_same_v<T, Expr::Parameter> ||
                      std::is_same_v<T, Expr::TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::InputRef>) {
          return false;
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::InSet>) {
          return expr_is_cacheable(ctx, *n.expr);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          return binary_op_is_cacheable(ctx, n);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          // The call itself is judged before its arguments: a clock reader is refused even when it
          // has none.
          if (!function_call_is_stable(ascii_uppercase(n.name), n.args)) return false;
          return all_cacheable(ctx, n.args) && opt_cacheable(ctx, n.filter.get());
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          if (is_current_time_function(ascii_uppercase(n.name), n.args.size())) return false;
          if (!all_cacheable(ctx, n.args)) return false;
          if (n.spec) {
            if (!all_cacheable(ctx, n.spec->partition_by)) return false;
            for (const OrderByItem& o : n.spec->order_by) {
              if (!expr_is_cacheable(ctx, o.expr)) return false;
            }
          }
          return window_frame_is_cacheable(ctx, n);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          return expr_is_cacheable(ctx, *n.expr) && select_stmt_is_cacheable(ctx, *n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
          return select_stmt_is_cacheable(ctx, *n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          if (!expr_is_cacheable(ctx, *n.left)) return false;
          // A missing subquery or array pointer gives false instead of being dereferenced.
          if (n.right.kind == QuantifiedOperand::Kind::Subquery)
            return n.right.subquery && select_stmt_is_cacheable(ctx, *n.right.subquery);
          return n.right.array && expr_is_cacheable(ctx, *n.right.array);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          return expr_is_cacheable(ctx, *n.expr) && all_cacheable(ctx, n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return expr_is_cacheable(ctx, *n.expr) && expr_is_cacheable(ctx, *n.low) && expr_is_cacheable(ctx, *n.high);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          return expr_is_cacheable(ctx, *n.left) && expr_is_cacheable(ctx, *n.right);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          return expr_is_cacheable(ctx, *n.expr) && expr_is_cacheable(ctx, *n.pattern) &&
                 opt_cacheable(ctx, n.escape.get());
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (!opt_cacheable(ctx, n.operand.get())) return false;
          for (const auto& [when, then] : n.conditions) {
            if (!expr_is_cacheable(ctx, when) || !expr_is_cacheable(ctx, then)) return false;
          }
          return opt_cacheable(ctx, n.else_result.get());
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return all_cacheable(ctx, n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return all_cacheable(ctx, n.elements);
        } else {
          // A node type without a branch above is refused, so a newly added one stays uncacheable
          // until it is given a rule here.
          return false;
        }
      },
      e.node);
}

// A call without a window spec or frame passes, and so does a bound without an offset, because
// opt_cacheable accepts null. Only offset expressions can refuse the frame.
bool window_frame_is_cacheable(CacheabilityContext& ctx, const Expr::WindowFunction& call) {
  if (!call.spec || !call.spec->frame) return true;
  const WindowFrame& f = *call.spec->frame;
  return opt_cacheable(ctx, f.start.offset.get()) && opt_cacheable(ctx, f.end.offset.get());
}

bool select_stmt_is_cacheable(CacheabilityContext& ctx, const SelectStmt& s) {
  // Call arguments and JSON tables are refused first, before s.from could be looked up as the name
  // of a relation.
  if ((s.from_args && !s.from_args->empty()) || s.from_json_table) return false;
  if (s.from_subquery) {
    if (!derived_cacheable(ctx, *s.from_subquery)) return false;
  } else if (!s.from.empty() && !relation_is_cacheable(ctx, s.from)) {
    return false;
  }
  for (const JoinClause& j : s.joins) {
    if (j.table.args) return false;
    if (j.subquery) {
      if (!derived_cacheable(ctx, *j.subquery)) return false;
    } else if (!relation_is_cacheable(ctx, j.table.name)) {
      return false;
    }
    if (!opt_cacheable(ctx, j.on_clause.get())) return false;
  }
  for (const ProjectionItem& it : s.columns) {
    // Star items hold no expression and are skipped; the relations they expand from were judged
    // above.
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e != nullptr && !expr_is_cacheable(ctx, e->expr)) return false;
  }
  if (!opt_cacheable(ctx, s.where_clause.get()) || !all_cacheable(ctx, s.group_by) ||
      !opt_cacheable(ctx, s.having.get()))
    return false;
  return order_limit_cacheable(ctx, s.order_by, s.limit.get(), s.offset.get());
}

bool select_body_is_cacheable(CacheabilityContext& ctx, const SelectBody& body) {
  // DML must be ruled out first: once a plain SELECT is excluded as well, the std::get<1> below
  // relies on the body being a compound.
  if (body.is_dml()) return false;
  if (body.is_select()) return select_stmt_is_cacheable(ctx, *std::get<0>(body.node));
  const CompoundSelect& c = *std::get<1>(body.node);
  return select_body_is_cacheable(ctx, c.left) && select_body_is_cacheable(ctx, c.right) &&
         order_limit_cacheable(ctx, c.order_by, c.limit.get(), c.offset.get());
}

// Resolves the name in a fixed order: WITH entry, system relation, table, view, materialised view.
// System relations are refused, and a name found nowhere ends in the last line as false.
bool relation_is_cacheable(CacheabilityContext& ctx, std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  // A WITH name shadows catalog objects. Its body is checked by ctes_pass_select_check, so it is
  // not judged again here.
  if (ctx.ctes.contains(lower)) return true;
  if (lookup_system_relation(lower, ctx.schema) != nullptr) return false;
  if (const TableSchema* t = ctx.schema.get_table(lower)) return columns_cacheable(ctx, t->columns());
  if (const ViewDef* v = ctx.schema.lookup_view(lower)) {
    // A view seen before passes. Either it was judged already, and a refusal then has made the
    // whole answer false, or it is still being judged further up, and stopping here ends the
    // cycle. For this reason a context must not be reused after a false answer.
    if (!ctx.views.insert(lower).second) return true;
    // A view body cannot see the WITH names of the query that uses it. If the query defines `t`
    // and the view reads a table `t`, the view must reach the catalog's `t`, so the set is emptied
    // for the view and put back afterwards.
    std::set<std::string> outer = std::exchange(ctx.ctes, {});
    bool ok = false;
    if (auto parsed = parse_statement(v->sql, false)) {
      const auto* sel = parsed->get_if<Statement::Select>();
      ok = sel != nullptr && sel->query && ctes_pass_select_check(ctx, *sel->query);
    }
    ctx.ctes = std::move(outer);
    return ok;
  }
  return ctx.schema.get_matview(lower) != nullptr;
}

bool ctes_pass_select_check(CacheabilityContext& ctx, const SelectQuery& query) {
  // Holds only the names inserted by this call. An enclosing query's entry of the same name makes
  // the insert fail, so it is not erased at the end.
  std::vector<std::string> added;
  // The checks sit in a lambda so that each early return still passes through the erase loop
  // below.
  auto check = [&]() -> bool {
    for (const CteDefinition& cte : query.ctes) {
      const std::string lower = ascii_lowercase(cte.name);
      // Without RECURSIVE, a body that uses its own name means some other relation, so it is
      // judged before the name is added.
      const bool self = query.recursive && body_names_relation(cte.body, lower);
      if (!self) {
        if (!select_body_is_cacheable(ctx, cte.body)) return false;
        if (ctx.ctes.insert(lower).second) added.push_back(lower);
        continue;
      }
      if (!cte.body.is_compound()) return false;
      const CompoundSelect& c = *std::get<1>(cte.body.node);
      if (c.op != CompoundOp::Union) return false;
      // The left arm is judged before the name enters scope and the right arm after it. In `r AS
      // (SELECT 1 UNION SELECT n + 1 FROM r)`, the `r` on the right then passes as a WITH name
      // instead of being looked up in the catalog.
      if (!select_body_is_cacheable(ctx, c.left)) return false;
      if (ctx.ctes.insert(lower).second) added.push_back(lower);
      if (!select_body_is_cacheable(ctx, c.right) ||
          !order_limit_cacheable(ctx, c.order_by, c.limit.get(), c.offset.get()))
        return false;
    }
    return select_body_is_cacheable(ctx, query.body);
  };
  const bool ok = check();
  for (const std::string& n : added) ctx.ctes.erase(n);
  return ok;
}

bool exprs_cacheable(const SchemaCache& schema, std::span<const ColumnSpec> columns) {
  CacheabilityContext ctx{schema, {}, {}};
  return columns_cacheable(ctx, columns);
}

void expr_is_immutable(const Expr& e, bool& immutable) {
  // The flag is both input and output: once false it stays false, so a caller can pass the same
  // flag through several expressions.
  if (!immutable) return;
  // A subquery clears the flag at its own node, so its insides need no walk.
  immutable = !expr_any(e, [](const Expr& x) { return !node_is_immutable(x); });
}

bool statement_is_immutable(const Statement& stmt) {
  bool immutable = true;
  // node_is_immutable judges one node without its children, so nested calls count only as the walk
  // hands them over. After the first refusal the remaining nodes are visited but no longer tested.
  for_each_statement_expr(stmt, [&](const Expr& e) { immutable = immutable && node_is_immutable(e); });
  return immutable;
}

// Gives table column positions in output order, with repeats kept: `b, *` over columns (a, b, c)
// gives 1, 0, 1, 2. One item that is not a plain column or an unqualified star makes the whole
// result nullopt.
std::optional<std::vector<std::size_t>> projection_column_indices(std::span<const ProjectionItem> items,
                                                                  const TableSchema& table) {
  std::vector<std::size_t> out;
  for (const ProjectionItem& it : items) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (std::size_t i = 0; i < table.columns().size(); ++i) out.push_back(i);
      continue;
    }
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e == nullptr) return std::nullopt;
    const std::optional<std::size_t> found = table_column_of(table, e->expr);
    if (!found) return std::nullopt;
    out.push_back(*found);
  }
  return out;
}

bool select_items_have_aggregate_or_subquery(std::span<const ProjectionItem> items) {
  for (const ProjectionItem& it : items) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e != nullptr && (expr_contains_aggregate(e->expr, false) || expr_contains_subquery(e->expr))) return true;
  }
  return false;
}

bool any_table_has_column(std::span<const QueryTable> tables, std::string_view column) {
  // Found once or more by the column map's rule.
  return std::any_of(tables.begin(), tables.end(),
                     [&](const QueryTable& t) { return t.table->column_map().find(column).has_value(); });
}

// Returns the position within the primary key, not the column index: with key columns (3, 1),
// column 1 gives 1. Columns outside the key give nullopt.
std::optional<std::size_t> resolve_pk_column(std::span<const QueryTable> tables, std::size_t self, const Expr& e) {
  const QueryTable& me = tables[self];
  const std::string* name = nullptr;
  if (const auto* c = e.get_if<Expr::Column>()) {
    // An unqualified name that another table also has is ambiguous, so it is not tied to this
    // table.
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (i != self && any_table_has_column(tables.subspan(i, 1), c->name)) return std::nullopt;
    }
    name = &c->name;
  } else if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!ascii_eq_ignore_case(q->table, me.qualifier)) return std::nullopt;
    name = &q->column;
  } else {
    return std::nullopt;
  }
  const auto& pk = me.table->primary_key();
  const std::optional<std::size_t> column = table_column_named(*me.table, *name);
  for (std::size_t k = 0; column && k < pk.size(); ++k) {
    if (pk[k] == *column) return k;
  }
  return std::nullopt;
}

// Collects `column = constant` conjuncts into one slot per key column. With key (a, b), `b = 2 AND
// a = $1 AND c > 0` gives the items $1, 2 in key order and all_consumed false, because `c > 0` is
// still left to check.
std::optional<PkEqualities> extract_pk_equalities(std::span<const QueryTable> tables, std::size_t self,
                                                  const Expr& condition) {
  const TableSchema& t = *tables[self].table;
  const auto& pk = t.primary_key();
  if (pk.empty()) return std::nullopt;
  // One unsuitable key column declines the whole extraction, even if the condition never mentions
  // it. The index test comes first because the lines after it read that column.
  for (std::uint16_t c : pk) {
    if (c >= t.columns().size()) return std::nullopt;
    const ColumnSpec& col = t.columns()[c];
    if (col.data_type.kind == ValueKind::Text && col.key_collation != Collation::Binary) return std::nullopt;
    if (col.data_type.kind == ValueKind::Interval && col.key_collation == Collation::IntervalLength)
      return std::nullopt;
  }
  std::vector<std::optional<KeyItem>> slots(pk.size());
  bool all_consumed = true;
  // An explicit stack flattens nested ANDs without recursion. The right side is pushed first so
  // that the left is popped first, and the leftmost equality wins a slot.
  std::vector<const Expr*> work{&condition};
  while (!work.empty()) {
    const Expr* e = work.back();
    work.pop_back();
    const auto* b = e->get_if<Expr::BinaryOp>();
    if (b != nullptr && b->op == BinaryOpKind::And) {
      work.push_back(b->right.get());
      work.push_back(b->left.get());
      continue;
    }
    bool consumed = false;
    if (b != nullptr && b->op == BinaryOpKind::Eq) {
      // Both orientations are tried, so `5 = id` works like `id = 5`. A key column compared with
      // something other than a literal or parameter falls through to the second orientation.
      for (const auto& [col, other] : {std::pair{b->left.get(), b->right.get()}, {b->right.get(), b->left.get()}}) {
        const auto slot = resolve_pk_column(tables, self, *col);
        if (!slot) continue;
        std::optional<KeyItem> item;
        if (const auto* l = other->get_if<Expr::Literal>()) item = KeyItem(l->value);
        if (const auto* p = other->get_if<Expr::Parameter>()) item = KeyItem(p->index);
        if (!item) continue;
        // Only the equality the key is built from is enforced by the lookup:
        // a repeated one (`id = 1 AND id = 2`) stays for the row filter.
        if (!slots[*slot]) {
          slots[*slot] = std::move(*item);
          consumed = true;
        }
        break;
      }
    }
    // A conjunct that filled no slot, such as an OR or a range, clears the flag for good, which
    // tells the caller that the key alone does not cover the condition.
    all_consumed = all_consumed && consumed;
  }
  PkEqualities out;
  out.all_consumed = all_consumed;
  for (auto& s : slots) {
    // Every key column needs a value: with key (a, b), `a = 1` alone gives nullopt.
    if (!s) return std::nullopt;
    out.items.push_back(std::move(*s));
  }
  return out;
}

// `lower_name` must already be in lower case. The qualifier is ignored, so `t.id` and `u.id` both
// match `id`; the caller has to know that the condition concerns a single table.
bool expr_is_named_column(std::string_view lower_name, const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return ascii_lowercase(c->name) == lower_name;
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return ascii_lowercase(q->column) == lower_name;
  return false;
}

// Accepts only an AND tree whose leaves all compare this column with a constant by <, <=, > or >=.
// `x > 5 AND x < 10` appends Gt 5 and Lt 10. On false, `out` may already hold bounds: `x > 5 AND y
// = 1` appends Gt 5 before it fails, so the caller must discard them.
bool collect_column_range_bounds(const Expr& condition, std::string_view column, std::vector<RangeBound>& out) {
  const auto* b = condition.get_if<Expr::BinaryOp>();
  if (b == nullptr) return false;
  if (b->op == BinaryOpKind::And)
    return collect_column_range_bounds(*b->left, column, out) && collect_column_range_bounds(*b->right, column, out);
  if (b->op != BinaryOpKind::Lt && b->op != BinaryOpKind::Gt && b->op != BinaryOpKind::LtEq &&
      b->op != BinaryOpKind::GtEq)
    return false;
  const std::string lower = ascii_lowercase(column);
  auto constant = [](const Expr& e) -> std::optional<KeyItem> {
    if (const auto* l = e.get_if<Expr::Literal>()) return KeyItem(l->value);
    if (const auto* p = e.get_if<Expr::Parameter>()) return KeyItem(p->index);
    return std::nullopt;
  };
  if (expr_is_named_column(lower, *b->left)) {
    auto v = constant(*b->right);
    if (!v) return false;
    out.push_back(RangeBound{b->op, std::move(*v)});
    return true;
  }
  if (expr_is_named_column(lower, *b->right)) {
    auto v = constant(*b->left);
    if (!v) return false;
    // The stored operator reads with the column on the left, so `5 < x` is turned round and kept
    // as Gt 5.
    out.push_back(RangeBound{flip_comparison(b->op), std::move(*v)});
    return true;
  }
  return false;
}

}  // namespace quorvel::sql
