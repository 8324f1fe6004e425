/*
 * Computes one window call over one partition and writes a value per row into that call's result
 * column. evaluate_window_partition picks the routine by name; the routines walk positions in
 * partition order and reach arguments and result cells through the row indexes in in.rows. COUNT,
 * SUM and AVG share an accumulator that can also take rows out, while MIN and MAX use a running
 * best or a deque. Both families fall back to rescanning the frame when incremental work does not
 * apply. Loops poll for cancellation, and an error may leave the column partly filled.
 */
#include "sql/exec/window/window_functions.h"

#include <algorithm>
#include <cmath>

#include "sql/exec/scan/pipeline.h"
#include "sql/values/compare.h"

namespace quorvel::sql {

namespace {

// pos is a position within the partition; in.rows translates it to the row index that args and
// results are addressed by.
std::span<const Value> args_at(const WindowPartitionInput& in, std::size_t pos) { return (*in.args)[in.rows[pos]]; }
Value& cell(const WindowPartitionInput& in, std::size_t pos) { return (*in.results)[in.rows[pos]][in.column]; }

std::pair<std::size_t, std::size_t> frame_of(const WindowPartitionInput& in, std::size_t pos) {
  return window_frame_bounds(*in.plan, pos, in.rows.size(), in.peers);
}

// ---- ranking and offset functions ----

SqlStatus row_number(const WindowPartitionInput& in) {
  for (std::size_t p = 0; p < in.rows.size(); ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    cell(in, p) = Value::integer(static_cast<std::int64_t>(p + 1));
  }
  return {};
}

// Assumes peers are adjacent in in.rows, as only neighbouring rows are compared. For keys 10, 10,
// 20, RANK gives 1, 1, 3 and DENSE_RANK gives 1, 1, 2.
SqlStatus rank(const WindowPartitionInput& in, bool dense, std::string_view name) {
  if (!in.has_order_by) return sql_fail(SqlError::window_function_requires_order_by(std::string(name)));
  const WindowSortedData& d = *in.sorted;
  std::int64_t r = 1;
  for (std::size_t p = 0; p < in.rows.size(); ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    if (p > 0 && !rows_are_peers(d.keys[in.rows[p - 1]], d.keys[in.rows[p]], d.items, d.partition_keys)) {
      r = dense ? r + 1 : static_cast<std::int64_t>(p + 1);
    }
    cell(in, p) = Value::integer(r);
  }
  return {};
}

// The bucket count is read from the first row whose argument is not NULL, and rows before it keep
// their cells as they were. Seven rows in 3 buckets give q = 2 and r = 1, so the buckets hold 3, 2
// and 2 rows.
SqlStatus ntile(const WindowPartitionInput& in) {
  const std::size_t m = in.rows.size();
  std::size_t p0 = 0;
  for (; p0 < m; ++p0) {
    if (auto s = check_cancel_every_256(p0, in.cancel); !s) return s;
    if (!args_at(in, p0)[0].is_null()) break;
  }
  if (p0 == m) return {};
  const Value& n = args_at(in, p0)[0];
  if (!n.is(ValueKind::Integer) || n.as_integer() <= 0) return fail_invalid("NTILE argument must be a positive integer");
  // Capping at m gives each row its own bucket when more buckets than rows are requested. b is at
  // least 1 here, so the divisions below are defined.
  const std::size_t b = std::min<std::size_t>(static_cast<std::size_t>(n.as_integer()), m);
  const std::size_t q = m / b, r = m % b;
  std::size_t bucket = 1, filled = 0;
  for (std::size_t p = p0; p < m; ++p) {
    if (auto s = check_cancel_every_256(p - p0, in.cancel); !s) return s;
    const std::size_t capacity = bucket <= r ? q + 1 : q;
    // The bucket < b test keeps the number from passing the last bucket.
    if (filled >= capacity && bucket < b) {
      ++bucket;
      filled = 0;
    }
    cell(in, p) = Value::integer(static_cast<std::int64_t>(bucket));
    ++filled;
  }
  return {};
}

// The offset and default are read from the current row, the value from the target row. A negative
// offset reverses the direction: LAG by -1 at position 5 reads position 6.
SqlStatus lag_lead(const WindowPartitionInput& in, bool lead) {
  const __int128 m = static_cast<__int128>(in.rows.size());
  for (std::size_t p = 0; p < in.rows.size(); ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    auto a = args_at(in, p);
    __int128 k = 1;
    if (in.arg_count >= 2) {
      // A NULL offset leaves the cell untouched, even when a default is given.
      if (a[1].is_null()) continue;
      if (!a[1].is(ValueKind::Integer)) {
        return sql_fail(SqlError::type_mismatch("INTEGER", value_data_type(a[1]).to_string()));
      }
      k = a[1].as_integer();
    }
    // 128-bit arithmetic keeps extreme 64-bit offsets from overflowing before the range test.
    const __int128 target = lead ? static_cast<__int128>(p) + k : static_cast<__int128>(p) - k;
    if (target >= 0 && target < m) {
      // The default applies only when the target lies outside the partition; a NULL found at the
      // target is copied as NULL.
      cell(in, p) = args_at(in, static_cast<std::size_t>(target))[0];
    } else if (in.arg_count == 3) {
      cell(in, p) = a[2];
    }
  }
  return {};
}

SqlStatus first_last_value(const WindowPartitionInput& in, bool last) {
  for (std::size_t p = 0; p < in.rows.size(); ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    auto [start, end] = frame_of(in, p);
    // An empty frame has no first or last row, so the cell is left alone; end - 1 below relies on
    // this.
    if (start == end) continue;
    cell(in, p) = args_at(in, last ? end - 1 : start)[0];
  }
  return {};
}

// ---- COUNT, SUM, AVG ----

SqlStatus add_rows(WindowAccumulator& acc, const WindowPartitionInput& in, std::size_t from, std::size_t to,
                   std::size_t& steps) {
  // steps belongs to the caller and runs on across calls, so polling counts the rows added over
  // many short frames together.
  for (std::size_t q = from; q < to; ++q) {
    if (auto s = check_cancel_every_256(steps++, in.cancel); !s) return s;
    if (auto s = acc.add(args_at(in, q)); !s) return s;
  }
  return {};
}

SqlStatus write_finish(const WindowAccumulator& acc, const WindowPartitionInput& in, std::size_t p) {
  auto v = acc.finish();
  if (!v) return std::unexpected(std::move(v.error()));
  cell(in, p) = std::move(*v);
  return {};
}

// Picks one of four strategies: a single total for a whole-partition frame, growth for RANGE
// frames ending at the current peers, add and remove for monotone ROWS frames, or a fresh sum per
// row otherwise.
SqlStatus accumulate(const WindowPartitionInput& in, std::string_view name) {
  const WindowFramePlan& plan = *in.plan;
  const std::size_t m = in.rows.size();
  WindowAccumulator acc = WindowAccumulator::make(name, in.arg_count);
  std::size_t steps = 0;
  if (plan.is_whole_partition()) {
    if (auto s = add_rows(acc, in, 0, m, steps); !s) return s;
    auto v = acc.finish();
    if (!v) return std::unexpected(std::move(v.error()));
    for (std::size_t p = 0; p < m; ++p) {
      if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
      cell(in, p) = *v;
    }
    return {};
  }
  const bool running = plan.kind == WindowFramePlan::Kind::Range && !plan.end_unbounded;
  const bool sliding = plan.kind == WindowFramePlan::Kind::Rows && plan.monotone;
  // ps and pe hold the previous frame's start and the end of the rows already added, so the
  // accumulator covers [ps, pe) when an incremental step begins.
  std::size_t ps = 0, pe = 0;
  for (std::size_t p = 0; p < m; ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    auto [s, e] = frame_of(in, p);
    std::size_t from = s;
    if (running) {
      // The start moves only when the frame begins at the current peer group and a new group is
      // reached. Later peers find pe already at the frame end and add nothing.
      if (s != ps) {
        acc.reset();
        pe = s;
      }
      from = std::max(s, pe);
    } else if (sliding) {
      bool exact = true;
      // For 1 PRECEDING to CURRENT ROW at position 2, ps = 0, pe = 2 and the frame is [1, 3): row
      // 0 is removed and row 2 added. The loop stops at the first removal that cannot be exact;
      // the reset then discards the partial work and from stays at s, so the full frame is added
      // again.
      for (std::size_t q = ps; q < std::min(s, pe) && exact; ++q) exact = acc.remove(args_at(in, q));
      if (!exact) {
        acc.reset();
      } else {
        from = std::max(s, pe);
      }
    } else {
      acc.reset();
    }
    if (auto st = add_rows(acc, in, from, e, steps); !st) return st;
    if (auto st = write_finish(acc, in, p); !st) return st;
    ps = s;
    pe = std::max(from, e);
  }
  return {};
}

// ---- MIN, MAX ----

struct MinMaxState {
  // Points into the argument rows without owning them, so those rows must stay in place while the
  // state is in use.
  const Value* best = nullptr;
  Collation collation;
  bool is_min;

