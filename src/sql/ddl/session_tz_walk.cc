/*
 * Searches syntax trees for JSON path evaluations whose result depends on the session time zone.
 * Statements, queries, query bodies, selects and expressions each have a walk, and these call one
 * another, so a path deep in a subquery, join or CTE is reached from the statement that holds it.
 * They write to the flag the caller passes in, which must start at 0 but may be carried over
 * several walks to gather one answer. Only function calls and binary operators are tested; other
 * nodes just hand the flag on to their children.
 */
#include "sql/ddl/session_tz_walk.h"

#include <string>
#include <type_traits>
#include <variant>

#include "sql/parser/timezone_dependency.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// A statically unknown type counts as any type.
bool type_is_json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->kind == ValueKind::Json || t->kind == ValueKind::Jsonb;
}
bool type_is_text_or_unknown(const std::optional<DataType>& t) { return !t || t->kind == ValueKind::Text; }

// Call this only while the flag is 0: the branches below assign the test result outright, so a
// negative result would wipe out an earlier hit. Operators not listed leave the flag as it is.
void test_binary(const Expr::BinaryOp& b, std::uint8_t& flag) {
  switch (b.op) {
    // These two operators count whatever their path says, so the right operand is not examined.
    case BinaryOpKind::JsonPathExistsTz:
    case BinaryOpKind::JsonPathMatchTz:
      flag = 1;
      return;
    case BinaryOpKind::JsonPathExists:
      // Only the path on the right is tested here; the caller walks both operands afterwards for
      // anything nested in them.
      flag = json_path_arg_depends_on_session_tz(b.right.get()) ? 1 : 0;
      return;
    case BinaryOpKind::JsonPathMatch: {
      // "@@" is also the full-text match: only a JSON-looking left side with
      // a text-looking right side is a path match.
      if (!b.left || !b.right) return;
      // Both sides must qualify: a jsonb left with a text right is tested, while a left side known
      // to be text is taken as full-text match and skipped. Unknown types qualify on either side,
      // so two operands without a static type are tested too.
      if (type_is_json_or_unknown(infer_expr_type(*b.left)) && type_is_text_or_unknown(infer_expr_type(*b.right))) {
        flag = json_path_arg_depends_on_session_tz(b.right.get()) ? 1 : 0;
      }
      return;
    }
    default:
      return;
  }
}

// An empty box stands for an absent clause or operand and adds nothing.
void walk_opt(const Box<Expr>& e, std::uint8_t& flag) {
  if (e) walk_expr_for_session_tz(*e, flag);
}
void walk_all(const std::vector<Expr>& list, std::uint8_t& flag) {
  for (const Expr& e : list) walk_expr_for_session_tz(e, flag);
}
void walk_sub(const Box<SelectStmt>& s, std::uint8_t& flag) {
  if (s) walk_select_for_session_tz(*s, flag);
}
void walk_projection(const std::vector<ProjectionItem>& items, std::uint8_t& flag) {
  for (const ProjectionItem& p : items) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&p.node)) walk_expr_for_session_tz(e->expr, flag);
  }
}
void walk_returning(const std::optional<std::vector<ProjectionItem>>& r, std::uint8_t& flag) {
  if (r) walk_projection(*r, flag);
}
void walk_order_by(const std::vector<OrderByItem>& items, std::uint8_t& flag) {
  for (const OrderByItem& o : items) walk_expr_for_session_tz(o.expr, flag);
}

void walk_insert(const InsertStmt& s, std::uint8_t& flag) {
  // A source that is neither VALUES nor a query has nothing to walk.
  if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
    for (const auto& row : v->rows) walk_all(row, flag);
  } else if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
    if (q->query) walk_query_for_session_tz(*q->query, flag);
  }
  if (s.on_conflict) {
    if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
      // The second member of an assignment is the value expression; the target is not walked.
      for (const auto& a : u->assignments) walk_expr_for_session_tz(a.second, flag);
      walk_opt(u->where_clause, flag);
    }
  }
  walk_returning(s.returning, flag);
}
void walk_update(const UpdateStmt& s, std::uint8_t& flag) {
  for (const auto& a : s.assignments) walk_expr_for_session_tz(a.second, flag);
  walk_opt(s.where_clause, flag);
  walk_returning(s.returning, flag);
}
void walk_delete(const DeleteStmt& s, std::uint8_t& flag) {
  walk_opt(s.where_clause, flag);
  walk_returning(s.returning, flag);
}

}  // namespace

