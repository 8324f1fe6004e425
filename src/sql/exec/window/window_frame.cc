/*
 * Works in two stages that share only the plan. plan_window_call looks the upper-cased name up in
 * a fixed table, checks the argument count, settles the frame and folds ROWS offsets into signed
 * numbers. window_frame_bounds later combines that plan with a row's position, the partition size
 * and, for some RANGE frames, its peer group. Errors in the call surface while planning; the
 * bounds step is noexcept and relies on an accepted plan. No state is kept between calls.
 */
#include "sql/exec/window/window_frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/exec/scan/pipeline_walk.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

// uses_frame decides whether a RANGE frame, including the default one, is planned at all for the
// function.
struct FunctionShape {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;
  bool uses_frame;
};

constexpr FunctionShape kFunctions[] = {
    {"ROW_NUMBER", 0, 0, false}, {"RANK", 0, 0, false},       {"DENSE_RANK", 0, 0, false},
    {"NTILE", 1, 1, false},      {"LAG", 1, 3, false},        {"LEAD", 1, 3, false},
    {"FIRST_VALUE", 1, 1, true}, {"LAST_VALUE", 1, 1, true},  {"COUNT", 0, 1, true},
    {"SUM", 1, 1, true},         {"AVG", 1, 1, true},         {"MIN", 1, 1, true},
    {"MAX", 1, 1, true},
};

// The match is exact, so callers upper-case the name first. The result points into the static
// table; null means the name is not listed.
const FunctionShape* find_function(std::string_view upper) noexcept {
  for (const FunctionShape& f : kFunctions) {
    if (f.name == upper) return &f;
  }
  return nullptr;
}

using BoundKind = FrameBound::Kind;

}  // namespace

std::string window_function_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool window_function_uses_frame(std::string_view upper_name) noexcept {
  const FunctionShape* f = find_function(upper_name);
  return f != nullptr && f->uses_frame;
}

// The predicate is applied to the nodes of the expression, so a column nested inside arithmetic
// also counts.
bool offset_depends_on_rows(const Expr& e) noexcept {
  return expr_any(e, [](const Expr& x) {
    if (x.is<Expr::InputRef>() || x.is<Expr::Column>() || x.is<Expr::QualifiedColumn>() || x.is<Expr::CountStar>() ||
        x.is<Expr::InSubquery>() || x.is<Expr::Exists>() || x.is<Expr::ScalarSubquery>() ||
        x.is<Expr::WindowFunction>()) {
      return true;
    }
    if (auto* q = x.get_if<Expr::Quantified>()) return q->right.kind == QuantifiedOperand::Kind::Subquery;
    // Name and argument count are both passed because the count can decide whether a call is an
    // aggregate.
    if (auto* f = x.get_if<Expr::Function>()) return is_aggregate_function(f->name, f->args.size());
    return false;
  });
}

SqlResult<std::optional<__int128>> evaluate_rows_offset(const FrameBound& bound, const RowEvalEnv& env) {
  switch (bound.kind) {
    case BoundKind::UnboundedPreceding:
    case BoundKind::UnboundedFollowing: return std::optional<__int128>();
    case BoundKind::CurrentRow: return std::optional<__int128>(0);
    case BoundKind::Preceding:
    case BoundKind::Following: break;
  }
  // This check comes before eval_constant because no row exists at planning time. A PRECEDING or
  // FOLLOWING bound without an offset expression gets the same error.
  if (!bound.offset || offset_depends_on_rows(*bound.offset)) {
    return fail_invalid("ROWS frame offset must not depend on rows or aggregates");
  }
  auto v = eval_constant(*bound.offset, env);
  if (!v) return std::unexpected(std::move(v.error()));
  // A NULL or REAL offset fails here too, since only an Integer value passes.
  if (!v->is(ValueKind::Integer) || v->as_integer() < 0) {
    return fail_invalid("ROWS frame offset must be a nonnegative integer");
  }
  // The sign carries the direction: 3 PRECEDING becomes -3 and 3 FOLLOWING becomes 3.
  const __int128 n = v->as_integer();
  return std::optional<__int128>(bound.kind == BoundKind::Preceding ? -n : n);
}

