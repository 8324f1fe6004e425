#pragma once
// Grouping that folds rows into their groups as they arrive: each group keeps
// its key, its first row and the running state of each aggregate call, so a
// grouping holds memory for its groups, not for its rows. Its result, errors
// included, is the one execute_grouped_select gives over all the rows in the
// order they came.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/exec/select/aggregate.h"
#include "sql/session/result.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

// Storage for GroupRecords blocks past the first: mapped from the system and
// unmapped when freed, so a large grouping's memory leaves the process when
// the grouping ends instead of idling in the allocator's free lists, and only
// the pages records were written to are resident. Throws std::bad_alloc.
void* map_record_block(std::size_t bytes);
void unmap_record_block(void* block, std::size_t bytes) noexcept;

// Fixed-width records, one per group, in blocks that never move: a grouping
// of many groups grows without copying what it holds and without the unused
// half a doubling array keeps. The first kHeapRecords are on the heap, in a
// small block for the one group of an aggregate without GROUP BY and one for
// the rest, so a small grouping maps nothing; the others are in mapped blocks
// of about kMappedBlockBytes.
template <class T>
class GroupRecords {
 public:
  explicit GroupRecords(std::size_t width = 0) : width_(width) {
    const std::size_t record = std::max<std::size_t>(width_ * sizeof(T), 1);
    block_shift_ = std::bit_width(std::max<std::size_t>(kMappedBlockBytes / record, 256)) - 1;
  }
  GroupRecords(GroupRecords&& o) noexcept { take(o); }
  GroupRecords& operator=(GroupRecords&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  GroupRecords(const GroupRecords&) = delete;
  GroupRecords& operator=(const GroupRecords&) = delete;
  ~GroupRecords() { release(); }

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return size_; }
  // Appends a record of default values.
  void add() {
    if (width_ == 0) {
      ++size_;
      return;
    }
    if (size_ == capacity_) {
      blocks_.reserve(blocks_.size() + 1);
      if (blocks_.size() < 2) {
        const std::size_t n = blocks_.empty() ? kFirstBlock : kHeapRecords - kFirstBlock;
        blocks_.push_back(new T[n * width_]());
        capacity_ += n;
      } else {
        blocks_.push_back(static_cast<T*>(map_record_block(mapped_block_bytes())));
        capacity_ += std::size_t{1} << block_shift_;
      }
    }
    if (size_ >= kHeapRecords) std::uninitialized_value_construct_n(at(size_), width_);
    ++size_;
  }
  T* at(std::size_t g) noexcept {
    if (width_ == 0) return nullptr;
    if (g < kFirstBlock) return blocks_[0] + g * width_;
    if (g < kHeapRecords) return blocks_[1] + (g - kFirstBlock) * width_;
    g -= kHeapRecords;
    return blocks_[2 + (g >> block_shift_)] + (g & ((std::size_t{1} << block_shift_) - 1)) * width_;
  }
  const T* at(std::size_t g) const noexcept { return const_cast<GroupRecords*>(this)->at(g); }
  std::span<const T> record(std::size_t g) const noexcept { return {at(g), width_}; }
  // Gives back every mapped block whose records all lie before record `g`:
  // those records are not read again.
  void release_before(std::size_t g) noexcept {
    const std::size_t per_block = std::size_t{1} << block_shift_;
    while (released_ + 2 < blocks_.size() && kHeapRecords + (released_ + 1) * per_block <= g) {
      release_block(2 + released_++);
    }
  }

 private:
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kHeapRecords = 256;
  static constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;
  std::size_t mapped_block_bytes() const noexcept { return (std::size_t{1} << block_shift_) * width_ * sizeof(T); }
  void take(GroupRecords& o) noexcept {
    width_ = o.width_;
    block_shift_ = o.block_shift_;
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    released_ = std::exchange(o.released_, 0);
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
  }
  // Mapped block b (from 2): its records destroyed, its memory unmapped.
  void release_block(std::size_t b) noexcept {
    if (blocks_[b] == nullptr) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      const std::size_t first = kHeapRecords + ((b - 2) << block_shift_);
      const std::size_t made = std::min(size_ - std::min(size_, first), std::size_t{1} << block_shift_);
      std::destroy_n(blocks_[b], made * width_);
    }
    unmap_record_block(blocks_[b], mapped_block_bytes());
    blocks_[b] = nullptr;
  }
  void release() noexcept {
    if (blocks_.empty()) return;
    for (std::size_t b = 0; b < std::min<std::size_t>(2, blocks_.size()); ++b) delete[] blocks_[b];
    for (std::size_t b = 2; b < blocks_.size(); ++b) release_block(b);
    blocks_.clear();
    size_ = capacity_ = released_ = 0;
  }
  std::size_t width_ = 0;
  std::size_t block_shift_ = 8;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;  // mapped blocks given back by release_before
  std::vector<T*> blocks_;
};

