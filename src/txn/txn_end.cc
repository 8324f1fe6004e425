// The end of a write transaction: whatever happened to it, releasing it lets
// the next writer in. Its changes only ever lived in its own memory, so
// dropping them is the whole rollback.
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

WriteTxn::~WriteTxn() {
  // First, so the next writer may start while the rest is released.
  if (!released && manager) manager->release_writer();
}

}  // namespace quorvel::txn
