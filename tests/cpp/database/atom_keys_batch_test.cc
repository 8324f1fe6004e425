// Allocating the keys of many atoms at once: every slot or none.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "database/db_fixture.h"
#include "database/key_store_record.h"

namespace quorvel::database {
namespace {

using testing::create_db;
using testing::TempDir;

crypto::WrappedKey wrapped(std::uint8_t fill) {
  crypto::WrappedKey w;
  w.fill(fill);
  return w;
}

std::vector<std::pair<std::int64_t, crypto::WrappedKey>> keys_for(std::int64_t first, int n) {
  std::vector<std::pair<std::int64_t, crypto::WrappedKey>> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back(first + i, wrapped(static_cast<std::uint8_t>(first + i)));
  return keys;
}

TEST(AtomKeysBatch, WritesEveryKeyLiveInInputOrder) {
  TempDir dir;
  auto core = create_db(dir.file("db"), true);
  auto empty = core->allocate_atom_keys_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // More than one growth step of the store.
  const auto keys = keys_for(100, 300);
  auto got = core->allocate_atom_keys_batch(keys);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), keys.size());
  std::vector<std::uint32_t> slots;
  for (const auto& [slot, gen] : *got) {
    slots.push_back(slot);
    EXPECT_EQ(gen, 1u);
  }
  auto views = core->load_atom_keys(slots);
  ASSERT_TRUE(views);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*views)[i].state, SlotState::Live);
    EXPECT_EQ((*views)[i].atom_id, static_cast<std::uint64_t>(keys[i].first));
    EXPECT_EQ((*views)[i].wrapped_key, keys[i].second);
  }
  // A single allocation afterwards takes a slot none of them holds.
  auto one = core->allocate_atom_key(999, wrapped(9));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), one->first), 0);
}

TEST(AtomKeysBatch, RefusedWithoutRegionKeys) {
  TempDir dir;
  auto core = create_db(dir.file("db"), false);
  auto r = core->allocate_atom_keys_batch(keys_for(1, 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::DbError::Kind::RegionKeysDisabled));
}

TEST(AtomKeysBatch, FailedFlushReleasesEverySlot) {
  TempDir dir;
  auto core = create_db(dir.file("db"), true);
  ASSERT_TRUE(core->allocate_atom_key(1, wrapped(1)));  // the store exists and has room
  const auto keys = keys_for(10, 3);
  // The first write of the batch (its fresh copies) fails before anything lands.
  bool failed = false;
  store_io::set_fault_hook([&](store_io::StoreOp op) {
    if (failed || op != store_io::StoreOp::Write) return store_io::Fault::None;
    failed = true;
    return store_io::Fault::FailBefore;
  });
  auto r = core->allocate_atom_keys_batch(keys);
  store_io::set_fault_hook({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(failed);

  // Every reserved slot went back: the next batch gets the same slots, none Live meanwhile.
  auto again = core->allocate_atom_keys_batch(keys);
  ASSERT_TRUE(again) << again.error().text();
  std::vector<std::uint32_t> slots;
  for (const auto& [slot, gen] : *again) {
    slots.push_back(slot);
    EXPECT_EQ(gen, 2u);  // the released slots were tombstoned, never handed back at their old generation
  }
  auto views = core->load_atom_keys(slots);
  ASSERT_TRUE(views);
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ((*views)[i].atom_id, static_cast<std::uint64_t>(keys[i].first));
}

}  // namespace
}  // namespace quorvel::database
