// Pending-free lists, Merkle digests, crash safety of the commit sequence and
// compaction into a fresh file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "crypto/page_cipher.h"
#include "crypto/xxh64.h"
#include "io/file_header.h"
#include "page/branch_node.h"
#include "page/digest.h"
#include "page/overflow.h"
#include "txn/integrity.h"
#include "txn/merkle.h"
#include "txn/pending_free/committed.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using io::CommitSlot;
using page::Page;
using txn::SyncMode;

std::string key(int i) { return fmt::format("key{:06d}", i); }

// Every page reachable from the default tree of the snapshot.
std::set<PageId> tree_pages(txn::ReadTxn& r, PageId root) {
  std::set<PageId> out;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    out.insert(id);
    auto pg = r.page(id);
    EXPECT_TRUE(pg.has_value());
    if (!pg) break;
    const std::uint8_t* b = pg->body();
    if (Page::is_type(b, page::PageType::Branch)) {
      for (std::size_t i = 0; i < Page::cell_count(b); ++i) stack.push_back(page::branch_node::child_at(b, i));
      stack.push_back(Page::right_child(b));
    }
  }
  return out;
}

std::vector<txn::PendingFreeChainPage> read_chain(txn::TxnManager& m) {
  std::vector<txn::PendingFreeChainPage> out;
  for (PageId p = m.committed_state().pending_free_head; p != core::kNoPage;) {
    auto pg = m.fetch_page(p);
    EXPECT_TRUE(pg.has_value());
    if (!pg) break;
    EXPECT_EQ(Page::page_type(pg->body()), 4);
    txn::PendingFreeChainPage cp;
    cp.id = p;
    cp.next = Page::right_child(pg->body());
    txn::read_pending_free_entries(pg->body(), cp.entries);
    out.push_back(cp);
    p = cp.next;
  }
  return out;
}

// Decrypts page `id` of the image, lets `edit` change the body, and stores it
// back with a valid checksum and tag (a writer with the keys, not a bit flip).
template <class F>
void rewrite_page(std::vector<std::uint8_t>& img, PageId id, F&& edit) {
  crypto::PageCipher cipher(kEncKey, kMacKey, kMacContext);
  crypto::PageBody body;
  auto* stored = img.data() + page::page_file_offset(id);
  ASSERT_TRUE(cipher.decrypt_page(id, crypto::StoredPageSpan(stored, crypto::kStoredPageSize), body).has_value());
  edit(body.data());
  Page::store_checksum(body.data());
  cipher.encrypt_page(id, body, std::span<std::uint8_t, crypto::kStoredPageSize>(stored, crypto::kStoredPageSize));
}

std::shared_ptr<txn::TxnManager> filled_db(std::shared_ptr<Disk> disk, SyncMode mode, int n,
                                           const std::string& v = "v0") {
  auto m = create_db(disk, mode);
  auto w = begin(*m);
  for (int i = 0; i < n; ++i) put(*w, key(i), v);
  commit(std::move(w));
  return m;
}

TEST(PendingFree, FreedPagesGoToOneChainPage) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Full, 3000);
  ASSERT_EQ(m->committed_state().tree_depth, 2);
  // The first commit copied the new file's root leaf: page 0 is already listed.
  const PageId old_head = m->committed_state().pending_free_head;
  ASSERT_NE(old_head, core::kNoPage);
  const std::uint32_t hwm = m->committed_state().high_water_mark;
  auto w = begin(*m);
  put(*w, key(0), "v1");     // copies the first leaf and the root
  put(*w, key(2999), "v1");  // and the last leaf
  std::set<PageId> freed(w->allocator.freed.begin(), w->allocator.freed.end());
  ASSERT_EQ(freed.size(), 3u);
  const core::TxnId wid = w->write_id;
  commit(std::move(w));
  const CommitSlot c = m->committed_state();
  ASSERT_NE(c.pending_free_head, core::kNoPage);
  EXPECT_GE(c.pending_free_head, hwm);  // a fresh id, not one of the freed pages
  auto chain = read_chain(*m);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].next, core::kNoPage);
  // The replaced head page and the old entry lead, then this commit's pages.
  ASSERT_EQ(chain[0].entries.size(), 5u);
  EXPECT_EQ(chain[0].entries[0].page, old_head);
  EXPECT_EQ(chain[0].entries[0].freed_at, wid);
  EXPECT_EQ(chain[0].entries[1].page, 0u);
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(freed.contains(chain[0].entries[i].page));
    EXPECT_EQ(chain[0].entries[i].freed_at, wid);
  }
  // A transaction that neither frees nor reuses pages leaves the chain alone.
  auto w2 = begin(*m);
  w2->force_commit = true;
  commit(std::move(w2));
  EXPECT_EQ(m->committed_state().pending_free_head, c.pending_free_head);
}

TEST(PendingFree, ManyFreedPagesFillFromTheTail) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Normal, 60000, std::string(100, 'a'));
  auto w = begin(*m);
  for (int i = 0; i < 60000; i += 40) put(*w, key(i), std::string(100, 'b'));
  const std::size_t h = w->allocator.freed.size();
  ASSERT_GT(h, 674u);
  commit(std::move(w));
  auto chain = read_chain(*m);
  const std::size_t all = h + 2;  // and the replaced head page with its one entry
  ASSERT_EQ(chain.size(), (all + 673) / 674);
  EXPECT_EQ(chain[0].entries.size(), (all - 1) % 674 + 1);
  std::size_t total = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(chain[i].entries.size(), 674u);
    }
    total += chain[i].entries.size();
  }
  EXPECT_EQ(total, all);
  // The chain survives a reopen: the first writer rebuilds its index from the file.
  auto o = open_image(disk->current, SyncMode::Normal);
  ASSERT_TRUE(o.has_value());
  auto w2 = begin(**o);
  EXPECT_TRUE(w2->allocator.free_list.empty());  // the first writer after an open gets no reusable ids
  put(*w2, key(1), "x");
  commit(std::move(w2));
  auto w3 = begin(**o);
  EXPECT_GT(w3->allocator.free_list.total(), 0u);  // ... its commit hands the released pages on
}

