#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <cstring>
#include <random>
#include <set>

#include "ann/construct.h"
#include "ann/index.h"
#include "test_util.h"

namespace quorvel::ann {
namespace {

std::vector<std::uint32_t> iota_ids(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(LocalGraphTest, SmallCellsAreCompleteAndLargeCellsChained) {
  auto store = test::make_store(test::random_data(80, 6, 1), 6);
  VexilConfig cfg;
  cfg.m_local = 4;
  cfg.beam_width = 8;
  EXPECT_TRUE(build_cell_graph(store, 0, iota_ids(3, 4), cfg).empty());
  auto complete = build_cell_graph(store, 0, iota_ids(10, 15), cfg);  // 5 points = m_local + 1
  EXPECT_EQ(complete.size(), 20u);

  const auto cell = iota_ids(10, 70);
  auto edges = build_cell_graph(store, 2, cell, cfg);
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
  EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end());
  std::set<Edge> set(edges.begin(), edges.end());
  std::vector<int> degree(80, 0);
  for (auto [a, b] : edges) {
    EXPECT_NE(a, b);
    EXPECT_TRUE(a >= 10 && a < 70 && b >= 10 && b < 70);
    ++degree[a];
  }
  for (std::uint32_t p = 10; p < 70; ++p) EXPECT_LE(degree[p], 4 + 2);
  for (std::uint32_t p = 10; p + 1 < 70; ++p) {
    EXPECT_TRUE(set.count({p, p + 1}) && set.count({p + 1, p})) << p;
  }
  EXPECT_EQ(build_cell_graph(store, 2, cell, cfg), edges);  // same seed and cell index
  EXPECT_NE(build_cell_graph(store, 3, cell, cfg), edges);  // another cell position, another generator
}

TEST(LocalGraphTest, IdenticalPointsKeepOnlyFirstCandidateButStayConnected) {
  auto store = test::make_store(WipedVec<float>(40 * 3, 0.25f), 3);
  VexilConfig cfg;
  cfg.m_local = 4;
  const auto cell = iota_ids(0, 40);
  // Every distance is 0: ties keep candidate order and each later candidate is dominated.
  EXPECT_EQ(robust_prune(store, cell, 0, std::vector<std::uint32_t>{3, 1, 0, 2}, 1.0f, 4, VexilMetric::L2),
            std::vector<std::uint32_t>{3});
  auto edges = build_cell_graph(store, 0, cell, cfg);
  std::set<Edge> set(edges.begin(), edges.end());
  for (std::uint32_t p = 0; p + 1 < 40; ++p) EXPECT_TRUE(set.count({p, p + 1}) && set.count({p + 1, p}));
  EXPECT_EQ(compute_cell_medoids(store, std::vector<PartitionCell>{{{}, iota_ids(0, 40)}}, VexilMetric::L2)[0], 0u);
}

TEST(GlobalGraphTest, OverlayAndMedoidChain) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    auto b = GraphBuilder::create(2);
    add_random_overlay(2, 4, seed, *b);
    auto g = std::move(*b).into_csr();
    const bool swapped = !g->neighbors.empty();
    EXPECT_EQ(g->neighbors, swapped ? (std::vector<std::uint32_t>{1, 0}) : std::vector<std::uint32_t>{});
  }
  auto b1 = GraphBuilder::create(50), b2 = GraphBuilder::create(50);
  add_random_overlay(50, 6, 9, *b1);
  add_random_overlay(50, 6, 9, *b2);
  for (std::uint32_t v = 0; v < 50; ++v) {
    EXPECT_EQ(b1->row(v), b2->row(v));
    EXPECT_EQ(std::count(b1->row(v).begin(), b1->row(v).end(), v), 0);
    EXPECT_LE(b1->row(v).size(), 6u);
  }
  auto none = GraphBuilder::create(50);
  add_random_overlay(50, 0, 9, *none);
  EXPECT_TRUE(none->row(0).empty());

