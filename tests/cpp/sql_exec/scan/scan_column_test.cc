// Column decoding on stored row records, the stored-bytes comparisons, the
// access-path planner's key choices and the cancellable permutation sort.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/db_error.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/sort/sort.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {
namespace {

// Encodes the values as one stored row record, so that the tests decode real bytes. Slot numbers
// in the tests are positions in `cols`.
std::vector<std::uint8_t> record(std::vector<Value> cols) {
  ByteBuffer out;
  EXPECT_TRUE(encode_row(cols, out).has_value());
  return out;
}

TEST(ScanColumn, MalformedRecordsAndAbsentSlots) {
  // A single byte is too short even for the header, so decoding fails before any column is looked
  // at.
  std::vector<std::uint8_t> one{0x01};
  EXPECT_EQ(decode_row_column(one, 0).error().text(), "invalid value: row data too short");
  // Nine columns need a null bitmap of two bytes, and the record ends right after its header. The
  // header passes, so the error is that of the next step.
  std::vector<std::uint8_t> nine{0x09, 0x00};
  EXPECT_EQ(decode_row_column(nine, 0).error().text(), "invalid value: truncated null bitmap");

  auto rec = record({Value::integer(7), Value(), Value::text("hello")});
  // A slot past the end of the record is not an error: the result is flagged absent, which lets a
  // caller tell it from a stored NULL and put in a default. The owned form below has no such flag
  // and yields NULL for slot 5.
  auto absent = decode_row_column(rec, 5);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->absent);
  auto owned = decode_row_columns_owned(rec, std::vector<std::uint16_t>{0, 2, 5});
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ((*owned)[0].as_integer(), 7);
  EXPECT_EQ((*owned)[1].as_text(), "hello");
  EXPECT_TRUE((*owned)[2].is_null());
  // A NULL column before the slot takes no bytes.
  auto c = decode_row_column(rec, 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cell.kind, ColumnCell::Kind::Text);
  EXPECT_EQ(c->cell.text(), "hello");
  EXPECT_EQ(decode_row_column(rec, 1)->cell.kind, ColumnCell::Kind::Null);
}

TEST(ScanColumn, PayloadChecks) {
  // The same bytes fail under two tags with different messages, so the error tells a text column
  // from a JSON one.
  std::vector<std::uint8_t> bad_utf8{0xff, 0xfe};
  EXPECT_EQ(decode_column_value(2, bad_utf8).error().text(), "invalid value: invalid UTF-8 in column");
  EXPECT_EQ(decode_column_value(10, bad_utf8).error().text(), "invalid value: invalid UTF-8 in JSON column");
  // Eight bytes do not match the fixed width of tag 7, and tag 16 is unknown whatever its payload
  // is.
  std::vector<std::uint8_t> eight(8, 0);
  EXPECT_EQ(decode_column_value(7, eight).error().text(), "invalid value: invalid fixed-width column length");
  EXPECT_EQ(decode_column_value(16, eight).error().text(), "invalid value: unknown column type tag: 16");
}

