// Pinned digests of built indexes and of search answers on fixed seeded inputs.
// Any change to construction or to the walks that alters a single byte of the
// index or a single hit fails here. Integer-valued data makes every distance
// exact, so that case holds on every processor; the float cases depend on the
// rounding of the AVX2+FMA kernels and are pinned for processors that have them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ann/distance.h"
#include "ann/index.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

struct Case {
  VexilIndex idx;
  std::vector<WipedVec<float>> queries;
};

WipedVec<float> integer_data(std::size_t count, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  WipedVec<float> d(count * dim);
  for (auto& x : d) x = static_cast<float>(gen() % 16);
  return d;
}

// attribute 0: i % 3, except the last 10 points, which form a small cell of their own;
// attribute 1: (i / 7) % 8.
std::vector<std::vector<std::uint32_t>> attributes(std::size_t n, bool two) {
  std::vector<std::uint32_t> a0(n), a1(n);
  for (std::size_t i = 0; i < n; ++i) {
    a0[i] = i + 10 >= n ? 7u : static_cast<std::uint32_t>(i % 3);
    a1[i] = static_cast<std::uint32_t>((i / 7) % 8);
  }
  if (two) return {a0, a1};
  return {a0};
}

Case make_case(WipedVec<float> data, WipedVec<float> queries, std::size_t dim, bool two_attrs, const VexilConfig& cfg) {
  const std::size_t n = data.size() / dim;
  Case c{test::make_index(std::move(data), dim, attributes(n, two_attrs), cfg), {}};
  for (std::size_t i = 0; i * dim < queries.size(); ++i)
    c.queries.emplace_back(queries.begin() + i * dim, queries.begin() + (i + 1) * dim);
  return c;
}

// Digest of the hits of every query under a few filters, at a small and a larger ef.
std::uint64_t search_hash(const Case& c, const std::vector<VexilFilter>& filters) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
  };
  for (const auto& q : c.queries)
    for (const auto& f : filters)
      for (std::uint64_t ef : {1u, 4u, 24u}) {
        auto hits = c.idx.search(q, 10, ef, f);
        EXPECT_TRUE(hits) << hits.error().text();
        if (!hits) continue;
        mix(static_cast<std::uint32_t>(hits->size()));
        for (const auto& hit : *hits) {
          std::uint32_t bits;
          std::memcpy(&bits, &hit.score, 4);
          mix(hit.id);
          mix(bits);
        }
      }
  return h;
}

TEST(GoldenTest, IntegerDataTwoPassesSeveralCells) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.m_local = 8;
  cfg.beam_width = 16;
  cfg.vamana_alpha = 1.2f;
  cfg.graph_expansion = 1;
  const std::size_t dim = 20;  // two full blocks of eight and a remainder of four
  const auto c = make_case(integer_data(700, dim, 5), integer_data(12, dim, 6), dim, false, cfg);
  EXPECT_EQ(test::fingerprint_hash(c.idx), 0x80a29aadcc4992f2ull) << std::hex << test::fingerprint_hash(c.idx);
  const std::vector<VexilFilter> filters = {VexilFilter{}, VexilFilter::create({{0, {0, 2}}}),
                                            VexilFilter::create({{0, {1, 7}}})};
  EXPECT_EQ(search_hash(c, filters), 0x2d9e41734dd9376dull) << std::hex << search_hash(c, filters);
}

VexilConfig global_config() {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.sigma_low = 0.0f;
  cfg.sigma_high = 0.5f;
  cfg.m_local = 8;
  cfg.beam_width = 16;
  cfg.m_greedy = 4;
  cfg.m_random = 4;
  cfg.alpha = 0.5f;
  cfg.vamana_alpha = 1.1f;
  cfg.binary_rerank_factor = 2;
  cfg.multi_cell_binary_scan_limit = 0;
  return cfg;
}

