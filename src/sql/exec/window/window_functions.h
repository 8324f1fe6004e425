#pragma once
// The window function evaluators: each computes one call's values for one
// partition and writes them into the call's column of the result matrix.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/exec/window/window_partition.h"

namespace quorvel::sql {

// What an evaluator sees of one partition.
struct WindowPartitionInput {
  std::span<const std::size_t> rows;      // input-row indexes in window order
  const WindowSortedData* sorted = nullptr;
  const WindowRowBuffer* args = nullptr;  // row r: the call's arguments for input row r
  std::size_t arg_count = 0;
  bool has_order_by = false;
  const WindowFramePlan* plan = nullptr;
  std::span<const PeerRange> peers;       // RANGE plans that are not unbounded at both ends
  Collation collation = Collation::Binary;  // MIN / MAX comparisons of TEXT
  WindowRowBuffer* results = nullptr;
  // Storage the sliding MIN / MAX reuses from partition to partition.
  std::vector<std::pair<std::size_t, const Value*>>* deque_storage = nullptr;
  std::size_t column = 0;
  const core::CancelToken* cancel = nullptr;
};

// Order of MIN and MAX: two TEXT values under the collation, any other pair
// by the value order.
std::weak_ordering compare_min_max(Collation c, const Value& a, const Value& b) noexcept;

// Runs the evaluator of the upper-cased function name over one partition.
SqlStatus evaluate_window_partition(std::string_view upper_name, const WindowPartitionInput& in);

// Running state of COUNT, SUM and AVG over a frame.
class WindowAccumulator {
 public:
  enum class Kind : std::uint8_t { Count, Sum, Avg };
  WindowAccumulator(Kind kind, bool count_star) : kind_(kind), count_star_(count_star) {}
  static WindowAccumulator make(std::string_view upper_name, std::size_t arg_count);

  SqlStatus add(std::span<const Value> args);
  // False when the value cannot be taken out exactly (then rebuild).
  bool remove(std::span<const Value> args);
  SqlResult<Value> finish() const;
  void reset() noexcept;

 private:
  Kind kind_;
  bool count_star_;
  std::int64_t count_ = 0;
  __int128 integer_sum_ = 0;
  double real_sum_ = 0;
  std::uint64_t real_count_ = 0;
  std::uint64_t value_count_ = 0;
};

}  // namespace quorvel::sql
