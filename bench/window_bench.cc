// Row sorts and window functions over materialised rows, beside SQLite (C
// API, in-memory database) on the same rows in the same run:
//   sort:   SELECT t, v FROM x ORDER BY t, v DESC          (every row returned)
//   window: ROW_NUMBER() and a running SUM over 1,000 partitions of x.
// Quorvel runs the SELECT row pipeline over the rows of x (copied into each
// iteration, so the copy is timed) with a cancel flag, as statements do;
// SQLite reads its own table. Rows: QUORVEL_WINDOW_ROWS (default 10,000,000).
// DuckDB runs through its Python package (its C library is not packaged
// here) in a child process, on the same rows made by the same formulas, each
// answer materialised as a temporary table; its interpreter is
// QUORVEL_DUCKDB_PYTHON (default build/venv-bench/bin/python, from the
// checkout's root) and its thread count QUORVEL_DUCKDB_THREADS (default 1,
// like the other two). The ratios (Quorvel time / peer time) print after
// the last benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "duckdb_child.h"
#include "core/cancel.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/parser/parse.h"
#include "sql/values/schema.h"

namespace {

using namespace quorvel;
using namespace quorvel::sql;

constexpr const char* kSortSql = "SELECT t, v FROM x ORDER BY t, v DESC";
constexpr const char* kWindowSql =
    "SELECT p, v, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v), "
    "SUM(v) OVER (PARTITION BY p ORDER BY v ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM x";

std::size_t row_count() {
  const char* env = std::getenv("QUORVEL_WINDOW_ROWS");
  return env ? std::strtoull(env, nullptr, 10) : 10'000'000;
}

std::int64_t p_of(std::size_t i) { return static_cast<std::int64_t>(i % 1000); }
std::int64_t v_of(std::size_t i) { return static_cast<std::int64_t>((i * 2654435761u) % 1'000'003); }
std::string t_of(std::size_t i) { return "key" + std::to_string((i * 7919) % 100'000); }

// x(p INTEGER, t TEXT, v INTEGER): the same rows in both engines.
struct Data {
  std::size_t rows = 0;
  std::vector<ColumnSpec> columns;
  RowTable table{3};
  sqlite3* lite = nullptr;

  Data() {
    rows = row_count();
    const char* names[] = {"p", "t", "v"};
    const ValueKind kinds[] = {ValueKind::Integer, ValueKind::Text, ValueKind::Integer};
    for (std::uint16_t i = 0; i < 3; ++i) {
      ColumnSpec c;
      c.name = names[i];
      c.data_type = kinds[i];
      c.position = i;
      columns.push_back(c);
    }
    table.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      auto r = table.append_row();
      r[0] = Value::integer(p_of(i));
      r[1] = Value::text(t_of(i));
      r[2] = Value::integer(v_of(i));
    }
    sqlite3_open(":memory:", &lite);
    sqlite3_exec(lite, "PRAGMA cache_size=-4000000; PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
    sqlite3_exec(lite, "CREATE TABLE x (p INTEGER, t TEXT, v INTEGER); BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO x VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string t = t_of(i);
      sqlite3_bind_int64(ins, 1, p_of(i));
      sqlite3_bind_text(ins, 2, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, v_of(i));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(lite, "COMMIT;", nullptr, nullptr, nullptr);
  }
  ~Data() { sqlite3_close(lite); }
};

Data& data() {
  static Data d;
  return d;
}

// Seconds per iteration of each benchmark, for the ratios.
std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

SelectStmt parse_select(const char* sql) {
  auto st = parse_statement(sql, false);
  return *std::get<Box<SelectStmt>>(st->get_if<Statement::Select>()->query->body.node);
}

void run_quorvel(benchmark::State& state, const char* sql, const char* label) {
  Data& d = data();
  const SelectStmt stmt = parse_select(sql);
  core::CancelToken flag;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    RowTable rows = d.table;
    RowEvalEnv env;
    env.cancel = &flag;
    PipelineContext pc{d.columns, &stmt, 3, env, true};
    auto out = run_select_pipeline(pc, std::move(rows));
    if (!out || out->rows.size() != d.rows) {
      state.SkipWithError(out ? "wrong row count" : out.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (state.iterations() > 0) seconds()[label] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rows));
}

void run_sqlite(benchmark::State& state, const char* sql, const char* label) {
  Data& d = data();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.lite, sql, -1, &st, nullptr);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t n = 0;
    std::int64_t sum = 0;
    const int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < cols; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
          benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        } else {
          sum += sqlite3_column_int64(st, c);
        }
      }
      ++n;
    }
    sqlite3_reset(st);
    if (n != d.rows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(sum);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  sqlite3_finalize(st);
  if (state.iterations() > 0) seconds()[label] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rows));
}

