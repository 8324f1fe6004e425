// Branch pages checked against the digests remembered for their children:
// a lookup beyond the pool reads only the pages on its path, an older image
// put back after its digest was remembered is still refused, and a map
// forgotten over its budget is learned again from the roots.
#include <gtest/gtest.h>

#include "page/branch_node.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using txn::SyncMode;

std::string key_of(int i) { return fmt::format("key{:06d}", i); }
std::string value_of(int round, int i) { return fmt::format("v{}-{}-{}", round, i, std::string(80, 'x')); }

constexpr int kKeys = 20000;

// A default tree three levels deep, rewritten in part by later commits so
// that older images of some of its pages exist.
struct Tree {
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::vector<std::vector<std::uint8_t>> images;
  Rows expect;

  void build() {
    auto m = create_db(disk, SyncMode::Full);
    for (int round = 0; round < 3; ++round) {
      auto w = begin(*m);
      for (int i = 0; i < kKeys; i += round == 0 ? 1 : 97) {
        put(*w, key_of(i), value_of(round, i));
        expect[key_of(i)] = value_of(round, i);
      }
      commit(std::move(w));
      images.push_back(disk->current);
    }
  }
};

// Page reads of one lookup.
std::uint64_t lookup_reads(txn::TxnManager& m, Disk& d, int i, const std::string& want) {
  auto r = m.begin_read();
  const std::uint64_t before = d.page_reads.n.load();
  auto c = buffer::Cursor::seek(r, r.committed().root_page, bytes_of(key_of(i)));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  if (c && c->valid) {
    auto e = c->entry(r);
    EXPECT_TRUE(e.has_value());
    if (e) { EXPECT_EQ(string_of(e->value), want); }
  }
  return d.page_reads.n.load() - before;
}

TEST(KnownDigests, LookupsBeyondThePoolReadOnlyTheirPath) {
  Tree t;
  t.build();
  std::shared_ptr<Disk> d;
  auto o = open_image(t.disk->current, SyncMode::Full, 16, &d);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  txn::TxnManager& m = **o;
  {
    auto r = m.begin_read();
    auto all = read_default(r);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    ASSERT_TRUE(*all == t.expect);
  }
  const auto learned = m.digest_check_stats();
  EXPECT_GT(learned.digests_held, 200u);
  // A 16-page pool holds almost nothing of the tree: each lookup loads its
  // branches and leaf again, and checks the branches from the remembered
  // digests of their children instead of reading those children.
  std::uint64_t reads = 0;
  for (int i = 0; i < kKeys; i += 1009) {
    const std::uint64_t n = lookup_reads(m, *d, i, t.expect[key_of(i)]);
    EXPECT_LE(n, 3u) << key_of(i);
    reads += n;
  }
  EXPECT_GT(reads, 0u);
  const auto after = m.digest_check_stats();
  EXPECT_GT(after.branches_from_known, learned.branches_from_known);
  EXPECT_EQ(after.children_read, learned.children_read);
  EXPECT_EQ(after.branches_by_reading, learned.branches_by_reading);
  // The map costs about 28 bytes per page reached, in blocks of 1024 ids.
  EXPECT_LE(after.map_bytes, (t.disk->current.size() / crypto::kStoredPageSize / txn::DigestMap::kBlockPages + 1) *
                                 txn::DigestMap::kBlockBytes * 2);
}

// A cold branch check reads only its children's headers: a lookup reads in
// full only the pages on its path. The check does not authenticate those
// headers (their digests must hash to the branch's own), so each child is
// authenticated when it is read: a child whose body was altered passes its
// parent's check and is refused when read; one whose header digest was
// altered fails the check, which then names that page as before.
TEST(KnownDigests, ColdChecksReadHeadersAndChildrenAreAuthenticatedWhenRead) {
  Tree t;
  t.build();
  const std::vector<std::uint8_t>& current = t.disk->current;
  {
    std::shared_ptr<Disk> d;
    auto o = open_image(current, SyncMode::Full, 8, &d);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_LE(lookup_reads(**o, *d, 5000, t.expect[key_of(5000)]), 3u);
    EXPECT_GT((*o)->digest_check_stats().children_read, 20u);
  }
  const std::size_t pages = (current.size() - crypto::kFileHeaderSize) / crypto::kStoredPageSize;
  // Byte offsets within a stored page: the last byte of the body, a byte of the digest.
  for (std::size_t at : {crypto::kPageIvSize + crypto::kPageBodySize - 1, crypto::kPageIvSize + page::hdr::kDigest + 3}) {
    int refused = 0;
    for (PageId p = 1; p < pages && refused < 4; p += 7) {
      SCOPED_TRACE(fmt::format("page {}, byte {}", p, at));
      std::vector<std::uint8_t> image = current;
      image[page::page_file_offset(p) + at] ^= 0x20;
      auto o = open_image(image, SyncMode::Full, 8);
      if (!o) continue;  // a page the open itself reads
      auto r = (*o)->begin_read();
      auto got = read_default(r);
      if (got) {
        EXPECT_TRUE(*got == t.expect);  // a page the tree does not reach
        continue;
      }
      EXPECT_EQ(got.error().text(), core::DbError::page_tampered(p).text());
      ++refused;
    }
    EXPECT_EQ(refused, 4) << at;
  }
}

