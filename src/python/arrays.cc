/*
 * Reads NumPy arrays in place through the buffer protocol and hands C++ vectors back as arrays
 * without copying their elements. A view is made when type, dimensions, element kind and item size
 * all match; otherwise the caller gets nothing, with the Python error cleared, and may try another
 * conversion. A view holds its buffer until it is destroyed, so pointers from it must not outlive
 * it.
 */
#include "python/arrays.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>

namespace nb = nanobind;

namespace quorvel::python {

namespace {

bool little_endian_host() {
  const std::uint16_t one = 1;
  std::uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Element kind of a struct-module format as NumPy writes it ("f", "<f",
// "=l", ...); Other for non-native byte orders and compound formats.
ElemKind format_kind(const char* fmt) {
  if (fmt == nullptr) return ElemKind::Unsigned;  // plain bytes
  std::string_view f(fmt);
  // A prefix is dropped once the byte order is known to be the host's: "=l" becomes "l" and is
  // Signed, and "<f" on a little-endian host is Float.
  if (!f.empty() && (f[0] == '@' || f[0] == '=')) f.remove_prefix(1);
  else if (!f.empty() && f[0] == '<') {
    if (!little_endian_host()) return ElemKind::Other;
    f.remove_prefix(1);
  } else if (!f.empty() && (f[0] == '>' || f[0] == '!')) {
    if (little_endian_host()) return ElemKind::Other;
    f.remove_prefix(1);
  }
  if (f.size() != 1) return ElemKind::Other;
  // The letter gives the kind alone. Widths such as that of 'l' differ between platforms, so
  // ArrayView::of compares the item size separately.
  switch (f[0]) {
    case 'e':
    case 'f':
    case 'd':
      return ElemKind::Float;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
      return ElemKind::Signed;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
      return ElemKind::Unsigned;
    default:
      return ElemKind::Other;
  }
}

}  // namespace

// The source gives up its claim, or both destructors would release the same buffer.
ArrayView::ArrayView(ArrayView&& o) noexcept : buf_(o.buf_), held_(o.held_) { o.held_ = false; }

ArrayView::~ArrayView() {
  if (held_) PyBuffer_Release(&buf_);
}

bool is_numpy_array(PyObject* obj) {
  // Arrays export buffers: other objects need no module look-up.
  if (!PyObject_CheckBuffer(obj)) return false;
  // Without a loaded numpy module no object can be one of its arrays.
  static PyObject* name = nullptr;
  if (name == nullptr && (name = PyUnicode_InternFromString("numpy")) == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* numpy = PyImport_GetModule(name);
  if (numpy == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* nd = PyObject_GetAttrString(numpy, "ndarray");
  Py_DECREF(numpy);
  if (nd == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The module attribute could have been replaced by something that is no type, so it is tested
  // before the cast.
  const int r = PyType_Check(nd) ? PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(nd)) : 0;
  Py_DECREF(nd);
  return r != 0;
}

std::optional<ArrayView> ArrayView::of(PyObject* obj, int ndim, ElemKind kind, std::size_t itemsize) {
  if (!is_numpy_array(obj)) return std::nullopt;
  ArrayView v;
  if (PyObject_GetBuffer(obj, &v.buf_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Set before the checks below, so that a mismatch releases the buffer through the destructor.
  v.held_ = true;
  if (v.buf_.ndim != ndim || static_cast<std::size_t>(v.buf_.itemsize) != itemsize ||
      format_kind(v.buf_.format) != kind)
    return std::nullopt;
  return v;
}

std::optional<std::string> check_vector_finite(std::string_view name, std::span<const float> values) {
  for (float x : values)
    if (!std::isfinite(x)) return std::string(name) + " contains non-finite values (NaN or inf)";
  return std::nullopt;
}

std::optional<std::string> vector_from_array(std::string_view name, const ArrayView& a, ann::WipedVec<float>& out) {
  const std::uint64_t n = a.shape(0);
  // With fewer than two elements the stride is never stepped over, so any value passes. A float32
  // slice taken with step 2 has stride 8 and is refused.
  if (n >= 2 && a.stride(0) != static_cast<std::int64_t>(sizeof(float)))
    return std::string(name) + " must be C-contiguous";
  out.resize(n);
  if (n != 0) std::memcpy(out.data(), a.data(), n * sizeof(float));
  // The output is already filled when this reports an error, so callers must not use it then.
  return check_vector_finite(name, out);
}

std::optional<ann::VexilMetric> parse_metric_name(std::string_view name, std::string& error) {
  std::string low(name);
  // Folds ASCII letters alone, whatever the locale. The error text below shows the folded name.
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (low == "l2" || low == "euclidean") return ann::VexilMetric::L2;
  if (low == "ip" || low == "dot" || low == "inner" || low == "inner_product") return ann::VexilMetric::InnerProduct;
  if (low == "cos" || low == "cosine") return ann::VexilMetric::Cosine;
  error = "unknown metric '" + low + "' (l2|inner|cosine)";
  return std::nullopt;
}

const char* metric_name(ann::VexilMetric m) noexcept {
  switch (m) {
    case ann::VexilMetric::L2: return "l2";
    case ann::VexilMetric::InnerProduct: return "inner";
    case ann::VexilMetric::Cosine: return "cosine";
  }
  // Reached just for a value outside the enumerators.
  return "l2";
}

namespace {

// The array takes the vector's buffer over: no copy of the elements.
template <class V>
nb::object array_owning(V&& values) {
  using T = typename std::decay_t<V>::value_type;
  // The vector moves to the heap before its data pointer is taken; the capsule deletes it when the
  // last array using it is gone.
  auto* owned = new std::decay_t<V>(std::forward<V>(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::decay_t<V>*>(p); });
  const std::size_t shape[1] = {owned->size()};
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

}  // namespace

nb::object new_f32_array(ann::WipedVec<float> values) { return array_owning(std::move(values)); }
nb::object new_f32_array(std::vector<float> values) { return array_owning(std::move(values)); }
nb::object new_u64_array(std::vector<std::uint64_t> values) { return array_owning(std::move(values)); }

}  // namespace quorvel::python
