// Turning a decoded segment back into an index: every derived part is
// re-derived from the vectors and must equal the persisted one exactly.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ann/build_timer.h"
#include "ann/point.h"
#include "vector/segment.h"

namespace quorvel::vector {

namespace {

std::unexpected<SegmentError> vexil_fail(ann::VexilError e) { return std::unexpected(SegmentError::vexil(std::move(e))); }

template <class... Args>
std::unexpected<SegmentError> format_fail(fmt::format_string<Args...> f, Args&&... args) {
  return vexil_fail(ann::VexilError::invalid_format(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace

// Checks the row count and the float count before the vectors are touched, then hands both
// arguments over to assemble_index_from_segment. With 3 filled rows and dimension 4, vectors must
// hold exactly 12 floats.
std::expected<AnnIndex, SegmentError> into_index(DecodedSegment segment, ann::WipedVec<float> vectors,
                                                 std::size_t filled) {
  if (filled != segment.n) return std::unexpected(SegmentError::numbers(SegmentError::Kind::RehydrationCount, segment.n, filled));
  const std::uint64_t expected = static_cast<std::uint64_t>(filled) * segment.dim;
  if (vectors.size() != expected)
    return std::unexpected(SegmentError::numbers(SegmentError::Kind::VectorsLength, expected, vectors.size()));
  // Normalization has to come before assembly, which compares persisted SQ8 codes with a store
  // built from these very floats and derives the norm cache from it.
  if (segment.metric == static_cast<std::uint8_t>(AnnMetric::Cosine) && segment.dim != 0)
    ann::normalize_vectors(vectors, segment.dim);
  return assemble_index_from_segment(std::move(segment), std::move(vectors));
}

// Checks shapes first, then codes, then structure, and only then moves the parts into the engine,
// because the checks read seg and store in place.
std::expected<AnnIndex, SegmentError> assemble_index_from_segment(DecodedSegment seg, ann::WipedVec<float> vectors) {
  ann::BuildTimer timer("assemble");
  auto metric = ann_metric_from_code(seg.metric);
  if (!metric) return std::unexpected(SegmentError::numbers(SegmentError::Kind::UnknownMetric, seg.metric));
  auto store = ann::PointStore::create(std::move(vectors), seg.dim, std::move(seg.attributes));
  if (!store) return vexil_fail(store.error());
  const ann::VexilConfig config = default_ann_config(*metric);
  if (auto ok = config.validate(); !ok) return vexil_fail(ok.error());
  const std::uint64_t n = store->n;
  if (n == 0) return format_fail("a VEXIL index cannot contain zero points");
  if (seg.partition.attribute_count != store->attributes.size())
    return format_fail("partition attribute count {} does not match point-store attribute count {}",
                       seg.partition.attribute_count, store->attributes.size());
  if (seg.partition.cells.empty()) return format_fail("a nonempty VEXIL index must contain at least one partition cell");
  if (seg.graph.node_count != n) return format_fail("graph node count {} must equal point count {}", seg.graph.node_count, n);

  // This flag decides what the segment must contain. A graph-searched index has one SQ8 code per
  // point and may have graph edges; otherwise both must be absent, though the SQ8 dimension and
  // scaling data are still compared.
  const bool full = ann::index_is_graph_searched(config, n);
  const std::uint64_t dim = store->dim;
  const std::uint64_t coded_expected = full ? n : 0;
  // Codes lie one per dimension, so 12 codes at dimension 4 mean 3 points. The zero test avoids a
  // division by zero on a segment with no SQ8 dimension.
  const std::uint64_t coded = seg.sq8.dim == 0 ? 0 : seg.sq8.codes.size() / seg.sq8.dim;
  if (seg.sq8.dim != dim || coded != coded_expected)
    return format_fail("SQ8 shape ({}, {}) must have dimension {} and {} point codes for this configuration", coded,
                       seg.sq8.dim, dim, coded_expected);
  if (seg.binary.signs.size() != dim)
    return format_fail("binary-code dimension {} must equal point-store dimension {}", seg.binary.signs.size(), dim);
  const std::uint64_t binary_points = seg.binary.code_words == 0 ? 0 : seg.binary.words.size() / seg.binary.code_words;
  if (binary_points != 0) return format_fail("binary-code point count {} must equal {} for this configuration", binary_points, 0);

  auto norms = ann::build_cosine_norm_cache(*store, config.metric);
  if (!norms) return vexil_fail(norms.error());
  timer.mark("point store+norms");

  if (full) {
    if (!ann::sq8_matches(*store, seg.sq8)) return format_fail("SQ8 codes or metadata do not match the persisted point store");
  } else {
    auto derived = ann::empty_sq8_codes(dim);
    if (!derived) return vexil_fail(derived.error());
    if (!ann::same_values(derived->codes, seg.sq8.codes) || !ann::same_values(derived->mins, seg.sq8.mins) ||
        !ann::same_values(derived->scales, seg.sq8.scales))
      return format_fail("SQ8 codes or metadata do not match the persisted point store");
  }
  {
    auto derived = ann::build_binary_signs(dim);
    if (!derived) return vexil_fail(derived.error());
    if (!ann::same_values(derived->words, seg.binary.words) || derived->code_words != seg.binary.code_words ||
        !ann::same_values(derived->signs, seg.binary.signs) || derived->block_size != seg.binary.block_size)
      return format_fail("binary codes or transform metadata do not match the persisted point store");
  }

  timer.mark("code checks");
  const auto& cells = seg.partition.cells;
  if (seg.medoids.size() != cells.size())
    return format_fail("medoid count {} must equal partition cell count {}", seg.medoids.size(), cells.size());
  if (seg.global_medoid >= n) return format_fail("global medoid {} is out of range for {} points", seg.global_medoid, n);
  if (seg.point_cell.size() != n || seg.original_ids.size() != n)
    return format_fail("point-cell/original-id lengths ({}/{}) must both equal point count {}", seg.point_cell.size(),
                       seg.original_ids.size(), n);
  {
    // With exactly n entries, being in range and never repeated is enough to make a permutation.
    // For n = 3, {2, 0, 2} fails at point 2 because 2 was seen, and {2, 0, 3} fails there on
    // range, which is tested before seen is indexed.
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t o = seg.original_ids[i];
      if (o >= n || seen[o])
        return format_fail("original_ids must be a permutation of 0..{}; invalid value {} at internal point {}", n, o, i);
      seen[o] = 1;
    }
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& pts = cells[c].points;
    const std::uint32_t medoid = seg.medoids[c];
    // The search relies on each cell's points being in ascending order. It also finds nothing in
    // an empty cell, so pts.front() below is reached only when there is a first point.
    if (!std::binary_search(pts.begin(), pts.end(), medoid))
      return format_fail("medoid {} does not belong to partition cell {}", medoid, c);
    if (!full && medoid != pts.front())
      return format_fail("scan-only medoid for partition cell {} must be its deterministic first point {}", c, pts.front());
    for (std::uint32_t p : pts) {
      // Each point has a single entry in point_cell, so a point listed in two cells fails in one
      // of them: with point_cell[5] = 0, cell 0 accepts point 5 and cell 2 refuses it.
      if (seg.point_cell[p] != c) return format_fail("point_cell maps point {} to cell {}, expected {}", p, seg.point_cell[p], c);
      for (std::size_t j = 0; j < cells[c].values.size(); ++j)
        if (store->attribute(p, j) != cells[c].values[j])
          return format_fail("point {} attribute {} does not match partition cell {}", p, j, c);
    }
  }
  // Stricter than the range check above and applied in both modes, which is why the engine can be
  // given a constant 0 below.
  if (seg.global_medoid != 0) return format_fail("an index without global graph traversal must use deterministic global_medoid 0");
  if (auto ok = ann::validate_graph_neighbors(seg.graph); !ok) return vexil_fail(ok.error());
  if (auto ok = ann::validate_local_graphs(seg.graph, cells, seg.medoids, full); !ok) return vexil_fail(ok.error());
  if (full) {
    if (auto ok = ann::check_local_graph_edges(seg.graph, seg.point_cell); !ok) return vexil_fail(ok.error());
  } else if (!seg.graph.neighbors.empty()) {
    return format_fail("an exact/scan-only index must not persist unused graph edges");
  }

  timer.mark("structure checks");
  ann::VexilIndex engine;
  engine.points = std::move(*store);
  engine.partition = std::move(seg.partition);
  engine.graph = std::move(seg.graph);
  engine.cell_medoids = std::move(seg.medoids);
  engine.point_cell = std::move(seg.point_cell);
  engine.original_ids = std::move(seg.original_ids);
  engine.sq8 = std::move(seg.sq8);
  engine.binary = std::move(seg.binary);
  engine.cosine_norms = std::move(*norms);
  engine.config = config;
  engine.global_medoid = 0;
  engine.advise_huge_pages_for_search();
  // The index uses the separate vectors argument, so whatever seg.vectors still holds is wiped
  // before seg is destroyed.
  ann::wipe_in_place(seg.vectors);
  return AnnIndex::from_parts(std::move(engine), std::move(seg.ids), seg.snapshot_max, seg.dim, *metric);
}

// Returns true when every code is below its column's bound, false on a bad code or column count,
// and an error only for cancellation. With counts {3, 2}, code 2 passes in the first column and
// fails in the second.
SegmentResult<bool> check_attribute_codes(const std::vector<std::vector<std::uint32_t>>& columns,
                                          const std::optional<std::vector<std::uint64_t>>& counts,
                                          const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return std::unexpected(SegmentCodecError::interrupted());
  auto scan = [&](const std::vector<std::uint32_t>& col, std::uint64_t bound) -> SegmentResult<bool> {
    for (std::size_t i = 0; i < col.size(); ++i) {
      // Polls at rows 0, 16384, 32768 and so on, which bounds the work done after a cancel without
      // a check per row.
      if ((i % 16384) == 0 && core::cancelled(cancel)) return std::unexpected(SegmentCodecError::interrupted());
      if (col[i] >= bound) return false;
    }
    return true;
  };
  if (counts) {
    if (columns.size() != counts->size()) return false;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      auto ok = scan(columns[j], (*counts)[j]);
      if (!ok || !*ok) return ok;
    }
    return true;
  }
  // Without counts, the accepted form is one column holding nothing but zeros, since the bound is
  // 1.
  if (columns.size() != 1) return false;
  return scan(columns[0], 1);
}

// Maps each id to its row. A repeated id keeps its last row: {7, 9, 7} gives 7 to 2 and 9 to 1.
// Rows are stored in 32 bits, so the caller must stay below 2^32 of them.
std::unordered_map<std::uint64_t, std::uint32_t> row_position_map(std::span<const std::uint64_t> ids) {
  std::unordered_map<std::uint64_t, std::uint32_t> map;
  map.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) map[ids[i]] = static_cast<std::uint32_t>(i);
  return map;
}

}  // namespace quorvel::vector
