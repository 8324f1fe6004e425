// Recall latency on a database file in a temporary directory, beside a peer
// built on the same data in the same run: hnswlib (top-4,096 candidates by
// cosine) plus SQLite FTS5 BM25, fused per query in C++ with the same
// weights. N atoms (default 100,000; --atoms=N for quick runs) of dimension
// 384 with texts of about 30 words, vectors from the mock hashing embedder,
// in a plaintext and an encrypted region. 1,000 queries (--queries=N) of
// k = 10 with default weights, query vectors given. Reported: the first
// recall (index build) apart, then p50/p95 of recall and of recall_mmr (k 10,
// fetch_k 50, lambda 0.5) in both kinds of region, and the ratios to the peer.
// --keep=DIR keeps the database in DIR: a later run with the same sizes opens
// it instead of filling it again, and each region's ANN index is persisted
// after its first build, so a later run's first recall loads it (its
// first_ms beside the first run's is the load against the build).
// --no-persist keeps the database without persisting the indexes, so the
// next run's first recall is a fresh process building from the scan.
// --plain-only fills and measures the plaintext region alone.
// --dump=FILE writes every timed recall's hits (id, relevance, distance) to
// FILE, so that two builds can be shown to answer alike.
// --exact-check also runs every query with the ANN search forced to the exact
// scan and reports recall10: the mean share of the k hits the exact answer shares.
// --walked searches every cell by its graph walk, as the ANN search did before
// large cells were searched from all their keys (their recall10 beside).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ann/index.h"
#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/recall/mmr.h"
#include "mem/recall/recall.h"
#include "mem/write/remember.h"
#include "sql/engine/engine.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"
#include "mem/sealed/sealed_segment.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

int g_atoms = 100000;
int g_queries = 1000;
std::string g_keep_dir;
bool g_plain_only = false;
bool g_persist = true;
bool g_exact_check = false;
std::FILE* g_dump = nullptr;
constexpr int kDim = 384;
constexpr int kBatch = 1000;
constexpr int kVocabulary = 4000;
constexpr std::uint64_t kK = 10;
constexpr std::size_t kPeerPool = 4096;

using quorvel::bench::TempDir;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Atoms and queries, made once: Zipf-like words so that keyword scores vary.
struct Workload {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> payloads;
  std::vector<std::string> query_texts;
  std::vector<std::vector<float>> query_vectors;

  static const Workload& get() {
    static const Workload w = [] {
      Workload w;
      std::mt19937 rng(7);
      std::vector<std::string> vocab;
      for (int i = 0; i < kVocabulary; ++i) {
        std::string word;
        for (int x = i + 1, n = 0; x > 0 || n < 3; x /= 20, ++n) word += static_cast<char>('a' + (x * 7 + n) % 20);
        vocab.push_back(word);
      }
      std::vector<double> weight(kVocabulary);
      for (int i = 0; i < kVocabulary; ++i) weight[i] = 1.0 / (i + 1);
      std::discrete_distribution<int> zipf(weight.begin(), weight.end());
      auto sentence = [&](int words) {
        std::string t;
        for (int n = 0; n < words; ++n) t += (n ? " " : "") + vocab[zipf(rng)];
        return t;
      };
      const mem::MockEmbedder embedder(kDim, mem::RegionMetric::Cosine);
      for (int i = 0; i < g_atoms; ++i) {
        w.texts.push_back(sentence(24 + static_cast<int>(rng() % 13)));
        w.payloads.push_back("{\"source\":\"bench\",\"n\":" + std::to_string(i) + "}");
      }
      for (int q = 0; q < g_queries; ++q) w.query_texts.push_back(sentence(3));
      auto embed = [&](const std::vector<std::string>& texts, std::vector<std::vector<float>>& out) {
        for (std::size_t first = 0; first < texts.size(); first += kBatch) {
          std::vector<std::string_view> views;
          for (std::size_t i = first; i < std::min(texts.size(), first + kBatch); ++i) views.push_back(texts[i]);
          auto v = embedder.embed_with_cancel(views, nullptr);
          if (!v) std::abort();
          for (auto& e : *v) out.push_back(std::move(e));
        }
      };
      embed(w.texts, w.vectors);
      embed(w.query_texts, w.query_vectors);
      return w;
    }();
    return w;
  }
};

