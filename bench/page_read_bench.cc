// Reading leaves past the page cache, per page: a file of 8,192 encrypted
// leaves (64 MiB: in the kernel's page cache after the first pass, larger
// than the processor's last-level cache, as a large table is) read
// - page by page (`fetch_page`: one read, a key schedule, HMAC, AES, checksum
//   and structure per page), the way a scan read each leaf before runs;
// - in runs of 32 consecutive pages (`fetch_page_run`: 8 pages per read, one
//   key schedule per run), the way a scan reads a shard's leaves now;
// - and, for the limit, HMAC-SHA256 and AES-256-CTR alone
//   (`PageCipher::decrypt_page`) over 64 stored pages held in memory, as
//   `openssl speed` times them over a buffer that stays in cache.
// Times are the process's CPU. The decrypt-only rate over a read path's rate
// is that path's share of the page-decrypt limit (1.0 would be a read that
// costs nothing but the cryptography).
//
//   page_read_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_temp_dir.h"
#include "buffer/pool.h"
#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace {

using namespace quorvel;

constexpr core::PageId kPages = 8192;
constexpr core::PageId kHotPages = 64;
constexpr std::size_t kRun = 32;

struct PageFile {
  bench::TempDir dir;
  std::array<std::uint8_t, 32> ek{}, mk{};
  std::unique_ptr<crypto::PageCipher> cipher;
  std::unique_ptr<io::MmapIo> io;
  std::vector<std::uint8_t> stored;  // the first kHotPages stored pages, for the decrypt-only limit

  PageFile() {
    ek.fill(0x11);
    mk.fill(0x22);
    cipher = std::make_unique<crypto::PageCipher>(ek, mk, 5);
    const std::string path = dir.path + "/pages.qv";
    auto opened = io::MmapIo::open(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
    if (!opened) std::abort();
    io = std::move(*opened);
    stored.resize(std::size_t{kHotPages} * crypto::kStoredPageSize);
    std::array<std::uint8_t, crypto::kStoredPageSize> sealed;
    std::array<std::uint8_t, page::kPageSize> body;
    for (core::PageId id = 0; id < kPages; ++id) {
      page::Page::new_page(body.data(), id, page::PageType::Leaf, 1);
      // Leaves about as full as a table's: 15 rows of 530 bytes.
      for (std::size_t r = 0; r < 15; ++r) {
        char key[16];
        std::snprintf(key, sizeof key, "k%010zu", std::size_t{id} * 15 + r);
        std::vector<std::uint8_t> value(530, static_cast<std::uint8_t>(r + id));
        if (!page::leaf_node::insert_at(body.data(), r, page::as_bytes(key), page::ValueType::Inline,
                                        page::Bytes(value.data(), value.size())))
          std::abort();
      }
      page::Page::store_checksum(body.data());
      cipher->encrypt_page(id, body, sealed);
      if (!io->write_at(page::page_file_offset(id), sealed)) std::abort();
      if (id < kHotPages) std::copy(sealed.begin(), sealed.end(), stored.begin() + std::size_t{id} * crypto::kStoredPageSize);
    }
  }
};

PageFile& file() {
  static PageFile f;
  return f;
}

void BM_PageByPage(benchmark::State& state) {
  PageFile& f = file();
  for (auto _ : state) {
    for (core::PageId id = 0; id < kPages; ++id) {
      auto pg = buffer::fetch_page(*f.io, id, *f.cipher);
      if (!pg) state.SkipWithError("fetch failed");
      benchmark::DoNotOptimize(pg);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_PageByPage)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Runs(benchmark::State& state) {
  PageFile& f = file();
  std::vector<page::PageRef> out(kRun);
  for (auto _ : state) {
    for (core::PageId id = 0; id < kPages; id += kRun) {
      if (!buffer::fetch_page_run(*f.io, id, out, *f.cipher)) state.SkipWithError("fetch failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_Runs)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_DecryptOnly(benchmark::State& state) {
  PageFile& f = file();
  auto body = std::make_unique<crypto::PageBody>();
  for (auto _ : state) {
    for (core::PageId n = 0; n < kPages; ++n) {
      const core::PageId id = n % kHotPages;
      crypto::StoredPageSpan s(f.stored.data() + std::size_t{id} * crypto::kStoredPageSize, crypto::kStoredPageSize);
      if (!f.cipher->decrypt_page(id, s, *body)) state.SkipWithError("tampered");
      benchmark::DoNotOptimize(body->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_DecryptOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
