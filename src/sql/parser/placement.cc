/*
 * Decides whether an expression may stand where SQL bars aggregates, window functions, subqueries
 * or calls whose result changes over time. One check reads the parser's own tree, ast::Expr; the
 * others read Expr. The searches for volatile calls, partial index violations and subqueries share
 * one walk that goes into subqueries and stops at the first hit, while the aggregate search has
 * its own recursion that stays out of them. The name tests at the end supply the verdict on single
 * calls. Nothing is kept between calls: findings come back as return values, and the two checks
 * that take a context put it into their error text.
 */
#include "sql/parser/placement.h"

#include <fmt/format.h>

#include <array>

#include "sql/parser/timezone_dependency.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {
namespace {

// Visits every expression node of a tree, subqueries and DML bodies included,
// a node before its children. `visit` returns true to stop the walk.
template <class F>
class DeepWalk {
 public:
  // The walker holds only a reference to the callable, which must therefore outlive it.
  explicit DeepWalk(F& visit) : visit_(visit) {}

  bool expr(const Expr& e) {
    // The node is tested before its children, so an outer match is found before an inner one. A
    // true result passes up through each caller unchanged and ends the whole walk.
    if (visit_(e)) return true;
    return std::visit([&](const auto& n) { return children(n); }, e.node);
  }

 private:
  F& visit_;

  // A null child counts as absent and lets the walk go on, so optional parts such as a missing
  // WHERE or ELSE need no test at the call site.
  bool opt(const Box<Expr>& e) { return e && expr(*e); }
  bool list(const std::vector<Expr>& v) {
    for (const Expr& e : v)
      if (expr(e)) return true;
    return false;
  }
  bool order_by(const std::vector<OrderByItem>& v) {
    for (const OrderByItem& o : v)
      if (expr(o.expr)) return true;
    return false;
  }
  bool projection(const std::vector<ProjectionItem>& v) {
    // Only items that hold an expression are visited; the other kinds of projection item are
    // passed over.
    for (const ProjectionItem& p : v)
      if (const auto* x = std::get_if<ProjectionItem::Expr>(&p.node); x && expr(x->expr)) return true;
    return false;
  }
  bool returning(const std::optional<std::vector<ProjectionItem>>& r) { return r && projection(*r); }
  bool assignments(const std::vector<std::pair<std::string, Expr>>& v) {
    // Only the second half of each pair is an expression; the first is a plain string.
    for (const auto& a : v)
      if (expr(a.second)) return true;
    return false;
  }

