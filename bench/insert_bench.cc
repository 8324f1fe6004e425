// Prepared writes in one transaction on a database file in a temporary
// directory, each beside the same workload through SQLite's C API in the
// same run: 1,000,000 INSERTs into a table with an INTEGER primary key and
// two secondary indexes; 1,000,000 INSERTs into an all-INTEGER table without
// indexes; 1,000,000 single-row UPDATEs and DELETEs by primary key of that
// table. Reported: rows per second of each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/ddl/ddl_handlers.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/insert.h"
#include "sql/session/connection.h"

namespace {

using namespace quorvel;

// Also the modulus in column_a and column_b. Both multipliers must stay coprime to it: if kRows
// became a multiple of 7919, column_a would repeat keys and the delete run would stop at a key it
// had already removed.
constexpr std::int64_t kRows = 1000000;

using quorvel::bench::TempDir;

// The row of number i: a spread key order for the secondary indexes.
std::int64_t column_a(std::int64_t i) { return (i * 7919) % kRows; }
// Works like column_a with another multiplier, so the text values are distinct and arrive out of
// order: i = 10 gives 1047290 % 1000000, which is "name-47290".
std::string column_b(std::int64_t i) { return "name-" + std::to_string((i * 104729) % kRows); }

// Records the error in the state but does not leave the caller, so each failing path has to return
// as well. Both functions return void, which is why callers can write "return check(false, ...)"
// in one statement.
void check(bool ok, benchmark::State& state, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
}

void BM_QuorvelPreparedInsert(benchmark::State& state) {
  sql::register_sql_engine();
  sql::register_ddl_handlers();
  sql::register_insert_handlers();
  for (auto _ : state) {
    // The loop starts the clock on entry, so it is stopped here to keep creating the directory,
    // database, table and indexes out of the figure.
    state.PauseTiming();
    TempDir dir;
    database::DatabaseBuilder b(dir.path + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("bench");
    auto core = std::move(b).create();
    if (!core) return check(false, state, core.error().text());
    auto conn = sql::Connection::open(*core);
    if (!conn) return check(false, state, conn.error().text());
    // The indexes are created while the table is still empty, so every timed INSERT has to
    // maintain both of them as well as the primary key.
    for (const char* ddl : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
                            "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b)"}) {
      auto r = (*conn)->execute(ddl);
      if (!r) return check(false, state, r.error().text());
    }
    state.ResumeTiming();

    auto begin = (*conn)->execute("BEGIN");
    if (!begin) return check(false, state, begin.error().text());
    sql::Value params[3];
    for (std::int64_t i = 0; i < kRows; ++i) {
      params[0] = sql::Value::integer(i);
      params[1] = sql::Value::integer(column_a(i));
      params[2] = sql::Value::text(column_b(i));
      // The statement text stays constant and only the three parameters change from row to row.
      auto r = (*conn)->execute("INSERT INTO t VALUES ($1, $2, $3)", params);
      if (!r) return check(false, state, r.error().text());
    }
    // COMMIT runs before the clock is stopped, so its cost is part of the reported rate.
    auto commit = (*conn)->execute("COMMIT");
    if (!commit) return check(false, state, commit.error().text());

    state.PauseTiming();
    // Destroys the connection held inside the result while core and dir still exist; those two go
    // at the end of the loop body, the directory last because it was declared first.
    conn->reset();
    // The loop stops the timer itself when it ends and expects it to be running, so the pause
    // above needs this matching resume.
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time, so one pass that takes 2 s is reported as
  // 500,000 rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SqlitePreparedInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    sqlite3* db = nullptr;
    const std::string path = dir.path + "/bench.sqlite";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return check(false, state, "sqlite3_open");
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX t_a ON t (a)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX t_b ON t (b)", nullptr, nullptr, nullptr);
    state.ResumeTiming();

    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // If the prepare fails, st stays null and sqlite3_step returns an error code for it, so the
    // failure shows up at the first row.
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::string b = column_b(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, column_a(i));
      // SQLITE_TRANSIENT makes SQLite take its own copy. The binding outlives sqlite3_reset, while
      // b is destroyed at the end of each pass.
      sqlite3_bind_text(st, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) return check(false, state, sqlite3_errmsg(db));
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

// ---- all-INTEGER table: INSERT, UPDATE and DELETE by key ----

enum class Phase { Insert, Update, Delete };

struct QuorvelDb {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<sql::Connection> conn;
};

// On failure the error is already recorded in state when this returns false, so callers only need
// to return. Statements without parameters pass {} as an empty span.
bool quorvel_exec(sql::Connection& c, const char* sql, std::span<const sql::Value> params, benchmark::State& state) {
  auto r = c.execute(sql, params);
  if (!r) check(false, state, r.error().text());
  return r.has_value();
}

// Fills the table with kRows rows in one transaction.
bool quorvel_fill(sql::Connection& c, benchmark::State& state) {
  // Expects an empty table, because the ids start at 0 on each call and would collide with
  // existing primary keys. A failure returns at once, without a COMMIT.
  if (!quorvel_exec(c, "BEGIN", {}, state)) return false;
  sql::Value params[3];
  for (std::int64_t i = 0; i < kRows; ++i) {
    params[0] = sql::Value::integer(i);
    params[1] = sql::Value::integer(column_a(i));
    params[2] = sql::Value::integer(i * 3);
    if (!quorvel_exec(c, "INSERT INTO t VALUES ($1, $2, $3)", params, state)) return false;
  }
  return quorvel_exec(c, "COMMIT", {}, state);
}

// The phase decides what is timed: for Insert it is the fill itself, while for Update and Delete
// the fill runs with the clock stopped and only the keyed statements count.
void BM_QuorvelIntegerTable(benchmark::State& state, Phase phase) {
  sql::register_sql_engine();
  sql::register_ddl_handlers();
  for (auto _ : state) {
    state.PauseTiming();
    QuorvelDb db;
    database::DatabaseBuilder b(db.dir.path + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("bench");
    auto core = std::move(b).create();
    if (!core) return check(false, state, core.error().text());
    auto conn = sql::Connection::open(*core);
    if (!conn) return check(false, state, conn.error().text());
    sql::Connection& c = **conn;
    if (!quorvel_exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {}, state)) return;
    if (phase != Phase::Insert && !quorvel_fill(c, state)) return;
    state.ResumeTiming();

    if (phase == Phase::Insert) {
      if (!quorvel_fill(c, state)) return;
    } else {
      if (!quorvel_exec(c, "BEGIN", {}, state)) return;
      const char* sql = phase == Phase::Update ? "UPDATE t SET a = a + 1 WHERE id = $1" : "DELETE FROM t WHERE id = $1";
      sql::Value key[1];
      for (std::int64_t i = 0; i < kRows; ++i) {
        // column_a visits each id from 0 to kRows - 1 exactly once but in scattered order: 0,
        // 7919, 15838 and so on, with i = 127 wrapping round to 5713.
        key[0] = sql::Value::integer(column_a(i));
        // Calls execute directly instead of quorvel_exec because the affected row count is needed
        // from the result.
        auto r = c.execute(sql, key);
        if (!r) return check(false, state, r.error().text());
        // The fill stored every id and no key repeats, so each statement must hit exactly one row,
        // for DELETE too.
        if (r->affected() != 1) return check(false, state, "a row was not found");
      }
      if (!quorvel_exec(c, "COMMIT", {}, state)) return;
    }

    state.PauseTiming();
    conn->reset();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

// Writes the same values as quorvel_fill, so both engines hold identical rows before the update
// and delete runs. It also needs an empty table.
bool sqlite_fill(sqlite3* db, benchmark::State& state) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  for (std::int64_t i = 0; i < kRows; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, column_a(i));
    sqlite3_bind_int64(st, 3, i * 3);
    if (sqlite3_step(st) != SQLITE_DONE) {
      check(false, state, sqlite3_errmsg(db));
      sqlite3_finalize(st);
      return false;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return true;
}

// Follows the same phases as BM_QuorvelIntegerTable: the fill is timed for Insert and is untimed
// setup otherwise.
void BM_SqliteIntegerTable(benchmark::State& state, Phase phase) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    sqlite3* db = nullptr;
    const std::string path = dir.path + "/bench.sqlite";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return check(false, state, "sqlite3_open");
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", nullptr, nullptr, nullptr);
    if (phase != Phase::Insert && !sqlite_fill(db, state)) return;
    state.ResumeTiming();

    if (phase == Phase::Insert) {
      if (!sqlite_fill(db, state)) return;
    } else {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         phase == Phase::Update ? "UPDATE t SET a = a + 1 WHERE id = ?1" : "DELETE FROM t WHERE id = ?1",
                         -1, &st, nullptr);
      for (std::int64_t i = 0; i < kRows; ++i) {
        // Same key order as the Quorvel run, so both engines see the same access pattern.
        sqlite3_bind_int64(st, 1, column_a(i));
        if (sqlite3_step(st) != SQLITE_DONE) return check(false, state, sqlite3_errmsg(db));
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }

    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

// Iterations(1) fixes the run at a single pass over kRows rows instead of letting the library
// choose a count, and UseRealTime bases the rate on wall-clock time.
BENCHMARK(BM_QuorvelPreparedInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqlitePreparedInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The capture passes the phase as the second argument and adds the label to the name, giving
// BM_QuorvelIntegerTable/insert.
BENCHMARK_CAPTURE(BM_QuorvelIntegerTable, insert, Phase::Insert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SqliteIntegerTable, insert, Phase::Insert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuorvelIntegerTable, update, Phase::Update)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SqliteIntegerTable, update, Phase::Update)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The label delete is a C++ keyword, which works here because the macro only turns it into a
// string.
BENCHMARK_CAPTURE(BM_QuorvelIntegerTable, delete, Phase::Delete)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SqliteIntegerTable, delete, Phase::Delete)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
