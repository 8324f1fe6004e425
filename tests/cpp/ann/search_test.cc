#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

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
    if (ok) all.push_back({p, *idx.exact_score(q, qn, p)});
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
      EXPECT_EQ(h.score, *f.idx.exact_score(q, qn, h.id));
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
  // Walked, not searched from all their keys.
  testing::disable_one_cell_shortcuts(true);
  ASSERT_LT(f.idx.beam_search(f.queries[0], std::vector<std::uint64_t>{10, 11, 12, 13, 14}, 10, 10)->size(), 10u);
  auto got = f.idx.search(f.queries[0], 10, 10, filter);
  testing::disable_one_cell_shortcuts(false);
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

// The cosine score divides by the norm the index keeps for the point, not
// one computed again from its vector: scored alone, four at a time by a scan,
// or in the exact re-ranking of a walk. A norm that differs from the
// vector's (2 for a unit vector) shows which one was used.
TEST(SearchTest, CosineScoresTakeTheKeptNorm) {
  VexilConfig cfg = VexilConfig::with_metric(VexilMetric::Cosine);
  cfg.binary_scan_limit = 0;
  cfg.m_local = 8;
  auto f = make_fixture(cfg, 60, 5);
  VexilIndex& idx = f.idx;
  std::vector<float> q(f.queries[0].begin(), f.queries[0].end());
  normalize_vectors(q, q.size());
  const double qn = std::sqrt(dot_product(q, q));
  for (double& norm : idx.cosine_norms) norm = 2.0;
  auto want = [&](std::uint32_t p) { return cosine_from_dot(dot_product(q, idx.points.vector(p)), qn, 2.0); };
  for (std::uint32_t p = 0; p < idx.points.n; ++p) EXPECT_EQ(*idx.exact_score(q, qn, p), want(p)) << p;
  // Twelve points: with k 2 they are scored in groups of four, with k 60
  // collected one by one.
  for (std::uint64_t k : {2u, 60u}) {
    auto scan = idx.score_search_candidates(q, std::vector<std::uint64_t>{0, 1, 2, 3}, k);
    ASSERT_TRUE(scan);
    for (const Hit& h : *scan) EXPECT_EQ(h.score, want(h.id)) << h.id;
  }
  auto walk = idx.beam_search(q, std::vector<std::uint64_t>{0}, 3, 3);
  ASSERT_TRUE(walk);
  for (const Hit& h : *walk) EXPECT_EQ(h.score, want(h.id)) << h.id;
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

// The fixture's 20 cells of 20 points, with SQ8 codes all zero: every
// traversal key of a query is equal, so a walk with a small budget keeps the
// first points it meets and its answer differs from the exact scan's. Which of
// the two answers search() gives shows the route it took.
struct RouteProbe {
  Fixture f;
  explicit RouteProbe(VexilConfig cfg) : f(make_fixture(with_graph(cfg), 400, 8)) {
    std::fill(f.idx.sq8.codes.begin(), f.idx.sq8.codes.end(), std::uint8_t{0});
  }
  static VexilConfig with_graph(VexilConfig cfg) {
    cfg.binary_scan_limit = 0;  // graph-searched; no filter is small in absolute terms
    cfg.multi_cell_binary_scan_limit = 0;
    cfg.m_local = 8;
    cfg.beam_width = 16;
    cfg.graph_expansion = 1;
    return cfg;
  }
  // "scan", "walk" or "other", after checking that the two answers differ.
  std::string route(const VexilFilter& filter) const {
    const auto& q = f.queries[3];
    auto cells = select_filter_cells(f.idx.partition, filter.constraints());
    auto scan = f.idx.score_search_candidates(q, cells, 5);
    auto walk = f.idx.beam_search(q, cells, 5, 5);
    EXPECT_TRUE(scan && walk);
    EXPECT_NE(*scan, *walk) << "probe cannot tell the routes apart";
    auto got = f.idx.search(q, 5, 5, filter);
    EXPECT_TRUE(got);
    return *got == *scan ? "scan" : *got == *walk ? "walk" : "other";
  }
};

TEST(SearchTest, PlannerRoutesAtTheirBoundaries) {
  const auto one_cell = VexilFilter::create({{0, {1}}, {1, {1}}});      // 20 points, s = 0.05
  const auto two_cells = VexilFilter::create({{0, {1}}, {1, {1, 2}}});  // 40 points in 2 of 20 cells
  const auto all_cells = VexilFilter{};
  struct Case {
    const char* name;
    float sigma_low, sigma_high;
    std::uint64_t scan_limit, multi_limit;
    const VexilFilter* filter;
    const char* route;
  };
  const Case cases[] = {
      {"s equal to sigma_low scans", 0.05f, 0.5f, 0, 0, &one_cell, "scan"},
      {"s just above sigma_low walks", 0.0499f, 0.5f, 0, 0, &one_cell, "walk"},
      {"s equal to sigma_high walks", 0.05f, 0.05f, 0, 0, &one_cell, "walk"},
      {"m equal to binary_scan_limit scans", 0.0f, 0.0f, 20, 0, &one_cell, "scan"},
      {"m above binary_scan_limit walks", 0.0f, 0.0f, 19, 0, &one_cell, "walk"},
      {"several cells within the multi-cell limit scan", 0.0f, 0.0f, 0, 40, &two_cells, "scan"},
      {"several cells beyond the multi-cell limit walk", 0.0f, 0.0f, 0, 39, &two_cells, "walk"},
      {"one cell ignores the multi-cell limit", 0.0f, 0.0f, 0, 400, &one_cell, "walk"},
      {"all cells beyond the multi-cell limit walk", 0.0f, 0.0f, 0, 399, &all_cells, "walk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VexilConfig cfg;
    cfg.sigma_low = c.sigma_low;
    cfg.sigma_high = c.sigma_high;
    cfg.m_greedy = cfg.m_random = 0;  // per-cell walks even when sigma_high > sigma_low
    RouteProbe probe(cfg);
    probe.f.idx.config.binary_scan_limit = c.scan_limit;
    probe.f.idx.config.multi_cell_binary_scan_limit = c.multi_limit;
    EXPECT_EQ(probe.route(*c.filter), c.route);
  }
}

TEST(SearchTest, PerCellWalkVisitsCellsByTheirMedoidKeys) {
  // Two selected cells whose points all have the same traversal key, except the
  // medoid of the lower-numbered cell, which is far. The walk must start with
  // the other cell; its entries then fill the final list, and the equal keys
  // of the later cell cannot displace them.
  VexilConfig cfg;
  cfg.sigma_low = cfg.sigma_high = 0.0f;
  RouteProbe probe(cfg);
  VexilIndex& idx = probe.f.idx;
  const auto filter = VexilFilter::create({{0, {1}}, {1, {1, 2}}});
  const auto cells = select_filter_cells(idx.partition, filter.constraints());
  ASSERT_EQ(cells.size(), 2u);
  const std::uint32_t far = idx.cell_medoids[cells[0]];
  std::fill_n(idx.sq8.codes.begin() + std::ptrdiff_t(far * idx.sq8.dim), idx.sq8.dim, std::uint8_t{255});
  const std::vector<float> q(idx.sq8.mins.begin(), idx.sq8.mins.end());  // code 0 reconstructs to q exactly
  auto got = idx.search(q, 5, 5, filter);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  for (const auto& h : *got) EXPECT_EQ(idx.point_cell[h.id], cells[1]) << h.id;
}

// Six one-dimensional points in three cells (ids 0-2, 3, 4-5) with a graph
// laid by hand, walked globally with a budget of one entry; the walk starts at
// point 0 (point 3, the other entry candidate, is far and has no edges).
struct GlobalWalk {
  VexilIndex idx;
  GlobalWalk(std::vector<float> values, std::vector<std::vector<std::uint32_t>> lists, float beta) {
    VexilConfig cfg;
    cfg.binary_scan_limit = 0;
    cfg.sigma_low = 0.0f;
    cfg.sigma_high = 0.5f;
    cfg.graph_expansion = 1;
    cfg.beta = beta;
    idx = test::make_index(WipedVec<float>(values.begin(), values.end()), 1, {{0, 0, 0, 1, 2, 2}}, cfg);
    std::vector<std::uint32_t> offsets = {0}, flat;
    for (const auto& l : lists) {
      flat.insert(flat.end(), l.begin(), l.end());
      offsets.push_back(static_cast<std::uint32_t>(flat.size()));
    }
    idx.graph = *decode_csr_graph(offsets, flat, 6);
    idx.global_medoid = 0;
    idx.cell_medoids = {0, 3, 4};
  }
  std::uint32_t nearest(std::vector<std::uint64_t> cells) const {
    auto got = idx.beam_search(std::vector<float>{0.0f}, cells, 1, 1);
    EXPECT_TRUE(got && got->size() == 1);
    return got && !got->empty() ? (*got)[0].id : 99;
  }
};

TEST(SearchTest, GlobalWalkStopsAndDetoursByItsTests) {
  // A path 0-1-2-4-5 at distances 10, 5, 7, 8, 0 from the query: after 1 the
  // next candidate (7^2 = 49) is beyond (1 + epsilon)^2 x 25 = 36, so the walk
  // stops at 1 and never reaches 5.
  GlobalWalk path({10, 5, 7, 20, 8, 0}, {{1}, {0, 2}, {1, 4}, {}, {2, 5}, {4}}, 3.0f);
  EXPECT_EQ(path.nearest({0, 1, 2}), 1u);

  // Cells 0 and 1 selected (m/N = 4/6, target 0.4). From 0 the walk meets 1
  // (value 81) and 4 in the unselected cell (value 1), whose neighbour 2
  // (value 0) is the answer. Half of 4's neighbours are useful:
  // 0.5 / (1/81 + 1) > 0.4, so the detour is taken...
  const std::vector<float> values = {10, 9, 0, 20, 1, 50};
  const std::vector<std::vector<std::uint32_t>> lists = {{1, 4}, {0}, {4}, {}, {0, 2}, {4}};
  GlobalWalk taken(values, lists, 3.0f);
  EXPECT_EQ(taken.nearest({0, 1}), 2u);
  // ...unless the detour budget (budget x beta) is 0...
  GlobalWalk no_budget(values, lists, 0.0f);
  EXPECT_EQ(no_budget.nearest({0, 1}), 1u);
  // ...or only a quarter of 4's neighbours lead back into the filter: 0.25 / 1.01 < 0.4.
  GlobalWalk useless(values, {{1, 4}, {0}, {4}, {}, {0, 1, 2, 5}, {4}}, 3.0f);
  EXPECT_EQ(useless.nearest({0, 1}), 1u);
}

TEST(SearchTest, BinaryPoolKeepsTheFirstOfEqualDistances) {
  // Positive multiples of one vector share one sign code, so every point is at
  // Hamming distance 0 from the query; a pool of 2 keeps the first two visited
  // although later points are nearer.
  const std::size_t dim = 8, n = 10;
  WipedVec<float> data(n * dim);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] = float(i + 1) * 0.1f * float(j + 1);
  VexilConfig cfg;
  cfg.binary_rerank_factor = 1;
  cfg.sigma_low = cfg.sigma_high = 0.0f;
  auto idx = test::make_index(std::move(data), dim, {}, cfg);
  std::vector<float> q(dim);
  for (std::size_t j = 0; j < dim; ++j) q[j] = 1.0f * float(j + 1);
  auto got = idx.search(q, 1, 2, VexilFilter{});  // pool = 1 x max(k, ef) = 2 of 10
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(idx.original_ids[(*got)[0].id], 1u);
  auto wide = idx.search(q, 1, 10, VexilFilter{});  // the pool covers every point: exact
  EXPECT_EQ(idx.original_ids[(*wide)[0].id], 9u);
}

TEST(SearchTest, ParallelExactScanEqualsTheSerialScan) {
  // Enough work to split the scan over the pool; values 0..2 give many equal
  // scores, so the slices' ties have to be settled exactly as the serial scan does.
  const std::size_t n = 40000, dim = 64;
  std::mt19937_64 gen(8);
  WipedVec<float> data(n * dim);
  for (auto& x : data) x = float(gen() % 3);
  std::vector<std::uint32_t> a0(n);
  for (std::size_t i = 0; i < n; ++i) a0[i] = static_cast<std::uint32_t>(i % 4);
  VexilConfig cfg;
  cfg.binary_scan_limit = n;    // scan-only: no graph to build
  cfg.binary_rerank_factor = 1;  // but SQ8 codes, which equal the byte values
  auto idx = test::make_index(std::move(data), dim, {a0}, cfg);
  ASSERT_TRUE(idx.byte_valued);
  const std::vector<std::uint64_t> cells = {3, 0, 2, 1};  // visit order differs from id order
  for (auto [k, bytes] : {std::pair{1u, true}, {10u, false}, {10u, true}, {300u, true}}) {
    idx.byte_valued = bytes;  // scores read from the codes, or from the floats
    for (int t = 0; t < 3; ++t) {
      std::vector<float> q(dim);
      for (auto& x : q) x = float(gen() % 3) + (t == 2 ? 0.5f : 0.0f);  // the last query is not byte-valued
      // The serial scan: every point in visit order through one bounded list.
      std::vector<std::pair<float, std::uint32_t>> list;
      for (std::uint64_t c : cells)
        for (std::uint32_t p : idx.partition.cells[c].points) push_best_score(list, p, k, *idx.exact_score(q, 0, p));
      std::vector<Hit> want;
      for (auto [sc, p] : list) want.push_back({p, sc});
      std::sort(want.begin(), want.end(), [](const Hit& a, const Hit& b) {
        return a.score != b.score ? a.score < b.score : a.id < b.id;
      });
      auto got = idx.score_search_candidates(q, cells, k);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << "k=" << k;
    }
  }
}

// A slice evicts, of its entries tied at its worst, the one with the larger
// id; the serial scan may instead evict an earlier slice's entry of that
// score and keep this one. Cells visited in the order 2, 1, 0 put S (score
// 5) alone in the first slice and Q (5), then P (5, smaller id), then R (3)
// in the second: serially R evicts S and the answer is {R, Q}; the second
// slice alone evicts Q, so it must hand Q over beside its best.
TEST(SearchTest, ParallelScanHandsOverTheTiesItsSlicesEvicted) {
  const std::size_t dim = 64, n = 32768;  // four slices of 8192 positions
  const std::size_t cell0 = 20480, cell1 = 4096;
  WipedVec<float> data(n * dim, 100.0f);
  std::vector<std::uint32_t> attr(n);
  for (std::size_t i = 0; i < n; ++i) attr[i] = i < cell0 ? 0 : i < cell0 + cell1 ? 1 : 2;
  auto put = [&](std::size_t i, std::vector<float> v) {
    std::fill_n(data.begin() + std::ptrdiff_t(i * dim), dim, 0.0f);
    std::copy(v.begin(), v.end(), data.begin() + std::ptrdiff_t(i * dim));
  };
  const std::uint32_t P = 10, R = 20, Q = cell0 + 7, S = cell0 + cell1 + 100;
  put(P, {1, 2});
  put(R, {1, 1, 1});
  put(Q, {2, 1});
  put(S, {0, 1, 2});
  VexilConfig cfg;
  cfg.binary_scan_limit = n;  // scan-only
  auto idx = test::make_index(std::move(data), dim, {attr}, cfg);
  ASSERT_EQ(idx.original_ids[Q], Q);  // cells hold consecutive input rows
  const std::vector<std::uint64_t> cells = {2, 1, 0};
  const std::vector<float> q(dim, 0.0f);
  auto got = idx.score_search_candidates(q, cells, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Hit>{{R, 3.0f}, {Q, 5.0f}}));
}