// Group numbers by the hash of their keys: open addressing over a
// power-of-two table, at most half full, each slot a group number and the
// high half of its key's hash, which places it (a probe compares keys only
// where those match).
class GroupKeyIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The group whose key `equal(group)` accepts among those of `hash`, else kNone.
  template <class Equal>
  std::uint32_t find(std::uint64_t hash, Equal&& equal) const noexcept {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.group == kNone) return kNone;
      if (s.tag == tag && equal(s.group)) return s.group;
    }
  }
  // Adds a group not yet present.
  void insert(std::uint64_t hash, std::uint32_t group);
  std::size_t size() const noexcept { return count_; }
  // What the table holds, in bytes.
  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t group = kNone;
    std::uint32_t tag = 0;
  };
  void place(const Slot& s) noexcept;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

class GroupFold {
 public:
  // None when the statement does not group, or groups in a way that only the
  // gathered rows serve: window functions, subqueries, correlated slots, or
  // an ORDER BY, GROUP BY or output name that does not resolve (the gathered
  // path reports that error after reading the rows, as always). The context
  // and what it points to must outlive the fold.
  static std::unique_ptr<GroupFold> plan(const PipelineContext& ctx);

  // Folds rows of the context's row width, in input order. An evaluation
  // error is kept for finish(), which reports the one the gathered grouping
  // would report; only cancellation and the work_memory limit fail here.
  SqlStatus add_rows(const RowTable& rows);
  // The grouped result of every row added.
  SqlResult<SelectOutput> finish();

  explicit GroupFold(const PipelineContext& ctx);
  GroupFold(const GroupFold&) = delete;
  GroupFold& operator=(const GroupFold&) = delete;

 private:
  void add_group(std::span<const Value> first_row);
  // Copies the columns a group's expressions may read into group g's first
  // row: all, or the values of kept_columns_ in that order.
  void keep_first_row(std::size_t g, std::span<const Value> row);
  SqlResult<Value> eval_over(const Expr& e, std::size_t g, std::span<const Value> null_row) const;

  PipelineContext ctx_;
  ColumnMap map_;
  std::vector<Expr> keys_;
  std::optional<GroupKeyEval> key_eval_;
  std::optional<CompiledExpr> where_;
  std::unique_ptr<Expr> where_inlined_;
  std::vector<AggregateFold> calls_;
  // Each call's place among a group's states (COUNT(*) keeps none): group
  // g's states are states_[g * state_count_ ...].
  std::vector<std::size_t> state_of_;
  std::size_t state_count_ = 0;
  GroupRecords<AggregateFold::State> states_;
  // Each expression evaluated per group: its aggregate calls in walk order.
  std::unordered_map<const Expr*, std::vector<std::size_t>> calls_of_;
  // Per group: its key, its first row (the kept columns) and its row count.
  // The index holds group numbers only; finish() puts them in key order.
  GroupRecords<Value> keys_of_;
  GroupRecords<Value> first_rows_;
  GroupRecords<std::size_t> group_rows_{1};
  GroupKeyIndex index_;
  bool keeps_every_column_ = true;
  std::vector<std::size_t> kept_columns_;
  mutable std::vector<Value> full_row_;  // a kept first row spread to the input's width
  std::vector<Value> key_;
  EvalContext eval_ctx_;
  std::size_t seen_ = 0;
  // The first WHERE error, then the first key error, in row order: the
  // gathered path filters every row, then keys every row, then aggregates.
  std::optional<SqlError> where_error_;
  std::optional<SqlError> key_error_;
  WorkMemoryLease memory_;
};

// Where a grouped SELECT over a join takes the join's output as the join
// hands it over a chunk at a time: folded into the groups when the grouping
// streams, else gathered (charged as a join's output is) for the general
// pipeline, so the result is always the one the whole output gives.
class GroupedJoinOutput {
 public:
  // Whether the statement groups its joined rows (no window function, no
  // subquery, no correlated slot): only then is the output worth handing over.
  static bool wanted(const SelectStmt& stmt, const RowEvalEnv& env);
  GroupedJoinOutput(const SelectStmt& stmt, const RowEvalEnv& env) : stmt_(stmt), env_(env) {}

  // One chunk of joined rows; `columns` are the output's, the same for every chunk.
  SqlStatus consume(std::span<const ColumnSpec> columns, RowTable& rows);
  // The SELECT's result once the join has handed everything over.
  SqlResult<QueryResult> finish();

 private:
  const SelectStmt& stmt_;
  RowEvalEnv env_;
  bool started_ = false;
  std::vector<ColumnSpec> columns_;
  PipelineContext ctx_;
  std::unique_ptr<GroupFold> fold_;
  std::optional<RowTable> gathered_;
  RowTable spare_;
  WorkMemoryLease memory_;
};

}  // namespace quorvel::sql
