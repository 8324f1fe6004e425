// Atom and region key stores: layout, slot lifecycle, repair at open and
// crash safety under injected faults at every write and flush.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "crypto/mac.h"
#include "database/atom_store.h"
#include "database/crash_disk.h"
#include "database/region_store.h"
#include "database/temp_dir.h"

namespace quorvel::database {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::uint64_t kFileId = 0x1122334455667788ull;

crypto::Key32 mac_key() {
  crypto::Key32 k;
  for (int i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

crypto::WrappedKey wrapped_key(std::uint8_t fill) {
  crypto::WrappedKey w;
  w.fill(fill);
  return w;
}

std::string error_text(const core::DbError& e) { return e.text(); }

// The store a test file stands for, by its extension.
SlotBinding binding(const std::string& path, std::uint32_t slot) {
  return SlotBinding{path.ends_with(".quorvel-regions") ? kRegionStoreMagic : kAtomStoreMagic, slot};
}

// Decoded copies of one slot as they are on disk.
std::pair<std::optional<SlotRecord>, std::optional<SlotRecord>> copies(const std::string& path, std::uint32_t slot) {
  const auto data = read_bytes(path);
  const crypto::Key32 k = mac_key();
  return {decode_slot(block_at(data, slot_offset(slot, 0)), binding(path, slot), k),
          decode_slot(block_at(data, slot_offset(slot, 1)), binding(path, slot), k)};
}

void put_slot(const std::string& path, std::uint32_t slot, std::uint8_t copy, const SlotRecord& r) {
  auto data = read_bytes(path);
  const Block b = encode_slot(r, binding(path, slot), mac_key());
  std::memcpy(data.data() + slot_offset(slot, copy), b.data(), b.size());
  write_bytes(path, data);
}

AtomKeyStore open_atoms(const std::string& path, bool create = false) {
  auto s = AtomKeyStore::open(path, kFileId, mac_key(), create);
  EXPECT_TRUE(s.has_value()) << (s ? "" : error_text(s.error()));
  return std::move(*s);
}

RegionKeyStore open_regions(const std::string& path, bool create = false) {
  auto s = RegionKeyStore::open(path, kFileId, mac_key(), create);
  EXPECT_TRUE(s.has_value()) << (s ? "" : error_text(s.error()));
  return std::move(*s);
}

// Runs `op` once per write/flush point with a fault of `kind` there, calling
// `check` after each faulted attempt; stops when the op completes untouched.
void for_each_fault(store_io::Fault kind, const std::function<void()>& setup,
                    const std::function<core::DbStatus()>& op, const std::function<void(bool ok)>& check) {
  for (int point = 0;; ++point) {
    setup();
    int seen = 0;
    bool hit = false;
    store_io::set_fault_hook([&](store_io::StoreOp) {
      if (seen++ == point) {
        hit = true;
        return kind;
      }
      return store_io::Fault::None;
    });
    const auto r = op();
    store_io::set_fault_hook({});
    check(r.has_value());
    if (!hit) {
      ASSERT_TRUE(r.has_value()) << error_text(r.error());
      return;
    }
    ASSERT_LT(point, 64);
  }
}

constexpr store_io::Fault kFaults[] = {store_io::Fault::FailBefore, store_io::Fault::Torn,
                                       store_io::Fault::FailAfter};

TEST(KeyStorePath, ExtensionReplacedOrAppended) {
  EXPECT_EQ(store_path_for("data/app.db.quorvel-keys", "quorvel-atomkeys"), "data/app.db.quorvel-atomkeys");
  EXPECT_EQ(store_path_for("keys/app.key", "quorvel-regions"), "keys/app.quorvel-regions");
  EXPECT_EQ(store_path_for("keys/noext", "quorvel-regions"), "keys/noext.quorvel-regions");
  EXPECT_EQ(store_path_for("dir.d/.hidden", "quorvel-regions"), "dir.d/.hidden.quorvel-regions");
}

TEST(AtomKeyStore, CreatesTakesLowestSlotsAndGrows) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  auto missing = AtomKeyStore::open(path, kFileId, mac_key(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), fmt::format("I/O error: atom key store '{}' is missing", path));

  AtomKeyStore s = open_atoms(path, true);
  EXPECT_EQ(std::filesystem::file_size(path), 263168u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(*s.reserve_slot(), i);
  EXPECT_EQ(*s.reserve_slot(), 256u);
  EXPECT_EQ(s.slot_count(), 512u);
  EXPECT_EQ(std::filesystem::file_size(path), 1024u + 1024u * 512);
  EXPECT_EQ(open_atoms(path).slot_count(), 512u);
}

// Something other than a regular file at a store's path (a FIFO would block
// a plain open forever) is refused at once.
TEST(AtomKeyStore, NonRegularFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = AtomKeyStore::open(path, kFileId, mac_key(), false);
  ASSERT_FALSE(r);
  auto regions = RegionKeyStore::open(path, kFileId, mac_key(), false);
  ASSERT_FALSE(regions);
}

// A crash while a store is being created leaves no file (which would never
// open again), so the next allocation simply creates it.
TEST(AtomKeyStore, CreationIsAllOrNothing) {
  for (store_io::Fault kind : kFaults) {
    TempDir dir;
    const std::string path = dir.file("a.quorvel-atomkeys");
    store_io::set_fault_hook([&](store_io::StoreOp) { return kind; });
    auto failed = AtomKeyStore::open(path, kFileId, mac_key(), true);
    store_io::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    EXPECT_EQ(open_atoms(path, true).slot_count(), 256u);
  }
}

TEST(AtomKeyStore, AllocateEraseReuse) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  AtomKeyStore s = open_atoms(path, true);
  const std::uint32_t slot = *s.reserve_slot();
  ASSERT_EQ(*s.write_live(slot, -7, wrapped_key(0xAB)), 1u);

  auto fd = store_io::open_read_only(path);
  auto view = s.read_slot(fd->get(), slot);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, SlotState::Live);
  EXPECT_EQ(static_cast<std::int64_t>(view->atom_id), -7);
  EXPECT_EQ(view->wrapped_key, wrapped_key(0xAB));
  EXPECT_EQ(view->copy, 0);  // the new copy first, then the older one: the first wins the tie
  auto [c0, c1] = copies(path, slot);
  EXPECT_TRUE(c0 && c0->state == SlotState::Live && c0->generation == 1);
  EXPECT_TRUE(c1 && c1->state == SlotState::Live && c1->generation == 1);
  EXPECT_TRUE(*AtomKeyStore::check_live({-7, slot, 1}, fd->get(), s.slot_count(), mac_key()));
  EXPECT_FALSE(*AtomKeyStore::check_live({-7, slot, 2}, fd->get(), s.slot_count(), mac_key()));

  struct Bad {
    std::int64_t atom;
    std::uint64_t gen;
    const char* text;
  };
  for (const Bad& b :
       {Bad{8, 1, "atom slot 0 holds atom -7 not 8"}, Bad{-7, 4, "atom slot 0 holds atom -7 at gen 1 not 4"}}) {
    auto r = s.tombstone_slot(slot, b.atom, b.gen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_field(), b.text);
  }

  ASSERT_TRUE(s.tombstone_slot(slot, -7, 1));
  auto [a, b] = copies(path, slot);
  EXPECT_TRUE(is_tombstone_at(a, 2));
  EXPECT_TRUE(is_tombstone_at(b, 2));
  // Repeating the erasure succeeds; an erasure from before the tombstone does not.
  EXPECT_TRUE(s.tombstone_slot(slot, -7, 1));
  auto late = s.tombstone_slot(slot, -7, 2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text_field(), "atom slot 0 is tombstoned at gen 2 before 3");

  // The freed slot is the next one reserved, at the next generation.
  EXPECT_EQ(*s.reserve_slot(), slot);
  EXPECT_EQ(*s.write_live(slot, 9, wrapped_key(1)), 3u);
  auto free_forget = s.tombstone_slot(1, 1, 0);
  ASSERT_FALSE(free_forget);
  EXPECT_EQ(free_forget.error().text_field(), "forget of atom slot 1 which holds no live key");
  auto oob = s.read_slot(fd->get(), 256);
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().text_field(), "atom slot 256 out of bounds");
}

