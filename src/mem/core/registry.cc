/*
 * Keeps a mutex-guarded map from folded names to attachments and hands out copies that share the
 * entries' pointers. Replacing or removing an entry happens in two steps: it leaves the map under
 * the registry lock, then `detach` takes its sealed index out under the entry's own guard. Callers
 * fold names before a lookup, since the map compares them exactly.
 */
#include "mem/core/registry.h"

#include "mem/core/tables.h"
#include "sql/values/schema.h"

namespace quorvel::mem {

std::shared_ptr<SealedAnnEntry> KeyLifecycleGuard::take_cache() {
  // Waits until readers of the index have let go.
  std::unique_lock lock(mutex_);
  return std::move(cache_);
}

void RegionEntry::raise_high_water(std::int64_t id) const noexcept {
  std::int64_t seen = high_water->load(std::memory_order_acquire);
  // A failed exchange reloads `seen`. Raising 5 to 9 while another thread stores 12 fails, sees 12
  // and stops, so the mark cannot fall.
  while (seen < id && !high_water->compare_exchange_weak(seen, id, std::memory_order_acq_rel)) {
  }
}

std::string fold_region_name(std::string_view name) { return sql::ascii_lowercase(name); }

namespace {

// The key guard is taken only after the registry lock is released.
DetachedRegion detach(RegionEntry entry) {
  DetachedRegion d;
  // Comes before the move below, which empties `key_guard`.
  d.cache = entry.key_guard->take_cache();
  d.region_id = entry.region_id;
  d.entry = std::move(entry);
  return d;
}

}  // namespace

std::optional<RegionHandle> RegionRegistry::get(std::string_view name) const {
  RegionHandle h;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(name));
    if (it == map_.end()) return std::nullopt;
    // Copies the entry part alone; the table name is built after unlocking.
    static_cast<RegionEntry&>(h) = it->second;
  }
  h.atom_table = atom_table_name(h.dim, h.metric, h.encrypted());
  return h;
}

std::optional<RegionEntry> RegionRegistry::entry(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<DetachedRegion> RegionRegistry::insert(std::string name, RegionEntry entry) {
  std::optional<RegionEntry> previous;
  {
    std::lock_guard lock(mutex_);
    // `entry` is passed as a copy, so it is still whole for the replacement below when the name is
    // taken.
    auto [it, inserted] = map_.try_emplace(std::move(name), entry);
    if (!inserted) {
      previous = std::move(it->second);
      it->second = std::move(entry);
    }
  }
  if (!previous) return std::nullopt;
  return detach(std::move(*previous));
}

std::optional<DetachedRegion> RegionRegistry::remove(std::string_view name,
                                                     std::optional<std::int64_t> expected_region_id) {
  RegionEntry taken;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(name));
    if (it == map_.end() || (expected_region_id && it->second.region_id != *expected_region_id)) return std::nullopt;
    taken = std::move(it->second);
    map_.erase(it);
  }
  return detach(std::move(taken));
}

std::optional<DetachedRegion> RegionRegistry::remove_region_id(std::int64_t region_id) {
  RegionEntry taken;
  {
    std::lock_guard lock(mutex_);
    // The map is keyed by name, so finding an id takes a linear scan.
    auto it = map_.begin();
    while (it != map_.end() && it->second.region_id != region_id) ++it;
    if (it == map_.end()) return std::nullopt;
    taken = std::move(it->second);
    map_.erase(it);
  }
  return detach(std::move(taken));
}

std::vector<std::shared_ptr<KeyLifecycleGuard>> RegionRegistry::key_guards() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<KeyLifecycleGuard>> out;
  out.reserve(map_.size());
  for (const auto& [name, e] : map_) out.push_back(e.key_guard);
  return out;
}

}  // namespace quorvel::mem
