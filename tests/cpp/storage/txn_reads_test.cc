// Write-side reads and the node id, scan access counters, and the renderings
// used by integrity findings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "txn/integrity_format.h"
#include "txn/write_reads.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using txn::SyncMode;

// A snapshot that sees the write transaction's uncommitted tables.
template <class Manager, class Write>
txn::ReadTxn overlay_snapshot(Manager& m, const Write& w) {
  auto snap = m.begin_read();
  snap.pages = w.pages;
  snap.descriptor_cache = std::make_shared<txn::DescriptorCache>();
  txn::TableOverlay overlay;
  for (const auto& [name, st] : w.tables) overlay.tables[name] = {st.entry_count, st.root, st.depth};
  overlay.entry_count = w.default_tree.entry_count;
  overlay.root_page = w.default_tree.root;
  overlay.catalog_root = w.catalog ? w.catalog->root : m.committed_state().catalog_root;
  snap.overlay = std::move(overlay);
  return snap;
}

TEST(WriteSideReads, SeesOwnChangesAndBudget) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 100; ++i) put(*w, t, fmt::format("k{:03d}", i), "committed");
    commit(std::move(w));
  }
  auto w = begin(*m);
  auto v = w->get("t", bytes_of("k005"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(string_of(**v), "committed");
  ASSERT_TRUE(w->ensure_table("t").has_value());
  put(*w, *w->table("t"), "k005", "mine");
  put(*w, *w->table("t"), "new", "x");
  ASSERT_TRUE(w->delete_key("t", bytes_of("k006")).has_value());
  EXPECT_EQ(string_of(**w->get("t", bytes_of("k005"))), "mine");
  EXPECT_EQ(string_of(**w->get("t", bytes_of("new"))), "x");
  EXPECT_FALSE(w->get("t", bytes_of("k006"))->has_value());
  w->read_budget = std::make_shared<core::ReadBudget>(100, 3);
  auto big = w->get("t", bytes_of("k005"));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(DbError::Kind::ReadBudgetExceeded));
  EXPECT_EQ(w->read_budget->remaining(), 100u);
  w->read_budget.reset();
  auto missing = w->get("nope", bytes_of("k"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(DbError::Kind::TableNotFound));
  EXPECT_TRUE(w->entry_check().has_value());  // not latched
  EXPECT_FALSE(txn::read_leaf_value(*w, txn::FoundValue{page::ValueType::Tombstone, {1}})->has_value());
}

TEST(WriteSideReads, NodeIdAndRefresh) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  const std::array<std::uint8_t, 8> a{1, 2, 3, 4, 5, 6, 7, 8}, b{8, 7, 6, 5, 4, 3, 2, 1};
  {
    auto w = begin(*m);
    auto first = w->store_node_id(a);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    auto second = w->store_node_id(b);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    create_table(*w, "t");
    commit(std::move(w));
  }
  auto r = m->begin_read();
  auto rows = read_default(r);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[std::string(txn::kNodeIdKey)], std::string(b.begin(), b.end()));
  EXPECT_EQ(r.committed().entry_count, 1u);

  const auto gen = m->generation();
  auto w = begin(*m);
  std::vector<std::string> unknown{"nope"};
  auto bad = w->refresh_named_table(unknown);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(DbError::Kind::TableNotFound));
  EXPECT_TRUE(w->entry_check().has_value());
  ASSERT_TRUE(w->refresh_named_table(std::span<const std::string>()).has_value());
  EXPECT_TRUE(w->force_commit);
  EXPECT_EQ(commit(std::move(w)), gen + 1);  // a new slot although nothing changed
}