// The whole store read at once agrees with slot-by-slot reads, and fails at
// the first damaged or missing slot, as those reads would.
TEST(AtomKeyStore, ReadAllSlotsMatchesSlotReadsAndNamesTheFirstBadSlot) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  AtomKeyStore s = open_atoms(path, true);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(s.write_live(*s.reserve_slot(), 100 + i, wrapped_key(static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(s.tombstone_slot(7, 107, 1));
  auto all = s.read_all_slots();
  ASSERT_TRUE(all) << error_text(all.error());
  ASSERT_EQ(all->size(), s.slot_count());
  auto fd = store_io::open_read_only(path);
  for (std::uint32_t i = 0; i < s.slot_count(); ++i) {
    auto one = s.read_slot(fd->get(), i);
    ASSERT_TRUE(one);
    const AtomSlotView& v = (*all)[i];
    EXPECT_TRUE(v.state == one->state && v.atom_id == one->atom_id && v.generation == one->generation &&
                v.wrapped_key == one->wrapped_key && v.copy == one->copy)
        << "slot " << i;
  }
  EXPECT_EQ((*all)[7].state, SlotState::Tombstone);
  EXPECT_EQ((*all)[299].atom_id, 399u);

  auto data = read_bytes(path);
  for (std::uint32_t slot : {290u, 280u})
    for (std::uint8_t copy = 0; copy < 2; ++copy) data[slot_offset(slot, copy) + 30] ^= 1;
  write_bytes(path, data);
  auto damaged = s.read_all_slots();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text_field(), "atom slot 280: no valid copy");

  data.resize(slot_offset(200, 1));
  write_bytes(path, data);
  auto cut = s.read_all_slots();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text_field(), "atom slot 200 out of bounds");
}