TEST(PendingFree, ReuseOnlyWhenNoReaderCanSeeThePage) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Normal, 5000);
  std::mt19937 rng(7);
  auto reader = std::make_unique<txn::ReadTxn>(m->begin_read());
  auto seen = read_default(*reader);
  ASSERT_TRUE(seen.has_value());
  const std::set<PageId> protected_pages = tree_pages(*reader, reader->committed().root_page);

  auto round = [&](int r) {
    auto w = begin(*m);
    for (int i = 0; i < 40; ++i) put(*w, key(static_cast<int>(rng() % 5000)), fmt::format("v{}", r));
    if (reader) {
      for (PageId id : w->allocator.allocated) EXPECT_FALSE(protected_pages.contains(id)) << "page " << id;
    }
    const std::size_t reused = std::count_if(w->allocator.allocated.begin(), w->allocator.allocated.end(),
                                             [&](PageId id) { return id < w->committed->high_water_mark; });
    commit(std::move(w));
    return reused;
  };
  for (int r = 1; r <= 15; ++r) round(r);
  // The old snapshot still reads exactly what it saw.
  auto again = read_default(*reader);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *seen);
  reader.reset();
  std::size_t reused_after = 0;
  const std::uint32_t hwm = m->committed_state().high_water_mark;
  for (int r = 16; r <= 30; ++r) reused_after += round(r);
  EXPECT_GT(reused_after, 0u);
  // With reuse the file barely grows.
  EXPECT_LT(m->committed_state().high_water_mark, hwm + 40);
  // A reopened file agrees with the chain: every listed page is unreachable.
  auto r2 = m->begin_read();
  const auto live = tree_pages(r2, r2.committed().root_page);
  for (const auto& cp : read_chain(*m)) {
    EXPECT_FALSE(live.contains(cp.id));
    for (const auto& e : cp.entries) EXPECT_FALSE(live.contains(e.page)) << e.page;
  }
}

TEST(PendingFree, CorruptChainFailsTheCommit) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Full, 3000);
  {
    auto w = begin(*m);
    put(*w, key(5), "x");
    commit(std::move(w));
  }
  const PageId head = m->committed_state().pending_free_head;
  ASSERT_NE(head, core::kNoPage);
  struct Case {
    const char* what;
    std::function<void(std::uint8_t*)> edit;
  };
  const std::vector<Case> cases = {
      {"freed_at 0", [](std::uint8_t* b) { page::store_u64(b + txn::kPendingFreeEntriesOffset + 4, 0); }},
      {"duplicate entry",
       [](std::uint8_t* b) {
         page::store_u32(b + txn::kPendingFreeEntriesOffset + 12, page::load_u32(b + txn::kPendingFreeEntriesOffset));
       }},
      {"loop", [head](std::uint8_t* b) { Page::set_right_child(b, head); }},
      {"too many entries", [](std::uint8_t* b) { page::store_u32(b + txn::kPendingFreeCountOffset, 675); }},
  };
  for (const auto& c : cases) {
    auto img = disk->durable;
    rewrite_page(img, head, c.edit);
    auto o = open_image(img, SyncMode::Full);
    ASSERT_TRUE(o.has_value());
    auto w = begin(**o);
    put(*w, key(9), "y");
    auto g = txn::WriteTxn::commit(std::move(w));
    ASSERT_FALSE(g.has_value()) << c.what;
    EXPECT_TRUE(g.error().is(DbError::Kind::DatabaseCorrupted)) << c.what << ": " << g.error().text();
    EXPECT_FALSE((*o)->writer_active());
  }
}

TEST(Merkle, OnlyChangedPathIsRehashed) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Full, 4000);
  auto before = m->begin_read();
  const auto old_pages = tree_pages(before, before.committed().root_page);
  auto w = begin(*m);
  put(*w, key(1234), "changed");
  std::vector<PageId> written;
  w->pages.for_each([&](PageId id, const page::PageRef& r) {
    if (Page::txn_id(r.body()) >= w->base_id) written.push_back(id);
  });
  EXPECT_EQ(written.size(), 2u);  // one leaf and the root
  commit(std::move(w));
  auto after = m->begin_read();
  const auto new_pages = tree_pages(after, after.committed().root_page);
  std::size_t shared = 0;
  for (PageId p : new_pages) shared += old_pages.contains(p) ? 1 : 0;
  EXPECT_EQ(shared, new_pages.size() - 2);
  EXPECT_NE(after.committed().merkle_root, before.committed().merkle_root);
  // Recomputing everything from the stored pages gives the same root.
  buffer::PageMap all;
  for (PageId p : new_pages) all.insert_or_assign(p, page::PageRef::copy_of((*after.page(p)).body()));
  auto d = txn::node_digest(all, after.committed().root_page, 0,
                            [&](PageId id) { return txn::load_stored_digest(*m, id); });
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(txn::anchored_root(*d, {}, {}), after.committed().merkle_root);  // no catalog, no named tables
}

