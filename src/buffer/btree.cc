/*
 * Searches and edits a B-tree whose pages live in a map, copying a page to a new id before a
 * transaction first changes it. A descent yields a leaf and the path of branches and slots above
 * it; an edit changes the leaf, then walks that path upwards, because each copied page has a new
 * id its parent must store. A leaf that overflows splits and passes a separator up, while one that
 * becomes empty is unlinked from its parent. The resulting root goes into TableState, which also
 * caches routes for appends and lookups; these must be dropped or remapped when page ids or slots
 * change.
 */
#include "buffer/btree.h"

#include <algorithm>
#include <limits>

#include "page/branch_node.h"
#include "page/overflow_ref.h"

namespace quorvel::buffer {

using core::DbError;
using core::fail;
using page::internal_error;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {

DbError missing_page() { return internal_error("page reached by the descent is missing from the page map"); }

// Body of a page the caller has reached or created, for writing.
DbResult<std::uint8_t*> writable(PageMap& pages, PageId id) {
  PageRef* r = pages.find(id);
  if (r == nullptr) return fail(missing_page());
  return page_make_mut(*r);
}

const std::uint8_t* body_of(const PageMap& pages, PageId id) noexcept { return page_map_lookup(pages, id); }

DbResult<PageId> overflow_head(Bytes value) {
  auto ref = page::leaf_node::overflow_reference(value);
  if (!ref) return fail(ref.error());
  return ref->first;
}

// Chooses the split index: mid when acceptable, else the first acceptable
// index at or above mid, else the largest acceptable one below it, else 1.
template <class Acceptable>
std::size_t choose_split(std::size_t mid, std::size_t first, std::size_t last, Acceptable ok) {
  // With mid 3 and acceptable indexes 1, 2 and 5, the loop returns 5; with 1 and 2 alone it falls
  // back to 2. The final 1 is returned when nothing was acceptable, so it carries no promise of a
  // fit and callers still check what rebuild_cells reports.
  if (ok(mid)) return mid;
  std::size_t below = 0;
  bool have_below = false;
  for (std::size_t k = first; k <= last && last >= first; ++k) {
    if (!ok(k)) continue;
    if (k >= mid) return k;
    below = k;
    have_below = true;
  }
  return have_below ? below : 1;
}

// Cells collected during a split: bytes in one scratch buffer.
struct CellRun {
  // An offset, not a pointer, so that a run stays good when the scratch buffer grows and moves.
  // The runs become spans after the last cell has been added.
  std::uint32_t start;
  std::uint32_t len;
};

}  // namespace

// An entry with other holders is swapped for a private copy, so a write here does not show in
// their page; a unique entry is written in place. The swap happens after the copy has succeeded,
// which leaves the entry as it was when memory runs out.
DbResult<std::uint8_t*> page_make_mut(PageRef& entry) {
  if (!entry) return fail(missing_page());
  if (!entry.unique()) {
    PageRef copy = PageRef::copy_of(entry.body());
    if (!copy) return fail(page::out_of_memory_error());
    entry = std::move(copy);
  }
  return entry.mutable_body();
}

// Replaces whatever entry the map has under id. The body is copied without restamping, so its
// stored page id and transaction id stay those of the source; cow_page is the function that
// rewrites both.
DbStatus stage_page_copy(PageMap& pages, PageId id, const std::uint8_t* body) {
  PageRef copy = PageRef::copy_of(body);
  if (!copy) return fail(page::out_of_memory_error());
  pages.insert_or_assign(id, std::move(copy));
  return {};
}

DbStatus place_new_page(PageMap& pages, PageId id, PageType type, TxnId txn) {
  PageRef r = PageRef::allocate_zeroed();
  if (!r) return fail(page::out_of_memory_error());
  Page::new_page(r.mutable_body(), id, type, txn);
  pages.insert_or_assign(id, std::move(r));
  return {};
}

// ---------------------------------------------------------------------------
// Descents

DbResult<std::pair<TreePath, PageId>> BTree::find_leaf_path(PageId root, std::uint16_t depth, const PageMap& pages,
                                                            Bytes key) {
  // Holds the branches from the root down with the slot taken in each; the leaf is returned beside
  // it and is not an entry. A tree whose root is a leaf gives an empty path. The depth argument
  // just sizes the reservation: the page type ends the descent.
  TreePath path;
  path.reserve(depth);
  PageId cur = root;
  for (;;) {
    const std::uint8_t* b = body_of(pages, cur);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(cur));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Leaf)) return std::pair{std::move(path), cur};
    if (t != static_cast<std::uint16_t>(PageType::Branch)) return fail(DbError::invalid_page_type(t, cur));
    // A page met twice on the route is a cycle in a corrupted tree.
    if (path_contains(path, cur)) return fail(DbError::database_corrupted());
    const std::size_t slot = branch_node::search_child(b, key);
    path.push_back({cur, slot});
    cur = branch_node::child_at(b, slot);
  }
}

