// VectorIndex (in-memory filtered ANN index over NumPy arrays) and Filter.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "python/arrays.h"
#include "python/errors.h"
#include "python/module_parts.h"
#include "python/py_util.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quorvel::python {

namespace {

using vector::AnnError;
using vector::AnnIndex;
using vector::AnnMetric;
using vector::AnnRow;

// What a Python VectorIndex object holds. init_vector_index constructs it, and the bindings below
// take it by const reference, so the index does not change afterwards.
struct PyVectorIndex {
  AnnIndex index;
};

struct PyFilter {
  ann::VexilFilter filter;
};

// Checks argument types first, then the metric name, shapes and values, then copies the rows and
// builds. The object behind `self` is raw memory until the last statement, so each earlier failure
// leaves nothing there to destroy.
void init_vector_index(PyVectorIndex* self, nb::handle vectors, nb::handle ids, nb::handle metric, nb::handle attrs) {
  auto vv = ArrayView::of(vectors.ptr(), 2, ElemKind::Float, sizeof(float));
  if (!vv) argument_type_error("vectors", "a 2-D float32 numpy.ndarray");
  auto iv = ArrayView::of(ids.ptr(), 1, ElemKind::Signed, sizeof(std::int64_t));
  if (!iv) argument_type_error("ids", "a 1-D int64 numpy.ndarray");
  if (!PyUnicode_Check(metric.ptr())) argument_type_error("metric", "str");
  // An empty `av` can mean either None or an unsuitable array; the next check tells the two apart
  // by looking at attrs again.
  std::optional<ArrayView> av =
      attrs.is_none() ? std::nullopt : ArrayView::of(attrs.ptr(), 2, ElemKind::Unsigned, sizeof(std::uint32_t));
  if (!attrs.is_none() && !av) argument_type_error("attrs", "a 2-D uint32 numpy.ndarray");
  std::string err;
  auto m = parse_metric_name(nb::borrow<nb::str>(metric).c_str(), err);
  if (!m) raise_value_error(err);
  const std::uint64_t rows = vv->shape(0);
  if (rows == 0) raise_value_error("vectors must have at least one row");
  const std::uint64_t dim = vv->shape(1);
  // The upper bound makes the later narrowing of dim to 16 bits lossless.
  if (dim < 1 || dim > 65535) raise_value_error(fmt::format("dim {} out of range (1..=65535)", dim));
  if (iv->shape(0) != rows) raise_value_error(fmt::format("ids length {} != {} vector rows", iv->shape(0), rows));
  // The whole matrix is checked before any row is copied. A NaN compares false with everything, so
  // distances made from it could not be ordered.
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < dim; ++c)
      if (!std::isfinite(vv->at<float>(r, c))) raise_value_error("vectors contains non-finite values (NaN or inf)");
  // Stays 0 without attrs, so the copy loop below never dereferences the empty `av`.
  std::uint64_t attr_count = 0;
  if (av) {
    if (av->shape(0) != rows) raise_value_error("attrs rows must match vectors rows");
    attr_count = av->shape(1);
  }
  std::vector<AnnRow> gathered(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    AnnRow& row = gathered[r];
    // The signed id keeps its bits when it becomes unsigned: -1 is stored as 18446744073709551615,
    // and search returns ids as uint64.
    row.row_id = static_cast<std::uint64_t>(iv->at<std::int64_t>(r));
    row.vector.resize(dim);
    for (std::uint64_t c = 0; c < dim; ++c) row.vector[c] = vv->at<float>(r, c);
    row.attributes.resize(attr_count);
    for (std::uint64_t c = 0; c < attr_count; ++c) row.attributes[c] = av->at<std::uint32_t>(r, c);
  }
  // Declared outside the block so the result outlives the unlocked scope. The initial error is
  // only a placeholder, since the assignment inside replaces it.
  std::expected<AnnIndex, AnnError> built = std::unexpected(AnnError::empty());
  {
    // Other Python threads may run during the build, so it must touch no Python object. It works
    // on `gathered`, which owns copies of the array data. The scope ends before the error is
    // turned into a Python exception.
    UnlockedInterpreter release;
    // The metric is cast by number here and cast back in the `metric` property and the repr, so
    // the two enums must keep matching values.
    built = AnnIndex::build(std::move(gathered), attr_count, static_cast<AnnMetric>(*m), static_cast<std::uint16_t>(dim));
  }
  if (!built) raise(ann_error_to_pyerr(built.error()));
  // nanobind passes `__init__` uninitialised storage, hence placement new and not assignment.
  new (self) PyVectorIndex{std::move(*built)};
}

