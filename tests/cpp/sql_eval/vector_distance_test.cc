// The vector distance operators and their side-by-side form: both give the
// bits of element-by-element sums in order, whatever the metric, operand
// order, batch size or special value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "sql/eval/structured_ops.h"

namespace quorvel::sql {
namespace {

// The distance written out plainly: sums in element order, in double.
std::optional<double> plain_distance(VectorMetric m, const std::vector<float>& a, const std::vector<float>& b) {
  double sq = 0, dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    const double d = x - y;
    sq += d * d;
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (m == VectorMetric::L2) return std::sqrt(sq);
  if (m == VectorMetric::InnerProduct) return -dot;
  const double denom = std::sqrt(na) * std::sqrt(nb);
  if (denom == 0.0) return std::nullopt;
  return 1.0 - dot / denom;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(VectorDistance, SideBySideGivesTheOperatorsBits) {
  std::mt19937_64 gen(46);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t dim : {1u, 3u, 8u, 17u, 128u}) {
    std::vector<float> q(dim);
    for (auto& x : q) x = u(gen);
    std::vector<std::vector<float>> rows;
    for (std::size_t r = 0; r < kVectorDistanceBatch; ++r) {
      std::vector<float> v(dim);
      // Values of very different magnitudes make the order of the additions
      // show in the last bits.
      for (auto& x : v) x = u(gen) * (gen() % 2 ? 1e-6f : 1e6f);
      rows.push_back(v);
    }
    rows[1].assign(dim, 0.0f);  // zero norm: NULL under cosine
    rows[2] = q;                // distance 0
    rows[3].assign(dim, -0.0f);
    rows[4][dim - 1] = nan;
    rows[5][0] = inf;
    rows[6][0] = -inf;
    for (VectorMetric m : {VectorMetric::L2, VectorMetric::InnerProduct, VectorMetric::Cosine}) {
      // A full batch (the vector lanes where the processor has them) and
      // short ones (one lane at a time) alike.
      for (std::size_t count : {kVectorDistanceBatch, std::size_t{1}, std::size_t{7}}) {
        std::vector<float> packed(dim * kVectorDistanceBatch);
        for (std::size_t r = 0; r < count; ++r)
          for (std::size_t i = 0; i < dim; ++i) packed[i * kVectorDistanceBatch + r] = rows[r][i];
        double out[kVectorDistanceBatch];
        bool null[kVectorDistanceBatch];
        vector_distances_side_by_side(m, q, packed.data(), count, out, null);
        for (std::size_t r = 0; r < count; ++r) {
          SCOPED_TRACE(::testing::Message() << "dim " << dim << " metric " << int(m) << " count " << count << " row " << r);
          const auto want = plain_distance(m, rows[r], q);
          ASSERT_EQ(null[r], !want.has_value());
          if (want) { EXPECT_TRUE(same_bits(out[r], *want)) << out[r] << " vs " << *want; }
          // The operator, in both operand orders.
          for (bool column_left : {true, false}) {
            const Value a = Value::vector(rows[r]), b = Value::vector(q);
            auto op = column_left ? vector_distance_op(a, b, m) : vector_distance_op(b, a, m);
            ASSERT_TRUE(op);
            ASSERT_EQ(op->is_null(), !want.has_value());
            if (want) { EXPECT_TRUE(same_bits(op->as_real(), *want)) << op->as_real() << " vs " << *want; }
          }
        }
      }
    }
  }
}

// A full batch read where the rows lie (at odd byte offsets, as in a stored
// row) gives the bits of the element-major form.
TEST(VectorDistance, InPlaceBatchGivesTheElementMajorBits) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (std::size_t dim : {1u, 3u, 4u, 7u, 128u, 131u}) {
    std::vector<float> q(dim);
    for (auto& x : q) x = u(gen);
    // Each row starts 2 bytes into its own buffer, the way a vector's
    // elements follow its length in a stored cell.
    std::vector<std::vector<std::uint8_t>> stored(kVectorDistanceBatch, std::vector<std::uint8_t>(2 + 4 * dim));
    std::vector<float> packed(dim * kVectorDistanceBatch);
    const std::uint8_t* rows[kVectorDistanceBatch];
    for (std::size_t r = 0; r < kVectorDistanceBatch; ++r) {
      for (std::size_t i = 0; i < dim; ++i) {
        float x = u(gen) * (gen() % 2 ? 1e-6f : 1e6f);
        if (r == 1) x = 0.0f;  // zero norm: NULL under cosine
        if (r == 2) x = q[i];
        if (r == 3 && i == dim - 1) x = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(stored[r].data() + 2 + 4 * i, &x, 4);
        packed[i * kVectorDistanceBatch + r] = x;
      }
      rows[r] = stored[r].data() + 2;
    }
    for (VectorMetric m : {VectorMetric::L2, VectorMetric::InnerProduct, VectorMetric::Cosine}) {
      double want[kVectorDistanceBatch], got[kVectorDistanceBatch];
      bool want_null[kVectorDistanceBatch], got_null[kVectorDistanceBatch];
      vector_distances_side_by_side(m, q, packed.data(), kVectorDistanceBatch, want, want_null);
      if (!vector_distances_side_by_side_in_place(m, q, rows, got, got_null)) GTEST_SKIP() << "no vector lanes";
      for (std::size_t r = 0; r < kVectorDistanceBatch; ++r) {
        SCOPED_TRACE(::testing::Message() << "dim " << dim << " metric " << int(m) << " row " << r);
        ASSERT_EQ(got_null[r], want_null[r]);
        if (!want_null[r]) {
          EXPECT_TRUE(same_bits(got[r], want[r]) || (std::isnan(got[r]) && std::isnan(want[r])))
              << got[r] << " vs " << want[r];
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