  bool query(const SelectQuery& q) {
    for (const CteDefinition& c : q.ctes)
      if (body(c.body)) return true;
    return body(q.body);
  }
  bool body(const SelectBody& b) {
    return std::visit(
        [&](const auto& n) -> bool {
          // An alternative may hold a null pointer, which is taken as an empty body. For the rest,
          // overload resolution picks the stmt() that fits the statement type.
          if (!n) return false;
          return stmt(*n);
        },
        b.node);
  }
  bool stmt(const SelectStmt& s) {
    // The order of these tests decides which finding is reported when there are several. For
    // SELECT random() FROM (SELECT now()), the FROM subquery is walked before the columns, so now
    // is found and random is never reached.
    if (s.from_subquery && query(s.from_subquery->query)) return true;
    if (s.from_args && list(*s.from_args)) return true;
    if (s.from_json_table && expr(s.from_json_table->source)) return true;
    if (projection(s.columns)) return true;
    for (const JoinClause& j : s.joins) {
      if (j.subquery && query(j.subquery->query)) return true;
      if (j.table.args && list(*j.table.args)) return true;
      if (opt(j.on_clause)) return true;
    }
    // The || chain stops at the first part that returns true, so later clauses are not visited
    // after a hit.
    return opt(s.where_clause) || order_by(s.order_by) || opt(s.limit) || opt(s.offset) || list(s.group_by) ||
           opt(s.having);
  }
  bool stmt(const CompoundSelect& c) {
    return body(c.left) || body(c.right) || order_by(c.order_by) || opt(c.limit) || opt(c.offset);
  }
  bool stmt(const InsertStmt& s) {
    if (returning(s.returning)) return true;
    // Rows of VALUES and a source query are the two sources walked; another kind of source falls
    // through to the conflict clause.
    if (const auto* v = std::get_if<InsertSource::Values>(&s.source.node)) {
      for (const std::vector<Expr>& row : v->rows)
        if (list(row)) return true;
    } else if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
      if (q->query && query(*q->query)) return true;
    }
    // Of the conflict actions only DO UPDATE is walked: its assignments first, then its WHERE.
    if (s.on_conflict)
      if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node))
        return assignments(u->assignments) || opt(u->where_clause);
    return false;
  }
  bool stmt(const UpdateStmt& s) {
    return returning(s.returning) || assignments(s.assignments) || opt(s.where_clause);
  }
  bool stmt(const DeleteStmt& s) { return returning(s.returning) || opt(s.where_clause); }
  bool sub(const Box<SelectStmt>& s) { return s && stmt(*s); }

  bool children(const Expr::BinaryOp& n) { return opt(n.left) || opt(n.right); }
  bool children(const Expr::IsDistinctFrom& n) { return opt(n.left) || opt(n.right); }
  bool children(const Expr::UnaryOp& n) { return opt(n.expr); }
  bool children(const Expr::IsNull& n) { return opt(n.expr); }
  bool children(const Expr::IsNotNull& n) { return opt(n.expr); }
  bool children(const Expr::Cast& n) { return opt(n.expr); }
  bool children(const Expr::Collate& n) { return opt(n.expr); }
  bool children(const Expr::Function& n) { return list(n.args) || opt(n.filter); }
  bool children(const Expr::InSubquery& n) { return opt(n.expr) || sub(n.subquery); }
  bool children(const Expr::InList& n) { return opt(n.expr) || list(n.list); }
  bool children(const Expr::Exists& n) { return sub(n.subquery); }
  bool children(const Expr::ScalarSubquery& n) { return sub(n.subquery); }
  bool children(const Expr::InSet& n) { return opt(n.expr); }
  bool children(const Expr::Between& n) { return opt(n.expr) || opt(n.low) || opt(n.high); }
  bool children(const Expr::Like& n) { return opt(n.expr) || opt(n.pattern) || opt(n.escape); }
  // Children are taken in written order: the operand if there is one, each WHEN with its THEN,
  // then ELSE.
  bool children(const Expr::Case& n) {
    if (opt(n.operand)) return true;
    for (const auto& [when, then] : n.conditions)
      if (expr(when) || expr(then)) return true;
    return opt(n.else_result);
  }
  bool children(const Expr::Coalesce& n) { return list(n.args); }
  bool children(const Expr::ArrayLiteral& n) { return list(n.elements); }
  bool children(const Expr::WindowFunction& n) {
    if (list(n.args)) return true;
    // The arguments have been visited by now; without a spec there is nothing further to walk.
    if (!n.spec) return false;
    if (list(n.spec->partition_by) || order_by(n.spec->order_by)) return true;
    // Either frame bound may lack an offset expression, and opt() then passes over it.
    if (n.spec->frame) return opt(n.spec->frame->start.offset) || opt(n.spec->frame->end.offset);
    return false;
  }
  bool children(const Expr::Quantified& n) {
    if (opt(n.left)) return true;
    // The right side is either a subquery or an array, and kind tells which of the two members to
    // read.
    if (n.right.kind == QuantifiedOperand::Kind::Subquery) return sub(n.right.subquery);
    return opt(n.right.array);
  }
  // The exact overloads above win over this template, so it takes only node types without one. A
  // new node type that holds expressions needs its own overload, or it compiles as a leaf and its
  // children go unvisited.
  template <class T>
  bool children(const T&) {  // leaves
    return false;
  }
};

