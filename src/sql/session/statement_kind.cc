/*
 * Classifies parsed statements and walks the expressions inside them. The classifiers compare the
 * position of a statement's alternative in its variant, so their ranges hold only while the
 * enumerators keep their order. Whether EXPLAIN is looked through differs by function: some test
 * the outer statement alone, others descend through EXPLAIN ANALYZE because it runs what it wraps.
 * The walker recurses through queries, bodies and expressions, handing each expression to a
 * callback, and the parameter count is a maximum taken over that walk.
 */
#include "sql/session/statement_kind.h"

#include <algorithm>
#include <array>
#include <functional>

namespace quorvel::sql {

std::string_view statement_kind_label(StatementKind k) noexcept {
  // Entries follow the enumerator order, because the kind's value is the index: RollbackTo is 23
  // and picks "ROLLBACK TO". The array size is fixed, so a forgotten entry would compile and leave
  // the last label empty.
  static constexpr std::array<std::string_view, kStatementKindCount> kLabels = {
      "CREATE TABLE", "DROP TABLE",   "CREATE INDEX",  "DROP INDEX",        "CREATE VIEW",   "DROP VIEW",
      "CREATE MATERIALIZED VIEW",     "REFRESH MATERIALIZED VIEW",          "DROP MATERIALIZED VIEW",
      "REINDEX",      "CREATE TRIGGER", "DROP TRIGGER", "ALTER TABLE",      "INSERT",        "SELECT",
      "UPDATE",       "DELETE",       "TRUNCATE",      "BEGIN",             "COMMIT",        "ROLLBACK",
      "SAVEPOINT",    "RELEASE",      "ROLLBACK TO",   "SET TIME ZONE",     "SET work_memory",
      "EXPLAIN"};
  const auto i = static_cast<std::size_t>(k);
  // A value past the last kind gets a generic label instead of an out-of-range read.
  return i < kLabels.size() ? kLabels[i] : std::string_view("statement");
}

// The result borrows from the argument and must not outlive it. EXPLAIN ANALYZE EXPLAIN SELECT
// gives the inner plain EXPLAIN, not the SELECT; an EXPLAIN without an inner statement gives
// itself.
const Statement& innermost_analyzed(const Statement& s) noexcept {
  const Statement* cur = &s;
  while (const auto* e = cur->get_if<Statement::Explain>()) {
    if (!e->analyze || !e->inner) break;
    cur = &*e->inner;
  }
  return *cur;
}

bool is_session_statement(const Statement& s) noexcept {
  const auto k = statement_kind(s);
  // Inclusive range 18 to 25. An EXPLAIN is kind 26, so it falls outside whatever it wraps.
  return k >= StatementKind::Begin && k <= StatementKind::SetWorkMemory;
}

bool is_transaction_end_statement(const Statement& s) noexcept {
  const auto k = statement_kind(s);
  // Begin (18) lies just below the range, while the savepoint statements lie inside it with Commit
  // and Rollback.
  return k >= StatementKind::Commit && k <= StatementKind::RollbackTo;
}

bool statement_owns_transaction(const Statement& s) noexcept {
  if (const auto* c = s.get_if<Statement::CreateIndex>()) return c->stmt.concurrently;
  if (const auto* r = s.get_if<Statement::RefreshMaterializedView>()) return r->stmt.concurrently;
  return false;
}

bool is_ddl_statement(const Statement& s) noexcept {
  // Kinds 0 to 12. Plain EXPLAIN of a CREATE TABLE stays kind 26 and is not DDL, but EXPLAIN
  // ANALYZE of it is.
  return statement_kind(innermost_analyzed(s)) <= StatementKind::AlterTable;
}

// Narrower than is_ddl_statement: materialized views, triggers and REINDEX give false, and so does
// DDL wrapped in EXPLAIN ANALYZE.
bool is_uncached_statement(const Statement& s) noexcept {
  switch (statement_kind(s)) {
    case StatementKind::CreateTable:
    case StatementKind::DropTable:
    case StatementKind::CreateIndex:
    case StatementKind::DropIndex:
    case StatementKind::CreateView:
    case StatementKind::DropView:
    case StatementKind::AlterTable:
      return true;
    default:
      return false;
  }
}

bool query_body_modifies_data(const SelectBody& body) noexcept {
  if (body.is_dml()) return true;
  if (body.is_compound()) {
    const auto& c = std::get<Box<CompoundSelect>>(body.node);
    // A null compound counts as modifying nothing. One modifying operand at any depth of the set
    // operation is enough.
    return c && (query_body_modifies_data(c->left) || query_body_modifies_data(c->right));
  }
  return false;
}

bool query_modifies_data(const SelectQuery& q) noexcept {
  if (query_body_modifies_data(q.body)) return true;
  return std::any_of(q.ctes.begin(), q.ctes.end(),
                     [](const CteDefinition& c) { return query_body_modifies_data(c.body); });
}

bool statement_is_mutating(const Statement& s) noexcept {
  if (const auto* e = s.get_if<Statement::Explain>()) {
    // Plain EXPLAIN is a read even over a DELETE. The recursion applies the same test at each
    // level, so EXPLAIN ANALYZE EXPLAIN DELETE is a read too.
    if (!e->analyze || !e->inner) return false;
    return statement_is_mutating(*e->inner);
  }
  const auto k = statement_kind(s);
  // Covers the DDL kinds (0 to 12) and Insert (13). Select is 14, so it needs the look into its
  // query below.
  if (k <= StatementKind::Insert) return true;
  if (k == StatementKind::Update || k == StatementKind::Delete || k == StatementKind::Truncate) return true;
  if (const auto* sel = s.get_if<Statement::Select>()) return sel->query && query_modifies_data(*sel->query);
  return false;
}

// ---- parameter count: the highest $N of every expression of the statement ----

namespace {

// Overload resolution on the node type drives the walk. std::visit needs a match for every
// alternative, so a new expression kind without a node overload fails to compile rather than being
// skipped.
struct StatementWalker {
  // Borrowed, so the callback must outlive the walker.
  const std::function<void(const Expr&)>& visit;

