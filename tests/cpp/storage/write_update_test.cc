// Update paths and entry visitors: read-modify-write, batch replacement,
// in-place rewriting, visits of the transaction's own state, table copies,
// and the two layout tests.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "page/digest.h"
#include "txn/access_counter.h"
#include "txn/update_paths.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

using page::Page;
using page::ValueType;

// A caller's own error type that can carry a storage error.
struct CallerError {
  std::string text;
  // Left implicit so that a plain string can become the error.
  CallerError(std::string t) : text(std::move(t)) {}  // NOLINT
  // The "storage: " prefix lets a test tell a converted storage error from one the callback
  // returned itself.
  CallerError(const DbError& e) : text("storage: " + e.text()) {}  // NOLINT
};

// Padding to five digits makes byte order equal numeric order: 7 gives "k00007", which sorts
// before "k00010". The range and neighbour checks below depend on this.
std::string short_key_of(int i) { return fmt::format("k{:05d}", i); }

// Reads the first four bytes of the stored cell value as a page id. That is meaningful only when
// the value is an overflow reference, so callers must pass a key such as number 300.
PageId head_of(txn::WriteTxn& t, const std::string& table, const std::string& key) {
  return page::load_u32(bv(cell_of(t, table, key).second).data());
}

// Every test starts from the same committed table, so its changes are made against committed pages
// and not against rows written in the same transaction.
struct Updates : ::testing::Test {
  WriteDb db;
  txn::WriteTxn& t() { return db.t(); }
  // 600 entries over several leaves; every 100th value is an overflow value.
  void SetUp() override {
    ASSERT_OK(t().create_table("t"));
    // Keys 0, 100, 200, 300, 400 and 500 get 6000-byte overflow values; the others hold short text
    // such as "v0007".
    for (int i = 0; i < 600; ++i) {
      ASSERT_OK(
          t().insert("t", bv(short_key_of(i)), bv(i % 100 == 0 ? blob(6000, i) : fmt::format("v{:04d}", i)), true));
    }
    db.commit();
    // Makes the table available again after the commit, since the tests look up its state and
    // cells directly.
    ASSERT_OK(t().ensure_table("t"));
  }
};

TEST_F(Updates, UpdateWith) {
  int calls = 0;
  // Growing the value from 5 to 5000 bytes forces it out of the leaf, so the update must change
  // the cell's type as well as its content. The counter shows how often the callback runs.
  auto grow = [&](std::vector<std::uint8_t>& buf) -> core::DbResult<void> {
    ++calls;
    EXPECT_EQ(sv(buf), "v0007");
    buf.assign(5000, 'g');
    return {};
  };
  std::vector<std::uint8_t> scratch;
  auto r = t().update_with("t", bv(short_key_of(7)), scratch, grow);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(cell_of(t(), "t", short_key_of(7)).first, ValueType::Overflow);
  EXPECT_EQ(db.rows("t")[short_key_of(7)], std::string(5000, 'g'));

  std::vector<std::uint8_t> buf;
  // "absent" sorts before every key in the table, so this covers a miss at the front as the next
  // line covers one at the end.
  EXPECT_FALSE(*t().update_with("t", bv("absent"), buf, grow));
  EXPECT_FALSE(*t().update_with("t", bv("zzz"), buf, grow));  // past the last key: the append case
  // Only the update of an existing key ran the callback; neither miss called it.
  EXPECT_EQ(calls, 1);

  // The function's own error comes back as it is; nothing is latched.
  const std::uint64_t mutations = t().mutation_count;
  auto bad = t().update_with<CallerError>("t", bv(short_key_of(8)), buf,
                                          [](std::vector<std::uint8_t>& b) -> std::expected<void, CallerError> {
                                            // The buffer is emptied before the failure to show
                                            // that edits to it do not reach the stored value
                                            // unless the callback succeeds.
                                            b.clear();
                                            return std::unexpected(CallerError("no thanks"));
                                          });
  // The text has no "storage: " prefix, so the callback's error was passed through without
  // conversion.
  EXPECT_EQ(bad.error().text, "no thanks");
  EXPECT_EQ(t().status, txn::kStatusHealthy);
  EXPECT_EQ(t().mutation_count, mutations);
  EXPECT_EQ(db.rows("t")[short_key_of(8)], "v0008");
  auto missing = t().update_with<CallerError>("nope", bv("k"), buf, [](std::vector<std::uint8_t>&)
                                                                        -> std::expected<void, CallerError> {
    return {};
  });
  // The prefix shows that the missing table arose as a storage error and was converted to the
  // caller's type.
  EXPECT_EQ(missing.error().text, "storage: table not found: nope");
}

