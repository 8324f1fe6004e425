#pragma once
// Rows of one width held in a single contiguous array of values. Scans append
// rows here without a heap allocation per row (a Value keeps scalars and short
// texts inline), and the pipeline sorts, filters and projects such tables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "sql/values/value.h"

namespace quorvel::sql {

// Storage of row tables. Large blocks (a scan result of millions of values)
// are aligned to 2 MiB, so where the kernel backs anonymous memory with
// transparent huge pages, filling a fresh result costs one page fault per
// 2 MiB instead of per 4 KiB.
void* allocate_row_storage(std::size_t bytes);
// Large blocks go back to a small process-wide cache (two blocks, at most an
// eighth of memory up to 1 GiB) that the next large table takes them from; a
// block left there unused for half a second is given up to the kernel's
// reclaim.
void free_row_storage(void* p, std::size_t bytes) noexcept;
// Bytes of freed large blocks the cache holds now, and of those the kernel
// may reclaim.
std::size_t large_row_blocks_held() noexcept;
std::size_t large_row_blocks_reclaimable() noexcept;
// Frees every block the cache holds.
void release_large_row_blocks() noexcept;
// Blocks of at least this size are large blocks: 2 MiB aligned, cached when freed.
inline constexpr std::size_t kLargeRowBlockBytes = std::size_t{16} << 20;

class RowTableWriter;

class RowTable {
  // Walks the rows in order; each step yields one row's values.
  template <class V>
  class RowIterator {
   public:
    using value_type = std::span<V>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    RowIterator() = default;
    RowIterator(V* at, std::size_t width) noexcept : at_(at), width_(width) {}
    std::span<V> operator*() const noexcept { return {at_, width_}; }
    RowIterator& operator++() noexcept {
      at_ += width_;
      return *this;
    }
    RowIterator operator++(int) noexcept {
      RowIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const RowIterator& o) const noexcept { return at_ == o.at_; }

   private:
    V* at_ = nullptr;
    std::size_t width_ = 0;
  };

 public:
  using iterator = RowIterator<Value>;
  using const_iterator = RowIterator<const Value>;

  RowTable() = default;
  explicit RowTable(std::size_t width) : width_(width) {}
  RowTable(const RowTable& o);
  RowTable(RowTable&& o) noexcept
      : width_(o.width_), count_(o.count_), data_(o.data_), capacity_(o.capacity_), may_hold_blocks_(o.may_hold_blocks_) {
    o.forget_storage();
  }
  RowTable& operator=(const RowTable& o);
  RowTable& operator=(RowTable&& o) noexcept;
  ~RowTable() { release_storage(); }

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Rows the storage has room for; rows of no columns take none.
  std::size_t capacity_rows() const noexcept { return width_ == 0 ? SIZE_MAX : capacity_ / width_; }

  // Writable access may place values that own shared blocks: the table then
  // releases its values one by one.
  std::span<Value> row(std::size_t i) noexcept {
    may_hold_blocks_ = true;
    return {data_ + i * width_, width_};
  }
  std::span<const Value> row(std::size_t i) const noexcept { return {data_ + i * width_, width_}; }
  std::span<Value> operator[](std::size_t i) noexcept { return row(i); }
  std::span<const Value> operator[](std::size_t i) const noexcept { return row(i); }

  // Rows of a zero-width table cannot be walked this way (they hold no values).
  iterator begin() noexcept {
    may_hold_blocks_ = true;
    return {data_, width_};
  }
  iterator end() noexcept { return {data_ + value_count(), width_}; }
  const_iterator begin() const noexcept { return {data_, width_}; }
  const_iterator end() const noexcept { return {data_ + value_count(), width_}; }

  void reserve(std::size_t rows);
  // Reserves room for `rows` rows when the memory can be had; false (and
  // nothing reserved) when it cannot. For sizes that come from a file.
  bool try_reserve(std::size_t rows) noexcept;
  // Appends a row of NULLs and returns it for filling.
  std::span<Value> append_row() {
    Value* at = new_row_storage();
    for (std::size_t i = 0; i < width_; ++i) new (at + i) Value();
    ++count_;
    may_hold_blocks_ = true;
    return {at, width_};
  }
  void append_row(std::span<const Value> r);
  // Moves the values of `r` into a new row (NULL past its end); the values are
  // move-constructed in place, never default-built and then assigned.
  void append_row_moved(std::span<Value> r) {
    Value* at = new_row_storage(r);
    const std::size_t n = std::min(width_, r.size());
    bool blocks = false;
    for (std::size_t i = 0; i < n; ++i) {
      blocks |= r[i].owns_shared_block();
      new (at + i) Value(std::move(r[i]));
    }
    for (std::size_t i = n; i < width_; ++i) new (at + i) Value();
    ++count_;
    may_hold_blocks_ |= blocks;
  }
  void pop_row() {
    --count_;
    destroy_values(value_count(), value_count() + width_);
  }
  // Keeps the first n rows.
  void truncate(std::size_t n) {
    if (n >= count_) return;
    destroy_values(n * width_, value_count());
    count_ = n;
  }
  // Moves every row of `other` (of the same width) to the end of this table;
  // `other` is left empty.
  void append_rows_from(RowTable&& other);
  // Drops the first n rows.
  void drop_front(std::size_t n);
  // Keeps the rows whose flag is set, in order.
  void compact(const std::vector<bool>& keep);
  // Rows in the order of `order` (each index used at most once); the table is consumed.
  RowTable take_in_order(std::span<const std::size_t> order);
  // Cuts every row to `w` values (w below the width).
  void narrow(std::size_t w);
  void clear() noexcept {
    destroy_values(0, value_count());
    count_ = 0;
    may_hold_blocks_ = false;
  }
  // Rows [from, to) will not be read again, nor the rows before `from`
  // (given up the same way before): their values are released, NULLs left in
  // their place, and in a large block the whole pages below row `to` go back
  // to the system (they read back as zero bytes, which are NULLs). A reader
  // that walks a large table once uses it to hold little more than what it
  // has not read yet.
  void release_leading_rows(std::size_t from, std::size_t to) noexcept;