// Converts the arguments, runs one search and returns ids and distances as two parallel arrays,
// where position i in both belongs to the same hit.
nb::tuple search(const PyVectorIndex& self, nb::handle query, nb::handle k_obj, nb::handle ef_obj,
                 nb::handle filter) {
  auto qv = ArrayView::of(query.ptr(), 1, ElemKind::Float, sizeof(float));
  if (!qv) argument_type_error("query", "a 1-D float32 numpy.ndarray");
  const std::uint64_t k = unsigned_arg(k_obj.ptr(), "k", kU64Max);
  std::optional<std::uint64_t> ef;
  if (!ef_obj.is_none()) ef = unsigned_arg(ef_obj.ptr(), "ef", kU64Max);
  const PyFilter* f = nullptr;
  if (!filter.is_none()) {
    // inst_ptr does not check the type itself, so the isinstance test has to come first. The
    // pointer stays good for the call because the argument keeps the Filter alive.
    if (!nb::isinstance<PyFilter>(filter)) argument_type_error("filter", "a Filter or None");
    f = nb::inst_ptr<PyFilter>(filter);
  }
  ann::WipedVec<float> q;
  if (auto e = vector_from_array("query", *qv, q)) raise_value_error(*e);
  if (q.size() != self.index.dim())
    raise_value_error(fmt::format("query dim {} != index dim {}", q.size(), self.index.dim()));
  // Saturates where the product would wrap past 64 bits: k = 10 gives 40, while a k above a
  // quarter of the maximum gives the maximum.
  const std::uint64_t four_k = k > kU64Max / 4 ? kU64Max : 4 * k;
  // A given ef is used as it is, even below k. Otherwise the wider of 4k and the index's own beam
  // wins: with k = 10 and an index beam of 64, the beam is 64.
  const std::uint64_t beam = ef ? *ef : std::max(four_k, self.index.beam_width());
  // Built once and shared by searches without a filter. Being an lvalue like `f->filter`, it lets
  // the conditional below bind a reference without copying a filter.
  static const ann::VexilFilter kNoFilter = ann::VexilFilter::create({});
  // Distances as the engine scores them: squared L2, negative dot, 1 - cosine.
  auto hits = self.index.search_scores(q, k, beam, f != nullptr ? f->filter : kNoFilter);
  if (!hits) raise_value_error(hits.error().text());
  std::vector<std::uint64_t> ids;
  std::vector<float> dists;
  ids.reserve(hits->size());
  dists.reserve(hits->size());
  for (const auto& [id, d] : *hits) {
    ids.push_back(id);
    dists.push_back(d);
  }
  return nb::make_tuple(new_u64_array(std::move(ids)), new_f32_array(std::move(dists)));
}

