/*
 * Checks the grouping of points into cells by attribute tuple, the choice of cells by a filter,
 * and the one-byte codes that stand in for float vectors. Partitioning renumbers points so that a
 * cell is one contiguous ID range, and a filter then picks whole cells. Quantizing gives each
 * dimension a minimum and a scale, a code c standing for min + scale * c. Decoding re-checks such
 * a record, sq8_matches tests it against its source points, and wiping clears it.
 */
#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ann/partition.h"
#include "ann/quantize.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

TEST(PartitionTest, CellsOrderAndRenumbering) {
  // Tuples (2,1), (1,5), (2,1): cells (1,5) then (2,1).
  WipedVec<float> data = {0.0f, 1.0f, 2.0f};
  // Attributes are passed by column, so old point 1 has the tuple (1, 5). That sorts first and
  // makes it new point 0, while old points 0 and 2 follow as 1 and 2 in their old order.
  auto parted = partition_points(test::make_store(std::move(data), 1, {{2, 1, 2}, {1, 5, 1}}));
  ASSERT_TRUE(parted);
  const auto& p = parted->partition;
  ASSERT_EQ(p.cells.size(), 2u);
  EXPECT_EQ(p.cells[0].values, (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(p.cells[1].values, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(p.cells[1].points, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parted->original_ids, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(parted->point_cell, (std::vector<std::uint32_t>{0, 1, 1}));
  // Vectors and attributes travel with their points.
  EXPECT_EQ(parted->points.data[0], 1.0f);
  EXPECT_EQ(parted->points.attribute(0, 1), 5u);
  // Column 0 has 2 distinct values, column 1 has 2: ties keep index order.
  EXPECT_EQ(p.split_order, (std::vector<std::uint64_t>{0, 1}));
}

TEST(PartitionTest, SplitOrderMostDistinctFirst) {
  auto parted = partition_points(test::make_store(WipedVec<float>(5, 0.0f), 1, {{1, 2, 3, 1, 2}, {1, 2, 3, 4, 5}}));
  ASSERT_TRUE(parted);
  EXPECT_EQ(parted->partition.split_order, (std::vector<std::uint64_t>{1, 0}));
}

TEST(PartitionTest, NoAttributesGivesOneCell) {
  auto parted = partition_points(test::make_store(WipedVec<float>(4, 1.0f), 2));
  ASSERT_TRUE(parted);
  ASSERT_EQ(parted->partition.cells.size(), 1u);
  EXPECT_EQ(select_filter_cells(parted->partition, {}), (std::vector<std::uint64_t>{0}));
}

TEST(FilterTest, NormalisationMergesAndIntersects) {
  // Attribute 0 is named twice. {3, 1, 3} becomes {1, 3}, and meeting it with {1, 2} leaves {1}:
  // repeated constraints narrow, they do not widen.
  auto f = VexilFilter::create({{0, {3, 1, 3}}, {2, {9}}, {0, {1, 2}}});
  ASSERT_EQ(f.constraints().size(), 2u);
  EXPECT_EQ(f.constraints()[0], (FilterConstraint{0, {1}}));
  EXPECT_EQ(f.constraints()[1], (FilterConstraint{2, {9}}));
}

TEST(FilterTest, CellSelection) {
  // Cells (1,7), (2,7), (2,8).
  auto parted = partition_points(test::make_store(WipedVec<float>(3, 0.0f), 1, {{2, 1, 2}, {8, 7, 7}}));
  ASSERT_TRUE(parted);
  const auto& p = parted->partition;
  // Values within one constraint are alternatives; constraints on different attributes must hold
  // together. An empty value list matches nothing, unlike a missing constraint. Unknown value 42
  // adds no cell but does not spoil the 1 beside it, and in the last case 1 and 8 both occur, just
  // never in the same cell.
  struct Case {
    std::vector<FilterConstraint> constraints;
    std::vector<std::uint64_t> cells;
  } cases[] = {
      {{{0, {2}}, {1, {7, 8}}}, {1, 2}},
      {{{1, {7}}}, {0, 1}},
      {{{0, {}}}, {}},
      {{{0, {42}}}, {}},
      {{{0, {1, 42}}, {1, {7}}}, {0}},
      {{{0, {1}}, {1, {8}}}, {}},
  };
  for (const auto& c : cases) {
    auto f = VexilFilter::create(c.constraints);
    const auto got = select_filter_cells(p, f.constraints());
    EXPECT_EQ(got, c.cells);
    // Every point of a selected cell satisfies the filter.
    for (auto cell : got)
      for (auto pt : p.cells[cell].points)
        for (const auto& [a, vals] : f.constraints())
          EXPECT_TRUE(std::binary_search(vals.begin(), vals.end(), parted->points.attribute(pt, a)));
  }
}

TEST(PartitionTest, DecodeRefusesMalformedCells) {
  auto cell = [](std::vector<std::uint32_t> values, std::uint32_t from, std::uint32_t to) {
    PartitionCell c;
    c.values = std::move(values);
    for (std::uint32_t i = from; i < to; ++i) c.points.push_back(i);
    return c;
  };
  // k is the declared attribute count and n the declared point count. Coverage is judged from both
  // sides: 8 points of 10 are too few, 3 of 2 too many. A split order of {0, 0} has the right
  // length for k = 2 but names attribute 0 twice.
  struct Case {
    std::vector<PartitionCell> cells;
    std::vector<std::uint64_t> split;
    std::uint64_t k, n;
    const char* message;
  } cases[] = {
      {{cell({1}, 0, 5), cell({2}, 6, 10)}, {0}, 1, 10, "partition cells must cover contiguous point IDs; expected 5, got 6"},
      {{cell({1, 1}, 0, 2)}, {0, 0}, 2, 2, "partition split order must be a permutation of 0..k"},
      {{cell({1}, 0, 2)}, {0, 1}, 1, 2, "partition split-order length 2 must equal attribute count 1"},
      {{cell({1}, 0, 8)}, {0}, 1, 10, "partition cells cover 8 points; expected 10"},
      {{cell({1}, 0, 3)}, {0}, 1, 2, "partition cells contain more than the declared 2 points"},
      {{cell({1}, 0, 1), cell({1}, 1, 2)}, {0}, 1, 2, "partition cell 1 duplicates a full attribute tuple"},
      {{cell({1}, 0, 2), cell({2}, 2, 2)}, {0}, 1, 2, "partition cell 1 is empty"},
      {{cell({1, 2}, 0, 2)}, {0}, 1, 2, "partition cell 0 has 2 values; expected 1"},
      {{cell({1}, 0, 1)}, {0}, 1, 0, "an empty point set cannot contain partition cells"},
  };
  for (auto& c : cases) {
    auto r = decode_partition_cells(c.cells, c.split, c.k, c.n);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), VexilError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Cells need not be sorted by value when decoded: value 2 comes first here, and value_cells maps
  // value 1 to cell 1.
  auto ok = decode_partition_cells({cell({2}, 0, 3), cell({1}, 3, 5)}, {0}, 1, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value_cells[0].at(1), (std::vector<std::uint64_t>{1}));
}

TEST(Sq8Test, ByteValuedDataIsLossless) {
  WipedVec<float> data = {0, 255, 17, 3, 200, 1};
  // Whole numbers from 0 to 255 keep minimum 0 and scale 1 rather than a trained range. Dimension
  // 1 holds 255, 3 and 1; training would have started it at 1 and changed its codes.
  auto codes = quantize_sq8(test::make_store(data, 2));
  EXPECT_EQ(std::vector<std::uint8_t>(codes.codes.begin(), codes.codes.end()),
            (std::vector<std::uint8_t>{0, 255, 17, 3, 200, 1}));
  EXPECT_EQ(codes.mins[0], 0.0f);
  EXPECT_EQ(codes.scales[1], 1.0f);
  // One value in dimension 0 that is fractional or outside 0 to 255 forces training. With 255.5
  // the scale becomes 255.5 / 255, with -1 it is 18 / 255.
  for (float spoiler : {255.5f, -1.0f}) {
    WipedVec<float> d2 = data;
    d2[4] = spoiler;
    auto trained = quantize_sq8(test::make_store(std::move(d2), 2));
    EXPECT_NE(trained.scales[0], 1.0f) << spoiler;
  }
}

TEST(Sq8Test, ExactRangesForSmallSets) {
  // 150 points: dimension 0 spans [-1, 2], dimension 1 is constant.
  WipedVec<float> data;
  for (int i = 0; i < 150; ++i) {
    data.push_back(-1.0f + 3.0f * i / 149.0f);
    data.push_back(0.5f);
  }
  auto c = quantize_sq8(test::make_store(std::move(data), 2));
  EXPECT_EQ(c.mins[0], -1.0f);
  EXPECT_EQ(c.scales[0], static_cast<float>(3.0 / 255.0));
  // A constant dimension has no width to divide, so it gets scale 1 instead of 0, and its points
  // sit at the minimum with code 0.
  EXPECT_EQ(c.scales[1], 1.0f);
  EXPECT_EQ(c.codes[0], 0);
  EXPECT_EQ(c.codes[149 * 2], 255);
  EXPECT_EQ(c.codes[1], 0);
}

// Values exactly halfway between two codes round away from zero in every
// position of a row, wide rows included: 9 dimensions spanning 0 .. 255 with
// scale 1, so a value's code is the value rounded.
TEST(Sq8Test, HalfwayValuesRoundAwayFromZeroInEveryDimension) {
  constexpr int kD = 9;
  WipedVec<float> data;
  // Points 0 and 1 fix the range at 0 to 255, since a set this small is trained on its true
  // extremes. The rest end in .5, which keeps the data off the byte-valued route.
  for (int i = 0; i < 120; ++i)
    for (int j = 0; j < kD; ++j) data.push_back(i == 0 ? 0.0f : i == 1 ? 255.0f : static_cast<float>((i * 7 + j) % 250) + 0.5f);
  auto c = quantize_sq8(test::make_store(std::move(data), kD));
  for (int j = 0; j < kD; ++j) ASSERT_EQ(c.scales[j], 1.0f) << j;
  // The first two points hold the range ends. For the others a value such as 2.5 must give 3,
  // where rounding half to even would give 2.
  for (int i = 2; i < 120; ++i)
    for (int j = 0; j < kD; ++j) ASSERT_EQ(c.codes[i * kD + j], (i * 7 + j) % 250 + 1) << i << " " << j;
}

TEST(Sq8Test, SampledPercentiles) {
  // 1000 points with value i in one dimension: sorted sample positions 5 and 994.
  WipedVec<float> data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<float>(i) + 0.5f);
  auto c = quantize_sq8(test::make_store(std::move(data), 1));
  // A larger set drops the tails: position 5 holds 5.5 and position 994 holds 994.5, a width of
  // 989. Values outside are clamped, so 0.5 gets code 0 and 999.5 gets 255.
  EXPECT_EQ(c.mins[0], 5.5f);
  EXPECT_EQ(c.scales[0], static_cast<float>(989.0 / 255.0));
  EXPECT_EQ(c.codes[999], 255);  // above the trained maximum
  EXPECT_EQ(c.codes[0], 0);
  // 50000 points: every fifth point sampled, positions 50 and 9949 -> values 250 and 49745.
  WipedVec<float> big;
  for (int i = 0; i < 50000; ++i) big.push_back(static_cast<float>(i) + 0.5f);
  auto c2 = quantize_sq8(test::make_store(std::move(big), 1));
  EXPECT_EQ(c2.mins[0], 250.5f);
  EXPECT_EQ(c2.scales[0], static_cast<float>((49745.5 - 250.5) / 255.0));
}

// Many dimensions over many points: every dimension gets its own sampled
// range and every point its codes, wherever the work is split.
TEST(Sq8Test, EveryDimensionAndPointOfALargeSet) {
  constexpr int kN = 20000, kD = 6;
  WipedVec<float> data;
  // Dimension j holds the same ramp times j + 1, so a minimum or scale taken from the wrong
  // dimension shows up.
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kD; ++j) data.push_back((static_cast<float>(i) + 0.5f) * static_cast<float>(j + 1));
  const WipedVec<float> values = data;
  auto c = quantize_sq8(test::make_store(std::move(data), kD));
  // Every second point sampled: sorted positions 50 and 9949 are points 100 and 19898.
  for (int j = 0; j < kD; ++j) {
    EXPECT_EQ(c.mins[j], 100.5f * static_cast<float>(j + 1)) << j;
    EXPECT_EQ(c.scales[j], static_cast<float>((19898.5 - 100.5) * (j + 1) / 255.0)) << j;
  }
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kD; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * kD + j;
      // The reference uses the stored float minimum and scale, in double. For point 10000 in
      // dimension 0, (10000.5 - 100.5) / 77.64 is about 127.51, which rounds to 128. Points below
      // 100 or above 19898 leave the range and are clamped.
      const double q = (static_cast<double>(values[at]) - c.mins[j]) / c.scales[j];
      const double want = std::clamp(q < 0 ? std::ceil(q - 0.5) : std::floor(q + 0.5), 0.0, 255.0);
      ASSERT_EQ(c.codes[at], static_cast<std::uint8_t>(want)) << i << " " << j;
    }
}

TEST(Sq8Test, DecodeRefusals) {
  auto dec = [](std::size_t ncodes, std::vector<float> mins, std::vector<float> scales, std::uint64_t d) {
    return decode_sq8_codes(WipedVec<std::uint8_t>(ncodes, 1), WipedVec<float>(mins.begin(), mins.end()),
                            WipedVec<float>(scales.begin(), scales.end()), d);
  };
  auto expect_msg = [](const VexilResult<Sq8Codes>& r, const std::string& m) {
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().message(), m);
  };
  expect_msg(dec(10, {0, 0, 0, 0}, {1, 1, 1, 1}, 4), "SQ8 code length 10 must be divisible by dimension 4");
  expect_msg(dec(4, {0}, {1, 1}, 2), "SQ8 mins/scales lengths (1/2) must equal dimension 2");
  expect_msg(dec(0, {}, {}, 0), "SQ8 dimension must be greater than zero");
  expect_msg(dec(2, {INFINITY, 0}, {1, 1}, 2), "SQ8 minimum for dimension 0 is not finite");
  expect_msg(dec(2, {0, 0}, {1, 0}, 2), "SQ8 scale for dimension 1 must be finite and positive, got 0");
  expect_msg(dec(2, {0, 0}, {-1, 1}, 2), "SQ8 scale for dimension 0 must be finite and positive, got -1");
  // The helper fills in code 1, so dimension 0 rebuilds to 3e38 + 1e36. That still fits a float;
  // it is refused for passing the far lower bound for dimension 2.
  auto r = dec(2, {3e38f, 0}, {1e36f, 1}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("SQ8 reconstructed value at flat index 0 must remain finite", 0), 0u);
  // Only some code values of a dimension overflow: the first code holding
  // one is named, with its own reconstruction.
  WipedVec<std::uint8_t> codes{0, 0, 1, 0, 0, 200, 0, 255};
  // Index 5 is point 2, dimension 1: 200 * 1e17 = 2e19 is over the bound. Index 7 would fail too
  // but comes later.
  auto some = decode_sq8_codes(std::move(codes), WipedVec<float>{0, 0}, WipedVec<float>{1, 1e17f}, 2);
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message(),
            "SQ8 reconstructed value at flat index 5 must remain finite with absolute magnitude at most " +
                format_plain(magnitude_bound(2)) + " for dimension 2, got " +
                format_plain(static_cast<double>(1e17f) * 200));
  auto fine = decode_sq8_codes(WipedVec<std::uint8_t>{0, 255, 7, 1}, WipedVec<float>{-5, 0}, WipedVec<float>{1, 1e16f}, 2);
  EXPECT_TRUE(fine);
  auto empty = empty_sq8_codes(7);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->codes.empty());
  EXPECT_EQ(empty->scales.size(), 7u);
}