// A commit hashes the named tables' trees before it rewrites their
// descriptors, then the default tree and the catalog: whichever pass a page
// falls to, on one thread or a pool, every page written carries the digest
// of what it holds, and the slot the root over them.
TEST(Merkle, EveryTreeOfAManyTableCommitCarriesItsContentsDigest) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "on a pool" : "on one thread");
    auto disk = std::make_shared<Disk>();
    auto m = create_db(disk, SyncMode::Full);
    ASSERT_TRUE(m);
    if (pool)
      m->set_page_executor([](std::size_t n, const std::function<void(std::size_t)>& fn) {
        std::vector<std::thread> ts;
        for (std::size_t t = 0; t < 3; ++t)
          ts.emplace_back([&, t] {
            for (std::size_t i = t; i < n; i += 3) fn(i);
          });
        for (auto& t : ts) t.join();
      });
    const std::string value(120, 'v');
    auto w = begin(*m);
    for (int i = 0; i < 400; ++i) put(*w, key(i), value);
    for (const char* t : {"a", "b"}) {
      ASSERT_TRUE(w->create_table(t).has_value());
      for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(w->insert(t, bytes_of(key(i)), bytes_of(value), true).has_value());
    }
    commit(std::move(w));
    // One commit touching every kind of tree: many leaves of "a", one of
    // "b", a new table, the default tree and (through the new roots) the
    // catalog; the replaced pages make a pending-free chain.
    w = begin(*m);
    for (int i = 0; i < 600; i += 7) ASSERT_TRUE(w->insert("a", bytes_of(key(i)), bytes_of("changed"), true).has_value());
    ASSERT_TRUE(w->insert("b", bytes_of(key(3)), bytes_of("changed"), true).has_value());
    ASSERT_TRUE(w->create_table("c").has_value());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->insert("c", bytes_of(key(i)), bytes_of(value), true).has_value());
    put(*w, key(5), "changed");
    commit(std::move(w));
    {
      // The check verifies hashes only below roots that carry one (a zero
      // digest is also what a commit without durability leaves), so a pass
      // that stored no digests would pass it: every root must have one.
      const CommitSlot c = m->committed_state();
      EXPECT_FALSE(page::is_zero_digest(c.merkle_root.data()));
      auto r = m->begin_read();
      std::vector<std::pair<std::string, PageId>> roots{{"default tree", c.root_page}, {"catalog", c.catalog_root}};
      for (const char* t : {"a", "b", "c"}) {
        auto root = r.table_root_page(t);
        ASSERT_TRUE(root.has_value() && root->has_value()) << t;
        roots.emplace_back(t, (*root)->first);
      }
      for (const auto& [name, id] : roots) {
        auto body = r.get_page(id);
        ASSERT_TRUE(body.has_value()) << name;
        EXPECT_FALSE(page::is_zero_digest(*body + page::hdr::kDigest)) << name << " root page:" << id;
      }
    }
    auto report = txn::integrity_check(*m, nullptr);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_TRUE(report->is_ok());
    for (const auto& issue : report->issues) ADD_FAILURE() << issue.message();
    EXPECT_NE(m->committed_state().pending_free_head, core::kNoPage);
  }
}

TEST(Merkle, ZeroChildDigestZeroesTheRoot) {
  // Pages written in Off mode carry no digest; a later durable commit that
  // touches one leaf cannot vouch for its siblings, so the root is zero.
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Off, 4000);
  EXPECT_EQ(m->committed_state().merkle_root, page::MerkleDigest{});
  auto o = open_image(disk->current, SyncMode::Full);
  ASSERT_TRUE(o.has_value());
  auto w = begin(**o);
  put(*w, key(3), "x");
  commit(std::move(w));
  EXPECT_EQ((*o)->committed_state().merkle_root, page::MerkleDigest{});
  auto r = (*o)->begin_read();
  auto leaf = r.get_page(r.committed().root_page);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(page::is_zero_digest(*leaf + page::hdr::kDigest));
}

TEST(Merkle, OverflowHeadDigests) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  auto w = begin(*m);
  auto id = w->allocator.allocate_nonzero();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(buffer::place_new_page(w->pages, *id, page::PageType::Overflow, w->write_id).has_value());
  std::string ref(8, '\0');
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()), *id);
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()) + 4, 0);
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(w->pages, *m, w->default_tree.root, bytes_of("big"), path);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(buffer::BTree::insert_descend(w->default_tree, w->pages, w->allocator, w->write_id, bytes_of("big"),
                                            page::ValueType::Overflow, bytes_of(ref), path, *leaf, std::nullopt)
                  .has_value());
  // The chain head has no payload digest: the Merkle pass refuses it.
  auto g = txn::WriteTxn::commit(std::move(w));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(DbError::Kind::CorruptOverflowChain));
  EXPECT_NE(g.error().text().find("page:" + std::to_string(*id)), std::string::npos) << g.error().text();
}

// The leaf digest is BLAKE3 over, per cell: u16 key length, key, type byte,
// then u32 value length and value, or for an overflow value the chain length
// (reference bytes 4..8) and the head's payload digest. Hashing that stream
// field by field is the definition the gathered hashing must match.
page::MerkleDigest leaf_digest_by_fields(const std::uint8_t* body, const buffer::PageMap& pages) {
  crypto::Blake3Hasher h;
  for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
    auto e = *page::leaf_node::read_cell(body, i);
    const std::uint16_t klen = static_cast<std::uint16_t>(e.key.size());
    h.update(&klen, 2);
    h.update(e.key.data(), e.key.size());
    const std::uint8_t vt = static_cast<std::uint8_t>(e.value_type);
    h.update(&vt, 1);
    if (e.value_type == page::ValueType::Overflow) {
      h.update(e.value.data() + 4, 4);
      const std::uint8_t* head = buffer::page_map_lookup(pages, page::load_u32(e.value.data()));
      h.update(head + page::hdr::kDigest, page::kMerkleDigestSize);
    } else {
      const std::uint32_t vlen = static_cast<std::uint32_t>(e.value.size());
      h.update(&vlen, 4);
      h.update(e.value.data(), e.value.size());
    }
  }
  return page::finish_digest(h);
}

