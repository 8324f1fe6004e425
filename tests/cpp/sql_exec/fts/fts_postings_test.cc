// Posting scans of full-text indexes over a real in-memory database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/cancel.h"
#include "sql/exec/fts/fts_postings.h"
#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "storage/write_fixture.h"

namespace quorvel::sql {
namespace {

using storage_test::WriteDb;

// Checks how postings are read back from an index tree, both by collectors that gather a whole
// lexeme at once and by a cursor that steps and seeks. Tests write entries through put, commit
// them, then begin a read snapshot and scan it by prefix. A posting's key is the lexeme, the byte
// 0x1F and the encoded row key; its value is a run of two-byte words, low byte first. A snapshot
// keeps the state it began on, so the order of commit and begin_read decides what a scan must
// return.
constexpr const char* kTree = "__idx_docs_body";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> int_key(std::int64_t k) {
  ByteBuffer out;
  encode_key_value(Value::integer(k), out);
  return out;
}

// The closing 0x1F ends the lexeme, so a scan for "cat" cannot pick up "cats": after the shared
// letters one key has 0x1F where the other has an s.
std::vector<std::uint8_t> prefix(std::string_view lexeme) {
  auto p = bytes(lexeme);
  p.push_back(0x1F);
  return p;
}

// Returns void because ASSERT_TRUE needs that; a failed insert leaves this helper but not the test
// that called it.
void put(WriteDb& db, std::string_view lexeme, std::span<const std::uint8_t> row_key,
         std::vector<std::uint8_t> value) {
  const auto key = fts::join_with_unit_separator(bytes(lexeme), row_key);
  ASSERT_TRUE(db.t().insert(kTree, key, value, false).has_value());
}

TEST(FtsPostings, CollectsOneLexemeAcrossLeavesInKeyOrder) {
  WriteDb db;
  ASSERT_TRUE(db.t().create_table(kTree).has_value());
  // Many rows for "cat" (spanning several leaves), neighbours "ca" and "cats".
  for (std::int64_t k = 1; k <= 600; ++k) put(db, "cat", int_key(k * 3), {static_cast<std::uint8_t>(k), 0, 9, 0x40});
  put(db, "ca", int_key(1), {1, 0});
  put(db, "cats", int_key(2), {2, 0});
  put(db, "dog", int_key(-5), {1, 0, 2, 0, 7});  // 5 bytes: two positions
  db.commit();

  txn::ReadTxn snap = db.m->begin_read();
  auto keys = collect_int_postings(snap, kTree, prefix("cat"));
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  ASSERT_EQ(keys->size(), 600u);
  EXPECT_EQ(keys->front(), 3);
  EXPECT_EQ(keys->back(), 1800);
  EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));

  auto with = collect_int_postings_with_positions(snap, kTree, prefix("dog"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->keys, (std::vector<std::int64_t>{-5}));
  // The offsets hold one entry more than the keys: positions of row i run from offsets[i] up to
  // offsets[i + 1]. Here the single row owns 0 to 2, and the odd fifth byte of its value is
  // dropped.
  EXPECT_EQ(with->offsets, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(with->positions, (std::vector<std::uint16_t>{1, 2}));

  auto cat_positions = collect_int_postings_with_positions(snap, kTree, prefix("cat"));
  ASSERT_TRUE(cat_positions.has_value());
  EXPECT_EQ(cat_positions->offsets.size(), 601u);
  // The first row's value is the bytes 1, 0, 9, 0x40, so its second word is 0x4009.
  EXPECT_EQ(cat_positions->positions[1], 0x4009);

  auto raw = collect_key_postings_with_positions(snap, kTree, prefix("ca"));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].first, int_key(1));
  EXPECT_EQ((*raw)[0].second, (std::vector<std::uint16_t>{1}));

  EXPECT_TRUE(collect_key_postings(snap, kTree, prefix("cow"))->empty());
  EXPECT_TRUE(collect_int_postings(snap, kTree, prefix("zzz"))->empty());
}

