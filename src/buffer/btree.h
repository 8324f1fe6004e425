#pragma once
// Copy-on-write B+tree operations inside the write transaction: descents,
// page copies, insert and split, delete, the ascending append path and batch
// replacement. All of them work on a TableState, the transaction's page map,
// its allocator and its write id.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/page_map.h"
#include "buffer/table_state.h"
#include "buffer/tree_path.h"
#include "core/cancel.h"
#include "core/db_error.h"
#include "page/leaf_node.h"

namespace quorvel::buffer {

using core::DbResult;
using core::DbStatus;
using core::TxnId;
using page::Bytes;
using page::ValueType;

struct InsertOutcome {
  bool inserted_new = false;
  std::optional<PageId> replaced_overflow_head;
};

struct DeleteOutcome {
  bool found = false;
  std::optional<PageId> removed_overflow_head;
};

// A key found in a leaf; `value` points into the page body.
struct LeafLookup {
  PageId leaf;
  std::uint16_t index;
  ValueType value_type;
  Bytes value;
};

struct SplitResult {
  std::vector<std::uint8_t> separator;
  PageId right;
};

struct BatchEntry {
  Bytes key;
  ValueType value_type;
  Bytes value;
};

struct StoredValue {
  ValueType value_type;
  std::vector<std::uint8_t> value;
};

class BTree {
 public:
  // Descent through the page map only; every page of the route must be there.
  static DbResult<std::pair<TreePath, PageId>> find_leaf_path(PageId root, std::uint16_t depth, const PageMap& pages,
                                                              Bytes key);
  // Descent that loads missing pages into the page map; `path` is cleared first.
  static DbResult<PageId> locate_leaf_for_write(PageMap& pages, CommittedPageFetcher& source, PageId root, Bytes key,
                                                TreePath& path);

  // Makes a page writable in this transaction; returns the id it is writable under.
  static DbResult<PageId> cow_page(PageMap& pages, PageAllocator& allocator, PageId id, TxnId txn);
  // Points one child slot of a branch at `child`; second: the slot is the right-child slot.
  static DbResult<std::pair<PageId, bool>> set_branch_child(PageMap& pages, PageAllocator& allocator, TxnId txn,
                                                            PageId parent, std::uint64_t slot, PageId child);
  // Propagates a changed child id from the bottom of the path to the root; returns the root.
  static DbResult<PageId> make_path_writable(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                             PageId child);

  static DbResult<InsertOutcome> insert_descend(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                                Bytes key, ValueType value_type, Bytes value, TreePath& path,
                                                PageId leaf, std::optional<LookupHint> hint);
  static DbResult<SplitResult> split_leaf_and_insert(PageMap& pages, PageAllocator& allocator, TxnId txn, PageId leaf,
                                                     Bytes key, ValueType value_type, Bytes value, bool append);
  static DbResult<PageId> insert_into_branch(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                             PageId left, Bytes separator, PageId right, std::uint16_t& depth,
                                             bool append);
  // Inserts unless a live entry exists; returns a copy of the existing value when one does.
  static DbResult<std::optional<StoredValue>> insert_or_get(TableState& state, PageMap& pages,
                                                            PageAllocator& allocator, TxnId txn, Bytes key,
                                                            ValueType value_type, Bytes value, TreePath& path,
                                                            PageId leaf);
  static DbResult<bool> insert_if_absent(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                         Bytes key, ValueType value_type, Bytes value, TreePath& path, PageId leaf);
  // Replaces the values of the keys that exist, for entries in ascending key order.
  static DbResult<std::uint64_t> replace_sorted_batch(TableState& state, PageMap& pages, PageAllocator& allocator,
                                                      TxnId txn, std::span<const BatchEntry> entries,
                                                      std::vector<PageId>& replaced_heads,
                                                      std::vector<std::size_t>& absent_indices,
                                                      const core::CancelToken* cancel);

  // Ascending-key fast path: true when appended, false when not applicable.
  static DbResult<bool> try_append(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn, Bytes key,
                                   ValueType value_type, Bytes value);
  // The applicability test of try_append without changes.
  static bool can_append(const TableState& state, const PageMap& pages, Bytes key) noexcept;

  // `BTree::delete`: removes the key from the located leaf and repairs the tree.
  static DbResult<DeleteOutcome> delete_key(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                            Bytes key, TreePath& path, PageId leaf);
  static DbResult<PageId> remove_from_branch(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                             std::size_t n, std::uint16_t& depth);
  // Map-only descent followed by delete_key; an overflow value is not freed.
  static DbResult<bool> delete_in_state(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                        Bytes key);
};

// Search of one leaf, shortened by an optional position hint.
DbResult<std::optional<LeafLookup>> leaf_lookup_in_page(const PageMap& pages, PageId leaf, Bytes key,
                                                        std::optional<LookupHint> hint);

// Exclusive access to a map entry's body, copying a shared buffer first.
DbResult<std::uint8_t*> page_make_mut(PageRef& entry);

// Puts a new buffer holding a copy of `body` into the map under `id`.
DbStatus stage_page_copy(PageMap& pages, PageId id, const std::uint8_t* body);

// Lays out an empty page of the given type in a new buffer and places it in the map.
DbStatus place_new_page(PageMap& pages, PageId id, page::PageType type, TxnId txn);

// A tree's entry count moved by one; a count that would wrap means the stored
// count is corrupt.
DbStatus grow_entry_count(TableState& state);
DbStatus shrink_entry_count(TableState& state);

}  // namespace quorvel::buffer