TEST(GoldenTest, FloatDataWithGlobalLayer) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests pinned for the AVX2+FMA kernels";
  const std::size_t dim = 37;
  const std::vector<VexilFilter> filters = {VexilFilter{}, VexilFilter::create({{0, {0, 1}}, {1, {1, 2, 3}}}),
                                            VexilFilter::create({{1, {2}}}), VexilFilter::create({{0, {2, 7}}})};
  for (std::uint64_t ranking_limit : {4096u, 0u}) {
    SCOPED_TRACE(ranking_limit);
    VexilConfig cfg = global_config();
    cfg.cross_cell_exact_ranking_limit = ranking_limit;
    const auto c = make_case(test::random_data(600, dim, 21), test::random_data(8, dim, 22), dim, true, cfg);
    ASSERT_TRUE(c.idx.has_global_traversal());
    const std::uint64_t want_index = ranking_limit ? 0xec182b2870ce5118ull : 0x2f03d90b8ff1e3bull;
    const std::uint64_t want_search = 0xd0804d55bc3dda5ull;
    EXPECT_EQ(test::fingerprint_hash(c.idx), want_index) << std::hex << test::fingerprint_hash(c.idx);
    EXPECT_EQ(search_hash(c, filters), want_search) << std::hex << search_hash(c, filters);
  }
}

TEST(GoldenTest, CrossCellCandidatesAtTheScanBoundary) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests pinned for the AVX2+FMA kernels";
  // 25 cells of 8 points. With m_local 3, m_greedy 4 and beam_width 16 the
  // target search width is w = min(16, max(3, ceil(16 / 4))) = 4, so every
  // target cell holds exactly 2w members and is scanned, not searched.
  VexilConfig cfg = global_config();
  cfg.m_local = 3;
  const std::size_t n = 200, dim = 12;
  std::vector<std::uint32_t> a0(n);
  for (std::size_t i = 0; i < n; ++i) a0[i] = static_cast<std::uint32_t>(i % 25);
  auto idx = test::make_index(test::random_data(n, dim, 41), dim, {a0}, cfg);
  ASSERT_TRUE(idx.has_global_traversal());
  EXPECT_EQ(test::fingerprint_hash(idx), 0xfa62ddfe9394a4beull) << std::hex << test::fingerprint_hash(idx);
}

TEST(GoldenTest, CosineOneCell) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests pinned for the AVX2+FMA kernels";
  VexilConfig cfg = VexilConfig::with_metric(VexilMetric::Cosine);
  cfg.binary_scan_limit = 0;
  cfg.multi_cell_binary_scan_limit = 0;  // the unfiltered query walks every cell
  cfg.m_local = 10;
  cfg.beam_width = 20;
  cfg.vamana_alpha = 1.3f;
  const std::size_t dim = 24;
  const auto c = make_case(test::random_data(400, dim, 31), test::random_data(8, dim, 32), dim, false, cfg);
  EXPECT_EQ(test::fingerprint_hash(c.idx), 0x8849803491770e18ull) << std::hex << test::fingerprint_hash(c.idx);
  EXPECT_EQ(search_hash(c, {VexilFilter{}}), 0x92341e5db6b22a05ull) << std::hex << search_hash(c, {VexilFilter{}});
}

// Cosine through every construction stage that measures distances: local
// graphs, cell medoids, exact cross-cell reranking and the global medoid. The
// dimension leaves a remainder after the four-wide dot-product blocks.
TEST(GoldenTest, CosineWithGlobalLayer) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests pinned for the AVX2+FMA kernels";
  VexilConfig cfg = global_config();
  cfg.metric = VexilMetric::Cosine;
  const std::size_t dim = 38;
  const std::vector<VexilFilter> filters = {VexilFilter{}, VexilFilter::create({{0, {0, 1}}, {1, {1, 2, 3}}})};
  const auto c = make_case(test::random_data(600, dim, 51), test::random_data(8, dim, 52), dim, true, cfg);
  ASSERT_TRUE(c.idx.has_global_traversal());
  EXPECT_EQ(test::fingerprint_hash(c.idx), 0x99f1a3690da29397ull) << std::hex << test::fingerprint_hash(c.idx);
  EXPECT_EQ(search_hash(c, filters), 0x8656b3bb046b992ull) << std::hex << search_hash(c, filters);
}

}  // namespace
}  // namespace quorvel::ann