// A batch of slot reads gives, slot for slot, what single reads give: in any
// order, with repeats, gaps, slots past the end and damage, and on a file cut
// short inside a run of neighbouring slots.
TEST(AtomKeyStore, BatchSlotReadsMatchSingleReads) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  AtomKeyStore s = open_atoms(path, true);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(s.write_live(*s.reserve_slot(), 100 + i, wrapped_key(static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(s.tombstone_slot(41, 141, 1));
  auto data = read_bytes(path);
  for (std::uint8_t copy = 0; copy < 2; ++copy) data[slot_offset(45, copy) + 30] ^= 1;  // no valid copy
  data[slot_offset(46, 0) + 30] ^= 1;                                                     // one copy left
  write_bytes(path, data);

  const std::vector<std::uint32_t> slots = {299, 3,  44, 45, 46, 41, 3,   0,   120, 47,  2,
                                            60,  61, 200, 70, 100, 180, 181, 290, 600, 299, 5000};
  const auto check = [&](std::uint32_t usable, const char* label) {
    auto fd = store_io::open_read_only(path);
    ASSERT_TRUE(fd);
    const auto batch = AtomKeyStore::read_slots_from(fd->get(), slots, usable, mac_key());
    ASSERT_EQ(batch.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto one = AtomKeyStore::read_slot_from(fd->get(), slots[i], usable, mac_key());
      const auto& got = batch[i];
      ASSERT_EQ(got.has_value(), one.has_value()) << label << ": slot " << slots[i];
      if (!one) {
        EXPECT_EQ(got.error().text(), one.error().text()) << label << ": slot " << slots[i];
        continue;
      }
      EXPECT_TRUE(got->state == one->state && got->atom_id == one->atom_id && got->generation == one->generation &&
                  got->wrapped_key == one->wrapped_key && got->copy == one->copy)
          << label << ": slot " << slots[i];
    }
  };
  check(s.slot_count(), "whole file");
  {
    auto fd = store_io::open_read_only(path);
    const auto batch = AtomKeyStore::read_slots_from(fd->get(), slots, s.slot_count(), mac_key());
    EXPECT_EQ(batch[1]->atom_id, 103u);
    EXPECT_EQ(batch[5]->state, SlotState::Tombstone);
    EXPECT_FALSE(batch[3]);
    EXPECT_EQ(batch[4]->copy, 1);
    EXPECT_FALSE(batch[21]);
  }
  // Cut inside the run of slots 180-181 and inside slot 61's second copy.
  data = read_bytes(path);
  data.resize(slot_offset(181, 1));
  write_bytes(path, data);
  check(s.slot_count(), "cut at slot 181");
  data.resize(slot_offset(61, 1) + 100);
  write_bytes(path, data);
  check(s.slot_count(), "cut at slot 61");
}

TEST(AtomKeyStore, OpenRepairsHeadersTailsAndStaleSiblings) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  {
    AtomKeyStore s = open_atoms(path, true);
    ASSERT_EQ(*s.reserve_slot(), 0u);
    ASSERT_EQ(*s.write_live(0, 5, wrapped_key(5)), 1u);
  }
  // Slot 3: a tombstone whose sibling still holds the older live key.
  put_slot(path, 3, 0, SlotRecord{SlotState::Live, 11, 4, wrapped_key(0x11)});
  put_slot(path, 3, 1, tombstone_record(5));
  // A growth cut short: extra bytes behind the last slot.
  auto data = read_bytes(path);
  data.resize(data.size() + 700, 0x5A);
  // A torn first header copy.
  data[3] ^= 0xFF;
  write_bytes(path, data);

  AtomKeyStore s = open_atoms(path);
  EXPECT_EQ(s.slot_count(), 256u);
  EXPECT_EQ(std::filesystem::file_size(path), 263168u);
  auto [a, b] = copies(path, 3);
  EXPECT_TRUE(is_tombstone_at(a, 5));
  EXPECT_TRUE(is_tombstone_at(b, 5));
  // Slot 0 is live, so the lowest free slot is 1.
  EXPECT_EQ(*s.reserve_slot(), 1u);

  // Either copy of a live slot torn: the other still holds the live key.
  data = read_bytes(path);
  for (std::uint8_t torn = 0; torn < 2; ++torn) {
    auto damaged = data;
    damaged[slot_offset(0, torn) + 30] ^= 1;
    write_bytes(path, damaged);
    auto fd = store_io::open_read_only(path);
    auto view = open_atoms(path).read_slot(fd->get(), 0);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, SlotState::Live) << "copy " << int(torn);
    EXPECT_EQ(view->wrapped_key, wrapped_key(5));
  }
  write_bytes(path, data);

  // Another database's store (right key, other file_id), then both header
  // copies torn: refused alike.
  for (int step = 0; step < 2; ++step) {
    if (step == 1) {
      data[512 + 3] ^= 0xFF;
      write_bytes(path, data);
    }
    auto r = AtomKeyStore::open(path, step == 0 ? kFileId + 1 : kFileId, mac_key(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_field(), "no valid atom-store header copy (wrong key or corrupt store)");
  }
}

// The slots an open hands out are those a read right after it finds: a
// tombstone whose stale sibling the open scrubbed is a tombstone, never the
// older live key; a cut-short tail is not a slot; a new store is all Free.
TEST(AtomKeyStore, OpenHandsOutTheSlotsItRead) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  std::vector<AtomSlotView> created;
  {
    auto s = AtomKeyStore::open(path, kFileId, mac_key(), true, &created);
    ASSERT_TRUE(s);
    ASSERT_EQ(created.size(), s->slot_count());
    EXPECT_TRUE(std::all_of(created.begin(), created.end(), [](const AtomSlotView& v) {
      return v.state == SlotState::Free && v.generation == 0;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->write_live(*s->reserve_slot(), 20 + i, wrapped_key(20 + i)));
    ASSERT_TRUE(s->tombstone_slot(1, 21, 1));
  }
  put_slot(path, 3, 0, SlotRecord{SlotState::Live, 11, 4, wrapped_key(0x11)});
  put_slot(path, 3, 1, tombstone_record(5));
  auto data = read_bytes(path);
  data.resize(data.size() + 700, 0x5A);
  write_bytes(path, data);

  std::vector<AtomSlotView> handed;
  auto s = AtomKeyStore::open(path, kFileId, mac_key(), false, &handed);
  ASSERT_TRUE(s) << error_text(s.error());
  auto all = s->read_all_slots();
  ASSERT_TRUE(all) << error_text(all.error());
  ASSERT_EQ(handed.size(), all->size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    const AtomSlotView& a = handed[i];
    const AtomSlotView& b = (*all)[i];
    EXPECT_TRUE(a.state == b.state && a.atom_id == b.atom_id && a.generation == b.generation &&
                a.wrapped_key == b.wrapped_key)
        << "slot " << i;
  }
  EXPECT_EQ(handed[0].state, SlotState::Live);
  EXPECT_EQ(handed[0].atom_id, 20u);
  EXPECT_EQ(handed[1].state, SlotState::Tombstone);
  EXPECT_EQ(handed[3].state, SlotState::Tombstone);
  EXPECT_EQ(handed[3].generation, 5u);
}

// A store of several reads' worth of slots: every slot, in whichever read it
// falls, is checked at its own place; a stale sibling past the first read is
// scrubbed, and damage there is named by its slot.
TEST(AtomKeyStore, LargeStoreIsCheckedSlotBySlotAcrossReads) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  constexpr std::uint32_t kSlots = 9000;
  write_bytes(path, new_store_image(kAtomStoreMagic, kFileId, kSlots, mac_key()));
  auto data = read_bytes(path);
  const crypto::Key32 k = mac_key();
  auto put = [&](std::uint32_t slot, std::uint8_t copy, const SlotRecord& r) {
    const Block b = encode_slot(r, SlotBinding{kAtomStoreMagic, slot}, k);
    std::memcpy(data.data() + slot_offset(slot, copy), b.data(), b.size());
  };
  const std::uint32_t live[] = {0, 4095, 4096, 8191, 8192, 8999};
  for (std::uint32_t s : live)
    for (std::uint8_t copy = 0; copy < 2; ++copy)
      put(s, copy, SlotRecord{SlotState::Live, 1000u + s, 3, wrapped_key(static_cast<std::uint8_t>(s))});
  put(6000, 0, SlotRecord{SlotState::Live, 6, 4, wrapped_key(6)});
  put(6000, 1, tombstone_record(5));
  write_bytes(path, data);

  std::vector<AtomSlotView> handed;
  auto s = AtomKeyStore::open(path, kFileId, mac_key(), false, &handed);
  ASSERT_TRUE(s) << error_text(s.error());
  ASSERT_EQ(handed.size(), kSlots);
  for (std::uint32_t slot : live) {
    EXPECT_EQ(handed[slot].state, SlotState::Live) << slot;
    EXPECT_EQ(handed[slot].atom_id, 1000u + slot);
    EXPECT_EQ(handed[slot].wrapped_key, wrapped_key(static_cast<std::uint8_t>(slot)));
  }
  EXPECT_EQ(handed[4097].state, SlotState::Free);
  auto [a, b] = copies(path, 6000);
  EXPECT_TRUE(is_tombstone_at(a, 5));
  EXPECT_TRUE(is_tombstone_at(b, 5));

  auto all = s->read_all_slots();
  ASSERT_TRUE(all) << error_text(all.error());
  auto fd = store_io::open_read_only(path);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    auto one = s->read_slot(fd->get(), slot);
    ASSERT_TRUE(one);
    const AtomSlotView& v = (*all)[slot];
    ASSERT_TRUE(v.state == one->state && v.atom_id == one->atom_id && v.generation == one->generation &&
                v.wrapped_key == one->wrapped_key && v.copy == one->copy)
        << "slot " << slot;
  }

  data = read_bytes(path);
  for (std::uint8_t copy = 0; copy < 2; ++copy) data[slot_offset(8500, copy) + 30] ^= 1;
  write_bytes(path, data);
  auto damaged = s->read_all_slots();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text_field(), "atom slot 8500: no valid copy");
  auto reopened = AtomKeyStore::open(path, kFileId, mac_key(), false);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text_field(), "atom slot 8500: no valid copy");
}

