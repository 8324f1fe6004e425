// Remembering atoms on a database file in a temporary directory, beside the
// same workload through SQLite's C API (same columns, an FTS5 index on the
// text, one transaction per batch) plus hnswlib adding each vector, in the
// same run: 100,000 atoms (dimension 384, vectors given, 200-byte texts,
// small JSON payloads) in batches of 1,000 into a plaintext and an encrypted
// region, and 1,000 single atoms one call each. Reported: atoms per second of
// each, the ratios to the peer, and for single atoms p50/p95 latency, commits
// per call and fsyncs of the key-store side file per call.
//
// Then forgetting: 10,000 of the 100,000 atoms (every tenth) in batches of
// 1,000, from each region and from the peer (DELETE ... WHERE id IN (...)
// with PRAGMA secure_delete=ON, FTS rows too, plus hnswlib's markDelete).
// Reported: atoms forgotten per second, key-store fsyncs and commits per
// batch, and the ratios to the peer.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "io/file_util.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/erase/forget.h"
#include "mem/write/remember.h"
#include "sql/engine/engine.h"
#include "sql/json/json.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// The batch loops run from first to first + kBatch without clamping, so kAtoms must stay a
// multiple of kBatch, and kForgotten a multiple of kForgetBatch. Forgetting takes every tenth id,
// so kForgotten * 10 must not exceed kAtoms: here the last id is 99991 out of 100000.
constexpr int kAtoms = 100000;
constexpr int kBatch = 1000;
constexpr int kSingles = 1000;
constexpr int kDim = 384;
constexpr int kForgotten = 10000;
constexpr int kForgetBatch = 1000;

using quorvel::bench::TempDir;

// The workload, made once: vectors, texts and payloads of every atom.
struct Workload {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> payloads;

  // Built on the first call and kept for the life of the process. The benchmarks call it before
  // entering their timing loop, so generating the data is not measured.
  static const Workload& get() {
    static const Workload w = [] {
      Workload w;
      // A fixed seed makes every benchmark in the run, and repeated runs of the same build, work
      // on the same vectors and texts.
      std::mt19937 rng(42);
      std::normal_distribution<float> normal;
      // Indices 0 to 99,999 feed the batch benchmarks; the last 1,000, from 100,000 on, are used
      // for the single calls.
      const int n = kAtoms + kSingles;
      w.vectors.resize(n);
      for (auto& v : w.vectors) {
        v.resize(kDim);
        for (float& x : v) x = normal(rng);
      }
      static const char* words[] = {"memory", "agent", "vector", "recall", "region", "atom", "graph", "sealed"};
      for (int i = 0; i < n; ++i) {
        std::string t = "atom " + std::to_string(i);
        while (t.size() < 200) t += std::string(" ") + words[rng() % 8];
        // The loop above stops at or just past 200 bytes, as it appends a space and a whole word
        // at a time. Cutting here may split the last word but gives every text exactly 200 bytes.
        t.resize(200);
        w.texts.push_back(std::move(t));
        w.payloads.push_back("{\"source\":\"bench\",\"n\":" + std::to_string(i) + ",\"tags\":[\"a\",\"b\"]}");
      }
      return w;
    }();
    return w;
  }
};

// Takes a zero-based workload index and copies the text and vector, so the atom owns its data.
// Callers build atoms before starting their clock, which keeps copying and JSON parsing out of the
// reported rates and latencies.
mem::NewAtom new_atom(const Workload& w, int i) {
  mem::NewAtom a;
  a.kind = "note";
  a.text = w.texts[i];
  a.embedding = w.vectors[i];
  // The dereference relies on the parse succeeding, so the payload template in Workload must
  // remain valid JSON.
  a.payload = *sql::parse_json_text(w.payloads[i]);
  return a;
}

// Filled by the batch benchmarks and read by BM_Ratios afterwards. A rate left at zero means that
// its benchmark did not get that far.
struct Rates {
  double plain = 0, sealed = 0, peer = 0;
  double forget_plain = 0, forget_sealed = 0, forget_peer = 0;
} g_rates;

// The ids forgotten, batch by batch: every tenth atom (ids start at 1).
std::vector<std::vector<std::int64_t>> forget_batches() {
  std::vector<std::vector<std::int64_t>> out;
  for (int first = 0; first < kForgotten; first += kForgetBatch) {
    std::vector<std::int64_t> ids;
    // With i from 0 to 999 the first batch is 1, 11, ..., 9991; the second starts at 10001. The
    // same ids serve the engine and the peer, which numbers its rows i + 1.
    for (int i = first; i < first + kForgetBatch; ++i) ids.push_back(static_cast<std::int64_t>(i) * 10 + 1);
    out.push_back(std::move(ids));
  }
  return out;
}