struct Latency {
  double p50 = 0, p95 = 0;
  static Latency of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
  }
};

std::map<std::string, Latency> g_results;

struct Engine {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  mem::MemoryEnginePtr engine;
  std::string error;
  bool reopened = false;

  std::string file() const {
    if (g_keep_dir.empty()) return dir.path + "/bench.qv";
    return g_keep_dir + "/recall-" + std::to_string(g_atoms) + (g_plain_only ? "-plain" : "") + ".qv";
  }

  Engine() {
    sql::register_sql_engine();
    if (!g_keep_dir.empty()) std::filesystem::create_directories(g_keep_dir);
    database::DatabaseBuilder b(file());
    b.argon2_profile = database::Argon2Profile::Iot;
    // A kept database keeps its audit log, so that the Python module (which
    // always logs) can open it for the same recalls.
    b.audit.enabled = !g_keep_dir.empty();
    b.region_keys = true;
    b.passphrase("bench");
    reopened = !g_keep_dir.empty() && std::filesystem::exists(file());
    auto c = reopened ? std::move(b).open() : std::move(b).create();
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

  bool fill(const char* name, bool encrypted) {
    const Workload& w = Workload::get();
    auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::RegionMetric::Cosine);
    auto r = encrypted ? engine->create_encrypted_region(name, embedder) : engine->create_region(name, embedder);
    if (!r) {
      error = r.error().text();
      return false;
    }
    if (reopened) return true;
    for (int first = 0; first < g_atoms; first += kBatch) {
      std::vector<mem::NewAtom> chunk;
      for (int i = first; i < std::min(g_atoms, first + kBatch); ++i) {
        mem::NewAtom a;
        a.kind = "note";
        a.text = w.texts[i];
        a.embedding = w.vectors[i];
        a.payload = *sql::parse_json_text(w.payloads[i]);
        a.score = static_cast<float>(i % 10) / 10.0f;
        chunk.push_back(std::move(a));
      }
      auto b = mem::remember_batch(*engine, name, chunk);
      if (!b) {
        error = b.error().text();
        return false;
      }
    }
    return true;
  }
};

mem::RecallQuery query_of(int q) {
  const Workload& w = Workload::get();
  mem::RecallQuery query;
  query.text = w.query_texts[q];
  query.embedding = w.query_vectors[q];
  query.k = kK;
  return query;
}

// Shared by the region benchmarks: one engine holding both regions.
Engine& engine() {
  static Engine e;
  static bool filled = [] {
    if (!e.error.empty()) return false;
    const auto start = Clock::now();
    if (!e.fill("plain", false) || (!g_plain_only && !e.fill("sealed", true))) return false;
    std::fprintf(stderr, "filled both regions with %d atoms in %.1f s\n", g_atoms, ms_since(start) / 1000);
    return true;
  }();
  if (!filled && e.error.empty()) e.error = "fill failed";
  return e;
}

// Freezes the region's ANN index into the kept database (the SQL engine's
// index of the atom table for a plaintext region, a sealed segment for an
// encrypted one), so the next run loads it instead of building it.
void persist_index(Engine& e, const char* region) {
  const auto start = Clock::now();
  auto m = mem::persist_ann_index(*e.engine, region);
  if (!m)
    std::fprintf(stderr, "%s index not persisted: %s\n", region, m.error().text().c_str());
  else
    std::fprintf(stderr, "%s index persisted in %.1f s\n", region, ms_since(start) / 1000);
}

// Mean share of each query's hits that the same recall answers when every
// ANN search is the exact scan (the exact 4,096 nearest as the pool).
double recall_at_k_vs_exact(Engine& e, const char* region) {
  double sum = 0;
  for (int q = 0; q < g_queries; ++q) {
    auto got = mem::recall(*e.engine, region, query_of(q));
    ann::testing::force_exact_search(true);
    auto exact = mem::recall(*e.engine, region, query_of(q));
    ann::testing::force_exact_search(false);
    if (!got || !exact || exact->empty()) return -1;
    std::size_t same = 0;
    for (const mem::AtomHit& h : *got)
      same += std::any_of(exact->begin(), exact->end(), [&](const mem::AtomHit& x) { return x.id == h.id; });
    sum += static_cast<double>(same) / static_cast<double>(exact->size());
  }
  return sum / g_queries;
}

void recall_region(benchmark::State& state, const char* region, bool mmr) {
  const std::string label = std::string(region) + (mmr ? "_mmr" : "");
  for (auto _ : state) {
    Engine& e = engine();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    auto run = [&](int q) -> bool {
      if (mmr) {
        auto r = mem::recall_mmr(*e.engine, region, query_of(q), 50, mem::MmrParams{kK, 0.5f});
        if (!r) state.SkipWithError(r.error().text().c_str());
        return r.has_value();
      }
      auto r = mem::recall(*e.engine, region, query_of(q));
      if (!r) state.SkipWithError(r.error().text().c_str());
      if (r && g_dump != nullptr)
        for (const mem::AtomHit& h : *r)
          std::fprintf(g_dump, "%s %d %lld %a %a\n", region, q, static_cast<long long>(h.id),
                       h.relevance.value_or(-1.0f), h.distance.value_or(-1.0f));
      return r.has_value();
    };
    const auto first = Clock::now();
    if (!run(0)) return;
    state.counters["first_ms"] = ms_since(first);
    // 1 when the first recall loaded a persisted index, 0 when it built one
    // from the scan (or reused what an earlier benchmark built).
    bool loaded_first = false;
    if (auto how = mem::ann_cache_status(*e.engine, region); how && *how) loaded_first = (*how)->loaded;
    state.counters["loaded"] = loaded_first;
    if (!g_keep_dir.empty() && g_persist && !mmr && !(e.reopened && loaded_first)) persist_index(e, region);
    std::vector<double> ms;
    const double cpu_start = process_cpu_ms();
    for (int q = 0; q < g_queries; ++q) {
      const auto start = Clock::now();
      if (!run(q)) return;
      ms.push_back(ms_since(start));
    }
    // CPU time of every thread of the process (the recall's pool included),
    // per recall: steadier than wall time on a loaded machine.
    state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / g_queries;
    const Latency l = Latency::of(std::move(ms));
    state.counters["p50_ms"] = l.p50;
    state.counters["p95_ms"] = l.p95;
    g_results[label] = l;
    if (g_exact_check && !mmr) state.counters["recall10"] = recall_at_k_vs_exact(e, region);
  }
}

void BM_RecallPlaintext(benchmark::State& s) { recall_region(s, "plain", false); }
void BM_RecallEncrypted(benchmark::State& s) { recall_region(s, "sealed", false); }
void BM_RecallMmrPlaintext(benchmark::State& s) { recall_region(s, "plain", true); }
void BM_RecallMmrEncrypted(benchmark::State& s) { recall_region(s, "sealed", true); }

// The peer: SQLite holds the rows and an FTS5 index of the texts, hnswlib the
// vectors; a query takes hnswlib's 4,096 nearest, BM25 of the FTS5 matches,
// fuses both with recency and importance (held in memory) and reads the top
// k rows back from SQLite. With MMR, the top 50 are diversified to 10 by
// cosine over the vectors hnswlib holds.
void peer(benchmark::State& state, bool mmr) {
  const Workload& w = Workload::get();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite open");
    auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    if (!exec("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, payload TEXT, text_content TEXT, score REAL, "
              "created_at INTEGER)") ||
        !exec("CREATE VIRTUAL TABLE atoms_fts USING fts5(text_content, content='atoms', content_rowid='id')"))
      return state.SkipWithError(sqlite3_errmsg(db));
    hnswlib::InnerProductSpace space(kDim);
    hnswlib::HierarchicalNSW<float> index(&space, g_atoms, 16, 200);
    std::vector<float> importance(g_atoms + 1);
    std::vector<std::int64_t> created(g_atoms + 1);
    std::vector<std::vector<float>> unit(g_atoms + 1);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?1, 'note', ?2, ?3, ?4, ?5)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO atoms_fts (rowid, text_content) VALUES (?1, ?2)", -1, &fts, nullptr);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    exec("BEGIN");
    for (int i = 0; i < g_atoms; ++i) {
      const int id = i + 1;
      importance[id] = static_cast<float>(i % 10) / 10.0f;
      created[id] = now;
      unit[id] = w.vectors[i];
      double norm = 0;
      for (float x : unit[id]) norm += double(x) * x;
      if (norm > 0)
        for (float& x : unit[id]) x = static_cast<float>(x / std::sqrt(norm));
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_text(ins, 2, w.payloads[i].data(), static_cast<int>(w.payloads[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, w.texts[i].data(), static_cast<int>(w.texts[i].size()), SQLITE_STATIC);
      sqlite3_bind_double(ins, 4, importance[id]);
      sqlite3_bind_int64(ins, 5, created[id]);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_bind_int64(fts, 1, id);
      sqlite3_bind_text(fts, 2, w.texts[i].data(), static_cast<int>(w.texts[i].size()), SQLITE_STATIC);
      sqlite3_step(fts);
      sqlite3_reset(fts);
    }
    exec("COMMIT");
    const auto build = Clock::now();
    for (int id = 1; id <= g_atoms; ++id) index.addPoint(unit[id].data(), static_cast<hnswlib::labeltype>(id));
    state.counters["index_build_ms"] = ms_since(build);
    index.setEf(kPeerPool);
    sqlite3_stmt* match = nullptr;
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, -bm25(atoms_fts) FROM atoms_fts WHERE atoms_fts MATCH ?1", -1, &match,
                       nullptr);
    sqlite3_prepare_v2(db, "SELECT id, kind, payload, text_content, score, created_at FROM atoms WHERE id = ?1", -1,
                       &row, nullptr);
    state.ResumeTiming();

    std::vector<double> ms;
    std::size_t returned = 0;
    for (int q = 0; q < g_queries; ++q) {
      const auto start = Clock::now();
      std::vector<float> qv = w.query_vectors[q];
      double norm = 0;
      for (float x : qv) norm += double(x) * x;
      if (norm > 0)
        for (float& x : qv) x = static_cast<float>(x / std::sqrt(norm));
      auto top = index.searchKnn(qv.data(), std::min<std::size_t>(kPeerPool, g_atoms));
      struct Cand {
        std::int64_t id;
        float distance;
        float keyword = 0;
        float fused = 0;
      };
      std::vector<Cand> cands;
      cands.reserve(top.size());
      std::unordered_map<std::int64_t, std::size_t> at;
      while (!top.empty()) {
        cands.push_back({static_cast<std::int64_t>(top.top().second), top.top().first});
        top.pop();
      }
      for (std::size_t i = 0; i < cands.size(); ++i) at.emplace(cands[i].id, i);
      // FTS5 query: the query words OR-ed, each quoted.
      std::string fq;
      {
        std::string word;
        for (char c : w.query_texts[q] + " ") {
          if (c == ' ') {
            if (!word.empty()) fq += (fq.empty() ? "\"" : " OR \"") + word + "\"";
            word.clear();
          } else {
            word += c;
          }
        }
      }
      sqlite3_bind_text(match, 1, fq.data(), static_cast<int>(fq.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(match) == SQLITE_ROW) {
        auto it = at.find(sqlite3_column_int64(match, 0));
        if (it != at.end()) cands[it->second].keyword = static_cast<float>(sqlite3_column_double(match, 1));
      }
      sqlite3_reset(match);
      float dmin = 1e30f, dmax = -1e30f, kmax = 0, smin = 1e30f, smax = -1e30f;
      for (const Cand& c : cands) {
        dmin = std::min(dmin, c.distance);
        dmax = std::max(dmax, c.distance);
        kmax = std::max(kmax, c.keyword);
        smin = std::min(smin, importance[c.id]);
        smax = std::max(smax, importance[c.id]);
      }
      const float eps = 1.1920929e-7f;
      for (Cand& c : cands) {
        const float sem = (dmax - c.distance) / std::max(dmax - dmin, eps);
        const float kw = kmax > 0 ? c.keyword / kmax : 0;
        const float imp = (importance[c.id] - smin) / std::max(smax - smin, eps);
        const float days = static_cast<float>(now - created[c.id]) / 1e6f / 86400.0f;
        const float rec = std::exp(days * -0.6931472f / 30.0f);
        c.fused = sem * 0.45f + kw * 0.2f + rec * 0.2f + imp * 0.15f;
      }
      const std::size_t keep = std::min<std::size_t>(mmr ? 50 : kK, cands.size());
      std::partial_sort(cands.begin(), cands.begin() + keep, cands.end(), [](const Cand& a, const Cand& b) {
        return a.fused != b.fused ? a.fused > b.fused : a.id < b.id;
      });
      cands.resize(keep);
      if (mmr) {
        std::vector<Cand> picked;
        std::vector<bool> used(cands.size());
        while (picked.size() < kK && picked.size() < cands.size()) {
          double best = -1e300;
          std::size_t at_best = 0;
          for (std::size_t i = 0; i < cands.size(); ++i) {
            if (used[i]) continue;
            double rel = 0, red = -1e300;
            for (int d = 0; d < kDim; ++d) rel += double(qv[d]) * unit[cands[i].id][d];
            for (const Cand& p : picked) {
              double s = 0;
              for (int d = 0; d < kDim; ++d) s += double(unit[p.id][d]) * unit[cands[i].id][d];
              red = std::max(red, s);
            }
            const double score = 0.5 * rel - 0.5 * (picked.empty() ? 0.0 : red);
            if (score > best) best = score, at_best = i;
          }
          used[at_best] = true;
          picked.push_back(cands[at_best]);
        }
        cands = std::move(picked);
      }
      for (const Cand& c : cands) {
        sqlite3_bind_int64(row, 1, c.id);
        if (sqlite3_step(row) == SQLITE_ROW) {
          returned += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(row, 3)));
          returned += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)));
        }
        sqlite3_reset(row);
      }
      ms.push_back(ms_since(start));
    }
    benchmark::DoNotOptimize(returned);
    const Latency l = Latency::of(std::move(ms));
    state.counters["p50_ms"] = l.p50;
    state.counters["p95_ms"] = l.p95;
    g_results[mmr ? "peer_mmr" : "peer"] = l;
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_finalize(match);
    sqlite3_finalize(row);
    sqlite3_close(db);
  }
}