TEST(AtomKeyStore, GenerationLimitRetiresSlot) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  { open_atoms(path, true); }
  put_slot(path, 0, 0, tombstone_record(kMaxBindableGeneration - 1));
  put_slot(path, 0, 1, tombstone_record(kMaxBindableGeneration - 1));
  AtomKeyStore s = open_atoms(path);
  ASSERT_EQ(*s.reserve_slot(), 0u);
  ASSERT_EQ(*s.write_live(0, 1, wrapped_key(1)), kMaxBindableGeneration);
  ASSERT_TRUE(s.tombstone_slot(0, 1, kMaxBindableGeneration));
  EXPECT_EQ(*s.reserve_slot(), 1u);
  EXPECT_EQ(*open_atoms(path).reserve_slot(), 1u);
}

TEST(AtomKeyStore, ReleaseReservedNeverReusesOldGeneration) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  AtomKeyStore s = open_atoms(path, true);
  ASSERT_EQ(*s.reserve_slot(), 0u);
  ASSERT_TRUE(s.release_reserved(0, 42));  // the live write never landed
  auto [a, b] = copies(path, 0);
  EXPECT_TRUE(is_tombstone_at(a, 1));
  EXPECT_TRUE(is_tombstone_at(b, 1));
  ASSERT_EQ(*s.reserve_slot(), 0u);
  ASSERT_EQ(*s.write_live(0, 42, wrapped_key(2)), 2u);
  auto moved = s.release_reserved(0, 43);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text_field(), "reserved atom slot 0 changed owner from 43 to 42");
  ASSERT_TRUE(s.release_reserved(0, 42));
  EXPECT_TRUE(is_tombstone_at(copies(path, 0).first, 3));
}

