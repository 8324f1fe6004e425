// Page sealing through PageCipher beside the raw OpenSSL primitives on the
// same bytes (AES-256-CTR over the body, HMAC-SHA256 over context, page
// number, IV and ciphertext), and BLAKE3 throughput per kernel.
//
// The Ratio benchmark times both paths in one run and reports
// pagecipher/raw throughput as counters enc_ratio and dec_ratio (target >= 0.8).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/blake3.h"
#include "crypto/blake3_simd.h"
#include "crypto/page_cipher.h"

namespace {

using namespace quorvel::crypto;

// Measures what PageCipher costs over direct OpenSSL calls, and how fast the BLAKE3 kernels hash.
// PageCipher and RawSealer get the same keys and page bodies and fill a stored page laid out as
// IV, ciphertext and tag, so their times can be compared directly. Four benchmarks time one path
// in one direction each, and BM_Ratio alternates them. The BLAKE3 benchmarks select a kernel
// through state that outlives the call, and after measuring they put the best one back so that
// later runs are not affected.
struct Keys {
  std::array<std::uint8_t, 32> enc{}, mac{};
  Keys() {
    for (int i = 0; i < 32; ++i) {
      enc[i] = static_cast<std::uint8_t>(i);
      mac[i] = static_cast<std::uint8_t>(0x80 + i);
    }
  }
};

// The plain OpenSSL way: one cipher context and one HMAC context, reused.
class RawSealer {
 public:
  explicit RawSealer(const Keys& k) : k_(k) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    // Installs the key once, with no IV yet. Later calls pass null for cipher and key, which keeps
    // both and changes only the IV, so the key schedule is not rebuilt for each page.
    EVP_EncryptInit_ex2(ctx_, cipher_, k_.enc.data(), nullptr, nullptr);
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mctx_ = EVP_MAC_CTX_new(mac_);
    // The parameter keeps a pointer to digest_ rather than a copy, so the buffer must live as long
    // as params_. A length of 0 makes OpenSSL measure the string itself.
    params_[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_, 0);
    params_[1] = OSSL_PARAM_construct_end();
  }
  ~RawSealer() {
    EVP_MAC_CTX_free(mctx_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  // iv_ct must point at the IV with the ciphertext directly behind it, since both are fed to the
  // MAC as one run of bytes.
  void tag(std::uint32_t page, const std::uint8_t* iv_ct, std::uint8_t* out) {
    // Two little-endian 32-bit numbers: the context, 1, as also given to PageCipher in these
    // benchmarks, and the page. Page 258 gives 1, 0, 0, 0, 2, 1, 0, 0.
    const std::uint8_t prefix[8] = {1, 0, 0, 0, static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8),
                                    static_cast<std::uint8_t>(page >> 16), static_cast<std::uint8_t>(page >> 24)};
    // Starts a new MAC computation on the reused context, dropping the state of the previous page.
    EVP_MAC_init(mctx_, k_.mac.data(), 32, params_);
    EVP_MAC_update(mctx_, prefix, 8);
    EVP_MAC_update(mctx_, iv_ct, kPageIvSize + kPageBodySize);
    std::size_t n = 0;
    EVP_MAC_final(mctx_, out, &n, 32);
  }

  // The order is fixed: the IV goes into the output first because the encryption reads it from
  // there, and the tag comes last because it covers both IV and ciphertext.
  void seal(std::uint32_t page, const std::uint8_t* body, std::uint8_t* out) {
    RAND_bytes(out, 16);
    int l = 0;
    EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, out, nullptr);
    // CTR is a stream mode, so the ciphertext is as long as the body and no padding or final call
    // is needed.
    EVP_EncryptUpdate(ctx_, out + 16, &l, body, static_cast<int>(kPageBodySize));
    tag(page, out, out + kPageTagOffset);
  }

