/*
 * Holds the shared ground of a write transaction: its health status, the loading of pages into its
 * map, tree descents, and deletion of keys. Operations start with entry_check, which refuses work
 * after a latched error or a cancellation, and end with finish_change, which latches a
 * cancellation that came during the change. Errors that strike once pages may have changed go
 * through latch, so a half-made change blocks later work. Deletion tries the leaf cached in the
 * table's state before it descends from the root.
 */
#include "txn/write_txn.h"

#include <unordered_set>

#include <fmt/format.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_ref.h"

namespace quorvel::txn {

using buffer::BTree;
using buffer::TreePath;
using core::fail;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

// The fetcher is kept by address and must outlive the transaction. write_id starts out equal to
// the base id.
WriteTxn::WriteTxn(buffer::CommittedPageFetcher& source, buffer::PageAllocator alloc, TableState tree, TxnId base)
    : allocator(std::move(alloc)),
      default_tree(std::move(tree)),
      base_id(base),
      write_id(base),
      source_(&source),
      loading_(pages, source) {}

// A latched status is reported before a fresh cancellation, so the first cause stays visible. A
// cancellation seen here is returned but not latched.
DbStatus WriteTxn::entry_check() const {
  switch (status) {
    case kStatusInterrupted: return fail(DbError::interrupted());
    case kStatusTxnIdExhausted: return fail(DbError::txn_id_exhausted());
    case kStatusFailed: return fail(DbError::transaction_failed());
    default: break;
  }
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  return {};
}

void latch_status(std::uint8_t& status, const DbError& e) noexcept {
  // The first error wins: after an interruption, a later page error leaves the status as
  // interrupted.
  if (status != kStatusHealthy) return;
  if (e.is(DbError::Kind::Interrupted)) {
    status = kStatusInterrupted;
  } else if (e.is(DbError::Kind::TxnIdExhausted)) {
    status = kStatusTxnIdExhausted;
  } else {
    status = kStatusFailed;
  }
}

DbError WriteTxn::latch(DbError e) {
  latch_status(status, e);
  return e;
}

// Unlike entry_check, this latches the cancellation, because the change has already been made and
// the caller is told that it failed.
DbStatus WriteTxn::finish_change() {
  if (core::cancelled(cancel.get())) {
    if (status == kStatusHealthy) status = kStatusInterrupted;
    return fail(DbError::interrupted());
  }
  return {};
}

DbStatus WriteTxn::page(PageId id) { return buffer::ensure_in_map(pages, *source_, id); }

// Loads each page on the route from root to leaf into the map, which is what catalog_lookup
// depends on. The saved page and doubling budget catch a cycle without a set of visited pages, by
// the same steps as BrentGuard.
DbResult<PageId> WriteTxn::find_leaf(PageId root, Bytes key) {
  PageId cur = root;
  PageId saved = root;
  std::uint64_t budget = 1;
  std::uint64_t steps = 0;
  for (;;) {
    if (auto e = page(cur); !e) return fail(e.error());
    const std::uint8_t* b = buffer::page_map_lookup(pages, cur);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(cur));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Leaf)) return cur;
    if (t != static_cast<std::uint16_t>(PageType::Branch)) return fail(DbError::invalid_page_type(t, cur));
    const PageId next = branch_node::child_at(b, branch_node::search_child(b, key));
    if (next == saved) return fail(DbError::database_corrupted());
    if (++steps == budget) {
      saved = next;
      budget = budget > (UINT64_MAX >> 1) ? UINT64_MAX : budget * 2;
      steps = 0;
    }
    cur = next;
  }
}

// Loads every branch and leaf of the tree into the map, but no overflow chains. A page reached
// twice is reported as corruption.
DbStatus WriteTxn::collect_tree_pages(PageId root) {
  std::vector<PageId> stack{root};
  std::unordered_set<PageId> visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) return fail(DbError::database_corrupted());
    if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
    if (auto e = page(id); !e) return fail(e.error());
    const std::uint8_t* b = buffer::page_map_lookup(pages, id);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(id));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      const std::size_t n = Page::cell_count(b);
      for (std::size_t i = 0; i < n; ++i) stack.push_back(branch_node::child_at(b, i));
      const PageId rc = Page::right_child(b);
      if (rc != core::kNoPage) stack.push_back(rc);
    } else if (t != static_cast<std::uint16_t>(PageType::Leaf)) {
      return fail(DbError::invalid_page_type(t, id));
    }
  }
  return {};
}