// An erasure hit by a crash at any write or flush: the store reopens, the
// slot is either still live or erased (never a readable key beside a
// tombstone after the reopen), a reported success is durable, and retrying
// the erasure completes it.
TEST(AtomKeyStore, ErasureIsCrashSafeAtEveryWriteAndFlush) {
  for (store_io::Fault kind : kFaults) {
    TempDir dir;
    const std::string path = dir.file("a.quorvel-atomkeys");
    std::uint64_t gen = 0;
    for_each_fault(
        kind,
        [&] {
          std::filesystem::remove(path);
          AtomKeyStore s = open_atoms(path, true);
          ASSERT_EQ(*s.reserve_slot(), 0u);
          gen = *s.write_live(0, 77, wrapped_key(0x77));
        },
        [&] {
          AtomKeyStore s = open_atoms(path);
          return s.tombstone_slot(0, 77, gen);
        },
        [&](bool ok) {
          AtomKeyStore s = open_atoms(path);  // the crash: only the file remains
          auto [a, b] = copies(path, 0);
          const bool erased = (a && a->state == SlotState::Tombstone && a->generation == gen + 1) ||
                              (b && b->state == SlotState::Tombstone && b->generation == gen + 1);
          if (ok) {
            EXPECT_TRUE(erased);
          }
          if (erased) {
            EXPECT_TRUE(a && a->state == SlotState::Tombstone) << "live key left beside the tombstone";
            EXPECT_TRUE(b && b->state == SlotState::Tombstone) << "live key left beside the tombstone";
          }
          ASSERT_TRUE(s.tombstone_slot(0, 77, gen));
          auto [c, d] = copies(path, 0);
          EXPECT_TRUE(is_tombstone_at(c, gen + 1));
          EXPECT_TRUE(is_tombstone_at(d, gen + 1));
        });
  }
}

// Allocation and growth under the same faults: the store always reopens
// and a reported allocation reads back.
TEST(AtomKeyStore, AllocationAndGrowthAreCrashSafe) {
  for (store_io::Fault kind : kFaults) {
    TempDir dir;
    const std::string path = dir.file("a.quorvel-atomkeys");
    std::uint64_t gen = 0;
    std::uint32_t slot = 0;
    for_each_fault(
        kind,
        [&] {
          std::filesystem::remove(path);
          AtomKeyStore s = open_atoms(path, true);
          for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.reserve_slot());
        },
        [&]() -> core::DbStatus {
          AtomKeyStore s = open_atoms(path);
          // Slots 0..255 are all free again after the reopen; use them up.
          for (int i = 0; i < 256; ++i) (void)*s.reserve_slot();
          auto r = s.reserve_slot();
          if (!r) return core::fail(r.error());
          slot = *r;
          auto g = s.write_live(slot, 5, wrapped_key(5));
          if (!g) return core::fail(g.error());
          gen = *g;
          return {};
        },
        [&](bool ok) {
          AtomKeyStore s = open_atoms(path);
          EXPECT_TRUE(s.slot_count() == 256 || s.slot_count() == 512);
          EXPECT_EQ(std::filesystem::file_size(path), 1024u + 1024u * s.slot_count());
          if (ok) {
            auto fd = store_io::open_read_only(path);
            EXPECT_TRUE(*AtomKeyStore::check_live({5, slot, gen}, fd->get(), s.slot_count(), mac_key()));
          }
        });
  }
}

// A growth that failed half-way and is retried by the same process puts the
// new slots where the header says they are.
TEST(AtomKeyStore, RetriedGrowthAfterTornWrite) {
  TempDir dir;
  const std::string path = dir.file("a.quorvel-atomkeys");
  AtomKeyStore s = open_atoms(path, true);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.reserve_slot());
  store_io::set_fault_hook([](store_io::StoreOp) { return store_io::Fault::Torn; });
  EXPECT_FALSE(s.reserve_slot());
  store_io::set_fault_hook({});
  ASSERT_EQ(*s.reserve_slot(), 256u);
  ASSERT_EQ(*s.write_live(256, 3, wrapped_key(3)), 1u);
  AtomKeyStore again = open_atoms(path);
  EXPECT_EQ(again.slot_count(), 512u);
  auto fd = store_io::open_read_only(path);
  EXPECT_TRUE(*AtomKeyStore::check_live({3, 256, 1}, fd->get(), again.slot_count(), mac_key()));
}