  auto chain = GraphBuilder::create(42);
  ASSERT_TRUE(link_cell_medoids(std::vector<std::uint32_t>{7, 30, 41}, *chain));
  EXPECT_EQ(chain->row(7), std::vector<std::uint32_t>{30});
  EXPECT_EQ(chain->row(30), (std::vector<std::uint32_t>{7, 41}));
  EXPECT_EQ(chain->row(41), std::vector<std::uint32_t>{30});
  auto r = link_cell_medoids(std::vector<std::uint32_t>{7, 42}, *chain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph node 42 is outside the builder's 42-node range");
}

TEST(CoveringTest, SubsetBoundAndEnumeration) {
  struct Case {
    std::uint64_t t, a;
    bool ok;
  } cases[] = {{6, 13, true}, {8, 16, false}, {2, 91, true}, {2, 92, false}, {1, 4096, true}, {1, 4097, false}, {4096, 4097, false}};
  for (auto c : cases) {
    auto r = covering_subset_count(c.t, c.a);
    EXPECT_EQ(r.has_value(), c.ok) << c.t << " " << c.a;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                fmt::format("covering strength t={} over {} attributes requires more than 4096 subsets; lower t or reduce "
                            "the attribute schema",
                            c.t, c.a));
    }
  }
  EXPECT_EQ(*covering_subset_count(2, 91), 4095u);
  auto subsets = enumerate_covering_subsets(4, 2, 6);
  ASSERT_TRUE(subsets);
  EXPECT_EQ(*subsets, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  auto empty = enumerate_covering_subsets(3, 0, 1);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0].empty());
}

// The cross-cell links of the first point of a small index of 2-D points
// (one attribute, so each cell's value is its covering key), in selection
// order, as input indices.
std::vector<std::uint32_t> cross_links_of_first(std::vector<float> xy, std::vector<std::uint32_t> cell,
                                                std::uint64_t m_greedy) {
  VexilConfig cfg;
  cfg.binary_scan_limit = 0;  // trained SQ8 codes and local graphs
  cfg.m_greedy = m_greedy;
  auto idx = test::make_index(WipedVec<float>(xy.begin(), xy.end()), 2, {cell}, cfg);
  auto builder = GraphBuilder::create(idx.points.n);
  EXPECT_TRUE(builder);
  CrossCellInputs in{idx.points, idx.partition, idx.cell_medoids, idx.graph, idx.sq8, idx.point_cell, cfg};
  EXPECT_TRUE(build_cross_cell_links(in, *builder));
  std::uint32_t p = 0;
  while (idx.original_ids[p] != 0) ++p;
  std::vector<std::uint32_t> out;
  for (std::uint32_t v : builder->row(p)) out.push_back(idx.original_ids[v]);
  return out;
}

