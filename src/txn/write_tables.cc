// Named tables inside the write transaction: loading the catalog and tables,
// creating, dropping, clearing and renaming them, the hash-collision guard,
// and the whole-tree walks that load or free a tree.
#include <fmt/format.h>

#include <unordered_set>

#include "buffer/cursor.h"
#include "crypto/xxh64.h"
#include "io/file_header.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_ref.h"
#include "txn/catalog.h"
#include "txn/manager.h"
#include "txn/write_limits.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using buffer::BTree;
using core::fail;
using page::Page;
using page::PageType;
using page::ValueType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {

std::string_view as_view(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Brent's cycle test for one descent: keeps one saved page and a doubling budget.
struct BrentGuard {
  // The page that later steps are compared with; it moves forward each time budget steps have
  // passed.
  PageId saved;
  std::uint64_t budget = 1;
  std::uint64_t steps = 0;
  explicit BrentGuard(PageId root) : saved(root) {}
  // False when `next` closes a cycle.
  bool step(PageId next) {
    // Take a descent from root R through A, B and back to A. The first step saves A and raises the
    // budget to 2, the step to B only counts, and the next step meets the saved A and returns
    // false. A root that is its own child fails on the first step.
    if (next == saved) return false;
    if (++steps == budget) {
      saved = next;
      // Doubling stops at UINT64_MAX, because a wrapped budget could become 0 and spoil the
      // spacing of the saved pages.
      budget = budget > (UINT64_MAX >> 1) ? UINT64_MAX : budget * 2;
      steps = 0;
    }
    return true;
  }
};

}  // namespace

// Gives null for a table that is not loaded, even if the catalog has a record of it, so callers
// run ensure_table first. The pointer leads into tables and must not be used once that entry is
// erased.
TableState* WriteTxn::table(std::string_view name) {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

// Reads only pages that are already in the map and fetches none, so callers first run find_leaf
// with the same root and key to load the route. A missing key gives an empty result, but a
// tombstone comes back as a found cell, and the caller has to treat it as absent.
DbResult<std::optional<std::pair<ValueType, std::vector<std::uint8_t>>>> WriteTxn::catalog_lookup(PageId root,
                                                                                                   Bytes key) const {
  using Found = std::optional<std::pair<ValueType, std::vector<std::uint8_t>>>;
  PageId cur = root;
  for (;;) {
    const std::uint8_t* b = buffer::page_map_lookup(pages, cur);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(cur));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      cur = branch_node::child_at(b, branch_node::search_child(b, key));
      continue;
    }
    if (t != static_cast<std::uint16_t>(PageType::Leaf)) return fail(DbError::invalid_page_type(t, cur));
    const auto pos = leaf_node::search(b, key);
    if (!pos.found) return Found();
    auto e = leaf_node::read_cell(b, pos.index);
    if (!e) return fail(e.error());
    return Found(std::pair{e->value_type, std::vector<std::uint8_t>(e->value.begin(), e->value.end())});
  }
}

