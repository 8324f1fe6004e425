// Row tables: large storage blocks, reservations sized from file counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sql/values/row_table.h"

namespace quorvel::sql {
namespace {

TEST(RowTable, ReservationsTheMemoryCannotTakeAreRefused) {
  RowTable t(3);
  // Counts a damaged file could claim: beyond any size, and beyond memory.
  EXPECT_FALSE(t.try_reserve(SIZE_MAX / 2));
  EXPECT_FALSE(t.try_reserve(std::size_t{1} << 42));
  auto r = t.append_row();
  r[1] = Value::text(std::string(40, 'x'));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.row(0)[1].as_text(), std::string(40, 'x'));
}

// A table large enough for the huge-page storage keeps its rows through
// growth, reordering and narrowing like any other.
TEST(RowTable, LargeTablesKeepTheirRows) {
  constexpr std::size_t kRows = 300'000;  // 2 values of 32 bytes: above the large-block size
  RowTable t(2);
  ASSERT_TRUE(t.try_reserve(kRows / 2));
  for (std::size_t i = 0; i < kRows; ++i) {
    auto r = t.append_row();
    r[0] = Value::integer(static_cast<std::int64_t>(i));
    if (i % 1000 == 0) r[1] = Value::text(std::string(30, static_cast<char>('a' + i % 26)));
  }
  ASSERT_EQ(t.size(), kRows);
  std::vector<std::size_t> order;
  for (std::size_t i = kRows; i-- > 0;) order.push_back(i);
  RowTable back = t.take_in_order(order);
  back.narrow(1);
  EXPECT_EQ(back.width(), 1u);
  EXPECT_EQ(back.row(0)[0].as_integer(), static_cast<std::int64_t>(kRows - 1));
  EXPECT_EQ(back.row(kRows - 1)[0].as_integer(), 0);
  EXPECT_TRUE(t.empty());
}

// A freed large table's block is held and handed to the next table of that
// size (its old contents never show through), but not to a much smaller one;
// the cache never holds more than its bound.
TEST(RowTable, LargeBlocksAreReusedWithinTheirBound) {
  constexpr std::size_t kRows = 400'000;  // 3 values of 32 bytes: about 37 MiB
  auto fill = [](RowTable& t, std::size_t rows, std::int64_t base) {
    ASSERT_TRUE(t.try_reserve(rows));
    for (std::size_t i = 0; i < rows; ++i) {
      auto r = t.append_row();
      r[0] = Value::integer(base + static_cast<std::int64_t>(i));
      if (i % 7 == 0) r[2] = Value::text(std::string(30, 'z'));  // a shared block, released with the table
    }
  };
  const std::size_t before = large_row_blocks_held();
  const Value* first = nullptr;
  {
    RowTable t(3);
    fill(t, kRows, 0);
    first = t.row(0).data();
  }
  EXPECT_GT(large_row_blocks_held(), before);
  EXPECT_LE(large_row_blocks_held(), std::size_t{1} << 30);
  {
    RowTable small(3);
    fill(small, kRows / 2, 0);  // still a large block, but far smaller
    EXPECT_NE(small.row(0).data(), first);
  }
  RowTable again(3);
  fill(again, kRows, 1000);
  EXPECT_EQ(again.row(0).data(), first);
  for (std::size_t i = 0; i < kRows; i += 9973) {
    EXPECT_EQ(again.row(i)[0].as_integer(), 1000 + static_cast<std::int64_t>(i));
    EXPECT_TRUE(again.row(i)[1].is_null());
    EXPECT_EQ(again.row(i)[2].is_null(), i % 7 != 0);
  }
}

}  // namespace
}  // namespace quorvel::sql