TEST(Merkle, LeafDigestMatchesFieldByFieldStream) {
  // Leaves whose streams stay small, cross the gather buffer several times,
  // hold one value close to the page size, and mix overflow references.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> cells;  // key length, value length (0 key: empty)
    int overflow_every;                                      // every n-th cell is an overflow reference; 0: none
  };
  std::vector<Case> cases{
      {"empty leaf", {}, 0},
      {"one empty cell", {{0, 0}}, 0},
      {"16-byte keys, 100-byte values", std::vector<std::pair<std::size_t, std::size_t>>(66, {16, 100}), 0},
      {"tiny cells", std::vector<std::pair<std::size_t, std::size_t>>(500, {1, 1}), 0},
      {"one large value", {{3, 8000}}, 0},
      {"overflow references", std::vector<std::pair<std::size_t, std::size_t>>(300, {4, 8}), 2},
      {"only overflow references", std::vector<std::pair<std::size_t, std::size_t>>(400, {0, 8}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer::PageMap pages;
    const PageId leaf = 1, head = 2;
    ASSERT_TRUE(buffer::place_new_page(pages, leaf, page::PageType::Leaf, 5).has_value());
    ASSERT_TRUE(buffer::place_new_page(pages, head, page::PageType::Overflow, 5).has_value());
    std::uint8_t* head_body = *buffer::page_make_mut(*pages.find(head));
    for (std::size_t i = 0; i < page::kMerkleDigestSize; ++i) head_body[page::hdr::kDigest + i] = 0xA0 + i;
    std::uint8_t* body = *buffer::page_make_mut(*pages.find(leaf));
    std::size_t placed = 0;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      std::vector<std::uint8_t> k(c.cells[i].first), v(c.cells[i].second);
      for (std::size_t j = 0; j < k.size(); ++j) k[j] = static_cast<std::uint8_t>(j * 7 + i / 256);
      if (!k.empty()) k.back() = static_cast<std::uint8_t>(i);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(i + j);
      auto type = page::ValueType::Inline;
      if (c.overflow_every != 0 && i % c.overflow_every == 0) {
        type = page::ValueType::Overflow;
        page::store_u32(v.data(), head);
        page::store_u32(v.data() + 4, 70000 + static_cast<std::uint32_t>(i));
      } else if (i % 5 == 4) {
        type = page::ValueType::Tombstone;
      }
      auto ok = page::leaf_node::insert_at(body, placed, page::Bytes(k), type, page::Bytes(v));
      ASSERT_TRUE(ok.has_value());
      if (!*ok) break;  // page full
      ++placed;
    }
    EXPECT_GE(placed, std::min<std::size_t>(c.cells.size(), 50));
    txn::StoredDigestSource none = [](PageId id) -> core::DbResult<page::MerkleDigest> {
      return core::fail(DbError::page_out_of_bounds(id));
    };
    auto got = txn::leaf_digest(body, pages, none);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, leaf_digest_by_fields(body, pages));
  }
}

// Runs the calls on four threads, each taking every fourth index from the
// top: another order than the serial loop on every run.
txn::PageBatchExecutor four_threads() {
  return [](std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (std::size_t i = n; i-- > 0;) {
          if (i % 4 == t) fn(i);
        }
      });
    }
    for (auto& th : ts) th.join();
  };
}

TEST(ParallelCommit, WritesTheSamePagesAsTheSerialCommit) {
  // Two files built by the same commits, one committing its page work on
  // other threads: every page decrypts to the same body (IVs are random), so
  // digests, checksums and the Merkle root agree; and a scan through the
  // parallel read-ahead returns the same rows.
  auto build = [](bool parallel) {
    auto disk = std::make_shared<Disk>();
    auto m = create_db(disk, SyncMode::Full, 64);
    if (parallel) m->set_page_executor(four_threads());
    for (int round = 0; round < 2; ++round) {
      auto w = begin(*m);
      if (round == 0) create_table(*w, "t");
      for (int i = round * 7; i < 6000; i += round == 0 ? 1 : 13) {
        put(*w, key(i), std::string(60 + i % 50, static_cast<char>('a' + round)));
        if (i % 500 == 0) {
          EXPECT_TRUE(w->insert("t", bytes_of(key(i)), bytes_of(std::string(20000 + i, 'o')), false).has_value());
        }
      }
      commit(std::move(w));
    }
    return std::make_pair(disk, m);
  };
  auto [serial_disk, serial] = build(false);
  auto [parallel_disk, parallel] = build(true);
  ASSERT_EQ(serial->committed_state().merkle_root, parallel->committed_state().merkle_root);
  ASSERT_FALSE(page::is_zero_digest(serial->committed_state().merkle_root.data()));
  const std::uint32_t hwm = serial->committed_state().high_water_mark;
  ASSERT_EQ(hwm, parallel->committed_state().high_water_mark);
  for (PageId id = 1; id < hwm; ++id) {
    auto body_of = [&](const Disk& d) {
      crypto::PageBody body{};
      const std::uint64_t off = page::page_file_offset(id);
      std::array<std::uint8_t, crypto::kStoredPageSize> stored{};
      if (off + stored.size() > d.current.size()) return body;
      std::memcpy(stored.data(), d.current.data() + off, stored.size());
      if (stored == std::array<std::uint8_t, crypto::kStoredPageSize>{}) return body;  // never written
      EXPECT_TRUE(serial->cipher().decrypt_page(id, stored, body).has_value()) << id;
      return body;
    };
    ASSERT_EQ(body_of(*serial_disk), body_of(*parallel_disk)) << "page " << id;
  }
  auto rs = serial->begin_read();
  auto rp = parallel->begin_read();
  auto a = read_default(rs), b = read_default(rp);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  auto ta = read_table(rs, "t"), tb = read_table(rp, "t");
  ASSERT_TRUE(ta.has_value() && tb.has_value());
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(ta->size(), 12u);
}