TEST(ScanColumn, CellComparisonsAgreeWithValueOrder) {
  // One comparison, read as `stored op constant`, where `stored` goes through a record first.
  struct Case {
    Value stored;
    BinaryOpKind op;
    Value constant;
    bool expected;
  };
  // Values of unlike kinds such as text and integer are unequal but not ordered: Lt and Gt are
  // both false while NotEq is true. A NULL constant gives false here, not an unknown. Integers and
  // reals compare by number, and interval(1, 0, 0) equals interval(0, 30, 0) although their fields
  // differ.
  const Case cases[] = {
      {Value::integer(3), BinaryOpKind::Eq, Value::real(3.0), true},
      {Value::integer(3), BinaryOpKind::Lt, Value::real(3.5), true},
      {Value::real(2.5), BinaryOpKind::GtEq, Value::integer(2), true},
      {Value::text("a"), BinaryOpKind::Lt, Value::integer(1), false},
      {Value::text("a"), BinaryOpKind::Gt, Value::integer(1), false},
      {Value::text("a"), BinaryOpKind::NotEq, Value::integer(1), true},
      {Value::text("ab"), BinaryOpKind::Gt, Value::text("a"), true},
      {Value::text("ab"), BinaryOpKind::LtEq, Value::text("ab"), true},
      {Value::interval(1, 0, 0), BinaryOpKind::Eq, Value::interval(0, 30, 0), true},
      {Value::date(10), BinaryOpKind::Lt, Value::date(11), true},
      {Value::boolean(false), BinaryOpKind::Lt, Value::boolean(true), true},
      {Value::blob(std::string_view("\x01\x02")), BinaryOpKind::Eq, Value::blob(std::string_view("\x01\x02")), true},
      {Value::integer(5), BinaryOpKind::Eq, Value(), false},
      {Value::array(std::vector<Value>{Value::integer(1), Value::integer(2)}), BinaryOpKind::Lt,
       Value::array(std::vector<Value>{Value::integer(1), Value::integer(3)}), true},
  };
  for (const Case& c : cases) {
    auto rec = record({c.stored});
    auto cell = decode_row_column(rec, 0);
    ASSERT_TRUE(cell.has_value());
    auto got = compare_cell_op(cell->cell, c.op, c.constant);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected) << c.stored.debug() << " " << binary_op_sql(c.op) << " " << c.constant.debug();
    // The cell has to turn back into the value that was encoded, so a comparison cannot pass on a
    // wrongly decoded cell.
    auto back = materialize_value(cell->cell);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(Value::eq(*back, c.stored)) << c.stored.debug();
  }
}

// `k IN (set)` on the stored bytes of the second column: an INTEGER or a
// NULL decides where it lies, any other entry is left to the evaluator, and
// a damaged record fails as the checked decoding fails. The sets cover the
// bitmap form (small spans, word edges, negatives) and the searched form.
TEST(ScanColumn, IntegerSetOnStoredBytes) {
  // The outcomes of one test. Evaluator means that the stored bytes alone do not settle membership
  // and the caller must evaluate the IN expression itself; it is not an answer of false. Fails
  // stands for an error result.
  enum class Want { In, Out, Evaluator, Fails };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> set;
    Value stored;
    Want want;
  };
  // The smallest member is negative, so an index relative to it needs care at the extremes: kMax -
  // (-3) does not fit in 64 signed bits, and a wrapped result could land inside the set. The cases
  // with kMin and kMax cover that, and -4 and 101 sit just outside either end.
  const std::vector<std::int64_t> small{-3, 7, 100};
  // Members 63 and 64 lie on both sides of a 64-bit word boundary, and 0 to 65535 spans 65536
  // values. The misses 62, 65, 65536 and -1 are direct neighbours of members.
  const std::vector<std::int64_t> edges{0, 63, 64, 65535};
  // The distance from kMin to kMax exceeds the signed 64-bit range, so this set cannot be a bitmap
  // and has to be searched.
  const std::vector<std::int64_t> wide{kMin, 7, kMax};
  const Case cases[] = {
      {small, Value::integer(7), Want::In},
      {small, Value::integer(-3), Want::In},
      {small, Value::integer(100), Want::In},
      {small, Value::integer(8), Want::Out},
      {small, Value::integer(-4), Want::Out},
      {small, Value::integer(101), Want::Out},
      {small, Value::integer(kMin), Want::Out},
      {small, Value::integer(kMax), Want::Out},
      {small, Value(), Want::Out},
      {edges, Value::integer(63), Want::In},
      {edges, Value::integer(64), Want::In},
      {edges, Value::integer(65535), Want::In},
      {edges, Value::integer(62), Want::Out},
      {edges, Value::integer(65), Want::Out},
      {edges, Value::integer(65536), Want::Out},
      {edges, Value::integer(-1), Want::Out},
      {wide, Value::integer(kMin), Want::In},
      {wide, Value::integer(kMax), Want::In},
      {wide, Value::integer(7), Want::In},
      {wide, Value::integer(8), Want::Out},
      {wide, Value::integer(kMin + 1), Want::Out},
      // Equal numbers of other kinds and other encodings are the evaluator's.
      {small, Value::real(7.0), Want::Evaluator},
      {small, Value::text("7"), Want::Evaluator},
      {small, Value::boolean(true), Want::Evaluator},
      {small, Value::time(7), Want::Evaluator},
      {small, Value::timestamp(7), Want::Evaluator},
      {wide, Value::real(7.0), Want::Evaluator},
  };
  for (const Case& c : cases) {
    ColumnIntegerSet set;
    set.values = c.set;
    // Called once `values` is filled, since it prepares the lookup from them; the sets are listed
    // in ascending order.
    set.index_values();
    set.location.kind = ColumnLocation::Kind::Stored;
    set.location.slot = 1;
    // The text in slot 0 has variable width, so the integer in slot 1 is found by stepping over it
    // rather than at a fixed place.
    const auto rec = record({Value::text("name"), c.stored});
    auto got = eval_column_integer_set(set, {}, rec);
    ASSERT_TRUE(got.has_value()) << c.stored.debug();
    // Three levels are unpacked: the result has no error, then an empty optional means Evaluator,
    // then the bool tells In from Out. Testing `*got` alone would take a plain false for a member.
    const Want seen = !*got ? Want::Evaluator : (**got ? Want::In : Want::Out);
    EXPECT_EQ(seen, c.want) << c.stored.debug() << " in a set of " << c.set.size() << " from " << c.set.front();
  }

  ColumnIntegerSet set;
  set.values = small;
  set.index_values();
  set.location.kind = ColumnLocation::Kind::Stored;
  set.location.slot = 1;
  // A row written before the column existed holds its default.
  const auto short_rec = record({Value::text("name")});
  // With no default given, the absent column counts as NULL and is not in the set. With the
  // default 7 below, the same record matches, as 7 is in `small`.
  EXPECT_EQ(eval_column_integer_set(set, {}, short_rec).value(), std::optional<bool>(false));
  set.location.absent_value = Value::integer(7);
  EXPECT_EQ(eval_column_integer_set(set, {}, short_rec).value(), std::optional<bool>(true));
  // A record cut inside the column's entry, or inside an entry before it.
  auto rec = record({Value::text("name"), Value::integer(7)});
  // Cutting three bytes off the end leaves the integer's payload incomplete, while a length of 6
  // ends inside the entry of "name". In both cases the test must fail with the text that
  // decode_row_column gives for the same bytes, so a damaged record reads alike on either route.
  for (const std::size_t cut : {rec.size() - 3, std::size_t{6}}) {
    const std::vector<std::uint8_t> damaged(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = eval_column_integer_set(set, {}, damaged);
    ASSERT_FALSE(got.has_value()) << cut;
    EXPECT_EQ(got.error().text(), decode_row_column(damaged, 1).error().text());
    EXPECT_NE(got.error().text().find("truncated"), std::string::npos) << got.error().text();
  }
}