// Only the codes present are judged, each by its own dimension's range, and
// the first failing one in flat order is named. With dimension 2 the bound
// is about 4.61e18: dimension 1 (scale 1e17) fails from code 47 on, while
// dimension 0 (scale 1) accepts every code.
TEST(Sq8Test, DecodeJudgesPresentCodesInFlatOrder) {
  // At scale 1e17, code 46 gives 4.6e18, just inside the bound, and 47 gives 4.7e18, just outside.
  // An empty bad_at marks input that must decode.
  struct Case {
    std::vector<std::uint8_t> codes;
    std::optional<std::size_t> bad_at;
  };
  const Case cases[] = {
      {{0, 10, 3, 46, 255, 0}, std::nullopt},  // 255 is fine in dimension 0, 47+ never used in 1
      {{0, 10, 3, 46, 200, 47}, 5},
      {{47, 47, 0, 255}, 1},                   // the dimension-0 code 47 passes; the next fails
      {{1, 1, 1, 255, 2, 255}, 3},             // the first of two failing codes
  };
  for (const Case& c : cases) {
    auto r = decode_sq8_codes(WipedVec<std::uint8_t>(c.codes.begin(), c.codes.end()), WipedVec<float>{0.0f, 0.0f},
                              WipedVec<float>{1.0f, 1e17f}, 2);
    if (!c.bad_at) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(r->codes.begin(), r->codes.end()), c.codes);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string want = "SQ8 reconstructed value at flat index " + std::to_string(*c.bad_at) + " must remain finite";
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    const double value = static_cast<double>(1e17f) * c.codes[*c.bad_at];  // the failing code's own value
    EXPECT_TRUE(r.error().message().ends_with(", got " + format_plain(value))) << r.error().message();
  }
}

