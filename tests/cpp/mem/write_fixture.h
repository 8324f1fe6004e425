#pragma once
// Regions to write into and ways to look at what the writes left: atom rows,
// key slots and edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mem/core/registry.h"
#include "sql/json/json.h"
#include "mem/write/remember.h"
#include "mem_fixture.h"

namespace quorvel::mem::testing {

inline NewAtom atom(std::string text, std::string kind = "note") {
  NewAtom a;
  a.kind = std::move(kind);
  a.text = std::move(text);
  return a;
}

// Answers with a fixed number of vectors (the i-th all i + 1), whatever it
// is asked, and records what it was asked.
class CountingEmbedder final : public Embedder {
 public:
  explicit CountingEmbedder(std::size_t answers) : answers_(answers) {}
  std::uint64_t dim() const override { return 8; }
  RegionMetric metric() const override { return RegionMetric::Cosine; }
  std::string model_id() const override { return "counting"; }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken*) const override {
    std::lock_guard lock(mutex);
    ++calls;
    for (std::string_view t : texts) asked.emplace_back(t);
    std::vector<Embedding> out;
    const std::size_t n = answers_ == kAsMany ? texts.size() : answers_;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Embedding(8, static_cast<float>(i + 1)));
    return out;
  }
  static constexpr std::size_t kAsMany = ~std::size_t{0};
  mutable std::mutex mutex;
  mutable int calls = 0;
  mutable std::vector<std::string> asked;

 private:
  std::size_t answers_;
};

inline sql::JsonValue json(std::string_view text) { return *sql::parse_json_text(text); }

class WriteDb : public MemDb {
 protected:
  void SetUp() override {
    MemDb::SetUp();
    engine_ = open_engine();
    ASSERT_TRUE(engine_->create_region("plain", mock()));
    ASSERT_TRUE(engine_->create_encrypted_region("sealed", mock()));
  }
  void TearDown() override {
    engine_.reset();
    MemDb::TearDown();
  }
  RegionHandle handle(std::string_view region) { return engine_->attached_region(region).value(); }
  std::int64_t remember_ok(std::string_view region, NewAtom a, std::vector<std::int64_t> sources = {}) {
    auto id = remember(*engine_, region, a, sources, nullptr);
    EXPECT_TRUE(id) << error_text(id);
    return id.value_or(-1);
  }

  // Every slot of the atom key store (none when there is no store).
  std::vector<database::AtomSlotView> store_slots() {
    std::vector<database::AtomSlotView> out;
    for (std::uint32_t s = 0;; ++s) {
      auto r = core_->read_atom_slots(std::span(&s, 1));
      if (!r || !(*r)[0]) break;
      out.push_back(*(*r)[0]);
    }
    return out;
  }
  // Live slots no sealed row names (key_slot and key_gen) for its atom.
  int orphan_live_slots() {
    int orphans = 0;
    const auto slots = store_slots();
    for (std::uint32_t s = 0; s < slots.size(); ++s) {
      if (slots[s].state != database::SlotState::Live) continue;
      const std::string found = rows(fmt::format(
          "SELECT id FROM memory_atoms_d8_cosine_enc WHERE id = {} AND key_slot = {} AND key_gen = {}",
          slots[s].atom_id, s, slots[s].generation));
      if (found.empty()) ++orphans;
    }
    return orphans;
  }
  // The text of an atom read back: the plaintext column, or the sealed blob
  // opened with its live key.
  std::string text_of(std::string_view region, std::int64_t id) {
    const RegionHandle h = handle(region);
    if (!h.encrypted()) {
      auto r = conn().query(fmt::format("SELECT text_content FROM {} WHERE id = {}", h.atom_table, id));
      if (!r || r->rows.size() != 1) return "<missing>";
      return std::string(r->rows.row(0)[0].as_text());
    }
    auto r = conn().query(fmt::format("SELECT sealed, key_slot, key_gen FROM {} WHERE id = {}", h.atom_table, id));
    if (!r || r->rows.size() != 1) return "<missing>";
    const auto row = r->rows.row(0);
    const std::uint32_t slot = static_cast<std::uint32_t>(row[1].as_integer());
    auto rec = core_->load_atom_keys(std::span(&slot, 1));
    if (!rec || (*rec)[0].state != database::SlotState::Live) return "<no key>";
    auto opened = open_sealed_atom(*h.atom_wrap_key, (*rec)[0].wrapped_key, static_cast<std::uint64_t>(id),
                                   row[0].as_bytes());
    if (!opened) return "<" + opened.error().text() + ">";
    return std::string(as_string_view(opened->text));
  }
  std::string edges() { return rows("SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY src_id, dst_id, kind"); }

  MemoryEnginePtr engine_;
};

}  // namespace quorvel::mem::testing
