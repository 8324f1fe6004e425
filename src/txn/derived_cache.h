#pragma once
// Values derived from the pages of one committed state, such as an index
// leaf decoded into arrays, kept for later snapshots of the same state so
// they need not load and decode the page again. The manager owns one beside
// its page pool: it goes with the pool when the database closes, holds at
// most its byte budget, and holds values of one committed state only (a
// commit empties it; a snapshot of an older state neither finds nor adds
// anything). Values are found by a 64-bit key that the caller derives from
// what the value depends on; a value must carry that identity itself and
// the caller compares it, so two identities sharing a key only cost misses.
// Readers of a write transaction's uncommitted state must not use it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvel::txn {

struct DerivedValue {
  virtual ~DerivedValue() = default;
  // Heap bytes held, for the budget.
  virtual std::size_t bytes() const noexcept = 0;
};

class DerivedPageCache {
 public:
  explicit DerivedPageCache(std::size_t budget_bytes) noexcept : budget_(budget_bytes) {}

  std::size_t budget() const noexcept { return budget_; }
  // The value under `key` for the committed state `generation`, or null.
  std::shared_ptr<const DerivedValue> find(std::uint64_t generation, std::uint64_t key);
  // Keeps `value` under `key` (replacing what was there), evicting values
  // not asked for lately while over the budget. A value larger than an
  // eighth of the budget, or of an older state than the one held, is not kept.
  void insert(std::uint64_t generation, std::uint64_t key, std::shared_ptr<const DerivedValue> value);
  // Drops every value (a commit made them stale).
  void clear();

  std::size_t held_bytes() const;
  std::size_t held_values() const;

 private:
  struct Slot {
    std::shared_ptr<const DerivedValue> value;
    std::size_t bytes = 0;
    bool visited = false;
  };
  void clear_locked();

  mutable std::mutex mutex_;
  const std::size_t budget_;
  std::uint64_t generation_ = 0;
  std::size_t held_ = 0;
  std::unordered_map<std::uint64_t, Slot> slots_;
  // Keys in insertion order; eviction gives a value asked for since its
  // last pass one more round (a clock). Replaced keys may appear twice.
  std::deque<std::uint64_t> order_;
};

}  // namespace quorvel::txn
