#pragma once
// Small in-memory setting for tree tests: a committed page store standing in
// for the transaction manager, and a write transaction over it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/btree.h"
#include "buffer/cursor.h"
#include "buffer/page_map.h"
#include "page/leaf_node.h"
#include "txn/write_txn.h"

namespace quorvel::storage_test {

using buffer::PageMap;
using core::PageId;
using page::Bytes;
using page::PageRef;

inline Bytes B(const std::string& s) { return page::as_bytes(s); }
inline std::string S(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Committed pages by id; fetches count so tests can see loads.
struct MemStore final : buffer::CommittedPageFetcher {
  PageMap committed;
  std::uint32_t high_water_mark = 0;
  int fetches = 0;
  core::DbResult<PageRef> fetch_committed_page(PageId id) override {
    ++fetches;
    if (id >= high_water_mark) return core::fail(core::DbError::page_out_of_bounds(id));
    const PageRef* r = committed.find(id);
    if (r == nullptr) return core::fail(core::DbError::page_out_of_bounds(id));
    return *r;
  }
};

// A write transaction over the store's committed tree (a fresh empty leaf when
// the store is empty). `commit()` moves the written pages into the store and
// starts the next transaction, so later changes copy committed pages.
struct TreeFixture {
  MemStore store;
  std::unique_ptr<txn::WriteTxn> txn;
  core::TxnId next_id = 1;

  TreeFixture() {
    txn = std::make_unique<txn::WriteTxn>(store, buffer::PageAllocator(), txn::TableState(), next_id++);
    auto id = txn->allocator.allocate();
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(buffer::place_new_page(txn->pages, *id, page::PageType::Leaf, txn->write_id).has_value());
    txn->default_tree = txn::TableState::for_tree(*id, 1, 0);
  }

  txn::TableState& tree() { return txn->default_tree; }

  void commit() {
    txn->pages.for_each([&](PageId id, const PageRef& r) {
      if (page::Page::txn_id(r.body()) == txn->write_id) store.committed.insert_or_assign(id, r);
    });
    store.high_water_mark = txn->allocator.high_water_mark;
    txn::TableState t = txn::TableState::for_tree(tree().root, tree().depth, tree().entry_count);
    txn = std::make_unique<txn::WriteTxn>(store, buffer::PageAllocator(buffer::FreeList(), store.high_water_mark),
                                          t, next_id++);
  }

  // Insert or replace through the append path, then a located insert.
  buffer::InsertOutcome put(const std::string& k, const std::string& v,
                            page::ValueType t = page::ValueType::Inline) {
    auto& st = tree();
    auto a = buffer::BTree::try_append(st, txn->pages, txn->allocator, txn->write_id, B(k), t, B(v));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text());
    if (a && *a) return {true, {}};
    buffer::TreePath path;
    auto leaf = buffer::BTree::locate_leaf_for_write(txn->pages, store, st.root, B(k), path);
    EXPECT_TRUE(leaf.has_value()) << (leaf ? "" : leaf.error().text());
    auto r = buffer::BTree::insert_descend(st, txn->pages, txn->allocator, txn->write_id, B(k), t, B(v), path, *leaf,
                                           std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : buffer::InsertOutcome{};
  }

  bool del(const std::string& k) {
    auto r = txn->delete_in_tree(tree(), B(k));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r && *r;
  }

  // Every entry in key order through a cursor over the loading source.
  std::vector<std::pair<std::string, std::string>> scan() {
    std::vector<std::pair<std::string, std::string>> out;
    auto& src = txn->loading_source();
    auto c = buffer::Cursor::seek(src, tree().root, Bytes());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (!c) return out;
    while (c->valid) {
      auto e = c->entry(src);
      EXPECT_TRUE(e.has_value());
      if (!e) break;
      out.emplace_back(S(e->key), S(e->value));
      auto n = c->next_entry(src);
      EXPECT_TRUE(n.has_value());
      if (!n) break;
    }
    return out;
  }

  // The body of a page of the current tree.
  const std::uint8_t* body(PageId id) {
    EXPECT_TRUE(txn->page(id).has_value());
    return buffer::page_map_lookup(txn->pages, id);
  }
};

}  // namespace quorvel::storage_test
