/*
 * Builds an in-memory ANN index from table rows and answers nearest-neighbour queries with row
 * ids. Rows collect in an AnnRowBuffer, which keeps vectors in growing chunks beside parallel id
 * and attribute columns. The build moves them into one array in ascending row id order, refuses
 * duplicates and hands the result to the VEXIL engine. The engine numbers points in its own order,
 * so ids_ maps its numbers back to row ids, and searches translate hits through it. The metric and
 * error helpers and the configuration fingerprint serve the same index.
 */
#include "vector/ann_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ann/build_timer.h"
#include "ann/point.h"
#include "crypto/blake3.h"
#include "vector/le_bytes.h"

namespace quorvel::vector {

namespace {

// Names the configuration record and its version inside the fingerprint.
constexpr char kConfigDomainTag[] = "QUORVEL-ANN-SEGCFG-V0001";
// Ties the tag to the literal 24 passed to the hasher in ann_config_fingerprint, which leaves out
// the terminating zero.
static_assert(sizeof(kConfigDomainTag) - 1 == 24);

}  // namespace

// Codes 0 to 2 map to metrics; a larger one gives nullopt, so the cast cannot produce a value
// outside that range.
std::optional<AnnMetric> ann_metric_from_code(std::uint8_t code) noexcept {
  if (code > 2) return std::nullopt;
  return static_cast<AnnMetric>(code);
}

const char* ann_metric_name(AnnMetric metric) noexcept {
  switch (metric) {
    case AnnMetric::L2: return "l2";
    case AnnMetric::InnerProduct: return "inner";
    case AnnMetric::Cosine: return "cosine";
  }
  // Reached only by a value that matches none of the cases above.
  return "l2";
}

// The n_ slots are expected, got and row id, in that order, and text() reads them by the same
// positions.
AnnError AnnError::dim_mismatch(std::uint16_t expected, std::uint64_t got, std::uint64_t row_id) {
  AnnError e(Kind::DimMismatch);
  e.n_[0] = expected;
  e.n_[1] = got;
  e.n_[2] = row_id;
  return e;
}

// Borrows dim_mismatch to fill the shared slots, then sets the expected count directly, because
// that parameter is only 16 bits wide there.
AnnError AnnError::arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id) {
  AnnError e = dim_mismatch(0, got, row_id);
  e.kind_ = Kind::ArityMismatch;
  e.n_[0] = expected;
  return e;
}

AnnError AnnError::duplicate_row_id(std::uint64_t row_id) {
  AnnError e(Kind::DuplicateRowId);
  e.n_[2] = row_id;
  return e;
}

AnnError AnnError::vexil(ann::VexilError v) {
  AnnError e(Kind::Vexil);
  e.vexil_ = std::move(v);
  return e;
}

// vexil_ is dereferenced only for Kind::Vexil, the kind whose factory sets it.
std::string AnnError::text() const {
  switch (kind_) {
    case Kind::Vexil: return "VEXIL rejected the index: " + vexil_->text();
    case Kind::Empty: return "ANN build requires at least one row";
    case Kind::DimMismatch:
      return fmt::format("ANN build vector dim mismatch: expected {}, got {} for row_id {}", n_[0], n_[1], n_[2]);
    case Kind::ArityMismatch:
      return fmt::format("ANN build attribute arity mismatch: expected {}, got {} for row_id {}", n_[0], n_[1], n_[2]);
    case Kind::DuplicateRowId: return fmt::format("ANN build contains duplicate row_id {}", n_[2]);
  }
  return {};
}

bool ann_indexable(std::span<const float> vector, std::uint16_t dim) noexcept {
  return ann::first_out_of_bound(vector, dim) == vector.size();
}

// The cast needs both metric enums to give the same metric the same number, so a change to one
// must be made in the other.
ann::VexilConfig default_ann_config(AnnMetric metric) {
  return ann::VexilConfig::with_metric(static_cast<ann::VexilMetric>(metric));
}

