// The parent-key cache of the write transaction: a confirmed key answers
// the next probe of the same key without a read, and every kind of write to
// the parent table, a savepoint rollback among them, makes the next probe
// read the table again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "txn/parent_key_cache.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

struct ParentKeys : ::testing::Test {
  WriteDb db;
  txn::WriteTxn& t() { return db.t(); }
  void SetUp() override {
    for (const char* name : {"p", "q"}) {
      ASSERT_OK(t().create_table(name));
      for (int i = 0; i < 3; ++i) ASSERT_OK(t().insert(name, bv("k" + std::to_string(i)), bv("v"), true));
    }
  }
  // Confirms key k1 of p; answers how many tree reads that took.
  std::uint64_t confirm_k1() {
    const std::uint64_t before = t().parent_keys.tree_lookups();
    auto found = txn::confirm_parent_key(t(), "p", bv("k1"));
    EXPECT_TRUE(found.has_value() && *found);
    return t().parent_keys.tree_lookups() - before;
  }
};

TEST_F(ParentKeys, RepeatedKeyIsReadOnceAndOnlyThatKeyIsHeld) {
  EXPECT_EQ(confirm_k1(), 1u);
  EXPECT_EQ(confirm_k1(), 0u);
  EXPECT_TRUE(t().parent_keys.holds("p", bv("k1")));
  EXPECT_FALSE(t().parent_keys.holds("p", bv("k2")));
  EXPECT_FALSE(t().parent_keys.holds("q", bv("k1")));
  // A missing key is read every time and never recorded; the held key stays.
  for (int i = 0; i < 2; ++i) {
    auto missing = txn::confirm_parent_key(t(), "p", bv("nope"));
    ASSERT_OK(missing);
    EXPECT_FALSE(*missing);
  }
  EXPECT_TRUE(t().parent_keys.holds("p", bv("k1")));
  // Writes to another table leave the entry alone.
  ASSERT_OK(t().insert("q", bv("k9"), bv("v"), true));
  ASSERT_OK(t().delete_key("q", bv("k0")));
  EXPECT_EQ(confirm_k1(), 0u);
}

TEST_F(ParentKeys, EveryWriteToTheParentDropsItsEntry) {
  using Write = std::function<core::DbStatus(txn::WriteTxn&)>;
  auto status = [](auto r) -> core::DbStatus {
    if (!r) return core::fail(r.error());
    return {};
  };
  const std::vector<std::pair<const char*, Write>> writes = {
      {"insert of an index entry", [&](txn::WriteTxn& w) { return status(w.insert("p", bv("k7"), {}, false)); }},
      {"insert_or_get", [&](txn::WriteTxn& w) { return status(w.insert_or_get("p", bv("k7"), bv("v"))); }},
      {"insert_if_absent", [&](txn::WriteTxn& w) { return status(w.insert_if_absent("p", bv("k7"), bv("v"))); }},
      {"delete", [&](txn::WriteTxn& w) { return status(w.delete_key("p", bv("k1"))); }},
      {"point update",
       [&](txn::WriteTxn& w) {
         std::vector<std::uint8_t> buf;
         return status(w.update_with("p", bv("k1"), buf, [](std::vector<std::uint8_t>& b) -> core::DbStatus {
           b.push_back('x');
           return {};
         }));
       }},
      {"batch update",
       [&](txn::WriteTxn& w) {
         txn::KeyValuePairs pairs;
         txn::push_key_value_pair(pairs, {'k', '1'}, {'w'});
         return status(w.update_batch("p", pairs));
       }},
      {"in-place rewrite",
       [&](txn::WriteTxn& w) {
         return status(w.rewrite_in_place("p", {}, [](Bytes, std::span<std::uint8_t>) -> core::DbResult<txn::RewriteAction> {
           return txn::RewriteAction::Unchanged;
         }));
       }},
      {"clear", [&](txn::WriteTxn& w) { return status(w.clear_table("p")); }},
      {"drop", [&](txn::WriteTxn& w) { return w.drop_table("p"); }},
      {"rename", [&](txn::WriteTxn& w) { return w.rename_table("p", "p2"); }},
      {"create of another table", [&](txn::WriteTxn& w) { return w.create_table("r"); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    auto sp = t().savepoint();
    ASSERT_OK(sp);
    EXPECT_EQ(confirm_k1(), 1u);
    ASSERT_TRUE(t().parent_keys.holds("p", bv("k1")));
    ASSERT_OK(write(t()));
    EXPECT_FALSE(t().parent_keys.holds("p", bv("k1")));
    ASSERT_OK(t().rollback_to(std::move(*sp)));
  }
}

TEST_F(ParentKeys, RollbackToASavepointForgetsKeysConfirmedSince) {
  auto sp = t().savepoint();
  ASSERT_OK(sp);
  ASSERT_OK(t().insert("p", bv("new"), bv("v"), true));
  auto found = txn::confirm_parent_key(t(), "p", bv("new"));
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  ASSERT_OK(t().rollback_to(std::move(*sp)));
  EXPECT_TRUE(t().parent_keys.empty());
  auto again = txn::confirm_parent_key(t(), "p", bv("new"));
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace quorvel::storage_test
