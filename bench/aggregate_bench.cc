// Whole-table aggregates through a SQL connection on an encrypted database
// with a warm page cache, beside SQLite (C API) on the same rows in the same
// run: COUNT(*), SUM and AVG of a REAL column, GROUP BY an INTEGER column
// with 1,000 distinct values, the top 10 rows by that column, and a full scan
// returning every row (SELECT id, k, x, s). The
// "OneThread" runs fold on the calling thread only; "General" runs add a
// WHERE TRUE that keeps the query on the general row pipeline, for comparison. DuckDB runs
// the COUNT, SUM/AVG and GROUP BY queries on the same rows through its Python
// package in a child process (see duckdb_child.h; threads default to the
// machine's cores, like the parallel runs here); the ratios print last.
// Rows: QUORVEL_AGG_ROWS (default 10,000,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <filesystem>
#include <memory>
#include <string>

#include "duckdb_child.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "txn/write_txn.h"

namespace {

using namespace quorvel;
using namespace quorvel::sql;

// Without the variable it gives 10,000,000; text that does not start with a number parses to 0,
// which means empty tables.
std::size_t row_count() {
  const char* env = std::getenv("QUORVEL_AGG_ROWS");
  return env ? std::strtoull(env, nullptr, 10) : 10'000'000;
}

// t(id INTEGER PRIMARY KEY, k INTEGER, x REAL, s TEXT), the same rows in both engines.
struct Data {
  // A fresh temporary directory holds both database files; the destructor removes it with
  // everything in it.
  std::string dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<Connection> conn;
  sqlite3* lite = nullptr;
  std::size_t rows = 0;