TEST(AccessCounters, PerThreadAndManager) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Normal);
  auto other = create_db(std::make_shared<Disk>(), SyncMode::Normal);
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 30; ++i) put(*w, t, fmt::format("k{:02d}", i), "v");
    commit(std::move(w));
    auto w2 = begin(*other);
    auto& t2 = create_table(*w2, "t");
    put(*w2, t2, "a", "b");
    commit(std::move(w2));
  }
  auto count_rows = [](txn::ReadTxn& r) { return read_table(r, "t")->size(); };
  {  // no counter registered: same rows, nothing to publish
    auto r = m->begin_read();
    EXPECT_EQ(count_rows(r), 30u);
  }
  auto g1 = txn::push_access_counter(*m);
  auto g2 = txn::push_access_counter(*m);
  auto snap = m->begin_read();  // captures both counters
  EXPECT_EQ(count_rows(snap), 30u);
  EXPECT_EQ(g1.value(), 30u);
  EXPECT_EQ(g2.value(), 30u);
  auto o = other->begin_read();
  count_rows(o);  // another manager's scan charges nothing here
  EXPECT_EQ(g1.value(), 30u);
  // A scan on another thread still charges the counters the snapshot captured.
  std::thread([&] { count_rows(snap); }).join();
  EXPECT_EQ(g1.value(), 60u);
  auto keep = g2.counter();
  { auto end = std::move(g2); }
  EXPECT_EQ(txn::active_access_counters(m->manager_id()).size(), 1u);
  std::thread([&] { count_rows(snap); }).join();
  EXPECT_EQ(keep->load(), 90u);  // alive through `keep`: still charged via the snapshot
  keep.reset();
  EXPECT_EQ(g1.value(), 90u);
  auto g3 = snap.attach_access_counter();
  EXPECT_EQ(snap.access_counters().size(), 2u);  // the dead one was pruned
}

TEST(IntegrityFormat, DigestsAndQuotedNames) {
  std::string s;
  txn::StringOutput out(s);
  EXPECT_FALSE(txn::fmt_digest(out, page::MerkleDigest{}));
  EXPECT_EQ(s, std::string(56, '0'));
  page::MerkleDigest d{};
  d[0] = 0x0f;
  d[27] = 0xa0;
  s.clear();
  txn::fmt_digest(out, d);
  EXPECT_EQ(s.substr(0, 2), "0f");
  EXPECT_EQ(s.substr(54), "a0");
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b", "`a\\\\b`"},
      {"a`b", "`a\\`b`"},
      {"\xC3\xA9", "`\\xc3\\xa9`"},
      {"", "``"},
      {std::string("\x00\x7f ~", 4), "`\\x00\\x7f ~`"},
  };
  for (const auto& [name, want] : cases) {
    s.clear();
    EXPECT_FALSE(txn::fmt_quoted_name(out, name));
    EXPECT_EQ(s, want);
  }
  struct Refusing final : txn::TextOutput {
    int left = 2;
    bool write(std::string_view) override { return left-- > 0; }
  } refusing;
  EXPECT_TRUE(txn::fmt_quoted_name(refusing, "abc"));
}

}  // namespace
}  // namespace quorvel::storage_test

namespace quorvel::storage_test {
namespace {

// Through the write transaction's own table and entry operations: large
// values go to overflow chains, whose payload digests the commit's Merkle
// pass folds in and the snapshot's verified chain reader checks.
// Checking a branch against its digest reads and decrypts every child; a
// scan that follows uses those bodies instead of reading each page again.
// What is kept stays bounded, and a rewritten page is never served from it.
TEST(TxnIntegration, ChildrenReadForADigestCheckAreReadOnce) {
  auto disk = std::make_shared<Disk>();
  Rows expect;
  {
    auto m = create_db(disk, SyncMode::Full);
    auto w = begin(*m);
    for (int i = 0; i < 12000; ++i) {
      const std::string k = fmt::format("key{:06d}", i), v = fmt::format("{}{}", i, std::string(900, 'v'));
      put(*w, k, v);
      expect[k] = v;
    }
    commit(std::move(w));
  }
  std::shared_ptr<Disk> d;
  auto m = open_image(disk->current, SyncMode::Full, 64, &d);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const std::uint32_t pages = (*m)->committed_state().high_water_mark;
  {
    auto r = (*m)->begin_read();
    d->page_reads.n = 0;
    auto got = read_default(r);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == expect);
    EXPECT_LE(d->page_reads.n.load(), pages);  // each page of the tree read once
  }

  // Lookups check branches without using most of their children.
  auto fresh = open_image(disk->current, SyncMode::Full, 64, &d);
  ASSERT_TRUE(fresh.has_value());
  for (int i = 0; i < 12000; i += 97) {
    auto r = (*fresh)->begin_read();
    const std::string k = fmt::format("key{:06d}", i);
    auto c = buffer::Cursor::seek(r, r.committed().root_page, bytes_of(k));
    ASSERT_TRUE(c.has_value() && c->valid);
    EXPECT_EQ(string_of(c->entry(r)->key), k);
  }