  void expr(const Expr& e) {
    visit(e);
    std::visit([this](const auto& n) { node(n); }, e.node);
  }
  // A null box is a no-op, which lets callers pass optional parts such as a missing WHERE without
  // testing them.
  void expr(const Box<Expr>& e) {
    if (e) expr(*e);
  }
  void exprs(const std::vector<Expr>& v) {
    for (const auto& e : v) expr(e);
  }
  void order_by(const std::vector<OrderByItem>& items) {
    for (const auto& o : items) expr(o.expr);
  }
  void projection(const std::vector<ProjectionItem>& items) {
    for (const auto& p : items)
      if (const auto* pe = std::get_if<ProjectionItem::Expr>(&p.node)) expr(pe->expr);
  }
  void returning(const std::optional<std::vector<ProjectionItem>>& r) {
    if (r) projection(*r);
  }

  // Leaves: the callback has already seen them in expr, and they have no children to walk. The
  // empty overloads are still needed for std::visit.
  void node(const Expr::Parameter&) {}
  void node(const Expr::Literal&) {}
  void node(const Expr::BoundColumn&) {}
  void node(const Expr::InputRef&) {}
  void node(const Expr::Column&) {}
  void node(const Expr::QualifiedColumn&) {}
  void node(const Expr::CountStar&) {}
  void node(const Expr::TypedNullRecord&) {}
  void node(const Expr::BinaryOp& b) {
    expr(b.left);
    expr(b.right);
  }
  void node(const Expr::UnaryOp& u) { expr(u.expr); }
  void node(const Expr::IsNull& n) { expr(n.expr); }
  void node(const Expr::IsNotNull& n) { expr(n.expr); }
  void node(const Expr::Function& f) {
    exprs(f.args);
    expr(f.filter);
  }
  void node(const Expr::InSubquery& i) {
    expr(i.expr);
    select(i.subquery);
  }
  void node(const Expr::InList& i) {
    expr(i.expr);
    exprs(i.list);
  }
  void node(const Expr::Exists& e) { select(e.subquery); }
  void node(const Expr::ScalarSubquery& s) { select(s.subquery); }
  void node(const Expr::InSet& s) { expr(s.expr); }
  void node(const Expr::Between& b) {
    expr(b.expr);
    expr(b.low);
    expr(b.high);
  }
  void node(const Expr::IsDistinctFrom& d) {
    expr(d.left);
    expr(d.right);
  }
  void node(const Expr::Like& l) {
    expr(l.expr);
    expr(l.pattern);
    expr(l.escape);
  }
  void node(const Expr::Case& c) {
    expr(c.operand);
    for (const auto& [when, then] : c.conditions) {
      expr(when);
      expr(then);
    }
    expr(c.else_result);
  }
  void node(const Expr::Coalesce& c) { exprs(c.args); }
  void node(const Expr::Cast& c) { expr(c.expr); }
  void node(const Expr::WindowFunction& w) {
    exprs(w.args);
    if (w.spec) {
      exprs(w.spec->partition_by);
      order_by(w.spec->order_by);
      if (w.spec->frame) {
        expr(w.spec->frame->start.offset);
        expr(w.spec->frame->end.offset);
      }
    }
  }
  void node(const Expr::Collate& c) { expr(c.expr); }
  void node(const Expr::ArrayLiteral& a) { exprs(a.elements); }
  void node(const Expr::Quantified& q) {
    expr(q.left);
    // The kind decides which of the two operand members is read.
    if (q.right.kind == QuantifiedOperand::Kind::Subquery)
      select(q.right.subquery);
    else
      expr(q.right.array);
  }