DbResult<PageId> BTree::locate_leaf_for_write(PageMap& pages, CommittedPageFetcher& source, PageId root, Bytes key,
                                              TreePath& path) {
  path.clear();
  PageId cur = root;
  for (;;) {
    // Must come before the body is looked up, since the page may not be in the map yet. This is
    // the difference from find_leaf_path, which fails on a page the map lacks. On an error, path
    // keeps the branches passed so far.
    if (auto e = ensure_in_map(pages, source, cur); !e) return fail(e.error());
    const std::uint8_t* b = body_of(pages, cur);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(cur));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Leaf)) return cur;
    if (t != static_cast<std::uint16_t>(PageType::Branch)) return fail(DbError::invalid_page_type(t, cur));
    if (path_contains(path, cur)) return fail(DbError::database_corrupted());
    const std::size_t slot = branch_node::search_child(b, key);
    path.push_back({cur, slot});
    cur = branch_node::child_at(b, slot);
  }
}

DbResult<std::optional<LeafLookup>> leaf_lookup_in_page(const PageMap& pages, PageId leaf, Bytes key,
                                                        std::optional<LookupHint> hint) {
  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  const std::size_t n = Page::cell_count(b);
  std::optional<std::size_t> at;
  // A usable hint saves most of the search: the key is compared with the hinted cell, then with
  // its neighbour on the proper side, and a range search covers just what lies beyond. With 10
  // cells and hint 4, a key above cells 4 and 5 is sought in 6 to 9, and one below cells 4 and 3
  // in 0 to 2. A key that falls between the two compared cells is absent without any search.
  if (hint && hint->leaf == leaf && hint->index < n && n >= 2) {
    const std::size_t w = hint->index;
    const int c = page::compare_keys(key, leaf_node::key_at(b, w));
    if (c == 0) {
      at = w;
    } else if (c < 0) {
      if (w > 0) {
        const int c1 = page::compare_keys(key, leaf_node::key_at(b, w - 1));
        if (c1 == 0) {
          at = w - 1;
        } else if (c1 < 0 && w - 1 > 0) {
          const auto r = leaf_node::search_range(b, key, 0, w - 1);
          if (r.found) at = r.index;
        }
      }
    } else if (w + 1 < n) {
      const int c1 = page::compare_keys(key, leaf_node::key_at(b, w + 1));
      if (c1 == 0) {
        at = w + 1;
      } else if (c1 > 0) {
        const auto r = leaf_node::search_range(b, key, w + 2, n);
        if (r.found) at = r.index;
      }
    }
  } else {
    const auto r = leaf_node::search(b, key);
    if (r.found) at = r.index;
  }
  if (!at) return std::optional<LeafLookup>();
  auto e = leaf_node::read_cell(b, *at);
  if (!e) return fail(e.error());
  return std::optional<LeafLookup>(LeafLookup{leaf, static_cast<std::uint16_t>(*at), e->value_type, e->value});
}

// ---------------------------------------------------------------------------
// Copy-on-write

DbResult<PageId> BTree::cow_page(PageMap& pages, PageAllocator& allocator, PageId id, TxnId txn) {
  const PageRef* r = pages.find(id);
  if (r == nullptr) return fail(DbError::page_out_of_bounds(id));
  // A page already stamped with this transaction is changed in place, so repeated edits cost one
  // copy and one new id per page.
  if (Page::txn_id(r->body()) == txn) return id;
  auto nid = allocator.allocate();
  if (!nid) return fail(nid.error());
  PageRef copy = PageRef::copy_of(r->body());
  if (!copy) return fail(page::out_of_memory_error());
  Page::set_page_id(copy.mutable_body(), *nid);
  Page::set_txn_id(copy.mutable_body(), txn);
  pages.insert_or_assign(*nid, std::move(copy));
  // The old id is recorded as freed, but its entry stays in the map. The caller must now link the
  // returned id into the parent, or the tree still leads to the old page.
  allocator.freed.push_back(id);
  return *nid;
}

// Returns the id of the page that now holds the link, and whether slot is the last one. A branch
// with n cells has n + 1 child slots, the last being the right child: with 3 cells, slots 0 to 3
// are valid and slot 3 yields true.
DbResult<std::pair<PageId, bool>> BTree::set_branch_child(PageMap& pages, PageAllocator& allocator, TxnId txn,
                                                          PageId parent, std::uint64_t slot, PageId child) {
  const std::uint8_t* b = body_of(pages, parent);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(parent));
  const std::size_t n = Page::cell_count(b);
  if (slot > n) return fail(internal_error("set_branch_child: slot beyond the child slots"));
  // Nothing to write when this transaction owns the parent and the link is already right, as on a
  // second insert into the same leaf.
  if (Page::txn_id(b) == txn && branch_node::child_at(b, slot) == child) return std::pair{parent, slot == n};
  auto p = cow_page(pages, allocator, parent, txn);
  if (!p) return fail(p.error());
  auto w = writable(pages, *p);
  if (!w) return fail(w.error());
  branch_node::set_child_at(*w, slot, child);
  return std::pair{*p, slot == n};
}