// The order and width of the hashed fields are part of the fingerprint: reordering, adding or
// retyping one changes the digest even when the settings are the same.
AnnConfigFingerprint ann_config_fingerprint(const ann::VexilConfig& c) {
  crypto::Blake3Hasher h;
  h.update(kConfigDomainTag, 24);
  hash_le(h, c.m_local);
  hash_le(h, c.m_greedy);
  hash_le(h, c.m_random);
  hash_le(h, c.covering_strength);
  hash_le(h, c.alpha);
  hash_le(h, c.vamana_alpha);
  hash_le(h, c.beam_width);
  hash_le(h, c.cross_cell_exact_ranking_limit);
  hash_le(h, static_cast<std::uint8_t>(c.metric));
  hash_le(h, c.sigma_high);
  hash_le(h, c.sigma_low);
  hash_le(h, c.beta);
  hash_le(h, c.epsilon);
  hash_le(h, c.binary_rerank_factor);
  hash_le(h, c.binary_scan_limit);
  hash_le(h, c.multi_cell_binary_scan_limit);
  hash_le(h, c.graph_expansion);
  hash_le(h, c.seed);
  return h.finalize();
}

AnnConfigFingerprint default_config_fingerprint(AnnMetric metric) {
  return ann_config_fingerprint(default_ann_config(metric));
}

namespace {

// A buffer's first chunk holds this many rows; each next one twice the rows
// of the one before, up to the chunk size below: small enough that the
// buffer and the index's vectors overlap by little more than a chunk while
// the one is moved into the other.
constexpr std::size_t kFirstChunkRows = 256;
// 8 MiB. It caps the doubling in AnnRowBuffer::add.
constexpr std::size_t kFullChunkBytes = std::size_t{8} << 20;

std::unexpected<AnnError> input_buffers_refused(std::size_t n, std::uint16_t dim, const std::string& why) {
  return std::unexpected(AnnError::vexil(
      ann::VexilError::overflow(fmt::format("cannot allocate {} vector values: {}", n * dim, why))));
}

}  // namespace

// Holds at least one attribute column even when no attributes are declared; add then fills it with
// zeros, so it stays as long as ids_.
AnnRowBuffer::AnnRowBuffer(std::size_t attribute_count, std::uint16_t dim)
    : attribute_count_(attribute_count), dim_(dim), attributes_(std::max<std::size_t>(attribute_count, 1)) {}

// Appends one row, or records the first row that does not fit. After a misfit later rows are only
// counted, and build returns the stored error. Both size checks come before the appends, so
// vectors, ids and attributes stay aligned.
void AnnRowBuffer::add(std::uint64_t row_id, std::span<const float> vector, std::span<const std::uint32_t> attributes) {
  ++added_;
  if (misfit_) return;
  if (vector.size() != dim_) {
    misfit_ = AnnError::dim_mismatch(dim_, vector.size(), row_id);
    return;
  }
  if (attributes.size() != attribute_count_) {
    misfit_ = AnnError::arity_mismatch(attribute_count_, attributes.size(), row_id);
    return;
  }
  // With dim 0 there are no values to store, and the chunk arithmetic below would divide by zero.
  if (dim_ > 0) {
    // Chunks are reserved in whole rows and filled one row at a time, so a full one has its size
    // equal to its capacity. A new chunk then starts, and the rows already stored stay where they
    // are.
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      // For dim 768 a row takes 3072 bytes, so a full chunk holds 2730 rows and the chunks grow as
      // 256, 512, 1024, 2048, 2730.
      const std::size_t full = std::max<std::size_t>(kFullChunkBytes / (std::size_t{dim_} * sizeof(float)), 1);
      const std::size_t rows =
          std::min(full, chunks_.empty() ? kFirstChunkRows : 2 * (chunks_.back().capacity() / dim_));
      chunks_.emplace_back().reserve(rows * dim_);
    }
    chunks_.back().insert(chunks_.back().end(), vector.begin(), vector.end());
  }
  ids_.push_back(row_id);
  for (std::size_t a = 0; a < attribute_count_; ++a) attributes_[a].push_back(attributes[a]);
  if (attribute_count_ == 0) attributes_[0].push_back(0);
}

// Takes the buffer by value and empties it while copying. Errors the buffer recorded come first,
// then disagreement with the caller's dim or attribute count, which is reported against the first
// stored row.
std::expected<AnnIndex, AnnError> AnnIndex::build(AnnRowBuffer rows, std::size_t attribute_count, AnnMetric metric,
                                                  std::uint16_t dim) {
  ann::BuildTimer timer("rows");
  if (rows.empty()) return std::unexpected(AnnError::empty());
  if (rows.misfit_) return std::unexpected(std::move(*rows.misfit_));
  if (rows.dim_ != dim) return std::unexpected(AnnError::dim_mismatch(dim, rows.dim_, rows.ids_.front()));
  if (rows.attribute_count_ != attribute_count)
    return std::unexpected(AnnError::arity_mismatch(attribute_count, rows.attribute_count_, rows.ids_.front()));
  const std::size_t n = rows.ids_.size();
  ann::WipedVec<float> data;
  // Reserves the whole array up front, so the inserts below do not reallocate and a refused
  // allocation comes back as an error.
  if (auto why = ann::try_reserve(data, static_cast<std::uint64_t>(n) * dim)) return input_buffers_refused(n, dim, *why);
  if (std::ranges::is_sorted(rows.ids_)) {
    // The usual case (scans hand rows over in key order): chunk after chunk,
    // each handed back to the system as soon as it is copied.
    for (ann::WipedVec<float>& chunk : rows.chunks_) {
      data.insert(data.end(), chunk.begin(), chunk.end());
      // Swapping with an empty vector gives up the chunk's memory; clear() would keep its
      // capacity.
      ann::WipedVec<float>().swap(chunk);
      ann::release_free_heap();
    }
  } else {
    // Rows in another order are placed by a stable sort of their positions.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // Sorts positions, not rows: ids 30, 10, 20 give order 1, 2, 0. The ids themselves are left in
    // place until the copy below has read them.
    std::ranges::stable_sort(order, {}, [&](std::uint32_t i) { return rows.ids_[i]; });
    // Start of each row's vector, by arrival position. Chunks hold different numbers of rows, so a
    // position cannot be turned into an address directly.
    std::vector<const float*> at(n);
    std::size_t i = 0;
    for (const ann::WipedVec<float>& chunk : rows.chunks_)
      for (std::size_t off = 0; off < chunk.size(); off += dim) at[i++] = chunk.data() + off;
    std::vector<std::uint64_t> ids(n);
    std::vector<std::vector<std::uint32_t>> columns(rows.attributes_.size(), std::vector<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t src = order[k];
      // Vector, id and attributes all use the same src, which keeps a row together in its new
      // place k.
      data.insert(data.end(), at[src], at[src] + dim);
      ids[k] = rows.ids_[src];
      for (std::size_t a = 0; a < columns.size(); ++a) columns[a][k] = rows.attributes_[a][src];
    }
    // Only now can the chunks go, since the pointers in at refer to them.
    rows.chunks_.clear();
    rows.ids_ = std::move(ids);
    rows.attributes_ = std::move(columns);
  }
  // Both branches leave the ids ascending, so equal ones are neighbours and one pass finds them.
  for (std::size_t i = 1; i < n; ++i)
    if (rows.ids_[i] == rows.ids_[i - 1]) return std::unexpected(AnnError::duplicate_row_id(rows.ids_[i]));
  timer.mark("sort+copy to store");
  return build_sorted(std::move(data), std::move(rows.ids_), std::move(rows.attributes_), metric, dim);
}