TEST(RegionKeyStore, AllocatesGrowsAndReusesLowestTombstone) {
  TempDir dir;
  const std::string path = dir.file("r.quorvel-regions");
  RegionKeyStore s = open_regions(path, true);
  EXPECT_EQ(std::filesystem::file_size(path), 66560u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::uint32_t slot = *s.reserve_slot();
    ASSERT_EQ(slot, i);
    ASSERT_EQ(*s.write_live(slot, 100 + i, wrapped_key(static_cast<std::uint8_t>(i))), 1u);
  }
  EXPECT_EQ(*s.reserve_slot(), 64u);
  EXPECT_EQ(std::filesystem::file_size(path), 132096u);
  ASSERT_EQ(*s.write_live(64, 164, wrapped_key(1)), 1u);

  ASSERT_TRUE(s.tombstone_slot(5, 105, 1));
  ASSERT_TRUE(s.tombstone_slot(5, 105, 1));  // again: already erased
  auto late = s.tombstone_slot(5, 105, 2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text_field(), "region slot 5 is tombstoned at gen 2 before 3");
  auto other = s.tombstone_slot(6, 999, 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text_field(), "slot 6 holds region 106 not 999");
  EXPECT_EQ(*s.reserve_slot(), 5u);
  EXPECT_EQ(*s.write_live(5, 500, wrapped_key(9)), 3u);

  // Region slots are live in both copies too.
  auto [c0, c1] = copies(path, 5);
  EXPECT_TRUE(c0 && c1 && c0->state == SlotState::Live && c1->state == SlotState::Live && c1->generation == 3);

  auto live = s.live_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 65u);
  EXPECT_EQ((*live)[5].region_id, 500u);
  const std::uint32_t want[] = {5, 200};
  auto views = s.read_slots(want);
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0]->generation, 3u);
  EXPECT_EQ((*views)[1].error().text_field(), "slot 200 out of bounds");
}

TEST(RegionKeyStore, UnopenedReadsChangeNothingAndOpenScrubs) {
  TempDir dir;
  const std::string path = dir.file("r.quorvel-regions");
  { open_regions(path, true); }
  put_slot(path, 2, 0, tombstone_record(3));
  put_slot(path, 2, 1, SlotRecord{SlotState::Live, 9, 2, wrapped_key(9)});
  const auto before = read_bytes(path);
  const std::uint32_t want[] = {2, 64};
  auto views = RegionKeyStore::read_slots_unopened(path, kFileId, mac_key(), want);
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0]->state, SlotState::Tombstone);
  EXPECT_FALSE((*views)[1]);
  EXPECT_EQ(read_bytes(path), before);

  open_regions(path);
  EXPECT_TRUE(is_tombstone_at(copies(path, 2).second, 3));

  auto missing = RegionKeyStore::open(dir.file("none.quorvel-regions"), kFileId, mac_key(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind, core::IoErrorKind::NotFound);
}

TEST(RegionKeyStore, ForgetIsCrashSafeAtEveryWriteAndFlush) {
  for (store_io::Fault kind : kFaults) {
    TempDir dir;
    const std::string path = dir.file("r.quorvel-regions");
    for_each_fault(
        kind,
        [&] {
          std::filesystem::remove(path);
          RegionKeyStore s = open_regions(path, true);
          ASSERT_EQ(*s.write_live(*s.reserve_slot(), 3, wrapped_key(3)), 1u);
        },
        [&] { return open_regions(path).tombstone_slot(0, 3, 1); },
        [&](bool ok) {
          RegionKeyStore s = open_regions(path);
          auto [a, b] = copies(path, 0);
          const bool erased = is_tombstone_at(a, 2) || is_tombstone_at(b, 2);
          if (ok) {
            EXPECT_TRUE(erased);
          }
          if (erased) {
            EXPECT_TRUE(is_tombstone_at(a, 2) && is_tombstone_at(b, 2));
          }
          ASSERT_TRUE(s.tombstone_slot(0, 3, 1));
        });
  }
}

// Erasure against what the drive holds after a crash (unflushed writes
// lost, or the last one torn): at every write and flush, and after a reported
// success, both stores reopen with the key either intact or erased in both
// copies, and a reported erasure is always found erased.
// A slot copy as stores wrote them before copies carried their slot: the
// mac covers the first 60 bytes only, the rest is zero.
Block unbound_copy(const SlotRecord& r) {
  Block b = encode_slot(r, SlotBinding{}, mac_key());
  std::memset(b.data() + 60, 0, b.size() - 60);
  const crypto::Tag32 mac = crypto::hmac_sha256_short(mac_key().span(), std::span(b.data(), 60));
  std::memcpy(b.data() + 60, mac.data(), mac.size());
  return b;
}

void overwrite(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto data = read_bytes(path);
  std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  write_bytes(path, data);
}

// Both stores with live keys in slots 0..3 (owner 10 + slot, key filled with the slot).
void fill_four(const std::string& path) {
  if (binding(path, 0).magic == kAtomStoreMagic) {
    AtomKeyStore s = open_atoms(path, true);
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(*s.write_live(*s.reserve_slot(), 10 + i, wrapped_key(i)), 1u);
  } else {
    RegionKeyStore s = open_regions(path, true);
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(*s.write_live(*s.reserve_slot(), 10 + i, wrapped_key(i)), 1u);
  }
}