TEST(FtsPostings, ErrorsAndCancellation) {
  WriteDb db;
  ASSERT_TRUE(db.t().create_table(kTree).has_value());
  put(db, "cat", {}, {});  // key equal to the prefix
  // The literal is split because a hex escape swallows the hex digits after it, and a, b and c are
  // hex digits. The integer collector must refuse this row key, while the byte collector hands it
  // back unchanged.
  put(db, "dog", bytes("\x02" "abc"), {});
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  EXPECT_EQ(collect_int_postings(snap, kTree, prefix("cat")).error().text(), "invalid value: not an integer key");
  EXPECT_EQ(collect_int_postings(snap, kTree, prefix("dog")).error().text(), "invalid value: not an integer key");
  auto keyed = collect_key_postings(snap, kTree, prefix("dog"));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ((*keyed)[0], bytes("\x02" "abc"));
  // A missing tree is an error, whereas a lexeme without postings gives an empty list.
  EXPECT_FALSE(collect_int_postings(snap, "__idx_missing", prefix("cat")).has_value());

  EXPECT_EQ(decode_integer_key(int_key(42)).value(), 42);
  EXPECT_EQ(decode_integer_key({}).error().text(), "invalid value: not an integer key");

  // Cancelled last, since the scans above share this snapshot and have to finish.
  snap.cancel = std::make_shared<core::CancelToken>();
  snap.cancel->cancel();
  EXPECT_TRUE(collect_key_postings(snap, kTree, prefix("dog")).error().is_interrupted());
}

TEST(FtsPostings, OverflowValuesAndReadBudget) {
  WriteDb db;
  ASSERT_TRUE(db.t().create_table(kTree).has_value());
  std::vector<std::uint8_t> big(6000);
  // Even bytes run through 1 to 200 and odd bytes stay zero, so 6000 bytes make 3000 non-zero
  // words; i = 398 gives 200 and i = 400 starts over at 1.
  for (std::size_t i = 0; i < big.size(); i += 2) big[i] = static_cast<std::uint8_t>(i / 2 % 200 + 1);
  put(db, "cat", int_key(1), big);
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  auto all = collect_int_postings_with_positions(snap, kTree, prefix("cat"));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->positions.size(), 3000u);

  txn::ReadTxn tight = db.m->begin_read();
  // The budget is set on a second snapshot, which reads the same posting. The scan fails although
  // its result would be a single key without positions.
  tight.read_budget = std::make_shared<core::ReadBudget>(100, 1 << 20);
  auto r = collect_int_postings(tight, kTree, prefix("cat"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("budget"), std::string::npos) << r.error().text();
}

// A cursor's landing after each step, against the reference postings.
using Posting = std::pair<std::int64_t, std::vector<std::uint8_t>>;

void walk_and_compare(txn::ReadTxn& snap, bool text_rows, const std::vector<Posting>& want) {
  SCOPED_TRACE(text_rows ? "text rows" : "all rows");
  auto opened = IntPostingCursor::open(snap, kTree, prefix("cat"), text_rows);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  IntPostingCursor& c = *opened;
  std::size_t at = 0;  // index in `want` the cursor should stand on
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(std::string(step));
    ASSERT_EQ(c.at_end(), at == want.size());
    if (at == want.size()) return;
    EXPECT_EQ(c.key(), want[at].first);
    EXPECT_EQ(std::vector<std::uint8_t>(c.value().begin(), c.value().end()), want[at].second);
  };
  check("open");
  // Steps: a target to seek, or 0 for next(). Exact keys, keys between
  // postings, jumps over many leaves, targets behind the cursor, the end.
  const std::int64_t steps[] = {0, 0, 9, 10, 0, 452, 451, 1500, 0, 4000, 4003, 7000, 6999, 0, 8990, 9001, 9002, 0};
  // Over the keys 3, 6, ... 9000 the steps land on 6, 9, 9, 12, 15, 453, 453, 1500, 1503, 4002,
  // 4005, 7002, 7002, 7005, 8991 and then three times on the end.
  for (std::int64_t t : steps) {
    if (t == 0) {
      ASSERT_TRUE(c.next().has_value());
      if (at < want.size()) ++at;
    } else {
      ASSERT_TRUE(c.seek(t).has_value());
      // A seek only moves forward: a target at or behind the current key, or a cursor already at
      // the end, leaves the place unchanged.
      if (at < want.size() && want[at].first < t) {
        at = static_cast<std::size_t>(
            std::lower_bound(want.begin() + at, want.end(), t, [](const Posting& p, std::int64_t v) {
              return p.first < v;
            }) - want.begin());
      }
    }
    check(t == 0 ? "next" : "seek " + std::to_string(t));
  }
}