// Plans WHERE expressions built by hand over a table with an INTEGER key and one TEXT column,
// without any index. A predicate that gives no usable key falls back to a full scan, and that is a
// correct plan, not an error.
TEST(Planner, PrimaryKeyPaths) {
  TableSchema::Parts parts;
  parts.name = "t";
  ColumnSpec id;
  id.name = "id";
  id.data_type = ValueKind::Integer;
  ColumnSpec name;
  name.name = "name";
  name.data_type = ValueKind::Text;
  name.position = 1;
  parts.columns = {id, name};
  parts.primary_key = {0};
  auto t = TableSchema::create(parts);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto lit = [](Value v) { return Expr(Expr::Literal{std::move(v)}); };
  auto col = [](std::string n) { return Expr(Expr::Column{std::move(n)}); };
  auto bin = [](Expr l, BinaryOpKind op, Expr r) { return Expr(Expr::BinaryOp{Box<Expr>(std::move(l)), op, Box<Expr>(std::move(r))}); };

  auto p = plan_access_path(*t, nullptr, true, {});
  EXPECT_TRUE(p.is<AccessPath::FullScan>());
  // The real 5.0 is a whole number, so it becomes the key integer 5. Comparing debug() texts below
  // checks the kind as well as the number. `exact` means that the lookup alone answers the WHERE.
  Expr eq5 = bin(col("id"), BinaryOpKind::Eq, lit(Value::real(5.0)));
  p = plan_access_path(*t, &eq5, true, {});
  ASSERT_TRUE(p.is<AccessPath::PkLookup>());
  EXPECT_TRUE(p.get_if<AccessPath::PkLookup>()->exact);
  EXPECT_EQ(p.get_if<AccessPath::PkLookup>()->values[0].debug(), Value::integer(5).debug());
  // The key still comes from one side of the AND, but name = 'x' remains to be tested on the row,
  // so `exact` must be false. Were it true, a row with id 5 and another name would be returned.
  Expr both = bin(bin(col("id"), BinaryOpKind::Eq, lit(Value::integer(5))), BinaryOpKind::And,
                  bin(col("name"), BinaryOpKind::Eq, lit(Value::text("x"))));
  p = plan_access_path(*t, &both, true, {});
  ASSERT_TRUE(p.is<AccessPath::PkLookup>());
  EXPECT_FALSE(p.get_if<AccessPath::PkLookup>()->exact);
  // No integer equals 5.5, so there is no key to look up.
  Expr half = bin(col("id"), BinaryOpKind::Eq, lit(Value::real(5.5)));
  EXPECT_TRUE(plan_access_path(*t, &half, true, {}).is<AccessPath::FullScan>());
  // id > 2.5 starts at 3; 5 < id is id > 5.
  Expr gt = bin(col("id"), BinaryOpKind::Gt, lit(Value::real(2.5)));
  p = plan_access_path(*t, &gt, true, {});
  ASSERT_TRUE(p.is<AccessPath::PkRange>());
  auto* r = p.get_if<AccessPath::PkRange>();
  EXPECT_EQ(r->bounds[0].first, BinaryOpKind::GtEq);
  EXPECT_EQ(r->bounds[0].second.as_integer(), 3);
  // The start key is the encoding of the rounded bound 3, so the walk begins at the first id that
  // can qualify.
  EXPECT_EQ(r->start_key, encode_key_values(std::vector<Value>{Value::integer(3)}));
  // For integers, id <= 2.5 admits 2 but not 3, so the bound turns into a strict one. An upper
  // bound gives no start key: the walk begins at the first row.
  Expr le = bin(col("id"), BinaryOpKind::LtEq, lit(Value::real(2.5)));
  p = plan_access_path(*t, &le, true, {});
  ASSERT_TRUE(p.is<AccessPath::PkRange>());
  EXPECT_EQ(p.get_if<AccessPath::PkRange>()->bounds[0].first, BinaryOpKind::Lt);
  EXPECT_TRUE(p.get_if<AccessPath::PkRange>()->start_key.empty());
  Expr flipped = bin(lit(Value::integer(5)), BinaryOpKind::Lt, col("id"));
  p = plan_access_path(*t, &flipped, true, {});
  ASSERT_TRUE(p.is<AccessPath::PkRange>());
  EXPECT_EQ(p.get_if<AccessPath::PkRange>()->bounds[0].first, BinaryOpKind::Gt);
  // Neither `<>` nor a comparison with NULL describes a single key or one contiguous range.
  Expr neq = bin(col("id"), BinaryOpKind::NotEq, lit(Value::integer(4)));
  EXPECT_TRUE(plan_access_path(*t, &neq, true, {}).is<AccessPath::FullScan>());
  Expr null_eq = bin(col("id"), BinaryOpKind::Eq, lit(Value()));
  EXPECT_TRUE(plan_access_path(*t, &null_eq, true, {}).is<AccessPath::FullScan>());
  // $1 binds; $3 beyond two parameters gives no key.
  Expr p1 = bin(col("id"), BinaryOpKind::Eq, Expr(Expr::Parameter{1}));
  std::vector<Value> params{Value::integer(9), Value::integer(1)};
  EXPECT_TRUE(plan_access_path(*t, &p1, true, params).is<AccessPath::PkLookup>());
  Expr p3 = bin(col("id"), BinaryOpKind::Eq, Expr(Expr::Parameter{3}));
  EXPECT_TRUE(plan_access_path(*t, &p3, true, params).is<AccessPath::FullScan>());
}