  // The order matters: both loaders open their file under dir and loop up to rows, and
  // load_quorvel also sizes its cache from rows.
  Data() {
    register_sql_engine();
    rows = row_count();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-agg-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the writable buffer of
    // tmpl.
    dir = ::mkdtemp(tmpl.data());
    load_quorvel();
    load_sqlite();
  }
  ~Data() {
    // Both engines let go of their files before the directory is deleted, the connection ahead of
    // the core it was opened on. The error_code form of remove_all reports a failure without
    // throwing out of the destructor.
    sqlite3_close(lite);
    conn.reset();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // It lives in the one shared Data, so it keeps rising across benchmarks and each insert gets a
  // primary key not used before.
  std::int64_t ticks = 0;  // rows of the side table committed between runs

  // The multiplier ends in 761, which shares no factor with 1000, so any 1,000 rows in a row take
  // each k from 0 to 999 once: i = 1, 2, 3 give 761, 522, 283. groups() relies on this.
  static std::int64_t k_of(std::size_t i) { return static_cast<std::int64_t>((i * 2654435761u) % 1000); }
  // Multiples of 0.25 up to 2501.5 (i = 10006) are exact in binary, and so are their sums at these
  // sizes, so the order in which threads add them does not change SUM.
  static double x_of(std::size_t i) { return static_cast<double>(i % 10007) * 0.25; }
  static std::string s_of(std::size_t i) { return "name" + std::to_string(i % 100000); }

  void load_quorvel() {
    database::DatabaseBuilder b(dir + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    // For 10,000,000 rows this is 125,000 + 4,096 = 129,096 pages.
    b.cache_size = rows / 80 + 4096;  // pages: the whole table stays cached
    b.passphrase("aggregate bench");
    core = *std::move(b).create();
    conn = std::move(*Connection::open(core));
    (void)conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, x REAL, s TEXT)");
    (void)conn->execute("CREATE TABLE tick (id INTEGER PRIMARY KEY)");
    // Rows go straight into the table's tree: the load is not what is measured.
    auto w = core->begin_write();
    ByteBuffer key, value;
    for (std::size_t i = 0; i < rows; ++i) {
      key.clear();
      value.clear();
      encode_key_value(Value::integer(static_cast<std::int64_t>(i)), key);
      // The id is only in the key; the value holds the remaining columns in the order of the
      // CREATE TABLE, which must stay in step with this array.
      const Value physical[] = {Value::integer(k_of(i)), Value::real(x_of(i)), Value::text(s_of(i))};
      (void)encode_row(physical, value);
      (void)(*w)->insert("t", key, value, false);
      // Commits in batches of 500,000 rows. The commit consumes the transaction, so a new one must
      // begin before the next insert. With 1,200,000 rows, two commits happen here and the one
      // after the loop writes the last 200,000.
      if ((i + 1) % 500'000 == 0) {
        (void)txn::WriteTxn::commit(std::move(*w));
        w = core->begin_write();
      }
    }
    (void)txn::WriteTxn::commit(std::move(*w));
  }

  void load_sqlite() {
    sqlite3_open((dir + "/bench.sqlite").c_str(), &lite);
    // Journal and sync are off because the file is thrown away afterwards. A negative cache_size
    // counts KiB, so this allows about 1.9 GiB, and it also holds for the queries, which use this
    // same connection.
    sqlite3_exec(lite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000;", nullptr,
                 nullptr, nullptr);
    // The BEGIN puts all inserts into one transaction, ended by the COMMIT below; otherwise each
    // INSERT would commit by itself.
    sqlite3_exec(lite, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, x REAL, s TEXT); BEGIN;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string s = s_of(i);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ins, 2, k_of(i));
      sqlite3_bind_double(ins, 3, x_of(i));
      sqlite3_bind_text(ins, 4, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(lite, "COMMIT;", nullptr, nullptr, nullptr);
  }
};

// The first call loads both databases, and later calls share them until the process exits.
// run_quorvel and run_sqlite call it ahead of their loops, which keeps the load out of the
// timings.
Data& data() {
  static Data d;
  return d;
}

// Seconds per run of each query, by label, for the ratios printed last.
std::map<std::string, double>& seconds() {
  // The framework may call a benchmark several times with growing iteration counts; each call
  // overwrites its label, so the last one stands.
  static std::map<std::string, double> m;
  return m;
}

// Averages the whole span since t0 over the iterations, so it suits only loops that never pause
// the timer.
void record_seconds(benchmark::State& state, const std::string& label, std::chrono::steady_clock::time_point t0) {
  if (state.iterations() == 0) return;
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  seconds()[label] = total / static_cast<double>(state.iterations());
}

// Shared body of the Quorvel benchmarks. expected_rows checks each result by its size only, not by
// its values. Without a label the time goes only to the framework's report and not to BM_Ratios.
void run_quorvel(benchmark::State& state, const char* sql, std::size_t expected_rows, int threads = 0,
                 const char* label = nullptr) {
  Data& d = data();
  double total = 0;
  // With threads = 1 the arena has a single slot, which the calling thread takes, so TBB work
  // started inside the query gets no helpers; 0 leaves the size to TBB.
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  for (auto _ : state) {
    // A commit elsewhere before each run, untimed: the connection's result
    // cache would otherwise answer every run after the first.
    state.PauseTiming();
    const Value next[] = {Value::integer(++d.ticks)};
    if (auto t = d.conn->execute("INSERT INTO tick VALUES ($1)", next); !t) state.SkipWithError(t.error().text().c_str());
    state.ResumeTiming();
    // A second clock beside the framework's, started after the insert, gathers the seconds for the
    // ratios. It stops once the query returns, so freeing the result at the end of the loop body
    // is not in total.
    const auto t0 = std::chrono::steady_clock::now();
    SqlResult<QueryResult> r;
    arena.execute([&] { r = d.conn->query(sql); });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->rows.size() != expected_rows) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(r ? "wrong row count" : r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  if (label != nullptr && state.iterations() > 0) seconds()[label] = total / static_cast<double>(state.iterations());
  // Counts the rows of the table, not those returned: a COUNT(*) that yields one row still counts
  // as all of them.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rows));
}

void run_sqlite(benchmark::State& state, const char* sql, std::size_t expected_rows, const char* label = nullptr) {
  Data& d = data();
  // Nothing pauses this loop, so one span around it is enough; it also includes preparing and
  // finalizing the statement once.
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  // If this fails, st stays null, stepping it yields no row, and the row count check below reports
  // it.
  sqlite3_prepare_v2(d.lite, sql, -1, &st, nullptr);
  for (auto _ : state) {
    std::size_t n = 0;
    const int width = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Every column is fetched, as the other engine hands every value back.
      for (int c = 0; c < width; ++c) {
        // Asking for the stored type first lets each value be read without a conversion.
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(st, c)); break;
          default: break;
        }
      }
      ++n;
    }
    // Rewinds the statement, so the next iteration runs the query again from its start.
    sqlite3_reset(st);
    if (n != expected_rows) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(st);
  if (label != nullptr) record_seconds(state, label, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rows));
}

