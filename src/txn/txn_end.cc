// The end of a write transaction: whatever happened to it, releasing it lets
// the next writer in. Its changes lived in its own memory, or in pages it
// wrote early to ids no committed state uses, so dropping them is the whole
// rollback.
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

WriteTxn::~WriteTxn() {
  if (released || !manager) return;
  // Before the writer flag goes: the next writer may hand the ids out again.
  // Best effort, as any other page a failed write leaves behind.
  if (!early_pages.empty() && manager->secure_delete()) (void)manager->scrub_early_pages(early_pages);
  // First of what is released, so the next writer may start meanwhile.
  manager->release_writer();
}

}  // namespace quorvel::txn
