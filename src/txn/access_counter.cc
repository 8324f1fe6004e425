/*
 * Keeps a per-thread list of shared counters tagged by manager id: a push adds an entry, the
 * returned guard's end removes it, and a lookup copies out one manager's counters.
 */
#include "txn/access_counter.h"

#include <utility>

#include "txn/manager.h"

namespace quorvel::txn {

namespace {
struct RegistryEntry {
  AccessCounterPtr counter;
  std::uint64_t manager_id;
};
// Only the counters of statements being analysed on this thread: normally none.
thread_local std::vector<RegistryEntry> tl_registry;
}  // namespace

AccessCounterGuard::~AccessCounterGuard() {
  // Must run on the pushing thread, whose list holds the entry; a moved-from guard is null and
  // skips this.
  if (counter_) remove_access_counter(counter_, manager_id_);
}

AccessCounterGuard push_access_counter(const TxnManager& manager) {
  auto c = std::make_shared<AccessCounter>(0);
  tl_registry.push_back({c, manager.manager_id()});
  return AccessCounterGuard(std::move(c), manager.manager_id());
}

void remove_access_counter(const AccessCounterPtr& counter, std::uint64_t manager_id) noexcept {
  // Two entries are visited as 1, then 0; an empty list stops before the unsigned index is used.
  for (std::size_t i = tl_registry.size(); i-- > 0;) {
    if (tl_registry[i].manager_id == manager_id && tl_registry[i].counter == counter) {
      tl_registry.erase(tl_registry.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::vector<AccessCounterPtr> active_access_counters(std::uint64_t manager_id) {
  std::vector<AccessCounterPtr> out;
  for (const auto& e : tl_registry) {
    // The copied pointer keeps the counter alive after its entry goes.
    if (e.manager_id == manager_id) out.push_back(e.counter);
  }
  return out;
}

}  // namespace quorvel::txn
