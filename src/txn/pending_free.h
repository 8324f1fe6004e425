#pragma once
// The pending-free step of a commit: record the pages the transaction freed
// in the persistent chain with the commit's id, drop the pages it reused, and
// decide which free pages no snapshot can reach any more (the reusable ids
// handed to the next writer).
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "core/db_error.h"
#include "io/file_header.h"
#include "txn/pending_free/committed.h"

namespace quorvel::txn {

class WriteTxn;

struct PendingFreeOutcome {
  PageId new_head = core::kNoPage;
  buffer::FreeList free_ids;
  std::vector<PageId> scrub;                 // free pages to zero-fill (secure delete)
  std::pair<TxnId, TxnId> scrub_carry{0, 0};  // carry after those are written
  std::unique_ptr<PendingFreeIndex> next_index;  // describes the new chain
};

// `index` must be valid for `committed`. Writes the new chain pages into the
// transaction's page map; changes nothing else outside the transaction.
core::DbResult<PendingFreeOutcome> update_pending_free(const PendingFreeIndex& index, const io::CommitSlot& committed,
                                                       TxnId oldest_reader, WriteTxn& txn,
                                                       std::optional<std::pair<TxnId, TxnId>> scrub_carry);

}  // namespace quorvel::txn