// None gives a filter with no constraints. Otherwise each item is a tuple of an attribute number
// and its codes, such as (0, [1, 2]), and the filter is constructed only after the whole list has
// converted.
void init_filter(PyFilter* self, nb::handle constraints) {
  std::vector<ann::FilterConstraint> list;
  if (!constraints.is_none()) {
    for (nb::handle item : sequence_items(constraints, "constraints")) {
      // The tuple size and item macros below do no checking of their own, so both this test and
      // the length test must precede the item reads.
      if (!PyTuple_Check(item.ptr())) argument_type_error("constraints", "a sequence of (attr, codes) tuples");
      if (PyTuple_GET_SIZE(item.ptr()) != 2)
        raise_value_error(fmt::format("constraints items must be 2-tuples, got a {}-tuple",
                                      PyTuple_GET_SIZE(item.ptr())));
      const std::uint64_t attr = unsigned_arg(PyTuple_GET_ITEM(item.ptr(), 0), "constraints", kU64Max);
      std::vector<std::uint32_t> codes;
      for (nb::handle code : sequence_items(PyTuple_GET_ITEM(item.ptr(), 1), "constraints"))
        codes.push_back(static_cast<std::uint32_t>(unsigned_arg(code.ptr(), "constraints", 0xFFFFFFFFu)));
      list.emplace_back(attr, std::move(codes));
    }
  }
  new (self) PyFilter{ann::VexilFilter::create(std::move(list))};
}

}  // namespace

// The first call creates the class and later calls return the same object, whatever scope they
// pass. This keeps the C++ type from being registered twice.
nb::object vector_index_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyVectorIndex>(scope, "VectorIndex",
                                  "VectorIndex(vectors, ids, metric=\"l2\", *, attrs=None)\n--\n\nIn-memory "
                                  "filtered ANN index over a fixed `(id, vector)` snapshot. Immutable:\nrebuild to "
                                  "change its contents.",
                                  nb::is_final())
            .def("__init__", &init_vector_index, any_arg("vectors"), any_arg("ids"), any_arg("metric") = "l2",
                 nb::kw_only(), any_arg("attrs") = nb::none())
            .def("search", &search, any_arg("query"), any_arg("k") = 10, nb::kw_only(), any_arg("ef") = nb::none(),
                 any_arg("filter") = nb::none())
            .def("__len__", [](const PyVectorIndex& s) { return s.index.len(); })
            .def_prop_ro("dim", [](const PyVectorIndex& s) { return s.index.dim(); })
            .def_prop_ro("metric", [](const PyVectorIndex& s) { return metric_name(static_cast<ann::VexilMetric>(s.index.metric())); })
            .def("__repr__", [](const PyVectorIndex& s) {
              return fmt::format("VectorIndex(len={}, dim={}, metric={})", s.index.len(), s.index.dim(),
                                 metric_name(static_cast<ann::VexilMetric>(s.index.metric())));
            });
  document_methods(cls, {
                            {"search", "search($self, query, k=10, *, ef=None, filter=None)\n--\n\nTop-k search. "
                                       "Returns `(ids, distances)` as numpy arrays (uint64, float32),\nascending by "
                                       "distance. `filter` restricts by the build-time attributes."},
                        });
  finish_class(cls);
  return cls;
}

// Created once, like the index type. The isinstance test in search recognises filters through this
// registration.
nb::object filter_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyFilter>(scope, "Filter",
                             "Filter(constraints=None)\n--\n\nA conjunctive attribute filter for `VectorIndex.search`.",
                             nb::is_final())
            .def("__init__", &init_filter, any_arg("constraints") = nb::none())
            .def_static(
                "eq",
                [](nb::handle attr, nb::handle val) {
                  const std::uint64_t a = unsigned_arg(attr.ptr(), "attr", kU64Max);
                  // The limit passed to unsigned_arg is the largest 32-bit value, so the cast
                  // drops no bits.
                  const auto v = static_cast<std::uint32_t>(unsigned_arg(val.ptr(), "val", 0xFFFFFFFFu));
                  // One constraint needs no normalisation beyond what create does.
                  return PyFilter{ann::VexilFilter::create({{a, {v}}})};
                },
                any_arg("attr"), any_arg("val"))
            .def("strength", [](const PyFilter& f) { return f.filter.constraints().size(); });
  document_methods(cls, {
                            {"eq", "eq(attr, val)\n--\n\nA filter requiring attribute `attr` to equal `val`.", true},
                            {"strength", "strength($self)\n--\n\nNumber of constraints held."},
                        });
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
