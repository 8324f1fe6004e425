#pragma once
// The working memory a statement may hold: the rows a sort, a grouping, a
// join's hash table, a DISTINCT or a recursive CTE keeps while it runs. Each
// session has a limit (the `work_memory` setting, in bytes); the statement
// running on a thread charges its account as it materialises rows and fails
// with a clear error when a charge would pass the limit, instead of growing
// until the process is killed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/values/row_table.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// The session setting's name, as the error names it.
inline constexpr std::string_view kWorkMemorySetting = "work_memory";

// A quarter of the machine's physical memory, at least 64 MiB (1 GiB when the
// machine does not say).
std::uint64_t default_work_memory() noexcept;

// The error of a statement that needs more than `limit` bytes.
SqlError work_memory_exceeded(std::uint64_t limit);

// The estimated heap bytes a value holds beyond its 32-byte slot.
std::size_t value_heap_size(const Value& v);
// A row's bytes: its slots and what its values hold on the heap.
std::uint64_t row_bytes(std::span<const Value> row);

// One statement's account. Charges may come from several threads.
class WorkMemory {
 public:
  explicit WorkMemory(std::uint64_t limit) noexcept : limit_(limit) {}
  // Takes `bytes`, or fails with work_memory_exceeded taking nothing.
  SqlStatus charge(std::uint64_t bytes);
  void release(std::uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The account of the statement running on this thread; null outside one.
WorkMemory* current_work_memory() noexcept;

// Gives the calling thread an account with `limit` for its statement; a
// statement nested in another (a trigger's, a view's) keeps the outer one.
class WorkMemoryScope {
 public:
  explicit WorkMemoryScope(std::uint64_t limit) noexcept;
  ~WorkMemoryScope();
  WorkMemoryScope(const WorkMemoryScope&) = delete;
  WorkMemoryScope& operator=(const WorkMemoryScope&) = delete;

 private:
  WorkMemory account_;
  bool installed_ = false;
};

// A statement whose kept rows grow step after step (a recursive CTE) runs
// each step's stages beside everything kept so far, so there the rows one
// stage hands the next must be charged too: inside this scope (on the
// calling thread) the sources a SELECT loads whole, a join's output on its
// way through the projection and the projected rows stay charged until the
// next stage has taken them. Elsewhere an operator charges what it builds
// only while it builds it.
class StageRowsCharged {
 public:
  StageRowsCharged() noexcept;
  ~StageRowsCharged();
  StageRowsCharged(const StageRowsCharged&) = delete;
  StageRowsCharged& operator=(const StageRowsCharged&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread runs inside a StageRowsCharged scope.
bool stage_rows_charged() noexcept;

// What one operator holds of the thread's account, given back when it is
// dropped. Without an account (outside a statement) every charge succeeds.
class WorkMemoryLease {
 public:
  WorkMemoryLease() noexcept : account_(current_work_memory()) {}
  ~WorkMemoryLease() { reset(); }
  WorkMemoryLease(const WorkMemoryLease&) = delete;
  WorkMemoryLease& operator=(const WorkMemoryLease&) = delete;
  WorkMemoryLease(WorkMemoryLease&& o) noexcept : account_(o.account_), held_(o.held_) { o.held_ = 0; }
  WorkMemoryLease& operator=(WorkMemoryLease&& o) noexcept {
    if (this != &o) {
      reset();
      account_ = o.account_;
      held_ = o.held_;
      o.held_ = 0;
    }
    return *this;
  }

  SqlStatus charge(std::uint64_t bytes) {
    if (account_ == nullptr) return {};
    if (auto s = account_->charge(bytes); !s) return s;
    held_ += bytes;
    return {};
  }
  SqlStatus charge_row(std::span<const Value> row) { return charge(row_bytes(row)); }
  // Gives back part of what is held (no more than that).
  void release(std::uint64_t bytes) noexcept {
    bytes = std::min(bytes, held_);
    if (account_ != nullptr) account_->release(bytes);
    held_ -= bytes;
  }
  // Rows from `from` on.
  SqlStatus charge_rows(const RowTable& rows, std::size_t from = 0);
  void reset() noexcept {
    if (account_ != nullptr) account_->release(held_);
    held_ = 0;
  }
  std::uint64_t held() const noexcept { return held_; }

 private:
  WorkMemory* account_;
  std::uint64_t held_ = 0;
};

// Makes room for one more row in `rows` when it is full, charging its
// storage at its capacity: the larger block (twice the rows, or `first_rows`
// for the first) is charged before it is made, and the smaller one is given
// back once it is gone, so both are charged while both are held. `lease`
// holds the charge for the table's present block.
SqlStatus reserve_charged_row(RowTable& rows, WorkMemoryLease& lease, std::size_t first_rows);

}  // namespace quorvel::sql