  // The comparison is strict, so among values that compare equal the earliest one wins.
  bool better(const Value& v, const Value& than) const noexcept {
    const auto o = compare_min_max(collation, v, than);
    return is_min ? o < 0 : o > 0;
  }
  void update(const Value& v) noexcept {
    if (v.is_null()) return;
    if (best == nullptr || better(v, *best)) best = &v;
  }
  Value result() const { return best ? *best : Value(); }
};

// The deque discards values on pairwise comparisons alone, so it needs one consistent order over
// the partition. Arrays, NaN, and a mix of REAL with integers that a double cannot hold exactly
// send the call to rescanning instead.
SqlResult<bool> min_max_deque_safe(const WindowPartitionInput& in) {
  bool real = false, inexact_integer = false;
  for (std::size_t p = 0; p < in.rows.size(); ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return std::unexpected(s.error());
    const Value& v = args_at(in, p)[0];
    if (v.is(ValueKind::Array)) return false;
    if (v.is(ValueKind::Real)) {
      if (std::isnan(v.as_real())) return false;
      real = true;
    } else if (v.is(ValueKind::Integer)) {
      const std::int64_t i = v.as_integer();
      const double d = static_cast<double>(i);
      // The range test comes first because converting a double of 2^63 or more back to int64 is
      // undefined. 9007199254740993 becomes 9007199254740992 as a double, so it is marked inexact.
      inexact_integer = inexact_integer || d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != i;
    }
    if (real && inexact_integer) return false;
  }
  return true;
}

// Positions of a sliding frame whose values can still become the extreme;
// the front holds the earliest extreme. A ring buffer of positions.
class MinMaxDeque {
 public:
  using Entry = std::pair<std::size_t, const Value*>;
  MinMaxDeque(const MinMaxState& order, std::vector<Entry>& ring) : order_(order), ring_(ring) {}
  // Positions must arrive in ascending order. For MIN, pushing 5, 7, 3, 4 leaves 3 and 4: the 3
  // evicts both earlier values, and the 4 stays because it becomes the minimum once 3 expires.
  void push(std::size_t pos, const Value& v) {
    if (v.is_null()) return;
    while (size_ > 0 && order_.better(v, *at(size_ - 1).second)) --size_;
    // Growing before the write also covers an empty ring, where the modulo below would divide by
    // zero.
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) % ring_.size()] = {pos, &v};
    ++size_;
  }
  void pop_expired(std::size_t frame_start) noexcept {
    while (size_ > 0 && at(0).first < frame_start) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
  }
  Value front() const { return size_ ? *at(0).second : Value(); }

