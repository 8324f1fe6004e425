// The row-sort kernels: the cancellable run-and-merge sort gives exactly the
// order of one stable sort, stops within its polling bounds when cancelled,
// and the row sorts leave the rows in input order on cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <random>

#include "sql/exec/sort/sort.h"
#include "sql/exec/window/window_partition.h"
#include "sql/values/schema.h"

namespace quorvel::sql {
namespace {

constexpr const char* kCancelledText = "storage error: the operation was cancelled";

TEST(RowSort, RunAndMergeEqualsOneStableSort) {
  // The fixed seed gives the same keys on each run of the test, so a failure can be repeated.
  std::mt19937 rng(3);
  // Run edges: one run, one run plus one, three runs, and many runs.
  for (std::size_t n : {0u, 1u, 20u, 21u, 1024u, 1025u, 2049u, 10000u}) {
    std::vector<int> key(n);
    // Only 13 key values, so the larger sizes are full of ties and an unstable merge shows up.
    for (int& k : key) k = static_cast<int>(rng() % 13);
    std::vector<std::size_t> expected(n);
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) { return key[a] > key[b]; });
    // Swapping the operands turns the order around but leaves ties equivalent, so tied positions
    // still have to ascend. Reversing an ascending result would instead turn the ties around.
    auto cmp = [&](std::size_t a, std::size_t b) { return key[b] <=> key[a]; };  // descending
    core::CancelToken flag;
    for (const core::CancelToken* c : std::vector<const core::CancelToken*>{nullptr, &flag}) {
      // This entry point makes the positions 0 to n - 1 itself; the one called after the loop
      // sorts positions supplied by the caller in place. Both must agree with the reference.
      auto got = sorted_positions(n, c, cmp);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected) << n << (c ? " with flag" : "");
    }
    std::vector<std::size_t> pos(n);
    std::iota(pos.begin(), pos.end(), std::size_t{0});
    ASSERT_TRUE(sort_positions_cancellable(std::span<std::size_t>(pos), &flag, cmp));
    EXPECT_EQ(pos, expected) << n;
  }
}

TEST(RowSort, CancellationStopsWithinPollingBounds) {
  // A set flag is seen before any work, even for one element.
  core::CancelToken set;
  set.cancel();
  std::vector<std::size_t> one{0};
  auto never = [](std::size_t, std::size_t) { return std::weak_ordering::equivalent; };
  // One element needs no comparison, so the error can come only from reading the flag itself.
  auto r = sort_positions_cancellable(std::span<std::size_t>(one), &set, never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledText);

  // Cancelled during the merge passes: at most 256 more comparisons.
  const std::size_t n = 8192;
  std::vector<std::size_t> key(n);
  // 7919 is odd and 8192 a power of two, so the multiplication permutes 0 to 8191: the keys are
  // distinct and far from sorted.
  for (std::size_t i = 0; i < n; ++i) key[i] = (i * 7919) % n;
  std::size_t calls = 0, after = 0;
  core::CancelToken flag;
  // Holds the comparison count of a whole uncancelled sort, merge passes included; the cancelling
  // run below counts back from it.
  const std::size_t run_phase_calls = [&] {
    std::size_t c = 0;
    auto counting = [&](std::size_t a, std::size_t b) {
      ++c;
      return key[a] <=> key[b];
    };
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return its count.
    EXPECT_TRUE(sorted_positions(n, &flag, counting));
    return c;
  }();
  auto cancelling = [&](std::size_t a, std::size_t b) {
    if (flag.is_cancelled()) ++after;
    // Sets the flag 1000 comparisons before the end. That leaves well over 256 to go, so a sort
    // that polled too rarely would exceed the bound checked below.
    if (++calls == run_phase_calls - 1000) flag.cancel();
    return key[a] <=> key[b];
  };
  auto got = sorted_positions(n, &flag, cancelling);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kCancelledText);
  EXPECT_LE(after, 256u);
}

