#pragma once
// The state of the single write transaction: its page map, allocator, trees,
// failure latch and cancellation, and the table operations the B+tree needs.
// Commit, savepoints, entry writes and the catalog-backed table operations
// build on this state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "buffer/allocator.h"
#include "buffer/btree.h"
#include "buffer/page_map.h"
#include "core/cancel.h"
#include "core/db_error.h"
#include "page/page_source.h"
#include "txn/table_state.h"

namespace quorvel::txn {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::TxnId;
using page::Bytes;

// Latch values of `status`.
inline constexpr std::uint8_t kStatusHealthy = 255;
inline constexpr std::uint8_t kStatusInterrupted = 0;
inline constexpr std::uint8_t kStatusTxnIdExhausted = 1;
inline constexpr std::uint8_t kStatusFailed = 2;

// Walks the chain from `head` with a cycle guard and puts its pages on `freed`.
DbStatus free_overflow_chain(buffer::PageMap& pages, buffer::CommittedPageFetcher& source,
                             std::vector<PageId>& freed, PageId head, const core::CancelToken* cancel);

class WriteTxn {
 public:
  // `source` supplies committed pages (the transaction manager). The allocator
  // and the default tree start from the committed state.
  WriteTxn(buffer::CommittedPageFetcher& source, buffer::PageAllocator allocator, TableState default_tree,
           TxnId base_id);
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  // The entry check every table and entry operation begins with.
  DbStatus entry_check() const;
  // Records a failure by the latch rule (only while healthy) and returns it.
  DbError latch(DbError e);
  // Cancellation after a completed change: keeps the change, latches, fails.
  DbStatus finish_change();

  // Makes sure the page is in the page map.
  DbStatus page(PageId id);

  // Leaf of `key` under `root`, loading the route; cycles found by Brent's method.
  DbResult<PageId> find_leaf(PageId root, Bytes key);
  // Loads every page of a tree into the page map.
  DbStatus collect_tree_pages(PageId root);

  // Named tables. Only tables already in the table map resolve until the
  // catalog-backed loading is in place.
  DbStatus ensure_table(std::string_view name);
  TableState* table(std::string_view name);

  // `WriteTxn::delete`: removes the key from the named table; whether it was there.
  DbResult<bool> delete_key(std::string_view name, Bytes key);
  // The same on a tree state the caller holds (fast path, then a located delete).
  DbResult<bool> delete_in_tree(TableState& state, Bytes key);

  DbStatus free_overflow_chain(PageId head);

  // A page source over this transaction: the page map, loading committed pages.
  page::PageSource& loading_source() noexcept { return loading_; }

  buffer::PageAllocator allocator;
  TableState default_tree;
  std::optional<TableState> catalog;
  buffer::PageMap pages;
  std::unordered_map<std::string, TableState> tables;
  std::unordered_map<std::string, std::pair<PageId, std::uint16_t>> loaded_roots;
  std::unordered_map<std::string, std::string> side_map;
  TxnId base_id;
  TxnId write_id;
  core::CancelTokenPtr cancel;
  core::ReadBudgetPtr read_budget;
  std::uint64_t mutation_count = 0;
  bool released = false;
  bool catalog_dirty = false;
  bool force_commit = false;
  std::uint8_t status = kStatusHealthy;

 private:
  buffer::CommittedPageFetcher* source_;
  buffer::LoadingPageSource loading_;
};

}  // namespace quorvel::txn
