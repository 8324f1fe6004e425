// The memory engine's open over an encrypted region: a database holding N
// sealed atoms (default 100,000; --atoms=N) of dimension 384 with texts of
// about 30 words is filled once, closed, and then opened again --runs=R
// times (default 5): each run opens the database (Argon2 "iot" profile) and
// the memory engine over it, whose repairs run in full, and reports the wall
// and CPU time of both steps together and of the engine open alone.
// --keep=DIR keeps the database in DIR: a later run with the same size opens
// it instead of filling it again.
// Every open must find the database as the fill left it: a run that finds a
// sealed atom gone, or keys destroyed, stops with an error.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/write/remember.h"
#include "sql/engine/engine.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

int g_atoms = 100000;
int g_runs = 5;
std::string g_keep_dir;
constexpr int kDim = 384;
constexpr int kBatch = 1000;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::expected<std::shared_ptr<database::DatabaseCore>, std::string> open_database(const std::string& file,
                                                                                   bool create) {
  database::DatabaseBuilder b(file);
  b.argon2_profile = database::Argon2Profile::Iot;
  b.audit.enabled = false;
  b.region_keys = true;
  b.passphrase("bench");
  auto c = create ? std::move(b).create() : std::move(b).open();
  if (!c) return std::unexpected(c.error().text());
  return *c;
}

std::string fill(const std::string& file) {
  auto core = open_database(file, true);
  if (!core) return core.error();
  auto engine = mem::MemoryEngine::open(*core);
  if (!engine) return engine.error().text();
  auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::RegionMetric::Cosine);
  if (auto r = (*engine)->create_encrypted_region("sealed", embedder); !r) return r.error().text();
  // Texts of 24 to 36 words of 3 to 8 letters: the open reads the rows whole,
  // so their size matters, not their words.
  std::mt19937 rng(7);
  auto word = [&] {
    std::string w(3 + rng() % 6, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
    return w;
  };
  for (int first = 0; first < g_atoms; first += kBatch) {
    std::vector<mem::NewAtom> chunk;
    for (int i = first; i < std::min(g_atoms, first + kBatch); ++i) {
      mem::NewAtom a;
      a.kind = "note";
      const int words = 24 + static_cast<int>(rng() % 13);
      for (int n = 0; n < words; ++n) {
        if (n) a.text += ' ';
        a.text += word();
      }
      a.payload = *sql::parse_json_text("{\"source\":\"bench\",\"n\":" + std::to_string(i) + "}");
      a.score = static_cast<float>(i % 10) / 10.0f;
      chunk.push_back(std::move(a));
    }
    if (auto b = mem::remember_batch(**engine, "sealed", chunk); !b) return b.error().text();
  }
  return {};
}

// The number of sealed atom rows, read after the open: the open must have
// kept every one of them.
std::expected<std::int64_t, std::string> sealed_rows(const std::shared_ptr<database::DatabaseCore>& core) {
  auto conn = sql::Connection::open(core);
  if (!conn) return std::unexpected(conn.error().text());
  auto r = (*conn)->query(fmt::format("SELECT count(*) FROM memory_atoms_d{}_cosine_enc", kDim));
  if (!r) return std::unexpected(r.error().text());
  return r->rows[0][0].as_integer();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--atoms=", 8) == 0)
      g_atoms = std::max(1, std::atoi(argv[i] + 8));
    else if (std::strncmp(argv[i], "--runs=", 7) == 0)
      g_runs = std::max(1, std::atoi(argv[i] + 7));
    else if (std::strncmp(argv[i], "--keep=", 7) == 0)
      g_keep_dir = argv[i] + 7;
    else {
      std::fprintf(stderr, "usage: %s [--atoms=N] [--runs=R] [--keep=DIR]\n", argv[0]);
      return 2;
    }
  }
  sql::register_sql_engine();
  bench::TempDir dir;
  if (!g_keep_dir.empty()) std::filesystem::create_directories(g_keep_dir);
  const std::string file = (g_keep_dir.empty() ? dir.path : g_keep_dir) + "/open-" + std::to_string(g_atoms) + ".qv";
  if (!std::filesystem::exists(file)) {
    const auto start = Clock::now();
    if (auto e = fill(file); !e.empty()) {
      std::fprintf(stderr, "fill failed: %s\n", e.c_str());
      return 1;
    }
    std::fprintf(stderr, "filled %d sealed atoms in %.1f s\n", g_atoms, seconds_since(start));
  }
  std::printf("engine open over %d sealed atoms (repairs run), %d runs\n", g_atoms, g_runs);
  std::printf("%-4s %12s %12s %12s %12s\n", "run", "total wall", "total cpu", "engine wall", "engine cpu");
  for (int run = 1; run <= g_runs; ++run) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    auto core = open_database(file, false);
    if (!core) {
      std::fprintf(stderr, "open failed: %s\n", core.error().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    const double c1 = cpu_seconds();
    auto engine = mem::MemoryEngine::open(*core);
    if (!engine) {
      std::fprintf(stderr, "engine open failed: %s\n", engine.error().text().c_str());
      return 1;
    }
    const double wall = seconds_since(t0), engine_wall = seconds_since(t1);
    const double cpu = cpu_seconds() - c0, engine_cpu = cpu_seconds() - c1;
    std::printf("%-4d %10.3f s %10.3f s %10.3f s %10.3f s\n", run, wall, cpu, engine_wall, engine_cpu);
    auto rows = sealed_rows(*core);
    if (!rows || *rows != g_atoms) {
      std::fprintf(stderr, "the open lost sealed atoms: %s\n",
                   rows ? std::to_string(*rows).c_str() : rows.error().c_str());
      return 1;
    }
  }
  return 0;
}
