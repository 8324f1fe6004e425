/*
 * Each table gets one slot in entries_, and live_ counts the slots in use. Dropping a slot only
 * clears its flag, so its buffers remain for the next record.
 */
#include "txn/parent_key_cache.h"

#include <algorithm>


namespace quorvel::txn {

bool ParentKeyCache::holds(std::string_view table, std::span<const std::uint8_t> key) const noexcept {
  if (live_ == 0) return false;
  for (const Entry& e : entries_) {
    if (e.live && e.table == table) return std::ranges::equal(e.key, key);
  }
  return false;
}

void ParentKeyCache::record(std::string_view table, std::span<const std::uint8_t> key) {
  // The search takes in dead slots too, so a dropped table gets its slot back and no table has
  // two.
  auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.table == table; });
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::string(table), {}, false});
    it = std::prev(entries_.end());
  }
  it->key.assign(key.begin(), key.end());
  // Replacing the key of a live slot leaves live_ unchanged.
  if (!it->live) {
    it->live = true;
    ++live_;
  }
}

void ParentKeyCache::forget_entry(std::string_view table) noexcept {
  for (Entry& e : entries_) {
    if (e.live && e.table == table) {
      e.live = false;
      --live_;
      return;
    }
  }
}

void ParentKeyCache::clear() noexcept {
  for (Entry& e : entries_) e.live = false;
  live_ = 0;
}

}  // namespace quorvel::txn
