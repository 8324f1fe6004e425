/*
 * Converts Python arguments to C++ values for the agent API. Most functions wrap a lower-level
 * conversion in converting(), which ties a failure to the argument's name; the optional and list
 * forms build on the scalar ones. They run Python C API calls and may run the object's own code,
 * so the caller must hold the interpreter lock and do its conversions before releasing it. A
 * failure leaves as a C++ exception, so no result is returned for bad input.
 */
#include "python/agent_args.h"

#include <limits>
#include <string_view>

#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// The int behind __index__, or TypeError naming the argument.
ProgramRef index_of(nb::handle obj, const char* name) {
  // Tested first so that a float or str gets a TypeError naming the argument; an error raised
  // inside __index__ itself passes through unchanged at the validity test below.
  if (!PyIndex_Check(obj.ptr())) argument_type_error(name, "an integer");
  ProgramRef index = program_index(obj.ptr());
  if (!index.is_valid()) throw nb::python_error();
  return index;
}

}  // namespace

std::string text_param(nb::handle obj, const char* name) {
  return converting(name, [&] { return str_arg(obj, name); });
}

std::optional<std::string> optional_text_param(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return text_param(obj, name);
}

// Out of range: OverflowError "argument '{name}' is out of range".
std::int64_t i64_param(nb::handle obj, const char* name) {
  return converting(name, [&] { return signed_arg(obj.ptr(), name); });
}

std::uint64_t u64_param(nb::handle obj, const char* name) {
  return converting(name, [&] { return unsigned_arg(obj.ptr(), name, std::numeric_limits<std::uint64_t>::max()); });
}

std::uint32_t u32_param(nb::handle obj, const char* name) {
  return converting(name, [&] {
    const ProgramRef index = index_of(obj, name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    // All bits set is both the error marker and the true value 2^64-1, so only a pending error
    // tells them apart.
    const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    // Two ways to be out of range: -1 leaves an OverflowError pending, while 4294967296 converts
    // cleanly and fails the comparison. Both end in the same message.
    if (failed || v > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw nb::python_error();
    }
    return static_cast<std::uint32_t>(v);
  });
}

double f64_param(nb::handle obj, const char* name) {
  return converting(name, [&] { return float_arg(obj.ptr(), name); });
}

bool bool_param(nb::handle obj, const char* name) {
  return converting(name, [&] {
    if (!PyBool_Check(obj.ptr())) argument_type_error(name, "a bool");
    return obj.ptr() == Py_True;
  });
}

bool bool_or_numpy_param(nb::handle obj, const char* name) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  // Recognised by type name, which avoids importing NumPy; the spelling depends on the NumPy
  // version.
  const std::string_view type = Py_TYPE(obj.ptr())->tp_name;
  if (type != "numpy.bool_" && type != "numpy.bool") converting(name, [&] { argument_type_error(name, "a bool"); });
  // The object's own __bool__.
  const int truth = run_python_code([&] { return PyObject_IsTrue(obj.ptr()); });
  // Negative means __bool__ raised, and that exception is passed on.
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

std::vector<std::string> text_list_param(nb::handle obj, const char* name) {
  return converting(name, [&] { return str_list_arg(obj, name); });
}

std::vector<std::int64_t> i64_list_param(nb::handle obj, const char* name) {
  std::vector<ProgramRef> items = converting(name, [&] { return sequence_items(obj, name); });
  std::vector<std::int64_t> out;
  out.reserve(items.size());
  // The first bad item ends the conversion, and the note names the list argument, not the
  // position.
  for (nb::handle item : items) out.push_back(i64_param(item, name));
  return out;
}

}  // namespace quorvel::python