DbResult<bool> WriteTxn::delete_in_tree(TableState& st, Bytes key) {
  std::optional<PageId> head;
  bool found = false;
  bool fast = false;
  if (st.lookup_path) {
    const std::uint8_t* b = buffer::page_map_lookup(pages, st.lookup_leaf);
    // The cached leaf may have left the map or lost all its cells since the lookup. The test for
    // zero cells also protects the n - 1 below.
    if (b == nullptr || !Page::is_type(b, PageType::Leaf) || Page::cell_count(b) == 0) {
      st.lookup_path.reset();
      st.lookup_leaf = core::kNoPage;
    } else {
      const std::size_t n = Page::cell_count(b);
      // A key between the leaf's first and last keys can be in no other leaf. With keys 10 to 30,
      // key 20 is settled here even if it is absent, while 35 may belong to a neighbour and takes
      // the full descent.
      fast = page::compare_keys(key, leaf_node::key_at(b, 0)) >= 0 &&
             page::compare_keys(key, leaf_node::key_at(b, n - 1)) <= 0;
    }
  }

  if (fast) {
    const PageId leaf = st.lookup_leaf;
    const std::uint8_t* b = buffer::page_map_lookup(pages, leaf);
    const auto pos = leaf_node::search(b, key);
    if (pos.found) {
      auto run = [&]() -> DbStatus {
        auto e = leaf_node::read_cell(b, pos.index);
        if (!e) return fail(e.error());
        if (e->value_type == page::ValueType::Overflow) {
          auto ref = leaf_node::overflow_reference(e->value);
          if (!ref) return fail(ref.error());
          // Read before the cell is deleted, since the cell holds the reference to the chain.
          head = ref->first;
        }
        TreePath path = std::move(*st.lookup_path);
        st.lookup_path.reset();
        auto leaf2 = BTree::cow_page(pages, allocator, leaf, write_id);
        if (!leaf2) return fail(leaf2.error());
        auto body = buffer::page_make_mut(*pages.find(*leaf2));
        if (!body) return fail(body.error());
        if (auto d = leaf_node::delete_at(*body, pos.index); !d) return fail(d.error());
        bool emptied = false;
        // An empty path means that the leaf is the root, and an empty root leaf stays as the empty
        // tree. Parents need changing only if the copy got a new page id.
        if (Page::cell_count(*body) > 0 || path.empty()) {
          if (*leaf2 != leaf) {
            auto root = BTree::make_path_writable(pages, allocator, write_id, path, *leaf2);
            if (!root) return fail(root.error());
            st.root = *root;
          }
        } else {
          emptied = true;
          // A leaf that lost its last cell is freed and taken out of its parent, which may change
          // the root.
          allocator.freed.push_back(*leaf2);
          pages.erase(*leaf2);
          auto root = BTree::remove_from_branch(pages, allocator, write_id, path, path.size(), st.depth);
          if (!root) return fail(root.error());
          st.root = *root;
        }
        if (auto g = buffer::shrink_entry_count(st); !g) return fail(g.error());
        st.clear_paths();
        if (!emptied) {
          // The route still leads to this leaf, so the next delete nearby can use it. After an
          // emptied leaf it would lead to a removed page and is dropped.
          st.lookup_path = std::move(path);
          st.lookup_leaf = *leaf2;
        }
        return {};
      };
      if (auto r = run(); !r) return fail(latch(r.error()));
      found = true;
    }
  } else {
    // Kept per thread, so its storage can be reused from one delete to the next.
    thread_local TreePath scratch;
    auto leaf = BTree::locate_leaf_for_write(pages, *source_, st.root, key, scratch);
    if (!leaf) return fail(latch(leaf.error()));
    auto out = BTree::delete_key(st, pages, allocator, write_id, key, scratch, *leaf);
    if (!out) return fail(latch(out.error()));
    found = out->found;
    head = out->removed_overflow_head;
  }

  if (head) {
    if (auto f = free_overflow_chain(*head); !f) return fail(f.error());
  }
  if (found) ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return found;
}

// Puts the given checks ahead of those queued since: a, b put back while c is waiting gives a, b,
// c.
void WriteTxn::put_back_deferred_fk_checks(std::vector<DeferredFkCheckPtr> checks) {
  checks.reserve(checks.size() + deferred_fk_checks.size());
  for (auto& c : deferred_fk_checks) checks.push_back(std::move(c));
  deferred_fk_checks = std::move(checks);
}

DbResult<bool> WriteTxn::delete_key(std::string_view name, Bytes key) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  // A parent key confirmed earlier may be the one deleted now, and confirm_parent_key would
  // otherwise go on answering true from the cache.
  parent_keys.forget(name);
  if (auto e = ensure_table(name); !e) return fail(e.error());
  TableState* st = table(name);
  if (st == nullptr) return fail(page::internal_error("no entry found for key"));
  return delete_in_tree(*st, key);
}

DbResult<bool> confirm_parent_key(WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) {
  if (txn.parent_keys.holds(table, key)) {
    // The guards a read would apply still apply to an answer from the cache.
    if (auto e = txn.entry_check(); !e) return fail(std::move(e.error()));
    return true;
  }
  txn.parent_keys.count_tree_lookup();
  auto found = txn.get(table, key);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  // Only keys that were found are recorded. A missing key is looked up again each time, so one
  // inserted later is seen.
  txn.parent_keys.record(table, key);
  return true;
}

}  // namespace quorvel::txn
