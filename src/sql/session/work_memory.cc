/*
 * Counts the bytes a running statement holds against a fixed limit. A scope publishes its account
 * through a thread-local pointer, a lease picks that pointer up when it is constructed, and
 * charges pass from lease to account, where an atomic total is tested and raised. Sizes are
 * estimated from a value's kind and length. The scope must outlive the leases taken under it,
 * because they keep a bare pointer to its account.
 */
#include "sql/session/work_memory.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quorvel::sql {

namespace {

thread_local WorkMemory* t_account = nullptr;
thread_local bool t_stage_rows_charged = false;

std::size_t bytes_len(const Value& v) { return v.as_bytes().size(); }

// The bytes of a value that is not an array.
std::size_t scalar_heap_size(const Value& x) {
  switch (x.kind()) {
    case ValueKind::Text:
    case ValueKind::Json:
      // Short text counts as nothing beyond its slot: 24 bytes give 0, 25 bytes give 25.
      return bytes_len(x) > 24 ? bytes_len(x) : 0;
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      return bytes_len(x);
    case ValueKind::Vector:
      return 4 * x.as_vector().size();
    default:
      return 0;
  }
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t default_work_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 1024 * kMiB;
  const std::uint64_t memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  // 16 GiB of memory gives 4 GiB; 128 MiB would give 32 MiB and is raised to 64 MiB.
  return std::max<std::uint64_t>(memory / 4, 64 * kMiB);
}

SqlError work_memory_exceeded(std::uint64_t limit) {
  return SqlError::invalid_value(fmt::format("statement needs more working memory than the {} setting allows ({} bytes)",
                                             kWorkMemorySetting, limit));
}

std::size_t value_heap_size(const Value& v) {
  // Scalars (nearly every value) are measured without the work list.
  if (v.kind() != ValueKind::Array) return scalar_heap_size(v);
  std::size_t total = 0;
  // A work list replaces recursion, so deeply nested arrays do not use up the call stack.
  std::vector<const Value*> work{&v};
  while (!work.empty()) {
    const Value* x = work.back();
    work.pop_back();
    if (x->kind() != ValueKind::Array) {
      total += scalar_heap_size(*x);
      continue;
    }
    for (const Value& e : x->as_array()) {
      total += sizeof(Value);
      work.push_back(&e);
    }
  }
  return total;
}

std::uint64_t row_bytes(std::span<const Value> row) {
  std::uint64_t n = row.size() * sizeof(Value);
  for (const Value& v : row) n += value_heap_size(v);
  return n;
}

SqlStatus WorkMemory::charge(std::uint64_t bytes) {
  std::uint64_t seen = used_.load(std::memory_order_relaxed);
  do {
    // Testing bytes first keeps limit_ - bytes from wrapping, and the subtraction avoids an
    // overflow in seen + bytes. With a limit of 100 and 70 in use, a charge of 40 fails because 70
    // > 60.
    if (bytes > limit_ || seen > limit_ - bytes) return sql_fail(work_memory_exceeded(limit_));
  } while (!used_.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed));
  // Freed large row blocks kept for reuse stay resident though no account
  // holds them. Rows an operator has built but not charged yet (a step's
  // output on its way to the next) stand beside them, so once the blocks
  // and the charges pass half the limit the blocks are given back.
  const std::uint64_t cached = large_row_blocks_held();
  // With a limit of 100, 30 charged and 25 cached, 25 > 50 - 30 releases the blocks. Once the
  // charges reach half the limit, any cached block is released.
  if (cached != 0 && cached > limit_ / 2 - std::min(limit_ / 2, seen + bytes)) release_large_row_blocks();
  return {};
}

WorkMemory* current_work_memory() noexcept { return t_account; }

WorkMemoryScope::WorkMemoryScope(std::uint64_t limit) noexcept : account_(limit) {
  if (t_account == nullptr) {
    t_account = &account_;
    installed_ = true;
  }
}

WorkMemoryScope::~WorkMemoryScope() {
  // Only the scope that installed its account clears the pointer, so the end of a nested statement
  // leaves the outer account in place.
  if (installed_) t_account = nullptr;
}

StageRowsCharged::StageRowsCharged() noexcept : outer_(t_stage_rows_charged) { t_stage_rows_charged = true; }
StageRowsCharged::~StageRowsCharged() { t_stage_rows_charged = outer_; }

bool stage_rows_charged() noexcept { return t_stage_rows_charged; }

SqlStatus reserve_charged_row(RowTable& rows, WorkMemoryLease& lease, std::size_t first_rows) {
  const std::size_t capacity = rows.capacity_rows();
  if (rows.size() < capacity) return {};
  const std::uint64_t row_slots = static_cast<std::uint64_t>(rows.width()) * sizeof(Value);
  const std::size_t grown = capacity == 0 ? std::max<std::size_t>(first_rows, 1) : capacity * 2;
  // A failed charge returns with table and lease unchanged. Growing from 8 to 16 rows charges 16
  // rows of slots and then gives back 8, so 24 are charged at the peak.
  if (auto s = lease.charge(grown * row_slots); !s) return s;
  rows.reserve(grown);
  lease.release(capacity * row_slots);
  return {};
}

SqlStatus WorkMemoryLease::charge_rows(const RowTable& rows, std::size_t from) {
  if (account_ == nullptr) return {};
  std::uint64_t n = 0;
  for (std::size_t i = from; i < rows.size(); ++i) n += row_bytes(rows[i]);
  // The rows are charged as one sum, so they are taken together or not at all.
  return charge(n);
}

}  // namespace quorvel::sql
