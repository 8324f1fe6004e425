// Catalog loading: a database of 1,000 tables and 2,000 indexes loaded into
// a fresh schema cache from one snapshot, and the per-statement currency test.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "database/database.h"
#include "io/page_io.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/schema_cache.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace {

using namespace quorvel;
using namespace quorvel::sql;

// id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', qty INTEGER CHECK
// (qty >= 0), note TEXT, at TIMESTAMP; a unique index on name and one on
// (qty, note).
TableSchema bench_table(int i) {
  TableSchema::Parts p;
  p.name = "table_" + std::to_string(i);
  // Sets only name, type and position; whatever a column needs beyond that is filled in afterwards
  // by its index in p.columns.
  auto col = [](std::string name, ValueKind kind, std::uint16_t pos) {
    ColumnSpec c;
    c.name = std::move(name);
    c.data_type = DataType(kind);
    c.position = pos;
    return c;
  };
  // The positions run from 0 in the same order as the vector. The primary key and the index parts
  // below refer to columns by these numbers.
  p.columns = {col("id", ValueKind::Integer, 0), col("name", ValueKind::Text, 1), col("qty", ValueKind::Integer, 2),
               col("note", ValueKind::Text, 3), col("at", ValueKind::Timestamp, 4)};
  p.columns[0].nullable = false;
  p.columns[1].nullable = false;
  p.columns[1].default_sql = "'x'";
  p.columns[2].check_sql = "qty >= 0";
  p.primary_key = {0};
  IndexDef by_name;
  // The table number is part of the index name, so no two of the indexes share one.
  by_name.name = "by_name_" + std::to_string(i);
  by_name.unique = true;
  by_name.key_parts = {IndexKeyPart::column_part(1)};
  IndexDef by_qty;
  by_qty.name = "by_qty_" + std::to_string(i);
  // Part order matters in a composite index: qty (2) leads and note (3) follows.
  by_qty.key_parts = {IndexKeyPart::column_part(2), IndexKeyPart::column_part(3)};
  p.indexes = {by_name, by_qty};
  return *TableSchema::create(std::move(p));
}

struct CatalogDb {
  std::shared_ptr<txn::TxnManager> manager;
  std::shared_ptr<database::AnnCache> ann = std::make_shared<database::AnnCache>();

  CatalogDb() {
    static constexpr std::array<std::uint8_t, 32> enc = {1, 2, 3};
    static constexpr std::array<std::uint8_t, 32> mac = {4, 5, 6};
    static constexpr std::array<std::uint8_t, 32> check = {7};
    manager = *txn::TxnManager::create(std::make_unique<io::MemoryIo>(), enc, mac, 3, 42, check, 4096,
                                       txn::SyncMode::Off);
    // All 1,000 schemas go into one write transaction, so a single commit makes the whole catalog
    // visible to readers.
    auto w = std::move(*manager->begin_write());
    for (int i = 0; i < 1000; ++i) (void)persist_table_schema(*w, bench_table(i));
    (void)txn::WriteTxn::commit(std::move(w));
  }
};

// Built on the first call and then shared by both benchmarks, which only read from it. Each calls
// it before its timed loop, so the fill is never measured.
CatalogDb& db() {
  static CatalogDb d;
  return d;
}

void BM_LoadCatalog1000Tables(benchmark::State& state) {
  CatalogDb& d = db();
  for (auto _ : state) {
    txn::ReadTxn r = d.manager->begin_read();
    // A new snapshot and a new cache in each iteration make every load a full one. The generation
    // passed must come from the same snapshot that is read.
    auto cache = load_catalog(d.ann, r, r.generation());
    if (!cache || cache->tables.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_LoadCatalog1000Tables)->Unit(benchmark::kMillisecond);

void BM_EnsureCurrentFastPath(benchmark::State& state) {
  CatalogDb& d = db();
  SchemaCache cache;
  const CatalogDatabase handle{d.manager, d.ann};
  txn::ReadTxn r = d.manager->begin_read();
  // The first call does the loading, outside the timed loop. Later calls pass the same snapshot,
  // so the loop measures only the finding that the cache is already current.
  if (!cache.ensure_current(handle, r)) state.SkipWithError("load failed");
  for (auto _ : state) {
    auto s = cache.ensure_current(handle, r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EnsureCurrentFastPath);

}  // namespace
