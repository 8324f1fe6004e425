// SIEVE eviction order and the verified page fetch.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "buffer/pool.h"
#include "buffer/sieve.h"
#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace quorvel::buffer {
namespace {

using core::DbError;
using page::Page;

PageRef body_for(PageId id, page::PageType type = page::PageType::Leaf) {
  PageRef r = PageRef::allocate_zeroed();
  Page::new_page(r.mutable_body(), id, type, 1);
  return r;
}

TEST(SieveCache, CapacityOneAndDuplicates) {
  SieveCache c(1);
  ASSERT_TRUE(c.insert(1, body_for(1)).has_value());
  ASSERT_TRUE(c.insert(2, body_for(2)).has_value());
  EXPECT_FALSE(c.contains(1));
  EXPECT_TRUE(c.contains(2));
  EXPECT_EQ(c.len(), 1u);
  // A second insert of a cached page keeps the first body.
  PageRef first = c.get(2);
  ASSERT_TRUE(c.insert(2, body_for(2)).has_value());
  EXPECT_TRUE(c.get(2).same_buffer(first));
}

TEST(SieveCache, EvictionFollowsTheHand) {
  SieveCache c(3);
  for (PageId id : {10u, 11u, 12u}) ASSERT_TRUE(c.insert(id, body_for(id)).has_value());  // A B C
  EXPECT_EQ(c.slot_of(10), 0u);
  EXPECT_EQ(c.slot_of(11), 1u);
  EXPECT_EQ(c.slot_of(12), 2u);
  EXPECT_TRUE(c.get(10));
  ASSERT_TRUE(c.insert(13, body_for(13)).has_value());  // D evicts A on the second look at slot 0
  EXPECT_FALSE(c.contains(10));
  EXPECT_EQ(c.slot_of(13), 0u);
  EXPECT_EQ(c.hand(), 1u);
  EXPECT_TRUE(c.get(11));  // B read after D: E evicts C instead
  ASSERT_TRUE(c.insert(14, body_for(14)).has_value());
  EXPECT_TRUE(c.contains(11));
  EXPECT_FALSE(c.contains(12));
  EXPECT_EQ(c.slot_of(14), 2u);

  // A removed slot is reused before never-used ones.
  SieveCache d(4);
  for (PageId id : {1u, 2u}) ASSERT_TRUE(d.insert(id, body_for(id)).has_value());
  d.remove(1);
  d.remove(99);
  ASSERT_TRUE(d.insert(5, body_for(5)).has_value());
  EXPECT_EQ(d.slot_of(5), 0u);
  EXPECT_EQ(d.len(), 2u);
}

TEST(SieveCache, BranchesOutlastLeavesReadOnce) {
  // A branch (slot 0) among leaves inserted as not used again: the leaves
  // go first, and the branch, never read again, survives kBranchPasses
  // passes of the hand.
  SieveCache c(4);
  ASSERT_TRUE(c.insert(1, body_for(1, page::PageType::Branch), /*visited=*/false).has_value());
  PageId next = 100;
  for (int i = 0; i < 3; ++i, ++next) ASSERT_TRUE(c.insert(next, body_for(next), /*visited=*/false).has_value());
  int inserts = 0;
  while (c.contains(1)) {
    ASSERT_TRUE(c.insert(next, body_for(next), /*visited=*/false).has_value());
    EXPECT_TRUE(c.contains(next));
    ++next;
    ++inserts;
    ASSERT_LT(inserts, 100);
  }
  // Each pass over the branch takes a round of three leaves, and the pass
  // after the last one evicts it.
  EXPECT_EQ(inserts, 3 * SieveCache::kBranchPasses + 1);
  // A leaf read since the hand passed survives the next pass; one inserted
  // as not used again is the victim.
  SieveCache d(2);
  ASSERT_TRUE(d.insert(1, body_for(1), /*visited=*/false).has_value());
  ASSERT_TRUE(d.insert(2, body_for(2), /*visited=*/false).has_value());
  EXPECT_TRUE(d.get(1));
  ASSERT_TRUE(d.insert(3, body_for(3), /*visited=*/false).has_value());
  EXPECT_TRUE(d.contains(1));
  EXPECT_FALSE(d.contains(2));
}

TEST(SieveCache, HandedOutPagesOutliveEviction) {
  SieveCache c(1);
  ASSERT_TRUE(c.insert(1, body_for(1)).has_value());
  PageRef held = c.get(1);
  ASSERT_TRUE(c.insert(2, body_for(2)).has_value());
  EXPECT_FALSE(c.contains(1));
  EXPECT_EQ(Page::page_id(held.body()), 1u);
  EXPECT_TRUE(held.unique());
  // Removal drops the cache's reference too.
  PageRef second = c.get(2);
  c.remove(2);
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(second.unique());
}

// A tiny in-memory backend for fetch tests.
class VecIo final : public io::PageIo {
 public:
  std::vector<std::uint8_t> data;
  core::DbStatus read_at(std::uint64_t off, std::span<std::uint8_t> buf) override {
    if (off + buf.size() > data.size()) return core::fail(DbError::io_message(core::IoErrorKind::UnexpectedEof, "eof"));
    std::memcpy(buf.data(), data.data() + off, buf.size());
    return {};
  }
  core::DbStatus write_at(std::uint64_t off, std::span<const std::uint8_t> b) override {
    if (off + b.size() > data.size()) data.resize(off + b.size());
    std::memcpy(data.data() + off, b.data(), b.size());
    return {};
  }
  core::DbStatus sync() override { return {}; }
  core::DbResult<std::uint64_t> len() override { return data.size(); }
  core::DbStatus set_len(std::uint64_t n) override {
    data.resize(n);
    return {};
  }
  core::DbStatus write_pages(std::span<const io::PageWrite>) override { return {}; }
  core::DbStatus write_page_refs(std::span<const io::PageRefWrite>) override { return {}; }
  core::DbStatus write_at_then_byte(std::uint64_t, std::uint8_t, std::uint64_t,
                                    std::span<const std::uint8_t>) override {
    return {};
  }
};

struct FetchFixture {
  std::array<std::uint8_t, 32> ek{}, mk{};
  crypto::PageCipher cipher{ek, mk, 1};
  VecIo io;

