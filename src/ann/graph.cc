/*
 * Turns edges into a compact graph of one offset array and one neighbour array, and checks graphs
 * that arrive already in that form. Edges collect in one growable row per node, and convert sorts,
 * deduplicates and joins the rows. A graph from raw arrays passes decode_csr_graph, which checks
 * only that slices and ids are in range. validate_graph_neighbors then establishes the strictly
 * ascending lists that the binary searches in neighbors_within rely on, so it belongs before the
 * reachability walk of validate_local_graphs. Failures come back as error results.
 */
#include "ann/graph.h"

#include <algorithm>
#include <fmt/format.h>

#include "ann/memory.h"

namespace quorvel::ann {

std::span<const std::uint32_t> CsrGraph::neighbors_within(std::uint32_t v, std::uint32_t lo,
                                                          std::uint32_t hi) const noexcept {
  // Node v must be below node_count, since offsets[v + 1] is read unchecked. With the list 2, 5,
  // 9, 12 and the range 5 to 9, the lower bound stops at 5 and the upper bound at 12, giving 5, 9.
  // Both ends are inclusive.
  const std::uint32_t* b = neighbors.data() + offsets[v];
  const std::uint32_t* e = neighbors.data() + offsets[v + 1];
  // The empty test must come first, because the other two read the first and last elements.
  if (b == e || (*b >= lo && e[-1] <= hi)) return {b, e};  // the whole list, as in a cell of every point
  const std::uint32_t* first = std::lower_bound(b, e, lo);
  const std::uint32_t* last = std::upper_bound(first, e, hi);
  return {first, last};
}

VexilResult<CsrGraph> decode_csr_graph(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                       std::uint64_t n) {
  auto bad = [](std::string m) { return fail(VexilError::invalid_format(std::move(m))); };
  if (n > kMaxU32) return fail(VexilError::overflow("graph node count exceeds the u32 identifier space"));
  if (offsets.size() != n + 1) return bad(fmt::format("graph has {} offsets; expected {}", offsets.size(), n + 1));
  if (neighbors.size() > kMaxU32) return fail(VexilError::overflow("graph edge count exceeds the u32 CSR offset space"));
  if (offsets[0] != 0) return bad("graph offsets must start at zero");
  for (std::uint64_t v = 0; v < n; ++v) {
    // Together with the zero start and the final offset check, this makes every slice taken by
    // neighbors_of lie inside the neighbour array. Equal offsets are fine and mean a node without
    // edges.
    if (offsets[v + 1] < offsets[v] || offsets[v + 1] > neighbors.size())
      return bad(fmt::format("graph offsets at node {} are not monotone and within neighbor storage", v));
  }
  if (offsets[n] != neighbors.size())
    return bad(fmt::format("graph final offset must equal neighbor count {}", neighbors.size()));
  for (std::uint32_t w : neighbors)
    if (w >= n) return bad(fmt::format("graph contains out-of-range neighbor {} for {} nodes", w, n));
  CsrGraph g;
  g.offsets = std::move(offsets);
  g.neighbors = std::move(neighbors);
  g.node_count = n;
  return g;
}

VexilResult<void> validate_graph_neighbors(const CsrGraph& graph) {
  for (std::uint64_t v = 0; v < graph.node_count; ++v) {
    auto list = graph.neighbors_of(static_cast<std::uint32_t>(v));
    // The search presumes a sorted list. If disorder hides a self-edge from it, the loop below
    // still refuses the list.
    if (!list.empty() && std::binary_search(list.begin(), list.end(), static_cast<std::uint32_t>(v)))
      return fail(VexilError::invalid_format(fmt::format("graph contains a self-edge at point {}", v)));
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i] <= list[i - 1])
        return fail(VexilError::invalid_format(fmt::format("graph neighbors for point {} must be strictly increasing", v)));
  }
  return {};
}

// Contiguity lets a cell be described by its first and last id alone, which is how the walk below
// confines itself to one cell. With reach set, medoids must hold a valid point id for each cell,
// as it is indexed unchecked.
VexilResult<void> validate_local_graphs(const CsrGraph& graph, std::span<const PartitionCell> cells,
                                        std::span<const std::uint32_t> medoids, bool reach) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& pts = cells[c].points;
    for (std::size_t i = 1; i < pts.size(); ++i) {
      // Without the maximum test, the addition would wrap and accept 0 as the successor of
      // UINT32_MAX.
      if (pts[i - 1] == UINT32_MAX || pts[i] != pts[i - 1] + 1)
        return fail(VexilError::invalid_format(
            fmt::format("partition cell {} point IDs must form one contiguous range for local graph slicing", c)));
    }
  }
  if (!reach) return {};
  // One array serves all cells: a walk marks only its medoid and ids within its own range, so
  // cells with separate ranges do not disturb each other.
  std::vector<std::uint8_t> marked(graph.node_count, 0);
  std::vector<std::uint32_t> work;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& pts = cells[c].points;
    if (pts.empty())
      return fail(VexilError::invalid_format(fmt::format("partition cell {} is empty during local graph validation", c)));
    const std::uint32_t first = pts.front(), last = pts.back();
    std::uint64_t count = 1;
    // Marking a point when it is pushed, not when it is popped, keeps it from being counted twice.
    // The count starts at 1 for the medoid.
    marked[medoids[c]] = 1;
    work.assign(1, medoids[c]);
    while (!work.empty()) {
      const std::uint32_t u = work.back();
      work.pop_back();
      for (std::uint32_t w : graph.neighbors_within(u, first, last)) {
        if (marked[w]) continue;
        marked[w] = 1;
        ++count;
        work.push_back(w);
      }
    }
    if (count != pts.size())
      return fail(VexilError::invalid_format(
          fmt::format("local graph reaches {} of {} points in partition cell {}", count, pts.size(), c)));
  }
  return {};
}

