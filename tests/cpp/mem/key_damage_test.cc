// Key stores that were cut short, rolled back or had older records put back
// are refused when the engine opens: nothing is erased or deleted on their
// word, and once the intact file is back the next open reads every atom.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/crash_disk.h"
#include "database/key_store_record.h"
#include "mem/erase/forget.h"
#include "mem/erase/region_drop.h"
#include "repair_fixture.h"

namespace quorvel::mem::testing {
namespace {

using database::testing::read_bytes;
using database::testing::write_bytes;

class KeyDamage : public RepairDb {
 protected:
  void SetUp() override {
    RepairDb::SetUp();
    for (int i = 0; i < 5; ++i) remember_sealed(fmt::format("sealed {}", i));
    remember_ok("plain", atom("plain"));
    const auto ids = sealed_ids();
    ASSERT_TRUE(link(*engine_, "sealed", ids[0], ids[1], 1.0f, EdgeKind::Causes, nullptr));
  }

  std::int64_t remember_sealed(std::string text) {
    const std::int64_t id = remember_ok("sealed", atom(text));
    texts_[id] = std::move(text);
    return id;
  }
  std::vector<std::int64_t> sealed_ids() const {
    std::vector<std::int64_t> out;
    for (const auto& [id, text] : texts_) out.push_back(id);
    return out;
  }
  std::string atom_path() { return core_->atom_store_path(); }
  std::string region_path() { return core_->region_store_path(); }
  std::uint32_t slot_of(std::int64_t id) {
    auto r = conn().query(fmt::format("SELECT key_slot FROM memory_atoms_d8_cosine_enc WHERE id = {}", id));
    EXPECT_TRUE(r && r->rows.size() == 1);
    return r && r->rows.size() == 1 ? static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()) : ~0u;
  }
  // Both copies of one slot as they are on disk.
  static std::vector<std::uint8_t> slot_bytes(const std::string& path, std::uint32_t slot) {
    const auto all = read_bytes(path);
    const auto at = static_cast<std::ptrdiff_t>(database::slot_offset(slot, 0));
    return {all.begin() + at, all.begin() + at + static_cast<std::ptrdiff_t>(database::kSlotBytes)};
  }
  static void put_slot_bytes(std::vector<std::uint8_t>& file, std::uint32_t slot, const std::vector<std::uint8_t>& b) {
    std::copy(b.begin(), b.end(), file.begin() + static_cast<std::ptrdiff_t>(database::slot_offset(slot, 0)));
  }
  std::string memory_rows() {
    return rows("SELECT id, region_id, key_slot, key_gen FROM memory_atoms_d8_cosine_enc ORDER BY id") +
           rows("SELECT id FROM memory_atoms_d8_cosine ORDER BY id") + edges() +
           rows("SELECT id, rsk_slot, rsk_gen FROM memory_regions ORDER BY id");
  }
  void expect_every_sealed_atom_readable() {
    for (const auto& [id, text] : texts_) EXPECT_EQ(text_of("sealed", id), text) << "atom " << id;
  }

  // Closes everything, damages the store at `path`, and expects every engine
  // open to fail with RegionStoreCorrupt and `detail`, leaving every row and
  // both store files as they were. Then puts the intact file back and
  // expects an open over the same database handle to read every atom and
  // to write new ones.
  void expect_refused_then_recovered(const std::string& path,
                                     const std::function<void(std::vector<std::uint8_t>&)>& damage,
                                     const std::string& detail) {
    const std::string before = memory_rows();
    const std::string other = path == atom_path() ? region_path() : atom_path();
    close_all();
    const std::vector<std::uint8_t> intact = read_bytes(path);
    std::vector<std::uint8_t> damaged = intact;
    damage(damaged);
    write_bytes(path, damaged);
    const std::vector<std::uint8_t> other_bytes = read_bytes(other);

    core_ = database::testing::open_db(dir_.file("mem.qv"), "correct horse", true);
    ASSERT_NE(core_, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = MemoryEngine::open(core_);
      ASSERT_FALSE(refused) << "attempt " << attempt;
      EXPECT_EQ(refused.error().text(), "region key store is corrupt: " + detail);
    }
    EXPECT_EQ(memory_rows(), before);
    EXPECT_EQ(read_bytes(path), damaged);
    EXPECT_EQ(read_bytes(other), other_bytes);

    write_bytes(path, intact);
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
    attach_regions();
    EXPECT_EQ(memory_rows(), before);
    expect_every_sealed_atom_readable();
    expect_consistent();
    // New keys go to free slots of the intact store, never over a live key
    // that a slot list read from the damaged file showed as free.
    remember_sealed("after recovery");
    expect_every_sealed_atom_readable();
  }

