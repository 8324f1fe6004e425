// Posting scans of full-text indexes over a real in-memory database.
#include <gtest/gtest.h>

#include "core/cancel.h"
#include "sql/exec/fts/fts_postings.h"
#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "storage/write_fixture.h"

namespace quorvel::sql {
namespace {

using storage_test::WriteDb;

constexpr const char* kTree = "__idx_docs_body";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> int_key(std::int64_t k) {
  ByteBuffer out;
  encode_key_value(Value::integer(k), out);
  return out;
}

std::vector<std::uint8_t> prefix(std::string_view lexeme) {
  auto p = bytes(lexeme);
  p.push_back(0x1F);
  return p;
}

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
  EXPECT_EQ(with->offsets, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(with->positions, (std::vector<std::uint16_t>{1, 2}));

  auto cat_positions = collect_int_postings_with_positions(snap, kTree, prefix("cat"));
  ASSERT_TRUE(cat_positions.has_value());
  EXPECT_EQ(cat_positions->offsets.size(), 601u);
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
  put(db, "dog", bytes("\x02" "abc"), {});
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  EXPECT_EQ(collect_int_postings(snap, kTree, prefix("cat")).error().text(), "invalid value: not an integer key");
  EXPECT_EQ(collect_int_postings(snap, kTree, prefix("dog")).error().text(), "invalid value: not an integer key");
  auto keyed = collect_key_postings(snap, kTree, prefix("dog"));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ((*keyed)[0], bytes("\x02" "abc"));
  EXPECT_FALSE(collect_int_postings(snap, "__idx_missing", prefix("cat")).has_value());

  EXPECT_EQ(decode_integer_key(int_key(42)).value(), 42);
  EXPECT_EQ(decode_integer_key({}).error().text(), "invalid value: not an integer key");

  snap.cancel = std::make_shared<core::CancelToken>();
  snap.cancel->cancel();
  EXPECT_TRUE(collect_key_postings(snap, kTree, prefix("dog")).error().is_interrupted());
}

TEST(FtsPostings, OverflowValuesAndReadBudget) {
  WriteDb db;
  ASSERT_TRUE(db.t().create_table(kTree).has_value());
  std::vector<std::uint8_t> big(6000);
  for (std::size_t i = 0; i < big.size(); i += 2) big[i] = static_cast<std::uint8_t>(i / 2 % 200 + 1);
  put(db, "cat", int_key(1), big);
  db.commit();
  txn::ReadTxn snap = db.m->begin_read();
  auto all = collect_int_postings_with_positions(snap, kTree, prefix("cat"));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->positions.size(), 3000u);

  txn::ReadTxn tight = db.m->begin_read();
  tight.read_budget = std::make_shared<core::ReadBudget>(100, 1 << 20);
  auto r = collect_int_postings(tight, kTree, prefix("cat"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("budget"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace quorvel::sql