std::expected<AnnIndex, AnnError> AnnIndex::build(std::vector<AnnRow> rows, std::size_t attribute_count,
                                                  AnnMetric metric, std::uint16_t dim) {
  // Listed rows are gathered as a scan gathers them, each vector freed (its
  // allocator zeroes it) as soon as it is copied, so the rows and the
  // gathered copy are not both held whole.
  AnnRowBuffer gathered(attribute_count, dim);
  // Growing the buffer can throw bad_alloc; it is turned into an AnnError here, like the other
  // build failures.
  try {
    for (AnnRow& r : rows) {
      gathered.add(r.row_id, r.vector, r.attributes);
      ann::WipedVec<float>().swap(r.vector);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(AnnError::vexil(ann::VexilError::overflow(
        fmt::format("cannot allocate index input buffers: {}", ann::kAllocAllocatorReason))));
  }
  // Drops what is left of the input rows before the build needs its own memory.
  rows.clear();
  return build(std::move(gathered), attribute_count, metric, dim);
}

// Expects at least one row and ascending ids without duplicates, with vector i and attribute entry
// i belonging to sorted_ids[i]. It checks none of this itself; the public build does.
std::expected<AnnIndex, AnnError> AnnIndex::build_sorted(ann::WipedVec<float> data,
                                                         std::vector<std::uint64_t> sorted_ids,
                                                         std::vector<std::vector<std::uint32_t>> attributes,
                                                         AnnMetric metric, std::uint16_t dim) {
  ann::BuildTimer timer("rows");
  const std::size_t n = sorted_ids.size();
  auto store = ann::PointStore::create(std::move(data), dim, std::move(attributes));
  if (!store) return std::unexpected(AnnError::vexil(store.error()));
  auto built = ann::VexilIndex::build(std::move(*store), default_ann_config(metric));
  if (!built) return std::unexpected(AnnError::vexil(built.error()));

  AnnIndex out;
  out.engine_ = std::move(*built);
  out.ids_.resize(n);
  // original_ids[i] is the input position of the engine's point i. With sorted ids 10, 20, 30 and
  // original_ids 2, 0, 1, ids_ becomes 30, 10, 20.
  for (std::size_t i = 0; i < n; ++i) out.ids_[i] = sorted_ids[out.engine_.original_ids[i]];
  timer.mark("engine build");
  // The last id is the largest because the ids are ascending.
  out.snapshot_max_ = sorted_ids.back();
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

// Assembles an index from an existing engine without checks. ids must already be in the engine's
// point order, as build_sorted leaves them, because searches index it with the engine's hit ids.
AnnIndex AnnIndex::from_parts(ann::VexilIndex engine, std::vector<std::uint64_t> ids, std::uint64_t snapshot_max,
                              std::uint16_t dim, AnnMetric metric) {
  AnnIndex out;
  out.engine_ = std::move(engine);
  out.ids_ = std::move(ids);
  out.snapshot_max_ = snapshot_max;
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

// Returns row ids with the engine's scores unchanged, so for L2 they are the values before the
// square root that search applies.
ann::VexilResult<AnnHits> AnnIndex::search_scores(std::span<const float> query, std::size_t k, std::size_t ef,
                                                  const ann::VexilFilter& filter) const {
  // The engine checks the query and the filter, picks the route from the
  // filter's selectivity and falls back to the exact scan on a short answer.
  auto hits = engine_.search(query, k, std::max(ef, k), filter);
  if (!hits) return ann::fail(hits.error());
  AnnHits out;
  out.reserve(hits->size());
  for (const ann::Hit& h : *hits) out.emplace_back(ids_[h.id], h.score);
  return out;
}

// Same hits as search_scores, but L2 scores go through a square root, so 9 becomes 3. The root
// keeps the order of the hits, so no new sort is needed; other metrics pass through unchanged.
ann::VexilResult<AnnHits> AnnIndex::search(std::span<const float> query, std::size_t k, std::size_t ef,
                                           const ann::VexilFilter& filter) const {
  auto hits = search_scores(query, k, ef, filter);
  if (hits && metric_ == AnnMetric::L2)
    for (auto& hit : *hits) hit.second = std::sqrt(hit.second);
  return hits;
}

}  // namespace quorvel::vector
