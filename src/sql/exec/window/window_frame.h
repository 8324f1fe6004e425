#pragma once
// Window calls checked and planned before any row is read: function name,
// argument count and frame clause (or the default frame), reduced to a plan
// that gives each row's frame as a half-open range of partition positions.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/scan/pipeline_eval.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// One collected window call (a copy of the node's parts).
struct WindowCall {
  std::string name;
  std::vector<Expr> args;
  std::optional<WindowFrame> frame;
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
};

struct WindowFramePlan {
  enum class Kind : std::uint8_t { None, Rows, Range };
  Kind kind = Kind::None;
  // Rows: offsets relative to the current row (-n PRECEDING, +n FOLLOWING);
  // absent = unbounded. Monotone: both frame ends only move forward.
  std::optional<__int128> start_offset;
  std::optional<__int128> end_offset;
  bool monotone = false;
  // Range: each end either unbounded or the current row's peer group.
  bool start_unbounded = false;
  bool end_unbounded = false;

  bool is_whole_partition() const noexcept {
    return (kind == Kind::Rows && !start_offset && !end_offset) ||
           (kind == Kind::Range && start_unbounded && end_unbounded);
  }
  // A RANGE frame that needs the peer groups of its partition.
  bool needs_peer_ranges() const noexcept { return kind == Kind::Range && !(start_unbounded && end_unbounded); }
};

// First and last position (inclusive, partition-relative) of each position's peer group.
using PeerRange = std::pair<std::size_t, std::size_t>;

// A function name with ASCII a-z upper-cased, as the window functions are matched.
std::string window_function_name(std::string_view name);

// Whether the (upper-cased) window function consumes a frame.
bool window_function_uses_frame(std::string_view upper_name) noexcept;

// Checks the call's name and argument count, then plans its frame. Frame
// offsets are constant expressions evaluated once, with the statement's
// parameters.
SqlResult<WindowFramePlan> plan_window_call(const WindowCall& call, const RowEvalEnv& env);

// The offset of one ROWS bound: none for unbounded, 0 for CURRENT ROW, -n / +n.
SqlResult<std::optional<__int128>> evaluate_rows_offset(const FrameBound& bound, const RowEvalEnv& env);

// True when the expression reads a row, an aggregate, a window or a subquery.
bool offset_depends_on_rows(const Expr& e) noexcept;

// The frame [start, end) of position i in a partition of n rows.
std::pair<std::size_t, std::size_t> window_frame_bounds(const WindowFramePlan& plan, std::size_t i, std::size_t n,
                                                        std::span<const PeerRange> peers) noexcept;

}  // namespace quorvel::sql