TEST(RowSort, KeyRowPositionsEqualTheStableSortOfTheComparator) {
  // Values whose 64-bit prefixes collide or sit at the edges: extreme
  // integers, texts equal in their first eight bytes, embedded and trailing
  // zero bytes, the empty text; NULLs; mixed kinds (no prefix); two keys.
  using namespace std::string_literals;
  const std::vector<Value> ints{Value::integer(INT64_MIN), Value::integer(INT64_MAX), Value::integer(-1),
                                Value::integer(0), Value::integer(1), Value()};
  // The ab\0 entry needs the string literal suffix: as a plain C string it would end at the zero
  // byte and become a second 'ab'. The comparison must tell the two apart although they differ
  // only in that byte.
  const std::vector<Value> texts{Value::text(""), Value::text("abcdefgh"), Value::text("abcdefghi"),
                                 Value::text("abcdefgh\x01"), Value::text("ab"), Value::text("ab\0"s),
                                 Value::text("\xff\xff\xff\xff\xff\xff\xff\xff"), Value::text("B"), Value()};
  const std::vector<Value> mixed{Value::integer(3), Value::text("a"), Value::real(2.5), Value()};
  std::mt19937 rng(5);
  core::CancelToken flag;
  for (const auto* pool : {&ints, &texts, &mixed}) {
    // The specs cross both directions with the default NULL placement, where nullopt leaves it to
    // the direction, and with explicit ones. NOCASE is there because its order differs from the
    // byte order of the text.
    for (const SortKeySpec first : {SortKeySpec{false, std::nullopt, Collation::Binary},
                                    SortKeySpec{true, std::nullopt, Collation::Binary},
                                    SortKeySpec{false, false, Collation::Binary}, SortKeySpec{true, true, Collation::Binary},
                                    SortKeySpec{false, std::nullopt, Collation::NoCase}}) {
      // The second key runs in the opposite direction to most of the first ones and has only three
      // values. It decides many ties of the first key and still leaves some to the input position.
      const std::vector<SortKeySpec> specs{first, SortKeySpec{true, std::nullopt, Collation::Binary}};
      for (std::size_t n : {0u, 1u, 50u, 3000u}) {
        RowTable keys(2);
        for (std::size_t i = 0; i < n; ++i) {
          auto r = keys.append_row();
          // Each pool has at most nine values, so 3000 rows repeat every kind of collision many
          // times.
          r[0] = (*pool)[rng() % pool->size()];
          r[1] = Value::integer(static_cast<std::int64_t>(rng() % 3));
        }
        std::vector<std::size_t> expected(n);
        std::iota(expected.begin(), expected.end(), std::size_t{0});
        // The reference compares whole key rows with the general comparator and uses no prefixes,
        // so any shortcut in the tested sort has to match it exactly.
        std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
          return compare_rows_by_order_items(keys[a], keys[b], specs) < 0;
        });
        for (const core::CancelToken* c : std::vector<const core::CancelToken*>{nullptr, &flag}) {
          auto got = sorted_key_row_positions(keys, specs, c);
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, expected) << n << (first.descending ? " DESC" : " ASC") << (c ? " with flag" : "");
        }
      }
    }
  }
  core::CancelToken set;
  set.cancel();
  RowTable one(1);
  one.append_row()[0] = Value::integer(1);
  const SortKeySpec asc{};
  // A single row is in order by itself, so here too only the flag can cause the failure.
  auto r = sorted_key_row_positions(one, std::span(&asc, 1), &set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledText);
}

