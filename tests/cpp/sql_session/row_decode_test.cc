// Stored-row decoding: key and record back to the table's logical row.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/catalog/stored_expr.h"
#include "sql/engine/engine.h"
#include "sql/session/row_decode.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql/values/schema.h"

namespace quorvel::sql {
namespace {

// Leaves position unset, because table() numbers the columns. A default is kept both as the parsed
// expression and as its source text.
ColumnSpec col(std::string name, ValueKind kind, const char* default_sql = nullptr) {
  register_sql_engine();  // stored expressions need the evaluator's factory, also when a test runs alone
  ColumnSpec c;
  c.name = std::move(name);
  c.data_type = DataType(kind);
  if (default_sql != nullptr) {
    auto e = parse_stored_expr(default_sql);
    // EXPECT rather than ASSERT, since gtest's fatal macros need a function returning void; hence
    // the separate check of e before it is dereferenced.
    EXPECT_TRUE(e.has_value());
    if (e) c.default_expr = *e;
    c.default_sql = default_sql;
  }
  return c;
}

// Column 0 is the whole primary key, so its value lives in the key and takes no slot in the
// record. The other columns take physical slots in order, stepping over those listed in dropped:
// with columns id and b and dropped = {0}, b sits in slot 1.
TableSchema table(std::vector<ColumnSpec> columns, std::vector<std::uint16_t> dropped = {}) {
  register_sql_engine();
  TableSchema::Parts p;
  p.name = "t";
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<std::uint16_t>(i);
  p.columns = std::move(columns);
  p.primary_key = {0};
  p.dropped_physical_positions = std::move(dropped);
  auto t = TableSchema::create(std::move(p));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return std::move(t.value());  // a refused definition ends the test with an exception
}

// The record of a row stored when the table had `physical` slots.
ByteBuffer record(std::vector<Value> physical) {
  // Values go in slot order without the key column. No schema is consulted, so a test can write
  // fewer slots than the table now has, or slots whose column is gone.
  ByteBuffer out;
  EXPECT_TRUE(encode_row(physical, out).has_value());
  return out;
}

// A one-value key, matching the single primary key column that table() sets up.
ByteBuffer key(std::int64_t id) { return encode_key_values(std::vector<Value>{Value::integer(id)}); }

TEST(RowDecode, KeyAndStoredColumnsLandInTheirSlots) {
  const TableSchema t = table({col("id", ValueKind::Integer), col("a", ValueKind::Text), col("b", ValueKind::Integer)});
  // Slot 0 of the record is a and slot 1 is b; the 5 expected for id can only come from the key.
  auto row = decode_row(t, key(5), record({Value::text("x"), Value::integer(9)}), nullptr);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  ASSERT_EQ(row->size(), 3u);
  EXPECT_EQ((*row)[0].as_integer(), 5);
  EXPECT_EQ((*row)[1].as_text(), "x");
  EXPECT_EQ((*row)[2].as_integer(), 9);

  // Every non-key column NULL: header and bitmap only.
  row = decode_row(t, key(6), record({Value(), Value()}), nullptr);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)[1].is_null());
  EXPECT_TRUE((*row)[2].is_null());
}

TEST(RowDecode, RowsOlderThanTheTableShape) {
  // Written when the table had only column a; b was added with DEFAULT 7, c without one.
  const TableSchema added = table({col("id", ValueKind::Integer), col("a", ValueKind::Text),
                                   col("b", ValueKind::Integer, "7"), col("c", ValueKind::Integer)});
  // The record ends after slot 0, so b and c have no stored value: b takes its default 7 and c
  // becomes NULL.
  auto row = decode_row(added, key(1), record({Value::text("old")}), nullptr);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ((*row)[1].as_text(), "old");
  EXPECT_EQ((*row)[2].as_integer(), 7);
  EXPECT_TRUE((*row)[3].is_null());

  // Written before the column in slot 0 was dropped: its bytes are skipped.
  const TableSchema dropped = table({col("id", ValueKind::Integer), col("b", ValueKind::Integer)}, {0});
  // Were b mapped to slot 0, the decoder would meet the text 'gone' where an integer belongs.
  ASSERT_EQ(dropped.physical_of(1), 1);
  row = decode_row(dropped, key(2), record({Value::text("gone"), Value::integer(3)}), nullptr);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ((*row)[1].as_integer(), 3);
}

// A record with too few slots is legal and gets filled in, as the test above shows; one whose
// bytes stop inside the header or the null bitmap is an error, not a row of defaults.
TEST(RowDecode, MalformedRecordsAreRefused) {
  const TableSchema t = table({col("id", ValueKind::Integer), col("a", ValueKind::Integer)});
  const std::vector<std::pair<ByteBuffer, std::string>> cases = {
      {{}, "invalid value: row data too short"},
      {{1}, "invalid value: row data too short"},
      {{17, 0, 0, 0}, "invalid value: truncated null bitmap"},
  };
  for (const auto& [bytes, text] : cases) {
    auto row = decode_row(t, key(1), bytes, nullptr);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().text(), text);
  }
}

TEST(RowDecode, OutputListIsReusedOrResized) {
  const TableSchema t = table({col("id", ValueKind::Integer), col("a", ValueKind::Integer)});
  std::vector<Value> out = {Value::integer(1), Value::integer(2)};
  // Taken before the call: an unchanged address shows that a list of the right size is filled in
  // place, without a new allocation.
  const Value* data = out.data();
  ASSERT_TRUE(decode_row_into(t, key(8), record({Value()}), out, nullptr).has_value());
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out[0].as_integer(), 8);
  EXPECT_TRUE(out[1].is_null());  // the old value does not survive
  // A list of the wrong length, five values for a two-column table, must come back with exactly
  // one value per column.
  std::vector<Value> wide(5);
  ASSERT_TRUE(decode_row_into(t, key(8), record({Value::integer(4)}), wide, nullptr).has_value());
  EXPECT_EQ(wide.size(), 2u);
}

TEST(RowDecode, VirtualColumnsAreComputedFromTheRow) {
  // col() comes before parse_stored_expr here because it also registers the engine that stored
  // expressions rely on.
  ColumnSpec v = col("v", ValueKind::Integer);
  auto e = parse_stored_expr("a * 2");
  ASSERT_TRUE(e.has_value());
  v.generated_expr = *e;
  v.generated_sql = "a * 2";
  v.generated_kind = GeneratedKind::Virtual;
  const TableSchema t = table({col("id", ValueKind::Integer), col("a", ValueKind::Integer), v});
  // The virtual column still has a slot, stored here as NULL. The result must be 21 * 2 = 42, so
  // the slot's content is not what the reader gets.
  auto row = decode_row(t, key(1), record({Value::integer(21), Value()}), nullptr);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ((*row)[2].as_integer(), 42);
  // With a NULL, a * 2 is NULL too, which must decode as a NULL value and not as an error.
  row = decode_row(t, key(1), record({Value(), Value()}), nullptr);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)[2].is_null());
}

}  // namespace
}  // namespace quorvel::sql
