#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ann/distance.h"
#include "ann/index.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

// Plain brute-force reference: every matching point scored with the index's
// exact score, sorted by (score under totalOrder, id), cut to k.
std::vector<Hit> reference(const VexilIndex& idx, std::span<const float> query, std::uint64_t k,
                           const VexilFilter& filter) {
  std::vector<float> q(query.begin(), query.end());
  if (idx.config.metric == VexilMetric::Cosine) normalize_vectors(q, q.size());
  const double qn = std::sqrt(dot_product(q, q));
  std::vector<Hit> all;
  for (std::uint32_t p = 0; p < idx.points.n; ++p) {
    bool ok = true;
    for (const auto& [a, vals] : filter.constraints())
      ok = ok && std::binary_search(vals.begin(), vals.end(), idx.points.attribute(p, a));
    if (ok) all.push_back({p, idx.exact_score(q, qn, p)});
  }
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
    const auto ka = distance_order_key(a.score), kb = distance_order_key(b.score);
    return ka != kb ? ka < kb : a.id < b.id;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

struct Fixture {
  VexilIndex idx;
  std::vector<WipedVec<float>> queries;
};

// n points in `clusters` blobs, attribute 0 = i % 4, attribute 1 = i % 5.
Fixture make_fixture(VexilConfig cfg, std::size_t n, std::size_t dim, std::size_t clusters = 8) {
  auto centers = test::random_data(clusters, dim, 100, 5.0f);
  auto noise = test::random_data(n + 20, dim, 101, 1.0f);
  WipedVec<float> data(n * dim);
  std::vector<std::uint32_t> a0(n), a1(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] = centers[(i % clusters) * dim + j] + noise[i * dim + j];
    a0[i] = static_cast<std::uint32_t>(i % 4);
    a1[i] = static_cast<std::uint32_t>(i % 5);
  }
  Fixture f{test::make_index(std::move(data), dim, {a0, a1}, cfg), {}};
  for (std::size_t i = 0; i < 20; ++i) {
    WipedVec<float> q(dim);
    for (std::size_t j = 0; j < dim; ++j) q[j] = centers[(i % clusters) * dim + j] + noise[(n + i) * dim + j];
    f.queries.push_back(std::move(q));
  }
  return f;
}

bool matches(const VexilIndex& idx, std::uint32_t p, const VexilFilter& f) {
  for (const auto& [a, vals] : f.constraints())
    if (!std::binary_search(vals.begin(), vals.end(), idx.points.attribute(p, a))) return false;
  return true;
}

double recall(const std::vector<Hit>& got, const std::vector<Hit>& want) {
  std::size_t hit = 0;
  for (const auto& w : want)
    hit += std::count_if(got.begin(), got.end(), [&](const Hit& h) { return h.id == w.id; });
  return want.empty() ? 1.0 : double(hit) / double(want.size());
}

TEST(SearchTest, ExactScanMatchesReferenceForEveryMetric) {
  for (auto metric : {VexilMetric::L2, VexilMetric::InnerProduct, VexilMetric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    auto f = make_fixture(VexilConfig::with_metric(metric), 400, 6);  // scan-only
    ASSERT_FALSE(f.idx.is_graph_searched());
    const VexilFilter filters[] = {VexilFilter{}, VexilFilter::create({{0, {1, 3}}}), VexilFilter::create({{0, {2}}, {1, {4}}})};
    for (const auto& filter : filters) {
      for (std::uint64_t k : {1u, 7u, 25u, 1000u}) {
        for (const auto& q : f.queries) {
          auto got = f.idx.search(q, k, 0, filter);
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, reference(f.idx, q, k, filter));
        }
      }
    }
  }
}

TEST(SearchTest, GraphWalkFindsNeighboursAndHonoursFilters) {
  for (auto metric : {VexilMetric::L2, VexilMetric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VexilConfig cfg = VexilConfig::with_metric(metric);
    cfg.binary_scan_limit = 0;  // graph-searched, and filters skip the binary route
    cfg.multi_cell_binary_scan_limit = 0;
    cfg.sigma_low = cfg.sigma_high = 0.0f;
    cfg.m_local = 12;
    cfg.beam_width = 32;
    auto f = make_fixture(cfg, 2000, 12);
    ASSERT_TRUE(f.idx.is_graph_searched());
    const VexilFilter filters[] = {VexilFilter{}, VexilFilter::create({{0, {0}}}), VexilFilter::create({{1, {1, 2, 3}}})};
    for (const auto& filter : filters) {
      double total = 0;
      for (const auto& q : f.queries) {
        auto got = f.idx.search(q, 10, 40, filter);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 10u);
        for (std::size_t i = 0; i < got->size(); ++i) {
          EXPECT_TRUE(matches(f.idx, (*got)[i].id, filter));
          if (i > 0) {
            EXPECT_LE((*got)[i - 1].score, (*got)[i].score);
          }
        }
        total += recall(*got, reference(f.idx, q, 10, filter));
      }
      EXPECT_GE(total / f.queries.size(), 0.9);
    }
  }
}

TEST(SearchTest, GlobalTraversalStaysInsideTheFilter) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.multi_cell_binary_scan_limit = 0;
  cfg.sigma_low = 0.0f;
  cfg.sigma_high = 0.5f;
  cfg.m_local = 8;
  cfg.beam_width = 24;
  auto f = make_fixture(cfg, 1200, 8);
  ASSERT_TRUE(f.idx.has_global_traversal());
  const VexilFilter filters[] = {VexilFilter::create({{0, {0, 1}}}), VexilFilter{}};
  for (const auto& filter : filters) {
    double total = 0;
    for (const auto& q : f.queries) {
      auto got = f.idx.search(q, 10, 30, filter);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 10u);
      for (const auto& h : *got) EXPECT_TRUE(matches(f.idx, h.id, filter));
      total += recall(*got, reference(f.idx, q, 10, filter));
    }
    EXPECT_GE(total / f.queries.size(), 0.8);
  }
}

