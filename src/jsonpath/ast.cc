/*
 * Copies path syntax trees in depth, measures their height and tells whether evaluating a path may
 * consult the session time zone. The copy, height and zone walks follow the same ownership links:
 * expressions hold accessors and parenthesised bodies, bodies and filters hold predicates, and
 * predicates hold expressions again. Copying and the zone walk therefore recurse through one
 * another, while the height calculation reads heights already stored in the children.
 */
#include "jsonpath/ast.h"

#include <algorithm>

namespace quorvel::jsonpath {

namespace {

PathPrimary clone_primary(const PathPrimary& p) {
  PathPrimary out;
  out.kind = p.kind;
  out.value = p.value;
  // Copying the body goes through PathBody's copy constructor, which calls clone_expr or
  // clone_pred, so nested parentheses are duplicated level by level.
  if (p.paren) out.paren = std::make_unique<PathBody>(*p.paren);
  return out;
}

PathAccessor clone_accessor(const PathAccessor& a) {
  PathAccessor out;
  out.kind = a.kind;
  out.key = a.key;
  out.levels = a.levels;
  for (const ArraySubscript& s : a.subscripts) {
    ArraySubscript c;
    // A null `to` must stay null in the copy, because that is what separates a single index from a
    // range.
    if (s.from) c.from = clone_expr(*s.from);
    if (s.to) c.to = clone_expr(*s.to);
    out.subscripts.push_back(std::move(c));
  }
  if (a.filter) out.filter = clone_pred(*a.filter);
  out.method = a.method;
  return out;
}

bool expr_tz(const PathExpr& e);

bool pred_tz(const PathPredicate& p) {
  using K = PathPredicate::Kind;
  switch (p.kind) {
    case K::Compare: return expr_tz(*p.left) || expr_tz(*p.right);
    case K::And:
    case K::Or: return pred_tz(*p.p) || pred_tz(*p.q);
    case K::Not:
    case K::IsUnknown: return pred_tz(*p.p);
    // The default branch dereferences `left`, so a new kind that keeps its operands elsewhere
    // needs its own case.
    default: return expr_tz(*p.left);  // Exists, StartsWith, LikeRegex: the subject only
  }
}

bool expr_tz(const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      return e.primary.kind == PathPrimary::Kind::Paren && path_depends_on_session_tz(*e.primary.paren);
    case PathExpr::Kind::Accessor: {
      if (expr_tz(*e.left)) return true;
      const PathAccessor& a = e.accessor;
      if (a.kind == PathAccessor::Kind::Elements) {
        // Here `from` is dereferenced without a test: a subscript in a tree that reaches this walk
        // must have it, while `to` may be null.
        for (const ArraySubscript& s : a.subscripts)
          if (expr_tz(*s.from) || (s.to && expr_tz(*s.to))) return true;
      }
      if (a.kind == PathAccessor::Kind::FilterAccessor) return pred_tz(*a.filter);
      return a.kind == PathAccessor::Kind::Method && a.method.kind == ItemMethodKind::TimeTz;
    }
    case PathExpr::Kind::Unary: return expr_tz(*e.left);
    case PathExpr::Kind::Binary: return expr_tz(*e.left) || expr_tz(*e.right);
  }
  return false;
}

}  // namespace

PathBody::PathBody(const PathBody& o) {
  if (o.expr) expr = clone_expr(*o.expr);
  if (o.pred) pred = clone_pred(*o.pred);
}
PathBody& PathBody::operator=(const PathBody& o) {
  if (this != &o) {
    // Copying into a temporary first means an exception during the copy leaves the target as it
    // was.
    PathBody c(o);
    *this = std::move(c);
  }
  return *this;
}
PathBody::~PathBody() = default;

const char* method_keyword(ItemMethodKind kind) noexcept {
  // The enum value is the index, so these names must stay in the declaration order of
  // ItemMethodKind.
  static const char* const kNames[] = {"type",   "size",    "double",  "ceiling", "floor",        "abs",
                                       "keyvalue", "datetime", "bigint", "integer", "number",      "decimal",
                                       "string", "boolean", "date",    "time",    "time_tz",      "timestamp",
                                       "timestamp_tz"};
  return kNames[static_cast<int>(kind)];
}

namespace {
std::uint32_t body_depth(const PathBody& b) { return b.pred ? b.pred->depth : b.expr->depth; }
}  // namespace

// Reads the stored depth of direct children instead of descending, so children must have theirs
// set first. A leaf gets 0 + 1 = 1; a binary node over heights 3 and 5 gets 6.
std::uint32_t node_depth(const PathExpr& e) {
  std::uint32_t d = 0;
  if (e.kind == PathExpr::Kind::Primary && e.primary.paren) d = body_depth(*e.primary.paren);
  if (e.left) d = std::max(d, e.left->depth);
  if (e.right) d = std::max(d, e.right->depth);
  if (e.kind == PathExpr::Kind::Accessor) {
    for (const ArraySubscript& s : e.accessor.subscripts) {
      if (s.from) d = std::max(d, s.from->depth);
      if (s.to) d = std::max(d, s.to->depth);
    }
    if (e.accessor.filter) d = std::max(d, e.accessor.filter->depth);
  }
  return d + 1;
}

std::uint32_t node_depth(const PathPredicate& p) {
  std::uint32_t d = 0;
  for (const ExprPtr* e : {&p.left, &p.right})
    if (*e) d = std::max(d, (*e)->depth);
  for (const PredPtr* q : {&p.p, &p.q})
    if (*q) d = std::max(d, (*q)->depth);
  return d + 1;
}

ExprPtr clone_expr(const PathExpr& e) {
  auto out = std::make_unique<PathExpr>();
  out->kind = e.kind;
  out->primary = clone_primary(e.primary);
  out->accessor = clone_accessor(e.accessor);
  out->unary_op = e.unary_op;
  out->binary_op = e.binary_op;
  if (e.left) out->left = clone_expr(*e.left);
  if (e.right) out->right = clone_expr(*e.right);
  out->depth = e.depth;
  return out;
}

PredPtr clone_pred(const PathPredicate& p) {
  auto out = std::make_unique<PathPredicate>();
  out->kind = p.kind;
  out->op = p.op;
  if (p.left) out->left = clone_expr(*p.left);
  if (p.right) out->right = clone_expr(*p.right);
  if (p.p) out->p = clone_pred(*p.p);
  if (p.q) out->q = clone_pred(*p.q);
  out->prefix = p.prefix;
  out->flags = p.flags;
  out->matcher = p.matcher;  // shared, never recompiled
  out->depth = p.depth;
  return out;
}

bool path_depends_on_session_tz(const PathBody& body) {
  return body.pred ? pred_tz(*body.pred) : expr_tz(*body.expr);
}

}  // namespace quorvel::jsonpath
