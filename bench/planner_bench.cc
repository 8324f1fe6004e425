// The access paths the planner chooses, timed on a table of
// QUORVEL_PLANNER_ROWS rows (default 1,000,000) beside SQLite's C API on the
// same rows in the same run: primary-key point lookups, primary-key ranges,
// secondary-index lookups and full scans, each through cached statements
// with parameters. Each Quorvel line is labelled with its EXPLAIN line.
// Table: t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT), index on b;
// both engines with a 256 MiB page cache.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"

namespace {

using namespace quorvel;

// Loads the same rows into both engines and runs the same queries against each. The initializer of
// kRegistered registers a Quorvel and a SQLite benchmark for each workload; whichever runs first
// builds the shared Fixture, outside the timed loop. Both runners seed their generator alike and
// take parameters from args_of, so they ask for the same keys in the same order. A load error is
// kept in the fixture and makes each benchmark skip.
std::int64_t row_count() {
  const char* env = std::getenv("QUORVEL_PLANNER_ROWS");
  return env ? std::strtoll(env, nullptr, 10) : 1'000'000;
}

// Both engines get a 256 MiB page cache, so that the working set stays cached.
constexpr std::uint64_t kCachePages = 32768;  // 8 KiB pages

// Scatters b over rows / 8 values, so about 8 rows share each one. With 1,000,000 rows there are
// 125,000 values, and i = 1 gives 2654435761 % 125000 = 60761. The max avoids a modulo by zero
// below 8 rows. The product fits 64 bits up to about 3.4 billion rows.
std::int64_t b_of(std::int64_t i, std::int64_t rows) { return (i * 2654435761LL) % std::max<std::int64_t>(rows / 8, 1); }
std::string c_of(std::int64_t i) { return "name-" + std::to_string(i % 1000); }

struct Workload {
  // More than a label: args_of compares it with "secondary" and "full_scan", so a rename changes
  // the parameters.
  const char* name;
  const char* sql;  // $1 (and SQLite's ?1) bound per query
  // Queries per timed pass, also the divisor behind time_per_query.
  int queries;
};
// Point and secondary lookups many times, ranges of 100 rows, a few full scans.
const Workload kWorkloads[] = {
    {"point", "SELECT a, b, c FROM t WHERE id = $1", 20000},
    {"range", "SELECT id, a FROM t WHERE id >= $1 AND id < $2", 2000},
    {"secondary", "SELECT id, a FROM t WHERE b = $1", 20000},
    {"full_scan", "SELECT id FROM t WHERE a = $1", 5},
};

// The parameters of one query ($2 only for ranges: [$1, $1 + 100)).
std::array<std::int64_t, 2> args_of(const Workload& w, std::mt19937_64& rng, std::int64_t rows) {
  const std::int64_t r = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows));
  // Goes through the same formula as the load, so the value looked up exists in the table.
  if (std::string_view(w.name) == "secondary") return {b_of(r, rows), 0};
  if (std::string_view(w.name) == "full_scan") return {-1, 0};  // matches nothing: the whole table is read
  // Ids start at 1, so r = 0 gives the range [1, 101). Near the end a range is cut short: the last
  // id alone matches when r is rows - 1. Point lookups use just the first value.
  return {r + 1, r + 101};
}

// Callers always prepare two values; this count keeps the second from being bound where the
// statement has no place for it.
std::size_t param_count(const Workload& w) { return std::string_view(w.sql).find("$2") != std::string_view::npos ? 2 : 1; }

struct Fixture {
  std::string dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<sql::Connection> conn;
  sqlite3* lite = nullptr;
  std::int64_t rows = row_count();
  std::string error;