// Does nothing if the catalog is set. Depth and entry count are worked out from the pages
// themselves, and the state is assigned only after both walks succeed, so a failed load leaves
// catalog empty and a later call starts again.
DbStatus WriteTxn::load_catalog() {
  if (catalog) return {};
  const PageId r = committed ? committed->catalog_root : core::kNoPage;
  if (r == core::kNoPage) {
    auto id = allocator.allocate();
    if (!id) return fail(id.error());
    if (auto p = buffer::place_new_page(pages, *id, PageType::Leaf, write_id); !p) return fail(p.error());
    catalog = TableState::for_tree(*id, 1, 0);
    // The committed state names no catalog root yet, so the new empty leaf is marked as something
    // to write.
    catalog_dirty = true;
    return {};
  }
  if (auto l = find_leaf(r, Bytes()); !l) return fail(l.error());

  // Depth along the leftmost route.
  std::uint16_t depth = 1;
  BrentGuard guard(r);
  for (PageId cur = r;;) {
    if (auto e = entry_check(); !e) return e;
    if (auto e = page(cur); !e) return e;
    const std::uint8_t* b = buffer::page_map_lookup(pages, cur);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(cur));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Leaf)) break;
    if (t != static_cast<std::uint16_t>(PageType::Branch)) return fail(DbError::invalid_page_type(t, cur));
    // Tested before the increment, so the 16-bit depth cannot wrap to 0. A lone leaf gives depth
    // 1, and a branch directly above leaves gives 2.
    if (depth == UINT16_MAX) return fail(DbError::database_corrupted());
    ++depth;
    const PageId next = branch_node::child_at(b, 0);
    if (!guard.step(next)) return fail(DbError::database_corrupted());
    cur = next;
  }

  // Entry count over every leaf.
  std::uint64_t count = 0;
  std::vector<PageId> stack{r};
  std::unordered_set<PageId> visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    // A page in a tree has one parent, so a second visit means a shared page or a cycle. Going on
    // would count its cells twice or never end.
    if (!visited.insert(id).second) return fail(DbError::database_corrupted());
    if (auto e = entry_check(); !e) return e;
    if (auto e = page(id); !e) return e;
    const std::uint8_t* b = buffer::page_map_lookup(pages, id);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(id));
    const std::uint16_t t = Page::page_type(b);
    if (t == static_cast<std::uint16_t>(PageType::Leaf)) {
      // Counts cells without looking at their value type, so tombstones are included.
      count += Page::cell_count(b);
    } else if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      const std::size_t n = Page::cell_count(b);
      for (std::size_t i = 0; i < n; ++i) stack.push_back(branch_node::child_at(b, i));
      // The last child is kept apart from the cells: a branch with 3 cells can lead to 4 children,
      // and the loop above finds only 3 of them.
      const PageId rc = Page::right_child(b);
      if (rc != core::kNoPage) stack.push_back(rc);
    } else {
      return fail(DbError::invalid_page_type(t, id));
    }
  }
  if (auto e = entry_check(); !e) return e;
  catalog = TableState::for_tree(r, depth, count);
  return {};
}

// Makes sure that table(name) finds a state afterwards. The catalog record gives the first root,
// depth and count, and a matching entry in the committed slot overrides them. A table already in
// tables is left alone, which keeps the changes this transaction has made to it.
DbStatus WriteTxn::ensure_table(std::string_view name) {
  if (auto e = entry_check(); !e) return e;
  if (tables.contains(name)) return {};
  if (auto e = load_catalog(); !e) return e;
  if (!catalog) return fail(page::internal_error("catalog is loaded"));
  const PageId croot = catalog->root;
  const Bytes key = page::as_bytes(name);
  if (auto l = find_leaf(croot, key); !l) return fail(l.error());
  auto found = catalog_lookup(croot, key);
  if (!found) return fail(found.error());
  // A tombstone marks a deleted record, so it counts as no table at all.
  if (!*found || (*found)->first == ValueType::Tombstone) return fail(DbError::table_not_found(lossy_name(name)));
  if ((*found)->first != ValueType::Inline) return fail(DbError::database_corrupted());
  const auto d = decode_descriptor((*found)->second);
  if (!d) return fail(DbError::database_corrupted());
  PageId root = d->root;
  std::uint16_t depth = d->depth;
  std::uint64_t count = d->entry_count;
  bool root_from_slot = false;

  if (manager) {
    if (auto c = manager->check_named_table_collision(name, cancel.get()); !c) return c;
  }
  if (committed) {
    const std::span<const io::NamedTableEntry> inline_entries(committed->named_tables);
    if (auto live = io::CommitSlot::find_named_table(inline_entries, name)) {
      root = live->first;
      depth = live->second;
      root_from_slot = true;
    }
    // The count is looked up separately from the root, so one can come from the slot while the
    // other stays as the catalog record gave it.
    if (auto n = io::named_table_entry_count_by_hash(inline_entries, name)) count = *n;
  }
  // The digest in the record belongs to the record's root, so it is checked only when that root is
  // the one in use. A root taken from the slot may be a different page.
  if (manager && committed && !root_from_slot && committed->merkle_scheme == io::MerkleScheme::Scheme2) {
    if (auto r = manager->check_table_root(root, d->root_digest); !r) return r;
  }
  std::string key_name(name);
  // Keeps root and depth as they were at load time, apart from the state in tables, whose root
  // moves as pages are copied for writing.
  loaded_roots[key_name] = {root, depth};
  tables.insert_or_assign(std::move(key_name), TableState::for_tree(root, depth, count));
  return entry_check();
}