 private:
  const Entry& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void grow() {
    std::vector<Entry> bigger(std::max<std::size_t>(16, ring_.size() * 2));
    // Entries are copied in logical order, so the front lands at index 0 and head_ can restart
    // there.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
    ring_.swap(bigger);
    head_ = 0;
  }
  const MinMaxState& order_;
  std::vector<Entry>& ring_;
  std::size_t head_ = 0, size_ = 0;
};

SqlResult<Value> min_max_over_rows(const WindowPartitionInput& in, std::size_t from, std::size_t to, bool is_min) {
  MinMaxState st{nullptr, in.collation, is_min};
  for (std::size_t q = from; q < to; ++q) {
    if (auto s = check_cancel_every_256(q - from, in.cancel); !s) return std::unexpected(s.error());
    st.update(args_at(in, q)[0]);
  }
  return st.result();
}

// Each incremental path reads a row once: a running best for frames that only grow or restart, and
// the deque for ROWS frames whose start also advances. Other frames are scanned again for every
// row.
SqlStatus min_max(const WindowPartitionInput& in, bool is_min) {
  const WindowFramePlan& plan = *in.plan;
  const std::size_t m = in.rows.size();
  if (plan.is_whole_partition()) {
    auto v = min_max_over_rows(in, 0, m, is_min);
    if (!v) return std::unexpected(std::move(v.error()));
    for (std::size_t p = 0; p < m; ++p) {
      if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
      cell(in, p) = *v;
    }
    return {};
  }
  const bool rows = plan.kind == WindowFramePlan::Kind::Rows;
  // With an unbounded start no row ever leaves the frame, so one best value is enough: MAX over 4,
  // 9, 2 up to the current row gives 4, 9, 9.
  const bool running = (rows && !plan.start_offset && plan.end_offset) ||
                       (plan.kind == WindowFramePlan::Kind::Range && !plan.end_unbounded);
  bool deque = false;
  if (!running && rows && plan.start_offset && plan.monotone) {
    auto safe = min_max_deque_safe(in);
    if (!safe) return std::unexpected(safe.error());
    deque = *safe;
  }
  MinMaxState st{nullptr, in.collation, is_min};
  std::vector<MinMaxDeque::Entry> local;
  // Storage lent by the caller keeps its capacity for later use. Old contents do no harm, because
  // the deque starts with size 0 and reads only entries it has written.
  MinMaxDeque dq(st, in.deque_storage ? *in.deque_storage : local);
  std::size_t ps = 0, pe = 0;
  for (std::size_t p = 0; p < m; ++p) {
    if (auto s = check_cancel_every_256(p, in.cancel); !s) return s;
    auto [s, e] = frame_of(in, p);
    if (running || deque) {
      // A moved start means a new peer group, so the old best no longer belongs to the frame.
      if (running && s != ps) {
        st.best = nullptr;
        pe = s;
      }
      for (std::size_t q = std::max(s, pe); q < e; ++q) {
        if (auto c = check_cancel_every_256(q, in.cancel); !c) return c;
        if (running) {
          st.update(args_at(in, q)[0]);
        } else {
          dq.push(q, args_at(in, q)[0]);
        }
      }
      if (deque) dq.pop_expired(s);
      cell(in, p) = running ? st.result() : dq.front();
      ps = s;
      pe = std::max(pe, e);
      continue;
    }
    auto v = min_max_over_rows(in, s, e, is_min);
    if (!v) return std::unexpected(std::move(v.error()));
    cell(in, p) = std::move(*v);
  }
  return {};
}

}  // namespace

