/*
 * Turns rows of id, vector and attributes into a searchable index, and reports search hits by the
 * caller's row ids instead of the engine's point numbers. Building checks the rows, sorts them by
 * id, copies them into a flat vector array and one column per attribute, and passes these to the
 * point store and then to the index. Searching relies on the sorted id list kept from that build
 * to translate each hit. Errors carry a kind and a few numbers whose meaning depends on the kind,
 * and become text only on request.
 */
#include "python/ann_adapter.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::python {

// The slots hold expected, got and row id, in that order; `text` reads them by position.
AnnError AnnError::dim_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id) {
  AnnError e(Kind::DimMismatch);
  e.n_[0] = expected;
  e.n_[1] = got;
  e.n_[2] = row_id;
  return e;
}

// Borrows the slot layout of the dimension error and changes only the kind.
AnnError AnnError::arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id) {
  AnnError e = dim_mismatch(expected, got, row_id);
  e.kind_ = Kind::ArityMismatch;
  return e;
}

// Here the row id sits in slot 0, not in slot 2 as in the mismatch errors.
AnnError AnnError::duplicate_row_id(std::uint64_t row_id) {
  AnnError e(Kind::DuplicateRowId);
  e.n_[0] = row_id;
  return e;
}

// Sets the kind and the wrapped error together, because `text` dereferences the wrapped error for
// this kind without testing it.
AnnError AnnError::vexil(ann::VexilError v) {
  AnnError e(Kind::Vexil);
  e.vexil_ = std::move(v);
  return e;
}

std::string AnnError::text() const {
  switch (kind_) {
    case Kind::Empty:
      return "ANN build requires at least one row";
    case Kind::DimMismatch:
      return fmt::format("ANN build vector dim mismatch: expected {}, got {} for row_id {}", n_[0], n_[1], n_[2]);
    case Kind::ArityMismatch:
      return fmt::format("ANN build attribute arity mismatch: expected {}, got {} for row_id {}", n_[0], n_[1], n_[2]);
    case Kind::DuplicateRowId:
      return fmt::format("ANN build contains duplicate row_id {}", n_[0]);
    case Kind::Vexil:
      return "VEXIL rejected the index: " + vexil_->text();
  }
  return {};
}

std::expected<AnnIndex, AnnError> AnnIndex::build(std::vector<AnnRow> rows, std::uint64_t attribute_count,
                                                  ann::VexilMetric metric, std::uint16_t dim) {
  if (rows.empty()) return std::unexpected(AnnError::empty());
  for (const AnnRow& r : rows) {
    // Checked before sorting, so the error names the first bad row in the caller's order.
    if (r.vector.size() != dim) return std::unexpected(AnnError::dim_mismatch(dim, r.vector.size(), r.row_id));
    if (r.attrs.size() != attribute_count)
      return std::unexpected(AnnError::arity_mismatch(attribute_count, r.attrs.size(), r.row_id));
  }
  // Sorting puts equal ids side by side, so comparing neighbours is enough: 7, 3, 7 becomes 3, 7,
  // 7 and reports 7.
  std::stable_sort(rows.begin(), rows.end(), [](const AnnRow& a, const AnnRow& b) { return a.row_id < b.row_id; });
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].row_id == rows[i - 1].row_id) return std::unexpected(AnnError::duplicate_row_id(rows[i].row_id));

  const std::size_t n = rows.size();
  // The store gets at least one column; with no attributes it is a single column of zeros.
  const std::size_t columns = std::max<std::uint64_t>(attribute_count, 1);
  ann::WipedVec<float> data;
  std::vector<std::vector<std::uint32_t>> attributes(columns, std::vector<std::uint32_t>(n, 0));
  std::vector<std::uint64_t> ids;
  try {
    data.reserve(n * dim);
    ids.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AnnError::vexil(ann::VexilError::overflow(
        fmt::format("cannot allocate {} vector values: {}", n * dim, ann::kAllocAllocatorReason))));
  }
  for (std::size_t i = 0; i < n; ++i) {
    data.insert(data.end(), rows[i].vector.begin(), rows[i].vector.end());
    for (std::size_t a = 0; a < attribute_count; ++a) attributes[a][i] = rows[i].attrs[a];
    ids.push_back(rows[i].row_id);
  }
  // Frees the rows' own vectors before the index is built, so two copies are not held during that
  // step.
  rows.clear();

  auto store = ann::PointStore::create(std::move(data), dim, std::move(attributes));
  if (!store) return std::unexpected(AnnError::vexil(store.error()));
  ann::VexilConfig config = ann::VexilConfig::with_metric(metric);
  config.beam_width = 128;
  auto built = ann::VexilIndex::build(std::move(*store), config);
  if (!built) return std::unexpected(AnnError::vexil(built.error()));

  AnnIndex out;
  out.index_ = std::move(*built);
  // Ids are ascending and not empty, so the last is the largest. It must be read before the next
  // line moves the list away.
  out.max_row_id_ = ids.back();
  out.row_ids_ = std::move(ids);
  out.n_ = n;
  out.dim_ = dim;
  return out;
}

ann::VexilResult<std::vector<std::pair<std::uint64_t, float>>> AnnIndex::search(
    std::span<const float> query, std::uint64_t k, std::uint64_t ef,
    std::vector<ann::FilterConstraint> constraints) const {
  const ann::VexilFilter filter = ann::VexilFilter::create(std::move(constraints));
  // The search width is raised to at least `k`: k = 10 with ef = 4 searches with 10.
  auto hits = index_.search(query, k, std::max(ef, k), filter);
  if (!hits) return ann::fail(hits.error());
  std::vector<std::pair<std::uint64_t, float>> out;
  out.reserve(hits->size());
  // Engine ids are internal point numbers; original_ids maps them back to
  // the input position, which is the row's place in the sorted id list.
  for (const ann::Hit& h : *hits) out.emplace_back(row_ids_[index_.original_ids[h.id]], h.score);
  return out;
}

}  // namespace quorvel::python