TEST_F(Updates, UpdateBatch) {
  txn::KeyValuePairs empty;
  // The status is set to failed by hand to show that an empty batch returns 0 even then; it is
  // restored before the real batch.
  t().status = txn::kStatusFailed;
  EXPECT_EQ(*t().update_batch("t", empty), 0u);
  t().status = txn::kStatusHealthy;

  // Read before the update, because afterwards the cell no longer refers to the old chain.
  const PageId old_head = head_of(t(), "t", short_key_of(300));
  txn::KeyValuePairs pairs;
  // Every third key gives 200 pairs. Among them, 0 and 300 hold overflow values: 0 shrinks to 6
  // bytes and becomes short, while 300 gets a new 4000-byte value.
  for (int i = 0; i < 600; i += 3) {
    const std::string k = short_key_of(i);
    txn::push_key_value_pair(pairs, std::vector<std::uint8_t>(k.begin(), k.end()),
                             std::vector<std::uint8_t>(i == 300 ? 4000 : 6, static_cast<std::uint8_t>('a' + i % 26)));
  }
  // Keys that do not exist, one with an overflow value.
  const std::string ghost = short_key_of(1) + "x";
  txn::push_key_value_pair(pairs, std::vector<std::uint8_t>(ghost.begin(), ghost.end()),
                           std::vector<std::uint8_t>(9000, 'x'));
  // The absent key was pushed last but belongs between k00000 and k00003, so sorting restores key
  // order before the call.
  std::sort(pairs.begin(), pairs.end());
  const std::uint64_t mutations = t().mutation_count;
  const std::size_t freed_before = t().allocator.freed.size();
  auto n = t().update_batch("t", pairs);
  ASSERT_OK(n);
  // The result is the number of pairs given, 201, and it includes the absent key although no row
  // was stored for it.
  EXPECT_EQ(*n, pairs.size());
  // The whole batch counts as one mutation, however many rows it replaces.
  EXPECT_EQ(t().mutation_count, mutations + 1);
  EXPECT_EQ(t().table("t")->entry_count, 600u);
  EXPECT_TRUE(freed_contains(t(), old_head));
  // At least three pages must be freed, more than the two head pages of keys 0 and 300, so freeing
  // only the heads would not pass.
  EXPECT_GT(t().allocator.freed.size(), freed_before + 2);
  auto rows = db.rows("t");
  EXPECT_EQ(rows.size(), 600u);
  EXPECT_FALSE(rows.contains(ghost));
  // The fill letter follows from the key number: 3 gives 'd', and 300 gives 'o' because 300 % 26
  // is 14.
  EXPECT_EQ(rows[short_key_of(3)], std::string(6, static_cast<char>('a' + 3)));
  EXPECT_EQ(rows[short_key_of(300)], std::string(4000, static_cast<char>('a' + 300 % 26)));
  EXPECT_EQ(rows[short_key_of(4)], "v0004");
  db.commit();
  // The same rows must be read back after the commit, so the replaced leaves and chains were
  // written out and not just visible inside the transaction.
  EXPECT_EQ(db.committed_rows("t"), rows);
}