// The new table lives only in tables at first: no catalog record is written here, and
// catalog_dirty notes that the catalog is out of date. The name checks come before the allocation,
// so a taken or colliding name uses up no page.
DbStatus WriteTxn::create_table(std::string_view name) {
  if (auto e = entry_check(); !e) return e;
  side_map.clear();
  parent_keys.clear();
  if (auto e = load_catalog(); !e) return e;
  if (tables.contains(name)) return fail(DbError::table_already_exists(lossy_name(name)));
  const PageId croot = catalog->root;
  const Bytes key = page::as_bytes(name);
  if (auto l = find_leaf(croot, key); !l) return fail(l.error());
  auto found = catalog_lookup(croot, key);
  if (!found) return fail(found.error());
  if (*found && (*found)->first != ValueType::Tombstone) return fail(DbError::table_already_exists(lossy_name(name)));
  if (auto c = check_name_collision(name, std::nullopt); !c) return c;
  auto id = allocator.allocate();
  if (!id) return fail(id.error());
  // A page id has been taken by now, so a failure latches the transaction, unlike the checks
  // above.
  if (auto p = buffer::place_new_page(pages, *id, PageType::Leaf, write_id); !p) return fail(latch(p.error()));
  tables.insert_or_assign(std::string(name), TableState::for_tree(*id, 1, 0));
  catalog_dirty = true;
  ++mutation_count;
  return finish_change();
}

// Everything that can fail by reading runs before the first change: the table and catalog are
// loaded, then the catalog route, then the whole tree. After free_tree succeeds, the state and the
// catalog record must both go, or a name would still lead to freed pages.
DbStatus WriteTxn::drop_table(std::string_view name) {
  if (auto e = entry_check(); !e) return e;
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  if (auto e = ensure_table(name); !e) return e;
  // ensure_table returns early for a table that is already loaded, so the catalog is loaded
  // explicitly before it is used below.
  if (auto e = load_catalog(); !e) return e;
  TableState* st = table(name);
  if (st == nullptr) return fail(no_entry());
  const PageId root = st->root;
  const Bytes key = page::as_bytes(name);
  if (auto l = find_leaf(catalog->root, key); !l) return fail(l.error());
  // Not latched, because free_tree adds nothing to the freed list when it fails, and the table is
  // still whole.
  if (auto f = free_tree(root); !f) return f;
  tables.erase(std::string(name));
  // The tree is already on the freed list, so a failure here can no longer be undone and has to
  // latch.
  if (auto d = BTree::delete_in_state(*catalog, pages, allocator, write_id, key); !d) return fail(latch(d.error()));
  catalog_dirty = true;
  ++mutation_count;
  return finish_change();
}

// Swaps the whole tree for one empty leaf instead of deleting key by key, and returns the entry
// count from before the swap.
DbResult<std::uint64_t> WriteTxn::clear_table(std::string_view name) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  if (auto e = ensure_table(name); !e) return fail(e.error());
  TableState* st = table(name);
  if (st == nullptr) return fail(no_entry());
  const std::uint64_t had = st->entry_count;
  if (auto f = free_tree(st->root); !f) return fail(f.error());
  auto id = allocator.allocate();
  // The old pages are on the freed list while the state still points to them, so a failure from
  // here on latches the transaction.
  if (!id) return fail(latch(id.error()));
  if (auto p = buffer::place_new_page(pages, *id, PageType::Leaf, write_id); !p) return fail(latch(p.error()));
  // The table still exists, so its state is replaced in place.
  *st = TableState::for_tree(*id, 1, 0);
  ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return had;
}