// The first three texts also go to DuckDB, so they must stay valid in all three engines.
constexpr const char* kCount = "SELECT COUNT(*) FROM t";
constexpr const char* kSumAvg = "SELECT SUM(x), AVG(x) FROM t";
constexpr const char* kGroup = "SELECT k, SUM(x) FROM t GROUP BY k";
constexpr const char* kTop10 = "SELECT id, k FROM t ORDER BY k DESC LIMIT 10";
constexpr const char* kFullScan = "SELECT id, k, x, s FROM t";
constexpr const char* kSumAvgGeneral = "SELECT SUM(x), AVG(x) FROM t WHERE TRUE";
constexpr const char* kGroupGeneral = "SELECT k, SUM(x) FROM t WHERE TRUE GROUP BY k";
constexpr const char* kTop10General = "SELECT id, k FROM t WHERE TRUE ORDER BY k DESC LIMIT 10";
// k does not repeat within 1,000 consecutive rows, so a table of 250 rows has 250 groups and one
// of 10,000,000 has 1,000.
std::size_t groups() { return std::min<std::size_t>(1000, data().rows); }
std::size_t top10() { return std::min<std::size_t>(10, data().rows); }

// BM_Ratios builds its lookup keys as engine, underscore, query name, so these labels must match
// that spelling; a label it cannot find reads as 0.
void BM_QuorvelCountStar(benchmark::State& s) { run_quorvel(s, kCount, 1, 0, "quorvel_count"); }
void BM_SqliteCountStar(benchmark::State& s) { run_sqlite(s, kCount, 1, "sqlite_count"); }
void BM_QuorvelSumAvg(benchmark::State& s) { run_quorvel(s, kSumAvg, 1, 0, "quorvel_sumavg"); }
void BM_QuorvelSumAvgOneThread(benchmark::State& s) { run_quorvel(s, kSumAvg, 1, 1); }
void BM_SqliteSumAvg(benchmark::State& s) { run_sqlite(s, kSumAvg, 1, "sqlite_sumavg"); }
void BM_QuorvelGroupBySum(benchmark::State& s) { run_quorvel(s, kGroup, groups(), 0, "quorvel_group"); }
void BM_QuorvelGroupBySumOneThread(benchmark::State& s) { run_quorvel(s, kGroup, groups(), 1); }
void BM_SqliteGroupBySum(benchmark::State& s) { run_sqlite(s, kGroup, groups(), "sqlite_group"); }
void BM_QuorvelTop10(benchmark::State& s) { run_quorvel(s, kTop10, top10()); }
void BM_QuorvelTop10OneThread(benchmark::State& s) { run_quorvel(s, kTop10, top10(), 1); }
void BM_SqliteTop10(benchmark::State& s) { run_sqlite(s, kTop10, top10()); }
void BM_QuorvelSumAvgGeneral(benchmark::State& s) { run_quorvel(s, kSumAvgGeneral, 1); }
void BM_QuorvelGroupBySumGeneral(benchmark::State& s) { run_quorvel(s, kGroupGeneral, groups()); }
void BM_QuorvelTop10General(benchmark::State& s) { run_quorvel(s, kTop10General, top10()); }
// The query hands back the whole table as one result held in memory, while the SQLite run walks
// its rows one at a time.
void BM_QuorvelFullScan(benchmark::State& s) { run_quorvel(s, kFullScan, data().rows); }
void BM_QuorvelFullScanOneThread(benchmark::State& s) { run_quorvel(s, kFullScan, data().rows, 1); }
void BM_SqliteFullScan(benchmark::State& s) { run_sqlite(s, kFullScan, data().rows); }

