// The module's vector functions over NumPy float32 arrays.
#include <cmath>

#include "ann/distance.h"
#include "ann/point.h"
#include "python/arrays.h"
#include "python/module_parts.h"
#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Shared by the vector arguments of all five functions, so their type errors read alike.
constexpr const char* kVectorWhat = "a 1-D float32 numpy.ndarray";

// ArrayView::of answers with nothing when the object is not a one-dimensional array of four-byte
// floats. The dereference after the check relies on argument_type_error leaving by exception.
ArrayView vector_arg(PyObject* obj, const char* name) {
  auto v = ArrayView::of(obj, 1, ElemKind::Float, sizeof(float));
  if (!v) argument_type_error(name, kVectorWhat);
  return std::move(*v);
}

// Copies the elements into a buffer of its own, so later arithmetic reads the copy and not the
// caller's array. An error text from vector_from_array becomes a ValueError.
ann::WipedVec<float> owned(const char* name, const ArrayView& a) {
  ann::WipedVec<float> out;
  if (auto err = vector_from_array(name, a, out)) raise_value_error(*err);
  return out;
}

// The validated pair of a two-argument function.
struct Pair {
  // x comes from argument a and y from b. pair_of returns them only with equal lengths, which
  // inner_product depends on.
  ann::WipedVec<float> x, y;
};

// Braces evaluate left to right, so when both arrays are bad the error for a is the one raised.
// Lengths are compared last: 3 and 4 elements give "length mismatch: 3 vs 4".
Pair pair_of(const ArrayView& a, const ArrayView& b) {
  Pair p{owned("a", a), owned("b", b)};
  if (p.x.size() != p.y.size())
    raise_value_error("length mismatch: " + std::to_string(p.x.size()) + " vs " + std::to_string(p.y.size()));
  return p;
}

// Exact products in f64, summed in index order from -0.0.
float inner_product(std::span<const float> x, std::span<const float> y) {
  // Negative zero is the true neutral start: -0.0 plus -0.0 stays -0.0, while a start of +0.0
  // would lose the sign.
  double s = -0.0;
  // Only x bounds the loop, so y must be at least as long. Widening before the multiplication
  // keeps each product exact: two 24-bit significands need at most 48 of a double's 53 bits.
  for (std::size_t i = 0; i < x.size(); ++i) s += static_cast<double>(x[i]) * static_cast<double>(y[i]);
  return static_cast<float>(s);
}

// Common body of the functions that take just a and b. The part of `format` after the colon is the
// function name Python shows in argument errors. The work runs inside guarded because the helpers
// fail by throwing, and a C++ exception must not unwind into the interpreter's C frames.
PyObject* two_arg(PyObject* args, PyObject* kw, const char* format, float (*fn)(std::span<const float>,
                                                                                 std::span<const float>)) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"a", "b", nullptr};
    PyObject *a = nullptr, *b = nullptr;
    // On failure the parser has already set the Python error, so returning null is enough. The
    // parsed objects are borrowed references and need no release.
    if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &a, &b)) return nullptr;
    ArrayView va = vector_arg(a, "a");
    ArrayView vb = vector_arg(b, "b");
    Pair p = pair_of(va, vb);
    return PyFloat_FromDouble(fn(p.x, p.y));
  });
}

PyObject* vector_l2_squared(PyObject*, PyObject* args, PyObject* kw) {
  return two_arg(args, kw, "OO:vector_l2_squared", [](std::span<const float> x, std::span<const float> y) {
    return ann::l2_squared_distance(x, y);
  });
}

PyObject* vector_inner_product(PyObject*, PyObject* args, PyObject* kw) {
  // Gives the plain dot product, so [1, 2] and [3, 4] yield 11; the `inner` metric of
  // vector_distance is documented as its negative.
  return two_arg(args, kw, "OO:vector_inner_product", inner_product);
}

