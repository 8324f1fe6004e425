// Table listing, page digests and leaf entries served from one snapshot,
// the checks on a peer's table list, and the diff against a peer that
// answers digest requests from its own database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "sync/digest.h"
#include "sync/patch.h"
#include "sync/sync_db_util.h"
#include "sync/sync_test_util.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::create_db;
using testing::put_rows;
using testing::TempDir;

std::string key_text(const DiffEntry& e) { return std::string(e.key.begin(), e.key.end()); }

// Returns a copy, but the copy keeps the same served state as the list entry, since served is a
// shared pointer. A missing name records a failure and gives back an empty table, so the test runs
// on.
SyncTable table_named(SyncTableList& list, const std::string& name) {
  for (SyncTable& t : list.tables)
    if (t.name == name) return t;
  ADD_FAILURE() << "no table " << name;
  return {};
}

// The responder's side of the digest walk: answers each DigestRequest and
// EntriesRequest for `table` until Done, as a session does; counts the
// digest requests.
std::future<int> serve_digests(NoiseTransport& t, SyncTable table, std::atomic<int>* entries_served = nullptr) {
  // The loop runs on its own thread because the diff blocks on each answer. t is captured by
  // reference and has to outlive the future; the table is a copy.
  return std::async(std::launch::async, [&t, table, entries_served]() mutable {
    int answered = 0;
    for (;;) {
      auto m = t.recv();
      if (!m || m->is<SyncMessage::Done>()) return answered;
      // An EntriesRequest for any number of pages but one falls through to the digest check below
      // and ends in -1.
      if (const auto* req = m->get_if<SyncMessage::EntriesRequest>(); req && req->page_ids.size() == 1) {
        if (entries_served) ++*entries_served;
        auto e = leaf_entries(table, req->page_ids[0]);
        (void)t.send(e ? SyncMessage{SyncMessage::EntriesResponse{std::move(*e)}}
                       : SyncMessage{SyncMessage::Error{db_error_text(e.error())}});
        continue;
      }
      const auto* req = m->get_if<SyncMessage::DigestRequest>();
      // -1 cannot be a real count, so a test that checks the count notices an unexpected request.
      if (!req || req->page_ids.size() != 1) return -1;
      auto d = page_digest(table, req->page_ids[0]);
      if (d) {
        (void)t.send(SyncMessage::DigestResponse{{std::move(*d)}});
      } else {
        (void)t.send(SyncMessage::Error{db_error_text(d.error())});
      }
      ++answered;
    }
  });
}

struct TwoDatabases : ::testing::Test {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> a = create_db(dir.file("a.db"));
  std::shared_ptr<database::DatabaseCore> b = create_db(dir.file("b.db"));

  // Diffs A's table against B's over a transport, B serving its digests.
  DbResult<TableDiff> diff(const std::string& name, int* requests = nullptr, std::atomic<int>* entries = nullptr) {
    // Each listing fixes its own snapshot, so the diff compares the databases as they stand at
    // this point.
    auto la = list_sync_tables(*a);
    auto lb = list_sync_tables(*b);
    EXPECT_TRUE(la && lb);
    SyncTable local = table_named(*la, name), remote = table_named(*lb, name);
    auto p = testing::transport_pair(testing::key_of(30));
    auto server = serve_digests(*p.responder, remote, entries);
    auto r = diff_table(local, remote.root_page, remote.root_hash, *p.initiator);
    (void)p.initiator->send(SyncMessage::Done{});
    // The Done above is what ends the server's loop; without it this get() would keep waiting
    // while the transport stays open.
    const int n = server.get();
    if (requests) *requests = n;
    return r;
  }
};

