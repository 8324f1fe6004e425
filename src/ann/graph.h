#pragma once
// The index graph in compressed sparse row form, its validators, and the
// mutable builder that collects edges during construction.
#include <cstdint>
#include <span>
#include <vector>

#include "ann/config.h"
#include "ann/partition.h"

namespace quorvel::ann {

struct CsrGraph {
  std::vector<std::uint32_t> offsets;  // node_count + 1
  std::vector<std::uint32_t> neighbors;
  std::uint64_t node_count = 0;

  std::span<const std::uint32_t> neighbors_of(std::uint32_t v) const noexcept {
    return {neighbors.data() + offsets[v], neighbors.data() + offsets[v + 1]};
  }
  // The part of v's (ascending) list inside [lo, hi].
  std::span<const std::uint32_t> neighbors_within(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) const noexcept;
};

VexilResult<CsrGraph> decode_csr_graph(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                       std::uint64_t node_count);
VexilResult<void> validate_graph_neighbors(const CsrGraph& graph);
VexilResult<void> validate_local_graphs(const CsrGraph& graph, std::span<const PartitionCell> cells,
                                        std::span<const std::uint32_t> medoids, bool reach);
VexilResult<void> check_local_graph_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell);

class GraphBuilder {
 public:
  static VexilResult<GraphBuilder> create(std::uint64_t node_count);

  VexilResult<void> push_edge(std::uint32_t src, std::uint32_t dst);
  // Unchecked append for producers that have range-checked themselves.
  void append(std::uint32_t src, std::uint32_t dst) { rows_[src].push_back(dst); }
  std::uint64_t row_count() const noexcept { return rows_.size(); }
  const std::vector<std::uint32_t>& row(std::uint32_t v) const noexcept { return rows_[v]; }

  VexilResult<CsrGraph> snapshot() const;
  VexilResult<CsrGraph> into_csr() &&;

 private:
  std::vector<std::vector<std::uint32_t>> rows_;
  std::uint64_t node_count_ = 0;
};

}  // namespace quorvel::ann