// Chains written early give the file the same pages as a commit that held
// them, while the transaction holds only their heads. The ids they take
// were leaves of the default tree, freed while a snapshot still read them
// (so the pool and the remembered digests still knew them as leaves): a
// later transaction replacing the values walks the early chains to free
// them and must meet their pages, not the leaves. Abandoned, a
// transaction's early pages are zeroed under secure delete.
TEST(EarlyChainWrites, SamePagesAsTheCommitAndFreshReadsAfterReuse) {
  constexpr int kValues = 12;
  constexpr int kRounds = 5;
  auto value = [](int round, int i) { return std::string(40000 + 97 * i, static_cast<char>('a' + round)); };
  auto build = [&](bool early) {
    auto disk = std::make_shared<Disk>();
    auto m = create_db(disk, SyncMode::Full, 1024);
    m->set_page_executor(four_threads());
    std::optional<txn::ReadTxn> held;
    for (int round = 0; round < kRounds; ++round) {
      auto w = begin(*m);
      if (round == 0) {
        create_table(*w, "t");
        for (int i = 0; i < 3000; ++i) put(*w, key(i), std::string(40, 'd'));
      }
      if (round == 1) {
        held.emplace(m->begin_read());
        EXPECT_TRUE(read_default(*held).has_value());  // the leaves go into the pool
        for (int i = 0; i < 3000; ++i) EXPECT_TRUE(w->delete_in_tree(w->default_tree, bytes_of(key(i))).has_value());
      }
      w->write_chains_early = early && round == 3;
      for (int i = 0; i < kValues; ++i)
        EXPECT_TRUE(w->insert("t", bytes_of(key(i)), bytes_of(value(round, i)), false).has_value());
      if (w->write_chains_early) {
        // The heads stay; every other page of the chains went to the file.
        std::size_t rest = 0;
        for (int i = 0; i < kValues; ++i) rest += page::overflow::page_allowance(value(round, i).size()) - 1;
        EXPECT_EQ(w->early_pages.size(), rest);
        EXPECT_LT(w->pages.size(), kValues + 8u);
        // Read back by the same transaction, a chain fails rather than
        // giving what its ids held before.
        EXPECT_FALSE(w->get("t", bytes_of(key(0))).has_value());
      }
      commit(std::move(w));
      if (round == 1) held.reset();
      auto r = m->begin_read();
      auto rows = read_table(r, "t");
      EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
      if (!rows) continue;
      EXPECT_EQ(rows->size(), static_cast<std::size_t>(kValues));
      for (int i = 0; i < kValues; ++i) EXPECT_EQ((*rows)[key(i)], value(round, i)) << "round " << round;
    }
    return std::make_pair(disk, m);
  };
  auto [held_disk, held] = build(false);
  auto [early_disk, early] = build(true);
  ASSERT_EQ(held->committed_state().merkle_root, early->committed_state().merkle_root);
  const std::uint32_t hwm = held->committed_state().high_water_mark;
  ASSERT_EQ(hwm, early->committed_state().high_water_mark);
  auto body_of = [&](const Disk& d, PageId id) {
    crypto::PageBody body{};
    std::array<std::uint8_t, crypto::kStoredPageSize> stored{};
    const std::uint64_t off = page::page_file_offset(id);
    if (off + stored.size() > d.current.size()) return body;
    std::memcpy(stored.data(), d.current.data() + off, stored.size());
    if (stored == std::array<std::uint8_t, crypto::kStoredPageSize>{}) return body;  // never written
    EXPECT_TRUE(held->cipher().decrypt_page(id, stored, body).has_value()) << id;
    return body;
  };
  for (PageId id = 1; id < hwm; ++id) {
    ASSERT_EQ(body_of(*held_disk, id), body_of(*early_disk, id)) << "page " << id;
  }
  auto report = txn::integrity_check(*early, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  for (const auto& issue : report->issues) ADD_FAILURE() << issue.message();

  // An abandoned transaction under secure delete leaves zeros where its
  // early pages went, and the next one reads the last commit.
  early->set_secure_delete(true);
  std::vector<PageId> abandoned;
  {
    auto w = begin(*early);
    w->write_chains_early = true;
    ASSERT_TRUE(w->insert("t", bytes_of(key(0)), bytes_of(value(5, 0)), false).has_value());
    abandoned = w->early_pages;
  }
  ASSERT_EQ(abandoned.size(), 4u);
  for (PageId id : abandoned) {
    const std::uint8_t* at = early_disk->current.data() + page::page_file_offset(id);
    EXPECT_TRUE(std::all_of(at, at + crypto::kStoredPageSize, [](std::uint8_t b) { return b == 0; })) << id;
  }
  auto r = early->begin_read();
  auto rows = read_table(r, "t");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[key(0)], value(kRounds - 1, 0));
}

// For every failure point of a commit, and every way a crash can leave the
// unflushed writes, a reopen finds the old or the new state and nothing else.
class CrashMatrix : public ::testing::TestWithParam<SyncMode> {};