// DuckDB on the same rows: k, x and s by the formulas of Data.
constexpr const char* kDuckdbScript = R"PY(
import sys, time, duckdb
threads, rows = int(sys.argv[1]), int(sys.argv[2])
con = duckdb.connect()
con.execute(f"SET threads = {threads}")
con.execute("SET enable_progress_bar = false")
con.execute("CREATE TABLE t AS SELECT i::BIGINT AS id, ((i * 2654435761) % 1000)::BIGINT AS k, "
            f"(i % 10007) * 0.25 AS x, 'name' || (i % 100000)::VARCHAR AS s FROM range(0, {rows}) r(i)")
for label, sql in zip(sys.argv[3::2], sys.argv[4::2]):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        con.execute(sql).fetchall()
        spent = time.perf_counter() - t0
        best = spent if best is None else min(best, spent)
    print(label, best, flush=True)
)PY";

// The framework's time here covers the whole child process, including building its table. The
// figures for the ratios come from the script, which keeps the best of three runs, whereas the
// other two engines record a mean.
void BM_DuckdbPeer(benchmark::State& state) {
  for (auto _ : state) {
    auto run = quorvel::bench::run_duckdb_child(
        kDuckdbScript,
        {std::to_string(data().rows), "count", kCount, "sumavg", kSumAvg, "group", kGroup},
        std::to_string(std::max(1u, std::thread::hardware_concurrency())));
    // Stored ahead of the error check, so queries that did finish keep their times even if the
    // child failed later.
    for (const auto& [label, secs] : run.seconds) seconds()["duckdb_" + label] = secs;
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.counters["duckdb_threads"] = std::atof(run.threads.c_str());
  }
}

// The loop only satisfies the framework; the table is printed after it from the times the earlier
// benchmarks left in seconds().
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto& m = seconds();
  std::printf("rows=%zu (seconds per query; ratio = peer time / Quorvel time, > 1 means Quorvel is faster)\n",
              data().rows);
  for (const char* q : {"count", "sumavg", "group"}) {
    // Looking up a missing label inserts 0, so a benchmark that was filtered out shows as 0
    // seconds. With ours = 0.05 and lite = 0.5 the ratio prints as 10.00x; with ours = 0 it prints
    // 0.00x and no division takes place.
    const double ours = m["quorvel_" + std::string(q)];
    const double lite = m["sqlite_" + std::string(q)];
    const double duck = m["duckdb_" + std::string(q)];
    std::printf("  %-7s quorvel %.4f s, sqlite %.4f s, duckdb %.4f s; sqlite/quorvel %.2fx, duckdb/quorvel %.2fx\n", q,
                ours, lite, duck, ours > 0 ? lite / ours : 0.0, ours > 0 ? duck / ours : 0.0);
  }
  if (m["duckdb_count"] == 0) std::printf("  (duckdb not run: see the skip message above)\n");
}

}  // namespace

// Benchmarks run in the order registered here. Real time is used because the CPU time of the main
// thread would miss work done on pool threads.
BENCHMARK(BM_QuorvelCountStar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteCountStar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelSumAvg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelSumAvgOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelSumAvgGeneral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteSumAvg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelGroupBySum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelGroupBySumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelGroupBySumGeneral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteGroupBySum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelTop10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelTop10OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelTop10General)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteTop10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelFullScanOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration is enough, as the script repeats each query itself.
BENCHMARK(BM_DuckdbPeer)->Unit(benchmark::kMillisecond)->Iterations(1);
// Must stay last: it can only print times that were recorded before it runs.
BENCHMARK(BM_Ratios)->Iterations(1);
