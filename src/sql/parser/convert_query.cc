// Query conversion: SELECT blocks, set operations, ORDER BY with ordinals and
// projection aliases, LIMIT and OFFSET, and the refusals of query clauses the
// engine does not run.
#include "sql/parser/convert_query.h"

#include <fmt/format.h>

#include <limits>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/dml_aliases.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

// The ordinal an ORDER BY item names: an INTEGER literal, or minus applied to
// one (negation saturates).
std::optional<std::int64_t> ordinal_of(const Expr& e) {
  // A literal settles the matter either way: ORDER BY 2 names position 2, while a text or real
  // literal is an ordinary sort value.
  if (auto* lit = e.get_if<Expr::Literal>()) {
    if (lit->value.kind() == ValueKind::Integer) return lit->value.as_integer();
    return std::nullopt;
  }
  if (auto* u = e.get_if<Expr::UnaryOp>(); u && u->op == UnaryOpKind::Neg) {
    if (auto* lit = u->expr->get_if<Expr::Literal>(); lit && lit->value.kind() == ValueKind::Integer) {
      std::int64_t v = lit->value.as_integer();
      // The smallest 64-bit integer has no positive counterpart, and negating it would overflow,
      // so the largest one is returned instead.
      return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
    }
  }
  return std::nullopt;
}

// Sets output_ordinal on the items that are integer positions and leaves the others untouched. It
// needs no projection, so it serves plain and compound queries alike.
SqlStatus mark_ordinals(std::vector<OrderByItem>& items) {
  for (OrderByItem& item : items) {
    auto n = ordinal_of(item.expr);
    if (!n) continue;
    // Zero and negative positions fail here, for example ORDER BY 0 or ORDER BY -1. There is no
    // upper bound test at this point, as the number of output columns is not looked at.
    if (*n < 1) return std::unexpected(SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", *n)));
    // Written positions start at 1 and stored ones at 0, so ORDER BY 2 is stored as 1. The test
    // above keeps the subtraction from going below zero before the cast to unsigned.
    item.output_ordinal = static_cast<std::uint64_t>(*n - 1);
  }
  return {};
}

// Lets optional clauses share one path: an absent expression gives an empty box and counts as
// success, so callers test the result for errors and the box for presence.
SqlResult<Box<Expr>> convert_optional(const ast::ExprPtr& e) {
  if (!e) return Box<Expr>();
  auto r = convert_expr(*e);
  if (!r) return std::unexpected(r.error());
  return Box<Expr>(std::move(*r));
}

}  // namespace

// Refuses the clauses that have no place in the converted statement, so that they are not dropped
// silently.
SqlStatus check_query_clauses(const ast::Query& q) {
  if (q.fetch) return unsupported_error("FETCH");
  if (!q.locks.empty()) return unsupported_error("query locking clause");
  return {};
}

// Converts the body first and then attaches ORDER BY, LIMIT and OFFSET to it, because the kind of
// body decides where they go and whether they are allowed. Unsupported query clauses are refused
// before any of that work.
SqlResult<SelectBody> convert_query_body(const ast::Query& q) {
  if (auto r = check_query_clauses(q); !r) return std::unexpected(r.error());
  auto body = convert_set_expr(*q.body);
  if (!body) return body;
  if (q.order_by_all) return unsupported_error("ORDER BY ALL");
  auto order_by = convert_order_by_items(q.order_by);
  if (!order_by) return std::unexpected(order_by.error());
  // Positions are marked before aliases are replaced. In SELECT 5 AS x ... ORDER BY x the item is
  // still a column here; marking it after the replacement would turn the constant 5 into position
  // 5.
  if (auto r = mark_ordinals(*order_by); !r) return std::unexpected(r.error());
  auto limit = convert_optional(q.limit);
  if (!limit) return std::unexpected(limit.error());
  auto offset = convert_optional(q.offset);
  if (!offset) return std::unexpected(offset.error());

  // The cases follow the order of alternatives in SelectBody's variant: 0 is a plain SELECT, 1 a
  // set operation, and the rest are DML statements. Reordering the variant would break this
  // switch.
  switch (body->node.index()) {
    case 0: {
      SelectStmt& s = *std::get<0>(body->node);
      // Aliases are looked up in the already converted projection, which is why the body had to be
      // converted first.
      auto resolved = resolve_order_by_aliases(std::move(*order_by), s.columns);
      if (!resolved) return std::unexpected(resolved.error());
      s.order_by = std::move(*resolved);
      s.limit = std::move(*limit);
      s.offset = std::move(*offset);
      break;
    }
    case 1: {
      CompoundSelect& c = *std::get<1>(body->node);
      // ORDER BY belongs to the combined result, not to either side, so names are kept as written
      // instead of being replaced by an expression from one SELECT.
      c.order_by = std::move(*order_by);
      c.limit = std::move(*limit);
      c.offset = std::move(*offset);
      break;
    }
    default:
      // A DML body has no fields for these clauses, so the presence of any one of them is an
      // error.
      if (!order_by->empty() || *limit || *offset)
        return std::unexpected(SqlError::parse("ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"));
      break;
  }
  return body;
}