TEST(Planner, RealKeyZeroAndIntegerCoercion) {
  // In IEEE arithmetic -0.0 equals 0.0, but their bits differ. For >= 0 the bound becomes -0.0, so
  // that rows with either zero fall in the range; for equality with zero no single key stands for
  // both, so none is given.
  auto k = check_key_constant_type(ValueKind::Real, BinaryOpKind::GtEq, Value::integer(0));
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(std::signbit(k->second.as_real()));
  EXPECT_FALSE(check_key_constant_type(ValueKind::Real, BinaryOpKind::Eq, Value::real(0.0)).has_value());
  // INT64_MAX is about 9.22e18, so no integer key equals 9.3e18, and none exceeds 1e19 in the next
  // check.
  EXPECT_FALSE(check_key_constant_type(ValueKind::Integer, BinaryOpKind::Eq, Value::real(9.3e18)).has_value());
  EXPECT_FALSE(check_key_constant_type(ValueKind::Integer, BinaryOpKind::Gt, Value::real(1e19)).has_value());
  // A bound below the integer range is clamped to INT64_MIN instead of being refused; no id lies
  // below it.
  auto low = check_key_constant_type(ValueKind::Integer, BinaryOpKind::Lt, Value::real(-1e19));
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->second.as_integer(), INT64_MIN);
  EXPECT_FALSE(check_key_constant_type(ValueKind::Text, BinaryOpKind::Eq, Value::integer(1)).has_value());
}