// Moves the state and leaves the tree's pages where they are; only the key in tables and the
// catalog record change. Renaming a table to its own name fails as already existing, since
// ensure_table has just made sure that the name is in tables.
DbStatus WriteTxn::rename_table(std::string_view old_name, std::string_view new_name) {
  if (auto e = entry_check(); !e) return e;
  side_map.clear();
  parent_keys.clear();
  if (auto e = ensure_table(old_name); !e) return e;
  if (tables.contains(new_name)) return fail(DbError::table_already_exists(lossy_name(new_name)));
  if (auto e = load_catalog(); !e) return e;
  const Bytes new_key = page::as_bytes(new_name);
  if (auto l = find_leaf(catalog->root, new_key); !l) return fail(l.error());
  auto found = catalog_lookup(catalog->root, new_key);
  if (!found) return fail(found.error());
  if (*found && (*found)->first != ValueType::Tombstone) {
    return fail(DbError::table_already_exists(lossy_name(new_name)));
  }
  // The old name is left out because it is about to disappear, so a new name with the same hash as
  // the old one is no collision.
  if (auto c = check_name_collision(new_name, old_name); !c) return c;
  const Bytes old_key = page::as_bytes(old_name);
  // Loads the route to the old record while nothing has changed yet, so an unreadable page stops
  // the rename without latching.
  if (auto l = find_leaf(catalog->root, old_key); !l) return fail(l.error());
  // Taking the node out of the map lets its key change while the TableState stays in the same
  // node, without a copy.
  auto node = tables.extract(std::string(old_name));
  if (node.empty()) return fail(no_entry());
  node.key() = std::string(new_name);
  tables.insert(std::move(node));
  // The catalog holds no record under the new name. What the transaction
  // loaded under it before (this very tree, renamed away and back, or a
  // table since dropped) must not let the commit take the tree for one
  // whose record is in place: it would skip writing the record.
  if (auto it = loaded_roots.find(new_name); it != loaded_roots.end()) it->second = {core::kNoPage, 0};
  if (auto d = BTree::delete_in_state(*catalog, pages, allocator, write_id, old_key); !d) {
    return fail(latch(d.error()));
  }
  catalog_dirty = true;
  ++mutation_count;
  return finish_change();
}

// Answers from the loaded state and does not walk the tree.
DbResult<std::uint64_t> WriteTxn::table_entry_count(std::string_view name) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = ensure_table(name); !e) return fail(e.error());
  if (auto e = entry_check(); !e) return fail(e.error());
  const TableState* st = table(name);
  if (st == nullptr) return fail(no_entry());
  return st->entry_count;
}

// Pairs the table's root page id with the transaction id stored in that page. A missing table
// gives an empty result instead of an error; other failures are passed on.
DbResult<std::optional<std::pair<PageId, TxnId>>> WriteTxn::table_version(std::string_view name) {
  using Version = std::optional<std::pair<PageId, TxnId>>;
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = ensure_table(name); !e) {
    if (e.error().is(DbError::Kind::TableNotFound)) return Version();
    return fail(e.error());
  }
  const TableState* st = table(name);
  if (st == nullptr) return fail(page::internal_error("ensure_table installed the requested tree"));
  const PageId root = st->root;
  // ensure_table records the root's id without loading the page, so it is brought into the map
  // before its header is read.
  if (auto p = page(root); !p) return fail(p.error());
  if (auto e = entry_check(); !e) return fail(e.error());
  const std::uint8_t* b = buffer::page_map_lookup(pages, root);
  if (b == nullptr) return fail(DbError::page_out_of_bounds(root));
  return Version(std::pair{root, Page::txn_id(b)});
}

// Compares the name's hash with those of the loaded tables and then of the live catalog records.
// Both passes are needed: a table created or renamed in this transaction may have no record yet,
// and a table that was never touched is found only in the catalog. It reads the entire catalog, so
// its cost grows with the number of tables.
DbStatus WriteTxn::check_name_collision(std::string_view name, std::optional<std::string_view> excluded) {
  const std::uint32_t h = crypto::table_name_hash(name);
  auto skipped = [&](std::string_view other) { return other == name || (excluded && other == *excluded); };
  for (const auto& [other, st] : tables) {
    if (auto e = entry_check(); !e) return e;
    if (skipped(other)) continue;
    if (crypto::table_name_hash(other) == h) {
      return fail(DbError::named_table_hash_collision(h, lossy_name(name), lossy_name(other)));
    }
  }
  if (auto e = load_catalog(); !e) return e;
  // The cursor works on the page map, so all catalog pages are loaded before it starts.
  if (auto e = collect_tree_pages(catalog->root); !e) return e;
  buffer::MapPageSource source(pages);
  auto cur = buffer::Cursor::seek_first(pages, catalog->root);
  if (!cur) return fail(cur.error());
  while (cur->valid) {
    if (auto e = entry_check(); !e) return e;
    auto cell = cur->entry(source);
    if (!cell) return fail(cell.error());
    if (cell->value_type != ValueType::Tombstone) {
      const std::string_view other = as_view(cell->key);
      if (!skipped(other) && crypto::table_name_hash(other) == h) {
        return fail(DbError::named_table_hash_collision(h, lossy_name(name), lossy_name(other)));
      }
    }
    if (auto n = cur->next_entry(source); !n) return fail(n.error());
  }
  return entry_check();
}