  FetchFixture() {
    ek.fill(1);
    mk.fill(2);
    cipher = crypto::PageCipher(ek, mk, 1);
  }
  // Stores `body` encrypted as page `id`.
  void store(PageId id, std::array<std::uint8_t, page::kPageSize>& body, bool fix_checksum = true) {
    if (fix_checksum) Page::store_checksum(body.data());
    std::array<std::uint8_t, page::kStoredPageSize> out;
    cipher.encrypt_page(id, body, out);
    ASSERT_TRUE(io.write_at(page::page_file_offset(id), out).has_value());
  }
};

TEST(PageFetch, VerifiesTagChecksumAndStructure) {
  FetchFixture f;
  std::array<std::uint8_t, page::kPageSize> body;
  Page::new_page(body.data(), 3, page::PageType::Leaf, 1);
  ASSERT_TRUE(*page::leaf_node::insert_at(body.data(), 0, page::as_bytes("k"), page::ValueType::Inline,
                                          page::as_bytes("v")));
  f.store(3, body);
  auto ok = fetch_page(f.io, 3, f.cipher);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(ok->unique());
  EXPECT_EQ(std::memcmp(ok->body(), body.data(), page::kPageSize), 0);

  // Authentic page with a wrong checksum.
  auto bad_sum = body;
  bad_sum[100] ^= 1;
  f.store(4, bad_sum, false);
  EXPECT_EQ(fetch_page(f.io, 4, f.cipher).error(), DbError::checksum_mismatch(4));

  // Authentic page whose header names another page.
  f.store(5, body);
  EXPECT_EQ(fetch_page(f.io, 5, f.cipher).error(), DbError::database_corrupted());

  // Tampered ciphertext.
  f.io.data[page::page_file_offset(3) + 40] ^= 0x80;
  EXPECT_EQ(fetch_page(f.io, 3, f.cipher).error(), DbError::page_tampered(3));
  // Beyond the end of the backend: the backend's error.
  EXPECT_EQ(fetch_page(f.io, 50, f.cipher).error().kind(), DbError::Kind::Io);
}

// A run of pages read together gives each page fetch_page's own result, in
// order, and stops at the first that fails with that page's error: a damaged
// page in the middle of a read, a checksum mismatch, a run reaching past the
// backend's end (read page by page, so a damaged page before the end is still
// named).
TEST(PageFetch, RunsOfPagesMatchPageByPageFetches) {
  constexpr PageId kFirst = 3;
  constexpr std::size_t kPages = 19;  // more than two reads of a run
  struct Case {
    const char* what;
    int tamper;        // page whose ciphertext changes, or -1
    int bad_checksum;  // page stored with a wrong checksum, or -1
    int stored_up_to;  // last page the backend holds
    std::optional<DbError> error;
    std::size_t opened;
  };
  const std::vector<Case> cases = {
      {"all good", -1, -1, 21, std::nullopt, kPages},
      {"tampered in a later read", 13, -1, 21, DbError::page_tampered(13), 10},
      {"tampered first", 3, -1, 21, DbError::page_tampered(3), 0},
      {"checksum", -1, 6, 21, DbError::checksum_mismatch(6), 3},
      {"tampered before the end", 19, -1, 20, DbError::page_tampered(19), 16},
  };
  for (const Case& c : cases) {
    FetchFixture f;
    std::vector<std::array<std::uint8_t, page::kPageSize>> bodies(kPages);
    for (std::size_t i = 0; i < kPages; ++i) {
      const PageId id = kFirst + static_cast<PageId>(i);
      if (static_cast<int>(id) > c.stored_up_to) break;
      Page::new_page(bodies[i].data(), id, page::PageType::Leaf, 1);
      const std::string key = "k" + std::to_string(id);
      ASSERT_TRUE(*page::leaf_node::insert_at(bodies[i].data(), 0, page::as_bytes(key), page::ValueType::Inline,
                                              page::as_bytes("v")));
      auto stored = bodies[i];
      if (static_cast<int>(id) == c.bad_checksum) {
        Page::store_checksum(stored.data());
        stored[200] ^= 1;
        f.store(id, stored, false);
      } else {
        f.store(id, stored);
      }
    }
    if (c.tamper >= 0) f.io.data[page::page_file_offset(static_cast<PageId>(c.tamper)) + 500] ^= 0x10;
    std::vector<PageRef> out(kPages);
    auto r = fetch_page_run(f.io, kFirst, out, f.cipher);
    EXPECT_EQ(r.has_value(), !c.error) << c.what;
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.what;
    }
    for (std::size_t i = 0; i < kPages; ++i) {
      if (i >= c.opened) {
        EXPECT_FALSE(out[i]) << c.what << " page " << kFirst + i;
        continue;
      }
      ASSERT_TRUE(out[i]) << c.what << " page " << kFirst + i;
      Page::store_checksum(bodies[i].data());
      EXPECT_EQ(std::memcmp(out[i].body(), bodies[i].data(), page::kPageSize), 0) << c.what << " page " << kFirst + i;
      EXPECT_TRUE(out[i].unique());
    }
  }
  // Past the end with nothing damaged: the backend's error.
  FetchFixture f;
  std::vector<PageRef> out(2);
  EXPECT_EQ(fetch_page_run(f.io, 40, out, f.cipher).error().kind(), DbError::Kind::Io);
}

}  // namespace
}  // namespace quorvel::buffer

