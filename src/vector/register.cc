#include "vector/register.h"

#include "sql/exec/scan/ann_topk.h"
#include "sql/session/ann_bookkeeping.h"
#include "vector/ann_sql.h"
#include "vector/ann_topk_exec.h"

namespace quorvel::vector {

namespace {

// What a commit reads of a cached index: its build generation and the
// largest row id it covers, as the cache's admission test reads them.
sql::AnnIndexCoverage cached_index_coverage(const std::shared_ptr<void>& entry) {
  const auto* e = static_cast<const AnnCacheEntry*>(entry.get());
  return {e->generation, static_cast<std::int64_t>(e->index.snapshot_max())};
}

}  // namespace

void register_vector_support() noexcept {
  sql::AnnTopkHooks hooks;
  hooks.try_ann_topk = &execute_ann_topk;
  sql::set_ann_topk_hooks(hooks);
  sql::set_ann_coverage_reader(&cached_index_coverage);
}

}  // namespace quorvel::vector