TEST_F(Updates, RewriteInPlace) {
  // Past the last key: nothing visited.
  auto none = t().rewrite_in_place("t", bv("zzz"), [](Bytes, std::span<std::uint8_t>)
                                                       -> core::DbResult<txn::RewriteAction> {
    // Reached only if the callback runs, which it must not when the start key lies past the last
    // entry.
    ADD_FAILURE();
    return txn::RewriteAction::Unchanged;
  });
  EXPECT_EQ(*none, 0u);

  // Flip the case of the first byte from k00250 on, stop at k00400.
  const PageId old_head = head_of(t(), "t", short_key_of(300));
  // Counts visits separately from changes, since the row that answers Stop is visited but not
  // changed.
  int seen = 0;
  auto changed = t().rewrite_in_place("t", bv(short_key_of(250)),
                                      [&](Bytes k, std::span<std::uint8_t> v) -> core::DbResult<txn::RewriteAction> {
                                        ++seen;
                                        if (sv(k) == short_key_of(400)) return txn::RewriteAction::Stop;
                                        // Bit 0x20 separates upper and lower case in ASCII, so 'v'
                                        // (0x76) becomes 'V' (0x56) and the length stays the same.
                                        v[0] = static_cast<std::uint8_t>(v[0] ^ 0x20);
                                        return txn::RewriteAction::Changed;
                                      });
  ASSERT_OK(changed);
  // Keys 250 to 399 make 150 changes; key 400 is the 151st visit and ends the walk.
  EXPECT_EQ(*changed, 150u);
  EXPECT_EQ(seen, 151);
  auto rows = db.rows("t");
  EXPECT_EQ(rows[short_key_of(251)], "V0251");
  EXPECT_EQ(rows[short_key_of(249)], "v0249");
  EXPECT_EQ(rows[short_key_of(401)], "v0401");
  // The row that returned Stop keeps its overflow value untouched.
  EXPECT_EQ(rows[short_key_of(400)], blob(6000, 400));
  // The overflow value got a new chain with its own digest; the old one is freed.
  std::string flipped = blob(6000, 300);
  flipped[0] = static_cast<char>(flipped[0] ^ 0x20);
  EXPECT_EQ(rows[short_key_of(300)], flipped);
  const PageId new_head = head_of(t(), "t", short_key_of(300));
  EXPECT_NE(new_head, old_head);
  EXPECT_TRUE(freed_contains(t(), old_head));
  const page::MerkleDigest d = page::overflow_payload_digest(bv(flipped).data(), flipped.size());
  // The head page carries the digest of the whole payload from byte 36. Editing the value without
  // computing it again would leave the digest of the old content there.
  EXPECT_TRUE(std::equal(d.begin(), d.end(), buffer::page_map_lookup(t().pages, new_head) + 36));
  db.commit();
  EXPECT_EQ(db.committed_rows("t"), rows);
}

TEST_F(Updates, RewriteFailureLatches) {
  int calls = 0;
  // An empty start key sorts before every other key, so the walk begins at the first row.
  auto r = t().rewrite_in_place<CallerError>("t", Bytes(), [&](Bytes, std::span<std::uint8_t> v)
                                                               -> std::expected<txn::RewriteAction, CallerError> {
    // The first four rows have already reported changes when the fifth fails. The transaction
    // therefore latches the failure, unlike `update_with`, where a failing callback leaves the
    // status healthy.
    if (++calls == 5) return std::unexpected(CallerError("bad row"));
    v[0] = 'w';
    return txn::RewriteAction::Changed;
  });
  EXPECT_EQ(r.error().text, "bad row");
  EXPECT_EQ(t().status, txn::kStatusFailed);
  // Once the failure is latched, an ordinary insert is refused too, even though its key and value
  // are fine.
  EXPECT_EQ(t().insert("t", bv("a"), bv("b"), true).error(), DbError::transaction_failed());
}

