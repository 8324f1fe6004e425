// Row tables: large storage blocks, reservations sized from file counts,
// values that own shared blocks through every storage path, rows moved in
// from a decoder's scratch row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sql/exec/scan/scan_filter.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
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

// Rows given up from the front, in pieces whose ends fall inside pages: the
// rows after them keep their values, the rows given up read as NULL (the
// pages below them go back to the system in a large block, a small table
// only releases the values), and the table is freed as usual.
TEST(RowTable, LeadingRowsGivenUpReadAsNullAndTheRestStay) {
  for (const std::size_t rows : {std::size_t{1000}, std::size_t{300'000}}) {
    RowTable t(3);
    ASSERT_TRUE(t.try_reserve(rows));
    for (std::size_t i = 0; i < rows; ++i) {
      auto r = t.append_row();
      r[0] = Value::integer(static_cast<std::int64_t>(i));
      r[1] = Value::text(std::string(40, static_cast<char>('a' + i % 26)));  // a shared block
    }
    std::size_t from = 0;
    for (const std::size_t to : {rows / 7, rows / 7, rows / 3 + 1, rows / 2 + 3}) {
      t.release_leading_rows(from, to);
      from = to;
    }
    const std::span<const Value> cut = std::as_const(t)[from - 1];
    EXPECT_TRUE(cut[0].is_null() && cut[1].is_null()) << rows;
    for (std::size_t i = 0; i < from; i += 97) EXPECT_TRUE(std::as_const(t)[i][0].is_null()) << rows << " row " << i;
    for (std::size_t i = from; i < rows; i += 97) {
      const std::span<const Value> r = std::as_const(t)[i];
      EXPECT_EQ(r[0].as_integer(), static_cast<std::int64_t>(i)) << rows;
      EXPECT_EQ(r[1].as_text(), std::string(40, static_cast<char>('a' + i % 26))) << rows;
    }
    EXPECT_EQ(std::as_const(t)[rows - 1][0].as_integer(), static_cast<std::int64_t>(rows - 1));
  }
}

// A freed large block is held writable for a reuse that comes soon, and once
// left unused for a while it is given up to the kernel's reclaim.
TEST(RowTable, IdleLargeBlocksBecomeReclaimable) {
  {
    RowTable t(1);
    ASSERT_TRUE(t.try_reserve(kLargeRowBlockBytes / sizeof(Value)));
    t.append_row()[0] = Value::integer(1);
  }
  ASSERT_GT(large_row_blocks_held(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (large_row_blocks_reclaimable() != large_row_blocks_held() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(large_row_blocks_reclaimable(), large_row_blocks_held());
}

// Row i of a width-3 table: an integer, a value that owns a shared block on
// some rows (long text, blob, array) and a short inline text.
std::vector<Value> mixed_row(std::size_t i) {
  Value owner;
  switch (i % 4) {
    case 0: owner = Value::text(std::string(40, static_cast<char>('a' + i % 26))); break;
    case 1: owner = Value::blob(std::string(30, 'b')); break;
    case 2: owner = Value::array(std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)), Value::text(std::string(50, 'e'))}); break;
    default: break;  // NULL
  }
  return {Value::integer(static_cast<std::int64_t>(i)), std::move(owner), Value::text("short")};
}

void expect_row(std::span<const Value> got, std::size_t i) {
  const std::vector<Value> want = mixed_row(i);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    EXPECT_TRUE(got[c].is_null() ? want[c].is_null() : got[c] == want[c]) << "row " << i << " column " << c;
  }
}

// Every way values enter, move around in and leave a table keeps them intact
// and releases each shared block exactly once (the sanitizer build reports a
// leak or a double release), whether the rows were moved in from a scratch
// row (the table then knows which values own blocks) or written in place.
TEST(RowTable, BlockOwningValuesSurviveEveryStoragePath) {
  using Op = void (*)(RowTable&, std::vector<std::size_t>&);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"copy", [](RowTable& t, std::vector<std::size_t>&) { t = RowTable(t); }},
      {"concatenation",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         RowTable tail(3);
         for (std::size_t i = 100; i < 140; ++i) {
           std::vector<Value> r = mixed_row(i);
           tail.append_row_moved(r);
           ids.push_back(i);
         }
         t.append_rows_from(std::move(tail));
         EXPECT_TRUE(tail.empty());
       }},
      {"concatenation into an empty table",
       [](RowTable& t, std::vector<std::size_t>&) {
         RowTable all(3);
         all.append_rows_from(std::move(t));
         t = std::move(all);
       }},
      {"drop front",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         t.drop_front(5);
         ids.erase(ids.begin(), ids.begin() + 5);
       }},
      {"compact",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         std::vector<bool> keep(t.size());
         std::vector<std::size_t> kept;
         for (std::size_t i = 0; i < keep.size(); ++i) {
           keep[i] = i % 3 == 1;
           if (keep[i]) kept.push_back(ids[i]);
         }
         t.compact(keep);
         ids = kept;
       }},
      {"some rows in a new order",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         const std::vector<std::size_t> order{7, 2, 30, 0, 11};
         std::vector<std::size_t> taken;
         for (std::size_t i : order) taken.push_back(ids[i]);
         t = t.take_in_order(order);
         ids = taken;
       }},
      {"truncate and pop",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         t.truncate(20);
         t.pop_row();
         ids.resize(19);
       }},
      {"a row copied from the table itself while it grows",
       [](RowTable& t, std::vector<std::size_t>& ids) {
         for (std::size_t i = 0; i < 100; ++i) {
           t.append_row(t.row(i % 3));
           ids.push_back(ids[i % 3]);
         }
       }},
  };
  for (const Case& c : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", rows written in place" : ", rows moved in"));
      RowTable t(3);
      std::vector<std::size_t> ids;
      for (std::size_t i = 0; i < 40; ++i) {
        std::vector<Value> r = mixed_row(i);
        if (in_place) {
          auto slot = t.append_row();
          for (std::size_t k = 0; k < 3; ++k) slot[k] = r[k];
        } else {
          t.append_row_moved(r);
          EXPECT_TRUE(r[1].is_null());  // moved out, nothing left to release
        }
        ids.push_back(i);
      }
      c.op(t, ids);
      ASSERT_EQ(t.size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) expect_row(t.row(i), ids[i]);
    }
  }
  // Narrowing releases the cut values that own blocks.
  RowTable t(3);
  for (std::size_t i = 0; i < 8; ++i) {
    std::vector<Value> r = mixed_row(i);
    std::swap(r[1], r[2]);
    t.append_row_moved(r);
  }
  t.narrow(2);
  ASSERT_EQ(t.width(), 2u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.row(i)[0].as_integer(), static_cast<std::int64_t>(i));
}