// The callable is taken by value and lives until the walk returns, which satisfies the reference
// DeepWalk keeps. Callers get details out through variables their lambda captures by reference;
// the returned bool only says whether the walk was stopped.
template <class F>
bool deep_walk(const Expr& e, F visit) {
  DeepWalk<F> w(visit);
  return w.expr(e);
}

// Names that the placement check on the parser's tree treats as aggregates.
constexpr std::array<std::string_view, 19> kSyntaxAggregates = {
    "SUM",      "AVG",      "MIN",       "MAX",        "COUNT",      "EVERY",       "BIT_OR",
    "STDDEV",   "BIT_AND",  "BOOL_OR",   "VAR_POP",    "BOOL_AND",   "VARIANCE",    "VAR_SAMP",
    "ARRAY_AGG", "STRING_AGG", "STDDEV_POP", "STDDEV_SAMP", "GROUP_CONCAT"};

bool is_json_path_match_operand_pair(const Expr& left, const Expr& right) {
  auto l = infer_expr_type(left);
  auto r = infer_expr_type(right);
  // An operand whose type can't be inferred is given the benefit of the doubt. A Jsonb left side
  // with a right side of unknown type is a pair; a Text left side is not.
  bool left_ok = !l || l->kind == ValueKind::Json || l->kind == ValueKind::Jsonb;
  bool right_ok = !r || r->kind == ValueKind::Text;
  return left_ok && right_ok;
}

}  // namespace

// Descends through binary and unary operators, casts, CASE branches and function arguments, and
// returns the first error met. Other kinds of node are accepted without a look inside. The context
// is only used to word the message.
SqlStatus check_no_aggregates_or_windows(const ast::Expr& e, std::string_view context) {
  using K = ast::Expr::Kind;
  switch (e.kind) {
    case K::BinaryOp:
      if (auto r = check_no_aggregates_or_windows(*e.a, context); !r) return r;
      return check_no_aggregates_or_windows(*e.b, context);
    case K::UnaryOp:
    case K::Cast:
      return check_no_aggregates_or_windows(*e.a, context);
    case K::Case:
      for (const ast::Expr& x : e.list)  // WHEN, THEN, WHEN, THEN, ...
        if (auto r = check_no_aggregates_or_windows(x, context); !r) return r;
      if (e.c) return check_no_aggregates_or_windows(*e.c, context);
      return {};
    case K::Function: {
      const ast::Function& f = *e.func;
      // Tested before the name, so SUM(x) OVER () is reported as a window function and not as an
      // aggregate.
      if (f.over || f.over_name)
        return std::unexpected(SqlError::unsupported(fmt::format("window functions are not allowed in {}", context)));
      if (!f.name.empty()) {
        // Only the last part of a qualified name counts, in upper case to match the table: s.sum
        // is treated as SUM. The number of arguments plays no part here.
        std::string last = ascii_uppercase(f.name.back().value);
        for (std::string_view n : kSyntaxAggregates)
          if (n == last)
            return std::unexpected(
                SqlError::unsupported(fmt::format("aggregate functions are not allowed in {}", context)));
      }
      // A call whose argument is a subquery is accepted without looking into that subquery.
      if (f.subquery) return {};
      for (const ast::FunctionArg& a : f.args)
        if (!a.name && a.kind == ast::FunctionArg::Kind::Expr && a.expr)
          if (auto r = check_no_aggregates_or_windows(*a.expr, context); !r) return r;
      return {};
    }
    default:
      return {};
  }
}