// Reads slot 2 through the unopened read path and opens the store: both
// must fail with `want`, or both succeed and hand out slot 2's own key.
void expect_slot_two(const std::string& path, const std::string& want) {
  const bool atoms = binding(path, 0).magic == kAtomStoreMagic;
  std::optional<std::string> read_error, open_error;
  crypto::WrappedKey key{};
  std::uint64_t owner = 0;
  if (atoms) {
    auto fd = store_io::open_read_only(path);
    auto v = AtomKeyStore::read_slot_from(fd->get(), 2, 4, mac_key());
    if (v) key = v->wrapped_key, owner = v->atom_id;
    else read_error = v.error().text_field();
    auto o = AtomKeyStore::open(path, kFileId, mac_key(), false);
    if (!o) open_error = o.error().text_field();
  } else {
    const std::uint32_t want_slots[] = {2};
    auto v = RegionKeyStore::read_slots_unopened(path, kFileId, mac_key(), want_slots);
    ASSERT_TRUE(v);
    if ((*v)[0]) key = (*v)[0]->wrapped_key, owner = (*v)[0]->region_id;
    else read_error = (*v)[0].error().text_field();
    auto o = RegionKeyStore::open(path, kFileId, mac_key(), false);
    if (!o) open_error = o.error().text_field();
  }
  if (want.empty()) {
    EXPECT_FALSE(read_error) << *read_error;
    EXPECT_FALSE(open_error) << *open_error;
    EXPECT_EQ(owner, 12u);
    EXPECT_EQ(key, wrapped_key(2));
  } else {
    EXPECT_EQ(read_error.value_or(""), want);
    EXPECT_EQ(open_error.value_or(""), want);
  }
}

TEST(KeyStores, RecordsCopiedToAnotherSlotOrStoreAreRefused) {
  TempDir dir;
  for (const char* name : {"a.quorvel-atomkeys", "r.quorvel-regions"}) {
    const std::string path = dir.file(name);
    const std::string other_store = dir.file(binding(path, 0).magic == kAtomStoreMagic ? "o.quorvel-regions"
                                                                                        : "o.quorvel-atomkeys");
    const std::string prefix = binding(path, 0).magic == kAtomStoreMagic ? "atom slot 2" : "slot 2";
    const std::string moved = prefix + " holds a record written for another slot";
    struct Splice {
      const char* what;
      std::function<void()> apply;
      std::string want;  // empty: slot 2 still reads its own key
    };
    const auto block_of = [](const std::string& p, std::uint32_t slot, std::uint8_t copy) {
      const auto data = read_bytes(p);
      return std::vector<std::uint8_t>(data.begin() + slot_offset(slot, copy),
                                       data.begin() + slot_offset(slot, copy) + kBlockSize);
    };
    const Splice cases[] = {
        {"newer copy of slot 1 over slot 2", [&] { overwrite(path, slot_offset(2, 1), block_of(path, 1, 1)); }, moved},
        {"older copy of slot 3 over slot 2", [&] { overwrite(path, slot_offset(2, 0), block_of(path, 3, 0)); }, moved},
        {"whole slot 0 over slot 2",
         [&] {
           overwrite(path, slot_offset(2, 0), block_of(path, 0, 0));
           overwrite(path, slot_offset(2, 1), block_of(path, 0, 1));
         },
         moved},
        {"the same slot of the other store", [&] { overwrite(path, slot_offset(2, 1), block_of(other_store, 2, 1)); },
         moved},
        {"binding zeroed in both copies",
         [&] {
           for (std::uint8_t c : {0, 1}) {
             auto b = block_of(path, 2, c);
             std::memset(b.data() + 92, 0, 8);
             overwrite(path, slot_offset(2, c), b);
           }
         },
         prefix + (binding(path, 0).magic == kAtomStoreMagic ? ": no valid copy" : " has no valid copy")},
        {"slot 2 copied onto itself", [&] { overwrite(path, slot_offset(2, 0), block_of(path, 2, 1)); }, ""},
        {"records written before the binding still read",
         [&] {
           overwrite(path, slot_offset(2, 0), unbound_copy(SlotRecord{SlotState::Live, 12, 5, wrapped_key(2)}));
           overwrite(path, slot_offset(2, 1), unbound_copy(SlotRecord{SlotState::Tombstone, 0, 4, {}}));
         },
         ""},
    };
    for (const Splice& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      std::filesystem::remove(path);
      std::filesystem::remove(other_store);
      fill_four(path);
      fill_four(other_store);
      c.apply();
      expect_slot_two(path, c.want);
    }
  }
}