// Over a file of two commits, `run_commit` makes one more; cut short at each
// of its writes and flushes, in each crash mode, the file reopens at the
// state before it or after it.
void expect_old_or_new_state(SyncMode mode, const std::function<void(std::shared_ptr<txn::TxnManager>&)>& run_commit) {
  auto base = std::make_shared<Disk>();
  auto m0 = filled_db(base, mode, 1500);
  {  // a second commit so that a pending-free chain exists
    auto w = begin(*m0);
    for (int i = 0; i < 1500; i += 97) put(*w, key(i), "v1");
    commit(std::move(w));
  }
  auto state_of = [&](const std::vector<std::uint8_t>& img) -> std::optional<std::pair<Rows, Rows>> {
    auto o = open_image(img, mode);
    if (!o) {
      ADD_FAILURE() << "reopen failed: " << o.error().text();
      return std::nullopt;
    }
    auto r = (*o)->begin_read();
    auto rows = read_default(r);
    if (!rows) {
      ADD_FAILURE() << "read failed: " << rows.error().text();
      return std::nullopt;
    }
    Rows t;
    if (r.committed().catalog_root != core::kNoPage) {
      auto tr = read_table(r, "t");
      if (!tr) {
        ADD_FAILURE() << "table read failed: " << tr.error().text();
        return std::nullopt;
      }
      t = *tr;
    }
    return std::pair{*rows, t};
  };
  const auto old_state = state_of(base->current);
  ASSERT_TRUE(old_state);

  std::optional<std::pair<Rows, Rows>> new_state;
  int total_ops = 0;
  {
    auto d = std::make_shared<Disk>(*base);
    auto o = open_image(base->current, mode, 256, &d);
    ASSERT_TRUE(o.has_value());
    const int start = d->ops;
    run_commit(*o);
    total_ops = d->ops - start;
    new_state = state_of(mode == SyncMode::Full ? d->durable : d->current);
    ASSERT_TRUE(new_state);
    ASSERT_NE(*new_state, *old_state);
  }
  ASSERT_GT(total_ops, 3);
  int saw_old = 0, saw_new = 0;
  for (int n = 1; n <= total_ops + 1; ++n) {
    std::shared_ptr<Disk> d;
    auto o = open_image(base->current, mode, 256, &d);
    ASSERT_TRUE(o.has_value());
    d->fail_at = d->ops + n;
    run_commit(*o);
    std::vector<std::pair<Disk::Crash, std::uint32_t>> crashes = {
        {Disk::Crash::DropUnsynced, 0}, {Disk::Crash::KeepAll, 0}, {Disk::Crash::TearLast, 0}};
    for (std::uint32_t seed = 1; seed <= 6; ++seed) crashes.emplace_back(Disk::Crash::ScatterBlocks, seed * 31 + n);
    for (auto [how, seed] : crashes) {
      const auto s = state_of(d->image(how, seed));
      ASSERT_TRUE(s) << "failure at op " << n << ", crash mode " << static_cast<int>(how) << " seed " << seed;
      const bool is_old = *s == *old_state, is_new = *s == *new_state;
      EXPECT_TRUE(is_old || is_new) << "failure at op " << n << ", crash mode " << static_cast<int>(how);
      saw_old += is_old;
      saw_new += is_new;
    }
  }
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

TEST_P(CrashMatrix, ReopenGivesOldOrNewState) {
  expect_old_or_new_state(GetParam(), [](std::shared_ptr<txn::TxnManager>& m) {
    auto w = begin(*m);
    for (int i = 0; i < 1500; i += 3) put(*w, key(i), "v2");
    for (int i = 1; i < 300; i += 3) ASSERT_TRUE(w->delete_in_tree(w->default_tree, bytes_of(key(i))).has_value());
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 200; ++i) put(*w, t, key(i), "t");
    (void)txn::WriteTxn::commit(std::move(w));
  });
}

