#pragma once
// A database written by the transaction manager for integrity-check tests,
// with helpers to damage its pages and header.
#include <thread>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "crypto/xxh64.h"
#include "io/file_header.h"
#include "page/page.h"
#include "storage/txn_support.h"
#include "txn/integrity.h"

namespace quorvel::storage_test {

using Body = crypto::PageBody;
using txn::IntegrityIssue;
using txn::IntegrityReport;

inline std::string ikey(int i) { return fmt::format("key{:06d}", i); }

inline std::string iblob(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Runs the batch on several plain threads: the report must not change.
inline txn::PageBatchExecutor threads_executor(unsigned n_threads) {
  return [n_threads](std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < n_threads; ++t)
      ts.emplace_back([&, t] {
        for (std::size_t i = t; i < n; i += n_threads) fn(i);
      });
    for (auto& t : ts) t.join();
  };
}

inline std::string describe(const IntegrityReport& r) {
  if (r.issues.empty()) return "no findings\n";
  std::string s;
  for (const auto& i : r.issues) s += fmt::format("{}: {}\n", txn::integrity_issue_kind_name(i.kind()), i.message());
  return s;
}

class IntegrityDb : public ::testing::Test {
 protected:
  void SetUp() override {
    m = create_db(disk, txn::SyncMode::Full);
    ASSERT_TRUE(m);
    auto w = begin(*m);
    for (int i = 0; i < 800; ++i) put(*w, ikey(i), "value-" + std::to_string(i));
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->insert("t", bytes_of("big"), bytes_of(iblob(20000, 3)), true).has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->insert("t", bytes_of(ikey(i)), bytes_of("row"), true).has_value());
    commit(std::move(w));
    w = begin(*m);
    put(*w, ikey(5), "changed");  // frees the old leaf and root: a pending-free chain
    commit(std::move(w));
    // Give both header slots the newest state, so one walk covers the file.
    const auto active = m->active_slot();
    auto& img = disk->current;
    std::memcpy(img.data() + io::kSlotOffsets[1 - active], img.data() + io::kSlotOffsets[active], io::kCommitSlotSize);
    clean = img;
    slot = m->committed_state();
    ASSERT_EQ(slot.merkle_scheme, io::MerkleScheme::Scheme2);
    ASSERT_NE(slot.pending_free_head, core::kNoPage);
    ASSERT_GE(slot.tree_depth, 2);
  }

  IntegrityReport check(const txn::PageBatchExecutor* exec = nullptr) {
    auto r = txn::integrity_check(*m, nullptr, exec);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return {};
    // The same report on a pool.
    const auto pool = threads_executor(4);
    auto p = txn::integrity_check(*m, nullptr, &pool);
    EXPECT_TRUE(p.has_value());
    if (p) {
      EXPECT_EQ(p->issues, r->issues);
      EXPECT_EQ(p->pages_checked, r->pages_checked);
    }
    return *r;
  }

  Body body(PageId id) {
    crypto::PageCipher cipher(kEncKey, kMacKey, kMacContext);
    Body b;
    const auto* stored = disk->current.data() + page::page_file_offset(id);
    EXPECT_TRUE(cipher.decrypt_page(id, crypto::StoredPageSpan(stored, crypto::kStoredPageSize), b).has_value());
    return b;
  }

  // Changes a page the way a writer holding the keys could: valid tag, and a
  // valid checksum unless `keep_checksum`.
  template <class F>
  void rewrite(PageId id, F&& edit, bool fix_checksum = true) {
    Body b = body(id);
    edit(b.data());
    if (fix_checksum) page::Page::store_checksum(b.data());
    crypto::PageCipher cipher(kEncKey, kMacKey, kMacContext);
    auto* stored = disk->current.data() + page::page_file_offset(id);
    cipher.encrypt_page(id, b, std::span<std::uint8_t, crypto::kStoredPageSize>(stored, crypto::kStoredPageSize));
  }

  // Rewrites header slot `index` from `s`, sealed with the file's MAC key
  // unless `seal` is false (then encoded as given, tag included).
  void write_slot(std::size_t index, io::CommitSlot s, bool seal = true) {
    if (seal) io::CommitSlot::seal(s, kMacKey);
    const auto img = io::CommitSlot::encode(s);
    std::memcpy(disk->current.data() + io::kSlotOffsets[index], img.data(), img.size());
  }

  PageId child(PageId branch, std::size_t i) {
    Body b = body(branch);
    const std::uint16_t off = page::load_u16(b.data() + 64 + 2 * i);
    return page::load_u32(b.data() + off);
  }
  PageId first_leaf() { return child(slot.root_page, 0); }

  // The table's leaf holding the large value, and the pages of its chain.
  std::pair<PageId, std::vector<PageId>> overflow_chain() {
    auto tables = m->scan_named_tables();
    EXPECT_TRUE(tables.has_value());
    PageId leaf = tables->at(0).root_page;
    Body b = body(leaf);
    for (std::size_t i = 0; i < page::load_u16(b.data() + 24); ++i) {
      const std::uint16_t off = page::load_u16(b.data() + 64 + 2 * i);
      const std::size_t klen = page::load_u16(b.data() + off);
      if (b[off + 6 + klen] != 1) continue;
      std::vector<PageId> chain;
      for (PageId p = page::load_u32(b.data() + off + 7 + klen); p != 0; p = page::load_u32(body(p).data() + 30))
        chain.push_back(p);
      return {leaf, chain};
    }
    ADD_FAILURE() << "no overflow cell";
    return {};
  }

  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::shared_ptr<txn::TxnManager> m;
  std::vector<std::uint8_t> clean;
  io::CommitSlot slot;
};

}  // namespace quorvel::storage_test