  // A commit that rewrites checked pages: later reads see the new rows.
  auto w = begin(**fresh);
  for (int i = 0; i < 12000; i += 5) {
    const std::string k = fmt::format("key{:06d}", i), v = fmt::format("new{}", i);
    put(*w, k, v);
    expect[k] = v;
  }
  commit(std::move(w));
  auto r = (*fresh)->begin_read();
  auto got = read_default(r);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == expect);
}

// A snapshot keeps a bounded number of pages: a scan over many more pages
// than the cache holds only its route, its leaf and a few recent pages, and
// reads what it dropped again from the file, authenticated again. Pages a
// cursor or a value view holds stay valid whatever the snapshot reads meanwhile.
TEST(TxnIntegration, LongScansKeepBoundedPagesAndReadDroppedOnesAgain) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full, 8);
  Rows expect;
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("t").has_value());
    for (int i = 0; i < 6000; ++i) {
      const std::string k = fmt::format("key{:06d}", i), v = fmt::format("{}{}", i, std::string(150, 'v'));
      ASSERT_TRUE(w->insert("t", bytes_of(k), bytes_of(v), true).has_value());
      expect[k] = v;
    }
    commit(std::move(w));
  }
  const std::uint32_t pages = m->committed_state().high_water_mark;
  ASSERT_GT(pages, 100u);
  auto r = m->begin_read();
  const std::size_t bound = r.pages.capacity();
  ASSERT_GT(bound, 0u);
  ASSERT_LT(bound * 4, pages);

  // A view with its holder and a cursor standing on the first entry.
  std::vector<std::uint8_t> scratch;
  page::PageRef held;
  auto view = r.get_view("t", bytes_of("key000003"), scratch, held);
  const PageId root = r.open_table("t")->root;
  auto first = buffer::Cursor::seek_first(r, root);
  ASSERT_TRUE(first.has_value());

  auto scan = [&]() -> core::DbResult<Rows> {
    Rows out;
    auto c = buffer::Cursor::seek_first(r, root);
    if (!c) return core::fail(c.error());
    while (c->valid) {
      EXPECT_LE(r.cached_pages(), bound);
      auto e = c->entry(r);
      if (!e) return core::fail(e.error());
      out.emplace(string_of(e->key), string_of(e->value));
      if (auto n = c->next_entry(r); !n) return core::fail(n.error());
    }
    return out;
  };
  const std::uint64_t reads_before = disk->page_reads.n.load();
  auto once = scan();
  ASSERT_TRUE(once.has_value()) << once.error().text();
  EXPECT_TRUE(*once == expect);
  const std::uint64_t first_reads = disk->page_reads.n.load() - reads_before;
  auto twice = scan();
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_TRUE(*twice == expect);
  EXPECT_GE(disk->page_reads.n.load() - reads_before, first_reads + pages / 2);  // read from the file again

  // What was held is intact, and the held cursor walks on to the end.
  ASSERT_TRUE(view.has_value() && view->has_value());
  EXPECT_EQ(string_of(**view), expect["key000003"]);
  EXPECT_EQ(string_of(first->entry(r)->key), "key000000");
  const PageId first_leaf = first->leaf;
  std::size_t walked = 0;
  while (first->valid) {
    ++walked;
    ASSERT_TRUE(first->next_entry(r).has_value());
  }
  EXPECT_EQ(walked, expect.size());

  // A dropped page read again is authenticated again: a flipped ciphertext
  // bit in the first leaf surfaces on the next scan.
  disk->current[page::page_file_offset(first_leaf) + 100] ^= 1;
  auto tampered = scan();
  ASSERT_FALSE(tampered.has_value());
  EXPECT_TRUE(tampered.error().is(DbError::Kind::PageTampered)) << tampered.error().text();
}