// Returns the first finding in walk order, or kind None. The function name is filled in only for a
// volatile call, in the spelling the expression uses.
VolatilityFinding find_volatile_or_session_tz_call(const Expr& root) {
  VolatilityFinding found;
  deep_walk(root, [&](const Expr& e) {
    if (const auto* f = e.get_if<Expr::Function>()) {
      // Both tests below get the upper-case name; is_time_dependent_call compares exactly and
      // would miss now() in lower case.
      std::string upper = ascii_uppercase(f->name);
      if (is_time_dependent_call(upper, f->args)) {
        found.kind = VolatilityFinding::Kind::VolatileCall;
        found.function = f->name;
      } else if (json_path_call_depends_on_session_tz(upper, f->args)) {
        found.kind = VolatilityFinding::Kind::SessionTimeZone;
      }
    } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
      switch (b->op) {
        // The two Tz operators count whatever their path is; the plain forms below count only if
        // the path argument itself depends on the session time zone.
        case BinaryOpKind::JsonPathExistsTz:
        case BinaryOpKind::JsonPathMatchTz:
          found.kind = VolatilityFinding::Kind::SessionTimeZone;
          break;
        case BinaryOpKind::JsonPathExists:
          if (json_path_arg_depends_on_session_tz(b->right.get())) found.kind = VolatilityFinding::Kind::SessionTimeZone;
          break;
        case BinaryOpKind::JsonPathMatch:
          // "@@" is also the full-text match; only a JSON path match counts.
          if (is_json_path_match_operand_pair(*b->left, *b->right) &&
              json_path_arg_depends_on_session_tz(b->right.get()))
            found.kind = VolatilityFinding::Kind::SessionTimeZone;
          break;
        default:
          break;
      }
    }
    // The finding converts to true once its kind is set, which ends the walk and keeps a later
    // node from overwriting it.
    return static_cast<bool>(found);
  });
  return found;
}

SqlStatus check_no_volatile_calls(const Expr& e, std::string_view context) {
  VolatilityFinding f = find_volatile_or_session_tz_call(e);
  switch (f.kind) {
    case VolatilityFinding::Kind::None: return {};
    case VolatilityFinding::Kind::VolatileCall:
      return std::unexpected(
          SqlError::unsupported(fmt::format("volatile function {}() not allowed in {}", f.function, context)));
    case VolatilityFinding::Kind::SessionTimeZone:
      return std::unexpected(SqlError::unsupported(
          fmt::format("session-time-zone-dependent JSON path evaluation not allowed in {}", context)));
  }
  // The cases above each return; this line serves a kind outside them and keeps control from
  // running off the end.
  return {};
}

// Names the first barred construct in walk order, or returns nothing if the predicate has none.
// The reasons are string literals, so the returned view stays valid. In SUM(x) > (SELECT 1) the
// left operand is visited first and the answer is "aggregates".
std::optional<std::string_view> partial_index_predicate_violation(const Expr& root) {
  std::optional<std::string_view> reason;
  deep_walk(root, [&](const Expr& e) {
    if (e.is<Expr::QualifiedColumn>()) {
      reason = "cross-table references";
    } else if (const auto* f = e.get_if<Expr::Function>()) {
      // The aggregate test does its own upper-casing, while the time test needs the name converted
      // first.
      if (is_aggregate_function(f->name, f->args.size())) reason = "aggregates";
      else if (is_time_dependent_call(ascii_uppercase(f->name), f->args)) reason = "non-deterministic functions";
    } else if (e.is<Expr::CountStar>()) {
      reason = "aggregates";
    } else if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) {
      reason = "subqueries";
    } else if (e.is<Expr::Parameter>()) {
      reason = "bound parameters";
    } else if (e.is<Expr::WindowFunction>()) {
      reason = "window functions";
    }
    return reason.has_value();
  });
  return reason;
}

bool expr_contains_subquery(const Expr& root) {
  return deep_walk(root, [](const Expr& e) {
    if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) return true;
    // A quantified comparison counts only when its right side is a subquery. With an array the
    // walk carries on into the elements, where a nested subquery is still found.
    const auto* q = e.get_if<Expr::Quantified>();
    return q != nullptr && q->right.kind == QuantifiedOperand::Kind::Subquery;
  });
}