  bool open(std::uint32_t page, const std::uint8_t* stored, std::uint8_t* body) {
    std::uint8_t t[32];
    tag(page, stored, t);
    // The tag is checked before anything is decrypted, so on a mismatch body is left untouched.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(t, stored + kPageTagOffset, 32) != 0) return false;
    int l = 0;
    EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, stored, nullptr);
    // In CTR mode decrypting is the same XOR with the key stream as encrypting, so the one
    // encryption context serves both directions.
    EVP_EncryptUpdate(ctx_, body, &l, stored + 16, static_cast<int>(kPageBodySize));
    return true;
  }

 private:
  Keys k_;
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  EVP_MAC* mac_;
  EVP_MAC_CTX* mctx_;
  // Seven bytes hold the six characters and the terminating zero. It is not const because the
  // OSSL_PARAM constructor takes a plain char pointer.
  char digest_[7] = "SHA256";  // the parameter points at it
  OSSL_PARAM params_[2];
};

struct Buffers {
  std::unique_ptr<PageBody> body = std::make_unique<PageBody>();
  std::unique_ptr<StoredPage> stored = std::make_unique<StoredPage>();
  std::unique_ptr<PageBody> out = std::make_unique<PageBody>();
  Buffers() {
    // A repeating pattern cut to one byte: i = 20 gives 260, stored as 4.
    for (std::size_t i = 0; i < kPageBodySize; ++i) (*body)[i] = static_cast<std::uint8_t>(i * 13);
  }
};