TEST(TxnIntegration, OverflowValuesCommitReadAndCompact) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  std::map<std::string, std::string> expect;
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("docs").has_value());
    for (int i = 0; i < 40; ++i) {
      const std::string k = fmt::format("doc{:02d}", i);
      const std::string v(100 + i * 700, static_cast<char>('a' + i % 26));
      auto r = w->insert("docs", bytes_of(k), bytes_of(v), true);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      expect[k] = v;
    }
    commit(std::move(w));
  }
  auto r = m->begin_read();
  for (const auto& [k, v] : expect) {
    auto got = r.get("docs", bytes_of(k));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(string_of(**got), v) << k;
  }
  EXPECT_EQ(*read_table(r, "docs"), expect);
  auto dest = std::make_shared<Disk>();
  SimIo io(dest);
  ASSERT_TRUE(m->compact_into(io).has_value());
  auto copy = open_image(dest->durable, SyncMode::Full);
  ASSERT_TRUE(copy.has_value());
  auto rc = (*copy)->begin_read();
  auto rows = read_table(rc, "docs");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(*rows, expect);
  // Replacing values frees their chains; a later writer reuses the pages.
  {
    auto w = begin(*m);
    for (int i = 0; i < 40; i += 2) ASSERT_TRUE(w->insert("docs", bytes_of(fmt::format("doc{:02d}", i)), bytes_of("s"), true));
    commit(std::move(w));
  }
  auto r2 = m->begin_read();
  EXPECT_EQ(string_of(**r2.get("docs", bytes_of("doc00"))), "s");
  EXPECT_EQ(string_of(**r.get("docs", bytes_of("doc02"))), expect["doc02"]);  // the old snapshot is intact
}

TEST(TxnIntegration, ValueViewsPointIntoTheSnapshot) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  const std::string big(30000, 'q');
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("t").has_value());
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w->insert("t", bytes_of(fmt::format("k{:05d}", i)), bytes_of(fmt::format("v{}", i)), true));
    ASSERT_TRUE(w->insert("t", bytes_of("big"), bytes_of(big), true));
    commit(std::move(w));
  }
  auto r = m->begin_read();
  std::vector<std::uint8_t> scratch;
  // An inline value is viewed inside a leaf the snapshot holds, and stays
  // valid while other lookups run.
  auto first = r.get_view("t", bytes_of("k00007"), scratch);
  ASSERT_TRUE(first.has_value() && first->has_value());
  const Bytes view = **first;
  bool in_leaf = false;
  r.pages.for_each([&](PageId, const page::PageRef& p) {
    in_leaf |= view.data() >= p.body() && view.data() + view.size() <= p.body() + crypto::kPageBodySize;
  });
  EXPECT_TRUE(in_leaf);
  for (int i = 0; i < 2000; i += 37) {
    auto v = r.get_view("t", bytes_of(fmt::format("k{:05d}", i)), scratch);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(string_of(**v), fmt::format("v{}", i));
  }
  EXPECT_EQ(string_of(view), "v7");
  EXPECT_TRUE(scratch.empty());
  // An overflow value is read into the scratch buffer; an absent key has no view.
  auto b = r.get_view("t", bytes_of("big"), scratch);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->data(), scratch.data());
  EXPECT_EQ(string_of(**b), big);
  auto none = r.get_view("t", bytes_of("nope"), scratch);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// get_into fills the start of the caller's buffer with an inline or overflow
// value and only reports the length of one that does not fit; an overlay
// snapshot reads its uncommitted chain the same way.
TEST(TxnIntegration, ValuesReadIntoACallersBuffer) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  const std::string big(30000, 'q');
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->insert("t", bytes_of("small"), bytes_of("abc"), true));
    ASSERT_TRUE(w->insert("t", bytes_of("big"), bytes_of(big), true));
    commit(std::move(w));
  }
  auto r = m->begin_read();
  struct Case {
    const char* key;
    std::size_t room;
    std::optional<std::size_t> len;
    std::string expect;  // the buffer afterwards
  };
  const Case cases[] = {
      {"small", 5, 3, "abc.."},
      {"small", 3, 3, "abc"},
      {"small", 2, 3, ".."},
      {"big", 30000, 30000, big},
      {"big", 30001, 30000, big + "."},
      {"big", 29999, 30000, std::string(29999, '.')},
      {"nope", 4, std::nullopt, "...."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + std::to_string(c.room));
    std::vector<std::uint8_t> buf(c.room, '.');
    auto got = r.get_into("t", bytes_of(c.key), buf);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.len);
    EXPECT_EQ(string_of(buf), c.expect);
  }

  auto w = begin(*m);
  const std::string fresh(20000, 'z');
  ASSERT_TRUE(w->insert("t", bytes_of("big"), bytes_of(fresh), true).has_value());
  auto snap = overlay_snapshot(*m, *w);
  std::vector<std::uint8_t> buf(20000);
  auto got = snap.get_into("t", bytes_of("big"), buf);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::size_t>(20000));
  EXPECT_EQ(string_of(buf), fresh);
}