TEST_F(Updates, ForEachEntrySeesOwnWritesWithoutGrowingThePageMap) {
  // The new key falls between k00010 and k00011, and k00011 is then deleted, so a correct visit
  // shows one added and one missing neighbour in a row.
  ASSERT_OK(t().insert("t", bv(short_key_of(10) + "a"), bv("mine"), true));
  ASSERT_OK(t().delete_key("t", bv(short_key_of(11))));
  // Measured after the two writes, which may add pages of their own; from here on only the visit
  // could make the map grow.
  const std::size_t mapped = t().pages.size();
  auto counter = txn::push_access_counter(*db.m);
  std::vector<std::string> keys;
  ASSERT_OK(t().for_each_entry("t", bv(short_key_of(9)), [&](Bytes k, Bytes v) -> core::DbResult<bool> {
    keys.push_back(sv(k));
    if (sv(k) == short_key_of(10) + "a") {
      EXPECT_EQ(sv(v), "mine");
    }
    // Returning false ends the visit, so the fourth key is still delivered and is the last one.
    return keys.size() < 4;
  }));
  EXPECT_EQ(keys,
            (std::vector<std::string>{short_key_of(9), short_key_of(10), short_key_of(10) + "a", short_key_of(12)}));
  EXPECT_EQ(t().pages.size(), mapped);
  // The counter rises once per delivered entry, including the one on which the callback asked to
  // stop.
  EXPECT_EQ(counter.value(), 4u);

  std::size_t all = 0;
  ASSERT_OK(t().for_each_entry_checked("t", [&](Bytes, Bytes v) -> core::DbResult<void> {
    all += v.empty() ? 0 : 1;
    return {};
  }));
  // One insert and one delete cancel out, leaving 600 entries, and all of them must have a
  // non-empty value to be counted.
  EXPECT_EQ(all, 600u);
}

TEST_F(Updates, CheckedVisitRefusesACycle) {
  // Point the last child of the root branch back at the root.
  auto& st = *t().table("t");
  // A tree of depth 1 has a leaf as its root, with no child link to redirect, so the test needs at
  // least one branch level.
  ASSERT_GT(st.depth, 1);
  // The key sorts after k00599, so the insert goes down the right edge. The root must be in the
  // page map before the lookup below, and `st.root` is read again after the insert in case it
  // changed.
  ASSERT_OK(t().insert("t", bv(short_key_of(599) + "z"), bv("v"), true));  // makes the route own pages
  auto body = buffer::page_make_mut(*t().pages.find(st.root));
  Page::set_right_child(*body, st.root);
  int calls = 0;
  auto r = t().for_each_entry_checked("t", [&](Bytes, Bytes) -> core::DbResult<void> {
    ++calls;
    return {};
  });
  EXPECT_EQ(r.error(), DbError::database_corrupted());
  // The other children of the root are still sound, yet no entry is delivered: the damage is found
  // before the first callback.
  EXPECT_EQ(calls, 0);
  // The visit changes nothing, so its error does not latch and the transaction can go on.
  EXPECT_EQ(t().status, txn::kStatusHealthy);
}

TEST(CopyBatch, PushLaysEntriesEndToEnd) {
  txn::CopyBatch b;
  // Entries are packed with no gaps, and `ends` records where each key and each value stops. Here
  // the key ends at 3 and the value at 8.
  b.push(bv("abc"), bv("12345"));
  EXPECT_EQ(b.bytes.size(), 8u);
  // The second entry starts at 8, where the first value ended, so its key ends at 10 and its value
  // at 14. Reading an entry back therefore depends on the end of the one before it.
  b.push(bv("de"), bv("6789"));
  ASSERT_EQ(b.ends.size(), 2u);
  EXPECT_EQ(b.ends[0], (std::pair<std::uint64_t, std::uint64_t>{3, 8}));
  EXPECT_EQ(b.ends[1], (std::pair<std::uint64_t, std::uint64_t>{10, 14}));
  EXPECT_EQ(sv(b.key(1)), "de");
  EXPECT_EQ(sv(b.value(1)), "6789");
}

