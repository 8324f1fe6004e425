// Storage benchmark against LMDB and SQLite (WAL, synchronous=FULL) on the
// same machine in one run: N entries (16-byte keys, 100-byte values) inserted
// in sequential and in random key order in one transaction and committed at
// the strongest sync mode (commit timed separately), N random point lookups
// from one snapshot, and a full ordered scan of a fresh snapshot (of both
// files: "scan" is the file loaded in random order, "seq scan" the one loaded
// in key order). Every page of this engine stays encrypted and authenticated.
//
//   storage_bench [--n N] [--dir DIR] [--cache PAGES] [--rss-cache PAGES] [--rounds R] [--threads T]
//                 [--only ENGINE] [--keep 1]
//   storage_bench [--cache PAGES] [--threads T] [--warm 1] --scan-child FILE   (one scan of a kept file)
//
// --cache is this engine's page cache in the timed runs (default 32768 pages,
// 256 MiB: it holds the 1,000,000-entry table, as the peers' page caches do
// through the kernel; with a smaller cache lookups that miss it decrypt and
// verify their leaf again). --rss-cache is the cache of the bounded scan.
//
// Rounds are interleaved (each engine once per round) and medians printed.
// Lookups and the scan are also given per CPU-second of the whole process
// (every thread): on a loaded machine those move far less than wall time.
// Last, a child process scans a file of at least four times the bounded
// scan's cache in one snapshot and prints its peak resident memory.
#include <fcntl.h>
#include <lmdb.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "buffer/cursor.h"
#include "io/page_io.h"
#include "txn/integrity_tbb.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

extern char** environ;

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using Key = std::array<std::uint8_t, 16>;
namespace fs = std::filesystem;

constexpr std::size_t kValueLen = 100;
constexpr std::uint32_t kMacContext = 7;
const std::array<std::uint8_t, 32> kEnc{1}, kMac{2}, kCheck{3};
int g_threads = 0;  // page work: 0 every core, 1 the calling thread only

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User and system CPU time of every thread of this process.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<Key> make_keys(std::size_t n, bool random) {
  std::vector<Key> keys(n);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t hi = random ? rng() : 0;
    const std::uint64_t lo = random ? rng() : i;
    for (int b = 0; b < 8; ++b) {
      keys[i][b] = static_cast<std::uint8_t>(hi >> (56 - 8 * b));
      keys[i][8 + b] = static_cast<std::uint8_t>(lo >> (56 - 8 * b));
    }
  }
  return keys;
}

void fill_value(const Key& k, std::uint8_t* v) {
  for (std::size_t i = 0; i < kValueLen; ++i) v[i] = static_cast<std::uint8_t>(k[i % 16] + i);
}

struct Figures {
  double insert_s = 0;  // inserts and commit
  double commit_s = 0;
  double lookup_s = 0;
  double lookup_cpu_s = 0;
  double scan_s = 0;
  double scan_cpu_s = 0;
  std::uint64_t scan_bytes = 0;
};

// One engine: load the keys into a fresh store, then read them back.
struct Engine {
  std::string name;
  std::function<Figures(const fs::path&, const std::vector<Key>& load, const std::vector<Key>& probe)> run;
};

// ---- this engine ----

std::shared_ptr<txn::TxnManager> open_store(const fs::path& file, bool create, std::size_t cache_pages) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + file.string());
  if (!io::lock_file_exclusive(fd)) die("lock");
  auto io = io::MmapIo::open(fd);
  if (!io) die("mmap io");
  auto m = create ? txn::TxnManager::create(std::move(*io), kEnc, kMac, kMacContext, 1, kCheck, cache_pages,
                                            txn::SyncMode::Full)
                  : txn::TxnManager::open(std::move(*io), kEnc, kMac, kMacContext, cache_pages, txn::SyncMode::Full,
                                          false);
  if (!m) die("manager: " + std::string(m.error().text()));
  if (g_threads != 1) txn::install_tbb_page_pool(**m, g_threads);
  return std::move(*m);
}

void quorvel_load(txn::TxnManager& m, const std::vector<Key>& keys, Figures& f) {
  std::array<std::uint8_t, kValueLen> value{};
  const auto t0 = Clock::now();
  auto w = m.begin_write();
  if (!w) die("begin_write");
  if (!(*w)->create_table("kv")) die("create_table");
  for (const auto& k : keys) {
    fill_value(k, value.data());
    if (!(*w)->insert("kv", page::Bytes(k), page::Bytes(value), false)) die("insert");
  }
  const auto tc = Clock::now();
  if (!txn::WriteTxn::commit(std::move(*w))) die("commit");
  f.commit_s = seconds_since(tc);
  f.insert_s = seconds_since(t0);
}