// A query element outside 0..255 (or not whole) keeps the float scores even
// on a byte-valued index: as a byte it would wrap or round.
TEST(SearchTest, ByteLanesTakeOnlyByteQueries) {
  const std::size_t n = 300, dim = 16;
  std::mt19937_64 gen(9);
  WipedVec<float> data(n * dim);
  for (auto& x : data) x = float(gen() % 256);
  VexilConfig cfg;
  cfg.binary_scan_limit = n;
  cfg.binary_rerank_factor = 1;
  auto idx = test::make_index(std::move(data), dim, {}, cfg);
  ASSERT_TRUE(idx.byte_valued);
  const std::vector<std::uint64_t> cells = {0};
  for (float odd : {256.0f, -1.0f, 255.5f}) {
    SCOPED_TRACE(odd);
    std::vector<float> q(dim, 40.0f);
    q[3] = odd;
    auto got = idx.score_search_candidates(q, cells, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reference(idx, q, 10, VexilFilter{}));
  }
}

TEST(SearchTest, RoutesRefuseBadArguments) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;
  cfg.m_local = 8;
  auto f = make_fixture(cfg, 200, 4);
  const auto& q = f.queries[0];
  const std::vector<float> short_q(3, 0.0f);
  const std::vector<std::uint64_t> bad_cells = {0, 20};
  auto expect_error = [](const auto& r, const std::string& msg) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VexilError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), msg);
  };
  expect_error(f.idx.score_search_candidates(q, bad_cells, 5), "cell index 20 is out of range for 20 cells");
  expect_error(f.idx.score_search_candidates(short_q, std::vector<std::uint64_t>{0}, 5),
               "query dimension 3 does not match index dimension 4");
  expect_error(f.idx.beam_search(q, bad_cells, 5, 5), "cell index 20 is out of range for 20 cells");
  expect_error(f.idx.search_binary(q, bad_cells, 10, 5, 5), "cell index 20 is out of range for 20 cells");
  expect_error(f.idx.search_binary(q, std::vector<std::uint64_t>{0}, 11, 5, 5),
               "matching point count 11 differs from the cells' 10");
  expect_error(f.idx.traversal_key(q, 200), "point 200 is out of range for 200 points");
  expect_error(f.idx.traversal_key(short_q, 0), "query dimension 3 does not match index dimension 4");
  expect_error(f.idx.exact_score(q, 0, 4000000000u), "point 4000000000 is out of range for 200 points");
  EXPECT_TRUE(f.idx.traversal_key(q, 199));

  // A scan-only index has neither SQ8 codes nor a graph.
  auto scan_only = make_fixture(VexilConfig{}, 100, 4);
  expect_error(scan_only.idx.traversal_key(q, 0), "the index holds no SQ8 codes to rank by");
  expect_error(scan_only.idx.beam_search(q, std::vector<std::uint64_t>{0}, 5, 5),
               "the index has no search graph to walk");
  EXPECT_TRUE(scan_only.idx.score_search_candidates(q, std::vector<std::uint64_t>{0}, 5));
}