// Converts a SELECT, a set operation or a DML statement into one SelectBody. Set operations
// recurse on both sides, left first, so the result has the same tree shape as the parsed query.
SqlResult<SelectBody> convert_set_expr(const ast::SetExpr& body) {
  using K = ast::SetExpr::Kind;
  switch (body.kind) {
    case K::Select: {
      auto s = convert_select(*body.select);
      if (!s) return std::unexpected(s.error());
      return SelectBody{Box<SelectStmt>(std::move(*s))};
    }
    case K::SetOperation: {
      // The parser reads no BY NAME quantifier, so only ALL / DISTINCT reach here.
      auto left = convert_set_expr(*body.left);
      if (!left) return left;
      auto right = convert_set_expr(*body.right);
      if (!right) return right;
      CompoundSelect c;
      c.op = body.op == ast::SetOp::Union       ? CompoundOp::Union
             : body.op == ast::SetOp::Intersect ? CompoundOp::Intersect
                                                : CompoundOp::Except;
      // UNION ALL sets the flag. A written DISTINCT and no quantifier both leave it false.
      c.all = body.quantifier == "ALL";
      c.left = std::move(*left);
      c.right = std::move(*right);
      return SelectBody{Box<CompoundSelect>(std::move(c))};
    }
    case K::Statement: {
      const ast::Statement& st = *body.statement;
      // The text is chosen by the parsed statement type and serves two purposes: null marks a
      // statement that is not DML, and otherwise it is the error used when the conversion yields a
      // different kind than was written.
      const char* expected = std::holds_alternative<ast::Insert>(st.node)   ? "expected INSERT in WITH-DML body"
                             : std::holds_alternative<ast::Update>(st.node) ? "expected UPDATE in WITH-DML body"
                             : std::holds_alternative<ast::Delete>(st.node) ? "expected DELETE in WITH-DML body"
                                                                            : nullptr;
      if (!expected) return unsupported_error("unsupported set expression");
      // convert_statement is given its own copy, since the parsed tree is const here and `st` is
      // still examined afterwards.
      auto conv = convert_statement(ast::Statement(st));
      if (!conv) return std::unexpected(conv.error());
      if (std::holds_alternative<ast::Insert>(st.node)) {
        if (auto* i = conv->get_if<Statement::Insert>()) return SelectBody{Box<InsertStmt>(std::move(i->stmt))};
      } else if (std::holds_alternative<ast::Update>(st.node)) {
        if (auto* u = conv->get_if<Statement::Update>()) return SelectBody{Box<UpdateStmt>(std::move(u->stmt))};
      } else if (auto* d = conv->get_if<Statement::Delete>()) {
        return SelectBody{Box<DeleteStmt>(std::move(d->stmt))};
      }
      return std::unexpected(SqlError::parse(expected));
    }
    case K::Query:
    case K::Values:
    case K::Table:
      break;
  }
  return unsupported_error("unsupported set expression");
}

// Builds a SELECT block without ORDER BY, LIMIT and OFFSET, which convert_query_body adds later.
// Clauses are converted in the order FROM, projection, WHERE, GROUP BY, HAVING, so with several
// errors the earliest in that order is reported.
SqlResult<SelectStmt> convert_select(const ast::Select& sel) {
  if (sel.into) return unsupported_error("SELECT INTO");
  if (!sel.windows.empty()) return unsupported_error("WINDOW definitions");
  // A query that starts with FROM and lists no columns is refused here; an empty projection
  // without FROM is not caught by this test.
  if (!sel.from.empty() && sel.projection.empty()) return unsupported_error("FROM without SELECT");
  if (sel.distinct == ast::Select::Distinct::On) return unsupported_error("DISTINCT ON");

  SelectStmt out;
  out.distinct = sel.distinct == ast::Select::Distinct::Distinct;
  auto from = convert_from_clause(sel.from);
  if (!from) return std::unexpected(from.error());
  out.from = std::move(from->from);
  out.from_alias = std::move(from->from_alias);
  out.from_subquery = std::move(from->from_subquery);
  out.from_args = std::move(from->from_args);
  out.from_json_table = std::move(from->from_json_table);
  out.joins = std::move(from->joins);

  auto items = convert_select_items(sel.projection);
  if (!items) return std::unexpected(items.error());
  out.columns = std::move(*items);

  auto where = convert_optional(sel.selection);
  if (!where) return std::unexpected(where.error());
  out.where_clause = std::move(*where);

  if (sel.group_by_all) return unsupported_error("GROUP BY ALL");
  if (!sel.group_by_modifiers.empty()) return unsupported_error("GROUP BY modifiers");
  for (const ast::Expr& g : sel.group_by) {
    auto e = convert_expr(g);
    if (!e) return std::unexpected(e.error());
    out.group_by.push_back(std::move(*e));
  }
  auto having = convert_optional(sel.having);
  if (!having) return std::unexpected(having.error());
  out.having = std::move(*having);
  return out;
}