core::PageId table_root(txn::ReadTxn& r) {
  auto d = r.open_table("kv");
  if (!d) die("open_table");
  return d->root;
}

// Full ordered scan of a fresh snapshot; returns the plaintext bytes seen.
std::uint64_t quorvel_scan(txn::TxnManager& m, std::size_t expect) {
  auto r = m.begin_read();
  const core::PageId root = table_root(r);
  std::uint64_t bytes = 0, seen = 0;
  auto c = buffer::Cursor::seek_first(r, root);
  if (!c) die("seek_first");
  while (c->valid) {
    auto e = c->entry(r);
    if (!e) die("entry");
    bytes += e->key.size() + e->value.size();
    ++seen;
    auto n = c->next_entry(r);
    if (!n) die("next_entry");
  }
  if (expect != 0 && seen != expect) die("scan saw " + std::to_string(seen));
  return bytes;
}

Figures run_quorvel(const fs::path& dir, const std::vector<Key>& load, const std::vector<Key>& probe,
                    std::size_t cache_pages) {
  Figures f;
  const fs::path file = dir / "quorvel.db";
  {
    auto m = open_store(file, true, cache_pages);
    quorvel_load(*m, load, f);
  }
  auto m = open_store(file, false, cache_pages);
  {
    auto r = m->begin_read();
    const core::PageId root = table_root(r);
    std::uint64_t sum = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (const auto& k : probe) {
      auto c = buffer::Cursor::seek(r, root, page::Bytes(k));
      if (!c || !c->valid) die("lookup");
      auto e = c->entry(r);
      if (!e || e->value.size() != kValueLen) die("lookup value");
      sum += e->value[0];
    }
    f.lookup_s = seconds_since(t0);
    f.lookup_cpu_s = cpu_seconds() - c0;
    if (sum == 1) std::puts("");
  }
  m.reset();
  m = open_store(file, false, cache_pages);
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  f.scan_bytes = quorvel_scan(*m, load.size());
  f.scan_s = seconds_since(t0);
  f.scan_cpu_s = cpu_seconds() - c0;
  return f;
}

// ---- LMDB ----

void lmdb_check(int rc, const char* what) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

Figures run_lmdb(const fs::path& dir, const std::vector<Key>& load, const std::vector<Key>& probe) {
  Figures f;
  const fs::path d = dir / "lmdb";
  fs::create_directories(d);
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env");
  lmdb_check(mdb_env_set_mapsize(env, std::size_t{64} << 30), "mapsize");
  lmdb_check(mdb_env_open(env, d.c_str(), 0, 0644), "open");
  MDB_dbi dbi;
  std::array<std::uint8_t, kValueLen> value{};
  {
    const auto t0 = Clock::now();
    MDB_txn* t = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &t), "begin");
    lmdb_check(mdb_dbi_open(t, nullptr, 0, &dbi), "dbi");
    for (const auto& k : load) {
      fill_value(k, value.data());
      MDB_val mk{k.size(), const_cast<std::uint8_t*>(k.data())}, mv{value.size(), value.data()};
      lmdb_check(mdb_put(t, dbi, &mk, &mv, 0), "put");
    }
    const auto tc = Clock::now();
    lmdb_check(mdb_txn_commit(t), "commit");
    f.commit_s = seconds_since(tc);
    f.insert_s = seconds_since(t0);
  }
  {
    MDB_txn* t = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "begin ro");
    std::uint64_t sum = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (const auto& k : probe) {
      MDB_val mk{k.size(), const_cast<std::uint8_t*>(k.data())}, mv;
      lmdb_check(mdb_get(t, dbi, &mk, &mv), "get");
      sum += static_cast<const std::uint8_t*>(mv.mv_data)[0];
    }
    f.lookup_s = seconds_since(t0);
    f.lookup_cpu_s = cpu_seconds() - c0;
    if (sum == 1) std::puts("");
    mdb_txn_abort(t);
  }
  {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    MDB_txn* t = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "begin ro");
    MDB_cursor* c = nullptr;
    lmdb_check(mdb_cursor_open(t, dbi, &c), "cursor");
    MDB_val mk, mv;
    std::uint64_t bytes = 0, acc = 0;
    while (mdb_cursor_get(c, &mk, &mv, MDB_NEXT) == 0) {
      bytes += mk.mv_size + mv.mv_size;
      acc += static_cast<const std::uint8_t*>(mv.mv_data)[mv.mv_size - 1];
    }
    f.scan_s = seconds_since(t0);
    f.scan_cpu_s = cpu_seconds() - c0;
    f.scan_bytes = bytes + (acc == 1 ? 1 : 0);
    mdb_cursor_close(c);
    mdb_txn_abort(t);
  }
  mdb_env_close(env);
  return f;
}

