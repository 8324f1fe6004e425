/*
 * Implements a clock cache whose state is guarded by one mutex. Lookups just mark a value as
 * visited; insert() does the evicting and empties the cache first when a newer generation arrives.
 * Returned values are shared, so a reader can go on using one after its eviction.
 */
#include "txn/derived_cache.h"

#include <utility>

namespace quorvel::txn {

std::shared_ptr<const DerivedValue> DerivedPageCache::find(std::uint64_t generation, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return nullptr;
  auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  it->second.visited = true;
  return it->second.value;
}

void DerivedPageCache::insert(std::uint64_t generation, std::uint64_t key, std::shared_ptr<const DerivedValue> value) {
  if (!value) return;
  const std::size_t bytes = value->bytes();
  // With a budget of 800, 100 bytes are kept and 101 refused. A refusal leaves an older value
  // under the key in place.
  if (bytes > budget_ / 8) return;
  std::lock_guard lock(mutex_);
  if (generation < generation_) return;
  if (generation > generation_) {
    clear_locked();
    generation_ = generation;
  }
  auto [it, fresh] = slots_.try_emplace(key);
  if (fresh) {
    order_.push_back(key);
  } else {
    held_ -= it->second.bytes;
  }
  it->second = Slot{std::move(value), bytes, false};
  held_ += bytes;
  while (held_ > budget_ && !order_.empty()) {
    const std::uint64_t victim = order_.front();
    order_.pop_front();
    auto v = slots_.find(victim);
    if (v == slots_.end()) continue;
    // Clearing the mark before requeueing makes the loop end: at its next turn the value is
    // evicted.
    if (v->second.visited && victim != key) {
      v->second.visited = false;
      order_.push_back(victim);
      continue;
    }
    held_ -= v->second.bytes;
    slots_.erase(v);
  }
}

void DerivedPageCache::clear() {
  std::lock_guard lock(mutex_);
  clear_locked();
}

void DerivedPageCache::clear_locked() {
  slots_.clear();
  order_.clear();
  held_ = 0;
}

std::size_t DerivedPageCache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t DerivedPageCache::held_values() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace quorvel::txn