TEST(CopyTable, PassesAndDuplicates) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("src"));
  ASSERT_OK(db.t().create_table("dst"));
  // 4096 entries are exactly one full batch, which tests the edge where the source runs out just
  // as the batch fills.
  for (int i = 0; i < 4096; ++i) ASSERT_OK(db.t().insert("src", bv(fmt::format("{:05d}", i)), bv("vvvvv"), true));
  int visits = 0;
  // Copies each entry unchanged and counts the calls, so a pass that visited an entry twice would
  // show in `visits`.
  auto same = [&](Bytes k, Bytes v, txn::CopyBatch& b) -> core::DbResult<void> {
    ++visits;
    b.push(k, v);
    return {};
  };
  auto r = txn::copy_table_entries(db.t(), "src", "dst", same);
  ASSERT_OK(r);
  EXPECT_EQ(r->stored, 4096u);
  EXPECT_FALSE(r->duplicate);
  EXPECT_EQ(visits, 4096);  // one full batch, then an empty pass
  EXPECT_EQ(db.rows("dst").size(), 4096u);

  // A 300,000-byte value fills a batch on its own.
  ASSERT_OK(db.t().create_table("big"));
  ASSERT_OK(db.t().create_table("big2"));
  ASSERT_OK(db.t().insert("big", bv("a"), bv(blob(300000)), true));
  ASSERT_OK(db.t().insert("big", bv("b"), bv("small"), true));
  std::vector<std::size_t> batch_sizes;
  auto track = [&](Bytes k, Bytes v, txn::CopyBatch& b) -> core::DbResult<void> {
    b.push(k, v);
    // Records the batch size after each push. Two entries sharing a batch would give 1, 2; the
    // result 1, 1 shows that the large value closed its batch and "small" began a new one.
    batch_sizes.push_back(b.size());
    return {};
  };
  auto big = txn::copy_table_entries(db.t(), "big", "big2", track);
  ASSERT_OK(big);
  EXPECT_EQ(big->stored, 2u);
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(db.rows("big2")["a"], blob(300000));

  // A key already in the target ends the copy; what came before stays.
  ASSERT_OK(db.t().create_table("dup"));
  ASSERT_OK(db.t().insert("dup", bv("00010"), bv("old"), true));
  auto d = txn::copy_table_entries(db.t(), "src", "dup", same);
  ASSERT_OK(d);
  // A duplicate key is reported as a flag in a successful result, not as an error.
  EXPECT_TRUE(d->duplicate);
  // Keys 00000 to 00009 were stored before the clash at 00010. With the row that was already
  // there, the target holds 11, and that row keeps its old value.
  EXPECT_EQ(d->stored, 10u);
  EXPECT_EQ(db.rows("dup").size(), 11u);
  EXPECT_EQ(db.rows("dup")["00010"], "old");

  // The visitor's own failure ends the copy before its batch is stored.
  ASSERT_OK(db.t().create_table("none"));
  // The visitor fails on its first entry, so nothing was stored earlier and the target must stay
  // empty.
  auto f = txn::copy_table_entries<CallerError>(db.t(), "src", "none",
                                                [](Bytes, Bytes, txn::CopyBatch&) -> std::expected<void, CallerError> {
                                                  return std::unexpected(CallerError("cannot convert"));
                                                });
  EXPECT_EQ(f.error().text, "cannot convert");
  EXPECT_TRUE(db.rows("none").empty());
}