TEST(FtsPostings, CursorSkipsAcrossLeavesAndReusesDecodedLeavesOfOneCommittedState) {
  WriteDb db;
  ASSERT_TRUE(db.t().create_table(kTree).has_value());
  // "cat" over many leaves, its neighbours sharing its first and last leaf.
  // Every 7th value is the lone zero word the TEXT-row cursor passes over.
  std::map<std::int64_t, std::vector<std::uint8_t>> cat;
  for (std::int64_t k = 1; k <= 3000; ++k) {
    // The high byte 0x40 keeps the other words non-zero even where the low byte wraps to 0, as at
    // k = 256. 428 of the 3000 rows get the zero word.
    cat[k * 3] = k % 7 == 0 ? std::vector<std::uint8_t>{0, 0} : std::vector<std::uint8_t>{static_cast<std::uint8_t>(k), 0x40};
  }
  for (const auto& [k, v] : cat) put(db, "cat", int_key(k), v);
  put(db, "ca", int_key(5000), {1, 0});
  put(db, "cats", int_key(-1), {2, 0});
  db.commit();

  auto reference = [](const std::map<std::int64_t, std::vector<std::uint8_t>>& m, bool text_rows) {
    std::vector<Posting> out;
    for (const auto& [k, v] : m) {
      if (!text_rows || fts::text_entry_in_tsvector(v)) out.emplace_back(k, v);
    }
    return out;
  };
  // Begun before the second commit and held open, so it can be walked again once the tree has
  // changed.
  txn::ReadTxn before = db.m->begin_read();
  // The first pass reads the leaves, the second takes them from the cache;
  // the TEXT-row and plain forms of one leaf are kept apart.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    txn::ReadTxn snap = db.m->begin_read();
    walk_and_compare(snap, false, reference(cat, false));
    walk_and_compare(snap, true, reference(cat, true));
  }
  // The walks would also pass without a cache; this shows that decoded leaves were in fact kept.
  EXPECT_GT(db.m->derived_pages().held_values(), 0u);

  // A commit changes leaves in place of the ones decoded: a new snapshot
  // sees the change, one begun before it still sees its own state.
  const auto old_cat = cat;
  for (std::int64_t k = 300; k <= 6000; k += 3) {
    ASSERT_TRUE(db.t().delete_key(kTree, fts::join_with_unit_separator(bytes("cat"), int_key(k))).has_value());
    cat.erase(k);
  }
  // Keys such as 4002 were deleted just above, so these inserts do not collide with old postings.
  for (std::int64_t k = 4001; k <= 4100; k += 1) {
    put(db, "cat", int_key(k), {9, 0});
    cat[k] = {9, 0};
  }
  db.commit();
  txn::ReadTxn after = db.m->begin_read();
  // With 300 to 6000 gone, the seek to 452 now lands on 4001, far from the 453 of the old state.
  walk_and_compare(after, false, reference(cat, false));
  // Walked after the new snapshot has read its leaves, so a decoded leaf of the newer state served
  // here would show up as a wrong key.
  walk_and_compare(before, false, reference(old_cat, false));
  walk_and_compare(after, true, reference(cat, true));
}

}  // namespace
}  // namespace quorvel::sql