// Readers on other threads always see one whole committed state while a
// writer keeps committing.
TEST(TxnIntegration, ConcurrentSnapshotsSeeWholeCommits) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Normal, 8);
  constexpr int kKeys = 300;
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < kKeys; ++i) put(*w, t, fmt::format("k{:04d}", i), "r0");
    commit(std::move(w));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 3; ++n) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = m->begin_read();
        auto rows = read_table(r, "t");
        if (!rows) {
          ADD_FAILURE() << rows.error().text();
          return;
        }
        const std::string& first = rows->begin()->second;
        for (const auto& [k, v] : *rows) {
          if (v != first) {
            ADD_FAILURE() << "mixed commits in one snapshot: " << first << " and " << v;
            return;
          }
        }
        if (rows->size() != kKeys) ADD_FAILURE() << rows->size();
        ++checks;
      }
    });
  }
  for (int round = 1; round <= 60; ++round) {
    auto w = begin(*m);
    ASSERT_TRUE(w->ensure_table("t").has_value());
    for (int i = 0; i < kKeys; ++i) put(*w, *w->table("t"), fmt::format("k{:04d}", i), fmt::format("r{}", round));
    commit(std::move(w));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
}  // namespace quorvel::storage_test

namespace quorvel::storage_test {
namespace {

// In Off mode a commit that only changes loaded tables (same depths) leaves
// the catalog alone: the slot's pinned inline entries carry the new roots,
// and name resolution prefers them over the stale catalog descriptors.
TEST(TxnIntegration, OffModeRecordsTablesInlineOnly) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Off);
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->insert("t", bytes_of("a"), bytes_of("1"), true).has_value());
    commit(std::move(w));
  }
  const PageId catalog = m->committed_state().catalog_root;
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->insert("t", bytes_of("a"), bytes_of("2"), true).has_value());
    commit(std::move(w));
  }
  const io::CommitSlot c = m->committed_state();
  EXPECT_EQ(c.catalog_root, catalog);  // the catalog was not rewritten
  ASSERT_EQ(c.named_tables.size(), 1u);
  EXPECT_TRUE(c.named_tables[0].pinned());
  auto listed = m->scan_named_tables();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE((*listed)[0].root_page, c.named_tables[0].root_page);  // stale in the catalog
  auto o = open_image(disk->current, SyncMode::Full);
  ASSERT_TRUE(o.has_value());
  {
    auto r = (*o)->begin_read();
    EXPECT_EQ(string_of(**r.get("t", bytes_of("a"))), "2");
  }
  {  // a durable commit that does not touch the table keeps its entry pinned
    auto w = begin(**o);
    put(*w, "x", "y");
    commit(std::move(w));
  }
  const io::CommitSlot c2 = (*o)->committed_state();
  ASSERT_EQ(c2.named_tables.size(), 1u);
  EXPECT_TRUE(c2.named_tables[0].pinned());
  auto r = (*o)->begin_read();
  EXPECT_EQ(string_of(**r.get("t", bytes_of("a"))), "2");
}

}  // namespace
}  // namespace quorvel::storage_test

namespace quorvel::storage_test {
namespace {

// A snapshot with an overlay reads the write transaction's uncommitted
// tables, including a chain that has no payload digest yet.
TEST(TxnIntegration, OverlaySnapshotReadsUncommittedState) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  {
    auto w = begin(*m);
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->insert("t", bytes_of("a"), bytes_of("old"), true).has_value());
    commit(std::move(w));
  }
  auto w = begin(*m);
  const std::string big(20000, 'z');
  ASSERT_TRUE(w->insert("t", bytes_of("a"), bytes_of("new"), true).has_value());
  ASSERT_TRUE(w->insert("t", bytes_of("b"), bytes_of(big), true).has_value());
  auto snap = overlay_snapshot(*m, *w);
  EXPECT_EQ(string_of(**snap.get("t", bytes_of("a"))), "new");
  EXPECT_EQ(string_of(**snap.get("t", bytes_of("b"))), big);
  auto plain = m->begin_read();
  EXPECT_EQ(string_of(**plain.get("t", bytes_of("a"))), "old");
  EXPECT_FALSE(plain.get("t", bytes_of("b"))->has_value());
}

}  // namespace
}  // namespace quorvel::storage_test