// The DuckDB figures: seconds per run of each query (the faster of two),
// read from the child's output lines "sort <s>" and "window <s>".
constexpr const char* kDuckdbScript = R"PY(
import sys, time, duckdb
threads, rows, sort_sql, window_sql = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
con = duckdb.connect()
con.execute(f"SET threads = {threads}")
con.execute("SET enable_progress_bar = false")
con.execute("CREATE TABLE x AS SELECT (i % 1000)::BIGINT AS p, 'key' || ((i * 7919) % 100000)::VARCHAR AS t, "
            f"((i * 2654435761) % 1000003)::BIGINT AS v FROM range(0, {rows}) r(i)")
for label, sql in (("sort", sort_sql), ("window", window_sql)):
    best = None
    for _ in range(2):
        t0 = time.perf_counter()
        con.execute(f"CREATE OR REPLACE TEMP TABLE r AS {sql}")
        spent = time.perf_counter() - t0
        assert con.execute("SELECT count(*) FROM r").fetchone()[0] == rows
        best = spent if best is None else min(best, spent)
    print(label, best, flush=True)
)PY";

void BM_DuckdbPeer(benchmark::State& state) {
  for (auto _ : state) {
    auto run = quorvel::bench::run_duckdb_child(kDuckdbScript, {std::to_string(data().rows), kSortSql, kWindowSql}, "1");
    for (const auto& [label, secs] : run.seconds) seconds()["duckdb_" + label] = secs;
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.counters["duckdb_threads"] = std::atof(run.threads.c_str());
  }
}

void BM_QuorvelSortTextIntDesc(benchmark::State& s) { run_quorvel(s, kSortSql, "quorvel_sort"); }
void BM_SqliteSortTextIntDesc(benchmark::State& s) { run_sqlite(s, kSortSql, "sqlite_sort"); }
void BM_QuorvelRowNumberRunningSum(benchmark::State& s) { run_quorvel(s, kWindowSql, "quorvel_window"); }
void BM_SqliteRowNumberRunningSum(benchmark::State& s) { run_sqlite(s, kWindowSql, "sqlite_window"); }

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto ratio = [](const char* q, const char* l) {
    auto& m = seconds();
    return m.count(q) && m.count(l) && m[l] > 0 ? m[q] / m[l] : 0.0;
  };
  state.counters["sort_quorvel_over_sqlite"] = ratio("quorvel_sort", "sqlite_sort");
  state.counters["window_quorvel_over_sqlite"] = ratio("quorvel_window", "sqlite_window");
  state.counters["sort_quorvel_over_duckdb"] = ratio("quorvel_sort", "duckdb_sort");
  state.counters["window_quorvel_over_duckdb"] = ratio("quorvel_window", "duckdb_window");
  auto& m = seconds();
  std::printf("rows=%zu\n  sort:   quorvel %.3f s, sqlite %.3f s, duckdb %.3f s; quorvel/sqlite %.2f, quorvel/duckdb %.2f\n"
              "  window: quorvel %.3f s, sqlite %.3f s, duckdb %.3f s; quorvel/sqlite %.2f, quorvel/duckdb %.2f\n",
              data().rows, m["quorvel_sort"], m["sqlite_sort"], m["duckdb_sort"], ratio("quorvel_sort", "sqlite_sort"),
              ratio("quorvel_sort", "duckdb_sort"), m["quorvel_window"], m["sqlite_window"], m["duckdb_window"],
              ratio("quorvel_window", "sqlite_window"), ratio("quorvel_window", "duckdb_window"));
  if (m["duckdb_sort"] == 0) std::printf("  (duckdb not run: see the skip message above)\n");
}

BENCHMARK(BM_QuorvelSortTextIntDesc)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SqliteSortTextIntDesc)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QuorvelRowNumberRunningSum)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SqliteRowNumberRunningSum)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DuckdbPeer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