// Works from the deepest branch to the root, since copying a branch gives it an id that the next
// one up has to store. Slots stay the same and path is updated to the new page ids. With an empty
// path, child itself comes back as the root.
DbResult<PageId> BTree::make_path_writable(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                           PageId child) {
  for (std::size_t i = path.size(); i-- > 0;) {
    auto r = set_branch_child(pages, allocator, txn, path[i].page, path[i].slot, child);
    if (!r) return fail(r.error());
    path[i].page = r->first;
    child = r->first;
  }
  return child;
}

// ---------------------------------------------------------------------------
// Insert and split

namespace {

// Steps shared by the located inserts once the position is known: copy the
// leaf, write the cell, then either walk the path or split.
DbResult<void> write_at_position(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn, Bytes key,
                                 ValueType value_type, Bytes value, TreePath& path, PageId leaf, bool found,
                                 std::size_t index, bool counts_new) {
  const std::uint8_t* before = body_of(pages, leaf);
  if (before == nullptr) return fail(missing_page());
  // Read before the cell is written, because an index equal to the old count is what marks a key
  // placed after the last cell.
  const std::size_t count_before = Page::cell_count(before);
  auto leaf2 = BTree::cow_page(pages, allocator, leaf, txn);
  if (!leaf2) return fail(leaf2.error());
  auto body = writable(pages, *leaf2);
  if (!body) return fail(body.error());
  DbResult<bool> fitted = found ? leaf_node::replace_at(*body, index, key, value_type, value)
                                : leaf_node::insert_at_hint(*body, index, key, value_type, value);
  if (!fitted) return fail(fitted.error());

  if (*fitted) {
    std::vector<std::pair<PageId, PageId>> pairs;
    bool all_right = true;
    PageId child = *leaf2;
    for (std::size_t i = path.size(); i-- > 0;) {
      const PageId old = path[i].page;
      auto r = BTree::set_branch_child(pages, allocator, txn, old, path[i].slot, child);
      if (!r) return fail(r.error());
      // Old and new ids are collected for remap(), which needs them when cached routes survive
      // this insert.
      if (r->first != old) pairs.emplace_back(old, r->first);
      path[i].page = r->first;
      all_right = all_right && r->second;
      child = r->first;
    }
    state.root = child;
    // Each link on the way up used the last slot, so this is the rightmost leaf, and the route is
    // kept for try_append. An empty path also counts: a lone root leaf is the rightmost one.
    if (all_right) {
      state.lookup_path.reset();
      state.lookup_leaf = core::kNoPage;
      state.append_path = path;
      state.append_leaf = *leaf2;
    } else {
      if (*leaf2 != leaf) pairs.emplace_back(leaf, *leaf2);
      state.remap(pairs);
    }
  } else {
    // A split changes slots as well as page ids, so remapping ids would not repair the cached
    // routes.
    state.clear_paths();
    // True when the key goes after the last cell of the leaf and each ancestor was left through
    // its last slot, which makes it larger than the keys already in the tree. One slot further
    // left anywhere on the path turns it off.
    bool append = !found && index == count_before;
    for (std::size_t i = 0; append && i < path.size(); ++i) {
      const std::uint8_t* b = body_of(pages, path[i].page);
      if (b == nullptr) return fail(missing_page());
      append = path[i].slot == Page::cell_count(b);
    }
    auto split = BTree::split_leaf_and_insert(pages, allocator, txn, *leaf2, key, value_type, value, append);
    if (!split) return fail(split.error());
    auto root = BTree::insert_into_branch(pages, allocator, txn, path, *leaf2, split->separator, split->right,
                                          state.depth, append);
    if (!root) return fail(root.error());
    state.root = *root;
    // With append set, insert_into_branch has rewritten path to lead to the right half, so the
    // pair can be cached as it stands.
    if (append) {
      state.append_path = path;
      state.append_leaf = split->right;
    }
  }
  // Differs from !found: insert_or_get and insert_if_absent also count a write that lands on a
  // tombstone.
  if (counts_new) {
    if (auto g = grow_entry_count(state); !g) return fail(g.error());
  }
  return {};
}

}  // namespace

// Expects path and leaf from a descent for this same key. The hint is used when its cell holds
// exactly the key, otherwise the leaf is searched.
DbResult<InsertOutcome> BTree::insert_descend(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                              Bytes key, ValueType value_type, Bytes value, TreePath& path,
                                              PageId leaf, std::optional<LookupHint> hint) {
  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  const std::size_t n = Page::cell_count(b);
  page::LeafSearch pos{false, 0};
  if (hint && hint->leaf == leaf && hint->index < n && page::compare_keys(leaf_node::key_at(b, hint->index), key) == 0) {
    pos = {true, hint->index};
  } else {
    pos = leaf_node::search(b, key);
  }
  InsertOutcome out;
  out.inserted_new = !pos.found;
  if (pos.found) {
    auto e = leaf_node::read_cell(b, pos.index);
    if (!e) return fail(e.error());
    // The old overflow reference has to be read before the write below replaces its cell. Its
    // pages are not freed here; the head id is handed to the caller in the outcome.
    if (e->value_type == ValueType::Overflow) {
      auto h = overflow_head(e->value);
      if (!h) return fail(h.error());
      out.replaced_overflow_head = *h;
    }
  }
  if (auto w = write_at_position(state, pages, allocator, txn, key, value_type, value, path, leaf, pos.found,
                                 pos.index, !pos.found);
      !w) {
    return fail(w.error());
  }
  return out;
}