// Random lookups through a pool with room for every branch but few leaves:
// each leaf is read once, and those must not push out the branches every
// descent passes, so a lookup reads about one page (its leaf).
TEST(KnownDigests, LeavesReadOnceDoNotPushOutTheBranches) {
  // Long keys: about 25 children per branch, so there are tens of branches.
  constexpr int kLongKeys = 20000;
  auto long_key = [](int i) { return fmt::format("{:06d}{}", i, std::string(300, 'k')); };
  auto disk = std::make_shared<Disk>();
  {
    auto m = create_db(disk, SyncMode::Full);
    auto w = begin(*m);
    for (int i = 0; i < kLongKeys; ++i) put(*w, long_key(i), std::to_string(i));
    commit(std::move(w));
  }
  std::size_t branches = 0;
  {
    auto o = open_image(disk->current, SyncMode::Full, 4096);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    auto r = (*o)->begin_read();
    std::vector<PageId> stack{r.committed().root_page};
    while (!stack.empty()) {
      auto pg = r.page(stack.back());
      stack.pop_back();
      ASSERT_TRUE(pg.has_value());
      const std::uint8_t* b = pg->body();
      if (!page::Page::is_type(b, page::PageType::Branch)) continue;
      ++branches;
      for (std::size_t i = 0; i <= page::Page::cell_count(b); ++i) {
        const PageId c = page::branch_node::child_at(b, i);
        if (c != core::kNoPage) stack.push_back(c);
      }
    }
  }
  ASSERT_GE(branches, 20u);
  std::shared_ptr<Disk> d;
  auto o = open_image(disk->current, SyncMode::Full, branches * 3 / 2, &d);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  txn::TxnManager& m = **o;
  std::uint64_t state = 12345;
  auto lookup = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const int i = static_cast<int>((state >> 33) % kLongKeys);
    auto r = m.begin_read();
    const std::uint64_t before = d->page_reads.n.load();
    auto c = buffer::Cursor::seek(r, r.committed().root_page, bytes_of(long_key(i)));
    EXPECT_TRUE(c && c->valid);
    if (c && c->valid) {
      auto e = c->entry(r);
      EXPECT_TRUE(e && string_of(e->value) == std::to_string(i));
    }
    return d->page_reads.n.load() - before;
  };
  for (int n = 0; n < 300; ++n) lookup();  // the branches come in, their children's digests are learned
  constexpr int kLookups = 500;
  std::uint64_t reads = 0;
  for (int n = 0; n < kLookups; ++n) reads += lookup();
  EXPECT_LE(reads, kLookups * 11 / 10);
}

// Puts older images of every page that has one back into the live file of
// an open manager that has read (and so remembered the digests of) the
// whole tree; every read must refuse them or see the current rows.
void older_images_stay_refused(std::size_t budget) {
  Tree t;
  t.build();
  std::shared_ptr<Disk> d;
  auto o = open_image(t.disk->current, SyncMode::Full, 8, &d);
  ASSERT_TRUE(o.has_value());
  txn::TxnManager& m = **o;
  m.set_digest_budget(budget);
  const std::vector<std::uint8_t> current = d->current;
  const std::uint32_t hwm = m.committed_state().high_water_mark;
  int refused = 0, remembered = 0;
  for (PageId p = 0; p < hwm; ++p) {
    const std::uint64_t off = page::page_file_offset(p);
    const auto& old = t.images[1];
    // Pages the file grew by since that image have no older version.
    if (off + crypto::kStoredPageSize > old.size()) continue;
    if (std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, current.begin() + off)) continue;
    SCOPED_TRACE(fmt::format("page {}", p));
    {
      auto r = m.begin_read();
      auto all = read_default(r);
      ASSERT_TRUE(all.has_value()) << all.error().text();
    }
    if (budget < txn::DigestMap::kBlockBytes) {
      // Over its budget the map is forgotten when a writer starts, and the
      // reads below learn it again from the root.
      auto w = m.begin_write();
      ASSERT_TRUE(w.has_value());
      EXPECT_LE(m.digest_check_stats().digests_held, 1u);
    }
    remembered += m.expected_digest(p).has_value() ? 1 : 0;
    std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, d->current.begin() + off);
    m.with_pool([&](buffer::SieveCache& pool) { pool.remove(p); });
    {
      auto r = m.begin_read();
      auto got = read_default(r);
      if (got) {
        EXPECT_TRUE(*got == t.expect) << "stale rows served";
      } else {
        ++refused;
      }
    }
    std::copy(current.begin() + off, current.begin() + off + crypto::kStoredPageSize, d->current.begin() + off);
  }
  EXPECT_GT(refused, 0);
  if (budget >= txn::DigestMap::kBlockBytes) {
    EXPECT_EQ(remembered, refused) << "every page whose digest was remembered is refused when replayed";
  } else {
    EXPECT_GT(m.digest_check_stats().map_resets, 0u);
  }
}

