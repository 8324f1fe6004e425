// B+tree kernels on an in-memory tree: inserts of 16-byte keys with 100-byte
// values (ascending and random), point lookups, and a page-cache hit; then
// reads of a committed, encrypted tree through the transaction manager, with
// pages verified against their parents' Merkle digests (committed with sync
// Full) or not (committed with sync Off, which stores no digests).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "buffer/btree.h"
#include "buffer/cursor.h"
#include "buffer/sieve.h"
#include "page/page.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace {

using namespace quorvel;
using buffer::BTree;
using page::Bytes;

// Times the tree at two levels. Tree drives BTree directly over a page map and allocator of its
// own, so no commit, cipher or file takes part; committed_tree runs the same insert sequence
// inside a write transaction, commits it, and leaves the last two benchmarks to read through
// snapshots. Keys come from a fixed seed, so calling make_keys again with the same count gives
// exactly the keys already stored. This fetcher refuses each request because a Tree has no
// committed pages to fall back on.
struct NoCommittedPages final : buffer::CommittedPageFetcher {
  core::DbResult<page::PageRef> fetch_committed_page(core::PageId id) override {
    return core::fail(core::DbError::page_out_of_bounds(id));
  }
};

// Bundles the state that BTree's functions take as arguments. All puts run under the one id in
// txn, as a single long write transaction would.
struct Tree {
  NoCommittedPages none;
  buffer::PageMap pages;
  buffer::PageAllocator alloc;
  txn::TableState state;
  buffer::TreePath path;
  core::TxnId txn = 1;

  Tree() {
    // One leaf page is the whole tree at first, hence the depth of 1 given below.
    const auto root = *alloc.allocate();
    (void)buffer::place_new_page(pages, root, page::PageType::Leaf, txn);
    state = txn::TableState::for_tree(root, 1, 0);
  }
  void put(Bytes key, Bytes value) {
    // A true result means the entry has been stored and the put is done. Otherwise the key needs
    // the full descent below.
    if (*BTree::try_append(state, pages, alloc, txn, key, page::ValueType::Inline, value)) return;
    // The path recorded here is what insert_descend works from, so both calls must use the same
    // key with no change to the tree between them.
    auto leaf = BTree::locate_leaf_for_write(pages, none, state.root, key, path);
    (void)BTree::insert_descend(state, pages, alloc, txn, key, page::ValueType::Inline, value, path, *leaf,
                                std::nullopt);
  }
};

// Both halves are written big-endian, so comparing keys byte by byte gives the same order as
// comparing the numbers. Without `random`, key 258 is fourteen zero bytes followed by 1 and 2, and
// keys ascend with i.
std::vector<std::array<std::uint8_t, 16>> make_keys(std::size_t n, bool random) {
  std::vector<std::array<std::uint8_t, 16>> keys(n);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t hi = random ? rng() : 0;
    std::uint64_t lo = random ? rng() : i;
    for (int b = 0; b < 8; ++b) {
      keys[i][b] = static_cast<std::uint8_t>(hi >> (56 - 8 * b));
      keys[i][8 + b] = static_cast<std::uint8_t>(lo >> (56 - 8 * b));
    }
  }
  return keys;
}

void insert(benchmark::State& st, bool random) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  const auto keys = make_keys(n, random);
  const std::vector<std::uint8_t> value(100, 0x5A);
  for (auto _ : st) {
    // Building and destroying the tree are both inside the timed loop; making the keys is not.
    Tree t;
    for (const auto& k : keys) t.put(Bytes(k), value);
    benchmark::DoNotOptimize(t.state.root);
  }
  // One iteration inserts n entries, so 3 iterations over 100,000 keys count as 300,000 items.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
void BM_InsertSequential(benchmark::State& st) { insert(st, false); }
void BM_InsertRandom(benchmark::State& st) { insert(st, true); }
BENCHMARK(BM_InsertSequential)->Arg(100000);
BENCHMARK(BM_InsertRandom)->Arg(100000);

