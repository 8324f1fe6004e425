#pragma once
// Reads of the committed file through a snapshot that bypass the page cache:
// an overflow value whole, and a key looked up in any tree by its root.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/db_error.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sync {

// Every chain page and the payload digest checked against the snapshot.
core::DbResult<std::vector<std::uint8_t>> read_committed_overflow(txn::ReadTxn& snap, core::PageId head,
                                                                  std::uint32_t len);

// The key's value in the tree rooted at `root`; none when absent or deleted.
core::DbResult<std::optional<std::vector<std::uint8_t>>> get_from_root(txn::ReadTxn& snap, core::PageId root,
                                                                       std::span<const std::uint8_t> key);

}  // namespace quorvel::sync