// An unfiltered query on an index of many cells without the global layer
// walks each cell for its share of the answer; a cell whose whole list lands
// among the best of all is walked again in full. Whether the attributes are
// independent of the vectors (the answer spread over the cells) or follow
// them (the answer in one cell), the hits are scored exactly, in order, and
// near the exact answer, and the walks give it on any number of threads.
TEST(SearchTest, EveryCellIsWalkedForItsShare) {
  const std::size_t n = 20000, dim = 16, clusters = 40;
  auto centers = test::random_data(clusters, dim, 71, 6.0f);
  auto noise = test::random_data(n + 30, dim, 72, 1.0f);
  WipedVec<float> data(n * dim);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] = centers[(i % clusters) * dim + j] + noise[i * dim + j];
  for (bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "attributes follow the vectors" : "attributes independent");
    std::vector<std::uint32_t> tag(n);
    for (std::size_t i = 0; i < n; ++i) tag[i] = static_cast<std::uint32_t>(follows ? i % clusters : (i / 7) % 50);
    VexilConfig cfg;
    cfg.binary_scan_limit = 0;  // graph-searched
    cfg.m_local = 12;
    auto idx = test::make_index(WipedVec<float>(data.begin(), data.end()), dim, {tag}, cfg);
    double total = 0;
    for (std::size_t t = 0; t < 30; ++t) {
      std::vector<float> q(dim);
      for (std::size_t j = 0; j < dim; ++j) q[j] = centers[(t % clusters) * dim + j] + noise[(n + t) * dim + j];
      auto got = idx.search(q, 10, 40, VexilFilter{});
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 10u);
      // The cells' walks run on the pool; one thread gives the same answer.
      tbb::task_arena one(1);
      one.execute([&] { EXPECT_EQ(*idx.search(q, 10, 40, VexilFilter{}), *got); });
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].score, *idx.exact_score(q, 0, (*got)[i].id));
        if (i > 0) { EXPECT_LE((*got)[i - 1].score, (*got)[i].score); }
      }
      total += recall(*got, reference(idx, q, 10, VexilFilter{}));
    }
    EXPECT_GE(total / 30, 0.95);
  }
}

