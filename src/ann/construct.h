#pragma once
// Construction stages: per-cell local graphs, medoids, random overlay, medoid
// chain and cross-cell links.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ann/config.h"
#include "ann/graph.h"
#include "ann/partition.h"
#include "ann/point.h"
#include "ann/quantize.h"

namespace quorvel::ann {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

// distance_order_key of metric_distance between two stored points.
std::uint32_t point_distance_key(const PointStore& points, VexilMetric metric, std::uint32_t a, std::uint32_t b) noexcept;
// Mean vector of the listed points (f64 sums in list order, narrowed).
std::vector<float> cell_centroid(const PointStore& points, std::span<const std::uint32_t> ids);

// Pruned neighbour selection for local index p among local candidates.
std::vector<std::uint32_t> robust_prune(const PointStore& points, std::span<const std::uint32_t> cell_points,
                                        std::uint32_t p, std::span<const std::uint32_t> candidates, float alpha,
                                        std::uint64_t r, VexilMetric metric);

// The edge list of one cell, ascending by (source, target), without duplicates.
// `byte_values`, when given for an L2 build, holds every coordinate of the
// store as a byte of the same value (n * dim, point-major); distances are then
// read from it, with results identical to the float vectors' and a quarter of
// the memory traffic. `cosine_norms`, when given for a Cosine build, is the
// index's norm cache (one entry per point), and says the vectors are the
// index's normalised ones: the graph is then built on their squared
// Euclidean distances, which order pairs as the cosine distance does up to
// rounding. A large cell inserts its points in batches
// spread over the pool; the edges do not depend on the number of threads.
// `how` overrides the batch cap and the first pass's beam (0 keeps the
// build's own choice); batches of one point with the full beam in both
// passes insert the points one at a time, as tests compare against.
struct CellInsertion {
  std::size_t max_batch = 0;
  std::size_t first_pass_beam = 0;
};
std::vector<Edge> build_cell_graph(const PointStore& points, std::uint64_t cell_index,
                                   std::span<const std::uint32_t> cell_points, const VexilConfig& config,
                                   const std::uint8_t* byte_values = nullptr,
                                   std::span<const double> cosine_norms = {}, CellInsertion how = {});
// The same graph as lists: entry i of `offsets` (one per cell point, plus
// one; the first is 0) starts the list of the cell's i-th point in
// `targets`, which holds point ids, each list ascending without duplicates.
struct CellLists {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
};
CellLists build_cell_lists(const PointStore& points, std::uint64_t cell_index,
                           std::span<const std::uint32_t> cell_points, const VexilConfig& config,
                           const std::uint8_t* byte_values = nullptr, std::span<const double> cosine_norms = {},
                           CellInsertion how = {});
// The local graphs of every cell as one graph over all points. The cells
// must be the partition's: consecutive id ranges, in order, covering every
// point.
VexilResult<CsrGraph> build_local_graphs(const PointStore& points, std::span<const PartitionCell> cells,
                                         const VexilConfig& config, const std::uint8_t* byte_values = nullptr,
                                         std::span<const double> cosine_norms = {});

std::vector<std::uint32_t> cell_first_points(std::span<const PartitionCell> cells);
std::vector<std::uint32_t> compute_cell_medoids(const PointStore& points, std::span<const PartitionCell> cells,
                                                VexilMetric metric);
std::uint32_t compute_global_medoid(const PointStore& points, VexilMetric metric);
void add_random_overlay(std::uint64_t n, std::uint64_t m_random, std::uint64_t seed, GraphBuilder& builder);
VexilResult<void> link_cell_medoids(std::span<const std::uint32_t> cell_medoids, GraphBuilder& builder);

// Exact C(a, t) as long as it stays at most the covering limit; error otherwise.
VexilResult<std::uint64_t> covering_subset_count(std::uint64_t t, std::uint64_t a);
VexilResult<std::vector<std::vector<std::uint64_t>>> enumerate_covering_subsets(std::uint64_t a, std::uint64_t t,
                                                                                 std::uint64_t count);

struct CrossCellInputs {
  const PointStore& points;
  const Partition& partition;
  std::span<const std::uint32_t> cell_medoids;
  const CsrGraph& local_snapshot;
  const Sq8Codes& sq8;
  std::span<const std::uint32_t> point_cell;
  const VexilConfig& config;
  std::span<const double> cosine_norms = {};  // the norm cache of a Cosine build
};
VexilResult<void> build_cross_cell_links(const CrossCellInputs& in, GraphBuilder& builder);

}  // namespace quorvel::ann