  Fixture() {
    sql::register_sql_engine();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-planner-bench-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs the string's writable
    // buffer.
    dir = ::mkdtemp(tmpl.data());
    load_quorvel();
    if (error.empty()) load_sqlite();
  }
  // The connection goes before the database it was opened on, and both engines are closed before
  // their files are deleted. lite is still null if the first load failed, which sqlite3_close
  // accepts. The error_code overload keeps remove_all from throwing out of a destructor.
  ~Fixture() {
    conn.reset();
    core.reset();
    sqlite3_close(lite);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  bool check(const sql::SqlResult<sql::ExecutionResult>& r) {
    // Keeps the first error, the one that stopped the load.
    if (!r && error.empty()) error = r.error().text();
    return r.has_value();
  }

  void load_quorvel() {
    database::DatabaseBuilder b(dir + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("bench");
    b.cache_size = kCachePages;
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
    if (!check(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)"))) return;
    // One transaction holds all the inserts, so there is a single commit instead of one per row.
    if (!check(conn->execute("BEGIN"))) return;
    std::vector<sql::Value> p(4);
    for (std::int64_t i = 1; i <= rows; ++i) {
      p[0] = sql::Value::integer(i);
      // a stays within 0 to 999, which is why the full scan's -1 finds nothing.
      p[1] = sql::Value::integer(i % 1000);
      p[2] = sql::Value::integer(b_of(i, rows));
      p[3] = sql::Value::text(c_of(i));
      if (!check(conn->execute("INSERT INTO t VALUES ($1, $2, $3, $4)", p))) return;
    }
    if (!check(conn->execute("COMMIT"))) return;
    // Built after the load in both engines, so the inserts do not have to maintain it.
    check(conn->execute("CREATE INDEX t_b ON t (b)"));
  }

  void load_sqlite() {
    sqlite3_open((dir + "/bench.sqlite").c_str(), &lite);
    sqlite3_exec(lite, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // A negative size is in KiB: 262144 KiB are 256 MiB, equal to kCachePages pages of 8 KiB.
    sqlite3_exec(lite, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr);
    sqlite3_exec(lite, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    for (std::int64_t i = 1; i <= rows; ++i) {
      const std::string c = c_of(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, i % 1000);
      sqlite3_bind_int64(st, 3, b_of(i, rows));
      // SQLITE_TRANSIENT makes SQLite copy the text, as c is gone after this pass of the loop.
      sqlite3_bind_text(st, 4, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(lite, "CREATE INDEX t_b ON t (b)", nullptr, nullptr, nullptr);
  }

  std::string explain(const Workload& w) {
    // Fixed sample values, since the plan is wanted and not the rows.
    const sql::Value args[] = {sql::Value::integer(1), sql::Value::integer(101)};
    auto r = conn->query(std::string("EXPLAIN ") + w.sql, std::span<const sql::Value>(args, param_count(w)));
    if (!r) return "error: " + r.error().text();
    std::string s;
    for (const auto& row : r->rows) s += (s.empty() ? "" : " / ") + std::string(row[0].as_text());
    return s;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string sqlite_text(const char* sql) {
  std::string s(sql);
  // Turns $1 into ?1, whose number is its bind index. Each pass removes one dollar sign, so the
  // loop ends.
  for (std::size_t at; (at = s.find('$')) != std::string::npos;) s[at] = '?';
  return s;
}

void run_quorvel(benchmark::State& state, const Workload& w) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::uint64_t returned = 0;
  for (auto _ : state) {
    // Seeded anew in every pass, so each pass repeats the same queries.
    std::mt19937_64 rng(42);
    for (int q = 0; q < w.queries; ++q) {
      const auto a = args_of(w, rng, f.rows);
      const sql::Value args[] = {sql::Value::integer(a[0]), sql::Value::integer(a[1])};
      auto r = f.conn->query(w.sql, std::span<const sql::Value>(args, param_count(w)));
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      returned += r->rows.size();
    }
  }
  // The two flags together give seconds per query: 20,000 queries in 0.5 s are 40,000 per second,
  // inverted to 25 microseconds.
  state.counters["time_per_query"] =
      benchmark::Counter(static_cast<double>(w.queries), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
  state.counters["rows"] = static_cast<double>(returned);
  // EXPLAIN runs after the loop and so adds nothing to the time.
  state.SetLabel(f.explain(w));
}

void run_sqlite(benchmark::State& state, const Workload& w) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.lite, sqlite_text(w.sql).c_str(), -1, &st, nullptr);
  std::uint64_t returned = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(42);
    for (int q = 0; q < w.queries; ++q) {
      const auto a = args_of(w, rng, f.rows);
      sqlite3_bind_int64(st, 1, a[0]);
      if (param_count(w) == 2) sqlite3_bind_int64(st, 2, a[1]);
      while (sqlite3_step(st) == SQLITE_ROW) ++returned;
      // Makes the statement ready to run again; its bindings stay until they are overwritten.
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  state.counters["time_per_query"] =
      benchmark::Counter(static_cast<double>(w.queries), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
  // Should equal the Quorvel count for the same workload: with the default rows, 20,000 secondary
  // lookups of 8 rows each return 160,000.
  state.counters["rows"] = static_cast<double>(returned);
}

// The variable exists for its initializer, which does the registering. The lambdas hold references
// into kWorkloads, which lives as long as the program.
const int kRegistered = [] {
  for (const Workload& w : kWorkloads) {
    benchmark::RegisterBenchmark((std::string("Quorvel/") + w.name).c_str(),
                                 [&w](benchmark::State& s) { run_quorvel(s, w); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("SQLite/") + w.name).c_str(),
                                 [&w](benchmark::State& s) { run_sqlite(s, w); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
