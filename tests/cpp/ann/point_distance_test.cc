#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ann/distance.h"
#include "ann/point.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

TEST(PointStoreTest, CreateChecks) {
  auto r = PointStore::create(WipedVec<float>(10, 0.0f), 3, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vector data length 10 must be divisible by dimension 3");
  r = PointStore::create(WipedVec<float>(4, 0.0f), 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vector dimension must be greater than zero");
  r = PointStore::create(WipedVec<float>(6, 0.0f), 2, {{1, 2, 3}, {1, 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attribute column 1 length 2 must equal point count 3");
  r = PointStore::create({}, 4, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);

  WipedVec<float> nan_data(8, 0.0f);
  nan_data[5] = std::numeric_limits<float>::quiet_NaN();
  r = PointStore::create(std::move(nan_data), 2, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VexilError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message().rfind("vector value at flat index 5 must be finite with absolute magnitude at most ", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find(" for dimension 2, got NaN"), std::string::npos);
}

TEST(PointStoreTest, MagnitudeBoundIsInclusiveAndPrintedWithoutExponent) {
  const std::uint64_t dim = 128;
  const double bound = magnitude_bound(dim);
  float f = static_cast<float>(bound);
  if (static_cast<double>(f) > bound) f = std::nextafter(f, 0.0f);
  std::vector<float> v(dim, 0.0f);
  v[3] = f;
  EXPECT_TRUE(check_flat_vectors(v, dim, "vector"));
  v[3] = -f;
  EXPECT_TRUE(check_flat_vectors(v, dim, "vector"));
  v[3] = std::nextafter(f, INFINITY);
  auto r = check_flat_vectors(v, dim, "query");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("query value at flat index 3 must be finite with absolute magnitude at most ", 0), 0u);
  EXPECT_EQ(m.find("e+"), std::string::npos) << m;
  EXPECT_NEAR(magnitude_bound(1), 6.52e18, 0.01e18);
}

// Values are tested in blocks: the first offender is found wherever it lies,
// in a later block, on a block's edge, or before another offender of its block.
TEST(PointStoreTest, FirstOffenderAcrossBlocks) {
  const std::uint64_t dim = 7;
  const float big = static_cast<float>(magnitude_bound(dim) * 1.5);
  struct Case {
    std::vector<std::pair<std::size_t, float>> bad;
    std::size_t first;
  };
  const Case cases[] = {
      {{}, 700},
      {{{600, NAN}}, 600},
      {{{520, NAN}, {300, INFINITY}}, 300},
      {{{256, -big}, {257, NAN}}, 256},
      {{{255, -INFINITY}, {256, big}}, 255},
      {{{699, big}}, 699},
  };
  for (const Case& c : cases) {
    std::vector<float> v(700);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 11) - 5.0f;
    for (auto [at, x] : c.bad) v[at] = x;
    EXPECT_EQ(first_out_of_bound(v, dim), c.first);
    auto r = check_flat_vectors(v, dim, "vector");
    EXPECT_EQ(r.has_value(), c.first == v.size());
    if (!r) {
      EXPECT_EQ(r.error().message().rfind(fmt::format("vector value at flat index {} ", c.first), 0), 0u) << r.error().message();
    }
  }
}

// Asking for huge pages never changes what the memory holds, whatever the
// range: empty, smaller than a huge page, or spanning several off alignment.
TEST(MemoryTest, HugePagesKeepContents) {
  std::vector<std::uint32_t> big((std::size_t{7} << 20) / 4 + 123);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const auto want = big;
  prefer_huge_pages(nullptr, 1 << 22);
  prefer_huge_pages(big.data(), 0);
  prefer_huge_pages(big.data() + 1, 4096);
  prefer_huge_pages(reinterpret_cast<const char*>(big.data()) + 3, big.size() * 4 - 3);
  EXPECT_EQ(big, want);
  big.back() = 1;  // still writable
  EXPECT_EQ(big.back(), 1u);
}

TEST(FormatPlainTest, ShortestWithoutExponent) {
  EXPECT_EQ(format_plain(1.0e20), "100000000000000000000");
  EXPECT_EQ(format_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(format_plain(3.25), "3.25");
  EXPECT_EQ(format_plain(2.0f), "2");
  EXPECT_EQ(format_plain(-0.5f), "-0.5");
  EXPECT_EQ(format_plain(std::numeric_limits<float>::infinity()), "inf");
}

// Plain references in the documented summation orders.
double dot_reference(const std::vector<float>& a, const std::vector<float>& b) {
  double l[4] = {0, 0, 0, 0};
  const std::size_t blocks = a.size() / 4;
  for (std::size_t i = 0; i < blocks * 4; ++i) l[i % 4] += double(a[i]) * double(b[i]);
  double s = (l[0] + l[2]) + (l[1] + l[3]);
  for (std::size_t i = blocks * 4; i < a.size(); ++i) s += double(a[i]) * double(b[i]);
  return s;
}

// Squared L2 with `lanes` accumulators: blocks of `lanes` positions add
// (a - b)^2 into their lanes (fused on the 8-lane path), the lanes reduce
// pairwise, the remainder is added one by one unfused.
float l2_reference(const float* a, const float* b, std::size_t n, std::size_t lanes) {
  float l[8] = {};
  const std::size_t blocks = n / lanes;
  for (std::size_t i = 0; i < blocks * lanes; ++i) {
    const float d = a[i] - b[i];
    if (lanes == 8) l[i % 8] = std::fmaf(d, d, l[i % 8]);
    else l[i % 4] = l[i % 4] + d * d;
  }
  float s = lanes == 8 ? ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7])) : (l[0] + l[1]) + (l[2] + l[3]);
  for (std::size_t i = blocks * lanes; i < n; ++i) {
    const float d = a[i] - b[i];
    s = s + d * d;
  }
  return s;
}

float sq8_reference(const float* q, const std::uint8_t* c, const float* mins, const float* scales, std::size_t n,
                    bool eight_lanes) {
  float l[8] = {}, s = 0.0f;
  std::size_t i = 0;
  if (eight_lanes) {
    for (; i + 8 <= n; i += 8)
      for (std::size_t j = 0; j < 8; ++j) {
        const float d = q[i + j] - std::fmaf(float(c[i + j]), scales[i + j], mins[i + j]);
        l[j] = std::fmaf(d, d, l[j]);
      }
    s = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  }
  for (; i < n; ++i) {
    const float d = q[i] - std::fmaf(float(c[i]), scales[i], mins[i]);
    s = s + d * d;
  }
  return s;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(DistanceTest, KernelsMatchReferencesBitForBit) {
  const bool fast = cpu_has_avx2_fma();
  for (std::size_t len : {1u, 3u, 4u, 7u, 8u, 20u, 31u, 32u, 33u, 100u, 784u}) {
    SCOPED_TRACE(len);
    auto a = test::random_data(1, len, 11 + len, 3.0f);
    auto b = test::random_data(1, len, 97 + len, 3.0f);
    std::vector<float> va(a.begin(), a.end()), vb(b.begin(), b.end());
    // dot_product: the same bits on every path.
    EXPECT_EQ(dot_product(va, vb), dot_reference(va, vb));
    EXPECT_EQ(dot_product_scalar(va.data(), vb.data(), len), dot_reference(va, vb));
    // Squared L2: eight fused lanes with AVX2+FMA, four plain lanes otherwise.
    EXPECT_EQ(bits(l2_squared_distance(va, vb)), bits(l2_reference(va.data(), vb.data(), len, fast ? 8 : 4)));
    EXPECT_EQ(bits(l2_squared_scalar(va.data(), vb.data(), len)), bits(l2_reference(va.data(), vb.data(), len, 4)));
    // Inner product: one sequential f64 accumulator.
    double s = -0.0;
    for (std::size_t i = 0; i < len; ++i) s += double(va[i]) * double(vb[i]);
    EXPECT_EQ(inner_product_distance(va, vb), static_cast<float>(-s));

    // The four-at-once kernels give each pair's single-kernel bits.
    std::vector<WipedVec<float>> xs;
    const float* ptr[13];
    for (int j = 0; j < 13; ++j) {
      xs.push_back(test::random_data(1, len, 500 + 7 * len + j, 3.0f));
      ptr[j] = xs.back().data();
    }
    float four[4];
    double dots[4];
    l2_squared_distance4(va.data(), ptr, len, four);
    dot_product4(va.data(), ptr, len, dots);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(bits(four[j]), bits(l2_squared_distance(va, {ptr[j], len})));
      EXPECT_EQ(dots[j], dot_product(va, {ptr[j], len}));
    }
    // Counts that end in a full group of four and in short ones.
    for (auto metric : {VexilMetric::L2, VexilMetric::InnerProduct, VexilMetric::Cosine})
      for (std::size_t count : {3u, 4u, 6u, 12u, 13u}) {
        float out[13];
        metric_distances(metric, va.data(), ptr, count, len, out);
        for (std::size_t j = 0; j < count; ++j)
          EXPECT_EQ(bits(out[j]), bits(metric_distance(metric, va, {ptr[j], len}))) << count << " " << j;
      }
    // Cosine from cached norms gives the bits of the three-dot-product formula,
    // a zero vector included.
    std::fill(xs[5].begin(), xs[5].end(), 0.0f);
    double norms[6];
    float cos[6];
    for (int j = 0; j < 6; ++j) norms[j] = std::sqrt(dot_product({ptr[j], len}, {ptr[j], len}));
    cosine_distances(va.data(), std::sqrt(dot_product(va, va)), ptr, norms, 6, len, cos);
    for (int j = 0; j < 6; ++j) {
      const std::vector<float> x(ptr[j], ptr[j] + len);
      const double den = std::sqrt(dot_reference(x, x)) * std::sqrt(dot_reference(va, va));
      const float want =
          den == 0.0 ? 1.0f : static_cast<float>(1.0 - std::clamp(dot_reference(va, x) / den, -1.0, 1.0));
      EXPECT_EQ(bits(cos[j]), bits(want)) << j;
      EXPECT_EQ(bits(cosine_distance(va, x)), bits(want)) << j;
    }
  }
  // Subnormal and very large values: the four-at-once dot products (fused on
  // AVX2+FMA) still give each pair's bits, since every product is exact.
  {
    const std::vector<float> a = {1e-45f, 3e-39f, 5e17f, -5e17f, 1.0000001f, 3.0f, -7.5e-20f, 1e10f, 0.1f};
    std::vector<std::vector<float>> xs(4, a);
    for (std::size_t j = 0; j < 4; ++j) std::rotate(xs[j].begin(), xs[j].begin() + 2 * j + 1, xs[j].end());
    const float* ptr[4] = {xs[0].data(), xs[1].data(), xs[2].data(), xs[3].data()};
    double dots[4];
    dot_product4(a.data(), ptr, a.size(), dots);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(dots[j], dot_reference(a, xs[j])) << j;
  }
  // Fewer than one block: the plain sequential sum.
  std::vector<float> a = {1.5f, -2.0f, 0.25f}, b = {0.5f, 1.0f, 3.0f};
  float seq = 0.0f;
  for (int i = 0; i < 3; ++i) seq += (a[i] - b[i]) * (a[i] - b[i]);
  EXPECT_EQ(l2_squared_distance(a, b), seq);
}

TEST(DistanceTest, ByteKernelEqualsFloatKernel) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "the byte kernel serves the AVX2+FMA path only";
  std::mt19937_64 gen(3);
  // Odd and even block counts, remainders, and a length past the exact-integer limit.
  for (std::size_t len : {5u, 8u, 16u, 24u, 37u, 784u, 2072u, 2100u}) {
    SCOPED_TRACE(len);
    std::vector<std::vector<std::uint8_t>> v(6, std::vector<std::uint8_t>(len));
    for (auto& x : v)
      for (auto& c : x) c = static_cast<std::uint8_t>(gen() % 3 == 0 ? 255 * (gen() % 2) : gen() % 256);
    std::vector<std::vector<float>> f;
    for (auto& x : v) f.emplace_back(x.begin(), x.end());
    const std::uint8_t* ptr[5] = {v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data()};
    float out[5];
    l2_squared_distances_u8(v[0].data(), ptr, 5, len, out);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(bits(out[j]), bits(l2_squared_distance(f[0], f[j + 1]))) << j;
  }
  // Rows as far apart as bytes go: from 259 blocks of eight each lane's sum
  // passes 2^24, where float additions round and integer lanes would not.
  // Below that the total does, so a last odd block of eight must join the
  // lanes (257 blocks) rather than the one-by-one tail.
  for (std::size_t len : {2056u, 2064u, 2072u, 4096u}) {
    SCOPED_TRACE(len);
    const std::vector<std::uint8_t> zero(len, 0), full(len, 255);
    const std::vector<float> fz(len, 0.0f), ff(len, 255.0f);
    const std::uint8_t* ptr[2] = {full.data(), zero.data()};
    float out[2];
    l2_squared_distances_u8(zero.data(), ptr, 2, len, out);
    EXPECT_EQ(bits(out[0]), bits(l2_squared_distance(fz, ff)));
    EXPECT_EQ(out[1], 0.0f);
  }
}

TEST(DistanceTest, MetricEdgeCases) {
  std::vector<float> a = {1, 2}, b = {3, 4}, zero = {0, 0}, neg = {-1, -2};
  EXPECT_EQ(inner_product_distance(a, b), -11.0f);
  EXPECT_EQ(cosine_distance(zero, a), 1.0f);
  EXPECT_NEAR(cosine_distance(a, a), 0.0f, 1e-7);
  EXPECT_EQ(cosine_distance(a, neg), 2.0f);
  EXPECT_EQ(metric_distance(VexilMetric::L2, a, b), 8.0f);
  EXPECT_EQ(inner_product_distance(std::span<const float>(), std::span<const float>()), 0.0f);
}

TEST(DistanceTest, Sq8KernelMatchesReconstruction) {
  const std::size_t dim = 21;
  auto q = test::random_data(1, dim, 5, 2.0f);
  std::vector<std::uint8_t> codes(dim);
  std::vector<float> mins(dim), scales(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    codes[i] = static_cast<std::uint8_t>(i * 11);
    mins[i] = -1.0f + 0.01f * i;
    scales[i] = 0.01f;
  }
  EXPECT_EQ(bits(sq8_l2_squared(q.data(), codes.data(), mins.data(), scales.data(), dim)),
            bits(sq8_reference(q.data(), codes.data(), mins.data(), scales.data(), dim, cpu_has_avx2_fma())));
  EXPECT_EQ(bits(sq8_l2_squared_scalar(q.data(), codes.data(), mins.data(), scales.data(), dim)),
            bits(sq8_reference(q.data(), codes.data(), mins.data(), scales.data(), dim, false)));
}

// The batched form scores rows four at a time; each row must keep the bits of
// the one-row kernel (walks compare keys for equality), tails and partial
// groups included.
TEST(DistanceTest, Sq8BatchMatchesOneRowKernel) {
  for (const std::size_t dim : {std::size_t{5}, std::size_t{21}, std::size_t{384}}) {
    const std::size_t rows = 7;
    auto q = test::random_data(1, dim, 9, 3.0f);
    std::vector<std::uint8_t> codes(rows * dim);
    std::vector<float> mins(dim), scales(dim);
    std::mt19937 gen(static_cast<unsigned>(dim));
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
    for (std::size_t i = 0; i < dim; ++i) {
      mins[i] = -2.0f + 0.003f * static_cast<float>(i);
      scales[i] = 0.0157f + 0.0001f * static_cast<float>(i % 7);
    }
    for (const std::size_t count : {std::size_t{1}, std::size_t{4}, rows}) {
      std::vector<const std::uint8_t*> ptrs;
      for (std::size_t r = 0; r < count; ++r) ptrs.push_back(codes.data() + (count - 1 - r) * dim);
      std::vector<float> out(count);
      sq8_l2_squared_distances(q.data(), ptrs.data(), count, mins.data(), scales.data(), dim, out.data());
      for (std::size_t r = 0; r < count; ++r)
        EXPECT_EQ(bits(out[r]), bits(sq8_l2_squared(q.data(), ptrs[r], mins.data(), scales.data(), dim)))
            << "dim " << dim << " count " << count << " row " << r;
    }
  }
}

TEST(DistanceTest, OrderKey) {
  const float vals[] = {-INFINITY, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, INFINITY};
  for (std::size_t i = 0; i + 1 < std::size(vals); ++i) {
    EXPECT_LT(distance_order_key(vals[i]), distance_order_key(vals[i + 1])) << vals[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(key_value(distance_order_key(vals[i]))), std::bit_cast<std::uint32_t>(vals[i]));
  }
}

TEST(PointStoreTest, NormalizeAndCosineNormCache) {
  WipedVec<float> data = {3, 4, 0, 0};
  normalize_vectors(data, 2);
  EXPECT_FLOAT_EQ(data[0], 0.6f);
  EXPECT_FLOAT_EQ(data[1], 0.8f);
  EXPECT_EQ(data[2], 0.0f);
  EXPECT_EQ(data[3], 0.0f);

  auto cache_for = [](float squared_norm) {
    auto s = test::make_store(WipedVec<float>{std::sqrt(squared_norm)}, 1);
    return build_cosine_norm_cache(s, VexilMetric::Cosine);
  };
  for (float ok : {1.00005f, 0.99995f, 0.0f}) EXPECT_TRUE(cache_for(ok)) << ok;
  for (float bad : {1.0002f, 0.5f}) {
    auto r = cache_for(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VexilError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message().rfind("cosine point 0 must be zero or unit-normalized, got squared norm ", 0), 0u);
  }
  auto l2 = build_cosine_norm_cache(test::make_store(WipedVec<float>{5.0f}, 1), VexilMetric::L2);
  ASSERT_TRUE(l2);
  EXPECT_TRUE(l2->empty());

  // Over many points every norm is cached at its point, and of several
  // refused points the first is named, wherever the work is split.
  WipedVec<float> many;
  for (int p = 0; p < 50000; ++p) {
    const float a = static_cast<float>(p) * 0.001f;
    many.push_back(p % 7 == 0 ? 0.0f : std::cos(a));
    many.push_back(p % 7 == 0 ? 0.0f : std::sin(a));
  }
  auto cached = build_cosine_norm_cache(test::make_store(many, 2), VexilMetric::Cosine);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 50000u);
  for (int p = 0; p < 50000; ++p) ASSERT_NEAR((*cached)[p], p % 7 == 0 ? 0.0 : 1.0, 1e-6) << p;
  many[2 * 41234] = 2.0f;
  many[2 * 30001 + 1] = 0.5f;
  auto refused = build_cosine_norm_cache(test::make_store(many, 2), VexilMetric::Cosine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("cosine point 30001 must be zero or unit-normalized, got squared norm ", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace quorvel::ann
