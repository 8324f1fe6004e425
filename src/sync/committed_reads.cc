/*
 * Looks up one key by walking from a root page down to a leaf, with each page read through the
 * snapshot, and returns the value as an owned byte vector. A leaf cell either carries its value
 * inline or refers to an overflow chain, which the first function reads whole. Failures come back
 * as errors, so an empty optional means only that the key has no live value.
 */
#include "sync/committed_reads.h"

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/manager.h"
#include "txn/read_txn.h"

namespace quorvel::sync {

using core::DbError;
using core::fail;
using page::Page;

core::DbResult<std::vector<std::uint8_t>> read_committed_overflow(txn::ReadTxn& snap, core::PageId head,
                                                                  std::uint32_t len) {
  txn::TxnManager& m = snap.manager();
  page::OverflowReaderContext ctx;
  ctx.io = &m.io();
  ctx.cipher = &m.cipher();
  // These fields come from the snapshot's committed state, so the chain is judged by the same
  // commit the snapshot reads.
  ctx.txn_id = snap.committed().txn_id;
  ctx.high_water_mark = snap.committed().high_water_mark;
  ctx.merkle_scheme = static_cast<std::uint8_t>(snap.committed().merkle_scheme);
  ctx.expected_head_digest = m.expected_digest(head);
  return page::read_overflow_chain_verified(ctx, head, len, snap.cancel.get(), nullptr);
}

core::DbResult<std::optional<std::vector<std::uint8_t>>> get_from_root(txn::ReadTxn& snap, core::PageId root,
                                                                       std::span<const std::uint8_t> key) {
  txn::PageBitmap visited;
  for (core::PageId cur = root;;) {
    // The loop has no depth limit; a page id met twice means the child links form a cycle, and the
    // descent would never end.
    if (!visited.insert(cur)) return fail(DbError::database_corrupted());
    auto body = snap.read_committed_page(cur);
    if (!body) return fail(body.error());
    const std::uint8_t* b = body->data();
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(page::PageType::Branch)) {
      cur = page::branch_node::child_at(b, page::branch_node::search_child(b, key));
      continue;
    }
    if (type != static_cast<std::uint16_t>(page::PageType::Leaf)) return fail(DbError::invalid_page_type(type, cur));
    const page::LeafSearch pos = page::leaf_node::search(b, key);
    if (!pos.found) return std::nullopt;
    auto cell = page::leaf_node::read_cell(b, pos.index);
    if (!cell) return fail(DbError::database_corrupted());
    switch (cell->value_type) {
      case page::ValueType::Tombstone: return std::nullopt;
      case page::ValueType::Overflow: {
        // Must precede the loads below, which read eight bytes without testing the size
        // themselves.
        if (auto ok = page::leaf_node::check_overflow_reference(pos.index, cell->value); !ok)
          return fail(DbError::database_corrupted());
        // Bytes 0 to 3 hold the chain's head page, bytes 4 to 7 the value's length.
        auto v = read_committed_overflow(snap, page::load_u32(cell->value.data()), page::load_u32(cell->value.data() + 4));
        if (!v) return fail(v.error());
        return std::move(*v);
      }
      // An empty inline value returns an empty vector, distinct from no value.
      default: return std::vector<std::uint8_t>(cell->value.begin(), cell->value.end());
    }
  }
}

}  // namespace quorvel::sync
