// The record orders of the top-k scans, the vector and full-text operators,
// the grouped scan and the merge join: each order's ties, NULL and NaN
// placement, the same order with and without a cancel flag, and a
// cancelled sort that returns nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "sql/exec/sort/sort.h"

namespace quorvel::sql {
namespace {

constexpr const char* kCancelled = "storage error: the operation was cancelled";

// The null pointer means no cancel flag. The second entry points at the caller's flag, which must
// outlive the returned list and stay unset while a loop expects success.
std::vector<const core::CancelToken*> with_and_without(const core::CancelToken& flag) { return {nullptr, &flag}; }

// The id becomes the whole one-byte key, which takes no part in the order expected here and serves
// only to recognise the candidate after sorting. Ids therefore have to stay below 256.
TopkCandidate candidate(Value v, std::uint8_t id, bool descending, bool nulls_first, Collation c) {
  return TopkCandidate{{id}, {}, std::move(v), descending, nulls_first, c};
}

// Reads only the first key byte, which is enough for the keys made by candidate() but not for the
// two-byte keys of the next test.
std::vector<int> ids_of(const std::vector<TopkCandidate>& list) {
  std::vector<int> out;
  for (const TopkCandidate& c : list) out.push_back(c.key[0]);
  return out;
}

TEST(TopkCandidateOrder, NullPlacementCollationsAndTies) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    bool descending, nulls_first;
    Collation collation;
    std::vector<Value> values;
    std::vector<int> expected;  // ids, which are input positions
  };
  // Equal values must come out with ascending ids. For 2, NULL, 1, NULL ascending, the NULLs at 1
  // and 3 lead, then the 1 at position 2 and the 2 at position 0. Under NOCASE 'Ab' is a prefix of
  // the other two, so id 2 leads and the tied pair follows as 0, 1.
  const Case cases[] = {
      {"ASC, NULLs first", false, true, Collation::Binary, {Value::integer(2), Value(), Value::integer(1), Value()}, {1, 3, 2, 0}},
      {"DESC, NULLs last", true, false, Collation::Binary, {Value(), Value::integer(1), Value::integer(2)}, {2, 1, 0}},
      {"DESC NULLS FIRST", true, true, Collation::Binary, {Value::integer(1), Value(), Value::integer(3)}, {1, 2, 0}},
      {"NOCASE ties keep input order", false, true, Collation::NoCase,
       {Value::text("abc"), Value::text("ABC"), Value::text("Ab")}, {2, 0, 1}},
      {"RTRIM ties, under DESC too", true, false, Collation::Rtrim,
       {Value::text("x  "), Value::text("y"), Value::text("x")}, {1, 0, 2}},
      {"BINARY: upper case first", false, true, Collation::Binary, {Value::text("a"), Value::text("A")}, {1, 0}},
      {"TEXT against INTEGER by the type order", false, true, Collation::NoCase,
       {Value::text("a"), Value::integer(9)}, {1, 0}},
      {"1 equals 1.0; NaN ties with every number", false, true, Collation::Binary,
       {Value::real(1.0), Value::integer(1), Value::real(nan)}, {0, 1, 2}},
  };
  core::CancelToken flag;
  for (const Case& c : cases) {
    // The flag is never set here, so both passes have to give the same ids.
    for (const core::CancelToken* cancel : with_and_without(flag)) {
      std::vector<TopkCandidate> list;
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        list.push_back(candidate(c.values[i], static_cast<std::uint8_t>(i), c.descending, c.nulls_first, c.collation));
      }
      ASSERT_TRUE(order_topk_candidates(list, cancel)) << c.what;
      EXPECT_EQ(ids_of(list), c.expected) << c.what << (cancel ? " with flag" : "");
    }
  }
}