// The collation matters only when both values are text; other pairs use the general value order.
std::weak_ordering compare_min_max(Collation c, const Value& a, const Value& b) noexcept {
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) return compare_text_collated(c, a.as_text(), b.as_text());
  return Value::compare(a, b);
}

// Any name other than COUNT or AVG becomes a sum, so callers must pass only names this class
// handles.
WindowAccumulator WindowAccumulator::make(std::string_view upper_name, std::size_t arg_count) {
  if (upper_name == "COUNT") return WindowAccumulator(Kind::Count, arg_count == 0);
  return WindowAccumulator(upper_name == "AVG" ? Kind::Avg : Kind::Sum, false);
}

void WindowAccumulator::reset() noexcept {
  count_ = 0;
  integer_sum_ = 0;
  real_sum_ = 0;
  real_count_ = 0;
  value_count_ = 0;
}

// Integers and reals are summed apart, so integer totals stay exact in 128 bits. COUNT without an
// argument never touches args, which may be empty then.
SqlStatus WindowAccumulator::add(std::span<const Value> args) {
  if (kind_ == Kind::Count) {
    if (count_star_ || !args[0].is_null()) ++count_;
    return {};
  }
  const Value& v = args[0];
  if (v.is_null()) return {};
  if (v.is(ValueKind::Integer)) {
    integer_sum_ += v.as_integer();
  } else if (v.is(ValueKind::Real)) {
    real_sum_ += v.as_real();
    ++real_count_;
  } else {
    return sql_fail(SqlError::type_mismatch("numeric", value_data_type(v).to_string()));
  }
  ++value_count_;
  return {};
}