 private:
  friend class RowTableWriter;

  std::size_t value_count() const noexcept { return count_ * width_; }
  // Room for one more row; the caller constructs its values and counts it.
  Value* new_row_storage() {
    const std::size_t used = value_count();
    if (capacity_ - used < width_) grow(used + width_);
    return data_ + used;
  }
  // The same for a row made from `r`; when `r` is one of this table's own
  // rows and the values move, `r` is pointed at its new place.
  template <class V>
  Value* new_row_storage(std::span<V>& r) {
    const std::size_t used = value_count();
    if (capacity_ - used >= width_) return data_ + used;
    const auto at = reinterpret_cast<std::uintptr_t>(r.data());
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    const bool inside = data_ != nullptr && at >= base && at < base + used * sizeof(Value);
    grow(used + width_);
    if (inside) r = std::span<V>(data_ + (at - base) / sizeof(Value), r.size());
    return data_ + used;
  }
  void grow(std::size_t min_values);
  // Moves the values to a block of `values` slots (at least the live ones).
  void reallocate(std::size_t values);
  // Ends the values in [from, to); nothing to do when none owns a block.
  void destroy_values(std::size_t from, std::size_t to) noexcept {
    if (!may_hold_blocks_) return;
    for (std::size_t i = from; i < to; ++i) data_[i].~Value();
  }
  void release_storage() noexcept;
  void forget_storage() noexcept {
    count_ = 0;
    data_ = nullptr;
    capacity_ = 0;
    may_hold_blocks_ = false;
  }

  std::size_t width_ = 0;
  std::size_t count_ = 0;
  // count_ * width_ live values, then room up to capacity_. A Value is
  // trivially relocatable: growth and concatenation copy the bytes and the
  // source forgets them.
  Value* data_ = nullptr;
  std::size_t capacity_ = 0;
  // False while no value can own a shared block: the table is then released
  // without reading its values back. Set by every path that may place such a
  // value (writable row access, copies in) and kept exact by moves in, which
  // see each value.
  bool may_hold_blocks_ = false;
};

// Appends many rows to a table through a small staging area that stays in
// the nearest cache: each row is built there (decoders fill it in place) and
// rows go to the table a batch at a time. While the table's storage is a
// large block, whose lines would otherwise be read from memory only to be
// overwritten and then pushed out of the caches by the rest of the table, a
// batch goes out with streaming stores that skip the caches, in whole lines.
// Rows join the table (its size() counts them) when a batch is full, on
// flush() and when the writer goes away; streamed rows are then visible to
// every thread. While a writer lives, rows reach its table only through it.
class RowTableWriter {
 public:
  explicit RowTableWriter(RowTable& t);
  ~RowTableWriter();
  RowTableWriter(const RowTableWriter&) = delete;
  RowTableWriter& operator=(const RowTableWriter&) = delete;

  std::size_t width() const noexcept { return width_; }
  // A new row of NULLs to fill, until commit_row() adds it or discard_row()
  // drops it (releasing what was put in it). One row at a time.
  std::span<Value> begin_row() {
    if (staged_ == batch_rows_) move_staged_rows();
    if (t_.count_ + staged_ == room_) make_room();
    Value* at = stage_ + staged_ * width_;
    for (std::size_t i = 0; i < width_; ++i) new (at + i) Value();
    return {at, width_};
  }
  // Whether a staged value owns a shared block is seen when the batch moves
  // to the table, from the bytes the move reads anyway.
  void commit_row() noexcept { ++staged_; }
  void discard_row() noexcept {
    Value* at = stage_ + staged_ * width_;
    for (std::size_t i = 0; i < width_; ++i) at[i].~Value();
  }
  // Moves the values of `r` into a new row (NULL past its end); `r` is left NULL.
  void append_row_moved(std::span<Value> r) {
    std::span<Value> row = begin_row();
    const std::size_t n = std::min(row.size(), r.size());
    for (std::size_t i = 0; i < n; ++i) row[i] = std::move(r[i]);
    commit_row();
  }
  // Adds the staged rows to the table.
  void flush() noexcept;

 private:
  // A quarter of a 32 KiB first-level data cache.
  static constexpr std::size_t kStageBytes = 8192;
  // Room in the table for one more staged row, so that moving rows never allocates.
  void make_room();
  void move_staged_rows() noexcept;

  RowTable& t_;
  std::size_t width_;       // the table's
  std::size_t batch_rows_;  // rows the staging area holds (at least one)
  std::size_t room_;        // rows the table's storage holds
  Value* stage_;            // room for batch_rows_ rows; the staged ones live
  std::size_t staged_ = 0;
  bool streamed_ = false;  // streaming stores await the fence
};

}  // namespace quorvel::sql