DbResult<SplitResult> BTree::split_leaf_and_insert(PageMap& pages, PageAllocator& allocator, TxnId txn, PageId leaf,
                                                   Bytes key, ValueType value_type, Bytes value, bool append) {
  // For an append the new cell goes alone into a fresh right leaf and the left leaf is not
  // touched. Ascending inserts thus leave full leaves behind them, where an even split would leave
  // each about half full. A cell that does not pass the size test takes the general route below.
  if (append && 9 + key.size() + value.size() <= page::kUsableSpace) {
    auto id = allocator.allocate();
    if (!id) return fail(id.error());
    if (auto p = place_new_page(pages, *id, PageType::Leaf, txn); !p) return fail(p.error());
    auto body = writable(pages, *id);
    if (!body) return fail(body.error());
    auto ok = leaf_node::insert_at(*body, 0, key, value_type, value);
    if (!ok) return fail(ok.error());
    if (!*ok) {
      return fail(internal_error(
          "assertion failed: leaf_node::insert_append_direct(&mut right_page, key, val_type, value)"));
    }
    // The separator is the first key of the right leaf, so a key equal to the separator belongs to
    // the right side. The general split keeps the same rule.
    return SplitResult{std::vector<std::uint8_t>(key.begin(), key.end()), *id};
  }

  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(missing_page());
  const std::size_t n0 = Page::cell_count(b);
  // Collect the cells, with the new cell merged in, into one scratch buffer.
  std::vector<std::uint8_t> scratch;
  scratch.reserve(page::kPageSize + 7 + key.size() + value.size());
  std::vector<CellRun> cells;
  cells.reserve(n0 + 1);
  const auto pos = leaf_node::search(b, key);
  auto add_new = [&] {
    const std::uint32_t start = static_cast<std::uint32_t>(scratch.size());
    auto enc = leaf_node::encode_cell(key, value_type, value);
    scratch.insert(scratch.end(), enc.begin(), enc.end());
    cells.push_back({start, static_cast<std::uint32_t>(enc.size())});
  };
  for (std::size_t i = 0; i < n0; ++i) {
    if (i == pos.index) {
      add_new();
      if (pos.found) continue;  // the new cell replaces the equal one
    }
    auto c = leaf_node::copy_cell(b, i);
    if (!c) return fail(c.error());
    const std::uint32_t start = static_cast<std::uint32_t>(scratch.size());
    scratch.insert(scratch.end(), c->begin(), c->end());
    cells.push_back({start, static_cast<std::uint32_t>(c->size())});
  }
  // The loop does not reach an index past the last cell, so a key larger than the others is added
  // here. This also covers an empty leaf.
  if (pos.index >= n0) add_new();

  const std::size_t n = cells.size();
  std::vector<std::size_t> prefix(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + cells[i].len;
  // An index is acceptable when both sides fit, counting 2 bytes per cell besides the cell itself.
  // For cells of 100, 200 and 50 bytes, prefix is 0, 100, 300, 350; k = 2 needs 4 + 300 = 304 on
  // the left and 2 + 50 = 52 on the right.
  auto ok = [&](std::size_t k) {
    return 2 * k + prefix[k] <= page::kUsableSpace && 2 * (n - k) + prefix[n] - prefix[k] <= page::kUsableSpace;
  };
  // The range 1 to n - 1 leaves at least one cell on each side. A single cell cannot be split, and
  // then k equals n and the check below fails.
  const std::size_t k = n >= 2 ? choose_split(n / 2, 1, n - 1, ok) : 1;
  if (k >= n) return fail(internal_error("rebuild_cells: cell data should fit"));

  // Cell k is the first on the right. Its key length is in the first two bytes and its key starts
  // at byte 6.
  const std::uint8_t* sep_cell = scratch.data() + cells[k].start;
  const std::size_t sep_len = page::load_u16(sep_cell);
  std::vector<std::uint8_t> separator(sep_cell + 6, sep_cell + 6 + sep_len);

  // The id is taken before the left leaf is rebuilt, so running out of ids leaves that leaf's
  // cells as they were.
  auto right = allocator.allocate();
  if (!right) return fail(right.error());

  std::vector<Bytes> spans;
  spans.reserve(n);
  // The spans point into scratch, not into the leaf, because rebuild_cells overwrites the page the
  // cells came from. Nothing may be added to scratch from here on.
  for (const CellRun& c : cells) spans.emplace_back(scratch.data() + c.start, c.len);

  auto lb = writable(pages, leaf);
  if (!lb) return fail(lb.error());
  if (auto r = Page::rebuild_cells(*lb, std::span<const Bytes>(spans.data(), k)); !r) return fail(r.error());
  if (auto p = place_new_page(pages, *right, PageType::Leaf, txn); !p) return fail(p.error());
  auto rb = writable(pages, *right);
  if (!rb) return fail(rb.error());
  if (auto r = Page::rebuild_cells(*rb, std::span<const Bytes>(spans.data() + k, n - k)); !r) return fail(r.error());
  return SplitResult{std::move(separator), *right};
}

DbResult<PageId> BTree::insert_into_branch(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                           PageId left, Bytes separator, PageId right, std::uint16_t& depth,
                                           bool append) {
  // While pending is set, (pl, pkey, pr) is a split that still needs a place in a parent. Each
  // level either absorbs it or splits in turn and passes up a new triple. Once it is absorbed, the
  // levels above just store the new id of their child.
  bool pending = true;
  PageId pl = left;
  PageId pr = right;
  std::vector<std::uint8_t> pkey(separator.begin(), separator.end());
  PageId child = core::kNoPage;

  for (std::size_t i = path.size(); i-- > 0;) {
    const std::uint64_t s = path[i].slot;
    auto b2 = cow_page(pages, allocator, path[i].page, txn);
    if (!b2) return fail(b2.error());
    auto body = writable(pages, *b2);
    if (!body) return fail(body.error());
    const std::size_t count = Page::cell_count(*body);
    if (s > count) return fail(internal_error("insert_into_branch: slot beyond the child slots"));
    if (!pending) {
      branch_node::set_child_at(*body, s, child);
      if (append) path[i] = {*b2, s};
      child = *b2;
      continue;
    }
    auto fits = branch_node::insert_separator(*body, s, pl, pkey, pr);
    if (!fits) return fail(fits.error());
    if (*fits) {
      pending = false;
      // The right half now sits one slot after the old child: a branch with 5 cells entered
      // through slot 5 has 6 cells afterwards, and slot 6 leads to the new page.
      if (append) path[i] = {*b2, s + 1};
      child = *b2;
      continue;
    }

    // Split the branch: collect (child, key) cells with the new separator.
    std::vector<std::uint8_t> scratch;
    scratch.reserve(page::kPageSize + 6 + pkey.size());
    std::vector<CellRun> cells;
    cells.reserve(count + 1);
    auto add_cell = [&](PageId c, Bytes k) {
      const std::uint32_t start = static_cast<std::uint32_t>(scratch.size());
      scratch.resize(scratch.size() + 6 + k.size());
      branch_node::write_cell(scratch.data() + start, c, k);
      cells.push_back({start, static_cast<std::uint32_t>(6 + k.size())});
    };
    // Saved now because the right child of this page is overwritten further down, and the new
    // right page needs the old value.
    PageId rightmost = Page::right_child(*body);
    for (std::size_t j = 0; j < count; ++j) {
      auto cell = branch_node::read_cell(*body, j);
      if (!cell) return fail(cell.error());
      // The child at slot s became two, so its cell becomes two: the left half with the new
      // separator, then the right half with the old key. If B in (A,10) (B,20) splits into B and D
      // at 15, the result is (A,10) (B,15) (D,20).
      if (j == s) {
        add_cell(pl, pkey);
        add_cell(pr, cell->key);
      } else {
        add_cell(cell->child, cell->key);
      }
    }
    // The right child has no cell of its own. When it splits, the left half gains a cell with the
    // separator and the right half becomes the new right child.
    if (s == count) {
      add_cell(pl, pkey);
      rightmost = pr;
    }
    const std::size_t m = cells.size();
    std::vector<std::size_t> prefix(m + 1, 0);
    for (std::size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + cells[j].len;
    // Unlike in a leaf split, cell k goes to neither side, since its key moves up; hence the right
    // side counts m - k - 1 cells. With m = 5 and k = 2, cells 0 and 1 stay, 3 and 4 move, and 2
    // is promoted.
    auto ok = [&](std::size_t k) {
      return 2 * k + prefix[k] <= page::kUsableSpace &&
             2 * (m - k - 1) + prefix[m] - prefix[k + 1] <= page::kUsableSpace;
    };
    const std::size_t k = m >= 3 ? choose_split(m / 2, 1, m - 2, ok) : 1;
    if (k + 1 > m) return fail(internal_error("rebuild_cells: cell data should fit"));
    const std::uint8_t* promoted = scratch.data() + cells[k].start;
    const PageId ck = page::load_u32(promoted);
    std::vector<std::uint8_t> pkey_next(promoted + 6, promoted + 6 + page::load_u16(promoted + 4));

    auto nid = allocator.allocate();
    if (!nid) return fail(nid.error());
    std::vector<Bytes> spans;
    spans.reserve(m);
    for (const CellRun& c : cells) spans.emplace_back(scratch.data() + c.start, c.len);
    if (auto r = Page::rebuild_cells(*body, std::span<const Bytes>(spans.data(), k)); !r) return fail(r.error());
    // The promoted cell's child holds keys between cell k - 1 and the promoted key, so it becomes
    // the last child of the left page. Without this its subtree would be lost.
    Page::set_right_child(*body, ck);
    if (auto p = place_new_page(pages, *nid, PageType::Branch, txn); !p) return fail(p.error());
    auto nb = writable(pages, *nid);
    if (!nb) return fail(nb.error());
    if (auto r = Page::rebuild_cells(*nb, std::span<const Bytes>(spans.data() + k + 1, m - k - 1)); !r) {
      return fail(r.error());
    }
    Page::set_right_child(*nb, rightmost);
    // In an append the new page went to the far right, and the slot equal to the cell count is its
    // right child.
    if (append) path[i] = {*nid, Page::cell_count(*nb)};
    pl = *b2;
    pkey = std::move(pkey_next);
    pr = *nid;
    child = *b2;
  }

  // An absorbed separator leaves child as the topmost page. With an empty path the loop does not
  // run, so pending is still set and a split root leaf gets its first branch above it.
  if (!pending) return child;
  // The root split (or the root leaf split): a new root one level up.
  if (depth == std::numeric_limits<std::uint16_t>::max()) return fail(DbError::database_corrupted());
  auto root = allocator.allocate();
  if (!root) return fail(root.error());
  if (auto p = place_new_page(pages, *root, PageType::Branch, txn); !p) return fail(p.error());
  auto rb = writable(pages, *root);
  if (!rb) return fail(rb.error());
  auto fits = branch_node::insert_separator(*rb, 0, pl, pkey, pr);
  if (!fits) return fail(fits.error());
  if (!*fits) return fail(internal_error("insert_separator: checked cell and slot space"));
  ++depth;
  // The new root has one cell, so slot 1 is its right child, the side the append went to. Without
  // append, path is left out of date and must not be used again.
  if (append) path.insert(path.begin(), TreePathEntry{*root, 1});
  return *root;
}

DbResult<std::optional<StoredValue>> BTree::insert_or_get(TableState& state, PageMap& pages,
                                                          PageAllocator& allocator, TxnId txn, Bytes key,
                                                          ValueType value_type, Bytes value, TreePath& path,
                                                          PageId leaf) {
  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  const auto pos = leaf_node::search(b, key);
  if (pos.found) {
    auto e = leaf_node::read_cell(b, pos.index);
    if (!e) return fail(e.error());
    // A tombstone counts as absent and is overwritten below. A live value is returned without
    // touching the page or the cached routes.
    if (e->value_type != ValueType::Tombstone) {
      return std::optional<StoredValue>(StoredValue{e->value_type, {e->value.begin(), e->value.end()}});
    }
  }
  if (auto w = write_at_position(state, pages, allocator, txn, key, value_type, value, path, leaf, pos.found,
                                 pos.index, true);
      !w) {
    return fail(w.error());
  }
  return std::optional<StoredValue>();
}

DbResult<bool> BTree::insert_if_absent(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                       Bytes key, ValueType value_type, Bytes value, TreePath& path, PageId leaf) {
  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  const auto pos = leaf_node::search(b, key);
  if (pos.found) {
    auto e = leaf_node::read_cell(b, pos.index);
    if (!e) return fail(e.error());
    // The same rule as in insert_or_get, but the caller learns just whether the write took place.
    if (e->value_type != ValueType::Tombstone) return false;
  }
  if (auto w = write_at_position(state, pages, allocator, txn, key, value_type, value, path, leaf, pos.found,
                                 pos.index, true);
      !w) {
    return fail(w.error());
  }
  return true;
}

DbResult<std::uint64_t> BTree::replace_sorted_batch(TableState& state, PageMap& pages, PageAllocator& allocator,
                                                    TxnId txn, std::span<const BatchEntry> entries,
                                                    std::vector<PageId>& replaced_heads,
                                                    std::vector<std::size_t>& absent_indices,
                                                    const core::CancelToken* cancel) {
  // Overwrites existing keys and adds none; indexes of entries without a match go to
  // absent_indices. Keys must ascend without repeats, because scan moves forward within a leaf:
  // after matching 20 in a leaf of 10, 20, 30, an entry for 10 would be reported absent. The pages
  // on the routes must already be in the map.
  if (entries.empty()) return std::uint64_t{0};
  state.clear_paths();
  TreePath path;
  PageId leaf = core::kNoPage;
  std::size_t scan = 0;
  bool descend_due = true;
  std::uint64_t replaced = 0;

  auto descend = [&](Bytes key) -> DbStatus {
    auto r = find_leaf_path(state.root, state.depth, pages, key);
    if (!r) return fail(r.error());
    path = std::move(r->first);
    auto l2 = cow_page(pages, allocator, r->second, txn);
    if (!l2) return fail(l2.error());
    // A leaf this transaction already owned keeps its id, so its parents need no change. Otherwise
    // the new root is stored at once, as the next descent starts from it.
    if (*l2 != r->second) {
      auto root = make_path_writable(pages, allocator, txn, path, *l2);
      if (!root) return fail(root.error());
      state.root = *root;
    }
    leaf = *l2;
    scan = 0;
    descend_due = false;
    return {};
  };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BatchEntry& e = entries[i];
    // Checked before each entry. Entries replaced so far stay replaced in the map; nothing is
    // rolled back here.
    if (core::cancelled(cancel)) return fail(DbError::interrupted());
    bool stay = !descend_due;
    if (stay) {
      const std::uint8_t* b = body_of(pages, leaf);
      if (b == nullptr) return fail(missing_page());
      const std::size_t n = Page::cell_count(b);
      // The leaf is kept while the key is not above its last key. A larger key may be in a later
      // leaf, which takes a new descent to find out.
      stay = n >= 1 && page::compare_keys(e.key, leaf_node::key_at(b, n - 1)) <= 0;
    }
    if (!stay) {
      if (auto d = descend(e.key); !d) return fail(d.error());
    }
    const std::uint8_t* b = body_of(pages, leaf);
    if (b == nullptr) return fail(missing_page());
    const std::size_t n = Page::cell_count(b);
    while (scan < n && page::compare_keys(leaf_node::key_at(b, scan), e.key) < 0) ++scan;
    if (scan == n || page::compare_keys(leaf_node::key_at(b, scan), e.key) != 0) {
      absent_indices.push_back(i);
      continue;
    }
    auto cell = leaf_node::read_cell(b, scan);
    if (!cell) return fail(cell.error());
    if (cell->value_type == ValueType::Overflow) {
      auto h = overflow_head(cell->value);
      if (!h) return fail(h.error());
      replaced_heads.push_back(*h);
    }
    const std::size_t at = scan;
    scan = at + 1;
    auto body = writable(pages, leaf);
    if (!body) return fail(body.error());
    auto fitted = leaf_node::replace_at(*body, at, e.key, e.value_type, e.value);
    if (!fitted) return fail(fitted.error());
    if (!*fitted) {
      // The new value did not fit, so the leaf splits with the new cell in place of the equal one.
      // The path does not follow the split, hence the fresh descent for the next entry.
      auto split = split_leaf_and_insert(pages, allocator, txn, leaf, e.key, e.value_type, e.value, false);
      if (!split) return fail(split.error());
      auto root = insert_into_branch(pages, allocator, txn, path, leaf, split->separator, split->right, state.depth,
                                     false);
      if (!root) return fail(root.error());
      state.root = *root;
      descend_due = true;
    }
    ++replaced;
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// Append path

bool BTree::can_append(const TableState& state, const PageMap& pages, Bytes key) noexcept {
  // Answers without changing anything; try_append repeats the test itself and also drops a route
  // whose leaf is gone.
  if (!state.append_path) return false;
  const std::uint8_t* b = body_of(pages, state.append_leaf);
  if (b == nullptr) return false;
  const std::size_t n = Page::cell_count(b);
  return n >= 1 && page::compare_keys(key, leaf_node::key_at(b, n - 1)) > 0;
}

DbResult<bool> BTree::try_append(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn, Bytes key,
                                 ValueType value_type, Bytes value) {
  if (!state.append_path) return false;
  const std::uint8_t* b = body_of(pages, state.append_leaf);
  if (b == nullptr || !Page::is_type(b, PageType::Leaf)) {
    state.append_path.reset();
    state.append_leaf = core::kNoPage;
    return false;
  }
  const std::size_t n = Page::cell_count(b);
  if (n == 0) return false;
  // The key must be strictly larger than the last one. With 50 as the last key, 60 goes on while
  // 50 returns false, leaving the route cached and the insert to the caller.
  if (page::compare_keys(key, leaf_node::key_at(b, n - 1)) <= 0) return false;

  // The route leaves the state before any page is changed, so an error further down cannot leave a
  // half-updated route in the cache.
  TreePath route = std::move(*state.append_path);
  const PageId leaf = state.append_leaf;
  state.append_path.reset();
  state.append_leaf = core::kNoPage;

  auto leaf2 = cow_page(pages, allocator, leaf, txn);
  if (!leaf2) return fail(leaf2.error());
  auto body = writable(pages, *leaf2);
  if (!body) return fail(body.error());
  auto fitted = leaf_node::insert_at(*body, n, key, value_type, value);
  if (!fitted) return fail(fitted.error());
  PageId new_leaf = *leaf2;
  if (*fitted) {
    // An unchanged id means the ancestors already lead to this leaf, and the walk up is skipped.
    if (*leaf2 != leaf) {
      auto root = make_path_writable(pages, allocator, txn, route, *leaf2);
      if (!root) return fail(root.error());
      state.root = *root;
    }
  } else {
    auto split = split_leaf_and_insert(pages, allocator, txn, *leaf2, key, value_type, value, true);
    if (!split) return fail(split.error());
    // Takes *leaf2 as the left half, so the parent also learns its new id if it was just copied;
    // no separate walk is needed.
    auto root = insert_into_branch(pages, allocator, txn, route, *leaf2, split->separator, split->right, state.depth,
                                   true);
    if (!root) return fail(root.error());
    state.root = *root;
    new_leaf = split->right;
  }
  if (auto g = grow_entry_count(state); !g) return fail(g.error());
  // Branches on the cached lookup route may have been copied to new ids above.
  state.lookup_path.reset();
  state.lookup_leaf = core::kNoPage;
  state.append_path = std::move(route);
  state.append_leaf = new_leaf;
  return true;
}

// ---------------------------------------------------------------------------
// Delete

DbResult<DeleteOutcome> BTree::delete_key(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                          Bytes key, TreePath& path, PageId leaf) {
  // Done even when the key turns out to be absent. It also ensures that no cached route leads to a
  // leaf removed below.
  state.clear_paths();
  const std::uint8_t* b = body_of(pages, leaf);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  const auto pos = leaf_node::search(b, key);
  if (!pos.found) return DeleteOutcome{};
  DeleteOutcome out;
  out.found = true;
  auto e = leaf_node::read_cell(b, pos.index);
  if (!e) return fail(e.error());
  if (e->value_type == ValueType::Overflow) {
    auto h = overflow_head(e->value);
    if (!h) return fail(h.error());
    out.removed_overflow_head = *h;
  }
  auto leaf2 = cow_page(pages, allocator, leaf, txn);
  if (!leaf2) return fail(leaf2.error());
  auto body = writable(pages, *leaf2);
  if (!body) return fail(body.error());
  if (auto d = leaf_node::delete_at(*body, pos.index); !d) return fail(d.error());

  // A leaf stays as long as it has a cell, and no merge with a neighbour is tried. A root leaf
  // stays even when empty, since there is no parent to unlink it from.
  if (Page::cell_count(*body) > 0 || path.empty()) {
    auto root = make_path_writable(pages, allocator, txn, path, *leaf2);
    if (!root) return fail(root.error());
    state.root = *root;
    if (auto s = shrink_entry_count(state); !s) return fail(s.error());
    state.lookup_path = path;
    state.lookup_leaf = *leaf2;
  } else {
    // If the leaf was copied just above, both its old and its new id end up in freed.
    allocator.freed.push_back(*leaf2);
    pages.erase(*leaf2);
    auto root = remove_from_branch(pages, allocator, txn, path, path.size(), state.depth);
    if (!root) return fail(root.error());
    state.root = *root;
    if (auto s = shrink_entry_count(state); !s) return fail(s.error());
  }
  return out;
}

DbResult<PageId> BTree::remove_from_branch(PageMap& pages, PageAllocator& allocator, TxnId txn, TreePath& path,
                                           std::size_t n, std::uint16_t& depth) {
  // n is the number of leading path entries in use, and entry n - 1 is the branch that loses the
  // child at its slot.
  if (n == 0 || n > path.size()) return fail(internal_error("remove_from_branch: path shorter than its length"));
  const std::uint64_t s = path[n - 1].slot;
  auto b2 = cow_page(pages, allocator, path[n - 1].page, txn);
  if (!b2) return fail(b2.error());
  auto body = writable(pages, *b2);
  if (!body) return fail(body.error());
  path[n - 1].page = *b2;
  const std::size_t count = Page::cell_count(*body);
  // Dropping cell s removes the child and its separator, and the next child takes over the range.
  // From (A,10) (B,20) with right child C, removing slot 1 leaves (A,10) and C.
  if (s < count) {
    if (auto d = branch_node::delete_cell_at(*body, s); !d) return fail(d.error());
  } else if (s == count) {
    if (count == 0) return fail(internal_error("cannot remove right_child from branch with 0 cells"));
    // The last cell's child moves into the right child before that cell is deleted. In the same
    // example, removing slot 2 leaves (A,10) with B as right child.
    Page::set_right_child(*body, branch_node::child_at(*body, count - 1));
    if (auto d = branch_node::delete_cell_at(*body, count - 1); !d) return fail(d.error());
  } else {
    return fail(internal_error("remove_from_branch: slot beyond the child slots"));
  }

  PageId child = *b2;
  if (Page::cell_count(*body) == 0) {
    // A branch left with one child gives way to it.
    child = Page::right_child(*body);
    // The remaining child was read first, because erasing the entry gives up the body. Below the
    // root this makes one subtree shallower than its siblings, which the descents tolerate because
    // they stop at a leaf page and not at a given depth.
    allocator.freed.push_back(*b2);
    pages.erase(*b2);
    if (n == 1) {
      // The root itself gave way, so the tree loses a level; the depth does not go below 1.
      depth = depth > 1 ? static_cast<std::uint16_t>(depth - 1) : 1;
      return child;
    }
  }
  // Starts one above the branch just handled: with n = 3 it visits entries 1 and 0.
  for (std::size_t i = n - 1; i-- > 0;) {
    auto r = set_branch_child(pages, allocator, txn, path[i].page, path[i].slot, child);
    if (!r) return fail(r.error());
    path[i].page = r->first;
    child = r->first;
  }
  return child;
}

DbResult<bool> BTree::delete_in_state(TableState& state, PageMap& pages, PageAllocator& allocator, TxnId txn,
                                      Bytes key) {
  auto r = find_leaf_path(state.root, state.depth, pages, key);
  if (!r) return fail(r.error());
  auto d = delete_key(state, pages, allocator, txn, key, r->first, r->second);
  if (!d) return fail(d.error());
  return d->found;
}

DbStatus grow_entry_count(TableState& state) {
  // A wrap to 0 would hide the error, so a full count is reported as corruption.
  if (state.entry_count == std::numeric_limits<std::uint64_t>::max()) return fail(DbError::database_corrupted());
  ++state.entry_count;
  return {};
}

DbStatus shrink_entry_count(TableState& state) {
  // A key was just deleted while the count says there are none, so count and tree disagree.
  if (state.entry_count == 0) return fail(DbError::database_corrupted());
  --state.entry_count;
  return {};
}

}  // namespace quorvel::buffer