  void select(const Box<SelectStmt>& s) {
    if (s) select(*s);
  }
  void select(const SelectStmt& s) {
    projection(s.columns);
    if (s.from_subquery) query(s.from_subquery->query);
    if (s.from_args) exprs(*s.from_args);
    if (s.from_json_table) expr(s.from_json_table->source);
    for (const auto& j : s.joins) {
      if (j.table.args) exprs(*j.table.args);
      if (j.subquery) query(j.subquery->query);
      expr(j.on_clause);
    }
    expr(s.where_clause);
    exprs(s.group_by);
    expr(s.having);
    order_by(s.order_by);
    expr(s.limit);
    expr(s.offset);
  }
  // Query bodies may nest: a compound's operands come back here through part, and each alternative
  // is a box that may be null.
  void body(const SelectBody& b) {
    std::visit(
        [this](const auto& n) {
          if (n) part(*n);
        },
        b.node);
  }
  void part(const SelectStmt& s) { select(s); }
  void part(const CompoundSelect& c) {
    body(c.left);
    body(c.right);
    // ORDER BY, LIMIT and OFFSET here belong to the combined result, apart from those of the
    // operands.
    order_by(c.order_by);
    expr(c.limit);
    expr(c.offset);
  }
  void part(const InsertStmt& s) { insert(s); }
  void part(const UpdateStmt& s) { update(s); }
  void part(const DeleteStmt& s) { del(s); }
  void query(const SelectQuery& q) {
    for (const auto& c : q.ctes) body(c.body);
    body(q.body);
  }
  void insert(const InsertStmt& s) {
    if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
      for (const auto& row : v->rows) exprs(row);
    } else if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
      if (q->query) query(*q->query);
    }
    if (s.on_conflict) {
      if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        // Only the assigned value is an expression; the first half of the pair is not walked.
        for (const auto& a : u->assignments) expr(a.second);
        expr(u->where_clause);
      }
    }
    returning(s.returning);
  }
  void update(const UpdateStmt& s) {
    for (const auto& a : s.assignments) expr(a.second);
    expr(s.where_clause);
    returning(s.returning);
  }
  void del(const DeleteStmt& s) {
    expr(s.where_clause);
    returning(s.returning);
  }

  // Goes through EXPLAIN with or without ANALYZE, unlike the mutation test, so parameters under a
  // plain EXPLAIN are found. Kinds without a branch visit nothing.
  void statement(const Statement& s) {
    if (const auto* e = s.get_if<Statement::Explain>()) {
      if (e->inner) statement(*e->inner);
    } else if (const auto* sel = s.get_if<Statement::Select>()) {
      if (sel->query) query(*sel->query);
    } else if (const auto* i = s.get_if<Statement::Insert>()) {
      insert(i->stmt);
    } else if (const auto* u = s.get_if<Statement::Update>()) {
      update(u->stmt);
    } else if (const auto* d = s.get_if<Statement::Delete>()) {
      del(d->stmt);
    } else if (const auto* m = s.get_if<Statement::CreateMaterializedView>()) {
      if (m->stmt) query(m->stmt->select_parsed);
    }
  }
};

}  // namespace

void for_each_statement_expr(const Statement& s, const std::function<void(const Expr&)>& visit) {
  StatementWalker{visit}.statement(s);
}

// The result is the highest index, not the number of distinct parameters: a statement using only
// $1 and $3 gives 3.
std::uint32_t count_statement_parameters(const Statement& s) {
  std::uint64_t max = 0;
  for_each_statement_expr(s, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Parameter>()) max = std::max<std::uint64_t>(max, p->index);
  });
  // Clamps before narrowing; an index of 4294967296 would otherwise wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max, UINT32_MAX));
}

}  // namespace quorvel::sql