// Combines a converted expression with its written alias. A qualified alias is stored as one
// string plus the length of its qualifier: t.total gives the alias "t.total" and shown_qualifier
// 1, so the two parts can be split again even if a name contains a dot.
ProjectionItem::Expr projection_expr(const ast::SelectItem& item, Expr converted) {
  ProjectionItem::Expr out{std::move(converted), std::nullopt};
  if (!item.alias) return out;
  if (!item.alias_qualifier) {
    out.alias = item.alias->value;
    return out;
  }
  out.alias = item.alias_qualifier->value + "." + item.alias->value;
  out.shown_qualifier = item.alias_qualifier->value.size();
  return out;
}

// Produces one entry per written item, in order. A bare * stays a single AllColumns entry, since
// expanding it would need the schema.
SqlResult<std::vector<ProjectionItem>> convert_select_items(const std::vector<ast::SelectItem>& items) {
  std::vector<ProjectionItem> out;
  out.reserve(items.size());
  for (const ast::SelectItem& item : items) {
    switch (item.kind) {
      case ast::SelectItem::Kind::Wildcard:
        if (auto r = check_wildcard_options(item); !r) return std::unexpected(r.error());
        out.push_back(ProjectionItem{ProjectionItem::AllColumns{}});
        break;
      case ast::SelectItem::Kind::QualifiedWildcard: return unsupported_error("qualified wildcard (table.*)");
      case ast::SelectItem::Kind::Expr: {
        auto e = convert_expr(item.expr);
        if (!e) return std::unexpected(e.error());
        out.push_back(ProjectionItem{projection_expr(item, std::move(*e))});
        break;
      }
    }
  }
  return out;
}

SqlResult<OrderByItem> convert_order_by_item(const ast::OrderByExpr& item) {
  OrderByItem out;
  const ast::Expr& e = item.expr;
  // A leading plus is removed here and only in front of a number, so ORDER BY +2 becomes the
  // literal 2 and is then marked as position 2. A plus before anything else, such as +x, is
  // refused.
  if (e.kind == ast::Expr::Kind::UnaryOp && e.op == "+") {
    auto inner = convert_expr(*e.a);
    if (!inner) return std::unexpected(inner.error());
    auto* lit = inner->get_if<Expr::Literal>();
    if (!lit || (lit->value.kind() != ValueKind::Integer && lit->value.kind() != ValueKind::Real))
      return unsupported_error("unary op: +");
    out.expr = std::move(*inner);
  } else {
    auto conv = convert_expr(e);
    if (!conv) return std::unexpected(conv.error());
    out.expr = std::move(*conv);
  }
  // No direction and ASC both give false; only a written DESC gives true.
  out.descending = item.asc.has_value() && !*item.asc;
  out.nulls_first = item.nulls_first;
  return out;
}

SqlResult<std::vector<OrderByItem>> convert_order_by_items(const std::vector<ast::OrderByExpr>& items) {
  std::vector<OrderByItem> out;
  out.reserve(items.size());
  for (const ast::OrderByExpr& item : items) {
    auto o = convert_order_by_item(item);
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

// Replaces an ORDER BY item that is just a column name with the projected expression of that
// alias. An alias is preferred to a source column of the same name: SELECT a AS b FROM t ORDER BY
// b sorts by a.
SqlResult<std::vector<OrderByItem>> resolve_order_by_aliases(std::vector<OrderByItem> order_by,
                                                             const std::vector<ProjectionItem>& projection) {
  for (OrderByItem& item : order_by) {
    auto* col = item.expr.get_if<Expr::Column>();
    // Only a whole item is matched. In ORDER BY x + 1 the name x is left as it is.
    if (!col) continue;
    const ProjectionItem::Expr* match = nullptr;
    for (const ProjectionItem& p : projection) {
      auto* pe = std::get_if<ProjectionItem::Expr>(&p.node);
      if (!pe || !pe->alias || !ascii_eq_ignore_case(*pe->alias, col->name)) continue;
      // The search goes on after a hit to find a second one. Two items with the same alias,
      // ignoring letter case, make the name ambiguous even when their expressions are equal.
      if (match) return std::unexpected(SqlError::ambiguous_column(col->name));
      match = pe;
    }
    if (!match) continue;
    // The expression is copied because the projection still needs its own. output_name takes the
    // spelling used in the projection, not the one in ORDER BY.
    item.output_name = *match->alias;
    item.expr = match->expr;
  }
  return order_by;
}

}  // namespace quorvel::sql
