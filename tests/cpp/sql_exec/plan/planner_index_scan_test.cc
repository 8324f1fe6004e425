// The page-free steps of index and inverted-index scans: range tests on
// entry keys, primary keys taken from entries, scan start keys and the
// intersection of posting lists.
#include <gtest/gtest.h>

#include "sql/exec/scan/index_scan.h"

namespace quorvel::sql {
namespace {

// Entries, prefixes and primary keys all go through this one encoding, so the tests can compare
// results byte for byte.
ByteBuffer index_key_of(std::vector<Value> values) { return encode_key_values(values); }

TEST(IndexScanSteps, RangeTestsAndStartKeys) {
  using Op = BinaryOpKind;
  // Each Case points at one of these bound lists, so they are named locals that outlive the table.
  const std::vector<KeyBound> gt5{{Op::Gt, Value::integer(5)}};
  const std::vector<KeyBound> lt7{{Op::Lt, Value::integer(7)}};
  // No value satisfies both bounds: 2 fails the lower one and is passed over, 3 fails the upper
  // one and stops the scan.
  const std::vector<KeyBound> empty_range{{Op::GtEq, Value::integer(3)}, {Op::Lt, Value::integer(3)}};
  struct Case {
    std::vector<Value> key;  // prefix value, the ranged value, the primary key
    const std::vector<KeyBound>* bounds;
    IndexEntryStep step;
  };
  // Keys arrive in ascending order with NULL first. A value below a lower bound is therefore
  // passed over, since later keys may still match, while one beyond an upper bound ends the scan.
  // With only an upper bound NULL is InRange, so this step alone does not exclude NULLs.
  const Case cases[] = {
      {{Value::integer(1), Value::integer(5), Value::integer(9)}, &gt5, IndexEntryStep::PassOver},
      {{Value::integer(1), Value::integer(6), Value::integer(9)}, &gt5, IndexEntryStep::InRange},
      {{Value::integer(1), Value::null(), Value::integer(9)}, &gt5, IndexEntryStep::PassOver},
      {{Value::integer(1), Value::null(), Value::integer(9)}, &lt7, IndexEntryStep::InRange},
      {{Value::integer(1), Value::integer(7), Value::integer(9)}, &lt7, IndexEntryStep::Stop},
      {{Value::integer(1), Value::integer(2), Value::integer(9)}, &empty_range, IndexEntryStep::PassOver},
      {{Value::integer(1), Value::integer(3), Value::integer(9)}, &empty_range, IndexEntryStep::Stop},
  };
  for (const Case& c : cases) {
    // One prefix value is skipped and the index has two key parts, so the test falls on key[1];
    // the trailing 9 is the primary key and plays no part.
    auto r = check_index_range(index_key_of(c.key), 1, *c.bounds, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.step) << c.key[1].debug();
  }
  // An index with no key part after the prefix takes every entry.
  EXPECT_EQ(*check_index_range(index_key_of({Value::integer(1), Value::integer(2)}), 1, gt5, 1),
            IndexEntryStep::InRange);
  // A truncated key is an error, not a crash.
  EXPECT_FALSE(check_index_range(std::vector<std::uint8_t>{0x04}, 0, gt5, 1));

  // An upper bound alone gives no start key. Among several lower bounds the highest wins: of > 5
  // and >= 8 the scan starts at (1, 8), and < 9 adds nothing.
  const ByteBuffer prefix = index_key_of({Value::integer(1)});
  EXPECT_FALSE(encode_scan_bound(prefix, lt7));
  const std::vector<KeyBound> lows{{Op::Gt, Value::integer(5)}, {Op::GtEq, Value::integer(8)}, {Op::Lt, Value::integer(9)}};
  EXPECT_EQ(*encode_scan_bound(prefix, lows), index_key_of({Value::integer(1), Value::integer(8)}));
}

TEST(IndexScanSteps, PrimaryKeyOfAnEntry) {
  const ByteBuffer pk = index_key_of({Value::text("k")});
  // The entry is the indexed value 4 followed by the primary key, so its tail must equal pk
  // exactly.
  const ByteBuffer entry = index_key_of({Value::integer(4), Value::text("k")});
  // Non-unique, and unique with an empty value: the key's tail.
  for (bool unique : {false, true}) {
    auto r = extract_index_pk(entry, {}, unique, 1, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(ByteBuffer(r->begin(), r->end()), pk);
  }
  // Unique with a value: the value.
  auto v = extract_index_pk(index_key_of({Value::integer(4)}), pk, true, 1, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(ByteBuffer(v->begin(), v->end()), pk);
  // The key ends after the indexed value and the entry value is empty, so there is no primary key
  // to take and the call must fail.
  EXPECT_FALSE(extract_index_pk(index_key_of({Value::integer(4)}), {}, false, 1, 1));
}

TEST(IndexScanSteps, PostingIntersection) {
  auto list = [](std::initializer_list<int> ids) {
    KeyList l;
    for (int i : ids) l.push(index_key_of({Value::integer(i)}));
    return l;
  };
  // Decodes the keys back to integers, so a mismatch prints ids instead of raw bytes.
  auto ids = [](const KeyList& l) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < l.size(); ++i) out.push_back(decode_tagged_value(l[i])->value.as_integer());
    return out;
  };
  std::vector<KeyList> lists;
  // Each list is pushed in ascending order. Only 2 and 8 occur in all three; 3 and 5 are in the
  // first and third but not in the second.
  lists.push_back(list({1, 2, 3, 5, 8}));
  lists.push_back(list({2, 8}));
  lists.push_back(list({0, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto r = intersect_posting_lists(std::move(lists), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::int64_t>{2, 8}));

  // The values interleave without meeting; the result is an empty list, not an error.
  std::vector<KeyList> disjoint;
  disjoint.push_back(list({1, 3}));
  disjoint.push_back(list({2, 4}));
  EXPECT_TRUE(intersect_posting_lists(std::move(disjoint), nullptr)->empty());

  // The token is cancelled before the call, and a single list needs no intersecting, yet the call
  // must still report the interruption rather than return that list.
  core::CancelToken token;
  token.cancel();
  std::vector<KeyList> some;
  some.push_back(list({1}));
  auto cancelled = intersect_posting_lists(std::move(some), &token);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql
