#pragma once
// NumPy arrays through the buffer protocol (no NumPy headers): reading them in
// place with their strides, and handing new arrays back that own their buffer.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "ann/config.h"
#include "ann/memory.h"

namespace quorvel::python {

enum class ElemKind : char { Float = 'f', Signed = 'i', Unsigned = 'u', Other = '?' };

// A read-only view of a NumPy array; releases the buffer when it goes.
class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(ArrayView&& o) noexcept;
  ArrayView& operator=(ArrayView&&) = delete;
  ~ArrayView();

  // The array when `obj` is a NumPy array of `ndim` dimensions whose dtype is
  // equivalent to the given element kind and size; nothing otherwise (no
  // Python error is left set).
  static std::optional<ArrayView> of(PyObject* obj, int ndim, ElemKind kind, std::size_t itemsize);

  int ndim() const noexcept { return buf_.ndim; }
  std::uint64_t shape(int i) const noexcept { return static_cast<std::uint64_t>(buf_.shape[i]); }
  std::int64_t stride(int i) const noexcept { return buf_.strides[i]; }
  template <class T>
  T at(std::uint64_t i) const noexcept {
    T v;
    std::memcpy(&v, static_cast<const char*>(buf_.buf) + static_cast<std::int64_t>(i) * buf_.strides[0], sizeof(T));
    return v;
  }
  template <class T>
  T at(std::uint64_t i, std::uint64_t j) const noexcept {
    T v;
    std::memcpy(&v,
                static_cast<const char*>(buf_.buf) + static_cast<std::int64_t>(i) * buf_.strides[0] +
                    static_cast<std::int64_t>(j) * buf_.strides[1],
                sizeof(T));
    return v;
  }
  const void* data() const noexcept { return buf_.buf; }

 private:
  Py_buffer buf_{};
  bool held_ = false;
};

bool is_numpy_array(PyObject* obj);

// A 1-D float32 array copied into an owned vector: "{name} must be
// C-contiguous" for a strided array of two or more elements, then the
// finiteness check. Errors are ValueError texts.
std::optional<std::string> vector_from_array(std::string_view name, const ArrayView& a, ann::WipedVec<float>& out);
std::optional<std::string> check_vector_finite(std::string_view name, std::span<const float> values);

// "unknown metric '{name}' (l2|inner|cosine)" on failure.
std::optional<ann::VexilMetric> parse_metric_name(std::string_view name, std::string& error);
const char* metric_name(ann::VexilMetric m) noexcept;

// New 1-D NumPy arrays that take the vector's buffer over.
nanobind::object new_f32_array(ann::WipedVec<float> values);
nanobind::object new_f32_array(std::vector<float> values);
nanobind::object new_u64_array(std::vector<std::uint64_t> values);

}  // namespace quorvel::python