// A growth writes its Free slots before the header that counts them, so a
// crash leaves a file at least as long as its header says, with nothing but
// Free records behind it. A shorter file, or a tail holding a key under an
// older header put back, is damage: the open refuses it and changes nothing.
TEST(KeyStores, OpenRefusesAFileShorterThanItsHeaderOrKeysBehindIt) {
  TempDir dir;
  for (const char* name : {"a.quorvel-atomkeys", "r.quorvel-regions"}) {
    const std::string path = dir.file(name);
    const bool atoms = binding(path, 0).magic == kAtomStoreMagic;
    const std::string word = atoms ? "atom slot" : "slot";
    const std::uint32_t initial = atoms ? kAtomStoreInitialSlots : kRegionStoreInitialSlots;
    const auto try_open = [&]() -> std::string {
      if (atoms) {
        auto s = AtomKeyStore::open(path, kFileId, mac_key(), false);
        return s ? fmt::format("{} slots", s->slot_count()) : s.error().text_field();
      }
      auto s = RegionKeyStore::open(path, kFileId, mac_key(), false);
      return s ? fmt::format("{} slots", s.value().slot_count()) : s.error().text_field();
    };
    // One growth, and a key in the first grown slot.
    std::filesystem::remove(path);
    const auto first_header = [&] {
      fill_four(path);
      const auto data = read_bytes(path);
      return std::vector<std::uint8_t>(data.begin(), data.begin() + 1024);
    }();
    if (atoms) {
      AtomKeyStore s = open_atoms(path);
      for (std::uint32_t i = 4; i < initial; ++i) ASSERT_TRUE(s.reserve_slot());
      ASSERT_EQ(*s.reserve_slot(), initial);
      ASSERT_TRUE(s.write_live(initial, 99, wrapped_key(9)));
    } else {
      RegionKeyStore s = open_regions(path);
      for (std::uint32_t i = 4; i < initial; ++i) ASSERT_TRUE(s.write_live(*s.reserve_slot(), 10 + i, wrapped_key(1)));
      ASSERT_EQ(*s.reserve_slot(), initial);
      ASSERT_TRUE(s.write_live(initial, 99, wrapped_key(9)));
    }
    const auto grown = read_bytes(path);
    struct Case {
      const char* what;
      std::function<void(std::vector<std::uint8_t>&)> damage;
      std::string want;
    };
    const Case cases[] = {
        {"cut to the header", [](auto& b) { b.resize(1024); }, word + " 0 out of bounds"},
        {"cut inside a slot", [](auto& b) { b.resize(slot_offset(3, 1) + 10); }, word + " 3 out of bounds"},
        {"cut at the last slot's second copy", [](auto& b) { b.resize(b.size() - kBlockSize); },
         fmt::format("{} {} out of bounds", word, 2 * initial - 1)},
        {"the header from before the growth",
         [&](auto& b) { std::copy(first_header.begin(), first_header.end(), b.begin()); },
         fmt::format("{} {} beyond the header's {} slots is not free", word, initial, initial)},
        {"the header from before the growth, the grown slots all Free",
         [&](auto& b) {
           std::copy(first_header.begin(), first_header.end(), b.begin());
           const auto free = free_slots_image(binding(path, 0).magic, initial, initial, mac_key());
           std::copy(free.begin(), free.end(), b.begin() + static_cast<std::ptrdiff_t>(slot_offset(initial, 0)));
         },
         fmt::format("{} slots", initial)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      auto damaged = grown;
      c.damage(damaged);
      write_bytes(path, damaged);
      EXPECT_EQ(try_open(), c.want);
      if (c.want.ends_with("slots")) continue;  // a crash's tail, dropped
      EXPECT_EQ(read_bytes(path), damaged);
    }
    write_bytes(path, grown);
    EXPECT_EQ(try_open(), fmt::format("{} slots", 2 * initial));
  }
}

TEST(KeyStores, ErasureSurvivesCrashImages) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // creates a store with one live key in slot 0, generation 1
    std::function<core::DbStatus(const std::string&)> erase;
    std::function<void(const std::string&)> reopen;
  };
  const Case cases[] = {
      {"a.quorvel-atomkeys",
       [](const std::string& p) {
         AtomKeyStore s = open_atoms(p, true);
         ASSERT_EQ(*s.reserve_slot(), 0u);
         ASSERT_EQ(*s.write_live(0, 77, wrapped_key(0x77)), 1u);
       },
       [](const std::string& p) { return open_atoms(p).tombstone_slot(0, 77, 1); },
       [](const std::string& p) { (void)open_atoms(p); }},
      {"r.quorvel-regions",
       [](const std::string& p) {
         RegionKeyStore s = open_regions(p, true);
         ASSERT_EQ(*s.write_live(*s.reserve_slot(), 3, wrapped_key(3)), 1u);
       },
       [](const std::string& p) { return open_regions(p).tombstone_slot(0, 3, 1); },
       [](const std::string& p) { (void)open_regions(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    testing::for_each_crash(
        dir.path(), [&] { c.make(path); }, [&] { return c.erase(path).has_value(); },
        [&](bool ok) {
          c.reopen(path);
          auto [a, b] = copies(path, 0);
          const bool erased = is_tombstone_at(a, 2) || is_tombstone_at(b, 2);
          if (ok) { EXPECT_TRUE(erased) << "a reported erasure was lost"; }
          if (erased) { EXPECT_TRUE(is_tombstone_at(a, 2) && is_tombstone_at(b, 2)); }
          if (!erased) { EXPECT_TRUE(a && a->state == SlotState::Live && b && b->state == SlotState::Live); }
        });
  }
}

}  // namespace
}  // namespace quorvel::database