void BM_PageCipherEncrypt(benchmark::State& state) {
  Keys k;
  const PageCipher c(k.enc, k.mac, 1);
  Buffers b;
  std::uint32_t page = 0;
  for (auto _ : state) {
    // The page number changes with each call, while body and output buffer stay the same.
    c.encrypt_page(page++, *b.body, *b.stored);
    benchmark::DoNotOptimize(b.stored->data());
  }
  // Only body bytes count, not the IV and tag, so the figure is payload throughput. The other page
  // benchmarks count the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_PageCipherEncrypt);

void BM_PageCipherDecrypt(benchmark::State& state) {
  Keys k;
  const PageCipher c(k.enc, k.mac, 1);
  Buffers b;
  // The page number is covered by the tag, so the loop has to open the page under the same number,
  // 7.
  c.encrypt_page(7, *b.body, *b.stored);
  for (auto _ : state) {
    if (!c.decrypt_page(7, *b.stored, *b.out)) state.SkipWithError("tampered");
    benchmark::DoNotOptimize(b.out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_PageCipherDecrypt);

void BM_RawEncrypt(benchmark::State& state) {
  Keys k;
  RawSealer raw(k);
  Buffers b;
  std::uint32_t page = 0;
  for (auto _ : state) {
    raw.seal(page++, b.body->data(), b.stored->data());
    benchmark::DoNotOptimize(b.stored->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_RawEncrypt);

void BM_RawDecrypt(benchmark::State& state) {
  Keys k;
  RawSealer raw(k);
  Buffers b;
  // Sealed once before the loop, so only opening is timed.
  raw.seal(7, b.body->data(), b.stored->data());
  for (auto _ : state) {
    if (!raw.open(7, b.stored->data(), b.out->data())) state.SkipWithError("tampered");
    benchmark::DoNotOptimize(b.out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBodySize));
}
BENCHMARK(BM_RawDecrypt);

// Both paths interleaved in one timing loop, so that frequency changes hit both.
void BM_Ratio(benchmark::State& state) {
  Keys k;
  const PageCipher c(k.enc, k.mac, 1);
  RawSealer raw(k);
  Buffers b;
  using clock = std::chrono::steady_clock;
  double t_enc = 0, t_raw_enc = 0, t_dec = 0, t_raw_dec = 0;
  // Calls per timed block. Reading the clock once per 200 pages keeps its own cost out of the
  // result.
  constexpr int kRounds = 200;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      auto t0 = clock::now();
      for (int i = 0; i < kRounds; ++i) c.encrypt_page(static_cast<std::uint32_t>(i), *b.body, *b.stored);
      auto t1 = clock::now();
      for (int i = 0; i < kRounds; ++i) raw.seal(static_cast<std::uint32_t>(i), b.body->data(), b.stored->data());
      auto t2 = clock::now();
      // Both decrypt loops open what the raw loop above left in b.stored. Its last page was number
      // 199, hence kRounds - 1, and the two paths must agree on the stored format for PageCipher
      // to open it.
      for (int i = 0; i < kRounds; ++i) (void)c.decrypt_page(kRounds - 1, *b.stored, *b.out);
      auto t3 = clock::now();
      for (int i = 0; i < kRounds; ++i) (void)raw.open(kRounds - 1, b.stored->data(), b.out->data());
      auto t4 = clock::now();
      t_enc += std::chrono::duration<double>(t1 - t0).count();
      t_raw_enc += std::chrono::duration<double>(t2 - t1).count();
      t_dec += std::chrono::duration<double>(t3 - t2).count();
      t_raw_dec += std::chrono::duration<double>(t4 - t3).count();
    }
  }
  // Throughput ratio = raw time / PageCipher time.
  state.counters["enc_ratio"] = t_raw_enc / t_enc;
  // If the raw path takes 0.8 s and PageCipher 1.0 s for the same pages, the ratio is 0.8.
  state.counters["dec_ratio"] = t_raw_dec / t_dec;
  // Pages handled by each path in each direction: 3 iterations give 3 * 10 * 200 = 6,000.
  const double pages = static_cast<double>(state.iterations()) * 10 * kRounds;
  state.counters["enc_MBps"] = pages * kPageBodySize / t_enc / 1e6;
  state.counters["raw_enc_MBps"] = pages * kPageBodySize / t_raw_enc / 1e6;
  state.counters["dec_MBps"] = pages * kPageBodySize / t_dec / 1e6;
  state.counters["raw_dec_MBps"] = pages * kPageBodySize / t_raw_dec / 1e6;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond);

// BLAKE3 one-shot hash; the second argument picks the kernel (0 scalar,
// 1 SSE4.1, 2 AVX2, 3 AVX-512) so that one run shows them side by side.
void BM_Blake3(benchmark::State& state) {
  // The argument is cast straight to the enum and also indexes kNames, so the enumerator values
  // and the order of the names must stay in step.
  const auto backend = static_cast<blake3_detail::Backend>(state.range(1));
  if (!blake3_detail::use_backend(backend)) {
    state.SkipWithError("backend not supported by this processor");
    return;
  }
  static const char* const kNames[] = {"scalar", "sse4.1", "avx2", "avx512"};
  state.SetLabel(kNames[state.range(1)]);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  for (auto _ : state) {
    auto d = blake3_hash(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  // Undoes the selection made above; otherwise later benchmarks would hash with this run's kernel.
  blake3_detail::use_backend(blake3_detail::best_backend());
}
BENCHMARK(BM_Blake3)->ArgsProduct({{64, 1024, 8160, 8192, 64 << 10, 1 << 20}, {0, 1, 2, 3}});

// An overflow payload digest as the engine computes it: derive-key mode, a
// 4-byte length, then the value in page-body pieces (so pieces start mid-chunk).
void BM_Blake3PayloadPieces(benchmark::State& state) {
  const auto backend = static_cast<blake3_detail::Backend>(state.range(1));
  if (!blake3_detail::use_backend(backend)) {
    state.SkipWithError("backend not supported by this processor");
    return;
  }
  static const char* const kNames[] = {"scalar", "sse4.1", "avx2", "avx512"};
  state.SetLabel(kNames[state.range(1)]);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // A 64 KiB value makes eight full pieces and a last one of 256 bytes. After the 4 length bytes
  // the first piece starts at offset 4 of a 1024-byte chunk, and the second at offset 996 of the
  // eighth chunk.
  constexpr std::size_t kPiece = 8160;
  for (auto _ : state) {
    Blake3Hasher h = Blake3Hasher::new_derive_key("quorvel bench payload digest");
    // Fixed bytes that do not encode data.size(). The hashing time depends on how many bytes go
    // in, not on their values.
    const std::uint8_t len_le[4] = {1, 2, 3, 4};
    h.update(len_le, 4);
    for (std::size_t at = 0; at < data.size(); at += kPiece)
      h.update(data.data() + at, std::min(kPiece, data.size() - at));
    auto d = h.finalize();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  blake3_detail::use_backend(blake3_detail::best_backend());
}
// Kernel 1 is left out here, but kNames keeps its entry so that 2 and 3 still find their own
// labels.
BENCHMARK(BM_Blake3PayloadPieces)->ArgsProduct({{64 << 10, 1 << 20}, {0, 2, 3}});

}  // namespace
