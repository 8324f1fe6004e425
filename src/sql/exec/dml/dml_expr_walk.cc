/*
 * Walks expression trees and the statements nested in them, handing each column reference to a
 * callback. Expressions and statements call each other: an expression that holds a subquery enters
 * stmt(), whose clauses lead back to expr(). Names are passed on as written, with no scope
 * resolved, so a column of an inner table is reported just like one of the outer row. Callers have
 * to match the names themselves and must accept repeats.
 */
#include "sql/exec/dml/dml_expr_walk.h"

#include <variant>

#include "sql/exec/scan/pipeline_walk.h"

namespace quorvel::sql {

namespace {

// Holds only a reference to the callback, so a walk must end before the callback does; the entry
// points use a temporary for one full expression.
class RefWalk {
 public:
  explicit RefWalk(const ColumnRefVisitor& fn) : fn_(fn) {}

  void expr(const Expr& e) {
    if (const auto* c = e.get_if<Expr::Column>()) {
      fn_({}, c->name);
    } else if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
      fn_(q->table, q->column);
    } else if (const auto* in = e.get_if<Expr::InSubquery>()) {
      sub(in->subquery);
    } else if (const auto* ex = e.get_if<Expr::Exists>()) {
      sub(ex->subquery);
    } else if (const auto* sc = e.get_if<Expr::ScalarSubquery>()) {
      sub(sc->subquery);
    } else if (const auto* qu = e.get_if<Expr::Quantified>()) {
      // The right side of a quantified comparison can be something other than a subquery, so its
      // kind is tested before the subquery is used.
      if (qu->right.kind == QuantifiedOperand::Kind::Subquery) sub(qu->right.subquery);
    } else if (const auto* w = e.get_if<Expr::WindowFunction>(); w && w->spec && w->spec->frame) {
      opt(w->spec->frame->start.offset);
      opt(w->spec->frame->end.offset);
    }
    // Direct operands come after the nested query: for x IN (SELECT y FROM t), y is reported
    // before x.
    for_each_child_expr(e, [&](const Expr& c) { expr(c); });
  }
  void query(const SelectQuery& q) {
    for (const CteDefinition& c : q.ctes) body(c.body);
    body(q.body);
  }
  void stmt(const SelectStmt& s) {
    if (s.from_subquery) query(s.from_subquery->query);
    if (s.from_args) list(*s.from_args);
    if (s.from_json_table) expr(s.from_json_table->source);
    projection(s.columns);
    for (const JoinClause& j : s.joins) {
      if (j.subquery) query(j.subquery->query);
      if (j.table.args) list(*j.table.args);
      opt(j.on_clause);
    }
    opt(s.where_clause);
    list(s.group_by);
    opt(s.having);
    order_by(s.order_by);
    opt(s.limit);
    opt(s.offset);
  }

 private:
  const ColumnRefVisitor& fn_;

  void opt(const Box<Expr>& e) {
    if (e) expr(*e);
  }
  void list(const std::vector<Expr>& v) {
    for (const Expr& e : v) expr(e);
  }
  void order_by(const std::vector<OrderByItem>& v) {
    for (const OrderByItem& o : v) expr(o.expr);
  }
  void projection(const std::vector<ProjectionItem>& v) {
    for (const ProjectionItem& p : v) {
      // Star items hold no expression and report nothing, so a caller that cares about SELECT *
      // has to look for it separately.
      if (const auto* x = std::get_if<ProjectionItem::Expr>(&p.node)) expr(x->expr);
    }
  }
  void returning(const std::optional<std::vector<ProjectionItem>>& r) {
    if (r) projection(*r);
  }
  void assignments(const std::vector<std::pair<std::string, Expr>>& v) {
    // Only the right-hand sides are references: SET a = b + 1 reports b but not the assigned name
    // a.
    for (const auto& a : v) expr(a.second);
  }
  void body(const SelectBody& b) {
    // The visit picks the stmt overload by the type of the body, so a new kind of body needs an
    // overload of its own before this compiles. Null bodies are skipped.
    std::visit(
        [&](const auto& n) {
          if (n) stmt(*n);
        },
        b.node);
  }
  void stmt(const CompoundSelect& c) {
    body(c.left);
    body(c.right);
    order_by(c.order_by);
    opt(c.limit);
    opt(c.offset);
  }
  void stmt(const InsertStmt& s) {
    if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
      for (const std::vector<Expr>& row : v->rows) list(row);
    } else if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
      if (q->query) query(*q->query);
    }
    if (s.on_conflict) {
      // Of the conflict actions only DO UPDATE is searched for expressions.
      if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        assignments(u->assignments);
        opt(u->where_clause);
      }
    }
    returning(s.returning);
  }
  void stmt(const UpdateStmt& s) {
    assignments(s.assignments);
    opt(s.where_clause);
    returning(s.returning);
  }
  void stmt(const DeleteStmt& s) {
    opt(s.where_clause);
    returning(s.returning);
  }
  void sub(const Box<SelectStmt>& s) {
    if (s) stmt(*s);
  }
};

}  // namespace

void visit_column_refs(const Expr& e, const ColumnRefVisitor& fn) { RefWalk(fn).expr(e); }
void visit_column_refs(const SelectStmt& s, const ColumnRefVisitor& fn) { RefWalk(fn).stmt(s); }
void visit_column_refs(const SelectQuery& q, const ColumnRefVisitor& fn) { RefWalk(fn).query(q); }

}  // namespace quorvel::sql
