// The cache of values derived from committed pages: its byte budget, its one
// committed state at a time, and a commit emptying it.
#include <gtest/gtest.h>

#include <memory>

#include "storage/write_fixture.h"
#include "txn/derived_cache.h"
#include "txn/manager.h"

namespace quorvel::txn {
namespace {

struct Sized final : DerivedValue {
  explicit Sized(std::size_t n) : n(n) {}
  std::size_t bytes() const noexcept override { return n; }
  std::size_t n;
};

std::shared_ptr<const DerivedValue> sized(std::size_t n) { return std::make_shared<Sized>(n); }

TEST(DerivedPageCache, StaysWithinBudgetAndKeepsOneCommittedState) {
  DerivedPageCache c(8000);
  c.insert(1, 1, sized(1001));  // over an eighth of the budget: not kept
  EXPECT_EQ(c.find(1, 1), nullptr);
  for (std::uint64_t k = 0; k < 40; ++k) {
    c.insert(1, k, sized(900));
    // The value asked for after every insert outlives the ones never asked for.
    EXPECT_NE(c.find(1, 0), nullptr) << k;
    EXPECT_LE(c.held_bytes(), 8000u);
  }
  EXPECT_EQ(c.find(1, 5), nullptr);
  EXPECT_NE(c.find(1, 39), nullptr);
  c.insert(1, 39, sized(100));  // replaced in place
  EXPECT_EQ(c.find(1, 39)->bytes(), 100u);

  EXPECT_EQ(c.find(2, 39), nullptr);  // another state finds nothing
  c.insert(0, 7, sized(10));          // an older state adds nothing
  EXPECT_EQ(c.find(0, 7), nullptr);
  c.insert(2, 7, sized(10));          // a newer one replaces everything
  EXPECT_EQ(c.held_values(), 1u);
  EXPECT_EQ(c.find(1, 39), nullptr);
  EXPECT_NE(c.find(2, 7), nullptr);
}

TEST(DerivedPageCache, ACommitEmptiesTheManagersCache) {
  storage_test::WriteDb db;
  DerivedPageCache& c = db.m->derived_pages();
  EXPECT_GE(c.budget(), std::size_t{4} << 20);
  const std::uint64_t gen = db.m->generation();
  c.insert(gen, 1, sized(64));
  ASSERT_NE(c.find(gen, 1), nullptr);
  ASSERT_TRUE(db.t().create_table("t").has_value());
  db.commit();
  EXPECT_EQ(c.held_values(), 0u);
}

}  // namespace
}  // namespace quorvel::txn
