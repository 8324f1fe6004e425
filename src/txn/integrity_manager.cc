// The integrity check over an open transaction manager's file.
#include "txn/integrity.h"
#include "txn/manager.h"

namespace quorvel::txn {

DbResult<IntegrityReport> integrity_check(TxnManager& manager, const core::CancelToken* cancel,
                                          const PageBatchExecutor* executor) {
  IntegritySource src{
      .io = &manager.io(),
      .cipher = &manager.cipher(),
      .slot_mac_key = manager.mac_key(),
      .v1_required = manager.v1_required(),
      .claim_writer = [&manager] { return manager.try_claim_writer(); },
      .release_writer = [&manager] { manager.release_writer(); },
  };
  return run_integrity_check(src, cancel, executor);
}

}  // namespace quorvel::txn
