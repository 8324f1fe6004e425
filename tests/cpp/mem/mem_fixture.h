#pragma once
// Engines over a fresh database file and a SQL connection for looking at
// the memory tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/core/statement.h"
#include "seal_fixture.h"

namespace quorvel::mem::testing {

// An embedder of any shape and model id; vectors are never asked for here.
class FixedEmbedder final : public Embedder {
 public:
  FixedEmbedder(std::uint64_t dim, RegionMetric metric, std::string model)
      : dim_(dim), metric_(metric), model_(std::move(model)) {}
  std::uint64_t dim() const override { return dim_; }
  RegionMetric metric() const override { return metric_; }
  std::string model_id() const override { return model_; }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken*) const override {
    return std::vector<Embedding>(texts.size(), Embedding(dim_, 0.0f));
  }

 private:
  std::uint64_t dim_;
  RegionMetric metric_;
  std::string model_;
};

inline EmbedderPtr mock(std::uint64_t dim = 8, RegionMetric metric = RegionMetric::Cosine) {
  return std::make_shared<MockEmbedder>(dim, metric);
}
inline EmbedderPtr model(std::string id, std::uint64_t dim = 8, RegionMetric metric = RegionMetric::Cosine) {
  return std::make_shared<FixedEmbedder>(dim, metric, std::move(id));
}

// A database with or without region keys and engines opened over it.
class MemDb : public FileDatabase {
 protected:
  explicit MemDb(bool region_keys = true) : region_keys_(region_keys) {}
  void SetUp() override { open(region_keys_); }
  void TearDown() override {
    mem::testing::fail_memory_statement_at(-1);
    FileDatabase::TearDown();
  }

  MemoryEnginePtr open_engine() {
    auto e = MemoryEngine::open(core_);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? *e : nullptr;
  }
  // One row per line, values in their debug form separated by spaces.
  std::string rows(std::string_view sql) {
    auto r = conn().query(sql);
    if (!r) return "error: " + r.error().text();
    std::string s;
    for (const auto row : r->rows) {
      std::vector<std::string> parts;
      for (const sql::Value& v : row) parts.push_back(v.debug());
      s += fmt::format("{}\n", fmt::join(parts, " "));
    }
    return s;
  }
  std::int64_t meta(std::string_view key) {
    auto r = conn().query(fmt::format("SELECT value FROM memory_meta WHERE key = '{}'", key));
    EXPECT_TRUE(r && r->rows.size() == 1);
    return r && r->rows.size() == 1 ? r->rows.row(0)[0].as_integer() : -1;
  }

  bool region_keys_;
};

class MemDbNoRegionKeys : public MemDb {
 protected:
  MemDbNoRegionKeys() : MemDb(false) {}
};

}  // namespace quorvel::mem::testing
