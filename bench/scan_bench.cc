// Table scans on an encrypted database file with a warm page cache, beside
// SQLite on the same rows in the same run: rows/s and plaintext bytes/s (key
// and record bytes as stored, before encryption) of the full scan, of the
// same rows through `SELECT a, b, c FROM t` on a connection, and of the top 10
// rows by one column. Every run is one core except
// BM_QuorvelTop10Fused/1, which shares the leaves out over the pool and also
// reports its rate divided by the pool's threads (per_core_bytes/s).
// Rows: QUORVEL_SCAN_ROWS (default 10,000,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "database/builder.h"
#include "database/database.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/exec/scan/topk_scan.h"
#include "sql/engine/engine.h"
#include "sql/parser/parse.h"
#include "sql/session/connection.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace {

using namespace quorvel;
using namespace quorvel::sql;

std::size_t row_count() {
  const char* env = std::getenv("QUORVEL_SCAN_ROWS");
  return env ? std::strtoull(env, nullptr, 10) : 10'000'000;
}

// t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT) with the same rows in both engines.
// The Quorvel table is declared through SQL (so statements see it) and its
// rows are written to its tree directly.
struct Data {
  std::string dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<Connection> conn;
  std::optional<TableSchema> table;
  sqlite3* lite = nullptr;
  std::uint64_t plaintext_bytes = 0;
  std::size_t rows = 0;

  Data() {
    rows = row_count();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-scan-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    make_table();
    load_quorvel();
    load_sqlite();
  }
  ~Data() {
    sqlite3_close(lite);
    conn.reset();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static std::int64_t b_of(std::size_t i) { return static_cast<std::int64_t>((i * 2654435761u) % 1'000'003); }
  static std::string c_of(std::size_t i) { return "name" + std::to_string(i % 100000); }

  void make_table() {
    TableSchema::Parts p;
    p.name = "t";
    const char* names[] = {"a", "b", "c"};
    const ValueKind kinds[] = {ValueKind::Integer, ValueKind::Integer, ValueKind::Text};
    for (std::uint16_t i = 0; i < 3; ++i) {
      ColumnSpec c;
      c.name = names[i];
      c.data_type = kinds[i];
      c.position = i;
      p.columns.push_back(c);
    }
    p.primary_key = {0};
    table.emplace(std::move(*TableSchema::create(std::move(p))));
  }

  void load_quorvel() {
    database::DatabaseBuilder b(dir + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.cache_size = rows / 100 + 4096;  // pages: the whole table stays cached
    b.passphrase("scan bench");
    core = *std::move(b).create();
    register_sql_engine();
    conn = *Connection::open(core);
    (void)conn->execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, c TEXT)");
    auto w = core->begin_write();
    ByteBuffer key, value;
    for (std::size_t i = 0; i < rows; ++i) {
      key.clear();
      value.clear();
      encode_key_value(Value::integer(static_cast<std::int64_t>(i)), key);
      const Value physical[] = {Value::integer(b_of(i)), Value::text(c_of(i))};
      (void)encode_row(physical, value);
      plaintext_bytes += key.size() + value.size();
      (void)(*w)->insert("t", key, value, false);
      if ((i + 1) % 500'000 == 0) {
        (void)txn::WriteTxn::commit(std::move(*w));
        w = core->begin_write();
      }
    }
    (void)txn::WriteTxn::commit(std::move(*w));
  }

  void load_sqlite() {
    sqlite3_open((dir + "/bench.sqlite").c_str(), &lite);
    sqlite3_exec(lite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000;", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(lite, "CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, c TEXT); BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string c = c_of(i);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ins, 2, b_of(i));
      sqlite3_bind_text(ins, 3, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(lite, "COMMIT;", nullptr, nullptr, nullptr);
  }
};

Data& data() {
  static Data d;
  return d;
}

// Rows and plaintext bytes of `iterations` whole-table passes.
void set_scan_rates(benchmark::State& state, const Data& d) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.plaintext_bytes));
}

SelectStmt parse_select(const char* sql) {
  auto st = parse_statement(sql, false);
  return *std::get<Box<SelectStmt>>(st->get_if<Statement::Select>()->query->body.node);
}