// Chains written to the file before the commit (a persisted index's chunks)
// land at ids no committed state uses: a crash before the slot leaves them
// unreferenced.
TEST_P(CrashMatrix, EarlyWrittenChainsGiveOldOrNewState) {
  expect_old_or_new_state(GetParam(), [](std::shared_ptr<txn::TxnManager>& m) {
    auto w = begin(*m);
    for (int i = 0; i < 1500; i += 5) put(*w, key(i), "v2");
    create_table(*w, "t");
    w->write_chains_early = true;
    // An early write meets the disk's failure as the commit would: the
    // transaction is abandoned.
    for (int i = 0; i < 4; ++i)
      if (!w->insert("t", bytes_of(key(i)), bytes_of(std::string(30000 + i, 'c')), false)) return;
    (void)txn::WriteTxn::commit(std::move(w));
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashMatrix, ::testing::Values(SyncMode::Full, SyncMode::Normal));

// Several commits in a row, with a snapshot held over the first and released
// before the last (so the last one reuses freed pages): after a crash at any
// write or flush, in any crash mode, the file reopens at one of the states the
// sequence passed through, never older than the last commit that returned in
// sync mode Full.
TEST_P(CrashMatrix, CommitSequenceWithReuse) {
  const SyncMode mode = GetParam();
  auto base = std::make_shared<Disk>();
  auto m0 = filled_db(base, mode, 1200);
  auto rows_of = [&](const std::vector<std::uint8_t>& img) -> std::optional<Rows> {
    auto o = open_image(img, mode);
    if (!o) return std::nullopt;
    auto r = (*o)->begin_read();
    auto rows = read_default(r);
    if (!rows) return std::nullopt;
    return *rows;
  };
  auto change = [](txn::WriteTxn& w, int c) {
    for (int i = c; i < 1200; i += 4) put(w, key(i), fmt::format("c{}-{}", c, std::string(static_cast<std::size_t>(i % 90), 'x')));
    for (int i = 2 * c; i < 1200; i += 37) (void)w.delete_in_tree(w.default_tree, bytes_of(key(i)));
  };
  // Returns how many commits returned success before the disk failed.
  auto run = [&](std::shared_ptr<txn::TxnManager>& m) {
    int done = 0;
    std::optional<txn::ReadTxn> held(m->begin_read());
    for (int c = 1; c <= 3; ++c) {
      if (c == 3) held.reset();
      auto w = m->begin_write();
      if (!w) return done;
      change(**w, c);
      if (!txn::WriteTxn::commit(std::move(*w))) return done;
      ++done;
    }
    return done;
  };
  std::vector<Rows> states;
  int total_ops = 0;
  {
    std::shared_ptr<Disk> d;
    auto o = open_image(base->current, mode, 256, &d);
    ASSERT_TRUE(o.has_value());
    states.push_back(*rows_of(d->current));
    // Replay commit by commit to learn each intermediate state.
    std::optional<txn::ReadTxn> held((*o)->begin_read());
    const int start = d->ops;
    for (int c = 1; c <= 3; ++c) {
      if (c == 3) held.reset();
      auto w = begin(**o);
      change(*w, c);
      commit(std::move(w));
      auto r = (*o)->begin_read();
      auto rows = read_default(r);
      ASSERT_TRUE(rows.has_value());
      states.push_back(*rows);
    }
    total_ops = d->ops - start;
  }
  ASSERT_EQ(states.size(), 4u);
  for (int n = 1; n <= total_ops + 1; ++n) {
    std::shared_ptr<Disk> d;
    auto o = open_image(base->current, mode, 256, &d);
    ASSERT_TRUE(o.has_value());
    d->fail_at = d->ops + n;
    const int done = run(*o);
    std::vector<std::pair<Disk::Crash, std::uint32_t>> crashes = {{Disk::Crash::DropUnsynced, 0}, {Disk::Crash::KeepAll, 0}, {Disk::Crash::TearLast, 0}};
    for (std::uint32_t seed = 1; seed <= 4; ++seed) crashes.emplace_back(Disk::Crash::ScatterBlocks, seed * 131 + n);
    for (auto [how, seed] : crashes) {
      const auto got = rows_of(d->image(how, seed));
      ASSERT_TRUE(got) << "reopen failed: op " << n << " mode " << static_cast<int>(how);
      const auto at = std::find(states.begin(), states.end(), *got);
      ASSERT_NE(at, states.end()) << "unknown state: op " << n << " mode " << static_cast<int>(how);
      if (mode == SyncMode::Full) {
        EXPECT_GE(at - states.begin(), done) << "lost a returned commit: op " << n;
      }
    }
  }
}

TEST(Compaction, CopyOpensAndReadsTheSame) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Full, 3000);
  for (int round = 0; round < 3; ++round) {
    auto w = begin(*m);
    for (int i = round; i < 3000; i += 5) put(*w, key(i), fmt::format("r{}", round));
    for (int t = 0; t < 3; ++t) {
      auto& st = create_table(*w, fmt::format("t{}_{}", round, t));
      for (int i = 0; i < 100 * (t + 1); ++i) put(*w, st, key(i), "x");
    }
    commit(std::move(w));
  }
  // One more commit through Off mode leaves pages without digests.
  {
    auto o = open_image(disk->current, SyncMode::Off);
    ASSERT_TRUE(o.has_value());
    auto w = begin(**o);
    put(*w, key(17), "off");
    commit(std::move(w));
    m = *o;
  }
  const CommitSlot src = m->committed_state();
  ASSERT_NE(src.pending_free_head, core::kNoPage);

  {  // not while a writer holds the file
    auto w = begin(*m);
    auto dest = std::make_shared<Disk>();
    SimIo io(dest);
    auto r = m->compact_into(io);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(DbError::Kind::WriteTransactionActive));
    EXPECT_TRUE(dest->current.empty());
  }
  auto dest = std::make_shared<Disk>();
  SimIo io(dest);
  auto r = m->compact_into(io);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(m->writer_active());

  auto copy = open_image(dest->durable, SyncMode::Full);
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  const CommitSlot c = (*copy)->committed_state();
  EXPECT_EQ(c.root_page, 0u);
  EXPECT_EQ(c.pending_free_head, core::kNoPage);
  EXPECT_EQ(c.total_pages, c.high_water_mark);
  EXPECT_LT(c.high_water_mark, src.high_water_mark);
  EXPECT_EQ(c.txn_id, src.txn_id);
  EXPECT_EQ(c.merkle_scheme, io::MerkleScheme::Scheme1);
  EXPECT_NE(c.merkle_root, page::MerkleDigest{});
  EXPECT_EQ(dest->durable.size(), 512 + c.high_water_mark * crypto::kStoredPageSize);
  const auto h = io::FileHeader::decode(std::span<const std::uint8_t, 512>(dest->durable.data(), 512));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->active_slot_byte, 0);
  EXPECT_EQ(CommitSlot::encode(h->slots[0]), CommitSlot::encode(h->slots[1]));

  auto a = m->begin_read();
  auto b = (*copy)->begin_read();
  EXPECT_EQ(read_default(a).value(), read_default(b).value());
  auto la = m->scan_named_tables();
  auto lb = (*copy)->scan_named_tables();
  ASSERT_TRUE(la.has_value() && lb.has_value());
  ASSERT_EQ(la->size(), lb->size());
  for (const auto& t : *la) {
    auto ra = read_table(a, t.name);
    auto rb = read_table(b, t.name);
    ASSERT_TRUE(ra.has_value() && rb.has_value()) << t.name;
    EXPECT_EQ(*ra, *rb) << t.name;
  }
  // Every tree page of the copy carries a digest, and the root checks out.
  const auto pages = tree_pages(b, c.root_page);
  for (PageId p : pages) EXPECT_FALSE(page::is_zero_digest((*b.get_page(p)) + page::hdr::kDigest)) << p;
  // The copy takes new commits.
  auto w = begin(**copy);
  put(*w, key(1), "after");
  commit(std::move(w));
}

}  // namespace
}  // namespace quorvel::storage_test

