// The UPDATE write loop of plain tables against the general path: the same
// statements on a twin table that has an index (which the loop declines)
// give the same rows and counts.
#include <gtest/gtest.h>

#include "sql/exec/dml/update_loop.h"
#include "sql/values/row_record.h"
#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using V = std::vector<std::string>;

TEST_F(DmlDb, WriteLoopMatchesTheGeneralPath) {
  for (const char* t : {"plain", "twin"}) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b REAL, s TEXT)", t));
    ok(fmt::format("INSERT INTO {} VALUES (1, 1, 0.5, 'x'), (2, 2, NULL, 'yy'), (3, 3, 0.0, NULL), (4, 4, 2.5, 'z')",
                   t));
  }
  ok("CREATE INDEX twin_s ON twin (s)");
  ok("ALTER TABLE plain ADD COLUMN extra TEXT");
  ok("ALTER TABLE twin ADD COLUMN extra TEXT");
  const char* statements[] = {
      "UPDATE {} SET a = a + 10, b = a",                 // every SET reads OLD; in-place widths
      "UPDATE {} SET s = s || '-long' WHERE b",          // REAL 0.0 keeps the row, NULL drops it
      "UPDATE {} SET b = NULL, extra = 'e' WHERE id = 2",  // key lookup; NULL and an older row rebuild
      "UPDATE {} SET a = a * 2 WHERE id > 1 AND id <= 3",  // key range
      "UPDATE {} SET s = s WHERE id >= 3",               // unchanged values still count
      "UPDATE {} SET a = $1 WHERE s IS NULL",
  };
  for (const char* st : statements) {
    const std::vector<Value> params = std::string_view(st).find("$1") != std::string_view::npos
                                          ? std::vector<Value>{Value::integer(99)}
                                          : std::vector<Value>{};
    EXPECT_EQ(affected(fmt::format(fmt::runtime(st), "plain"), params),
              affected(fmt::format(fmt::runtime(st), "twin"), params))
        << st;
  }
  EXPECT_EQ(text("SELECT * FROM plain ORDER BY id"), text("SELECT * FROM twin ORDER BY id"));
  EXPECT_EQ(text("SELECT id, a FROM plain ORDER BY id"), (V{"1|11", "2|24", "3|99", "4|14"}));
  // A NOT NULL failure on the last row leaves every row as it was.
  const auto before = table_trees("plain");
  EXPECT_EQ(err("UPDATE plain SET a = CASE WHEN id = 4 THEN NULL ELSE 0 END"), "NOT NULL constraint failed: a");
  EXPECT_EQ(err("UPDATE plain SET nope = 1"), "column 'nope' not found");
  EXPECT_EQ(table_trees("plain"), before);
  expect_consistent("plain");
}

TEST(UpdateLoopRecord, OverwritesOnlySameWidthValues) {
  ByteBuffer record;
  ASSERT_TRUE(encode_row(std::vector<Value>{Value::integer(7), Value::text("abc"), Value()}, record).has_value());
  ByteBuffer copy = record;
  auto w = overwrite_slot_in_place(copy, 0, Value::integer(-1));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(*w);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < record.size(); ++i) differing += record[i] != copy[i];
  EXPECT_LE(differing, 8u);
  EXPECT_TRUE(*overwrite_slot_in_place(copy, 1, Value::text("xyz")));
  EXPECT_FALSE(*overwrite_slot_in_place(copy, 1, Value::text("longer")));
  EXPECT_FALSE(*overwrite_slot_in_place(copy, 2, Value::integer(1)));  // NULL slot
  EXPECT_FALSE(*overwrite_slot_in_place(copy, 5, Value::integer(1)));  // past the record
  ByteBuffer tiny{1};
  EXPECT_EQ(overwrite_slot_in_place(tiny, 0, Value::integer(1)).error().text(), "invalid value: row data too short");
}

TEST(KeyRange, BoundsDecideBeforeInsideAfter) {
  // 10 < key <= 20, then key >= 15: the first failing bound decides.
  const std::vector<KeyBound> bounds{{BinaryOpKind::Gt, Value::integer(10)},
                                     {BinaryOpKind::LtEq, Value::integer(20)},
                                     {BinaryOpKind::GtEq, Value::integer(15)}};
  const std::pair<std::int64_t, KeyRangeTest> cases[] = {
      {10, KeyRangeTest::Before}, {14, KeyRangeTest::Before}, {15, KeyRangeTest::InRange},
      {20, KeyRangeTest::InRange}, {21, KeyRangeTest::After},
  };
  for (const auto& [k, expected] : cases) {
    ByteBuffer key;
    encode_key_value(Value::integer(k), key);
    std::optional<SqlError> error;
    EXPECT_EQ(test_key_range(key, true, bounds, error), expected) << k;
    EXPECT_EQ(test_key_range(key, false, bounds, error), expected) << k;
  }
  ByteBuffer text_key;
  encode_key_value(Value::text("x"), text_key);
  std::optional<SqlError> error;
  EXPECT_EQ(test_key_range(text_key, true, bounds, error), KeyRangeTest::Failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "invalid value: not an integer key");
}

}  // namespace
}  // namespace quorvel::sql::update_test
