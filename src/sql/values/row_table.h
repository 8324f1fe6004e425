#pragma once
// Rows of one width held in a single contiguous array of values. Scans append
// rows here without a heap allocation per row (a Value keeps scalars and short
// texts inline), and the pipeline sorts, filters and projects such tables.
#include <algorithm>
#include <cstddef>
#include <iterator>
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
// eighth of memory up to 1 GiB) that the next large table takes them from.
void free_row_storage(void* p, std::size_t bytes) noexcept;
// Bytes of freed large blocks the cache holds now.
std::size_t large_row_blocks_held() noexcept;

template <class T>
struct RowStorageAllocator {
  using value_type = T;
  RowStorageAllocator() noexcept = default;
  template <class U>
  RowStorageAllocator(const RowStorageAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_row_storage(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_row_storage(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RowStorageAllocator<U>&) const noexcept {
    return true;
  }
};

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

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  std::span<Value> row(std::size_t i) noexcept { return {values_.data() + i * width_, width_}; }
  std::span<const Value> row(std::size_t i) const noexcept { return {values_.data() + i * width_, width_}; }
  std::span<Value> operator[](std::size_t i) noexcept { return row(i); }
  std::span<const Value> operator[](std::size_t i) const noexcept { return row(i); }

  // Rows of a zero-width table cannot be walked this way (they hold no values).
  iterator begin() noexcept { return {values_.data(), width_}; }
  iterator end() noexcept { return {values_.data() + count_ * width_, width_}; }
  const_iterator begin() const noexcept { return {values_.data(), width_}; }
  const_iterator end() const noexcept { return {values_.data() + count_ * width_, width_}; }

  void reserve(std::size_t rows) { values_.reserve(rows * width_); }
  // Reserves room for `rows` rows when the memory can be had; false (and
  // nothing reserved) when it cannot. For sizes that come from a file.
  bool try_reserve(std::size_t rows) noexcept;
  // Appends a row of NULLs and returns it for filling.
  std::span<Value> append_row() {
    if (values_.capacity() - values_.size() >= width_) {
      for (std::size_t i = 0; i < width_; ++i) values_.emplace_back();
    } else {
      values_.resize(values_.size() + width_);
    }
    ++count_;
    return row(count_ - 1);
  }
  void append_row(std::span<const Value> r) {
    values_.insert(values_.end(), r.begin(), r.end());
    values_.resize(++count_ * width_);
  }
  // Moves the values of `r` into a new row (NULL past its end); the values are
  // move-constructed in place, never default-built and then assigned.
  void append_row_moved(std::span<Value> r) {
    const std::size_t n = std::min(width_, r.size());
    for (std::size_t i = 0; i < n; ++i) values_.emplace_back(std::move(r[i]));
    for (std::size_t i = n; i < width_; ++i) values_.emplace_back();
    ++count_;
  }
  void pop_row() {
    values_.resize(values_.size() - width_);
    --count_;
  }
  // Keeps the first n rows.
  void truncate(std::size_t n) {
    if (n >= count_) return;
    values_.resize(n * width_);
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
  void clear() {
    values_.clear();
    count_ = 0;
  }

 private:
  std::size_t width_ = 0;
  std::size_t count_ = 0;
  std::vector<Value, RowStorageAllocator<Value>> values_;
};

}  // namespace quorvel::sql