// Gathers the pages of a tree and of its overflow chains, and adds them to the freed list only
// when the whole walk has succeeded. For a leaf root 7 whose one overflow value runs through pages
// 20 and 21, the list grows by 7, 20 and 21. Callers rely on a failure leaving the list untouched.
DbStatus WriteTxn::free_tree(PageId root) {
  std::vector<PageId> tree_list;
  std::vector<PageId> heads;
  std::unordered_set<PageId> tree_set;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (auto e = entry_check(); !e) return e;
    if (!tree_set.insert(id).second) return fail(DbError::database_corrupted());
    tree_list.push_back(id);
    if (auto e = page(id); !e) return e;
    const std::uint8_t* b = buffer::page_map_lookup(pages, id);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(id));
    const std::uint16_t t = Page::page_type(b);
    const std::size_t n = Page::cell_count(b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      for (std::size_t i = 0; i < n; ++i) stack.push_back(branch_node::child_at(b, i));
      const PageId rc = Page::right_child(b);
      if (rc != core::kNoPage) stack.push_back(rc);
    } else if (t == static_cast<std::uint16_t>(PageType::Leaf)) {
      for (std::size_t i = 0; i < n; ++i) {
        auto cell = leaf_node::read_cell(b, i);
        if (!cell) return fail(cell.error());
        if (cell->value_type != ValueType::Overflow) continue;
        auto ref = leaf_node::overflow_reference(cell->value);
        if (!ref) return fail(ref.error());
        // Only the head is noted here. The chains are followed after the tree walk, when tree_set
        // is complete and can show whether a chain runs into a tree page.
        heads.push_back(ref->first);
      }
    } else {
      return fail(DbError::invalid_page_type(t, id));
    }
  }

  std::vector<PageId> chain_pages;
  std::unordered_set<PageId> chain_set;
  std::vector<PageId> chain;
  std::unordered_set<PageId> seen;
  for (PageId head : heads) {
    if (auto e = entry_check(); !e) return e;
    chain.clear();
    seen.clear();
    for (PageId b = head; b != 0;) {
      if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
      // seen covers one chain and stops a loop inside it, while chain_set below covers all chains
      // together.
      if (!seen.insert(b).second) {
        return fail(DbError::corrupt_overflow_chain(
            fmt::format("cycle or duplicate reference to page {}", core::page_id_text(b))));
      }
      chain.push_back(b);
      page::PageRef held;
      auto read = chain_page_body(pages, *source_, b, held);
      if (!read) return std::unexpected(std::move(read.error()));
      const std::uint8_t* body = *read;
      const std::uint16_t t = Page::page_type(body);
      if (t != static_cast<std::uint16_t>(PageType::Overflow)) return fail(DbError::invalid_page_type(t, b));
      b = Page::right_child(body);
    }
    for (PageId id : chain) {
      // If the chains from heads 20 and 30 both lead to page 31, the second one fails here.
      // Without this test page 31 would be put on the freed list twice and could be handed out for
      // two uses.
      if (tree_set.contains(id) || !chain_set.insert(id).second) {
        return fail(DbError::corrupt_overflow_chain(
            fmt::format("page {} is referenced more than once", core::page_id_text(id))));
      }
      chain_pages.push_back(id);
    }
  }

  // One last cancellation check, then every id at once: a cancellation never
  // leaves part of a live tree on the freed list.
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  allocator.freed.insert(allocator.freed.end(), tree_list.begin(), tree_list.end());
  allocator.freed.insert(allocator.freed.end(), chain_pages.begin(), chain_pages.end());
  return {};
}

}  // namespace quorvel::txn