TEST(TopkCandidateOrder, FlagGivesTheSameOrderOverManyRunsAndStops) {
  // 3000 candidates over 7 values (and NULLs): three runs and a merge.
  std::vector<TopkCandidate> plain;
  for (int i = 0; i < 3000; ++i) {
    // Every eleventh value is NULL and the others lie in 0 to 6, so each value repeats many times
    // and the order of ties is well exercised.
    Value v = i % 11 == 0 ? Value() : Value::integer((i * 31) % 7);
    // The key is the input position in two bytes, high byte first, so comparing keys compares
    // positions: 300 becomes {1, 44}, which sorts after {0, 255}.
    plain.push_back(TopkCandidate{{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, {}, v, true, false,
                                  Collation::Binary});
  }
  // Copied before either sort runs, so both start from the same input order.
  auto flagged = plain;
  core::CancelToken flag;
  sort_topk_candidates(plain);
  ASSERT_TRUE(order_topk_candidates(flagged, &flag));
  ASSERT_EQ(plain.size(), flagged.size());
  // Keys are unique, so equal keys at each index mean the same candidate, ties included.
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].key, flagged[i].key) << i;
  // DESC with NULLs last: the last NULL is the last row; ties in input order.
  EXPECT_TRUE(plain.back().sort_value.is_null());
  // 6 is the largest remainder modulo 7, so it leads under DESC.
  EXPECT_EQ(plain.front().sort_value, Value::integer(6));
  for (std::size_t i = 1; i < plain.size(); ++i) {
    // Equal candidates stand next to each other in a sorted list, so checking neighbours is enough
    // to show that every tie keeps input order.
    if (compare_topk_candidates(plain[i - 1], plain[i]) == 0) { EXPECT_LT(plain[i - 1].key, plain[i].key); }
  }
  // The run sort over positions gives the same order.
  std::vector<std::size_t> run(flagged.size());
  // The candidates are already in order, so a stable sort of their positions has to return 0, 1, 2
  // and so on unchanged. Swapping any tied pair would break the ascending check below.
  std::iota(run.begin(), run.end(), std::size_t{0});
  sort_topk_candidate_indices(run, flagged);
  EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));

  flag.cancel();
  // The list is already sorted at this point, yet a set flag must still turn the call into an
  // error.
  auto r = order_topk_candidates(flagged, &flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelled);
}

TEST(VectorOrders, DistancesByTotalOrderThenArrivalOrRowId) {
  const double inf = std::numeric_limits<double>::infinity();
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  // Ascending total order, each with a distinct bit pattern.
  const double ladder[] = {-qnan, -inf, -1.5, -0.0, 0.0, 0.5, inf, qnan};
  // Neighbours must be strictly less, which the plain operators do not give for -0.0 and 0.0. Each
  // entry compared with itself must be equal, which == denies for NaN. The bound stops one short
  // so that i + 1 stays inside the ladder.
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    EXPECT_TRUE(compare_distances(ladder[i], ladder[i + 1]) < 0) << i;
    EXPECT_TRUE(compare_distances(ladder[i], ladder[i]) == 0) << i;
  }
  core::CancelToken flag;
  for (const core::CancelToken* cancel : with_and_without(flag)) {
    // Arrivals 1, 2, 0, 3: -0 before +0, equal distances by arrival.
    std::vector<VectorTopkCandidate> exact{{{}, {}, 0.5, 0}, {{}, {}, -0.0, 1}, {{}, {}, 0.0, 2}, {{}, {}, 0.5, 3},
                                           {{}, {}, qnan, 4}, {{}, {}, inf, 5}};
    ASSERT_TRUE(sort_vector_topk_candidates(exact, cancel));
    std::vector<std::uint64_t> arrivals;
    for (const auto& c : exact) arrivals.push_back(c.arrival);
    // Arrival 5 carries infinity and arrival 4 the NaN, so the positive NaN comes last although it
    // arrived first of the two.
    EXPECT_EQ(arrivals, (std::vector<std::uint64_t>{1, 2, 0, 3, 5, 4}));

    // Equal distances by signed row id; +inf (a NULL distance) after 1.0.
    std::vector<AnnTopkCandidate> ann{{1.0, 7, {}}, {inf, -9, {}}, {1.0, -3, {}}, {1.0, 2, {}}, {inf, -10, {}}};
    ASSERT_TRUE(sort_ann_topk_candidates(ann, cancel));
    std::vector<std::int64_t> ids;
    for (const auto& c : ann) ids.push_back(c.row_id);
    // Row ids compare as signed numbers: -3 precedes 2 and 7, and -10 precedes -9 among the
    // infinities. Compared as unsigned, -3 would land after 7.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-3, 2, 7, -10, -9}));
  }
}