// The row must have been added earlier. False means it could not be taken out exactly, and the
// caller must reset and add the frame again; in doubles, 0.1 + 0.2 - 0.1 is not 0.2.
bool WindowAccumulator::remove(std::span<const Value> args) {
  if (kind_ == Kind::Count) {
    if (count_star_ || !args[0].is_null()) --count_;
    return true;
  }
  const Value& v = args[0];
  if (v.is_null()) return true;
  if (v.is(ValueKind::Integer)) {
    integer_sum_ -= v.as_integer();
    --value_count_;
    return true;
  }
  // REAL values are never subtracted: only the last one can leave exactly.
  if (real_count_ != 1) return false;
  real_sum_ = 0;
  real_count_ = 0;
  --value_count_;
  return true;
}

// Without non-NULL input SUM and AVG give NULL, while COUNT gives 0. A single REAL makes the sum
// REAL.
SqlResult<Value> WindowAccumulator::finish() const {
  if (kind_ == Kind::Count) return Value::integer(count_);
  if (value_count_ == 0) return Value();
  const double total = static_cast<double>(integer_sum_) + real_sum_;
  if (kind_ == Kind::Avg) return Value::real(total / static_cast<double>(value_count_));
  if (real_count_ > 0) return Value::real(total);
  // Only the final total is range-checked, so a sum may pass INT64_MAX midway and come back. AVG
  // has already returned and cannot fail this way.
  if (integer_sum_ > INT64_MAX || integer_sum_ < INT64_MIN) return sql_fail(SqlError::integer_overflow());
  return Value::integer(static_cast<std::int64_t>(integer_sum_));
}

// The name must already be upper-cased, and in.plan must come from planning the same call, since
// the framed routines read it without checking.
SqlStatus evaluate_window_partition(std::string_view name, const WindowPartitionInput& in) {
  if (name == "ROW_NUMBER") return row_number(in);
  if (name == "RANK") return rank(in, false, name);
  if (name == "DENSE_RANK") return rank(in, true, name);
  if (name == "NTILE") return ntile(in);
  if (name == "LAG") return lag_lead(in, false);
  if (name == "LEAD") return lag_lead(in, true);
  if (name == "FIRST_VALUE") return first_last_value(in, false);
  if (name == "LAST_VALUE") return first_last_value(in, true);
  if (name == "COUNT" || name == "SUM" || name == "AVG") return accumulate(in, name);
  if (name == "MIN") return min_max(in, true);
  if (name == "MAX") return min_max(in, false);
  return sql_fail(SqlError::unsupported("window function: " + std::string(name)));
}

}  // namespace quorvel::sql