PyObject* vector_cosine(PyObject*, PyObject* args, PyObject* kw) {
  return two_arg(args, kw, "OO:vector_cosine", [](std::span<const float> x, std::span<const float> y) {
    return ann::cosine_distance(x, y);
  });
}

PyObject* vector_distance(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"a", "b", "metric", nullptr};
    PyObject *a = nullptr, *b = nullptr, *metric = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:vector_distance", const_cast<char**>(kwlist), &a, &b, &metric))
      return nullptr;
    ArrayView va = vector_arg(a, "a");
    ArrayView vb = vector_arg(b, "b");
    ann::VexilMetric m = ann::VexilMetric::L2;
    // An omitted metric leaves the pointer null and keeps L2. An explicit None is not null, so it
    // reaches the str check and is refused.
    if (metric != nullptr) {
      if (!PyUnicode_Check(metric)) argument_type_error("metric", "str");
      // The UTF-8 buffer belongs to the str object, which the call's arguments keep alive. Null
      // means the encoding failed, for instance on a lone surrogate, with the Python error already
      // set for python_error to pick up.
      const char* text = PyUnicode_AsUTF8(metric);
      if (text == nullptr) throw nb::python_error();
      std::string err;
      auto parsed = parse_metric_name(text, err);
      if (!parsed) raise_value_error(err);
      m = *parsed;
    }
    Pair p = pair_of(va, vb);
    return PyFloat_FromDouble(ann::metric_distance(m, p.x, p.y));
  });
}

PyObject* vector_normalize(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"v", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:vector_normalize", const_cast<char**>(kwlist), &v)) return nullptr;
    ArrayView vv = vector_arg(v, "v");
    ann::WipedVec<float> x = owned("v", vv);
    double sum = -0.0;
    for (float f : x) sum += static_cast<double>(f) * static_cast<double>(f);
    // A zero or empty vector is returned unscaled, which avoids dividing by zero. Squares of even
    // the smallest nonzero float stay above zero in a double. For [3, 4] the sum is 25, the norm 5
    // and the result [0.6, 0.8].
    if (sum > 0.0) {
      const double norm = std::sqrt(sum);
      for (float& f : x) f = static_cast<float>(static_cast<double>(f) / norm);
    }
    // release hands the new reference to the interpreter; without it the temporary would drop the
    // array on return.
    return new_f32_array(std::move(x)).release().ptr();
  });
}

constexpr int kMethodFlags = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kVectorFunctions[] = {
    {"vector_l2_squared", as_cfunction(vector_l2_squared), kMethodFlags,
     "vector_l2_squared(a, b)\n--\n\nSquared L2 distance between two equal-length float32 vectors."},
    {"vector_inner_product", as_cfunction(vector_inner_product), kMethodFlags,
     "vector_inner_product(a, b)\n--\n\nInner product (dot) between two equal-length float32 vectors."},
    {"vector_cosine", as_cfunction(vector_cosine), kMethodFlags,
     "vector_cosine(a, b)\n--\n\nCosine distance `1 - cos(a, b)` between two equal-length float32 vectors."},
    {"vector_distance", as_cfunction(vector_distance), kMethodFlags,
     "vector_distance(a, b, metric=\"l2\")\n--\n\nDistance under the named metric (`l2` = squared L2, `inner` = "
     "-dot, `cosine` = 1-cos)."},
    {"vector_normalize", as_cfunction(vector_normalize), kMethodFlags,
     "vector_normalize(v)\n--\n\nL2-normalized copy of `v` as a numpy float32 array."},
};

}  // namespace

// Stops at the first function that cannot be added and returns false. The table is walked by its
// array bounds, so it needs no null entry at its end.
bool add_vector_functions(PyObject* module) {
  // Added in namespace order: l2_squared, inner_product, cosine, distance, normalize.
  for (PyMethodDef& def : kVectorFunctions)
    if (!add_function(module, &def)) return false;
  return true;
}

}  // namespace quorvel::python