TEST(PostingListOrder, ShortestFirstEqualLengthsInTermOrder) {
  core::CancelToken flag;
  for (const core::CancelToken* cancel : with_and_without(flag)) {
    // Terms t1, t2, t3 with 3, 1 and 3 entries; the entries name their term.
    std::vector<std::vector<int>> lists{{1, 1, 1}, {2}, {3, 3, 3}};
    ASSERT_TRUE(sort_posting_lists(lists, cancel));
    // The one-entry list moves to the front, while the two lists of three entries keep their input
    // order.
    EXPECT_EQ(lists, (std::vector<std::vector<int>>{{2}, {1, 1, 1}, {3, 3, 3}}));
    std::vector<std::vector<int>> none;
    // With no flag, or an unset one, an empty input succeeds; the set flag below makes the
    // difference.
    ASSERT_TRUE(sort_posting_lists(none, cancel));
  }
  flag.cancel();
  std::vector<std::vector<int>> none;
  auto r = sort_posting_lists(none, &flag);  // even an empty list reads the flag
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelled);
}

TEST(GroupAndJoinKeyOrders, SignedKeysAndStableEqualKeys) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  core::CancelToken flag;
  for (const core::CancelToken* cancel : with_and_without(flag)) {
    // The two extreme keys catch a comparison done by subtraction, since kMin minus any positive
    // key overflows.
    std::vector<IntegerKeyGroup<int>> groups{{5, 50}, {kMax, 1}, {-3, 30}, {0, 0}, {12, 120}, {-1, 10}, {kMin, 2}};
    ASSERT_TRUE(sort_integer_groups(groups, cancel));
    std::vector<std::int64_t> keys;
    for (const auto& g : groups) keys.push_back(g.group_key);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{kMin, -3, -1, 0, 5, 12, kMax}));
    // After sorting, index 1 holds key -3, whose state was 30 on input.
    EXPECT_EQ(groups[1].states, 30);  // the states travel with their key

    // Inner keys 3, NULL (left out), 1, 2 and then 2, 1, 2: equal keys keep
    // ascending row positions.
    for (const auto& [entries, expected] :
         std::vector<std::pair<std::vector<JoinKeyEntry>, std::vector<std::uint64_t>>>{
             {{{3, 0}, {1, 2}, {2, 3}}, {2, 3, 0}}, {{{2, 0}, {1, 1}, {2, 2}}, {1, 0, 2}}}) {
      // The loop binding is const, so each case is sorted in a copy.
      auto sorted = entries;
      ASSERT_TRUE(sort_join_key_entries(sorted, cancel));
      std::vector<std::uint64_t> positions;
      for (const auto& e : sorted) positions.push_back(e.row_position);
      EXPECT_EQ(positions, expected);
    }
  }
  std::vector<JoinKeyEntry> many;
  // The cast comes before the subtraction, so remainder 0 becomes -6 instead of wrapping around as
  // an unsigned number. The 2500 entries share 13 keys from -6 to 6, giving long groups of ties.
  for (std::uint64_t i = 0; i < 2500; ++i) many.push_back({static_cast<std::int64_t>((i * 7919) % 13) - 6, i});
  std::vector<std::size_t> run(many.size());
  std::iota(run.begin(), run.end(), std::size_t{0});
  sort_join_key_entry_positions(run, many);
  for (std::size_t i = 1; i < run.size(); ++i) {
    const auto &a = many[run[i - 1]], &b = many[run[i]];
    // Key and row position together must strictly increase, so a repeated position fails as surely
    // as a wrong order.
    ASSERT_TRUE(a.key_value < b.key_value || (a.key_value == b.key_value && a.row_position < b.row_position)) << i;
  }
}

