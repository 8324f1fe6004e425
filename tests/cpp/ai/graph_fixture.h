#pragma once
// A memory engine over a fresh database with a plaintext and an encrypted
// region, belief graphs over them, and raw looks at what the graph stored.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/belief_graph.h"
#include "ai/json_fields.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"
#include "mem/mem_fixture.h"
#include "mem/recall/fetch.h"
#include "sql/json/json.h"

namespace quorvel::ai::testing {

inline sql::JsonValue json(std::string_view text) { return *sql::parse_json_text(text); }
inline std::string text(const sql::JsonValue& v) { return sql::render_json_text(v); }

inline Goal make_goal(std::string prompt) { return Goal{std::move(prompt), {}, {}, std::nullopt}; }
inline Task make_task(std::string description, TaskStatus status = TaskStatus::Pending) {
  return Task{std::move(description), status, 0, std::nullopt};
}

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

class GraphDb : public mem::testing::MemDb {
 protected:
  void SetUp() override {
    MemDb::SetUp();
    engine_ = open_engine();
    ASSERT_TRUE(engine_->create_region("plain", mem::testing::mock()));
    ASSERT_TRUE(engine_->create_encrypted_region("sealed", mem::testing::mock()));
  }
  void TearDown() override {
    engine_.reset();
    MemDb::TearDown();
  }

  BeliefGraph graph(std::string region) const { return BeliefGraph(engine_, std::move(region)); }
  std::string atom_table(std::string_view region) { return engine_->attached_region(region).value().atom_table; }

  // The live atom, or a blank hit with id 0.
  mem::AtomHit fetch(std::string_view region, AtomId id) {
    auto h = mem::fetch_one(*engine_, region, id);
    EXPECT_TRUE(h) << error_text(h);
    return h && *h ? **h : mem::AtomHit{};
  }
  // Stored rows of a kind, live or not.
  long stored(std::string_view region, std::string_view kind) {
    auto r = conn().query(fmt::format("SELECT COUNT(*) FROM {} WHERE kind = '{}'", atom_table(region), kind));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? static_cast<long>(r->rows.row(0)[0].as_integer()) : -1;
  }
  long edge_rows() {
    auto r = conn().query("SELECT COUNT(*) FROM memory_edges");
    return r ? static_cast<long>(r->rows.row(0)[0].as_integer()) : -1;
  }
  // Makes an atom no longer live.
  void expire(std::string_view region, AtomId id) {
    ok(fmt::format("UPDATE {} SET expires_at = created_at WHERE id = {}", atom_table(region), id));
  }

  mem::MemoryEnginePtr engine_;
};

// Both kinds of region.
class EachRegion : public GraphDb, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string region() const { return GetParam(); }
};

}  // namespace quorvel::ai::testing
