#pragma once
// The in-memory index of the committed pending-free chain, kept by the
// manager between commits so the chain is read from the file only when the
// index no longer describes the committed slot.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "buffer/page_map.h"
#include "core/db_error.h"
#include "core/ids.h"
#include "io/file_header.h"

namespace quorvel::txn {

class TxnManager;

using core::PageId;
using core::TxnId;

inline constexpr std::size_t kPendingFreeCountOffset = 64;
inline constexpr std::size_t kPendingFreeEntriesOffset = 68;
inline constexpr std::size_t kPendingFreeEntrySize = 12;
inline constexpr std::size_t kPendingFreePerPage = 674;

struct PendingFreeEntry {
  PageId page = core::kNoPage;
  TxnId freed_at = 0;
};

struct PendingFreeChainPage {
  PageId id = core::kNoPage;
  TxnId txn_id = 0;  // the transaction that wrote the chain page
  PageId next = core::kNoPage;
  std::vector<PendingFreeEntry> entries;  // stored order
};

struct PendingFreeEntryInfo {
  TxnId freed_at = 0;
  std::uint32_t chain_index = 0;  // position of its chain page, head = 0
  std::uint32_t slot = 0;         // position inside that page
  bool released = false;          // the released mark
};

class PendingFreeIndex {
 public:
  std::vector<PendingFreeChainPage> chain;  // head first
  std::unordered_map<PageId, PendingFreeEntryInfo> entries;
  std::unordered_map<PageId, std::uint32_t> chain_index;
  TxnId txn_id = 0;
  std::uint32_t high_water_mark = 0;
  PageId head = core::kNoPage;
  TxnId release_watermark = 0;
  TxnId prev_txn_id = 0;

  bool valid_for(const io::CommitSlot& slot) const noexcept {
    return head == slot.pending_free_head && high_water_mark == slot.high_water_mark && txn_id == slot.txn_id;
  }

  // Reads and checks the chain of `slot`; pages held in `pages` are taken
  // from there, others are fetched through the manager.
  static core::DbResult<std::unique_ptr<PendingFreeIndex>> build(TxnManager& manager, const buffer::PageMap& pages,
                                                                 const io::CommitSlot& slot);

  // Rebuilds `entries` and `chain_index` from `chain`; marks are given per page.
  template <class MarkFn>
  void reindex(MarkFn&& released) {
    entries.clear();
    chain_index.clear();
    for (std::uint32_t c = 0; c < chain.size(); ++c) {
      chain_index.emplace(chain[c].id, c);
      const auto& es = chain[c].entries;
      for (std::uint32_t i = 0; i < es.size(); ++i) {
        entries.emplace(es[i].page, PendingFreeEntryInfo{es[i].freed_at, c, i, released(es[i])});
      }
    }
  }
};

// Decodes the entries of a pending-free chain page body (n already checked).
void read_pending_free_entries(const std::uint8_t* body, std::vector<PendingFreeEntry>& out);

}  // namespace quorvel::txn