TEST(RankedHitOrder, ScoreDirectionThenSmallerRowKey) {
  struct Case {
    bool descending;
    std::vector<std::pair<double, std::int64_t>> hits;  // score, row key
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {true, {{0.5, 7}, {0.9, 9}, {0.9, 3}}, {3, 9, 7}},
      {false, {{0.5, 7}, {0.9, 9}, {0.9, 3}}, {7, 3, 9}},
      {true, {{0.25, 2}, {0.25, -4}}, {-4, 2}},
      {false, {{0.25, 2}, {0.25, -4}}, {-4, 2}},
      // A set sign bit has the larger pattern: first under DESC, last under ASC.
      {true, {{0.0, 1}, {-0.0, 2}, {1.0, 3}}, {2, 3, 1}},
      {false, {{0.0, 1}, {-0.0, 2}, {1.0, 3}}, {1, 3, 2}},
  };
  core::CancelToken flag;
  for (const Case& c : cases) {
    std::vector<RankedHit> hits;
    for (const auto& [score, key] : c.hits) {
      // The direction goes into the order key here, because order_ranked_hits receives no
      // direction of its own.
      hits.push_back({ranked_order_key(score, c.descending), key});
      // The score must be recoverable from its order key bit for bit. Comparing the doubles with
      // == would accept 0.0 in place of -0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ranked_score(hits.back().order_key, c.descending)),
                std::bit_cast<std::uint64_t>(score));
    }
    for (const core::CancelToken* cancel : with_and_without(flag)) {
      std::vector<std::size_t> order(hits.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // The positions are sorted and the hits looked up through them, so the row keys are read
      // back by way of order.
      ASSERT_TRUE(order_ranked_hits(order, cancel, hits));
      std::vector<std::int64_t> keys;
      for (std::size_t p : order) keys.push_back(hits[p].row_key);
      EXPECT_EQ(keys, c.expected) << (c.descending ? "DESC" : "ASC") << (cancel ? " with flag" : "");
    }
  }
  flag.cancel();
  std::vector<RankedHit> hits{{1, 1}};
  std::vector<std::size_t> order{0};
  auto r = order_ranked_hits(order, &flag, hits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelled);
}

TEST(RecordSorts, LongSortCancelledMidwayReturnsNothingAndKeepsItems) {
  // 5000 items span five runs; the flag is set during the merge passes.
  std::vector<std::pair<int, int>> items;
  // The first member is the sort key, with 97 distinct values; the second is the input position,
  // which makes a misplaced tie visible.
  for (int i = 0; i < 5000; ++i) items.emplace_back((i * 7919) % 97, i);
  const auto input = items;
  core::CancelToken flag;
  std::size_t total = 0;
  auto counted = input;
  // This uncancelled run measures how many comparisons the sort makes. The run below starts from
  // the same input and compares alike until its flag is set, so a point counted back from this
  // total falls near the end.
  ASSERT_TRUE(stable_sort_cancellable(counted, &flag, [&](const auto& a, const auto& b) {
    ++total;
    return a.first <=> b.first;
  }));
  std::size_t compares = 0, after = 0;
  auto s = stable_sort_cancellable(items, &flag, [&](const auto& a, const auto& b) {
    // Tested before the flag may be set on the next line, so the comparison that sets it is not
    // counted among those made afterwards.
    if (flag.is_cancelled()) ++after;
    if (++compares == total - 500) flag.cancel();  // within the last merge pass
    return a.first <=> b.first;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kCancelled);
  // The 500 comparisons still to come exceed this bound, so a sort that ran on to its end would be
  // caught.
  EXPECT_LE(after, 256u);
  // The merge passes had already ordered most of the data, so this shows that the partial work
  // never reaches the caller's items.
  EXPECT_EQ(items, input);

  // Uncancelled, the same sort is one stable sort.
  auto expected = input;
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Whole pairs are compared, so ties must also agree on their input position.
  EXPECT_EQ(counted, expected);
}

}  // namespace
}  // namespace quorvel::sql