void BM_QuorvelFullScan(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    txn::ReadTxn snap = d.core->begin_read();
    auto r = scan_table(snap, *d.table, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}, nullptr, {});
    if (!r || r->rows.size() != d.rows) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  set_scan_rates(state, d);
}

void BM_SqliteFullScan(benchmark::State& state) {
  Data& d = data();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.lite, "SELECT a, b, c FROM t", -1, &st, nullptr);
  for (auto _ : state) {
    std::size_t n = 0;
    std::int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1) + sqlite3_column_bytes(st, 2);
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      ++n;
    }
    sqlite3_reset(st);
    if (n != d.rows) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  set_scan_rates(state, d);
}

// The statement a user runs for the same rows, on one core, with the result
// read value by value as a caller would.
void BM_QuorvelSelectAll(benchmark::State& state) {
  Data& d = data();
  tbb::task_arena one_core(1);
  for (auto _ : state) {
    std::size_t n = 0;
    std::int64_t sum = 0;
    one_core.execute([&] {
      auto r = d.conn->execute("SELECT a, b, c FROM t");
      if (!r || !r->is_rows()) return;
      const QueryResult& q = r->query();
      n = q.rows.size();
      for (std::size_t i = 0; i < n; ++i) {
        sum += q.rows[i][0].as_integer() + q.rows[i][1].as_integer() + static_cast<std::int64_t>(q.rows[i][2].as_text().size());
      }
    });
    if (n != d.rows) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(sum);
  }
  set_scan_rates(state, d);
}

void BM_QuorvelTop10(benchmark::State& state) {
  Data& d = data();
  const SelectStmt stmt = parse_select("SELECT a, b FROM t ORDER BY b DESC LIMIT 10");
  for (auto _ : state) {
    txn::ReadTxn snap = d.core->begin_read();
    auto scanned = collect_single_table_rows(ReadSource{&snap, nullptr, nullptr}, *d.table, stmt, std::nullopt, {});
    if (!scanned) {
      state.SkipWithError("scan failed");
      break;
    }
    PipelineContext pc{d.table->columns(), &stmt, d.table->columns().size(), RowEvalEnv{}, scanned->where_applied};
    auto out = run_select_pipeline(pc, std::move(scanned->rows));
    if (!out || out->rows.size() != std::min<std::size_t>(10, d.rows)) state.SkipWithError("top-k failed");
    benchmark::DoNotOptimize(out);
  }
  set_scan_rates(state, d);
}

// The fused top-k scan the SELECT dispatcher runs for this shape: rows are
// kept in a bounded candidate set during the walk instead of being collected
// and sorted. Arg 0: one core; arg 1: leaves shared out over the pool.
void BM_QuorvelTop10Fused(benchmark::State& state) {
  Data& d = data();
  const SelectStmt stmt = parse_select("SELECT a, b FROM t ORDER BY b DESC LIMIT 10");
  const bool parallel = state.range(0) != 0;
  for (auto _ : state) {
    txn::ReadTxn snap = d.core->begin_read();
    auto out = try_topk_scan(stmt, snap, *d.table, {}, parallel);
    if (!out || !*out || (*out)->rows.size() != std::min<std::size_t>(10, d.rows)) {
      state.SkipWithError("fused top-k failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  set_scan_rates(state, d);
  if (parallel) {
    const int threads = tbb::this_task_arena::max_concurrency();
    state.counters["threads"] = threads;
    state.counters["per_core_bytes"] =
        benchmark::Counter(static_cast<double>(state.iterations() * d.plaintext_bytes) / threads,
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  }
}

void BM_SqliteTop10(benchmark::State& state) {
  Data& d = data();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.lite, "SELECT a, b FROM t ORDER BY b DESC LIMIT 10", -1, &st, nullptr);
  for (auto _ : state) {
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    if (n != std::min<std::size_t>(10, d.rows)) state.SkipWithError("top-k failed");
  }
  sqlite3_finalize(st);
  set_scan_rates(state, d);
}

BENCHMARK(BM_QuorvelFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelSelectAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelTop10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelTop10Fused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