TEST(CrossCellTest, GreedyScoreDiscountsDistanceEvenWithoutNewKeys) {
  // Point 0 at the origin; cell 1 holds 1 (distance^2 1e-6) and 2 (0.0025),
  // cell 2 holds 3 (4). The first pick is 1. Then 2 adds no new key but
  // scores 0.001 / 0.0025 = 0.4, above 3's (1 + 0.001) / 4: without the
  // 0.001 every candidate without a new key would score 0 and lose to 3.
  EXPECT_EQ(cross_links_of_first({0, 0, 0.001f, 0, 0.05f, 0, 2, 0}, {0, 1, 1, 2}, 2),
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(CrossCellTest, EqualScoresGoToTheFirstGathered) {
  // 1 (cell 1) and 2 (cell 2) are both at distance 1 with one new key each,
  // and as near by SQ8 codes: the target cells rank by cell index, cell 1's
  // members are gathered first and 1 wins the tie.
  EXPECT_EQ(cross_links_of_first({0, 0, 1, 0, 0, 1}, {0, 1, 2}, 1), (std::vector<std::uint32_t>{1}));
}

TEST(BuildTest, OrchestrationCases) {
  VexilConfig bad;
  bad.m_local = 0;
  auto empty = VexilIndex::build(test::make_store({}, 3), bad);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot build index from empty point store");
  auto badcfg = VexilIndex::build(test::make_store(WipedVec<float>(3, 1.0f), 3), bad);
  ASSERT_FALSE(badcfg);
  EXPECT_EQ(badcfg.error().message(), "m_local must be greater than zero");

  auto single = test::make_index(WipedVec<float>{1, 2}, 2, {}, VexilConfig{});
  EXPECT_EQ(single.cell_medoids, std::vector<std::uint32_t>{0});
  EXPECT_EQ(single.graph.offsets, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(single.global_medoid, 0u);

  // Inner product: scan structures only, whatever the size and thresholds.
  VexilConfig ip = VexilConfig::with_metric(VexilMetric::InnerProduct);
  ip.binary_scan_limit = 0;
  ip.binary_rerank_factor = 2;
  auto ipx = test::make_index(test::random_data(200, 4, 2), 4, {std::vector<std::uint32_t>(200, 1)}, ip);
  EXPECT_TRUE(ipx.graph.neighbors.empty());
  EXPECT_TRUE(ipx.sq8.codes.empty());
  EXPECT_TRUE(ipx.binary.words.empty());
  EXPECT_FALSE(ipx.is_graph_searched());

  // binary_scan_limit boundary: 50 points scan-only, 51 graph-searched.
  VexilConfig lim;
  lim.binary_scan_limit = 50;
  lim.m_local = 8;
  auto at = test::make_index(test::random_data(50, 4, 3), 4, {}, lim);
  EXPECT_TRUE(at.graph.neighbors.empty());
  EXPECT_TRUE(at.sq8.codes.empty());
  auto above = test::make_index(test::random_data(51, 4, 3), 4, {}, lim);
  EXPECT_FALSE(above.graph.neighbors.empty());
  EXPECT_EQ(above.sq8.codes.size(), 51u * 4);

  // Covering feasibility is checked only when cross-cell links will be built.
  VexilConfig cover;
  cover.sigma_low = 0.0f;
  cover.sigma_high = 0.5f;
  cover.covering_strength = 8;
  cover.binary_scan_limit = 0;
  std::vector<std::vector<std::uint32_t>> sixteen(16, std::vector<std::uint32_t>{0, 1});
  auto r = VexilIndex::build(test::make_store(WipedVec<float>(2, 0.5f), 1, sixteen), cover);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "covering strength t=8 over 16 attributes requires more than 4096 subsets; lower t or reduce the attribute schema");
  cover.sigma_high = cover.sigma_low;
  EXPECT_TRUE(VexilIndex::build(test::make_store(WipedVec<float>(2, 0.5f), 1, sixteen), cover));
}

TEST(BuildTest, CosineVectorsAreUnitAndInvariantsHold) {
  VexilConfig cfg = VexilConfig::with_metric(VexilMetric::Cosine);
  cfg.binary_scan_limit = 0;
  cfg.m_local = 6;
  std::vector<std::uint32_t> a0, a1;
  for (int i = 0; i < 300; ++i) {
    a0.push_back(i % 3);
    a1.push_back((i / 7) % 2);
  }
  auto idx = test::make_index(test::random_data(300, 5, 4), 5, {a0, a1}, cfg);
  for (std::uint32_t p = 0; p < 300; ++p) {
    const auto v = idx.points.vector(p);
    double s = 0;
    for (float x : v) s += double(x) * x;
    EXPECT_NEAR(s, 1.0, 1e-5);
    EXPECT_EQ(idx.points.attribute(p, 0), a0[idx.original_ids[p]]);
  }
  auto ids = idx.original_ids;
  std::sort(ids.begin(), ids.end());
  for (std::uint32_t i = 0; i < 300; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_TRUE(std::is_sorted(idx.point_cell.begin(), idx.point_cell.end()));
  EXPECT_EQ(idx.partition.cells.size(), 6u);
  EXPECT_TRUE(validate_graph_neighbors(idx.graph));
  EXPECT_TRUE(validate_local_graphs(idx.graph, idx.partition.cells, idx.cell_medoids, true));
  EXPECT_TRUE(check_local_graph_edges(idx.graph, idx.point_cell));
  EXPECT_EQ(idx.cosine_norms.size(), 300u);
}

TEST(BuildTest, IdenticalWithOneThreadAndWithAllThreads) {
  const std::size_t n = 900, dim = 8;
  std::vector<std::uint32_t> a0, a1;
  for (std::size_t i = 0; i < n; ++i) {
    a0.push_back(static_cast<std::uint32_t>((i * 7) % 3));
    a1.push_back(static_cast<std::uint32_t>((i / 5) % 4));
  }
  for (std::uint64_t ranking_limit : {4096u, 0u}) {
    SCOPED_TRACE(ranking_limit);
    VexilConfig cfg;
    cfg.binary_scan_limit = 0;  // graph-searched
    cfg.sigma_low = 0.0f;       // global stage: cross-cell links, overlay, medoid chain
    cfg.sigma_high = 0.5f;
    cfg.binary_rerank_factor = 2;
    cfg.m_local = 8;
    cfg.beam_width = 16;
    cfg.cross_cell_exact_ranking_limit = ranking_limit;
    auto build = [&](int threads) {
      tbb::task_arena arena(threads);
      return arena.execute([&] { return test::make_index(test::random_data(n, dim, 77), dim, {a0, a1}, cfg); });
    };
    const auto one = build(1);
    const auto all = build(std::max(2, tbb::info::default_concurrency()));
    ASSERT_TRUE(one.has_global_traversal());
    EXPECT_FALSE(one.binary.words.empty());
    EXPECT_NE(one.global_medoid, 0u + n);  // in range
    EXPECT_EQ(test::fingerprint(one), test::fingerprint(all));
    EXPECT_TRUE(validate_graph_neighbors(one.graph));
    EXPECT_TRUE(validate_local_graphs(one.graph, one.partition.cells, one.cell_medoids, true));
    // The global layer crosses cells.
    EXPECT_FALSE(check_local_graph_edges(one.graph, one.point_cell));
  }
}

// A cell large enough to insert its points in batches spread over the pool:
// the graph must not depend on the number of threads, for float and
// byte-valued data and for each graph metric. The 8-thread build runs
// several times (more threads than cores included), as the split of the
// batches differs from run to run.
TEST(LocalGraphTest, BatchedInsertionIsTheSameOnAnyThreadCount) {
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 8);
  const std::size_t n = 5000, dim = 4;
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<int> cluster(0, 7), byte(0, 40);
  WipedVec<float> floats(n * dim), bytes(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = cluster(gen);
    for (std::size_t j = 0; j < dim; ++j) {
      floats[i * dim + j] = static_cast<float>(c * 10 + byte(gen)) * 0.01f;
      bytes[i * dim + j] = static_cast<float>(c * 20 + byte(gen));
    }
  }
  struct Case {
    const char* name;
    VexilMetric metric;
    const WipedVec<float>* data;
  };
  for (const Case& c : {Case{"l2 floats", VexilMetric::L2, &floats}, Case{"l2 bytes", VexilMetric::L2, &bytes},
                        Case{"cosine", VexilMetric::Cosine, &floats}}) {
    SCOPED_TRACE(c.name);
    VexilConfig cfg = VexilConfig::with_metric(c.metric);
    cfg.binary_scan_limit = 0;
    cfg.m_local = 12;
    cfg.beam_width = 24;
    auto build = [&](int threads) {
      tbb::task_arena arena(threads);
      return arena.execute([&] { return test::make_index(*c.data, dim, {}, cfg); });
    };
    const auto one = build(1);
    EXPECT_EQ(c.metric == VexilMetric::L2 && c.data == &bytes, one.byte_valued);
    EXPECT_TRUE(validate_local_graphs(one.graph, one.partition.cells, one.cell_medoids, true));
    const std::string want = test::fingerprint(one);
    for (int threads : {2, 4, 8, 8, 8, 64})
      EXPECT_TRUE(test::fingerprint(build(threads)) == want) << threads << " threads";
  }
}

// Recall@10 of a graph walk with a small beam against the exact answer, on
// fixed clustered data sets in one cell: the build, in batches, with a
// narrower first pass and (Cosine) on the normalised vectors' squared
// Euclidean distances, must find neighbours as well as inserting the points
// one at a time with the full beam in both passes, on the metric's own
// distances, does on the same data. A
// narrow search beam and a small degree make the walk depend on the graph's
// quality. One-at-a-time builds under other seeds land within about a tenth
// of a point of each other here, and a first pass on a quarter of this beam
// lost about half a point on the cosine sets, so the margin is a quarter
// of a point of the summed figures.
TEST(LocalGraphTest, BatchedInsertionKeepsRecall) {
  const std::size_t n = 6000, dim = 24, queries = 300, k = 10, sets = 4;
  for (VexilMetric metric : {VexilMetric::L2, VexilMetric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VexilConfig cfg = VexilConfig::with_metric(metric);
    cfg.binary_scan_limit = 0;
    cfg.m_local = 12;
    cfg.beam_width = 64;
    cfg.graph_expansion = 1;
    std::size_t batched = 0, one_at_a_time = 0;
    for (std::size_t set = 0; set < sets; ++set) {
      std::mt19937_64 gen(19 + set);
      std::normal_distribution<float> unit(0.0f, 1.0f);
      std::vector<float> centers(40 * dim);
      for (auto& x : centers) x = unit(gen) * 3.0f;
      WipedVec<float> data((n + queries) * dim);
      for (std::size_t i = 0; i < n + queries; ++i) {
        const std::size_t c = gen() % 40;
        for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] = centers[c * dim + j] + unit(gen);
      }
      std::vector<float> qs(data.begin() + static_cast<std::ptrdiff_t>(n * dim), data.end());
      data.resize(n * dim);
      if (metric == VexilMetric::Cosine)
        for (std::size_t q = 0; q < queries; ++q) {
          double sum = 0;
          for (std::size_t j = 0; j < dim; ++j) sum += double(qs[q * dim + j]) * qs[q * dim + j];
          for (std::size_t j = 0; j < dim; ++j) qs[q * dim + j] = static_cast<float>(qs[q * dim + j] / std::sqrt(sum));
        }
      auto idx = test::make_index(data, dim, {}, cfg);
      auto plain = test::make_index(std::move(data), dim, {}, cfg);
      {
        auto builder = GraphBuilder::create(n);
        ASSERT_TRUE(builder);
        // Without the norm cache a Cosine cell is built on cosine distances.
        for (const auto& [a, b] : build_cell_graph(plain.points, 0, iota_ids(0, n), cfg, nullptr, {},
                                                   {.max_batch = 1, .first_pass_beam = cfg.beam_width}))
          ASSERT_TRUE(builder->push_edge(a, b));
        auto graph = std::move(*builder).into_csr();
        ASSERT_TRUE(graph);
        plain.graph = std::move(*graph);
      }
      ASSERT_NE(test::fingerprint(idx), test::fingerprint(plain));
      const std::uint64_t cells[] = {0};
      for (std::size_t q = 0; q < queries; ++q) {
        const std::span<const float> query(qs.data() + q * dim, dim);
        auto exact = idx.score_search_candidates(query, cells, k);
        ASSERT_TRUE(exact);
        auto hits = [&](const VexilIndex& x) {
          auto walk = x.beam_search(query, cells, k, 10);
          EXPECT_TRUE(walk);
          std::size_t found = 0;
          for (const auto& h : *walk)
            found += std::ranges::any_of(*exact, [&](const auto& e) { return e.id == h.id; });
          return found;
        };
        batched += hits(idx);
        one_at_a_time += hits(plain);
      }
    }
    fmt::print("recall@10 batched {:.4f}, one at a time {:.4f}\n", double(batched) / double(sets * queries * k),
               double(one_at_a_time) / double(sets * queries * k));
    EXPECT_GE(batched + sets * queries * k / 400, one_at_a_time);
  }
}

}  // namespace
}  // namespace quorvel::ann
