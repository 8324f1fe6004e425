// The integrity check over an open transaction manager's file.
#include "txn/integrity.h"
#include "txn/manager.h"

#include <atomic>

namespace quorvel::txn {

namespace {
// Null means no catalog check is installed, and integrity_check then returns the report of
// run_integrity_check as it stands.
std::atomic<CatalogIntegrityCheck> g_catalog_integrity_check{nullptr};
}  // namespace

void set_catalog_integrity_check(CatalogIntegrityCheck check) noexcept {
  g_catalog_integrity_check.store(check, std::memory_order_release);
}

DbResult<IntegrityReport> integrity_check(TxnManager& manager, const core::CancelToken* cancel,
                                          const PageBatchExecutor* executor) {
  // The two lambdas hold the manager by reference, so the source must not outlive this call.
  IntegritySource src{
      .io = &manager.io(),
      .cipher = &manager.cipher(),
      .slot_mac_key = manager.mac_key(),
      .v1_required = manager.v1_required(),
      .claim_writer = [&manager] { return manager.try_claim_writer(); },
      .release_writer = [&manager] { manager.release_writer(); },
  };
  auto report = run_integrity_check(src, cancel, executor);
  // The catalog check runs only on a report with no issues; it then adds its own findings to that
  // same list.
  if (!report || !report->issues.empty()) return report;
  if (CatalogIntegrityCheck check = g_catalog_integrity_check.load(std::memory_order_acquire)) {
    check(manager, report->issues);
  }
  return report;
}

}  // namespace quorvel::txn