// Looks for an aggregate belonging to the query that e itself is part of, so subqueries are not
// entered: of IN (SELECT ...) only the left operand is searched, and EXISTS and scalar subqueries
// give false.
bool expr_contains_aggregate(const Expr& e, bool window_counts) {
  auto any = [&](const Box<Expr>& x) { return x && expr_contains_aggregate(*x, window_counts); };
  auto any_of = [&](const std::vector<Expr>& v) {
    for (const Expr& x : v)
      if (expr_contains_aggregate(x, window_counts)) return true;
    return false;
  };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::CountStar>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          // A call that is no aggregate itself may still hold one: in MAX(a, SUM(b)) two arguments
          // make MAX scalar, then the search of its arguments finds SUM.
          return is_aggregate_function(n.name, n.args.size()) || any_of(n.args);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          // The caller decides for the whole window call; its arguments are not searched. SUM(x)
          // OVER () therefore gives false when window_counts is false.
          return window_counts;
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          return any(n.left) || any(n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSubquery> ||
                             std::is_same_v<T, Expr::InSet>) {
          return any(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          return any(n.expr) || any_of(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return any(n.expr) || any(n.low) || any(n.high);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          return any(n.expr) || any(n.pattern) || any(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (any(n.operand)) return true;
          for (const auto& [when, then] : n.conditions)
            if (expr_contains_aggregate(when, window_counts) || expr_contains_aggregate(then, window_counts))
              return true;
          return any(n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return any_of(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return any_of(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          return any(n.left) || (n.right.kind == QuantifiedOperand::Kind::Array && any(n.right.array));
        } else {
          return false;
        }
      },
      e.node);
}

bool is_aggregate_function(std::string_view name, std::size_t arg_count) {
  if (name.empty()) return false;
  std::string n = ascii_uppercase(name);
  if (n == "SUM" || n == "AVG" || n == "COUNT" || n == "JSON_AGG" || n == "JSONB_AGG") return true;
  // With one argument these are aggregates over rows; with more, as in MAX(a, b), they are scalar
  // functions that pick among their arguments.
  if (n == "MIN" || n == "MAX") return arg_count == 1;
  if (n == "JSON_OBJECT_AGG" || n == "JSONB_OBJECT_AGG") return arg_count == 2;
  return false;
}

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z is folded, by adding 32: 'N' (78) becomes 'n' (110). Other bytes must match
    // exactly, so the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Expects the name in upper case, as the comparisons are exact. For some names the arguments
// decide whether the result depends on the current time.
bool is_time_dependent_call(std::string_view name, const std::vector<Expr>& args) {
  static constexpr std::array<std::string_view, 12> kAlways = {
      "NOW",           "RAND",          "RANDOM",         "LOCALTIME",         "AT_TIMEZONE",       "CURRENT_DATE",
      "CURRENT_TIME",  "LOCALTIMESTAMP", "CLOCK_TIMESTAMP", "CURRENT_TIMESTAMP", "STATEMENT_TIMESTAMP",
      "TRANSACTION_TIMESTAMP"};
  for (std::string_view n : kAlways)
    if (n == name) return true;
  // With one argument AGE measures from the current date; with two it depends only on what it is
  // given.
  if (name == "AGE") return args.size() == 1;
  if (name == "DATE" || name == "TIME" || name == "DATETIME") {
    // Without arguments these functions give the current date or time.
    if (args.empty()) return true;
    const auto* lit = args[0].get_if<Expr::Literal>();
    // Past this point the first argument is literal text; a column or a computed value gives
    // false.
    if (lit == nullptr || !lit->value.is(ValueKind::Text)) return false;
    std::string_view t = lit->value.as_text();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    // The trimmed text is compared without regard to case, so ' NOW ' counts as now, while
    // '2024-01-01' gives false.
    return ascii_eq_ignore_case(t, "now");
  }
  return false;
}

}  // namespace quorvel::sql