TEST_F(TwoDatabases, ListingSkipsReservedTreesAndSharesOneSnapshot) {
  auto empty = list_sync_tables(*a);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->tables.empty());

  put_rows(*a, "users", 0, 10);
  // Two leading underscores mark a reserved tree, which the listing leaves out; a single one, as
  // in _one, is an ordinary table.
  put_rows(*a, "__idx_users_name", 0, 3);
  put_rows(*a, "_one", 0, 1);
  auto list = list_sync_tables(*a);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const SyncTable& t : list->tables) {
    names.push_back(t.name);
    EXPECT_TRUE(t.hashes);
    EXPECT_NE(t.root_page, core::kNoPage);
    EXPECT_NE(t.root_hash, RootHash{});
    EXPECT_EQ(t.snapshot, list->tables.front().snapshot);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_one", "users"}));
  EXPECT_EQ(list->generation, a->manager()->generation());
}

TEST(SyncTableChecks, AdvertisedListRules) {
  struct Case {
    const char* name;
    std::vector<TableInfo> tables;
    std::optional<std::string> want;
  };
  // The result is the refusal text, or nullopt if the list is fine. Names run from 1 to 2048
  // bytes, may start with one underscore but not two, and may not repeat; root pages must differ
  // and must not be kNoPage. A name that is not UTF-8 is quoted with U+FFFD in place of the bad
  // byte.
  const Case cases[] = {
      {"fine", {TableInfo{"a", 1, {}}, TableInfo{"_b", 2, {}}, TableInfo{"_", 3, {}}}, std::nullopt},
      {"empty name", {TableInfo{"", 1, {}}}, "invalid advertised table name length 0"},
      {"long name", {TableInfo{std::string(2049, 'n'), 1, {}}}, "invalid advertised table name length 2049"},
      {"reserved", {TableInfo{"a", 1, {}}, TableInfo{"__pk_t\xFF", 2, {}}},
       "all-table sync does not support reserved table '__pk_t\xEF\xBF\xBD'"},
      {"twice", {TableInfo{"a", 1, {}}, TableInfo{"a", 2, {}}}, "table 'a' was advertised more than once"},
      {"no root", {TableInfo{"a", core::kNoPage, {}}}, "table 'a' advertised an invalid root page"},
      {"shared root", {TableInfo{"a", 7, {}}, TableInfo{"b", 7, {}}}, "root page 7 was advertised for more than one table"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_advertised_tables(c.tables), c.want) << c.name;

  const std::vector<TableInfo> infos = {TableInfo{"_x", 1, {}}, TableInfo{"__", 2, {}}, TableInfo{"__y", 3, {}}};
  ASSERT_NE(first_reserved_table(infos), nullptr);
  // The bare prefix already counts as reserved, and the first match in list order is returned, not
  // __y.
  EXPECT_EQ(first_reserved_table(infos)->name, "__");
  EXPECT_EQ(first_reserved_table(std::span(infos).first(1)), nullptr);
}

TEST(SyncTableChecks, UnionOfNamesIsBytewise) {
  std::map<std::string, SyncTable> local;
  local["b"];
  local["ab"];
  local["\xFF"];
  std::map<std::string, TableInfo> remote;
  remote["a"];
  remote["b"];
  remote["Z"];
  // b is in both maps and appears once. Bytes compare unsigned, so Z (0x5A) comes before a (0x61)
  // and 0xFF comes last, not first.
  EXPECT_EQ(union_table_names(local, remote), (std::vector<std::string>{"Z", "a", "ab", "b", "\xFF"}));
}

TEST_F(TwoDatabases, PagesAreServedOnlyOnceReachable) {
  put_rows(*a, "t", 0, 600);  // several leaves under a branch root
  auto list = list_sync_tables(*a);
  ASSERT_TRUE(list);
  SyncTable t = table_named(*list, "t");
  auto root = page_digest(t, t.root_page);
  ASSERT_TRUE(root) << root.error().text();
  ASSERT_EQ(root->page_type, 1);
  ASSERT_TRUE(validate_digest(t.root_page, *root));
  EXPECT_EQ(root->hash, t.root_hash);

  // A fresh table view of the same snapshot has reached nothing but its root.
  SyncTable fresh = t;
  // The plain copy still shares t's served state, which already knows the root's children, so it
  // needs a new one holding the root alone.
  fresh.served = std::make_shared<SyncTable::Served>();
  fresh.served->reachable.insert(fresh.root_page);
  auto early = page_digest(fresh, root->children[0]);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(core::DbError::Kind::DatabaseCorrupted));
  // Being reachable is not enough for entries: the root's digest has named this child, but the
  // child's own digest is still to be served. The same call passes after page_digest below.
  auto unserved = leaf_entries(t, root->children[0]);
  ASSERT_FALSE(unserved);
  EXPECT_TRUE(unserved.error().is(core::DbError::Kind::DatabaseCorrupted));

  auto leaf = page_digest(t, root->children[0]);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->page_type, 2);
  auto entries = leaf_entries(t, root->children[0]);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_FALSE(entries->empty());
}

