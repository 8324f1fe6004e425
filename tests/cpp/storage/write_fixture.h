/*
 * Keeps one write transaction open on an in-memory database, so a test can change tables, commit
 * and carry on in the next transaction. The fixture shares ownership of the manager and solely
 * owns the transaction; committing hands that transaction over and begins a successor, which
 * starts without the tables the old one had loaded. Rows can be compared from two sides: as the
 * open transaction sees them, or as a snapshot of the last commit does. The free helpers make
 * repeatable values, find names with equal hashes and look into leaf cells and the freed list.
 */
#pragma once
// A real database in memory for write-transaction tests: a transaction
// manager over an in-memory backend, with the current write transaction and
// helpers to commit, begin again and read through snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/xxh64.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::storage_test {

using core::DbError;
using core::PageId;
using page::Bytes;

inline Bytes bv(const std::string& s) { return page::as_bytes(s); }
inline std::string sv(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
inline std::string sv(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Distinct deterministic bytes of a given length.
inline std::string blob(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps, so the sequence is the same on every platform: seed 1 starts x at
  // 2654435762 and yields 66 as its first byte. For one seed, a shorter blob is a prefix of a
  // longer one.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after very few steps;
    // the lowest one just alternates.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The result is bound once, so the expression runs a single time. A failure returns from the
// enclosing function, which must therefore return void; inside a helper or lambda it ends just
// that helper.
#define ASSERT_OK(expr)                                                \
  do {                                                                 \
    auto&& _r = (expr);                                                \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().text(); \
  } while (0)
// Does not return on failure, so it also fits helpers that return a value.
#define EXPECT_OK(expr)                                                \
  do {                                                                 \
    auto&& _r = (expr);                                                \
    EXPECT_TRUE(_r.has_value()) << #expr << ": " << _r.error().text(); \
  } while (0)

struct WriteDb {
  // Declared before w, so the transaction is destroyed first.
  std::shared_ptr<txn::TxnManager> m;
  std::unique_ptr<txn::WriteTxn> w;

  WriteDb() {
    static constexpr std::array<std::uint8_t, 32> enc = {1, 2, 3};
    static constexpr std::array<std::uint8_t, 32> mac = {4, 5, 6};
    static constexpr std::array<std::uint8_t, 32> check = {7};
    auto r = txn::TxnManager::create(std::make_unique<io::MemoryIo>(), enc, mac, 3, 42, check, 512,
                                     txn::SyncMode::Full);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (r) m = *r;
    begin();
  }

  // The reference is good until the next commit(), which replaces the transaction.
  txn::WriteTxn& t() { return *w; }

  void begin() {
    auto r = m->begin_write();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (r) w = std::move(*r);
  }

  void commit() {
    auto g = txn::WriteTxn::commit(std::move(w));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().text());
    begin();
  }

  // Every live entry of a committed table, read through a snapshot.
  std::map<std::string, std::string> committed_rows(const std::string& table) {
    std::map<std::string, std::string> out;
    txn::ReadTxn r = m->begin_read();
    auto s = txn::scan_table_rows_with_callback(r, table, Bytes(),
                                                [&](Bytes k, Bytes v) -> core::DbResult<txn::ScanControl> {
                                                  out.emplace(sv(k), sv(v));
                                                  return txn::ScanControl::Continue;
                                                });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return out;
  }

  // Every live entry of a table as the write transaction sees it.
  std::map<std::string, std::string> rows(const std::string& table) {
    std::map<std::string, std::string> out;
    auto r = w->for_each_entry(table, Bytes(), [&](Bytes k, Bytes v) -> core::DbResult<bool> {
      out.emplace(sv(k), sv(v));
      return true;
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return out;
  }
};

// Two different table names with the same 32-bit name hash.
inline std::pair<std::string, std::string> colliding_names() {
  // Searched once and then kept. With 32 hash bits, a repeat becomes more likely than not after
  // roughly 77,000 names.
  static const std::pair<std::string, std::string> found = [] {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (std::uint32_t i = 0;; ++i) {
      std::string name = "tbl" + std::to_string(i);
      // On a repeated hash emplace keeps the old entry and points to it, so the pair holds the
      // earlier name first.
      auto [it, fresh] = seen.emplace(crypto::table_name_hash(name), name);
      if (!fresh) return std::pair{it->second, name};
    }
  }();
  return found;
}

// The value type and bytes stored for `key`.
inline std::pair<page::ValueType, std::string> cell_of(txn::WriteTxn& t, const std::string& table,
                                                       const std::string& key) {
  auto leaf = t.find_leaf(t.table(table)->root, bv(key));
  EXPECT_OK(leaf);
  const std::uint8_t* b = buffer::page_map_lookup(t.pages, *leaf);
  auto pos = page::leaf_node::search(b, bv(key));
  EXPECT_TRUE(pos.found) << key;
  auto e = page::leaf_node::read_cell(b, pos.index);
  // For an overflow cell these bytes are the reference to the chain, not the value itself.
  return {e->value_type, sv(e->value)};
}

// Whether the transaction has freed page `id`.
inline bool freed_contains(const txn::WriteTxn& t, PageId id) {
  return std::find(t.allocator.freed.begin(), t.allocator.freed.end(), id) != t.allocator.freed.end();
}

}  // namespace quorvel::storage_test