TEST(RowSort, RowSortsKeepInputOrderOnCancellation) {
  RowTable rows(2), keys(1);
  for (int i = 0; i < 3000; ++i) {
    auto r = rows.append_row();
    r[0] = Value::integer(i);
    r[1] = Value::integer(3000 - i);
    // The keys run 0, 3, 6, 2, 5, 1, 4 and repeat, so a completed sort would certainly move rows.
    // Finding column 0 still ascending afterwards means that nothing moved.
    keys.append_row()[0] = Value::integer((i * 31) % 7);
  }
  const SortKeySpec asc{false, std::nullopt, Collation::Binary};
  core::CancelToken flag;
  flag.cancel();
  auto s = sort_rows_cancellable(rows, &keys, std::span(&asc, 1), &flag);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kCancelledText);
  ASSERT_EQ(rows.size(), 3000u);
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(rows[i][0].as_integer(), i);

  // Items of the generic sort are put back when the move is cancelled.
  std::vector<std::string> items{"c", "a", "b"};
  core::CancelToken later;
  int compares = 0;
  auto st = stable_sort_cancellable(items, &later, [&](const std::string& a, const std::string& b) {
    // Three items cannot be ordered with fewer than two comparisons, so the flag is set before the
    // sort can finish. The expected list is the unsorted input, which a completed sort would have
    // turned into a, b, c.
    if (++compares == 2) later.cancel();
    return a <=> b;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(items, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(RowSort, InputAlreadyInOrderOrOutOfOrderLate) {
  // Keys of 5000 rows: in order with ties, in order but for the last pair or
  // a pair past the first poll stride, and the descending key read in order.
  struct Case {
    const char* what;
    bool descending;
    std::function<std::int64_t(int)> key;
  };
  // The late cases guard against deciding too early that the input is sorted. With key 4502 at row
  // 4500, the order becomes 4499, 4501, 4500, 4502: row 4500 passes 4501 but stays ahead of row
  // 4502, with which it ties. In the last-pair case row 4999 has key 0 and goes right behind row
  // 0.
  const std::vector<Case> cases = {
      {"ascending with ties", false, [](int i) { return i / 3; }},
      {"all equal", false, [](int) { return 4; }},
      {"last pair out of order", false, [](int i) { return i == 4999 ? 0 : i; }},
      {"a pair past the stride out of order", false, [](int i) { return i == 4500 ? 4502 : i; }},
      {"descending in order", true, [](int i) { return 10000 - i / 2; }},
      {"descending but for the first pair", true, [](int i) { return i == 0 ? -1 : 10000 - i; }},
  };
  const int n = 5000;
  for (const Case& c : cases) {
    RowTable rows(1), keys(1);
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    // The reference applies the key function to row numbers directly, so it does not depend on the
    // row tables or the tested comparator.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return c.descending ? c.key(a) > c.key(b) : c.key(a) < c.key(b); });
    for (int i = 0; i < n; ++i) {
      rows.append_row()[0] = Value::integer(i);
      keys.append_row()[0] = Value::integer(c.key(i));
    }
    const SortKeySpec spec{c.descending, std::nullopt, Collation::Binary};
    ASSERT_TRUE(sort_rows_cancellable(rows, &keys, std::span(&spec, 1), nullptr)) << c.what;
    std::vector<int> got;
    for (int i = 0; i < n; ++i) {
      got.push_back(static_cast<int>(rows[i][0].as_integer()));
      // The row's id gives its original key, which must now stand at the same index in the key
      // table.
      ASSERT_EQ(keys[i][0].as_integer(), c.key(got.back())) << c.what << ": key rows follow their rows";
    }
    EXPECT_EQ(got, expected) << c.what;
  }
  // A set flag fails an input already in order, which stays as it was.
  RowTable rows(1);
  for (int i = 0; i < 3; ++i) rows.append_row()[0] = Value::integer(i);
  core::CancelToken set;
  set.cancel();
  const SortKeySpec asc{false, std::nullopt, Collation::Binary};
  auto r = sort_rows_cancellable(rows, nullptr, std::span(&asc, 1), &set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledText);
}

TEST(RowSort, EqualKeysStayStableUnderDescAndNaN) {
  // Keys: equal INTEGER/REAL pairs, NULLs, NaN; DESC with NULLs last.
  const double nan = std::nan("");
  // Integer 1 and real 1.0 tie, so rows 0, 3 and 6 stay in that order. The two NaNs tie with each
  // other but not with the numbers, unlike in the top-k candidate order, where NaN ties with every
  // number.
  std::vector<Value> vals{Value::integer(1), Value::real(nan), Value(),           Value::real(1.0),
                          Value::integer(2), Value::real(nan), Value::integer(1), Value()};
  RowTable rows(2), keys(1);
  for (std::size_t i = 0; i < vals.size(); ++i) {
    auto r = rows.append_row();
    r[0] = Value::integer(static_cast<std::int64_t>(i));
    keys.append_row()[0] = vals[i];
  }
  const SortKeySpec desc{true, std::nullopt, Collation::Binary};
  core::CancelToken flag;
  ASSERT_TRUE(sort_rows_cancellable(rows, &keys, std::span(&desc, 1), &flag));
  std::vector<std::int64_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(rows[i][0].as_integer());
  // NaN sorts above every number, so it leads under DESC; NULLs go last.
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 5, 4, 0, 3, 6, 2, 7}));
}

