#pragma once
// Reopening a memory database the way a new process would, and the checks
// of what the repairs at open establish: every sealed row has its live key,
// every live key is named by a row (or by its region's persisted segment),
// no idempotency row outlives its atom, no similarity link its policy, and a
// second open changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "database/db_fixture.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {

class RepairDb : public WriteDb {
 protected:
  // A real reopen: the database handle too, so the key stores are read again.
  void reopen() {
    close_all();
    core_ = database::testing::open_db(dir_.file("mem.qv"), "correct horse", true);
    ASSERT_NE(core_, nullptr);
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
    attach_regions();
  }
  void close_all() {
    engine_.reset();
    conn_.reset();
    core_.reset();
  }
  // The fixture's two regions; a region re-embedded to another model is
  // attached by what its row records.
  virtual void attach_regions() {
    ASSERT_TRUE(engine_->create_region("plain", mock()));
    ASSERT_TRUE(engine_->create_encrypted_region("sealed", mock()));
  }
  std::vector<std::string> atom_tables(bool sealed_only) {
    std::vector<std::string> out;
    for (const std::string& t : conn().tables())
      if (t.starts_with("memory_atoms_") && (!sealed_only || t.ends_with("_enc"))) out.push_back(t);
    return out;
  }
  // Every memory table and every key slot, for comparing two opens.
  std::string dump() {
    std::string s;
    for (const char* t : {"memory_meta", "memory_regions", "memory_edges", "memory_similarity_policies",
                          "memory_similarity_edges", "memory_idempotency"})
      s += rows(fmt::format("SELECT * FROM {}", t));
    for (const std::string& t : atom_tables(false))
      s += t + "\n" + rows(fmt::format("SELECT id, region_id, kind FROM {} ORDER BY id", t));
    for (const auto& v : store_slots())
      s += fmt::format("slot {} {} {}\n", static_cast<int>(v.state), v.atom_id, v.generation);
    for (std::uint32_t slot = 0;; ++slot) {
      auto r = core_->read_region_slot(slot);
      if (!r) break;
      s += fmt::format("rslot {} {} {}\n", static_cast<int>(r->state), r->region_id, r->generation);
    }
    if (auto named = core_->named_table_names())
      for (const auto& n : *named)
        if (n.starts_with("__annseg")) s += n + "\n";
    return s;
  }
  // Live key slots named neither by a sealed row (id, slot, generation) nor
  // by a persisted segment's rows in memory_meta.
  int orphan_keys() {
    using Ref = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;  // owner, slot, generation
    std::set<Ref> named;
    for (const std::string& t : atom_tables(true)) {
      auto r = conn().query(fmt::format("SELECT id, key_slot, key_gen FROM {}", t));
      EXPECT_TRUE(r);
      if (!r) return -1;
      for (const auto row : r->rows)
        named.emplace(row[0].as_integer(), static_cast<std::uint32_t>(row[1].as_integer()), row[2].as_integer());
    }
    // "annseg_{slot|gen|id}:{region}" -> value, gathered per region.
    auto meta = conn().query("SELECT key, value FROM memory_meta WHERE key LIKE 'annseg_%'");
    EXPECT_TRUE(meta);
    std::map<std::string, std::map<std::string, std::int64_t>> segments;
    if (meta)
      for (const auto row : meta->rows) {
        const std::string key(row[0].as_text());
        const std::size_t colon = key.find(':');
        segments[key.substr(colon + 1)][key.substr(7, colon - 7)] = row[1].as_integer();
      }
    for (auto& [region, f] : segments)
      if (f.size() == 3) named.emplace(f["id"], static_cast<std::uint32_t>(f["slot"]), f["gen"]);
    int orphans = 0;
    const auto slots = store_slots();
    for (std::uint32_t s = 0; s < slots.size(); ++s)
      if (slots[s].state == database::SlotState::Live && !named.contains(Ref{slots[s].atom_id, s, slots[s].generation}))
        ++orphans;
    return orphans;
  }
  // The four invariants the repairs establish.
  void expect_consistent() {
    EXPECT_EQ(orphan_keys(), 0);
    const auto slots = store_slots();
    std::string any_atom;
    for (const std::string& t : atom_tables(false))
      any_atom += fmt::format(" AND atom_id NOT IN (SELECT id FROM {})", t);
    for (const std::string& t : atom_tables(true)) {
      auto sealed = conn().query(fmt::format("SELECT id, key_slot, key_gen FROM {}", t));
      ASSERT_TRUE(sealed);
      for (const auto row : sealed->rows) {
        const auto slot = static_cast<std::size_t>(row[1].as_integer());
        ASSERT_LT(slot, slots.size());
        EXPECT_EQ(slots[slot].state, database::SlotState::Live) << "row " << row[0].as_integer();
        EXPECT_EQ(slots[slot].atom_id, static_cast<std::uint64_t>(row[0].as_integer()));
        EXPECT_EQ(slots[slot].generation, static_cast<std::uint64_t>(row[2].as_integer()));
      }
    }
    EXPECT_EQ(rows("SELECT atom_id FROM memory_idempotency WHERE true" + any_atom), "");
    EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM "
                   "memory_similarity_policies)"),
              "");
  }
  void expect_second_open_changes_nothing() {
    const std::string before = dump();
    engine_.reset();
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
    attach_regions();
    EXPECT_EQ(dump(), before);
  }
};

}  // namespace quorvel::mem::testing
