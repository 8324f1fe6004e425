#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

TEST(DistanceTest, KernelsMatchReferences) {
  for (std::size_t len : {1u, 3u, 4u, 7u, 8u, 31u, 32u, 33u, 100u, 784u}) {
    SCOPED_TRACE(len);
    auto a = test::random_data(1, len, 11 + len, 3.0f);
    auto b = test::random_data(1, len, 97 + len, 3.0f);
    std::vector<float> va(a.begin(), a.end()), vb(b.begin(), b.end());
    // dot_product: the same bits on every path.
    EXPECT_EQ(dot_product(va, vb), dot_reference(va, vb));
    EXPECT_EQ(dot_product_scalar(va.data(), vb.data(), len), dot_reference(va, vb));
    // Squared L2: close to an exact double sum on either path.
    double exact = 0;
    for (std::size_t i = 0; i < len; ++i) exact += (double(va[i]) - vb[i]) * (double(va[i]) - vb[i]);
    EXPECT_NEAR(l2_squared_distance(va, vb), exact, exact * 1e-5);
    EXPECT_NEAR(l2_squared_scalar(va.data(), vb.data(), len), exact, exact * 1e-5);
    // Inner product: one sequential f64 accumulator.
    double s = -0.0;
    for (std::size_t i = 0; i < len; ++i) s += double(va[i]) * double(vb[i]);
    EXPECT_EQ(inner_product_distance(va, vb), static_cast<float>(-s));
  }
  // Fewer than one block: the plain sequential sum.
  std::vector<float> a = {1.5f, -2.0f, 0.25f}, b = {0.5f, 1.0f, 3.0f};
  float seq = 0.0f;
  for (int i = 0; i < 3; ++i) seq += (a[i] - b[i]) * (a[i] - b[i]);
  EXPECT_EQ(l2_squared_distance(a, b), seq);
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
  double exact = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double r = std::fma(double(codes[i]), double(scales[i]), double(mins[i]));
    exact += (q[i] - r) * (q[i] - r);
  }
  EXPECT_NEAR(sq8_l2_squared(q.data(), codes.data(), mins.data(), scales.data(), dim), exact, exact * 1e-5);
  EXPECT_NEAR(sq8_l2_squared_scalar(q.data(), codes.data(), mins.data(), scales.data(), dim), exact, exact * 1e-5);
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
}

}  // namespace
}  // namespace quorvel::ann