SqlResult<WindowFramePlan> plan_window_call(const WindowCall& call, const RowEvalEnv& env) {
  if (core::cancelled(env.cancel)) return sql_fail(SqlError::interrupted());
  const std::string name = window_function_name(call.name);
  const FunctionShape* f = find_function(name);
  if (f == nullptr) return sql_fail(SqlError::unsupported(fmt::format("window function: {}", name)));
  if (call.args.size() < f->min_args || call.args.size() > f->max_args) {
    return sql_fail(SqlError::parse(fmt::format("invalid number of arguments for {}", name)));
  }
  WindowFrame frame;
  if (call.frame) {
    frame = *call.frame;
  } else {
    frame.units = FrameUnits::Range;
    frame.start.kind = BoundKind::UnboundedPreceding;
    // Without ORDER BY the default frame is the whole partition; with it, the frame runs from the
    // partition start through the current row's last peer.
    frame.end.kind = call.order_by.empty() ? BoundKind::UnboundedFollowing : BoundKind::CurrentRow;
  }
  // The last test compares enumerators, so it depends on FrameBound::Kind being declared from the
  // earliest bound to the latest. It compares kinds only: 1 PRECEDING to 3 PRECEDING passes and
  // simply yields empty frames.
  if (frame.start.kind == BoundKind::UnboundedFollowing || frame.end.kind == BoundKind::UnboundedPreceding ||
      frame.start.kind > frame.end.kind) {
    return fail_invalid("invalid window frame bounds");
  }
  WindowFramePlan plan;
  // Ranking and offset functions leave here with Kind::None. With an explicit ROWS frame they
  // continue, so its offsets are still validated.
  if (frame.units == FrameUnits::Range && !f->uses_frame) return plan;
  if (frame.units == FrameUnits::Groups) return sql_fail(SqlError::unsupported("GROUPS window frame"));
  auto is_offset = [](BoundKind k) { return k == BoundKind::Preceding || k == BoundKind::Following; };
  if (frame.units == FrameUnits::Range) {
    if (is_offset(frame.start.kind) || is_offset(frame.end.kind)) {
      return sql_fail(SqlError::unsupported("RANGE with numeric offset"));
    }
    plan.kind = WindowFramePlan::Kind::Range;
    plan.start_unbounded = frame.start.kind == BoundKind::UnboundedPreceding;
    plan.end_unbounded = frame.end.kind == BoundKind::UnboundedFollowing;
    return plan;
  }
  auto start = evaluate_rows_offset(frame.start, env);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = evaluate_rows_offset(frame.end, env);
  if (!end) return std::unexpected(std::move(end.error()));
  plan.kind = WindowFramePlan::Kind::Rows;
  plan.start_offset = *start;
  plan.end_offset = *end;
  // These combinations keep the current row inside its frame, which lets evaluators add and drop
  // rows at the edges instead of rescanning.
  plan.monotone = (frame.start.kind == BoundKind::UnboundedPreceding || frame.start.kind == BoundKind::Preceding) &&
                  (frame.end.kind == BoundKind::CurrentRow || frame.end.kind == BoundKind::Following);
  return plan;
}

// With n = 5 and offsets -2 and +1, position 0 gives [0, 2) and position 4 gives [2, 5).
// Kind::None yields the whole partition. peers is indexed only when a RANGE end is bounded, and
// must then cover position i.
std::pair<std::size_t, std::size_t> window_frame_bounds(const WindowFramePlan& plan, std::size_t i, std::size_t n,
                                                        std::span<const PeerRange> peers) noexcept {
  if (n == 0) return {0, 0};
  std::size_t start = 0, end = n;
  if (plan.kind == WindowFramePlan::Kind::Rows) {
    // Clamping happens in 128 bits, so a huge offset cannot wrap before it is cut to 0..n.
    const auto clamp = [n](__int128 v) {
      return static_cast<std::size_t>(std::clamp<__int128>(v, 0, static_cast<__int128>(n)));
    };
    if (plan.start_offset) start = clamp(static_cast<__int128>(i) + *plan.start_offset);
    if (plan.end_offset) end = clamp(static_cast<__int128>(i) + *plan.end_offset + 1);
  } else if (plan.kind == WindowFramePlan::Kind::Range) {
    if (!plan.start_unbounded) start = peers[i].first;
    if (!plan.end_unbounded) end = peers[i].second + 1;
  }
  // Raising end to start turns an inverted frame into an empty one: offsets -1 and -3 at position
  // 5 give 4 and 3, returned as [4, 4).
  return {start, std::max(start, end)};
}

}  // namespace quorvel::sql