TEST(KnownDigests, OlderImagesAreRefusedAfterTheirDigestIsRemembered) {
  older_images_stay_refused(txn::TxnManager::kDefaultDigestBudget);
}

TEST(KnownDigests, OlderImagesAreRefusedAfterTheMapIsForgotten) { older_images_stay_refused(1); }

// A leaf naming many overflow heads, loaded again once the pool lost it or
// rewritten by a commit, takes their digests from the map instead of reading
// every head; a head put back from an older chain after its digest was
// remembered is still refused when its value is read, and the leaf's other
// values stay readable.
TEST(KnownDigests, ALeafLoadedAgainReadsOnlyTheHeadItNeeds) {
  constexpr int kDocs = 40;
  auto doc = [](int i) { return fmt::format("doc{:02d}", i); };
  auto disk = std::make_shared<Disk>();
  std::vector<std::vector<std::uint8_t>> images;
  Rows expect;
  {
    auto m = create_db(disk, SyncMode::Full);
    for (int round = 0; round < 3; ++round) {
      auto w = begin(*m);
      ASSERT_TRUE(round == 0 ? w->create_table("docs").has_value() : w->ensure_table("docs").has_value());
      for (int i = 0; i < kDocs; ++i) {
        const std::string v(4000, static_cast<char>('a' + round));  // one overflow page each
        ASSERT_TRUE(w->insert("docs", bytes_of(doc(i)), bytes_of(v), true).has_value());
        expect[doc(i)] = v;
      }
      commit(std::move(w));
      images.push_back(disk->current);
    }
  }
  std::shared_ptr<Disk> d;
  auto o = open_image(disk->current, SyncMode::Full, 4, &d);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  txn::TxnManager& m = **o;
  auto get = [&](int i) { return m.begin_read().get("docs", bytes_of(doc(i))); };
  for (int i = 0; i < kDocs; ++i) {
    auto v = get(i);
    ASSERT_TRUE(v && *v) << doc(i);
    ASSERT_EQ(string_of(**v), expect[doc(i)]);
  }
  const std::uint32_t hwm = m.committed_state().high_water_mark;
  auto empty_pool = [&] {
    m.with_pool([&](buffer::SieveCache& pool) {
      for (PageId p = 0; p < hwm; ++p) pool.remove(p);
    });
  };
  // With the pool emptied before each read, each loads the leaf again.
  const std::uint64_t before = d->page_reads.n.load();
  for (int i = 0; i < kDocs; ++i) {
    empty_pool();
    ASSERT_TRUE(get(i).has_value());
  }
  EXPECT_LE(d->page_reads.n.load() - before, 3u * kDocs) << "a leaf load read the heads it does not need";

  int refused = 0;
  bool one_value_refused = false;  // a head: its leaf's other values read on
  for (PageId p = 0; p < hwm; ++p) {
    const std::uint64_t off = page::page_file_offset(p);
    for (const auto& old : images) {
      if (old.size() < off + crypto::kStoredPageSize ||
          std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, d->current.begin() + off))
        continue;
      const std::vector<std::uint8_t> current(d->current.begin() + off,
                                              d->current.begin() + off + crypto::kStoredPageSize);
      std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, d->current.begin() + off);
      int refused_here = 0;
      for (int i = 0; i < kDocs; ++i) {
        empty_pool();
        auto v = get(i);
        if (!v) {
          ++refused_here;
          continue;
        }
        EXPECT_TRUE(*v && string_of(**v) == expect[doc(i)]) << "stale value of " << doc(i) << " from page " << p;
      }
      refused += refused_here;
      one_value_refused = one_value_refused || refused_here == 1;
      std::copy(current.begin(), current.end(), d->current.begin() + off);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(one_value_refused);

  // A commit rewriting that leaf hashes its unchanged heads' digests from the
  // map as well, instead of reading each head.
  empty_pool();
  auto w = begin(m);
  ASSERT_TRUE(w->ensure_table("docs").has_value());
  ASSERT_TRUE(w->insert("docs", bytes_of(doc(0)), bytes_of(std::string(4000, 'z')), true).has_value());
  const std::uint64_t before_commit = d->page_reads.n.load();
  commit(std::move(w));
  EXPECT_LE(d->page_reads.n.load() - before_commit, 4u) << "the commit read heads it did not change";
  auto v = get(kDocs - 1);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(string_of(**v), expect[doc(kDocs - 1)]);
}

}  // namespace
}  // namespace quorvel::storage_test
