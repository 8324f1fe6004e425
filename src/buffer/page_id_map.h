/*
 * Stores keys and values together in one power-of-two array. Searches, insertions and erasures
 * start at the same multiplicative hash and walk forward, wrapping at the end, so at least one
 * bucket must stay empty to stop them; growing before an insertion ensures that. Growing and
 * erasing move entries, so pointers and references handed out earlier must not be kept across
 * either.
 */
#pragma once
// Open-addressing hash map keyed by page id (linear probing, backward-shift
// deletion, no tombstones). kNoPage marks an empty bucket; it never names a page.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/ids.h"

namespace quorvel::buffer {

using core::PageId;

template <class V>
class PageIdMap {
 public:
  PageIdMap() = default;
  explicit PageIdMap(std::size_t expected) { reserve(expected); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // With n = 13, 16 buckets are enough (112 is not below 112); n = 14 needs 32. A smaller request
  // never shrinks the table.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 7 < n * 8 + 8) want <<= 1;  // keep the load factor at or below 7/8
    if (want > slots_.size()) rehash(want);
  }

  V* find(PageId id) noexcept {
    // Before the first allocation shift_ is 64, and shifting a 64-bit value that far is undefined,
    // so bucket() must not be reached.
    if (slots_.empty()) return nullptr;
    for (std::size_t i = bucket(id);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == id) return &s.value;
      if (s.key == core::kNoPage) return nullptr;
    }
  }
  const V* find(PageId id) const noexcept { return const_cast<PageIdMap*>(this)->find(id); }
  bool contains(PageId id) const noexcept { return find(id) != nullptr; }

  // Inserts or replaces; returns the stored value.
  V& insert_or_assign(PageId id, V value) {
    if (V* v = find(id)) {
      *v = std::move(value);
      return *v;
    }
    return insert_absent(id, std::move(value));
  }

  // Inserts an id the caller knows is not present (saves the search).
  V& insert_absent(PageId id, V value) {
    // Sixteen buckets take 14 entries; the 15th doubles the table first.
    if ((size_ + 1) * 8 > slots_.size() * 7) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = bucket(id);
    while (slots_[i].key != core::kNoPage) i = (i + 1) & mask_;
    slots_[i].key = id;
    slots_[i].value = std::move(value);
    ++size_;
    return slots_[i].value;
  }

  bool erase(PageId id) noexcept {
    if (slots_.empty()) return false;
    std::size_t i = bucket(id);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == id) break;
      if (slots_[i].key == core::kNoPage) return false;
    }
    // Shift later members of the probe run back into the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_; slots_[j].key != core::kNoPage; j = (j + 1) & mask_) {
      const std::size_t home = bucket(slots_[j].key);
      // An entry may fill the hole only if its own probe passes there, that is, if its home is not
      // after the hole. With 16 buckets, hole 15 and j = 1, home 14 gives 3 >= 2 and moves; home 0
      // gives 1 >= 2 and stays, since a search from 0 would not look in 15 first.
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole].key = slots_[j].key;
        slots_[hole].value = std::move(slots_[j].value);
        hole = j;
      }
    }
    slots_[hole].key = core::kNoPage;
    slots_[hole].value = V();
    --size_;
    return true;
  }

  void clear() noexcept {
    for (Slot& s : slots_) {
      if (s.key != core::kNoPage) {
        s.key = core::kNoPage;
        s.value = V();
      }
    }
    size_ = 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key != core::kNoPage) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    PageId key = core::kNoPage;
    V value{};
  };
  std::size_t bucket(PageId id) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // n must be a power of two: mask_ wraps indexes with it, and shift_ keeps the top bits of the
  // product (60 for 16 buckets).
  void rehash(std::size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(n);
    mask_ = n - 1;
    shift_ = 64 - std::countr_zero(n);
    size_ = 0;
    for (Slot& s : old) {
      if (s.key == core::kNoPage) continue;
      std::size_t i = bucket(s.key);
      while (slots_[i].key != core::kNoPage) i = (i + 1) & mask_;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace quorvel::buffer