// The load-time check agrees with quantize_sq8 exactly: the derived record
// matches, and any one changed code, minimum or scale, or a missing code,
// does not.
TEST(Sq8Test, MatchesOnlyTheExactDerivedRecord) {
  WipedVec<float> bytes_valued;
  for (int i = 0; i < 300 * 3; ++i) bytes_valued.push_back(static_cast<float>((i * 37) % 256));
  // The random set goes through trained ranges and the whole-number set through minimum 0 and
  // scale 1, so both routes are covered.
  for (const WipedVec<float>& data : {test::random_data(5000, 3, 11), bytes_valued}) {
    const PointStore store = test::make_store(data, 3);
    const Sq8Codes derived = quantize_sq8(store);
    EXPECT_TRUE(sq8_matches(store, derived));
    // Codes change by one bit and minimums or scales by one float step, so a comparison with a
    // tolerance would fail. NaN is in the list because it is neither above nor below a number and
    // slips past checks built from orderings alone.
    const std::vector<std::pair<const char*, std::function<void(Sq8Codes&)>>> changes = {
        {"first code", [](Sq8Codes& c) { c.codes[0] ^= 1; }},
        {"last code", [](Sq8Codes& c) { c.codes.back() ^= 0x80; }},
        {"a minimum", [](Sq8Codes& c) { c.mins[1] = std::nextafter(c.mins[1], 1e9f); }},
        {"a scale", [](Sq8Codes& c) { c.scales[2] = std::nextafter(c.scales[2], 1e9f); }},
        {"a NaN scale", [](Sq8Codes& c) { c.scales[0] = NAN; }},
        {"one code short", [](Sq8Codes& c) { c.codes.pop_back(); }},
    };
    for (const auto& [what, change] : changes) {
      Sq8Codes altered = derived;
      change(altered);
      EXPECT_FALSE(sq8_matches(store, altered)) << what;
    }
  }
}

TEST(Sq8Test, WipeZeroesAndEmpties) {
  auto c = quantize_sq8(test::make_store(test::random_data(300, 4, 3), 4));
  // Addresses and capacity are taken before the wipe because the vectors are empty after it. The
  // loops read through them, so the wipe must zero the memory and still keep it allocated.
  const std::uint8_t* codes = c.codes.data();
  const float* mins = c.mins.data();
  const std::size_t ncodes = c.codes.capacity();
  wipe_sq8_codes(c);
  EXPECT_TRUE(c.codes.empty() && c.mins.empty() && c.scales.empty());
  for (std::size_t i = 0; i < ncodes; ++i) ASSERT_EQ(codes[i], 0);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(mins[i], 0.0f);
}

}  // namespace
}  // namespace quorvel::ann