void BM_PeerHnswFts5(benchmark::State& s) { peer(s, false); }
void BM_PeerHnswFts5Mmr(benchmark::State& s) { peer(s, true); }

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto ratio = [&](const char* name, const char* ours, const char* theirs) {
    if (g_results.contains(ours) && g_results.contains(theirs) && g_results[theirs].p50 > 0)
      state.counters[name] = g_results[ours].p50 / g_results[theirs].p50;
  };
  ratio("plain_p50_vs_peer", "plain", "peer");
  ratio("sealed_p50_vs_peer", "sealed", "peer");
  ratio("plain_mmr_p50_vs_peer", "plain_mmr", "peer_mmr");
  ratio("sealed_mmr_p50_vs_peer", "sealed_mmr", "peer_mmr");
}

}  // namespace

BENCHMARK(BM_RecallPlaintext)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecallEncrypted)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecallMmrPlaintext)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecallMmrEncrypted)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PeerHnswFts5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PeerHnswFts5Mmr)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);

// --atoms=N and --queries=N size the run; the rest goes to Google Benchmark.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--atoms=", 8) == 0)
      g_atoms = std::max(1, std::atoi(argv[i] + 8));
    else if (std::strncmp(argv[i], "--queries=", 10) == 0)
      g_queries = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strncmp(argv[i], "--keep=", 7) == 0)
      g_keep_dir = argv[i] + 7;
    else if (std::strcmp(argv[i], "--plain-only") == 0)
      g_plain_only = true;
    else if (std::strcmp(argv[i], "--no-persist") == 0)
      g_persist = false;
    else if (std::strcmp(argv[i], "--exact-check") == 0)
      g_exact_check = true;
    else if (std::strcmp(argv[i], "--walked") == 0)
      ann::testing::disable_one_cell_shortcuts(true);
    else if (std::strncmp(argv[i], "--dump=", 7) == 0)
      g_dump = std::fopen(argv[i] + 7, "w");
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
