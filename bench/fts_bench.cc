// Full-text search on QUORVEL_FTS_DOCS short documents (default 100,000; the
// full-size run uses 1,000,000) generated from a fixed word list with a
// Zipf-like word frequency, beside SQLite FTS5 (C API, unicode61 tokenizer,
// external-content table) on the same documents in the same run.
// Measured: the index build over rows already stored (Quorvel: CREATE INDEX
// ... USING fts on the TEXT column with the simple configuration, and on the
// TSVECTOR column; SQLite: the FTS5 'rebuild'), ranked top-10 queries
// (ORDER BY ts_rank ... DESC LIMIT 10, beside ORDER BY bm25) and plain match
// queries returning every matching id. Queries are AND conjunctions of one or
// two words of mixed frequency; both engines must find the same number of
// matches. Build times and the query ratios (Quorvel time / SQLite time,
// below 1 is faster) are printed at the end of the run.
// Table: docs(id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR); both engines
// with a 512 MiB page cache.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

std::size_t doc_count() {
  const char* env = std::getenv("QUORVEL_FTS_DOCS");
  return env ? std::strtoull(env, nullptr, 10) : 100'000;
}

constexpr std::uint64_t kCachePages = 65536;  // 8 KiB pages
constexpr std::size_t kVocabulary = 5000;

// Word i of the list: two or three syllables, distinct for every i.
std::string word(std::size_t i) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "va",
                                               "zo", "fu", "gi", "ha", "ju", "be", "co", "xe", "wy", "qu"};
  std::string w = kSyllables[i % 20];
  w += kSyllables[(i / 20) % 20];
  if (i >= 400) w += kSyllables[(i / 400) % 20];
  return w + (i >= 400 ? "n" : "");
}

// Deterministic generator: splitmix64.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Words drawn with probability proportional to 1 / (rank + 1).
struct Zipf {
  std::vector<double> cumulative;
  Zipf() {
    double sum = 0;
    for (std::size_t r = 0; r < kVocabulary; ++r) cumulative.push_back(sum += 1.0 / static_cast<double>(r + 1));
    for (double& c : cumulative) c /= sum;
  }
  std::size_t draw(Rng& rng) const {
    const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
    return static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
  }
};

std::string document(std::size_t i, const Zipf& zipf) {
  Rng rng{i * 7919 + 17};
  const std::size_t n = 6 + rng.next() % 11;
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ' ';
    out += word(std::min(zipf.draw(rng), kVocabulary - 1));
  }
  return out;
}

// Word ranks of each query: frequent, middling and rare words, alone and in pairs.
const std::vector<std::vector<std::size_t>> kQueries = {
    {1, 2}, {0, 9}, {3, 40}, {7, 150}, {25, 60}, {12}, {80}, {300}, {5, 1200}, {2, 30, 100},
};

std::string ts_query(const std::vector<std::size_t>& q) {
  std::string out;
  for (std::size_t w : q) out += (out.empty() ? "" : " & ") + word(w);
  return out;
}
std::string fts5_query(const std::vector<std::size_t>& q) {
  std::string out;
  for (std::size_t w : q) out += (out.empty() ? "" : " AND ") + word(w);
  return out;
}

// Figures the summary prints at exit; plain globals, so they outlive every
// function-local static.
struct Figures {
  std::size_t docs = 0;
  double build_text = 0, build_tsvector = 0, build_fts5 = 0;
};
Figures g_figures;
// Seconds per query of each run, by name.
std::map<std::string, double> g_timings;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Data {
  std::string dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::unique_ptr<sql::Connection> conn;
  sqlite3* lite = nullptr;
  std::size_t docs = 0;
  std::vector<std::size_t> matches;  // per query, as SQLite counts them

  Data() {
    sql::register_sql_engine();
    docs = doc_count();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fts-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const Zipf zipf;
    std::vector<std::string> bodies;
    bodies.reserve(docs);
    for (std::size_t i = 0; i < docs; ++i) bodies.push_back(document(i, zipf));
    g_figures.docs = docs;
    load_quorvel(bodies);
    load_sqlite(bodies);
    for (const auto& q : kQueries) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(lite, "SELECT COUNT(*) FROM fts WHERE fts MATCH ?1", -1, &st, nullptr);
      const std::string m = fts5_query(q);
      sqlite3_bind_text(st, 1, m.data(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      matches.push_back(static_cast<std::size_t>(sqlite3_column_int64(st, 0)));
      sqlite3_finalize(st);
    }
  }
  ~Data() {
    sqlite3_close(lite);
    conn.reset();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void must(std::string_view sql) {
    auto r = conn->execute(sql);
    if (!r) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sql.size()), sql.data(), r.error().text().c_str());
      std::abort();
    }
  }

  void load_quorvel(const std::vector<std::string>& bodies) {
    database::DatabaseBuilder b(dir + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.cache_size = kCachePages;
    b.passphrase("fts bench");
    core = *std::move(b).create();
    conn = std::move(*sql::Connection::open(core));
    must("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR)");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (i % 50'000 == 0) must("BEGIN");
      const sql::Value params[] = {sql::Value::integer(static_cast<std::int64_t>(i + 1)), sql::Value::text(bodies[i])};
      auto r = conn->execute("INSERT INTO docs VALUES ($1, $2, to_tsvector('simple', $2))", params);
      if (!r) {
        std::fprintf(stderr, "insert: %s\n", r.error().text().c_str());
        std::abort();
      }
      if (i % 50'000 == 49'999 || i + 1 == bodies.size()) must("COMMIT");
    }
    auto t0 = Clock::now();
    must("CREATE INDEX docs_body ON docs USING fts (body) WITH (config = 'simple')");
    g_figures.build_text = seconds_since(t0);
    t0 = Clock::now();
    must("CREATE INDEX docs_doc ON docs USING fts (doc)");
    g_figures.build_tsvector = seconds_since(t0);
  }

  void load_sqlite(const std::vector<std::string>& bodies) {
    sqlite3_open((dir + "/bench.sqlite").c_str(), &lite);
    sqlite3_exec(lite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-524288;", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(lite,
                 "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
                 "CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id'); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO docs VALUES (?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(ins, 2, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(lite, "COMMIT;", nullptr, nullptr, nullptr);
    const auto t0 = Clock::now();
    sqlite3_exec(lite, "INSERT INTO fts(fts) VALUES('rebuild');", nullptr, nullptr, nullptr);
    g_figures.build_fts5 = seconds_since(t0);
  }
};

Data& data() {
  static Data d;
  return d;
}

void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries.size()));
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kQueries.size()), benchmark::Counter::kIsRate);
  if (state.iterations() > 0) g_timings[name] = seconds / static_cast<double>(state.iterations() * kQueries.size());
}

