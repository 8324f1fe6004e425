// The integrity check of a whole database file, serial and on the oneTBB
// pool. Two files of at least 1 GiB of values each (QUORVEL_INTEGRITY_BENCH_MB
// overrides the size in MiB) are built once in a temporary directory: one of
// 400-byte values (mostly leaf pages) and one of 16 KiB values (mostly
// overflow chains); the argument is the value size. The files stay in the OS
// page cache, so the figures are of verification (authentication, checksums,
// Merkle recomputation, structure), not of the drive. Reported: pages/s and
// bytes/s of the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "page/page.h"
#include "txn/integrity.h"
#include "txn/integrity_tbb.h"
#include "txn/write_txn.h"

namespace {

using namespace quorvel;

constexpr std::uint64_t kCommitBytes = 64ull << 20;

using quorvel::bench::TempDir;

std::uint64_t target_bytes() {
  const char* mb = std::getenv("QUORVEL_INTEGRITY_BENCH_MB");
  const std::uint64_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 0;
  return (n > 0 ? n : 1024) << 20;
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  std::uint64_t file_bytes = 0;
  std::string error;
};

// Built on first use for each value size, shared by both benchmarks.
Fixture& fixture(std::size_t value_bytes) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> built;
  std::unique_ptr<Fixture>& f = built[value_bytes];
  if (!f) f = [value_bytes] {
    auto out = std::make_unique<Fixture>();
    const std::string path = out->dir.path + "/bench.qv";
    database::DatabaseBuilder b(path);
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.passphrase("bench");
    auto core = std::move(b).create();
    if (!core) {
      out->error = core.error().text();
      return out;
    }
    out->core = *core;
    std::string value(value_bytes, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const std::uint64_t target = target_bytes();
    std::uint64_t written = 0;
    for (std::uint64_t row = 0; written < target;) {
      auto txn = out->core->begin_write();
      if (!txn) {
        out->error = txn.error().text();
        return out;
      }
      if (row == 0 && !(*txn)->create_table("t")) {
        out->error = "create_table failed";
        return out;
      }
      for (std::uint64_t in_txn = 0; in_txn < kCommitBytes && written < target; in_txn += value_bytes, ++row) {
        for (std::size_t i = 0; i < value.size(); i += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          value[i] = static_cast<char>(x);
        }
        const std::string key = "row" + std::to_string(row);
        if (!(*txn)->insert("t", page::as_bytes(key), page::as_bytes(value), false)) {
          out->error = "insert failed";
          return out;
        }
        written += value_bytes;
      }
      if (auto c = txn::WriteTxn::commit(std::move(*txn)); !c) {
        out->error = c.error().text();
        return out;
      }
    }
    out->file_bytes = std::filesystem::file_size(path);
    return out;
  }();
  return *f;
}

void run(benchmark::State& state, const txn::PageBatchExecutor* executor) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  if (!f.core) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::uint64_t pages = 0;
  for (auto _ : state) {
    auto report = txn::integrity_check(*f.core->manager(), nullptr, executor);
    if (!report) {
      state.SkipWithError(report.error().text().c_str());
      return;
    }
    if (!report->is_ok()) {
      state.SkipWithError("the check reported findings");
      return;
    }
    pages = report->pages_checked;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes));
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(pages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["file_MiB"] = static_cast<double>(f.file_bytes) / (1 << 20);
}

void BM_IntegritySerial(benchmark::State& state) { run(state, nullptr); }

void BM_IntegrityPool(benchmark::State& state) {
  static const txn::PageBatchExecutor pool = txn::tbb_page_executor();
  run(state, &pool);
}

BENCHMARK(BM_IntegritySerial)->Arg(400)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IntegrityPool)->Arg(400)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
