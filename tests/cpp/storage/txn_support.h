/*
 * Runs a transaction manager over byte vectors in memory, so a test can count its I/O, make it
 * fail or cut it short. SimIo and the test share one Disk: a write changes `current` and is logged
 * in `unsynced`, and a successful flush copies `current` to `durable` and empties the log. A
 * typical test gets a manager from create_db, changes trees through begin, put and commit, then
 * passes an image of the Disk to open_image, which builds a separate Disk for the reopened file.
 * Helpers that return a bare pointer or number record a failed expectation and then return null or
 * 0, so the caller has to check the result.
 */
#pragma once
// Databases on a simulated disk for transaction-manager tests: a page I/O
// backend that remembers what was flushed, can fail or "crash" at the N-th
// write or flush, and yields the file image a reopen would see.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "buffer/btree.h"
#include "buffer/cursor.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::storage_test {

using core::DbError;
using core::PageId;
using page::Bytes;

// The view borrows the string's storage, so a temporary argument lasts just to the end of the full
// expression that uses it.
inline Bytes bytes_of(const std::string& s) { return page::as_bytes(s); }
inline std::string string_of(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The file as written (`current`) and as flushed (`durable`), with the writes
// made since the last flush.
struct Disk {
  std::vector<std::uint8_t> current;
  std::vector<std::uint8_t> durable;
  // File offset and a private copy of the bytes, in write order; TearLast replays them in that
  // order so that a later write to the same place wins.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unsynced;
  int ops = 0;             // writes and flushes so far
  int syncs = 0;
  int writes = 0;
  // Compared after `ops` has been incremented, so the first write or flush is number 1; a negative
  // value turns it off.
  int fail_at = -1;        // the op with this number fails, and every later one
  // Also counts from 1. It does not set `failed`, so the next flush can succeed and then publishes
  // what is still unsynced.
  int fail_sync_at = -1;   // only the flush with this number (counted in `syncs`) fails
  bool failed = false;
  // Reads of whole stored pages (page checks may read on several threads).
  struct Count {
    std::atomic<std::uint64_t> n{0};
    Count() = default;
    // An atomic has no copy operations; these two copy the number so that a Disk as a whole stays
    // copyable.
    Count(const Count& o) : n(o.n.load()) {}
    Count& operator=(const Count& o) {
      n = o.n.load();
      return *this;
    }
  } page_reads;

  // ScatterBlocks: a memory-mapped file reaches the disk in 4 KiB blocks in
  // any order, so each block written since the last flush independently
  // holds its newest or its flushed content (chosen from `seed`).
  enum class Crash { DropUnsynced, KeepAll, TearLast, ScatterBlocks };
  // The image a reopen would find after a crash now.
  std::vector<std::uint8_t> image(Crash how, std::uint32_t seed = 0) const {
    if (how == Crash::KeepAll) return current;
    if (how == Crash::ScatterBlocks) {
      constexpr std::uint64_t kBlock = 4096;
      std::vector<std::uint8_t> img = durable;
      // Bytes past the flushed length start as zero and stay so unless their block is picked
      // below.
      img.resize(current.size());
      // An ordered set gives a block written several times a single draw, and makes the draws
      // depend on the seed and the blocks, not on the order of the writes.
      std::set<std::uint64_t> blocks;
      for (const auto& [off, data] : unsynced) {
        // For an empty write at offset 0, `off + size - 1` would wrap round to a huge last block.
        if (data.empty()) continue;
        // A write of 100 bytes at offset 4090 ends at byte 4189 and so touches blocks 0 and 1.
        for (std::uint64_t b = off / kBlock; b <= (off + data.size() - 1) / kBlock; ++b) blocks.insert(b);
      }
      // The added 1 gives seed 0 a nonzero state; the shifts and xors below would keep a zero
      // state at zero forever.
      std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
      for (std::uint64_t b : blocks) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if ((x & 1) == 0) continue;
        const std::uint64_t from = b * kBlock;
        // The last block may be partial, and set_len may have cut the file below a block that was
        // written earlier, which the `from < to` test skips.
        const std::uint64_t to = std::min<std::uint64_t>(from + kBlock, current.size());
        if (from < to) std::memcpy(img.data() + from, current.data() + from, to - from);
      }
      return img;
    }
    std::vector<std::uint8_t> img = durable;
    if (how == Crash::TearLast) {
      for (std::size_t i = 0; i < unsynced.size(); ++i) {
        const auto& [off, data] = unsynced[i];
        // The last write keeps its first half, rounded down: 4096 bytes leave 2048, and a write of
        // one byte leaves nothing.
        const std::size_t n = i + 1 == unsynced.size() ? data.size() / 2 : data.size();
        if (img.size() < off + n) img.resize(off + n);
        std::memcpy(img.data() + off, data.data(), n);
      }
    }
    // The length counts as metadata that survived, so bytes whose write was lost read as zero and
    // the file is not short. DropUnsynced does nothing but this.
    if (img.size() < current.size()) img.resize(current.size());
    return img;
  }
};