// One iteration runs every query once. The query is a parameter of one
// statement, so consecutive runs never repeat the cached result of the last one.
void run_quorvel(benchmark::State& state, bool ranked) {
  Data& d = data();
  const char* sql = ranked ? "SELECT id, ts_rank(doc, to_tsquery('simple', $1)) FROM docs "
                             "WHERE doc @@ to_tsquery('simple', $1) ORDER BY 2 DESC LIMIT 10"
                           : "SELECT id FROM docs WHERE doc @@ to_tsquery('simple', $1)";
  std::vector<sql::Value> queries;
  for (const auto& q : kQueries) queries.push_back(sql::Value::text(ts_query(q)));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto r = d.conn->query(sql, std::span<const sql::Value>(&queries[i], 1));
      const std::size_t want = ranked ? std::min<std::size_t>(10, d.matches[i]) : d.matches[i];
      if (!r || r->rows.size() != want) {
        state.SkipWithError(r ? "row count differs from SQLite's" : r.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
    total += seconds_since(t0);
  }
  record(state, ranked ? "quorvel ranked" : "quorvel match", total);
}

void run_sqlite(benchmark::State& state, bool ranked) {
  Data& d = data();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.lite,
                     ranked ? "SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts) LIMIT 10"
                            : "SELECT rowid FROM fts WHERE fts MATCH ?1",
                     -1, &st, nullptr);
  std::vector<std::string> matches;
  for (const auto& q : kQueries) matches.push_back(fts5_query(q));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < matches.size(); ++i) {
      sqlite3_bind_text(st, 1, matches[i].data(), static_cast<int>(matches[i].size()), SQLITE_STATIC);
      std::size_t n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
        if (ranked) benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
        ++n;
      }
      sqlite3_reset(st);
      if (n != (ranked ? std::min<std::size_t>(10, d.matches[i]) : d.matches[i])) {
        state.SkipWithError("wrong row count");
        sqlite3_finalize(st);
        return;
      }
    }
    total += seconds_since(t0);
  }
  sqlite3_finalize(st);
  record(state, ranked ? "sqlite ranked" : "sqlite match", total);
}

void BM_QuorvelRankedTop10(benchmark::State& s) { run_quorvel(s, true); }
void BM_SqliteFts5RankedTop10(benchmark::State& s) { run_sqlite(s, true); }
void BM_QuorvelMatch(benchmark::State& s) { run_quorvel(s, false); }
void BM_SqliteFts5Match(benchmark::State& s) { run_sqlite(s, false); }

// Printed when the program ends, after every benchmark ran.
struct Summary {
  ~Summary() {
    const auto& t = g_timings;
    if (t.empty()) return;
    const Figures& d = g_figures;
    std::printf("\nfts_bench: %zu documents\n", d.docs);
    std::printf("  index build: Quorvel TEXT %.2f s, Quorvel TSVECTOR %.2f s, SQLite FTS5 %.2f s "
                "(ratios %.2f, %.2f)\n",
                d.build_text, d.build_tsvector, d.build_fts5, d.build_text / d.build_fts5,
                d.build_tsvector / d.build_fts5);
    for (const char* kind : {"ranked", "match"}) {
      const auto q = t.find(std::string("quorvel ") + kind);
      const auto s = t.find(std::string("sqlite ") + kind);
      if (q == t.end() || s == t.end()) continue;
      std::printf("  %-6s: Quorvel %.0f queries/s, SQLite FTS5 %.0f queries/s, time ratio %.2f\n", kind,
                  1.0 / q->second, 1.0 / s->second, q->second / s->second);
    }
  }
} summary;

}  // namespace

BENCHMARK(BM_QuorvelRankedTop10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFts5RankedTop10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuorvelMatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteFts5Match)->Unit(benchmark::kMillisecond)->UseRealTime();