  std::map<std::int64_t, std::string> texts_;  // sealed atom id -> text
};

// A store grows by writing its new slots before the header that counts
// them, so a file shorter than its header's slot count is never a crash.
TEST_F(KeyDamage, RegionStoreCutToItsHeader) {
  expect_refused_then_recovered(region_path(), [](auto& b) { b.resize(1024); }, "slot 0 out of bounds");
}

TEST_F(KeyDamage, RegionStoreCutInsideASlot) {
  expect_refused_then_recovered(
      region_path(), [](auto& b) { b.resize(database::slot_offset(1, 1) + 100); }, "slot 1 out of bounds");
}

TEST_F(KeyDamage, AtomStoreCutToItsHeader) {
  expect_refused_then_recovered(atom_path(), [](auto& b) { b.resize(1024); }, "atom slot 0 out of bounds");
}

// An authentic record of an erased atom, put back over the slot a newer
// atom has reused since: the store is older than the row that names it.
TEST_F(KeyDamage, OlderRecordOverAReusedSlot) {
  const std::int64_t erased = sealed_ids().back();
  const std::uint32_t slot = slot_of(erased);
  const auto old_record = slot_bytes(atom_path(), slot);
  ASSERT_TRUE(forget(*engine_, "sealed", std::span(&erased, 1), false));
  texts_.erase(erased);
  const std::int64_t newer = remember_sealed("newer");
  ASSERT_EQ(slot_of(newer), slot);
  expect_refused_then_recovered(
      atom_path(), [&](auto& b) { put_slot_bytes(b, slot, old_record); },
      fmt::format("atom slot {} holds atom {} at gen 1, not the key atom {} names at gen 3", slot, erased, newer));
}

// The same for a region key: a dropped region's record over the slot a
// newer region took.
TEST_F(KeyDamage, OlderRegionRecordOverAReusedSlot) {
  ASSERT_TRUE(engine_->create_encrypted_region("gone", mock()));
  const RegionRow gone = select_region_row_by_name(conn(), "gone").value().value();
  const auto old_record = slot_bytes(region_path(), *gone.rsk_slot);
  ASSERT_TRUE(drop_region(*engine_, "gone"));
  ASSERT_TRUE(engine_->create_encrypted_region("newer", mock()));
  ASSERT_TRUE(remember(*engine_, "newer", atom("newer"), {}, nullptr));
  const RegionRow newer = select_region_row_by_name(conn(), "newer").value().value();
  ASSERT_EQ(newer.rsk_slot, gone.rsk_slot);
  expect_refused_then_recovered(
      region_path(), [&](auto& b) { put_slot_bytes(b, *gone.rsk_slot, old_record); },
      fmt::format("slot {} holds region {} at gen 1, not the key region {} names at gen 3", *gone.rsk_slot, gone.id,
                  newer.id));
}

// An older copy of the whole atom store. Put back with only an erasure
// since, it opens: the erased key that came back is erased again, since no
// row names it. Put back with atoms remembered since, it is refused at the
// first of them, whose slot the copy holds at an older generation.
TEST_F(KeyDamage, OlderCopyOfTheWholeAtomStore) {
  const std::vector<std::uint8_t> before_erasure = read_bytes(atom_path());
  const std::int64_t erased = sealed_ids()[2];
  const std::uint32_t erased_slot = slot_of(erased);
  ASSERT_TRUE(forget(*engine_, "sealed", std::span(&erased, 1), false));
  texts_.erase(erased);
  const std::string path = atom_path();
  close_all();
  write_bytes(path, before_erasure);
  reopen();
  EXPECT_EQ(store_slots()[erased_slot].state, database::SlotState::Tombstone);
  EXPECT_EQ(store_slots()[erased_slot].generation, 2u);
  expect_every_sealed_atom_readable();
  expect_consistent();

  const std::vector<std::uint8_t> before_new_atoms = read_bytes(atom_path());
  const std::int64_t first_new = remember_sealed("new 0");
  ASSERT_EQ(slot_of(first_new), erased_slot);
  for (int i = 1; i < 5; ++i) remember_sealed(fmt::format("new {}", i));
  expect_refused_then_recovered(
      atom_path(), [&](auto& b) { b = before_new_atoms; },
      fmt::format("atom slot {} holds a tombstone at gen 2, not the key atom {} names at gen 3", erased_slot,
                  first_new));
}

}  // namespace
}  // namespace quorvel::mem::testing