// ---- SQLite ----

void sql_check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

void sql_exec(sqlite3* db, const char* sql) { sql_check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

sqlite3* sql_open(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sql_exec(db, "PRAGMA journal_mode=WAL");
  sql_exec(db, "PRAGMA synchronous=FULL");
  return db;
}

Figures run_sqlite(const fs::path& dir, const std::vector<Key>& load, const std::vector<Key>& probe) {
  Figures f;
  const fs::path file = dir / "sqlite.db";
  sqlite3* db = sql_open(file);
  sql_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  std::array<std::uint8_t, kValueLen> value{};
  {
    const auto t0 = Clock::now();
    sql_exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sql_check(db, sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(?1, ?2)", -1, &st, nullptr), "prepare");
    for (const auto& k : load) {
      fill_value(k, value.data());
      sqlite3_bind_blob(st, 1, k.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, value.data(), kValueLen, SQLITE_STATIC);
      sql_check(db, sqlite3_step(st), "insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    const auto tc = Clock::now();
    sql_exec(db, "COMMIT");
    f.commit_s = seconds_since(tc);
    f.insert_s = seconds_since(t0);
  }
  sqlite3_close(db);
  db = sql_open(file);
  {
    sql_exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sql_check(db, sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?1", -1, &st, nullptr), "prepare");
    std::uint64_t sum = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (const auto& k : probe) {
      sqlite3_bind_blob(st, 1, k.data(), 16, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) die("sqlite lookup");
      sum += static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0))[0];
      sqlite3_reset(st);
    }
    f.lookup_s = seconds_since(t0);
    f.lookup_cpu_s = cpu_seconds() - c0;
    if (sum == 1) std::puts("");
    sqlite3_finalize(st);
    sql_exec(db, "COMMIT");
  }
  sqlite3_close(db);
  db = sql_open(file);
  {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sql_check(db, sqlite3_prepare_v2(db, "SELECT k, v FROM kv ORDER BY k", -1, &st, nullptr), "prepare");
    std::uint64_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(st, 0)) + sqlite3_column_bytes(st, 1);
      (void)sqlite3_column_blob(st, 1);
    }
    sqlite3_finalize(st);
    f.scan_s = seconds_since(t0);
    f.scan_cpu_s = cpu_seconds() - c0;
    f.scan_bytes = bytes;
  }
  sqlite3_close(db);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0 / 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Peak resident set of this process image (VmHWM; ru_maxrss would carry the
// parent's peak across the spawn).
long peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Child mode: one snapshot scans the whole file, then the peak RSS is printed.
// With `warm`, one scan of another manager runs first, so the timed scan
// reuses page memory the process already holds, as the scans of the timed
// rounds do (profiling the scan alone).
int scan_child(const char* file, std::size_t cache_pages, bool warm) {
  if (warm) quorvel_scan(*open_store(file, false, cache_pages), 0);
  auto m = open_store(file, false, cache_pages);
  const long before = peak_rss_kib();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  const std::uint64_t bytes = quorvel_scan(*m, 0);
  const double s = seconds_since(t0);
  // Seconds, RSS before and peak (KiB), bytes seen, CPU seconds of the scan.
  std::printf("%.6f %ld %ld %llu %.6f\n", s, before, peak_rss_kib(), static_cast<unsigned long long>(bytes),
              cpu_seconds() - c0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000000, cache_pages = 32768, rss_cache = 4096, rounds = 3;
  std::string only;  // one engine alone (profiling)
  bool warm = false;  // --scan-child: scan once before the timed scan
  bool keep = false;  // leave the engines' files and the bounded-scan file behind (profiling)
  fs::path dir = fs::temp_directory_path() / ("storage_bench." + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--n") n = std::stoull(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--cache") cache_pages = std::stoull(argv[i + 1]);
    else if (a == "--rss-cache") rss_cache = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoull(argv[i + 1]);
    else if (a == "--threads") g_threads = std::stoi(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--keep") keep = std::string(argv[i + 1]) == "1";
    else if (a == "--warm") warm = std::string(argv[i + 1]) == "1";
    else if (a == "--scan-child") return scan_child(argv[i + 1], cache_pages, warm);
    else die("unknown option " + a);
  }
  const auto seq = make_keys(n, false);
  const auto rnd = make_keys(n, true);
  std::vector<Key> probe = rnd;
  std::shuffle(probe.begin(), probe.end(), std::mt19937_64(7));

  const std::vector<Engine> engines{
      {"quorvel", [&](const fs::path& d, const auto& l, const auto& p) { return run_quorvel(d, l, p, cache_pages); }},
      {"lmdb", run_lmdb},
      {"sqlite", run_sqlite},
  };
  // results[engine][figure] -> one value per round
  std::map<std::string, std::map<std::string, std::vector<double>>> res;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const auto& e : engines) {
      if (!only.empty() && e.name != only) continue;
      for (bool random : {false, true}) {
        const fs::path d = dir / (e.name + (random ? "_rnd" : "_seq"));
        fs::remove_all(d);
        fs::create_directories(d);
        const Figures f = e.run(d, random ? rnd : seq, random ? probe : seq);
        auto& m = res[e.name];
        const std::string tag = random ? "random" : "sequential";
        m[tag + " insert"].push_back(n / f.insert_s);
        m[tag + " commit_ms"].push_back(f.commit_s * 1e3);
        if (random) {
          m["lookup"].push_back(n / f.lookup_s);
          m["lookup per cpu-s"].push_back(n / f.lookup_cpu_s);
          m["scan MB/s"].push_back(f.scan_bytes / f.scan_s / 1e6);
          m["scan MB per cpu-s"].push_back(f.scan_bytes / f.scan_cpu_s / 1e6);
        } else {
          // The file loaded in key order: its leaves lie side by side.
          m["seq scan MB/s"].push_back(f.scan_bytes / f.scan_s / 1e6);
          m["seq scan MB per cpu-s"].push_back(f.scan_bytes / f.scan_cpu_s / 1e6);
        }
        if (!keep) fs::remove_all(d);
      }
    }
  }
  std::printf("storage_bench: n=%zu rounds=%zu cache=%zu pages threads=%d, medians (entries/s unless stated)\n", n,
              rounds, cache_pages, g_threads);
  const char* figs[] = {"sequential insert", "sequential commit_ms", "random insert", "random commit_ms", "lookup",
                        "lookup per cpu-s",  "scan MB/s",            "scan MB per cpu-s",
                        "seq scan MB/s",     "seq scan MB per cpu-s"};
  std::printf("%-22s %14s %14s %14s %10s %10s\n", "figure", "quorvel", "lmdb", "sqlite", "vs lmdb", "vs sqlite");
  for (const char* fig : figs) {
    const double q = median(res["quorvel"][fig]), l = median(res["lmdb"][fig]), s = median(res["sqlite"][fig]);
    const bool time = std::string(fig).find("_ms") != std::string::npos;
    // Ratios read "higher is better" for rates; for times, lmdb/quorvel too.
    std::printf("%-22s %14.1f %14.1f %14.1f %9.2fx %9.2fx\n", fig, q, l, s, time ? l / q : q / l,
                time ? s / q : q / s);
  }

  // Bounded memory: a file of about four times the cache, scanned by a child.
  const std::size_t page_bytes = 8192;
  // Each entry takes well over 80 bytes of file, so the file is at least four times the cache.
  const std::size_t entries = (4 * rss_cache * page_bytes) / 80;
  const fs::path d = dir / "rss";
  fs::remove_all(d);
  fs::create_directories(d);
  {
    Figures f;
    auto m = open_store(d / "big.db", true, rss_cache);
    quorvel_load(*m, make_keys(entries, true), f);
  }
  const std::string file = (d / "big.db").string(), cache = std::to_string(rss_cache);
  const std::string threads = std::to_string(g_threads);
  const char* args[] = {"/proc/self/exe", "--cache",      cache.c_str(), "--threads",
                        threads.c_str(),  "--scan-child", file.c_str(),  nullptr};
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, const_cast<char* const*>(args), environ) != 0) die("spawn");
  ::close(fds[1]);
  char buf[256] = {};
  const ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
  int status = 0;
  waitpid(pid, &status, 0);
  double s = 0;
  long before = 0, peak = 0;
  unsigned long long bytes = 0;
  if (got <= 0 || std::sscanf(buf, "%lf %ld %ld %llu", &s, &before, &peak, &bytes) != 4) die("scan child failed");
  const double cache_mib = rss_cache * page_bytes / 1048576.0;
  std::printf(
      "bounded scan: file %.1f MiB, cache %.1f MiB, peak RSS %.1f MiB = %.2fx the cache (%.1f MiB before the scan), "
      "%.0f MB/s\n",
      fs::file_size(file) / 1048576.0, cache_mib, peak / 1024.0, peak / 1024.0 / cache_mib, before / 1024.0,
      bytes / s / 1e6);
  if (!keep) fs::remove_all(dir);
  return 0;
}