TEST(LayoutTests, InPlaceAssignments) {
  using txn::AssignedForm;
  using txn::DefaultFit;
  // Builds a column from just the facts the rule looks at, so each case below differs only in what
  // it names.
  auto column = [](bool nullable, bool integer, bool fixed, DefaultFit d = DefaultFit::None) {
    txn::ColumnFacts c;
    c.nullable = nullable;
    c.integer = integer;
    c.fixed_width = fixed;
    c.default_fit = d;
    return c;
  };
  const auto nullable_int = column(true, true, true);
  const auto int_not_null = column(false, true, true);
  const auto text = column(true, false, false);
  const std::vector<std::optional<bool>> params = {true};  // $1 is an INTEGER; $2 is unbound
  // Parameter numbers start at 1. A number outside the list, such as 2 here, or one with no known
  // type counts as not an integer.
  auto is_int = [&](std::uint32_t n) { return n >= 1 && n <= params.size() && params[n - 1].value_or(false); };
  struct Case {
    txn::ColumnFacts column;
    AssignedForm form;
    std::uint32_t parameter;
    bool expect;
  };
  // For the nullable integer column, only forms that add to the column itself pass, and the added
  // parameter must be an integer. The non-null integer column accepts every form listed unless its
  // default is a null literal or of the Other kind. Text never passes.
  const Case cases[] = {
      {nullable_int, AssignedForm::ColumnLiteral, 0, true},     // c + 1
      {nullable_int, AssignedForm::IntegerLiteral, 0, false},   // 1
      {nullable_int, AssignedForm::Parameter, 1, false},        // $1
      {nullable_int, AssignedForm::Other, 0, false},            // 1 - c
      {nullable_int, AssignedForm::ColumnParameter, 1, true},   // c + $1
      {nullable_int, AssignedForm::ColumnParameter, 2, false},  // c + $2, unbound
      {int_not_null, AssignedForm::IntegerLiteral, 0, true},
      {int_not_null, AssignedForm::Other, 0, true},
      {text, AssignedForm::Other, 0, false},
      {column(false, true, true, DefaultFit::Other), AssignedForm::IntegerLiteral, 0, false},
      {column(false, true, true, DefaultFit::MatchingLiteral), AssignedForm::IntegerLiteral, 0, true},
      {column(false, true, true, DefaultFit::NullLiteral), AssignedForm::IntegerLiteral, 0, false},
      {column(true, true, true, DefaultFit::NullLiteral), AssignedForm::ColumnLiteral, 0, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const txn::AssignmentFacts a{cases[i].column, cases[i].form, cases[i].parameter};
    EXPECT_EQ(txn::assignments_allow_in_place(std::span(&a, 1), is_int), cases[i].expect) << "case " << i;
  }
  // With no assignments there is nothing to refuse, so the answer is true.
  EXPECT_TRUE(txn::assignments_allow_in_place({}, is_int));
  // The first assignment would pass alone; the text column makes the whole list fail, so every
  // assignment has to qualify.
  const txn::AssignmentFacts two[] = {{int_not_null, AssignedForm::Other, 0}, {text, AssignedForm::Other, 0}};
  EXPECT_FALSE(txn::assignments_allow_in_place(two, is_int));
}

TEST(LayoutTests, CopyCompatibleColumns) {
  txn::ColumnFacts a;
  // The type number matters only in being the same on both sides.
  a.data_type = 3;
  a.nullable = false;
  std::vector<txn::ColumnFacts> src{a, a};
  src[1].position = 1;
  auto dst = src;
  EXPECT_TRUE(txn::copy_columns_compatible(src, dst));
  dst[1].nullable = true;  // a nullable target takes a non-null source
  EXPECT_TRUE(txn::copy_columns_compatible(src, dst));
  // With the roles swapped, a nullable source could bring a null into a non-null target, so the
  // rule works in one direction only.
  EXPECT_FALSE(txn::copy_columns_compatible(dst, src));
  // Each remaining check starts from a new copy of `src`, so a single difference is responsible
  // for each refusal.
  auto changed = src;
  changed[0].collation = 1;
  EXPECT_FALSE(txn::copy_columns_compatible(src, changed));
  changed = src;
  changed[1].generated = true;
  EXPECT_FALSE(txn::copy_columns_compatible(src, changed));
  changed = src;
  // A default present on one side only is enough to refuse the copy, even though the type and
  // nullability still agree.
  changed[0].default_fit = txn::DefaultFit::MatchingLiteral;
  EXPECT_FALSE(txn::copy_columns_compatible(src, changed));
}

}  // namespace
}  // namespace quorvel::storage_test