// Rows written through a writer into a table large enough for the large-block
// storage (streamed past the caches) read back intact, through growth
// without a reservation, and the table releases their blocks; rows of another
// width take the plain path.
TEST(RowTableWriter, LargeTablesReadBackAndRelease) {
  constexpr std::size_t kRows = 250'000;  // 3 values of 32 bytes: about 23 MiB
  for (bool reserved : {true, false}) {
    SCOPED_TRACE(reserved ? "reserved" : "grown");
    RowTable t(3);
    if (reserved) {
      ASSERT_TRUE(t.try_reserve(kRows));
    }
    {
      RowTableWriter w(t);
      for (std::size_t i = 0; i < kRows; ++i) {
        std::vector<Value> r = mixed_row(i);
        w.append_row_moved(r);
        if (i % 1000 == 0) {
          EXPECT_TRUE(r[1].is_null() && r[0].is_null());
        }
      }
      std::vector<Value> narrow{Value::text(std::string(33, 'n'))};
      w.append_row_moved(narrow);
    }
    ASSERT_EQ(t.size(), kRows + 1);
    for (std::size_t i = 0; i < kRows; i += 997) expect_row(t.row(i), i);
    const auto last = std::as_const(t).row(kRows);
    EXPECT_EQ(last[0].as_text(), std::string(33, 'n'));
    EXPECT_TRUE(last[1].is_null() && last[2].is_null());
  }
}

// A single value that owns a block among rows of plain values, wherever it
// sits in a batch and whichever path the batch takes to the table, is seen:
// the table releases it (the sanitizer build reports the leak otherwise).
TEST(RowTableWriter, FindsALoneBlockOwningValue) {
  constexpr std::size_t kLarge = 250'000;  // large-block storage: streamed
  constexpr std::size_t kSmall = 1'000;    // plain storage
  const struct {
    std::size_t rows, row, column;
  } cases[] = {{kLarge, 0, 0},     {kLarge, 12'345, 1}, {kLarge, kLarge - 1, 2},
               {kSmall, 0, 2},     {kSmall, 500, 1},    {kSmall, kSmall - 1, 0}};
  for (const auto& c : cases) {
    // Each case's own block, held by the table alone.
    const std::string owner(40, static_cast<char>('a' + c.row % 26));
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, owner at " << c.row << "/" << c.column);
    RowTable t(3);
    ASSERT_TRUE(t.try_reserve(c.rows));
    {
      RowTableWriter w(t);
      for (std::size_t i = 0; i < c.rows; ++i) {
        std::vector<Value> r{Value::integer(static_cast<std::int64_t>(i)), Value::text("short"), Value()};
        if (i == c.row) r[c.column] = Value::text(owner);
        w.append_row_moved(r);
      }
    }
    ASSERT_EQ(t.size(), c.rows);
    EXPECT_EQ(std::as_const(t).row(c.row)[c.column].as_text(), owner);
  }
}

// A row whose decoding fails after a value that owns a block was decoded
// leaves no row and no block behind, and the next row decodes whole (no
// value of the failed one shows through).
TEST(RowDecoder, FailureAfterABlockOwningValueLeavesNothing) {
  TableSchema::Parts p;
  p.name = "f";
  const char* names[] = {"k", "t", "n"};
  const ValueKind kinds[] = {ValueKind::Integer, ValueKind::Text, ValueKind::Integer};
  for (std::uint16_t i = 0; i < 3; ++i) {
    ColumnSpec c;
    c.name = names[i];
    c.data_type = kinds[i];
    c.position = i;
    p.columns.push_back(c);
  }
  p.primary_key = {0};
  const TableSchema table = *TableSchema::create(std::move(p));
  auto entry = [](std::int64_t k, std::vector<Value> stored) {
    std::pair<ByteBuffer, ByteBuffer> e;
    encode_key_value(Value::integer(k), e.first);
    EXPECT_TRUE(encode_row(stored, e.second).has_value());
    return e;
  };
  auto [bad_key, bad_value] = entry(1, {Value::text(std::string(60, 't')), Value::integer(5)});
  bad_value.pop_back();  // the integer is cut short
  auto [key, value] = entry(2, {Value(), Value::integer(6)});
  RowDecoder dec(table);
  RowTable out(3);
  {
    RowTableWriter w(out);
    auto r = dec.decode_full_into(bad_key, bad_value, nullptr, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid value: truncated column value");
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(dec.decode_full_into(key, value, nullptr, w).has_value());
  }
  ASSERT_EQ(out.size(), 1u);
  const auto row = std::as_const(out).row(0);
  EXPECT_EQ(row[0].as_integer(), 2);
  EXPECT_TRUE(row[1].is_null());
  EXPECT_EQ(row[2].as_integer(), 6);
}

}  // namespace
}  // namespace quorvel::sql