void BM_PointLookup(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  const auto keys = make_keys(n, true);
  const std::vector<std::uint8_t> value(100, 0x5A);
  Tree t;
  for (const auto& k : keys) t.put(Bytes(k), value);
  std::size_t i = 0;
  for (auto _ : st) {
    const auto& k = keys[i++ % n];
    // Neither this descent nor the leaf lookup is given a fetcher, so the pages they visit must
    // already be in t.pages.
    auto r = BTree::find_leaf_path(t.state.root, t.state.depth, t.pages, Bytes(k));
    auto hit = buffer::leaf_lookup_in_page(t.pages, r->second, Bytes(k), std::nullopt);
    benchmark::DoNotOptimize(hit);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_PointLookup)->Arg(100000);

void BM_CacheHit(benchmark::State& st) {
  buffer::SieveCache cache(4096);
  for (core::PageId id = 0; id < 4096; ++id) {
    auto r = page::PageRef::allocate_zeroed();
    (void)cache.insert(id, std::move(r));
  }
  core::PageId id = 0;
  for (auto _ : st) {
    auto p = cache.get(id);
    benchmark::DoNotOptimize(p);
    // The mask wraps 4095 back to 0, which works because 4096 is a power of two. The ids requested
    // are thus just those inserted above.
    id = (id + 1) & 4095;
  }
}
BENCHMARK(BM_CacheHit);

// A committed tree of n entries in memory; `verified` commits with digests.
std::shared_ptr<txn::TxnManager> committed_tree(std::size_t n, bool verified, std::size_t cache_pages) {
  const std::array<std::uint8_t, 32> enc{1}, mac{2}, check{3};
  auto m = *txn::TxnManager::create(std::make_unique<io::MemoryIo>(), enc, mac, 7, 1, check, cache_pages,
                                    verified ? txn::SyncMode::Full : txn::SyncMode::Off);
  const auto keys = make_keys(n, true);
  const std::vector<std::uint8_t> value(100, 0x5A);
  auto w = std::move(*m->begin_write());
  buffer::TreePath path;
  for (const auto& k : keys) {
    if (*BTree::try_append(w->default_tree, w->pages, w->allocator, w->write_id, Bytes(k), page::ValueType::Inline,
                           value)) {
      continue;
    }
    // The manager serves as the fetcher here, where Tree passes one that fails.
    auto leaf = BTree::locate_leaf_for_write(w->pages, *m, w->default_tree.root, Bytes(k), path);
    (void)BTree::insert_descend(w->default_tree, w->pages, w->allocator, w->write_id, Bytes(k),
                                page::ValueType::Inline, value, path, *leaf, std::nullopt);
  }
  (void)txn::WriteTxn::commit(std::move(w));
  return m;
}

// One snapshot per lookup, as a statement takes; a small pool makes most
// pages come from the file (decrypted and, when verified, checked).
void BM_CommittedPointLookup(benchmark::State& st) {
  const std::size_t n = 100000;
  const auto keys = make_keys(n, true);
  auto m = committed_tree(n, st.range(0) != 0, static_cast<std::size_t>(st.range(1)));
  // Nothing writes after committed_tree returns, so one root holds for all the snapshots taken in
  // the loop.
  const core::PageId root = m->committed_state().root_page;
  std::size_t i = 0;
  for (auto _ : st) {
    auto r = m->begin_read();
    // 7919 shares no factor with 100,000, so the stride visits each key once before repeating: 0,
    // 7919, 15838, and at i = 13 it wraps from 102,947 to 2,947.
    auto c = buffer::Cursor::seek(r, root, Bytes(keys[(i++ * 7919) % n]));
    if (!c || !c->valid) st.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(c);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_CommittedPointLookup)->ArgNames({"verified", "pool"})->ArgsProduct({{0, 1}, {64, 8192}});

void BM_CommittedScan(benchmark::State& st) {
  const std::size_t n = 100000;
  auto m = committed_tree(n, st.range(0) != 0, static_cast<std::size_t>(st.range(1)));
  const core::PageId root = m->committed_state().root_page;
  for (auto _ : st) {
    auto r = m->begin_read();
    std::size_t seen = 0;
    auto c = buffer::Cursor::seek_first(r, root);
    while (c && c->valid) {
      // Counted before the cursor moves, so the last entry is included. An error while entries
      // remain ends the loop early and leaves the count below n, which the check after it reports.
      ++seen;
      if (!c->next_entry(r)) break;
    }
    if (seen != n) st.SkipWithError("scan failed");
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_CommittedScan)->ArgNames({"verified", "pool"})->ArgsProduct({{0, 1}, {64, 8192}});

}  // namespace