TEST(SyncDigestRules, ValidateDigest) {
  struct Case {
    const char* name;
    PageId expected;
    PageDigest d;
    bool ok;
  };
  // A digest must name the page asked for, and that page cannot be kNoPage. A branch (type 1)
  // needs at least one child, with no repeats, no kNoPage and not itself, since following itself
  // would loop. A leaf (type 2) has no children.
  const Case cases[] = {
      {"leaf", 5, PageDigest{5, 2, {}, {}}, true},
      {"branch", 5, PageDigest{5, 1, {}, {6, 7}}, true},
      {"other page", 5, PageDigest{6, 2, {}, {}}, false},
      {"no page", core::kNoPage, PageDigest{core::kNoPage, 2, {}, {}}, false},
      {"branch without children", 5, PageDigest{5, 1, {}, {}}, false},
      {"branch naming itself", 5, PageDigest{5, 1, {}, {6, 5}}, false},
      {"branch child twice", 5, PageDigest{5, 1, {}, {6, 6}}, false},
      {"branch no-page child", 5, PageDigest{5, 1, {}, {core::kNoPage}}, false},
      {"leaf with children", 5, PageDigest{5, 2, {}, {6}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_digest(c.expected, c.d).has_value(), c.ok) << c.name;
  // A type that is neither branch nor leaf gets its own error, with the type as field 0.
  auto other = validate_digest(5, PageDigest{5, 3, {}, {}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(core::DbError::Kind::InvalidPageType));
  EXPECT_EQ(other.error().field(0), 3u);
}

TEST(SyncDigestRules, AppendEntriesBounds) {
  std::vector<DiffEntry> acc;
  std::uint64_t running = 0;
  ASSERT_TRUE(append_entries(acc, {DiffEntry{{'a'}, {'1'}, 0}, DiffEntry{{'b'}, {}, 2}}, running));
  // Each entry costs 27 bytes besides its key and value: a with 1 adds 2, b without a value adds
  // 1, so 54 + 3 = 57.
  EXPECT_EQ(running, 2 * 27 + 3u);
  EXPECT_EQ(acc.size(), 2u);
  struct Case {
    const char* name;
    DiffEntry e;
    std::string text;
  };
  // A tombstone with a value and an unknown value type are reported as corruption; lengths one
  // over their limit get their own texts.
  const Case cases[] = {
      {"tombstone value", DiffEntry{{'k'}, {'v'}, 2}, "database file is corrupted"},
      {"value type", DiffEntry{{'k'}, {}, 3}, "database file is corrupted"},
      {"key", DiffEntry{Bytes(2049), {}, 0}, "key too large: 2049 bytes (max 2048)"},
      {"value", DiffEntry{{'k'}, Bytes(SYNC_VALUE_LIMIT + 1), 1},
       "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
  };
  for (const Case& c : cases) {
    std::uint64_t r = 0;
    std::vector<DiffEntry> a;
    auto s = append_entries(a, {c.e}, r);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
  }
  // The new entry costs 27 + 1, so the total lands one over the limit: 67108841 - 27 + 28 =
  // 67108842. The entries already in acc do not count, as the total comes from near.
  std::uint64_t near = SYNC_DIFF_LIMIT - 27;
  auto over = append_entries(acc, {DiffEntry{{'z'}, {}, 0}}, near);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "sync error: diff is 67108842 bytes, sync payload limit is 67108841");
}

TEST_F(TwoDatabases, EqualTablesNeedNoMessage) {
  put_rows(*a, "t", 0, 300);
  put_rows(*b, "t", 0, 300);
  int requests = -1;
  auto d = diff("t", &requests);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->entries.empty());
  // Equal root hashes settle it before any page is requested.
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(d->pages_compared, 0u);
}

TEST_F(TwoDatabases, OneChangedRowShipsThatRow) {
  put_rows(*a, "t", 0, 600);
  put_rows(*b, "t", 0, 600);
  testing::store_value(*a, "t", "key300", Bytes{'n', 'e', 'w'});
  int requests = -1;
  auto d = diff("t", &requests);
  ASSERT_TRUE(d) << d.error().text();
  // The changed leaf pair is compared entry by entry.
  ASSERT_EQ(d->entries.size(), 1u);
  EXPECT_EQ(key_text(d->entries[0]), "key300");
  EXPECT_EQ(d->entries[0].value, (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(d->pages_compared, static_cast<std::uint64_t>(requests));
  EXPECT_EQ(d->subtrees_equal + 2, d->pages_compared);  // all but the root and the changed leaf
}

TEST_F(TwoDatabases, BranchAgainstLeafShipsWhatThePeerLacks) {
  put_rows(*a, "t", 0, 600);
  put_rows(*b, "t", 0, 2);
  // A's root is a branch and B's a single leaf, so one digest request is enough. 600 rows less the
  // peer's two leave 598.
  auto d = diff("t");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->entries.size(), 598u);  // key0 and key1 are there already
  // Strictly rising keys also rule out duplicates. The order is bytewise, so key10 comes before
  // key2.
  for (std::size_t i = 1; i < d->entries.size(); ++i) EXPECT_LT(key_text(d->entries[i - 1]), key_text(d->entries[i]));
  EXPECT_EQ(d->pages_compared, 1u);

  // The other way round the peer's leaves are not fetched: the two local
  // rows ship whole rather than the peer's table being read back.
  put_rows(*a, "small", 0, 2);
  put_rows(*b, "small", 0, 600);
  std::atomic<int> fetched = 0;
  auto back = diff("small", nullptr, &fetched);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(fetched.load(), 0);
}

TEST_F(TwoDatabases, TreesOfOtherShapesPairByContent) {
  // Same rows, one tree filled in a shuffled order, the other in key order
  // and then grown by rows in the middle: pages sit in other places, twins
  // are found wherever they are, and only the changed rows ship.
  testing::fill_in_random_order(*a, "t", 3000);
  testing::fill_in_key_order(*b, "t", 3000);
  auto same = diff("t");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->entries.empty());

  // Kept in ascending order, because the entries come back sorted by key and are matched to this
  // list by index.
  std::vector<int> changed = {5, 1200, 1201, 2998};
  testing::write_rows(*a, "t", changed, 'Z');
  auto d = diff("t");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->entries.size(), changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_EQ(key_text(d->entries[i]), testing::row_key(changed[i]));

  // Rows inserted in the middle split a leaf of A and shift every leaf right
  // of it: those are still recognised by their hashes.
  testing::fill_in_key_order(*a, "u", 3000);
  testing::fill_in_key_order(*b, "u", 3000);
  // The suffixes 10 to 49 all have two digits, so the keys sort in the order they are written,
  // after row01500 and before row01501.
  for (int i = 0; i < 40; ++i)
    testing::store_value(*a, "u", testing::row_key(1500) + "_" + std::to_string(10 + i), Bytes(120, 'n'));
  auto grown = diff("u");
  ASSERT_TRUE(grown) << grown.error().text();
  ASSERT_EQ(grown->entries.size(), 40u);
  EXPECT_EQ(key_text(grown->entries[0]), "row01500_10");
  // Pairing leaves by position would miss the shifted ones, so this count is what shows that they
  // were matched by hash.
  EXPECT_GT(grown->subtrees_equal, 10u);
}

TEST_F(TwoDatabases, CollectShipsOverflowValuesWhole) {
  Bytes big(100'000);
  // A varying pattern lets a lost or repeated stretch of the value show, which a constant fill
  // could hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  put_rows(*a, "t", 0, 5);
  testing::store_value(*a, "t", "key2x", big);
  auto list = list_sync_tables(*a);
  ASSERT_TRUE(list);
  SyncTable t = table_named(*list, "t");
  auto all = collect_table_entries(t, t.root_page);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 6u);
  // key0, key1 and key2 sort first and key3 after, so the large value sits at index 3.
  EXPECT_EQ(key_text((*all)[3]), "key2x");
  EXPECT_EQ((*all)[3].value_type, 1);
  EXPECT_EQ((*all)[3].value, big);
}

TEST_F(TwoDatabases, WrongDigestAnswerIsRefused) {
  put_rows(*a, "t", 0, 3);
  auto list = list_sync_tables(*a);
  ASSERT_TRUE(list);
  SyncTable t = table_named(*list, "t");
  struct Case {
    SyncMessage answer;
    core::IoErrorKind kind;
    std::string text;
  };
  // The walk asks for page 9. Page 77 is the wrong page, and two digests are too many even if both
  // name the right one. An Error passes its text on with kind Other, while a message of the wrong
  // kind is named and gives InvalidData.
  const Case cases[] = {
      {SyncMessage::DigestResponse{{PageDigest{77, 2, {}, {}}}}, core::IoErrorKind::InvalidData,
       "I/O error: digest response must contain exactly the requested page"},
      {SyncMessage::DigestResponse{{PageDigest{9, 2, {}, {}}, PageDigest{9, 2, {}, {}}}}, core::IoErrorKind::InvalidData,
       "I/O error: digest response must contain exactly the requested page"},
      {SyncMessage::Error{"database file is corrupted"}, core::IoErrorKind::Other, "I/O error: database file is corrupted"},
      {SyncMessage::Done{}, core::IoErrorKind::InvalidData, "I/O error: expected DigestResponse, got Done"},
  };
  for (const Case& c : cases) {
    auto p = testing::transport_pair(testing::key_of(31));
    // The lambda captures p and c by reference, so it has to finish within this round. It gives
    // true if a DigestRequest arrived and the scripted answer went out.
    auto peer = std::async(std::launch::async, [&] {
      auto req = p.responder->recv();
      return req && req->is<SyncMessage::DigestRequest>() && p.responder->send(c.answer).has_value();
    });
    // Page 9 is the root the scripted peer claims, with a hash that differs from t's, so the diff
    // has to send a request.
    auto d = diff_table(t, 9, RootHash{}, *p.initiator);
    EXPECT_TRUE(peer.get());
    ASSERT_FALSE(d);
    ASSERT_TRUE(d.error().is(core::DbError::Kind::Io));
    EXPECT_EQ(d.error().io_error()->kind, c.kind);
    EXPECT_EQ(d.error().text(), c.text);
  }
}

TEST_F(TwoDatabases, ValueOverTheSyncLimitNeedsStreaming) {
  // Storing a value one byte over the limit works; the refusal comes when the entries are
  // collected for shipping.
  testing::store_value(*a, "t", "big", Bytes(SYNC_VALUE_LIMIT + 1, 7));
  auto list = list_sync_tables(*a);
  ASSERT_TRUE(list);
  SyncTable t = table_named(*list, "t");
  auto all = collect_table_entries(t, t.root_page);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(),
            "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required");
}

}  // namespace
}  // namespace quorvel::sync