// The walked graph of these tests: every odd point but the medoid cut off,
// or one chain from the medoid through `budget` middling points, then the
// worst point, then the `ef` best ones (by key for `q`), so that a walk
// stops at the worst point before it meets the best.
enum class Damage { None, OddPointsCut, ChainPastTheWorst };

void damage_graph(VexilIndex& idx, Damage d, std::span<const float> q, std::uint64_t ef, std::uint64_t budget) {
  const std::uint32_t n = static_cast<std::uint32_t>(idx.points.n), medoid = idx.cell_medoids[0];
  std::vector<std::uint32_t> offsets{0}, neighbors;
  if (d == Damage::OddPointsCut) {
    for (std::uint32_t v = 0; v < n; ++v) {
      for (std::uint32_t w : idx.graph.neighbors_of(v))
        if (w % 2 == 0 || w == medoid) neighbors.push_back(w);
      offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
    }
  } else if (d == Damage::ChainPastTheWorst) {
    std::vector<std::uint32_t> by_key;
    for (std::uint32_t p = 0; p < n; ++p)
      if (p != medoid) by_key.push_back(p);
    std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::pair(*idx.traversal_key(q, a), a) < std::pair(*idx.traversal_key(q, b), b);
    });
    std::vector<std::uint32_t> chain{medoid};
    chain.insert(chain.end(), by_key.begin() + ef, by_key.begin() + ef + budget);
    chain.push_back(by_key.back());
    chain.insert(chain.end(), by_key.begin(), by_key.begin() + ef);
    std::vector<std::uint32_t> next(n, n);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) next[chain[i]] = chain[i + 1];
    for (std::uint32_t v = 0; v < n; ++v) {
      if (next[v] != n) neighbors.push_back(next[v]);
      offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
    }
  } else {
    return;
  }
  idx.graph = *decode_csr_graph(std::move(offsets), std::move(neighbors), n);
}

