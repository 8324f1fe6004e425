// The construction pipeline: from a point store and a configuration to a
// finished index.
#include <fmt/format.h>

#include "ann/build_timer.h"
#include "ann/construct.h"
#include "ann/index.h"

namespace quorvel::ann {

namespace {

bool attributes_vary(const PointStore& s) {
  if (s.n < 2) return false;
  for (const auto& col : s.attributes)
    for (std::uint32_t v : col)
      if (v != col[0]) return true;
  return false;
}

// Whether the SQ8 record is lossless and its codes are the stored values
// themselves (byte-valued data): minimums 0, scales 1, code = value.
bool codes_equal_values(const Sq8Codes& sq8, const PointStore& points) {
  if (sq8.codes.size() != points.data.size()) return false;
  for (std::size_t j = 0; j < sq8.dim; ++j)
    if (sq8.mins[j] != 0.0f || sq8.scales[j] != 1.0f) return false;
  for (std::size_t i = 0; i < sq8.codes.size(); ++i)
    if (static_cast<float>(sq8.codes[i]) != points.data[i]) return false;
  return true;
}

VexilResult<VexilIndex> build_impl(PointStore store, const VexilConfig& config) {
  BuildTimer timer("engine");
  const bool vary = attributes_vary(store);
  if (store.n == 0) return fail(VexilError::invalid_input("cannot build index from empty point store"));
  if (auto ok = config.validate(); !ok) return fail(ok.error());
  const std::uint64_t n = store.n;
  const bool large = index_is_large(config, n);
  const bool not_ip = config.metric != VexilMetric::InnerProduct;

  if (config.m_greedy != 0 && not_ip && vary && large && config.sigma_high > config.sigma_low) {
    const std::uint64_t a = store.attributes.size();
    if (auto ok = covering_subset_count(std::min(config.covering_strength, a), a); !ok) return fail(ok.error());
  }
  if (config.metric == VexilMetric::Cosine) normalize_vectors(store.data, store.dim);
  timer.mark("checks");

  auto parted = partition_points(std::move(store));
  if (!parted) return fail(parted.error());
  timer.mark("partition");

  VexilIndex idx;
  idx.config = config;
  idx.points = std::move(parted->points);
  idx.partition = std::move(parted->partition);
  idx.original_ids = std::move(parted->original_ids);
  idx.point_cell = std::move(parted->point_cell);
  const std::uint64_t dim = idx.points.dim;
  const std::uint64_t cells = idx.partition.cells.size();

  auto norms = build_cosine_norm_cache(idx.points, config.metric);
  if (!norms) return fail(norms.error());
  idx.cosine_norms = std::move(*norms);

  // The codes are a function of the points alone. Only an L2 build reads
  // them while its local graphs are made (byte-valued data is compared as
  // bytes); other builds quantise once those graphs are done, so that the
  // codes and the graphs' working lists are not held at the same time.
  const bool trained = not_ip && (config.binary_rerank_factor != 0 || large);
  auto quantize = [&]() -> VexilResult<void> {
    if (trained) {
      idx.sq8 = quantize_sq8(idx.points);
      idx.byte_valued = config.metric == VexilMetric::L2 && codes_equal_values(idx.sq8, idx.points);
      return {};
    }
    auto empty = empty_sq8_codes(dim);
    if (!empty) return fail(empty.error());
    idx.sq8 = std::move(*empty);
    return {};
  };
  const bool quantize_first = config.metric == VexilMetric::L2;
  if (quantize_first)
    if (auto ok = quantize(); !ok) return fail(ok.error());

  if (not_ip && config.binary_rerank_factor != 0) {
    auto codes = BinaryCodes::build(idx.points.data, dim);
    if (!codes) return fail(codes.error());
    idx.binary = std::move(*codes);
  } else {
    if (dim == 0) return fail(VexilError::invalid_input("binary-code dimension must be greater than zero"));
    auto signs = build_binary_signs(dim);
    if (!signs) return fail(signs.error());
    idx.binary = std::move(*signs);
  }

  timer.mark("norms+binary");

  CsrGraph local;
  if (idx.is_graph_searched()) {
    const std::uint8_t* bytes = idx.byte_valued ? idx.sq8.codes.data() : nullptr;
    auto built = build_local_graphs(idx.points, idx.partition.cells, config, bytes, idx.cosine_norms);
    if (!built) return fail(built.error());
    local = std::move(*built);
    release_free_heap();
    timer.mark("local graphs");
    idx.cell_medoids = compute_cell_medoids(idx.points, idx.partition.cells, config.metric);
    timer.mark("cell medoids");
  } else {
    if (auto why = try_resize(local.offsets, n + 1))
      return fail(VexilError::overflow(fmt::format("cannot allocate graph offsets: {}", *why)));
    local.node_count = n;
    idx.cell_medoids = cell_first_points(idx.partition.cells);
  }
  if (!quantize_first)
    if (auto ok = quantize(); !ok) return fail(ok.error());
  timer.mark("sq8");

  const bool global = uses_global_traversal(config, n, cells);
  if (global) {
    // Cross-cell links, the overlay and the medoid chain join the local
    // lists, which the links are chosen over.
    auto builder = GraphBuilder::create(n);
    if (!builder) return fail(builder.error());
    for (std::uint64_t v = 0; v < n; ++v)
      for (std::uint32_t w : local.neighbors_of(static_cast<std::uint32_t>(v)))
        builder->append(static_cast<std::uint32_t>(v), w);
    CrossCellInputs in{idx.points, idx.partition, idx.cell_medoids, local, idx.sq8, idx.point_cell, config,
                       idx.cosine_norms};
    if (auto ok = build_cross_cell_links(in, *builder); !ok) return fail(ok.error());
    timer.mark("cross-cell links");
    local = CsrGraph{};
    add_random_overlay(n, config.m_random, config.seed, *builder);
    if (auto ok = link_cell_medoids(idx.cell_medoids, *builder); !ok) return fail(ok.error());
    auto graph = std::move(*builder).into_csr();
    if (!graph) return fail(graph.error());
    idx.graph = std::move(*graph);
  } else {
    idx.graph = std::move(local);
  }
  idx.global_medoid = global ? compute_global_medoid(idx.points, config.metric) : 0;
  timer.mark("csr+global medoid");
  idx.prefer_huge_pages_for_search();
  return idx;
}

}  // namespace

namespace {

// `advise` over each array a search reads at random.
void advise_search_arrays(const VexilIndex& idx, void (*advise)(const void*, std::size_t) noexcept) noexcept {
  advise(idx.points.data.data(), idx.points.data.size() * sizeof(float));
  advise(idx.sq8.codes.data(), idx.sq8.codes.size());
  advise(idx.graph.offsets.data(), idx.graph.offsets.size() * sizeof(std::uint32_t));
  advise(idx.graph.neighbors.data(), idx.graph.neighbors.size() * sizeof(std::uint32_t));
}

}  // namespace

void VexilIndex::prefer_huge_pages_for_search() const noexcept { advise_search_arrays(*this, prefer_huge_pages); }

void VexilIndex::advise_huge_pages_for_search() const noexcept { advise_search_arrays(*this, advise_huge_pages); }

VexilResult<VexilIndex> VexilIndex::build(PointStore points, VexilConfig config) {
  // Working buffers of the stages grow with the data; a refused allocation
  // anywhere becomes an error value rather than ending the process.
  try {
    return build_impl(std::move(points), config);
  } catch (const std::bad_alloc&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate index construction buffers: {}", kAllocAllocatorReason)));
  } catch (const std::length_error&) {
    return fail(VexilError::overflow(fmt::format("cannot allocate index construction buffers: {}", kAllocCapacityReason)));
  }
}

}  // namespace quorvel::ann