// Values are taken modulo 17, so the larger inputs have many ties. The second field keeps the
// original position, and comparing whole pairs with std::stable_sort therefore shows any tie that
// was reordered. The fixed seed keeps the inputs repeatable.
TEST(PermutationSort, StableWithAndWithoutFlagAndCancellable) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 5u, 20u, 21u, 1024u, 2049u, 5000u}) {
    std::vector<std::pair<int, std::size_t>> v;
    for (std::size_t i = 0; i < n; ++i) v.emplace_back(static_cast<int>(rng() % 17), i);
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // A null flag and a flag that is never raised must give the same order.
    for (bool with_flag : {false, true}) {
      core::CancelToken flag;
      auto got = v;
      auto s = cancellable_permutation_sort(got, [](auto& a, auto& b) { return a.first < b.first; },
                                            with_flag ? &flag : nullptr);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(got, expected) << n;
    }
  }
  core::CancelToken flag;
  std::vector<int> v(3000);
  int calls = 0;
  auto s = cancellable_permutation_sort(
      v,
      [&](int a, int b) {
        // The flag goes up during the 100th comparison. Sorting 3000 items takes at least 2999, so
        // the sort is still running and has to notice it midway.
        if (++calls == 100) flag.cancel();
        return a < b;
      },
      &flag);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "storage error: the operation was cancelled");
  // After a cancelled sort the input is gone: the vector is left empty, not partly sorted, and a
  // caller must not expect its rows back.
  EXPECT_TRUE(v.empty());
}

TEST(RowOrder, NullPlacementAndCollations) {
  // The fields are descending, an optional nulls-first choice, and the collation. Without a choice
  // NULL ranks below other values, so it comes first ascending and last descending; an explicit
  // true puts it first even when descending.
  const SortKeySpec asc{false, std::nullopt, Collation::Binary};
  const SortKeySpec desc{true, std::nullopt, Collation::Binary};
  const SortKeySpec desc_nulls_first{true, true, Collation::Binary};
  const SortKeySpec nocase{false, std::nullopt, Collation::NoCase};
  std::vector<Value> null{Value()}, one{Value::integer(1)};
  EXPECT_TRUE(compare_rows_by_order_items(null, one, std::span(&asc, 1)) < 0);
  EXPECT_TRUE(compare_rows_by_order_items(null, one, std::span(&desc, 1)) > 0);
  EXPECT_TRUE(compare_rows_by_order_items(null, one, std::span(&desc_nulls_first, 1)) < 0);
  // Under NOCASE the two texts tie. Under Binary "abc" sorts after "ABC", because the byte of 'a'
  // (0x61) is greater than that of 'A' (0x41).
  std::vector<Value> a{Value::text("abc")}, b{Value::text("ABC")};
  EXPECT_TRUE(compare_rows_by_order_items(a, b, std::span(&nocase, 1)) == 0);
  EXPECT_TRUE(compare_rows_by_order_items(a, b, std::span(&asc, 1)) > 0);
}

}  // namespace
}  // namespace quorvel::sql