TEST(RowSort, SortKeysOrderWholeRowsByTheirColumns) {
  // Rows (id, x, y); the keys name x and y by position. Ids are the expected order.
  auto text = [](const char* t) { return Value::text(t); };
  struct Case {
    const char* what;
    // Each key lists the column position, the descending flag, the collation and the NULL
    // placement, where true puts NULLs first and nullopt follows the direction. Position 0 is the
    // id, so x is 1 and y is 2.
    std::vector<SortKey> keys;
    std::vector<std::pair<Value, Value>> xy;
    std::vector<std::int64_t> expected;
  };
  // In the two-direction case x is 1, 2, 1 and y is 9, 8, 3. Id 1 leads with the larger x, then
  // the tie on x is settled by ascending y, giving 1, 2, 0. In the RTRIM case the padded and the
  // plain 'x' tie, so y puts id 1 first.
  const std::vector<Case> cases = {
      {"ASC: NULLs first", {{1, false, Collation::Binary, std::nullopt}},
       {{Value::integer(2), Value()}, {Value(), Value()}, {Value::integer(1), Value()}}, {1, 2, 0}},
      {"DESC: NULLs last", {{1, true, Collation::Binary, std::nullopt}},
       {{Value(), Value()}, {Value::integer(1), Value()}, {Value::integer(2), Value()}}, {2, 1, 0}},
      {"ASC NULLS LAST", {{1, false, Collation::Binary, false}},
       {{Value(), Value()}, {Value::integer(1), Value()}}, {1, 0}},
      {"DESC NULLS FIRST", {{1, true, Collation::Binary, true}},
       {{Value::integer(1), Value()}, {Value(), Value()}, {Value::integer(2), Value()}}, {1, 2, 0}},
      {"two NULLs: the next key decides", {{1, false, Collation::Binary, std::nullopt}, {2, false, Collation::Binary, std::nullopt}},
       {{Value(), Value::integer(2)}, {Value(), Value::integer(1)}}, {1, 0}},
      {"NOCASE ties keep production order", {{1, false, Collation::NoCase, std::nullopt}},
       {{text("abc"), Value()}, {text("ABC"), Value()}, {text("Ab"), Value()}}, {2, 0, 1}},
      {"BINARY: upper case first", {{1, false, Collation::Binary, std::nullopt}},
       {{text("abc"), Value()}, {text("ABC"), Value()}}, {1, 0}},
      {"RTRIM: trailing spaces tie", {{1, true, Collation::Rtrim, std::nullopt}, {2, false, Collation::Binary, std::nullopt}},
       {{text("x  "), Value::integer(2)}, {text("x"), Value::integer(1)}}, {1, 0}},
      {"mixed types by the type order", {{1, false, Collation::NoCase, std::nullopt}},
       {{text("a"), Value()}, {Value::integer(5), Value()}}, {1, 0}},
      {"DESC then ASC", {{1, true, Collation::Binary, std::nullopt}, {2, false, Collation::Binary, std::nullopt}},
       {{Value::integer(1), Value::integer(9)}, {Value::integer(2), Value::integer(8)}, {Value::integer(1), Value::integer(3)}},
       {1, 2, 0}},
      {"no keys: production order", {}, {{Value::integer(2), Value()}, {Value::integer(1), Value()}}, {0, 1}},
  };
  core::CancelToken flag;
  for (const Case& c : cases) {
    for (const core::CancelToken* cancel : std::vector<const core::CancelToken*>{nullptr, &flag}) {
      RowTable rows(3);
      for (std::size_t i = 0; i < c.xy.size(); ++i) {
        auto r = rows.append_row();
        // The id is the production position, so ties and the case without keys can be checked for
        // stability by their ids alone.
        r[0] = Value::integer(static_cast<std::int64_t>(i));
        r[1] = c.xy[i].first;
        r[2] = c.xy[i].second;
      }
      ASSERT_TRUE(sort_rows_by_sort_keys(rows, c.keys, cancel)) << c.what;
      std::vector<std::int64_t> got;
      for (std::size_t i = 0; i < rows.size(); ++i) got.push_back(rows[i][0].as_integer());
      EXPECT_EQ(got, c.expected) << c.what << (cancel ? " with flag" : "");
    }
  }
  // A set flag fails even for one row, which stays in place.
  core::CancelToken set;
  set.cancel();
  RowTable one(3);
  one.append_row()[0] = Value::integer(7);
  // With no keys and one row there is nothing to compare, yet the flag is still read.
  auto r = sort_rows_by_sort_keys(one, {}, &set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledText);
  EXPECT_EQ(one[0][0], Value::integer(7));
}

