// The connection's statement road on cached statements: 1,000,000 point
// SELECTs by primary key (autocommit, each in its own read snapshot) and
// 1,000,000 single-row INSERTs in one transaction, through
// Connection::execute with $N parameters; the same workloads through
// SQLite's C API with prepared statements in the same run, on files in a
// temporary directory. Reported: statements per second of each. Then
// `SELECT * FROM t` over 1,000,000 rows (INTEGER, INTEGER, short TEXT), the
// whole result held by the caller, beside SQLite stepping through the same
// rows: rows per second.
//
// The point SELECT also runs without its compiled plan (the SELECT compile
// step unregistered, so every execution is planned afresh: the uncached
// path), and both again with a page cache that holds the whole table, where
// the SQL layer's own cost per statement shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql/session/handlers.h"

namespace {

using namespace quorvel;

constexpr std::int64_t kStatements = 1000000;
constexpr std::int64_t kTableRows = 100000;
constexpr const char* kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";

using quorvel::bench::TempDir;

std::string text_of(std::int64_t i) { return "name-" + std::to_string(i); }

struct QuorvelDb {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<sql::Connection> conn;
  std::string error;

  explicit QuorvelDb(std::uint64_t cache_pages = 256) {
    sql::register_sql_engine();
    database::DatabaseBuilder b(dir.path + "/bench.qv");
    b.cache_size = cache_pages;
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("bench");
    auto c = std::move(b).create();
    if (!c) {
      error = c.error().text();
      return;
    }
    core = *c;
    auto opened = sql::Connection::open(core);
    if (!opened) {
      error = opened.error().text();
      return;
    }
    conn = std::move(*opened);
    if (auto r = conn->execute(kCreate); !r) error = r.error().text();
  }
  bool insert_rows(std::int64_t from, std::int64_t to) {
    std::vector<sql::Value> p(3);
    if (!conn->execute("BEGIN")) return false;
    for (std::int64_t i = from; i < to; ++i) {
      p[0] = sql::Value::integer(i);
      p[1] = sql::Value::integer(i * 7);
      p[2] = sql::Value::text(text_of(i));
      if (auto r = conn->execute("INSERT INTO t VALUES ($1, $2, $3)", p); !r) {
        error = r.error().text();
        return false;
      }
    }
    return conn->execute("COMMIT").has_value();
  }
};

struct SqliteDb {
  TempDir dir;
  sqlite3* db = nullptr;
  SqliteDb() {
    const std::string path = dir.path + "/bench.sqlite";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  }
  ~SqliteDb() { sqlite3_close(db); }
  void insert_rows(std::int64_t from, std::int64_t to) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    for (std::int64_t i = from; i < to; ++i) {
      const std::string b = text_of(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, i * 7);
      sqlite3_bind_text(st, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void report(benchmark::State& state, const char* counter = "statements/s") {
  state.counters[counter] =
      benchmark::Counter(static_cast<double>(kStatements) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The SELECT compile step is off while one of these lives.
struct UncompiledSelects {
  sql::CompiledStatementBuilder saved = sql::compiled_statement_builder(sql::StatementKind::Select);
  UncompiledSelects() { sql::register_compiled_statement_builder(sql::StatementKind::Select, nullptr); }
  ~UncompiledSelects() { sql::register_compiled_statement_builder(sql::StatementKind::Select, saved); }
};

void point_selects(benchmark::State& state, std::uint64_t cache_pages, bool compiled) {
  QuorvelDb q(cache_pages);
  if (!q.error.empty() || !q.insert_rows(0, kTableRows)) return state.SkipWithError(q.error.c_str());
  std::optional<UncompiledSelects> off;
  if (!compiled) off.emplace();
  std::vector<sql::Value> p(1);
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kStatements; ++i) {
      p[0] = sql::Value::integer((i * 7919) % kTableRows);
      auto r = q.conn->execute("SELECT a, b FROM t WHERE id = $1", p);
      if (!r || r->query().rows.size() != 1) return state.SkipWithError(r ? "no row" : r.error().text().c_str());
      sum += r->query().rows[0][0].as_integer();
    }
  }
  benchmark::DoNotOptimize(sum);
  report(state);
}

void BM_QuorvelCachedPointSelect(benchmark::State& state) { point_selects(state, 256, true); }
void BM_QuorvelUncachedPointSelect(benchmark::State& state) { point_selects(state, 256, false); }
// 8192 pages hold the whole table: no page is decrypted again after the load.
void BM_QuorvelCachedPointSelectWarm(benchmark::State& state) { point_selects(state, 8192, true); }
void BM_QuorvelUncachedPointSelectWarm(benchmark::State& state) { point_selects(state, 8192, false); }

void BM_SqlitePointSelect(benchmark::State& state) {
  SqliteDb s;
  s.insert_rows(0, kTableRows);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT a, b FROM t WHERE id = ?1", -1, &st, nullptr);
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kStatements; ++i) {
      sqlite3_bind_int64(st, 1, (i * 7919) % kTableRows);
      if (sqlite3_step(st) != SQLITE_ROW) return state.SkipWithError("no row");
      sum += sqlite3_column_int64(st, 0);
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sum);
  report(state);
}

// One iteration each: the empty database is made before the timed loop.
void BM_QuorvelCachedInsertOneTransaction(benchmark::State& state) {
  QuorvelDb q;
  if (!q.error.empty()) return state.SkipWithError(q.error.c_str());
  for (auto _ : state) {
    if (!q.insert_rows(0, kStatements)) return state.SkipWithError(q.error.c_str());
  }
  report(state);
}

void BM_SqliteInsertOneTransaction(benchmark::State& state) {
  SqliteDb s;
  for (auto _ : state) s.insert_rows(0, kStatements);
  report(state);
}

// Every row of the table; the statement's result is taken whole per iteration.
void BM_QuorvelSelectAll(benchmark::State& state) {
  QuorvelDb q;
  if (!q.error.empty() || !q.insert_rows(0, kStatements)) return state.SkipWithError(q.error.c_str());
  for (auto _ : state) {
    auto r = q.conn->execute("SELECT * FROM t");
    if (!r) return state.SkipWithError(r.error().text().c_str());
    const auto& rows = r->query().rows;
    if (rows.size() != static_cast<std::size_t>(kStatements)) return state.SkipWithError("rows lost");
    benchmark::DoNotOptimize(rows[rows.size() - 1][2].as_text().data());
  }
  report(state, "rows/s");
}

void BM_SqliteSelectAll(benchmark::State& state) {
  SqliteDb s;
  s.insert_rows(0, kStatements);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT * FROM t", -1, &st, nullptr);
  for (auto _ : state) {
    std::int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != kStatements) return state.SkipWithError("rows lost");
  }
  sqlite3_finalize(st);
  report(state, "rows/s");
}

BENCHMARK(BM_QuorvelCachedPointSelect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelUncachedPointSelect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelCachedPointSelectWarm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelUncachedPointSelectWarm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePointSelect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelCachedInsertOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsertOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelSelectAll)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectAll)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