// The answer of a cell searched from all its keys: its best ef by (key, id),
// re-ranked exactly.
std::vector<Hit> best_by_keys(const VexilIndex& idx, std::span<const float> q, std::uint64_t k, std::uint64_t ef) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
  for (std::uint32_t p = 0; p < idx.points.n; ++p) keyed.emplace_back(*idx.traversal_key(q, p), p);
  std::sort(keyed.begin(), keyed.end());
  keyed.resize(std::min<std::size_t>(keyed.size(), ef));
  std::vector<Hit> hits;
  for (const auto& [key, p] : keyed) hits.push_back({p, *idx.exact_score(q, std::sqrt(dot_product(q, q)), p)});
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    const auto ka = distance_order_key(a.score), kb = distance_order_key(b.score);
    return ka != kb ? ka < kb : a.id < b.id;
  });
  hits.resize(std::min<std::size_t>(hits.size(), k));
  return hits;
}

// A cell no larger than sixteen times its walk's budget is answered from all
// its keys: its best ef by key, re-ranked exactly. Where the graph keeps a
// walk from the best points (cut off, or behind a point keyed worse than the
// walk's full list), the walk's answer misses them and this one is the exact
// answer. Float and byte queries; budgets from a sixteenth of the cell to most
// of it.
TEST(SearchTest, LargeShareCellsAreAnsweredFromAllTheirKeys) {
  constexpr std::size_t n = 10000, dim = 8;
  struct Case {
    const char* name;
    VexilMetric metric;
    bool bytes;
    Damage damage;
  };
  const Case cases[] = {{"cosine", VexilMetric::Cosine, false, Damage::None},
                        {"l2 floats", VexilMetric::L2, false, Damage::None},
                        {"l2 bytes", VexilMetric::L2, true, Damage::None},
                        {"cosine, odd points cut off", VexilMetric::Cosine, false, Damage::OddPointsCut},
                        {"l2, walk stopped before the best", VexilMetric::L2, false, Damage::ChainPastTheWorst}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexilConfig cfg = VexilConfig::with_metric(c.metric);
    cfg.binary_scan_limit = 0;
    cfg.m_local = 8;
    cfg.graph_expansion = 3;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    auto value = [&] { return c.bytes ? std::round(u(rng)) : u(rng); };
    WipedVec<float> data(n * dim);
    for (float& v : data) v = value();
    auto idx = test::make_index(std::move(data), dim, {std::vector<std::uint32_t>(n, 0)}, cfg);
    ASSERT_EQ(idx.partition.cells.size(), 1u);
    ASSERT_EQ(idx.byte_valued, c.bytes);
    const CsrGraph built = idx.graph;
    for (std::uint64_t ef : {209u, 900u, 2400u}) {  // budgets 627 (just above n / 16), 2,700 and 7,200
      for (int t = 0; t < 3; ++t) {
        WipedVec<float> q(dim);
        for (float& v : q) v = value();
        // The routes take the query as the planner hands it over.
        std::vector<float> planned(q.begin(), q.end());
        if (c.metric == VexilMetric::Cosine) normalize_vectors(planned, dim);
        idx.graph = built;
        damage_graph(idx, c.damage, planned, ef, 3 * ef);
        auto got = idx.search(q, 10, ef, VexilFilter{});
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, best_by_keys(idx, planned, 10, ef)) << "ef " << ef;
        if (c.damage == Damage::None) continue;
        const auto exact = reference(idx, q, 10, VexilFilter{});
        EXPECT_EQ(*got, exact) << "ef " << ef;
        testing::disable_one_cell_shortcuts(true);
        auto walk = idx.search(q, 10, ef, VexilFilter{});
        testing::disable_one_cell_shortcuts(false);
        ASSERT_TRUE(walk);
        EXPECT_NE(*walk, exact) << "the walk reached the best points; the fixture shows nothing";
      }
    }
  }
}