TEST(RowSort, TopSelectionKeepsTheStableSortPrefix) {
  // Keys with many ties: the kept indices and their order are those of the
  // stable full sort, with the plain selection and with the quickselect.
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 2u, 7u, 300u, 5000u}) {
    std::vector<int> key(n);
    // Nine key values make the cut at keep fall inside a group of ties in the larger inputs, where
    // the lower indices have to be the ones kept.
    for (int& k : key) k = static_cast<int>(rng() % 9);
    std::vector<std::size_t> sorted(n);
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    std::stable_sort(sorted.begin(), sorted.end(), [&](auto a, auto b) { return key[a] < key[b]; });
    auto cmp = [&](std::size_t a, std::size_t b) { return key[a] <=> key[b]; };
    core::CancelToken flag;
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, n / 2, n - 1, n}) {
      // For n = 1 both n / 2 and n - 1 are 0, and the fixed 2 exceeds n. Such counts are skipped,
      // so each call gets a keep from 1 to n.
      if (keep == 0 || keep > n) continue;
      for (const core::CancelToken* c : std::vector<const core::CancelToken*>{nullptr, &flag}) {
        // Selection reorders its span, so each call starts from a fresh identity permutation.
        std::vector<std::size_t> perm(n);
        std::iota(perm.begin(), perm.end(), std::size_t{0});
        ASSERT_TRUE(select_top_indices(std::span<std::size_t>(perm), keep, cmp, c));
        // Only the first keep positions are compared; the order of the rest is not checked.
        EXPECT_TRUE(std::equal(perm.begin(), perm.begin() + keep, sorted.begin()))
            << n << " keep " << keep << (c ? " with flag" : "");
      }
    }
  }
  // A flag set before the call stops it with no comparison made.
  core::CancelToken set;
  set.cancel();
  // The two indices start in the wrong order, so keeping the smaller one would need a comparison.
  // A count of zero therefore proves that the call stopped first.
  std::vector<std::size_t> perm{1, 0};
  int compares = 0;
  auto r = select_top_indices(std::span<std::size_t>(perm), 1,
                              [&](std::size_t a, std::size_t b) {
                                ++compares;
                                return a <=> b;
                              },
                              &set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCancelledText);
  EXPECT_EQ(compares, 0);
}

TEST(WindowOrdering, PartitionsPeersAndCancellation) {
  // Rows (g, v): partitions by g (NULL first), ordered by v DESC (NULLs last).
  std::vector<ColumnSpec> cols(2);
  cols[0].name = "g";
  cols[1].name = "v";
  ColumnMap map = ColumnMap::build(cols);
  RowTable rows(2);
  const std::pair<Value, Value> data[] = {{Value::text("b"), Value::integer(1)}, {Value(), Value::integer(5)},
                                          {Value::text("b"), Value()},           {Value::text("a"), Value::integer(2)},
                                          {Value::text("b"), Value::integer(1)}, {Value(), Value::integer(7)}};
  for (const auto& [g, v] : data) {
    auto r = rows.append_row();
    r[0] = g;
    r[1] = v;
  }
  WindowCall call;
  call.name = "RANK";
  call.partition_by.push_back(Expr(Expr::Column{"g"}));
  OrderByItem o;
  o.expr = Expr(Expr::Column{"v"});
  o.descending = true;
  call.order_by.push_back(std::move(o));
  // Two copies of one call, so the groups have a shared ordering whose release can be followed
  // call by call.
  const std::vector<WindowCall> calls{call, call};
  auto groups = build_window_sort_groups(calls, map, nullptr);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->groups.size(), 1u);  // identical plain-column keys share one ordering
  RowEvalEnv env;
  auto data_or = materialize_window_group(0, *groups, call, rows, map, env);
  ASSERT_TRUE(data_or) << data_or.error().text();
  const WindowSortedData& d = **data_or;
  // The NULL partition gives rows 5 and 1 by v 7 and 5, partition a gives row 3, and partition b
  // gives the tied rows 0 and 4 in input order, then row 2 with its NULL.
  EXPECT_EQ(d.permutation, (std::vector<std::size_t>{5, 1, 3, 0, 4, 2}));
  // Each pair is a start and an end past the last row, counted in the permutation: {3, 6} covers
  // rows 0, 4 and 2.
  EXPECT_EQ(d.partitions, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 6}}));
  std::vector<PeerRange> peers;
  ASSERT_TRUE(compute_peer_ranges(std::span(d.permutation).subspan(3, 3), d, nullptr, peers));
  // Unlike the partitions, peer ranges include their last index and count from the start of the
  // span passed in. The two rows with v = 1 both get {0, 1}, and the NULL row is its own peer
  // group {2, 2}.
  EXPECT_EQ(peers, (std::vector<PeerRange>{{0, 1}, {0, 1}, {2, 2}}));
  release_window_group(*groups, 0);
  EXPECT_TRUE(groups->groups[0].sorted.has_value());  // call 1 still needs it
  release_window_group(*groups, 1);
  // Sorted data is held until the last call that shares it has been released.
  EXPECT_FALSE(groups->groups[0].sorted.has_value());

  core::CancelToken flag;
  flag.cancel();
  env.cancel = &flag;
  // The ordering was released above, so this call has to build it again and meets the set flag
  // while doing so.
  auto cancelled = materialize_window_group(0, *groups, call, rows, map, env);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kCancelledText);
}

}  // namespace
}  // namespace quorvel::sql