TEST(SearchTest, BinaryRouteRerankedExactly) {
  VexilConfig cfg;
  cfg.binary_rerank_factor = 8;
  cfg.binary_scan_limit = 100000;  // scan-only index; every filter takes the binary route
  cfg.sigma_low = cfg.sigma_high = 0.0f;
  auto f = make_fixture(cfg, 3000, 16);
  ASSERT_FALSE(f.idx.binary.words.empty());
  const auto filter = VexilFilter::create({{1, {0, 1, 2}}});
  double total = 0;
  for (const auto& q : f.queries) {
    auto got = f.idx.search(q, 10, 20, filter);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 10u);
    const double qn = 0;
    for (const auto& h : *got) {
      EXPECT_TRUE(matches(f.idx, h.id, filter));
      EXPECT_EQ(h.score, f.idx.exact_score(q, qn, h.id));
    }
    total += recall(*got, reference(f.idx, q, 10, filter));
  }
  EXPECT_GE(total / f.queries.size(), 0.6);
  // A pool that covers every matching point answers exactly.
  auto all = f.idx.search(f.queries[0], 10, 5000, filter);
  EXPECT_EQ(*all, reference(f.idx, f.queries[0], 10, filter));
}

TEST(SearchTest, InputErrorsAndEmptyAnswers) {
  auto f = make_fixture(VexilConfig{}, 100, 4);
  auto r = f.idx.search(std::vector<float>(3, 0.0f), 5, 5, VexilFilter{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query dimension 3 does not match index dimension 4");
  r = f.idx.search(std::vector<float>(4, 0.0f), 5, 5, VexilFilter::create({{2, {1}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attribute index 2 is out of range for 2 attributes");
  std::vector<float> nan_q = {0, std::numeric_limits<float>::quiet_NaN(), 0, 0};
  r = f.idx.search(nan_q, 5, 5, VexilFilter{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("query value at flat index 1 must be finite", 0), 0u);
  EXPECT_TRUE(f.idx.search(f.queries[0], 0, 5, VexilFilter{})->empty());
  EXPECT_TRUE(f.idx.search(f.queries[0], 5, 5, VexilFilter::create({{0, {9}}}))->empty());
  EXPECT_TRUE(f.idx.search(f.queries[0], 5, 5, VexilFilter::create({{0, {}}}))->empty());
}

TEST(SearchTest, HugeSizesSaturate) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.sigma_low = cfg.sigma_high = 0.0f;
  cfg.m_local = 8;
  auto f = make_fixture(cfg, 300, 4);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  auto got = f.idx.search(f.queries[0], huge, huge, VexilFilter{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 300u);
  EXPECT_EQ(*got, reference(f.idx, f.queries[0], huge, VexilFilter{}));
  got = f.idx.search(f.queries[0], 3, huge, VexilFilter::create({{0, {1}}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
}

TEST(SearchTest, ShortGraphAnswerFallsBackToExactScan) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.sigma_low = cfg.sigma_high = 0.0f;
  cfg.multi_cell_binary_scan_limit = 0;  // several cells still take the walk
  cfg.m_local = 8;
  auto f = make_fixture(cfg, 400, 4);
  // Without edges the walk only reaches the cell medoids.
  f.idx.graph = *decode_csr_graph(std::vector<std::uint32_t>(401, 0), {}, 400);
  const auto filter = VexilFilter::create({{0, {2}}});
  ASSERT_LT(f.idx.beam_search(f.queries[0], std::vector<std::uint64_t>{10, 11, 12, 13, 14}, 10, 10).size(), 10u);
  auto got = f.idx.search(f.queries[0], 10, 10, filter);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reference(f.idx, f.queries[0], 10, filter));
}

TEST(SearchTest, CosineZeroQueryScoresOne) {
  auto f = make_fixture(VexilConfig::with_metric(VexilMetric::Cosine), 50, 3);
  auto got = f.idx.search(std::vector<float>(3, 0.0f), 5, 5, VexilFilter{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*got)[i].score, 1.0f);
    EXPECT_EQ((*got)[i].id, i);  // ties by ascending id
  }
}

TEST(SearchTest, BoundedListsNeverDisplaceOnTies) {
  std::vector<std::pair<float, std::uint32_t>> scores;
  push_best_score(scores, 9, 2, 1.0f);
  push_best_score(scores, 8, 2, 2.0f);
  push_best_score(scores, 1, 2, 2.0f);  // equal to the worst: dropped
  push_best_score(scores, 2, 0, 0.0f);
  EXPECT_EQ(scores.front(), (std::pair<float, std::uint32_t>{2.0f, 8}));
  push_best_score(scores, 1, 2, 0.5f);
  EXPECT_EQ(scores.front(), (std::pair<float, std::uint32_t>{1.0f, 9}));
  std::vector<std::uint64_t> keys;
  push_best_key(keys, 5, 1, 1);
  push_best_key(keys, 5, 0, 1);
  EXPECT_EQ(keys.front() & 0xFFFFFFFFu, 1u);
  push_best_key(keys, 0, 0, 0);
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace quorvel::ann
