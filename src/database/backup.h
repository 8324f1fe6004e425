#pragma once
// The page copy of a backup: every page the committed state reaches, each
// verified first and then copied as its unchanged encrypted bytes to the same
// position of the destination, under a header whose both slots hold the
// committed slot.
#include <cstdint>
#include <unordered_set>

#include "core/db_error.h"
#include "io/page_io.h"
#include "txn/manager.h"

namespace quorvel::database {

using PageSet = std::unordered_set<std::uint32_t>;

// Claims the writer-active flag for the whole copy (WriteTransactionActive
// when it is taken) and flushes the destination.
core::DbStatus write_backup_file(txn::TxnManager& manager, io::PageIo& dest);

// Verifies one tree (with its overflow chains) below `root` and adds its
// pages to `pages`; pages already there from an earlier tree are skipped.
core::DbStatus collect_tree_pages(txn::TxnManager& manager, std::uint32_t high_water_mark, core::PageId root,
                                  PageSet& pages);

}  // namespace quorvel::database