#include "page/digest.h"
#include "page/overflow.h"

namespace quorvel::buffer {
namespace {

// Writes an encrypted chain of pages holding `value` (split into 8092-byte pieces).
struct VerifiedChain : FetchFixture {
  std::string value;
  page::OverflowReaderContext ctx() {
    return page::OverflowReaderContext{&io, &cipher, /*txn_id=*/5, /*high_water_mark=*/100, /*merkle_scheme=*/1,
                                       /*expected_head_digest=*/std::nullopt};
  }
  void write(const std::vector<PageId>& ids, std::size_t len, bool digest = true, PageId loop_to = 0,
             core::TxnId txn = 5) {
    value.assign(len, '\0');
    for (std::size_t i = 0; i < len; ++i) value[i] = static_cast<char>(i * 13 + 1);
    std::size_t off = 0;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      std::array<std::uint8_t, page::kPageSize> b;
      Page::new_page(b.data(), ids[j], page::PageType::Overflow, txn);
      const std::size_t n = std::min(page::overflow::kCapacity, len - off);
      page::store_u32(b.data() + 64, static_cast<std::uint32_t>(n));
      std::memcpy(b.data() + 68, value.data() + off, n);
      off += n;
      Page::set_right_child(b.data(), j + 1 < ids.size() ? ids[j + 1] : loop_to);
      if (j == 0 && digest) {
        const auto d = page::overflow_payload_digest(reinterpret_cast<const std::uint8_t*>(value.data()), len);
        std::memcpy(b.data() + 36, d.data(), d.size());
      }
      store(ids[j], b);
    }
  }
  std::string msg(PageId first, std::uint64_t len, std::uint8_t scheme = 1) {
    auto c = ctx();
    c.merkle_scheme = scheme;
    auto r = page::read_overflow_chain_verified(c, first, len, nullptr, nullptr);
    if (!r) return r.error().text();
    return std::string(r->begin(), r->end()) == value ? "ok" : "wrong bytes";
  }
};

TEST(VerifiedChainReader, AcceptsGoodChainsAndChecksDigests) {
  VerifiedChain c;
  c.write({3, 4}, 8093);
  EXPECT_EQ(c.msg(3, 8093), "ok");
  EXPECT_EQ(c.msg(0, 0), "corrupted overflow chain: overflow reference has an invalid first page or length");
  c.write({6}, 0);
  EXPECT_EQ(c.msg(6, 0), "ok");
  // No digest: accepted under scheme 0, refused under schemes 1 and 2.
  c.write({7}, 10, false);
  EXPECT_EQ(c.msg(7, 10, 0), "ok");
  EXPECT_EQ(c.msg(7, 10, 1), "corrupted overflow chain: overflow head page:7 is missing its logical payload digest");
  EXPECT_EQ(c.msg(7, 10, 2), "corrupted overflow chain: overflow head page:7 is missing its logical payload digest");
  EXPECT_EQ(c.msg(7, 10, 3), "database file is corrupted");
  // A wrong digest is refused under both schemes.
  c.write({8}, 10);
  c.value[0] ^= 1;
  std::array<std::uint8_t, page::kPageSize> b;
  Page::new_page(b.data(), 8, page::PageType::Overflow, 5);
  page::store_u32(b.data() + 64, 10);
  std::memcpy(b.data() + 68, c.value.data(), 10);
  const auto d = page::overflow_payload_digest(reinterpret_cast<const std::uint8_t*>("0123456789"), 10);
  std::memcpy(b.data() + 36, d.data(), d.size());
  c.store(8, b);
  EXPECT_EQ(c.msg(8, 10, 0), "corrupted overflow chain: overflow head page:8 payload digest does not match its contents");
}

TEST(VerifiedChainReader, RejectsCorruptChains) {
  VerifiedChain c;
  c.write({3, 4}, 2 * 8092, true, 3);  // second page points back to the first
  EXPECT_EQ(c.msg(3, 3 * 8092), "corrupted overflow chain: overflow chain beginning at page:3 contains a cycle");
  c.write({10, 11, 12}, 8093);
  EXPECT_EQ(c.msg(10, 8093), "corrupted overflow chain: overflow chain beginning at page:10 has too many pages");
  c.write({20}, 100);
  EXPECT_EQ(c.msg(20, 50), "corrupted overflow chain: overflow chain beginning at page:20 stores 100 bytes, expected 50");
  c.write({30}, 10, true, 0, 6);  // written by a later commit than the snapshot
  EXPECT_EQ(c.msg(30, 10), "database file is corrupted");
  c.write({40, 140}, 8100);
  EXPECT_EQ(c.msg(40, 8100), "page page:140 is out of bounds (beyond high water mark)");
  core::ReadBudget budget(10, 10);
  auto r = page::read_overflow_chain_verified(c.ctx(), 20, 1073741825, nullptr, &budget);
  EXPECT_EQ(r.error().text(), "corrupted overflow chain: declared length 1073741825 exceeds maximum 1073741824");
  EXPECT_EQ(budget.remaining(), 10u);
}

}  // namespace
}  // namespace quorvel::buffer