// point_cell needs an entry for every node, because both ends of an edge index it directly.
VexilResult<void> check_local_graph_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell) {
  for (std::uint64_t v = 0; v < graph.node_count; ++v) {
    for (std::uint32_t w : graph.neighbors_of(static_cast<std::uint32_t>(v)))
      if (point_cell[w] != point_cell[v])
        return fail(VexilError::invalid_format(fmt::format("local-only graph edge {}->{} crosses partition cells", v, w)));
  }
  return {};
}

VexilResult<GraphBuilder> GraphBuilder::create(std::uint64_t n) {
  if (n > kMaxU32) return fail(VexilError::overflow("graph node count exceeds the u32 identifier space"));
  GraphBuilder b;
  if (auto why = try_resize(b.rows_, n))
    return fail(VexilError::overflow(fmt::format("cannot allocate graph builder: {}", *why)));
  b.node_count_ = n;
  return b;
}

VexilResult<void> GraphBuilder::push_edge(std::uint32_t src, std::uint32_t dst) {
  const std::uint64_t rows = rows_.size();
  if (src >= rows)
    return fail(VexilError::invalid_input(fmt::format("graph node {} is outside the builder's {}-node range", src, rows)));
  if (dst >= rows)
    return fail(VexilError::invalid_input(fmt::format("graph node {} is outside the builder's {}-node range", dst, rows)));
  auto& row = rows_[src];
  // Room for four on the first edge spares short rows repeated reallocation.
  if (row.capacity() == 0) row.reserve(4);
  row.push_back(dst);
  return {};
}

namespace {

// Sorts and deduplicates each row (in a scratch copy or in place) and packs
// the rows into CSR form.
template <bool kInPlace, class Rows>
VexilResult<CsrGraph> convert(Rows& rows, std::uint64_t n) {
  if (n > kMaxU32) return fail(VexilError::overflow("graph node count exceeds the u32 identifier space"));
  CsrGraph g;
  if (auto why = try_reserve(g.offsets, n + 1))
    return fail(VexilError::overflow(fmt::format("cannot allocate graph offsets: {}", *why)));
  g.offsets.push_back(0);
  std::vector<std::uint32_t> scratch;
  std::uint64_t total = 0, visited = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ++visited;
    std::vector<std::uint32_t>* list;
    if constexpr (kInPlace) {
      list = &rows[r];
    } else {
      scratch.clear();
      if (auto why = try_reserve(scratch, rows[r].size()))
        return fail(VexilError::overflow(fmt::format("cannot allocate graph snapshot row: {}", *why)));
      scratch.assign(rows[r].begin(), rows[r].end());
      list = &scratch;
    }
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    for (std::uint32_t w : *list)
      if (w >= n)
        return fail(VexilError::invalid_input(fmt::format("graph node {} has out-of-range neighbor {} for {} nodes", r, w, n)));
    const std::uint64_t need = g.neighbors.size() + list->size();
    if (need > g.neighbors.capacity()) {
      // Growing at least twofold keeps the total copying linear in the edge count: a capacity of 4
      // that must hold 5 becomes 8.
      const std::uint64_t grow = std::max<std::uint64_t>({need, 2 * g.neighbors.capacity(), 4});
      if (auto why = try_reserve(g.neighbors, grow))
        return fail(VexilError::overflow(fmt::format("cannot allocate graph neighbors: {}", *why)));
    }
    g.neighbors.insert(g.neighbors.end(), list->begin(), list->end());
    total += list->size();
    // Checked before the narrowing cast, so no truncated offset is stored.
    if (total > kMaxU32) return fail(VexilError::overflow("graph edge count exceeds the u32 CSR offset space"));
    g.offsets.push_back(static_cast<std::uint32_t>(total));
    // Swapping with an empty vector releases the row's memory, which clear would keep, so rows
    // shrink away while the packed array grows.
    if constexpr (kInPlace) std::vector<std::uint32_t>().swap(rows[r]);
  }
  if (visited != n)
    return fail(VexilError::invalid_format(fmt::format("graph builder produced {} rows; expected {}", visited, n)));
  g.node_count = n;
  return g;
}

}  // namespace

// Works on copies of the rows, so the builder can go on taking edges afterwards.
VexilResult<CsrGraph> GraphBuilder::snapshot() const { return convert<false>(rows_, node_count_); }

VexilResult<CsrGraph> GraphBuilder::into_csr() && {
  // The builder is left without rows but keeps its node count, so converting it again fails the
  // row count check unless it had zero nodes.
  auto rows = std::move(rows_);
  return convert<true>(rows, node_count_);
}

}  // namespace quorvel::ann