class SimIo final : public io::PageIo {
 public:
  explicit SimIo(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
  std::shared_ptr<Disk> disk() const { return d_; }

  core::DbStatus read_at(std::uint64_t off, std::span<std::uint8_t> buf) override {
    // A read that crosses the end fails as a whole and leaves `buf` untouched. Reads do not pass
    // through step(), so they still work after an injected failure.
    if (off + buf.size() > d_->current.size()) {
      return core::fail(DbError::io_message(core::IoErrorKind::UnexpectedEof, "read past end"));
    }
    std::memcpy(buf.data(), d_->current.data() + off, buf.size());
    if (buf.size() == crypto::kStoredPageSize) d_->page_reads.n.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  core::DbStatus write_at(std::uint64_t off, std::span<const std::uint8_t> bytes) override {
    // The check comes before any change, so a failed write leaves no trace in `current` or
    // `unsynced`.
    if (auto r = step(); !r) return r;
    ++d_->writes;
    if (d_->current.size() < off + bytes.size()) d_->current.resize(off + bytes.size());
    std::memcpy(d_->current.data() + off, bytes.data(), bytes.size());
    d_->unsynced.emplace_back(off, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }
  core::DbStatus sync() override {
    if (auto r = step(); !r) return r;
    ++d_->syncs;
    // Returning here keeps `durable` and the log as they were, though the flush has been counted.
    if (d_->syncs == d_->fail_sync_at) return core::fail(DbError::io_errno(EIO));
    d_->durable = d_->current;
    d_->unsynced.clear();
    return {};
  }
  core::DbResult<std::uint64_t> len() override { return d_->current.size(); }
  core::DbStatus set_len(std::uint64_t length) override {
    // Length changes are treated as metadata that is journaled at once.
    d_->current.resize(length);
    // Resizing skips step(): it has no op number and cannot be made to fail.
    d_->durable.resize(length);
    return {};
  }
  core::DbStatus write_pages(std::span<const io::PageWrite> pages) override {
    // Each page is an op of its own, so `fail_at` can stop a batch halfway with the earlier pages
    // already written.
    for (const auto& p : pages) {
      if (auto r = write_at(p.offset, p.page); !r) return r;
    }
    return {};
  }
  core::DbStatus write_page_refs(std::span<const io::PageRefWrite> pages) override {
    for (const auto& p : pages) {
      if (auto r = write_at(p.offset, p.page); !r) return r;
    }
    return {};
  }
  core::DbStatus write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) override {
    // The byte goes last and as a separate op. If the first write fails the byte keeps its old
    // value, and TearLast right after this call drops the byte but keeps the bytes before it.
    if (auto r = write_at(offset, bytes); !r) return r;
    return write_at(byte_offset, std::span(&value, 1));
  }

 private:
  core::DbStatus step() {
    ++d_->ops;
    if (d_->failed || (d_->fail_at >= 0 && d_->ops >= d_->fail_at)) {
      // Sticky: later ops keep failing even if the test sets `fail_at` back to -1.
      d_->failed = true;
      return core::fail(DbError::io_errno(EIO));
    }
    return {};
  }
  std::shared_ptr<Disk> d_;
};

// Fixed keys, shared by create_db and open_image, so that an image taken from one database can be
// opened again.
inline constexpr std::array<std::uint8_t, 32> kEncKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
inline constexpr std::array<std::uint8_t, 32> kMacKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();
inline constexpr std::uint32_t kMacContext = 7;
inline constexpr std::array<std::uint8_t, 32> kKeyCheck{9, 9, 9};

// The caller keeps its own reference to `disk` and can inspect it or arm a failure while the
// manager is running.
inline std::shared_ptr<txn::TxnManager> create_db(std::shared_ptr<Disk> disk, txn::SyncMode mode,
                                                  std::uint64_t cache = 256) {
  auto m = txn::TxnManager::create(std::make_unique<SimIo>(disk), kEncKey, kMacKey, kMacContext, 0x1234, kKeyCheck,
                                   cache, mode);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : nullptr;
}

inline core::DbResult<std::shared_ptr<txn::TxnManager>> open_image(std::vector<std::uint8_t> image,
                                                                   txn::SyncMode mode, std::uint64_t cache = 256,
                                                                   std::shared_ptr<Disk>* out = nullptr) {
  auto d = std::make_shared<Disk>();
  // Both copies start equal and the log empty, as if the image had been fully flushed.
  d->current = image;
  d->durable = std::move(image);
  // Set before the open, so the test can look at the disk even when opening fails. The error is
  // returned, not recorded, because a test may expect it.
  if (out) *out = d;
  return txn::TxnManager::open(std::make_unique<SimIo>(d), kEncKey, kMacKey, kMacContext, cache, mode, false);
}

inline std::unique_ptr<txn::WriteTxn> begin(txn::TxnManager& m) {
  auto w = m.begin_write();
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
  return w ? std::move(*w) : nullptr;
}

// Insert or replace in one tree of the transaction.
inline core::DbStatus try_put(txn::WriteTxn& t, txn::TableState& st, const std::string& k, const std::string& v) {
  // An append is tried first; a false result means the key needs the descent below. The value is
  // stored inline whatever its length, as no overflow chain is built here.
  auto a = buffer::BTree::try_append(st, t.pages, t.allocator, t.write_id, bytes_of(k), page::ValueType::Inline,
                                     bytes_of(v));
  if (!a) return core::fail(a.error());
  if (*a) return {};
  // The descent fills `path`, and the insert relies on it and on `leaf`, so nothing may change the
  // tree between the two calls.
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(t.pages, *t.manager, st.root, bytes_of(k), path);
  if (!leaf) return core::fail(leaf.error());
  auto r = buffer::BTree::insert_descend(st, t.pages, t.allocator, t.write_id, bytes_of(k), page::ValueType::Inline,
                                         bytes_of(v), path, *leaf, std::nullopt);
  if (!r) return core::fail(r.error());
  return {};
}
inline void put(txn::WriteTxn& t, txn::TableState& st, const std::string& k, const std::string& v) {
  // A failed ASSERT leaves this function but not the calling test.
  auto r = try_put(t, st, k, v);
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

inline void put(txn::WriteTxn& t, const std::string& k, const std::string& v) { put(t, t.default_tree, k, v); }

// A new, empty named table in the transaction.
inline txn::TableState& create_table(txn::WriteTxn& t, const std::string& name) {
  auto id = t.allocator.allocate();
  EXPECT_TRUE(id.has_value());
  EXPECT_TRUE(buffer::place_new_page(t.pages, *id, page::PageType::Leaf, t.write_id).has_value());
  t.catalog_dirty = true;
  // An existing entry of the same name is replaced by the new empty tree.
  return t.tables.insert_or_assign(name, txn::TableState::for_tree(*id, 1, 0)).first->second;
}

inline std::uint64_t commit(std::unique_ptr<txn::WriteTxn> t) {
  auto g = txn::WriteTxn::commit(std::move(t));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().text());
  return g ? *g : 0;
}

using Rows = std::map<std::string, std::string>;

// Every entry of the default tree as the snapshot sees it.
inline core::DbResult<Rows> read_default(txn::ReadTxn& r) {
  Rows out;
  auto c = buffer::Cursor::seek_first(r, r.committed().root_page);
  if (!c) return core::fail(c.error());
  while (c->valid) {
    auto e = c->entry(r);
    if (!e) return core::fail(e.error());
    // Key and value are copied out before the cursor moves on. If a key came up twice, emplace
    // would keep the first row.
    out.emplace(string_of(e->key), string_of(e->value));
    auto n = c->next_entry(r);
    if (!n) return core::fail(n.error());
  }
  return out;
}

inline core::DbResult<Rows> read_table(txn::ReadTxn& r, const std::string& name) {
  Rows out;
  auto s = txn::scan_table_rows_with_callback(r, name, Bytes(), [&](Bytes k, Bytes v) -> core::DbResult<txn::ScanControl> {
    // The views are copied at once, and the callback never asks to stop, so the scan runs to its
    // end.
    out.emplace(string_of(k), string_of(v));
    return txn::ScanControl::Continue;
  });
  if (!s) return core::fail(s.error());
  return out;
}

// Includes writes that were not flushed, like image(Crash::KeepAll).
inline std::vector<std::uint8_t> current_image(const Disk& d) { return d.current; }

}  // namespace quorvel::storage_test