std::atomic<long> g_flushes{0};
bool count_flush(const io::IoEvent& e, void*) {
  // Only the final total is read and no other data depends on it, so relaxed ordering is enough.
  if (e.flush) g_flushes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// A fresh database for one benchmark iteration. Members are destroyed in reverse order, so dir
// outlives the core and engine that use files in it. If the constructor fails, error is set and
// engine stays null; check error before using anything else.
struct Engine {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  mem::MemoryEnginePtr engine;
  std::string error;

  Engine() {
    sql::register_sql_engine();
    database::DatabaseBuilder b(dir.path + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    // Both kinds of region get the same database options; the plaintext and encrypted runs differ
    // only in the create call made by region().
    b.region_keys = true;
    b.passphrase("bench");
    auto c = std::move(b).create();
    if (!c) {
      error = c.error().text();
      return;
    }
    core = *c;
    auto e = mem::MemoryEngine::open(core);
    if (!e) {
      error = e.error().text();
      return;
    }
    engine = *e;
  }
  // Needs a successfully built Engine. On failure it returns false and leaves the reason in error,
  // where callers also find constructor failures.
  bool region(const char* name, bool encrypted) {
    auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::RegionMetric::Cosine);
    auto r = encrypted ? engine->create_encrypted_region(name, embedder) : engine->create_region(name, embedder);
    if (!r) error = r.error().text();
    return r.has_value();
  }
};

void forget_phase(benchmark::State& state, Engine& e, double& rate);

void batches(benchmark::State& state, bool encrypted, double& rate, double& forget_rate) {
  const Workload& w = Workload::get();
  for (auto _ : state) {
    state.PauseTiming();
    Engine e;
    // The short circuit keeps region() from touching a null engine when the constructor failed.
    // Either way e.error holds the message.
    if (!e.error.empty() || !e.region("bench", encrypted)) return state.SkipWithError(e.error.c_str());
    // All atoms are prepared while timing is paused, so the timed loop holds nothing but
    // remember_batch calls.
    std::vector<std::vector<mem::NewAtom>> chunks;
    for (int first = 0; first < kAtoms; first += kBatch) {
      std::vector<mem::NewAtom> chunk;
      for (int i = first; i < first + kBatch; ++i) chunk.push_back(new_atom(w, i));
      chunks.push_back(std::move(chunk));
    }
    state.ResumeTiming();
    // A separate clock gives the rate for remembering alone, before forget_phase runs in the same
    // iteration. For example, 100,000 atoms in 4 seconds report 25,000 per second.
    const auto start = Clock::now();
    for (const auto& chunk : chunks) {
      auto r = mem::remember_batch(*e.engine, "bench", chunk);
      if (!r) return state.SkipWithError(r.error().text().c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rate = kAtoms / seconds;
    state.counters["atoms_per_s"] = rate;
    forget_phase(state, e, forget_rate);
  }
}

// Expects the region "bench" to hold the atoms just written by batches(). It is entered with the
// timer running, pauses it for its own work and resumes it before a normal return, so forgetting
// adds nothing to the benchmark's reported time.
void forget_phase(benchmark::State& state, Engine& e, double& rate) {
  state.PauseTiming();
  const auto ids = forget_batches();
  // The flush count and the generation are both taken as baselines before the first batch, so
  // writes from the remember phase are not charged to forgetting.
  g_flushes = 0;
  const std::uint64_t commits_before = e.core->manager()->generation();
  io::set_io_observer(count_flush, nullptr);
  const auto start = Clock::now();
  for (const auto& batch : ids) {
    auto r = mem::forget(*e.engine, "bench", batch, false);
    // A short count means some ids were not found; the rate would then cover less work than it
    // claims, so the run is dropped.
    if (!r || r->rows_deleted != batch.size()) {
      io::set_io_observer(nullptr, nullptr);
      return state.SkipWithError(r ? "forget left rows" : r.error().text().c_str());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The observer is removed on the error path as well as here, so later I/O does not reach the
  // counter.
  io::set_io_observer(nullptr, nullptr);
  rate = kForgotten / seconds;
  // There are 10 batches, so a generation that advanced by 10 is reported as 1.0 commits per
  // batch.
  const double n = static_cast<double>(ids.size());
  state.counters["forget_atoms_per_s"] = rate;
  state.counters["forget_key_store_fsyncs_per_batch"] = static_cast<double>(g_flushes.load()) / n;
  state.counters["forget_commits_per_batch"] =
      static_cast<double>(e.core->manager()->generation() - commits_before) / n;
  state.ResumeTiming();
}

void BM_RememberBatchesPlaintext(benchmark::State& state) {
  batches(state, false, g_rates.plain, g_rates.forget_plain);
}
void BM_RememberBatchesEncrypted(benchmark::State& state) {
  batches(state, true, g_rates.sealed, g_rates.forget_sealed);
}

void BM_PeerSqliteHnswBatches(benchmark::State& state) {
  const Workload& w = Workload::get();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite open");
    // Reports only success or failure; the message is fetched from the connection with
    // sqlite3_errmsg where a failure ends the run.
    auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode, FULL syncs the log at every commit, so each batch pays for durability.
    exec("PRAGMA synchronous=FULL");
    // The FTS table names atoms as its external content: it stores the index but not the text, and
    // SQLite does not keep the two in step. The inserts and deletes below therefore update both
    // tables explicitly.
    if (!exec("CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT, embedding BLOB, payload "
              "TEXT, text_content TEXT, score REAL, confidence REAL, access_count INTEGER, immutable INTEGER, "
              "created_at INTEGER, accessed_at INTEGER, expires_at INTEGER)") ||
        !exec("CREATE VIRTUAL TABLE atoms_fts USING fts5(text_content, content='atoms', content_rowid='id')"))
      return state.SkipWithError(sqlite3_errmsg(db));
    hnswlib::InnerProductSpace space(kDim);
    // The index uses the space's distance function, so space is declared first and outlives it.
    // Capacity is fixed at kAtoms, which the insert loop fills exactly; 16 and 200 are hnswlib's M
    // and ef_construction.
    hnswlib::HierarchicalNSW<float> index(&space, kAtoms, 16, 200);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    // Parameter 5 is bound once and fills both created_at and accessed_at.
    sqlite3_prepare_v2(db,
                       "INSERT INTO atoms VALUES (?1, 1, 'note', ?2, ?3, ?4, 0.0, 1.0, 0, 0, ?5, ?5, NULL)", -1, &ins,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO atoms_fts (rowid, text_content) VALUES (?1, ?2)", -1, &fts, nullptr);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (int first = 0; first < kAtoms; first += kBatch) {
      exec("BEGIN");
      for (int i = first; i < first + kBatch; ++i) {
        const std::int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
        // Row id, FTS rowid and graph label are all i + 1, so one id from forget_batches() finds
        // the atom in all three.
        sqlite3_bind_int64(ins, 1, i + 1);
        // SQLITE_STATIC makes SQLite use the buffers without copying. That holds because the
        // workload is constant and outlives the statements. The blob is 384 four-byte floats,
        // 1,536 bytes.
        sqlite3_bind_blob(ins, 2, w.vectors[i].data(), kDim * 4, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, w.payloads[i].data(), static_cast<int>(w.payloads[i].size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, w.texts[i].data(), static_cast<int>(w.texts[i].size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 5, now);
        if (sqlite3_step(ins) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
        // A stepped statement must be reset before new values can be bound to it in the next
        // round.
        sqlite3_reset(ins);
        sqlite3_bind_int64(fts, 1, i + 1);
        sqlite3_bind_text(fts, 2, w.texts[i].data(), static_cast<int>(w.texts[i].size()), SQLITE_STATIC);
        if (sqlite3_step(fts) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(fts);
        index.addPoint(w.vectors[i].data(), static_cast<hnswlib::labeltype>(i + 1));
      }
      if (!exec("COMMIT")) return state.SkipWithError(sqlite3_errmsg(db));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_rates.peer = kAtoms / seconds;
    state.counters["atoms_per_s"] = g_rates.peer;
    // Both statements must be finalized before sqlite3_close, which refuses to close a connection
    // that still has prepared statements.
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);

    // Forgetting: the rows and their FTS entries overwritten on delete, the
    // vectors marked deleted in the graph.
    state.PauseTiming();
    exec("PRAGMA secure_delete=ON");
    const auto ids = forget_batches();
    // The comma-separated id lists, such as 1,11,21, are built before the clock starts.
    std::vector<std::string> lists;
    for (const auto& batch : ids) {
      std::string list;
      for (std::int64_t id : batch) list += (list.empty() ? "" : ",") + std::to_string(id);
      lists.push_back(std::move(list));
    }
    const auto forget_start = Clock::now();
    for (std::size_t b = 0; b < ids.size(); ++b) {
      exec("BEGIN");
      // The external-content FTS table is told each deleted row's text.
      const std::string fts_delete = "INSERT INTO atoms_fts (atoms_fts, rowid, text_content) SELECT 'delete', id, "
                                     "text_content FROM atoms WHERE id IN (" + lists[b] + ")";
      // Must run after the FTS statement, whose SELECT reads the text from these rows. With the
      // rows gone first it would find nothing and the index entries would stay.
      const std::string del = "DELETE FROM atoms WHERE id IN (" + lists[b] + ")";
      if (!exec(fts_delete.c_str()) || !exec(del.c_str()) || !exec("COMMIT"))
        return state.SkipWithError(sqlite3_errmsg(db));
      // markDelete hides a vector from searches but leaves its node in the graph. It follows the
      // commit because the graph is not part of the SQL transaction.
      for (std::int64_t id : ids[b]) index.markDelete(static_cast<hnswlib::labeltype>(id));
    }
    g_rates.forget_peer =
        kForgotten / std::chrono::duration<double>(Clock::now() - forget_start).count();
    state.counters["forget_atoms_per_s"] = g_rates.forget_peer;
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

// Measures nothing itself: the empty loop only satisfies the framework. It divides rates left in
// g_rates, so it must run after the three batch benchmarks. The checks skip ratios whose divisor
// was never measured. For example, 50,000 against a peer's 20,000 gives 2.5.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  if (g_rates.peer > 0) {
    state.counters["plain_vs_peer"] = g_rates.plain / g_rates.peer;
    state.counters["encrypted_vs_peer"] = g_rates.sealed / g_rates.peer;
  }
  if (g_rates.plain > 0) state.counters["encrypted_vs_plain"] = g_rates.sealed / g_rates.plain;
  if (g_rates.forget_peer > 0) {
    state.counters["forget_plain_vs_peer"] = g_rates.forget_plain / g_rates.forget_peer;
    state.counters["forget_encrypted_vs_peer"] = g_rates.forget_sealed / g_rates.forget_peer;
  }
}

// Starts from an empty region in a new database and remembers one atom per call, so the latencies
// cover a region growing from 0 to 1,000 atoms.
void singles(benchmark::State& state, bool encrypted) {
  const Workload& w = Workload::get();
  for (auto _ : state) {
    state.PauseTiming();
    Engine e;
    if (!e.error.empty() || !e.region("bench", encrypted)) return state.SkipWithError(e.error.c_str());
    std::vector<double> micros;
    micros.reserve(kSingles);
    g_flushes = 0;
    const std::uint64_t commits_before = e.core->manager()->generation();
    io::set_io_observer(count_flush, nullptr);
    state.ResumeTiming();
    for (int i = kAtoms; i < kAtoms + kSingles; ++i) {
      const mem::NewAtom a = new_atom(w, i);
      // The clock starts after the atom is built and is read before the sample is stored, so each
      // sample covers the remember call alone.
      const auto start = Clock::now();
      auto r = mem::remember(*e.engine, "bench", a, {}, nullptr);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r) {
        io::set_io_observer(nullptr, nullptr);
        return state.SkipWithError(r.error().text().c_str());
      }
    }
    state.PauseTiming();
    io::set_io_observer(nullptr, nullptr);
    std::sort(micros.begin(), micros.end());
    // With 1,000 sorted samples these read indices 500 and 950. Integer division picks an actual
    // sample, with no interpolation.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[micros.size() * 95 / 100];
    // The page file syncs through msync inside each commit, which the I/O
    // observer does not see: commits and side-file fsyncs are counted apart.
    state.counters["commits_per_call"] =
        static_cast<double>(e.core->manager()->generation() - commits_before) / kSingles;
    state.counters["side_file_fsyncs_per_call"] = static_cast<double>(g_flushes.load()) / kSingles;
    state.ResumeTiming();
  }
}

void BM_RememberSinglePlaintext(benchmark::State& state) { singles(state, false); }
void BM_RememberSingleEncrypted(benchmark::State& state) { singles(state, true); }

}  // namespace

// One iteration each, as a pass already covers the whole workload. Real time is used because
// waiting for disk syncs does not show up as CPU time.
BENCHMARK(BM_RememberBatchesPlaintext)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RememberBatchesEncrypted)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PeerSqliteHnswBatches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Benchmarks run in registration order by default, so this line must stay below the three that
// fill g_rates.
BENCHMARK(BM_Ratios)->Iterations(1);
BENCHMARK(BM_RememberSinglePlaintext)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RememberSingleEncrypted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