// A walk over a cell more than sixteen times its budget runs, and with one
// cell hands on its best ef by one selection; the answer must be the
// step-by-step walk's, also where every key is equal (every cut splits a
// tie, so the walk's order decides). Several cells are walked each alone.
TEST(SearchTest, WalkedCellsGiveTheStepByStepAnswer) {
  constexpr std::size_t n = 10000, dim = 8;
  for (bool equal_keys : {false, true}) {
    SCOPED_TRACE(equal_keys ? "equal keys" : "distinct keys");
    VexilConfig cfg = VexilConfig::with_metric(VexilMetric::Cosine);
    cfg.binary_scan_limit = 0;
    cfg.multi_cell_binary_scan_limit = 0;
    cfg.m_local = 8;
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    WipedVec<float> data(n * dim);
    for (float& v : data) v = u(rng);
    std::vector<std::uint32_t> half(n);
    for (std::size_t i = 0; i < n; ++i) half[i] = static_cast<std::uint32_t>(i % 2);
    auto idx = test::make_index(std::move(data), dim, {half}, cfg);
    if (equal_keys) std::fill(idx.sq8.codes.begin(), idx.sq8.codes.end(), std::uint8_t{0});
    for (const auto& cells : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 1}}) {
      for (std::uint64_t ef : {20u, 100u}) {  // budgets 60 and 300, short of a sixteenth of a cell
        WipedVec<float> q(dim);
        for (float& v : q) v = u(rng);
        auto got = idx.beam_search(q, cells, 10, ef);
        testing::disable_one_cell_shortcuts(true);
        auto walk = idx.beam_search(q, cells, 10, ef);
        testing::disable_one_cell_shortcuts(false);
        ASSERT_TRUE(got && walk);
        EXPECT_EQ(*got, *walk) << cells.size() << " cells, ef " << ef;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::ann