namespace quorvel::storage_test {
namespace {

// Two table names whose 32-bit name hashes are equal.
std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<std::uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string n = fmt::format("tbl{}", i);
    auto [it, fresh] = seen.emplace(crypto::table_name_hash(n), n);
    if (!fresh) return {it->second, n};
  }
}

TEST(TxnCatalog, HashCollisionGuardsInlineEntries) {
  const auto [a, b] = colliding_names();
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  {
    auto w = begin(*m);
    put(*w, create_table(*w, a), "k", "a");
    put(*w, create_table(*w, b), "k", "b");
    commit(std::move(w));
  }
  // The commit wrote both descriptors to the catalog, so their inline
  // entries are unpinned; a reopen with a live entry for the hash refuses both.
  auto r = m->begin_read();
  auto ra = r.open_table(a);
  ASSERT_FALSE(ra.has_value());
  EXPECT_TRUE(ra.error().is(DbError::Kind::NamedTableHashCollision));
  EXPECT_EQ(ra.error().existing_name(), b);
  // Compaction refuses a slot that lists one name hash twice.
  auto dest = std::make_shared<Disk>();
  SimIo io(dest);
  auto c = m->compact_into(io);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(DbError::Kind::DatabaseCorrupted)) << c.error().text();
}

TEST(TxnSnapshot, SelfReferencingBranchIsCorruption) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 2000; ++i) put(*w, t, key(i), "v");
    commit(std::move(w));
  }
  auto r0 = m->begin_read();
  const auto d = r0.open_table("t");
  ASSERT_TRUE(d.has_value());
  ASSERT_GE(d->depth, 2);
  auto img = disk->durable;
  const PageId root = d->root;
  rewrite_page(img, root, [root](std::uint8_t* b) { page::store_u32(b + Page::cell_offset(b, 0), root); });
  auto o = open_image(img, SyncMode::Full);
  ASSERT_TRUE(o.has_value());
  auto r = (*o)->begin_read();
  auto g = r.get("t", bytes_of(key(0)));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(DbError::Kind::DatabaseCorrupted));
  auto leaves = r.collect_leaf_pages("t");
  ASSERT_FALSE(leaves.has_value());
  EXPECT_TRUE(leaves.error().is(DbError::Kind::DatabaseCorrupted));
}

TEST(TxnSnapshot, PathCachePrefetchesResidentLeaves) {
  auto m = filled_db(std::make_shared<Disk>(), SyncMode::Full, 3000);
  auto r = m->begin_read();
  const PageId root = r.committed().root_page;
  auto rb = r.get_page(root);
  ASSERT_TRUE(rb.has_value());
  std::vector<PageId> leaves;
  for (std::size_t i = 0; i < Page::cell_count(*rb); ++i) leaves.push_back(page::branch_node::child_at(*rb, i));
  leaves.push_back(Page::right_child(*rb));
  ASSERT_GE(leaves.size(), 5u);  // all resident: the commit put them in the pool
  auto src = txn::ScanPageSource::for_snapshot(r);
  std::vector<PageId> upcoming(leaves.rbegin(), leaves.rend() - 1);  // next one last
  auto first = txn::fetch_page_via_path_cache(src, leaves[0], upcoming);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(src.prefetch.size(), std::min<std::size_t>(31, leaves.size() - 1));
  EXPECT_EQ(src.prefetch.back().first, leaves[1]);
  auto second = txn::fetch_page_via_path_cache(src, leaves[1], {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Page::page_id(second->body()), leaves[1]);
  auto other = txn::fetch_page_via_path_cache(src, leaves[4], {});  // not the top: the stack is dropped
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(Page::page_id(other->body()), leaves[4]);
  EXPECT_TRUE(src.prefetch.empty());
  auto oob = txn::fetch_page_via_path_cache(src, r.committed().high_water_mark, {});
  ASSERT_FALSE(oob.has_value());
  EXPECT_TRUE(oob.error().is(DbError::Kind::PageOutOfBounds));
}

TEST(PendingFree, SecureDeleteZeroFillsReleasedPages) {
  auto disk = std::make_shared<Disk>();
  auto m = filled_db(disk, SyncMode::Full, 3000);
  m->set_secure_delete(true);
  std::set<PageId> freed;
  for (int r = 0; r < 4; ++r) {
    auto w = begin(*m);
    for (int i = 0; i < (r == 0 ? 3000 : 1); i += 50) put(*w, key(i + r), fmt::format("r{}", r));
    if (r == 0) freed.insert(w->allocator.freed.begin(), w->allocator.freed.end());
    commit(std::move(w));
  }
  // Pages freed by the first round were released and zero-filled on disk,
  // unless a later writer reused them.
  auto live = m->begin_read();
  const auto reachable = tree_pages(live, live.committed().root_page);
  int zeroed = 0;
  for (PageId p : freed) {
    if (reachable.contains(p)) continue;
    const std::uint8_t* at = disk->current.data() + page::page_file_offset(p);
    zeroed += std::all_of(at, at + crypto::kStoredPageSize, [](std::uint8_t b) { return b == 0; });
  }
  EXPECT_GT(zeroed, 0);
}

}  // namespace
}  // namespace quorvel::storage_test
