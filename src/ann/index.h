#pragma once
// The finished, immutable ANN index and its operations.
#include <cstdint>
#include <span>
#include <vector>

#include "ann/binary.h"
#include "ann/config.h"
#include "ann/graph.h"
#include "ann/partition.h"
#include "ann/point.h"
#include "ann/quantize.h"

namespace quorvel::ann {

// One search result: internal point id and exact score (smaller is nearer).
struct Hit {
  std::uint32_t id;
  float score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

struct VexilIndex {
  PointStore points;
  Partition partition;
  CsrGraph graph;
  std::vector<std::uint32_t> cell_medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  Sq8Codes sq8;
  BinaryCodes binary;
  WipedVec<double> cosine_norms;
  VexilConfig config;
  std::uint32_t global_medoid = 0;
  // The SQ8 record is lossless and every stored coordinate equals its code
  // (byte-valued data): L2 scores and keys are then read from the codes, a
  // quarter of the bytes, on integer lanes for a byte-valued query, with the
  // same results. Set by build; false in an index put together from parts.
  bool byte_valued = false;

  VexilIndex() = default;
  VexilIndex(VexilIndex&&) noexcept = default;
  VexilIndex& operator=(VexilIndex&&) noexcept = default;
  VexilIndex(const VexilIndex&) = delete;
  VexilIndex& operator=(const VexilIndex&) = delete;

  // Builds a fresh index; deterministic for a given input and configuration.
  static VexilResult<VexilIndex> build(PointStore points, VexilConfig config);

  bool is_graph_searched() const noexcept { return index_is_graph_searched(config, points.n); }
  // Asks for huge pages under the arrays a search reads at random (vectors,
  // codes, neighbour lists): a walk over a large cell touches a code row and
  // a list per step across tens of megabytes, where small pages make most of
  // those reads miss the TLB. Contents never change; best effort.
  void prefer_huge_pages_for_search() const noexcept;
  // The same advice without the synchronous collapse, for an index filled
  // from stored data: a load does not wait for its pages to be copied into
  // huge ones; the kernel's background collapsing may still do it.
  void advise_huge_pages_for_search() const noexcept;
  bool has_global_traversal() const noexcept {
    return uses_global_traversal(config, points.n, partition.cells.size());
  }

  // Filtered top-k: hits ascending by score, ties by id.
  VexilResult<std::vector<Hit>> search(std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                                       const VexilFilter& filter) const;

  // The routes and the scores they rank by, exposed for tests and tools. They
  // check their arguments (query length, cell and point indices, that the index
  // has what the route reads) and refuse bad ones with InvalidInput. The query
  // must be normalised for Cosine. The exact scan splits a large scan over the
  // data-parallel pool; its answer is the serial scan's, bit for bit.
  VexilResult<std::vector<Hit>> score_search_candidates(std::span<const float> query,
                                                        std::span<const std::uint64_t> cells, std::uint64_t k) const;
  VexilResult<std::vector<Hit>> search_binary(std::span<const float> query, std::span<const std::uint64_t> cells,
                                              std::uint64_t m, std::uint64_t k, std::uint64_t ef) const;
  VexilResult<std::vector<Hit>> beam_search(std::span<const float> query, std::span<const std::uint64_t> cells,
                                            std::uint64_t k, std::uint64_t ef) const;

  // Exact score of point p: squared L2, negated dot, or cosine distance from the norm cache.
  VexilResult<float> exact_score(std::span<const float> query, double query_norm, std::uint32_t p) const;
  // Order-preserving cheap key: SQ8 squared distance (L2, Cosine) or the exact inner-product key.
  VexilResult<std::uint32_t> traversal_key(std::span<const float> query, std::uint32_t p) const;

 private:
  // The routes without argument checks, for the planner.
  std::vector<Hit> scan_cells(std::span<const float> query, std::span<const std::uint64_t> cells, std::uint64_t k) const;
  VexilResult<std::vector<Hit>> binary_cells(std::span<const float> query, std::span<const std::uint64_t> cells,
                                             std::uint64_t m, std::uint64_t k, std::uint64_t ef) const;
  std::vector<Hit> walk_cells(std::span<const float> query, std::span<const std::uint64_t> cells, std::uint64_t k,
                              std::uint64_t ef) const;
};

namespace testing {
// Makes every cell walked and a one-cell walk hand on its list step by step,
// even where a pass over the cell's codes or one selection stands in for them
// (tests compare).
void disable_one_cell_shortcuts(bool disabled) noexcept;
bool one_cell_shortcuts_disabled() noexcept;
// Makes every search answer by the exact scan of its cells: the exact answer
// that benchmarks and tests measure the approximate routes against.
void force_exact_search(bool forced) noexcept;
bool exact_search_forced() noexcept;
}  // namespace testing

// Bounded best-k lists (max-heaps whose root is the worst kept entry).
// An equal score never displaces the root.
void push_best_score(std::vector<std::pair<float, std::uint32_t>>& list, std::uint32_t id, std::uint64_t capacity,
                     float score);
void push_best_key(std::vector<std::uint64_t>& list, std::uint32_t key, std::uint32_t id, std::uint64_t capacity);

}  // namespace quorvel::ann