// Dispatches on the node type at compile time. A type without a branch falls through silently, so
// a new expression kind with children needs a branch here or paths below it are missed.
void walk_expr_for_session_tz(const Expr& expr, std::uint8_t& flag) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Function>) {
          // The name is upper-cased first so that the letter case of the call does not matter. The
          // arguments are walked even when the call itself does not count, since one of them may
          // hold a call that does.
          if (flag == 0) flag = json_path_call_depends_on_session_tz(ascii_uppercase(n.name), n.args) ? 1 : 0;
          walk_all(n.args, flag);
          walk_opt(n.filter, flag);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          // The guard keeps an earlier hit. For an AND whose left side is JsonPathExistsTz and
          // whose right side is JsonPathExists with an independent path, the left sets the flag to
          // 1; without the guard, testing the right would put it back to 0.
          if (flag == 0) test_binary(n, flag);
          walk_opt(n.left, flag);
          walk_opt(n.right, flag);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          walk_opt(n.left, flag);
          walk_opt(n.right, flag);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          walk_opt(n.expr, flag);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          walk_opt(n.expr, flag);
          walk_all(n.list, flag);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          walk_opt(n.expr, flag);
          walk_sub(n.subquery, flag);
        } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
          walk_sub(n.subquery, flag);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          walk_opt(n.left, flag);
          // The kind tells which member is in use: the subquery or the array expression.
          if (n.right.kind == QuantifiedOperand::Kind::Subquery) {
            walk_sub(n.right.subquery, flag);
          } else {
            walk_opt(n.right.array, flag);
          }
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          walk_opt(n.expr, flag);
          walk_opt(n.low, flag);
          walk_opt(n.high, flag);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          walk_opt(n.expr, flag);
          walk_opt(n.pattern, flag);
          walk_opt(n.escape, flag);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          walk_opt(n.operand, flag);
          for (const auto& [when, then] : n.conditions) {
            walk_expr_for_session_tz(when, flag);
            walk_expr_for_session_tz(then, flag);
          }
          walk_opt(n.else_result, flag);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          walk_all(n.args, flag);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          walk_all(n.elements, flag);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          walk_all(n.args, flag);
          if (n.spec) {
            walk_all(n.spec->partition_by, flag);
            walk_order_by(n.spec->order_by, flag);
            // Frame bounds may carry offset expressions, and those are walked like any other.
            if (n.spec->frame) {
              walk_opt(n.spec->frame->start.offset, flag);
              walk_opt(n.spec->frame->end.offset, flag);
            }
          }
        }
        // Literal, BoundColumn, InputRef, Column, QualifiedColumn, CountStar,
        // Parameter, TypedNullRecord: no children.
      },
      expr.node);
}

// Covers each place of the select that can hold an expression or a nested query, including the
// arguments of table functions in FROM and in joins. A clause added to SelectStmt has to be added
// here as well.
void walk_select_for_session_tz(const SelectStmt& s, std::uint8_t& flag) {
  if (s.from_subquery) walk_query_for_session_tz(s.from_subquery->query, flag);
  if (s.from_args) walk_all(*s.from_args, flag);
  if (s.from_json_table) walk_expr_for_session_tz(s.from_json_table->source, flag);
  walk_projection(s.columns, flag);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) walk_query_for_session_tz(j.subquery->query, flag);
    if (j.table.args) walk_all(*j.table.args, flag);
    walk_opt(j.on_clause, flag);
  }
  walk_opt(s.where_clause, flag);
  walk_order_by(s.order_by, flag);
  walk_opt(s.limit, flag);
  walk_opt(s.offset, flag);
  walk_all(s.group_by, flag);
  walk_opt(s.having, flag);
}

void walk_query_for_session_tz(const SelectQuery& q, std::uint8_t& flag) {
  // CTE bodies are walked whether or not the main body reads them, so an unused CTE can set the
  // flag.
  for (const CteDefinition& c : q.ctes) walk_query_body_for_session_tz(c.body, flag);
  walk_query_body_for_session_tz(q.body, flag);
}

void walk_query_body_for_session_tz(const SelectBody& body, std::uint8_t& flag) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        // Each alternative is a box, and an empty one must be left before it is dereferenced
        // below.
        if (!b) return;
        if constexpr (std::is_same_v<T, Box<SelectStmt>>) {
          walk_select_for_session_tz(*b, flag);
        } else if constexpr (std::is_same_v<T, Box<CompoundSelect>>) {
          // Either side may itself be a compound, so a chain of set operations unwinds by
          // recursion. The ORDER BY, LIMIT and OFFSET that follow belong to the compound as a
          // whole.
          walk_query_body_for_session_tz(b->left, flag);
          walk_query_body_for_session_tz(b->right, flag);
          walk_order_by(b->order_by, flag);
          walk_opt(b->limit, flag);
          walk_opt(b->offset, flag);
        } else if constexpr (std::is_same_v<T, Box<InsertStmt>>) {
          // CTE bodies come through here too, so an INSERT, UPDATE or DELETE inside WITH is
          // searched like a top-level one.
          walk_insert(*b, flag);
        } else if constexpr (std::is_same_v<T, Box<UpdateStmt>>) {
          walk_update(*b, flag);
        } else if constexpr (std::is_same_v<T, Box<DeleteStmt>>) {
          walk_delete(*b, flag);
        }
      },
      body.node);
}

// Statement kinds not listed leave the flag unchanged. EXPLAIN is unwrapped by recursion and
// counts as the statement it explains.
void walk_statement_for_session_tz(const Statement& st, std::uint8_t& flag) {
  if (const auto* i = st.get_if<Statement::Insert>()) {
    walk_insert(i->stmt, flag);
  } else if (const auto* s = st.get_if<Statement::Select>()) {
    if (s->query) walk_query_for_session_tz(*s->query, flag);
  } else if (const auto* u = st.get_if<Statement::Update>()) {
    walk_update(u->stmt, flag);
  } else if (const auto* d = st.get_if<Statement::Delete>()) {
    walk_delete(d->stmt, flag);
  } else if (const auto* e = st.get_if<Statement::Explain>()) {
    if (e->inner) walk_statement_for_session_tz(*e->inner, flag);
  }
}

bool expr_depends_on_session_tz(const Expr& expr) {
  std::uint8_t flag = 0;
  walk_expr_for_session_tz(expr, flag);
  return flag != 0;
}

}  // namespace quorvel::sql
