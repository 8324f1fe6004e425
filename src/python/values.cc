/*
 * Converts values between Python objects and sql::Value in both directions, and presents query
 * rows to Python. Parameters enter through py_params_into, which sends each item to
 * py_to_sql_value and gathers the results in ParamValues. Results leave through
 * query_result_to_py, which wraps the rows in a PyQueryResult; row_tuples turns them into tuples
 * with sql_value_to_py when they are first asked for. JSON crosses as text, through one cached
 * reference to Python's json module. Steps that may run the program's own Python code go through
 * run_python_code or the program_ helpers, and their errors are then thrown or cleared.
 */
#include "python/values.h"

#include <datetime.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "python/arrays.h"
#include "python/errors.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "sql/eval/civil.h"
#include "sql/json/json.h"
#include "sql/values/text_render.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

using sql::datetime::kMicrosPerDay;

// The PyDateTime macros read through the PyDateTimeAPI pointer, which is null until the import has
// run in this source file. PyDateTime_IMPORT reports failure by leaving it null with a Python
// error set, hence the second test. Functions that use those macros depend on this having run
// first.
void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw nb::python_error();
  }
}

using sql::datetime::civil_from_days;
using sql::datetime::CivilDate;
using sql::datetime::days_from_civil;

// "numpy.bool_" style qualified name of an object's type.
// A metaclass may make either read the program's code; a failed read counts
// as no name.
std::string type_qualified_name(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  const ProgramRef module = program_attr(type, "__module__");
  if (!module.is_valid()) clear_program_error();
  const ProgramRef qual = program_attr(type, "__qualname__");
  if (!qual.is_valid()) clear_program_error();
  // Without a usable __qualname__ the result is an empty string, which matches none of the names
  // that callers compare against.
  if (!qual.is_valid() || !PyUnicode_Check(qual.ptr())) return {};
  const char* q_text = PyUnicode_AsUTF8(qual.ptr());
  if (q_text == nullptr) throw nb::python_error();
  std::string q = q_text;
  if (!module.is_valid() || !PyUnicode_Check(module.ptr())) return q;
  const char* m_text = PyUnicode_AsUTF8(module.ptr());
  if (m_text == nullptr) throw nb::python_error();
  std::string m = m_text;
  // Built-in types and those of the main script go without a prefix: int gives "int", while a
  // NumPy array gives "numpy.ndarray".
  if (m == "builtins" || m == "__main__") return q;
  return m + "." + q;
}

// Works out the wall-clock time in microseconds, then subtracts the UTC offset if there is one.
// For day D at 01:00 with offset +02:00, local is D days plus 3,600,000,000 and off is
// 7,200,000,000, so utc is D days minus 3,600,000,000: 23:00 on the day before.
sql::Value datetime_to_value(PyObject* obj) {
  const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj),
                                            PyDateTime_GET_DAY(obj));
  const std::int64_t micros =
      ((static_cast<std::int64_t>(PyDateTime_DATE_GET_HOUR(obj)) * 60 + PyDateTime_DATE_GET_MINUTE(obj)) * 60 +
       PyDateTime_DATE_GET_SECOND(obj)) *
          1'000'000 +
      PyDateTime_DATE_GET_MICROSECOND(obj);
  std::int64_t local;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // The two extreme 64-bit values are refused together with real overflow, so an ordinary datetime
  // cannot be stored as either of them.
  if (__builtin_mul_overflow(days, kMicrosPerDay, &local) || __builtin_add_overflow(local, micros, &local) ||
      local == lo || local == hi)
    raise_value_error("datetime out of range");
  // The tzinfo's own code.
  const ProgramRef offset = program_call_method(obj, "utcoffset");
  if (!offset.is_valid()) throw nb::python_error();
  // A naive datetime has no offset, so its wall-clock time is stored as it stands.
  if (offset.is_none()) return sql::Value::timestamp(local);
  if (!PyDelta_Check(offset.ptr())) raise_value_error("datetime utcoffset must be a timedelta");
  // A timedelta keeps seconds and microseconds non-negative and puts the sign in days, so the
  // three parts must be summed. An offset of -05:00 arrives as days -1 and seconds 68,400, which
  // gives -86,400 + 68,400 = -18,000 seconds.
  const std::int64_t off = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * kMicrosPerDay +
                           static_cast<std::int64_t>(PyDateTime_DELTA_GET_SECONDS(offset.ptr())) * 1'000'000 +
                           PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
  std::int64_t utc;
  // The shift to UTC can itself leave the range, so the limits are tested again on the final
  // value.
  if (__builtin_sub_overflow(local, off, &utc) || utc == lo || utc == hi) raise_value_error("datetime out of range");
  return sql::Value::timestamp(utc);
}

// str() of an attribute, for a message ("None" when the read fails).
std::string attr_text(PyObject* obj, const char* name) {
  const ProgramRef value = program_attr(obj, name);
  if (!value.is_valid()) {
    clear_program_error();
    return "None";
  }
  // Unlike a failed read of the attribute, a failing str() or a text without a UTF-8 form is
  // thrown and replaces the message being built.
  const ProgramRef text = ProgramRef::steal(run_python_code([&] { return PyObject_Str(value.ptr()); }));
  const char* utf8 = text.is_valid() ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  if (utf8 == nullptr) throw nb::python_error();
  return utf8;
}

// A NumPy array of another dtype or shape lands here too: say what a VECTOR
// parameter is, and what this array was.
[[noreturn]] void unsupported_parameter(PyObject* obj) {
  std::string text =
      "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict); a VECTOR "
      "is a one-dimensional float32 NumPy array";
  // The hint is for arrays that ArrayView::of did not accept as one-dimensional float data. A
  // one-dimensional float64 array reads "not a float64 array" with the astype advice; a 2-by-3
  // float32 array reads "not a 2-dimensional float32 array", since a change of dtype would not
  // help there.
  if (type_qualified_name(obj) == "numpy.ndarray") {
    const std::string dtype = attr_text(obj, "dtype");
    const std::string ndim = attr_text(obj, "ndim");
    text += ndim == "1" ? fmt::format(", not a {} array (convert it with .astype(numpy.float32))", dtype)
                        : fmt::format(", not a {}-dimensional {} array", ndim, dtype);
  }
  raise_value_error(text);
}

// Imported once (an import per value costs more than the dump itself) and
// held for the life of the process. Two threads may both import it the first
// time; one reference is kept and the other dropped.
nb::handle json_module() {
  static std::atomic<PyObject*> cached{nullptr};
  PyObject* module = cached.load(std::memory_order_acquire);
  if (module != nullptr) return module;
  // A failed import throws here, before anything is cached, so the next call tries again.
  module = nb::module_::import_("json").release().ptr();
  PyObject* expected = nullptr;
  // The exchange succeeds for one thread. For a loser it writes the winner's pointer into
  // expected, so the loser drops its own reference and returns the module that was kept.
  if (cached.compare_exchange_strong(expected, module, std::memory_order_acq_rel)) return module;
  Py_DECREF(module);
  return expected;
}

// A dict parameter as JSON text, exactly as json.dumps writes it. Text the
// engine's reader refuses is never stored: NaN and infinities (written by
// dumps as NaN/Infinity) could never be read back. json.dumps is Python code
// and runs the value's own (a dict subclass's items(), a key's __str__).
sql::Value dict_to_json(nb::handle obj) {
  const nb::object dumps = json_module().attr("dumps");
  const ProgramRef dumped =
      ProgramRef::steal(run_python_code([&] { return PyObject_CallOneArg(dumps.ptr(), obj.ptr()); }));
  if (!dumped.is_valid()) throw nb::python_error();
  if (!PyUnicode_Check(dumped.ptr())) argument_type_error("dict parameter", "serialised by json.dumps as a str");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(dumped.ptr(), &len);
  if (text == nullptr) throw nb::python_error();
  const std::string_view view(text, static_cast<std::size_t>(len));
  // The parse is a check: on success the tree is discarded and the original text is stored, which
  // keeps the spacing and key order that dumps wrote.
  auto parsed = sql::parse_json_text(view);
  if (!parsed) {
    // Reached when the engine's reader has refused the text. Dumping again with allow_nan=False
    // makes json.dumps raise ValueError for a NaN or infinity, which tells that cause from others
    // and allows a clearer message. Otherwise the reader's own error is raised below.
    const nb::object args = nb::make_tuple(obj);
    nb::dict kw;
    kw["allow_nan"] = false;
    const ProgramRef strict =
        ProgramRef::steal(run_python_code([&] { return PyObject_Call(dumps.ptr(), args.ptr(), kw.ptr()); }));
    // Must be read before clear_program_error, which removes the exception that it inspects.
    const bool non_finite = !strict.is_valid() && PyErr_ExceptionMatches(PyExc_ValueError);
    if (!strict.is_valid()) clear_program_error();
    if (non_finite)
      raise_value_error("dict parameter contains NaN or infinity, which JSON cannot represent");
    raise(json_error_to_pyerr(parsed.error()));
  }
  return sql::Value::json(view);
}

sql::Value text_to_value(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  if (text != nullptr) return sql::Value::text(std::string_view(text, static_cast<std::size_t>(len)));
  // A str with a lone surrogate has no UTF-8 form. The encoding error is dropped so that the
  // general parameter message can be raised in its place.
  PyErr_Clear();
  unsupported_parameter(obj);
}

// The length comes from the object and not from a terminator, so zero bytes inside the data are
// kept.
sql::Value bytes_to_value(PyObject* obj) {
  return sql::Value::blob(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                                                        static_cast<std::size_t>(PyBytes_GET_SIZE(obj))));
}

// A list nested deeper than stored ARRAY values may nest (a list that holds
// itself is one) is refused before the recursion can exhaust the stack.
sql::Value list_to_value(PyObject* obj) {
  // Stays alive while the elements are converted, so the nested calls made through py_to_sql_value
  // run with the outer levels' objects still in place.
  const sql::ArrayNesting nesting;
  if (nesting.too_deep())
    raise_value_error(fmt::format("list parameter nests deeper than {} levels (or contains itself)",
                                  sql::kArrayMaxDepth));
  std::vector<sql::Value> elems;
  const Py_ssize_t n = PyList_GET_SIZE(obj);
  elems.reserve(static_cast<std::size_t>(n));
  // The size is read again on each pass, because converting an element can run Python code that
  // shortens the list; n serves just to reserve space. The borrowed reference keeps the element
  // alive even if that code removes it from the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
    elems.push_back(py_to_sql_value(nb::borrow(PyList_GET_ITEM(obj, i))));
  return sql::Value::array(std::move(elems));
}

}  // namespace

// Loads ahead of time what the conversions would otherwise import on first use; either import
// throws if it fails.
void import_value_modules() {
  ensure_datetime_api();
  static_cast<void>(json_module());
}

// The order of the tests decides the result. Exact built-in types come first for speed, then NumPy
// booleans, dates and times, float32 arrays, objects with __index__, objects that convert to
// float, and last the subclasses of str, bytes, list and dict. A type that fits several steps is
// bound by the first that accepts it, so moving a step can change the stored kind.
sql::Value py_to_sql_value(nb::handle h) {
  PyObject* obj = h.ptr();
  ensure_datetime_api();
  if (obj == Py_None) return sql::Value::null();
  if (Py_IS_TYPE(obj, &PyBool_Type)) return sql::Value::boolean(obj == Py_True);
  // Exact built-in types reach the same step below; deciding them here
  // keeps parameter-heavy loops cheap.
  if (PyLong_CheckExact(obj)) {
    // A value outside 64 bits is signalled through overflow and not through a Python exception:
    // 9223372036854775808, one above the largest, sets it to 1.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) raise_overflow_error("integer parameter out of range for a 64-bit INTEGER column");
    return sql::Value::integer(v);
  }
  if (PyFloat_CheckExact(obj)) return sql::Value::real(PyFloat_AS_DOUBLE(obj));
  // Exact str, bytes, list and dict are never arrays, indexes or floats: the
  // steps below reach the same branch, but only after a failed conversion.
  if (PyUnicode_CheckExact(obj)) return text_to_value(obj);
  if (PyBytes_CheckExact(obj)) return bytes_to_value(obj);
  if (PyList_CheckExact(obj)) return list_to_value(obj);
  if (PyDict_CheckExact(obj)) return dict_to_json(h);
  // Only a type whose name holds "bool" can be NumPy's boolean.
  if (std::strstr(Py_TYPE(obj)->tp_name, "bool") != nullptr) {
    const std::string q = type_qualified_name(obj);
    // Both spellings are needed, since the name of NumPy's boolean type differs between NumPy
    // releases.
    if (q == "numpy.bool_" || q == "numpy.bool") {
      const int truth = run_python_code([&] { return PyObject_IsTrue(obj); });
      if (truth < 0) throw nb::python_error();
      return sql::Value::boolean(truth != 0);
    }
  }
  // Must come before the date test: datetime is a subclass of date, so PyDate_Check would accept
  // it too and the time of day would be lost.
  if (PyDateTime_Check(obj)) return datetime_to_value(obj);
  if (PyDate_Check(obj)) {
    const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj),
                                              PyDateTime_GET_DAY(obj));
    // As with datetimes, the two extreme values are excluded, here those of the 32-bit day count.
    if (days <= std::numeric_limits<std::int32_t>::min() || days >= std::numeric_limits<std::int32_t>::max())
      raise_value_error("date out of range");
    return sql::Value::date(static_cast<std::int32_t>(days));
  }
  if (PyTime_Check(obj)) {
    // Just the clock fields are read. 01:02:03.000004 gives (1 * 60 + 2) * 60 + 3 = 3,723 seconds,
    // so micros is 3,723,000,004.
    const std::int64_t micros =
        ((static_cast<std::int64_t>(PyDateTime_TIME_GET_HOUR(obj)) * 60 + PyDateTime_TIME_GET_MINUTE(obj)) * 60 +
         PyDateTime_TIME_GET_SECOND(obj)) *
            1'000'000 +
        PyDateTime_TIME_GET_MICROSECOND(obj);
    if (micros > kMicrosPerDay) raise_value_error("time out of range");
    return sql::Value::time(micros);
  }
  if (auto arr = ArrayView::of(obj, 1, ElemKind::Float, sizeof(float))) {
    // Read in place: the value's own block is the one copy.
    const std::uint64_t n = arr->shape(0);
    // The elements are read below as one plain span, so neighbours must lie exactly one float
    // apart; a slice such as a[::2] is refused. With fewer than two elements the stride has no
    // effect and is not tested.
    if (n >= 2 && arr->stride(0) != static_cast<std::int64_t>(sizeof(float)))
      raise_value_error("vector parameter must be C-contiguous");
    if (reinterpret_cast<std::uintptr_t>(arr->data()) % alignof(float) != 0) {
      ann::WipedVec<float> copy;  // an unaligned view is read through a copy
      if (auto err = vector_from_array("vector parameter", *arr, copy)) raise_value_error(*err);
      return sql::Value::vector(copy);
    }
    const std::span<const float> elems(static_cast<const float*>(arr->data()), n);
    // Checked on the caller's memory before the value is built, so a vector refused for its
    // elements costs no copy.
    if (auto err = check_vector_finite("vector parameter", elems)) raise_value_error(*err);
    return sql::Value::vector(elems);
  }
  if (PyIndex_Check(obj)) {
    const ProgramRef idx = program_index(obj);
    if (!idx.is_valid()) {
      // A type can have the __index__ slot and still refuse, as a two-dimensional NumPy array
      // does. The error is cleared and the object gets its chance at the float step and the ones
      // after it.
      clear_program_error();
    } else {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
      // -1 is a legitimate result, so it counts as a failure just when a Python error is set as
      // well.
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        raise_overflow_error("integer parameter out of range for a 64-bit INTEGER column");
      }
      return sql::Value::integer(v);
    }
  }
  if (PyFloat_CheckExact(obj)) return sql::Value::real(PyFloat_AS_DOUBLE(obj));
  {
    const double d = program_float(obj);
    // -1.0 doubles as the error signal, so a real -1.0 is told apart by the absence of a Python
    // error.
    if (!(d == -1.0 && PyErr_Occurred())) return sql::Value::real(d);
    clear_program_error();
  }
  // Subclasses of str, bytes, list and dict arrive here after the steps above have declined them.
  // One that program_float can convert has already been bound as a real.
  if (PyUnicode_Check(obj)) return text_to_value(obj);
  if (PyBytes_Check(obj)) return bytes_to_value(obj);
  if (PyList_Check(obj)) return list_to_value(obj);
  if (PyDict_Check(obj)) return dict_to_json(h);
  unsupported_parameter(obj);
}

// Moves the values from the inline slots to the heap, once, when more than kInline are expected. A
// smaller n, or a call after the move, does nothing. clear() destroys the moved-from inline
// objects and sets count_ to 0, so from then on heap_ alone holds the values.
void ParamValues::reserve(std::size_t n) {
  if (n > kInline && !spilled_) {
    heap_.reserve(n);
    for (std::size_t i = 0; i < count_; ++i) heap_.push_back(std::move(in_place()[i]));
    clear();
    spilled_ = true;
  }
}

void ParamValues::push_back(sql::Value v) {
  if (!spilled_ && count_ < kInline) {
    // The inline slots are raw storage, so the value is constructed in place. count_ grows
    // afterwards, which keeps it equal to the number of constructed slots that clear() has to
    // destroy.
    new (in_place() + count_) sql::Value(std::move(v));
    ++count_;
    return;
  }
  // kInline + 1 is the smallest size that forces the move to the heap. The value that finds the
  // inline slots full triggers it and then follows the earlier ones, so order is kept; once
  // spilled, this call does nothing.
  reserve(kInline + 1);
  heap_.push_back(std::move(v));
}

// Empties the holder into a plain vector, in parameter order. Inline values are moved from but
// stay constructed and counted, so clear() must still destroy them.
std::vector<sql::Value> ParamValues::take_vector() {
  if (spilled_) return std::move(heap_);
  std::vector<sql::Value> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move(in_place()[i]));
  return out;
}

// Ends the inline objects by hand, as placement new requires. heap_ and spilled_ are left as they
// are, which reserve() relies on.
void ParamValues::clear() noexcept {
  for (std::size_t i = 0; i < count_; ++i) in_place()[i].~Value();
  count_ = 0;
}

// Returns false for None, leaving out untouched, and true for a sequence, even an empty one, so a
// caller can tell "no parameters given" from "zero parameters".
bool py_params_into(nb::handle params, ParamValues& out) {
  if (params.is_none()) return false;
  // A str is itself a sequence, so without this test "abc" would be bound as three one-letter
  // parameters.
  if (PyUnicode_Check(params.ptr()) || !PySequence_Check(params.ptr()))
    argument_type_error("params", "a sequence of parameters or None");
  // Tuples and lists are read in place; any other sequence through a list
  // (its __iter__ runs, and the list may hold the last references to what
  // it gave).
  const ProgramRef fast = ProgramRef::steal(
      run_python_code([&] { return PySequence_Fast(params.ptr(), "params must be a sequence"); }));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py_to_sql_value(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
  return true;
}

std::optional<std::vector<sql::Value>> py_params_to_values(nb::handle params) {
  ParamValues values;
  if (!py_params_into(params, values)) return std::nullopt;
  return values.take_vector();
}

namespace {

// The json module's function `name` called with `arg` (a new reference),
// through run_python_code: json.loads is Python code, and json.dumps runs the
// value's own (a dict subclass's items(), a sequence's __iter__).
PyObject* call_json(const char* name, nb::handle arg) {
  const nb::object fn = json_module().attr(name);
  PyObject* out = run_python_code([&] { return PyObject_CallOneArg(fn.ptr(), arg.ptr()); });
  // Callers can rely on a non-null result, because a failure leaves as an exception.
  if (out == nullptr) throw nb::python_error();
  return out;
}

}  // namespace

// Renders the tree to text and lets json.loads build the Python objects, so numbers and nesting
// follow that module's rules. A JSON null skips the round trip.
nb::object json_value_to_py(const sql::JsonValue& v) {
  if (v.is_null()) return nb::none();
  const std::string text = sql::render_json_text(v, false);
  // The loaded tree holds nothing of the program's.
  return nb::steal(call_json("loads", nb::str(text.data(), text.size())));
}

sql::JsonValue py_to_json_value(nb::handle obj) {
  if (obj.is_none()) return sql::JsonValue::null();
  const ProgramRef dumped = ProgramRef::steal(call_json("dumps", obj));
  if (!PyUnicode_Check(dumped.ptr())) argument_type_error("value", "serialised by json.dumps as a str");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(dumped.ptr(), &len);
  if (text == nullptr) throw nb::python_error();
  auto parsed = sql::parse_json_text(std::string_view(text, static_cast<std::size_t>(len)));
  // The reader's error is raised directly here, without the second dump that dict_to_json uses to
  // single out NaN and infinity.
  if (!parsed) raise(json_error_to_pyerr(parsed.error()));
  return std::move(*parsed);
}

// A missing key and a key set to None give the same empty result. The lookup yields a borrowed
// reference, which the returned object turns into one of its own.
std::optional<nb::object> py_dict_get_str(nb::handle dict, const char* key) {
  nb::str k(key);
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
  if (v == nullptr) {
    // A null result means either a missing key or a failed lookup; the Python error state tells
    // which.
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
  }
  if (v == Py_None) return std::nullopt;
  return nb::borrow(v);
}

nb::object sql_value_to_py(const sql::Value& v) {
  using VK = sql::ValueKind;
  ensure_datetime_api();
  auto bytes_of = [](std::span<const std::uint8_t> b) {
    return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
  };
  // Cases that call the C API put their possibly null result here and break to the shared check
  // after the switch. The other cases return at once.
  nb::object out;
  switch (v.kind()) {
    case VK::Null:
      return nb::none();
    case VK::Integer:
      out = nb::steal(PyLong_FromLongLong(v.as_integer()));
      break;
    case VK::Real:
      out = nb::steal(PyFloat_FromDouble(v.as_real()));
      break;
    case VK::Text: {
      const std::string_view t = v.as_text();
      // Bytes that are not valid UTF-8 become replacement characters, so one bad text does not
      // fail the whole result.
      out = nb::steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
      break;
    }
    case VK::Blob:
    case VK::TsVector:
    case VK::TsQuery:
      out = bytes_of(v.as_bytes());
      break;
    case VK::Boolean:
      return nb::bool_(v.as_boolean());
    case VK::Time: {
      const std::int64_t t = v.as_time();
      // datetime.time stops just short of midnight, so a value of exactly kMicrosPerDay, or one
      // outside the day, is returned as text.
      if (t < 0 || t > kMicrosPerDay - 1) return nb::str(sql::format_time(t).c_str());
      // For t = 3,723,000,004, s is 3,723: 3,723 / 3,600 = 1 hour, 62 % 60 = 2 minutes, 3,723 % 60
      // = 3 seconds, and t % 1,000,000 leaves 4 microseconds.
      const std::int64_t s = t / 1'000'000;
      out = nb::steal(PyTime_FromTime(static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                                      static_cast<int>(s % 60), static_cast<int>(t % 1'000'000)));
      break;
    }
    case VK::Date: {
      const std::int32_t d = v.as_date();
      const CivilDate c = civil_from_days(d);
      // Python dates cover the years 1 to 9999. Infinite dates and years outside that span come
      // back as text, so callers can receive a str from a DATE column.
      if (sql::datetime::is_infinite_date(d) || c.year < 1 || c.year > 9999) return nb::str(sql::format_date(d).c_str());
      out = nb::steal(PyDate_FromDate(static_cast<int>(c.year), c.month, c.day));
      break;
    }
    case VK::Timestamp: {
      const std::int64_t t = v.as_timestamp();
      if (sql::datetime::is_infinite_timestamp(t)) return nb::str(sql::format_timestamp(t).c_str());
      // The fields below need rem to lie within one day and not be negative. The result has no
      // tzinfo, so an aware datetime passed as a parameter comes back as a naive one in UTC.
      const auto [days, rem] = sql::datetime::split_micros(t);
      const CivilDate c = civil_from_days(days);
      if (c.year < 1 || c.year > 9999) return nb::str(sql::format_timestamp(t).c_str());
      const std::int64_t s = rem / 1'000'000;
      out = nb::steal(PyDateTime_FromDateAndTime(static_cast<int>(c.year), c.month, c.day,
                                                 static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                                                 static_cast<int>(s % 60), static_cast<int>(rem % 1'000'000)));
      break;
    }
    case VK::Interval: {
      const sql::Interval iv = v.as_interval();
      nb::dict d;
      d["months"] = iv.months;
      d["days"] = iv.days;
      d["micros"] = iv.micros;
      return d;
    }
    case VK::Json: {
      auto tree = sql::parse_json_text(v.as_text());
      // Stored text that does not parse is handed over as a str and not reported as an error; the
      // Jsonb case below does likewise with raw bytes.
      if (!tree) {
        const std::string_view t = v.as_text();
        out = nb::steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
        break;
      }
      return json_value_to_py(*tree);
    }
    case VK::Jsonb: {
      auto tree = sql::decode_jsonb(v.as_bytes());
      if (!tree) {
        out = bytes_of(v.as_bytes());
        break;
      }
      return json_value_to_py(*tree);
    }
    case VK::Array: {
      nb::list list;
      // Recurses per element, so nested arrays become nested lists and a NULL element becomes
      // None.
      for (const sql::Value& e : v.as_array()) list.append(sql_value_to_py(e));
      return list;
    }
    case VK::Vector: {
      nb::list list;
      // Widening to double is exact, which makes the float32 rounding visible: 0.1 stored as
      // float32 reads back as 0.10000000149011612.
      for (float f : v.as_vector()) list.append(nb::float_(static_cast<double>(f)));
      return list;
    }
  }
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// ---------------------------------------------------------------------------
// QueryResult

namespace {

// The rows become Python tuples once, the first time they are asked for:
// the table is given up behind the conversion a chunk at a time, so a large
// result is not held in both forms at once, and later reads share the tuples.
struct PyQueryResult {
  // The columns stay for the life of the result, but row_tuples gives up the rows as it converts
  // them, so other code must not read them from here.
  QueryRows data;
  // Fixed at creation, because the size of data.rows stops being the answer once rows have been
  // given up.
  std::size_t row_count = 0;
  nb::object tuples;      // a list of row_count slots, filled up to `converted`
  // Also the index of the next row to convert; slots of tuples from here on are still null.
  std::size_t converted = 0;
  // Set while a conversion runs: it may run Python code (JSON values), and
  // another thread must not read the rows it gives up meanwhile.
  bool converting = false;
};

}  // namespace

// Appends the name in double quotes with special characters escaped, so a column called a"b shows
// as "a\"b" in the repr.
void append_debug_quoted(std::string& out, std::string_view name) {
  out += '"';
  std::size_t i = 0;
  while (i < name.size()) {
    // Decode one UTF-8 code point (the names are valid UTF-8).
    const auto b = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0 && i + 3 < name.size()) {
      // The masks also remove the sign bits that a negative char brings along when it is widened,
      // so the continuation bytes need no cast.
      cp = ((b & 0x07u) << 18) | ((name[i + 1] & 0x3Fu) << 12) | ((name[i + 2] & 0x3Fu) << 6) | (name[i + 3] & 0x3Fu);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < name.size()) {
      cp = ((b & 0x0Fu) << 12) | ((name[i + 1] & 0x3Fu) << 6) | (name[i + 2] & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < name.size()) {
      // For example é is 0xC3 0xA9: (0xC3 & 0x1F) << 6 is 192, 0xA9 & 0x3F is 41, and together
      // they make 233, or U+00E9.
      cp = ((b & 0x1Fu) << 6) | (name[i + 1] & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        const auto c = static_cast<UChar32>(cp);
        if (cp < 0x20 || cp == 0x7F || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !u_isprint(c))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(name.substr(i, len));
      }
    }
    i += len;
  }
  out += '"';
}

namespace {

// PyTuple_SET_ITEM takes over the reference, hence release(). If a value fails to convert, t frees
// the partly filled tuple.
nb::object row_tuple(std::span<const sql::Value> row) {
  nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
  if (!t.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < row.size(); ++i)
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), sql_value_to_py(row[i]).release().ptr());
  return t;
}

// The list of every row's tuple, converted on first use. A conversion that
// fails part way resumes where it stopped: the rows given up stay converted.
PyObject* row_tuples(PyQueryResult& r) {
  constexpr std::size_t kChunk = 4096;
  // The second test matters for an empty result: 0 of 0 rows are converted from the start, but the
  // list does not exist yet.
  if (r.converted == r.row_count && r.tuples.is_valid()) return r.tuples.ptr();
  // Conversion can run Python code, which may ask the same result for its rows again, or let
  // another thread do so. Such a call gets a RuntimeError and not a half-filled list.
  if (r.converting) raise_builtin(PyExc_RuntimeError, "Already borrowed");
  r.converting = true;
  // Clears the flag on an exception as well; otherwise one failed conversion would block the
  // result for good.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{r.converting};
  if (!r.tuples.is_valid()) {
    r.tuples = nb::steal(PyList_New(static_cast<Py_ssize_t>(r.row_count)));
    if (!r.tuples.is_valid()) throw nb::python_error();
  }
  sql::RowTable& rows = r.data.rows;
  std::size_t released = r.converted;
  while (r.converted < r.row_count) {
    // The tuple is complete before the slot is filled and converted moves on. If row_tuple throws,
    // the slot stays null and the next call starts again at this row.
    PyList_SET_ITEM(r.tuples.ptr(), static_cast<Py_ssize_t>(r.converted),
                    row_tuple(std::as_const(rows)[r.converted]).release().ptr());
    // With 10,000 rows the table is trimmed after 4,096 and 8,192 rows; the last 1,808 go with the
    // replacement after the loop.
    if (++r.converted % kChunk == 0) {
      rows.release_leading_rows(released, r.converted);
      released = r.converted;
    }
  }
  if (rows.size() != 0) rows = sql::RowTable(rows.width());
  return r.tuples.ptr();
}

}  // namespace

nb::object query_result_type(nb::handle scope) {
  static ProcessLifeObject cls;
  // Built on the first call; later calls return the same class and ignore their scope.
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyQueryResult>(scope, "QueryResult",
                                  "Column names + rows from a query.\n\nIterating gives the rows as tuples, as `rows` "
                                  "does; `result[i]` is row i\n(negative from the end) and a slice gives a list of rows.",
                                  nb::is_final())
            .def_prop_ro(
                "columns",
                [](const PyQueryResult& r) {
                  // A new list per read, so a caller who changes it does not alter the result.
                  nb::list out;
                  for (const std::string& c : r.data.columns) out.append(nb::str(c.data(), c.size()));
                  return out;
                },
                "Output column names.")
            .def_prop_ro(
                "rows",
                [](PyQueryResult& r) {
                  // A list of its own each time; the tuples are shared.
                  nb::object out = nb::steal(PyList_GetSlice(row_tuples(r), 0, PY_SSIZE_T_MAX));
                  if (!out.is_valid()) throw nb::python_error();
                  return nb::borrow<nb::list>(out);
                },
                "Rows as a list of tuples.")
            .def(
                "to_dicts",
                [](PyQueryResult& r) {
                  nb::list out;
                  PyObject* tuples = row_tuples(r);
                  for (std::size_t k = 0; k < r.row_count; ++k) {
                    PyObject* row = PyList_GET_ITEM(tuples, static_cast<Py_ssize_t>(k));
                    nb::dict d;
                    // The shorter of the two lengths bounds the loop, so neither the tuple nor the
                    // column names are read past their end.
                    const std::size_t n =
                        std::min(static_cast<std::size_t>(PyTuple_GET_SIZE(row)), r.data.columns.size());
                    for (std::size_t i = 0; i < n; ++i) {
                      const std::string& c = r.data.columns[i];
                      // Columns that share a name share a key, and the last one wins: two columns
                      // named a with values 1 and 2 give {"a": 2}.
                      d[nb::str(c.data(), c.size())] = nb::borrow(PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(i)));
                    }
                    out.append(std::move(d));
                  }
                  return out;
                })
            .def("__len__", [](const PyQueryResult& r) { return r.row_count; })
            // Rows come as `rows` gives them, one tuple each: iteration walks
            // them, an index (negative from the end) picks one, a slice a list.
            .def("__iter__",
                 [](PyQueryResult& r) {
                   // The iterator walks the shared list itself, so all rows are converted before
                   // the first one is handed out.
                   nb::object it = nb::steal(PyObject_GetIter(row_tuples(r)));
                   if (!it.is_valid()) throw nb::python_error();
                   return it;
                 })
            .def("__getitem__",
                 [](PyQueryResult& r, nb::handle key) {
                   // A slice's bounds and an index are read through their
                   // __index__, the program's code.
                   if (PySlice_Check(key.ptr())) {
                     PyObject* rows = row_tuples(r);
                     nb::object out = nb::steal(run_python_code([&] { return PyObject_GetItem(rows, key.ptr()); }));
                     if (!out.is_valid()) throw nb::python_error();
                     return out;
                   }
                   if (!PyIndex_Check(key.ptr()))
                     raise_builtin(PyExc_TypeError, std::string("QueryResult indices must be integers or slices, not ") +
                                                        Py_TYPE(key.ptr())->tp_name);
                   // An index too large for Py_ssize_t raises IndexError and is not clamped.
                   Py_ssize_t i =
                       run_python_code([&] { return PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError); });
                   if (i == -1 && PyErr_Occurred()) throw nb::python_error();
                   const auto n = static_cast<Py_ssize_t>(r.row_count);
                   // With 3 rows, -1 becomes 2, while -4 becomes -1 and is refused. The range is
                   // checked before row_tuples is called, so a bad index converts nothing.
                   if (i < 0) i += n;
                   if (i < 0 || i >= n) raise_builtin(PyExc_IndexError, "QueryResult index out of range");
                   return nb::borrow(PyList_GET_ITEM(row_tuples(r), i));
                 })
            .def("__repr__", [](const PyQueryResult& r) {
              // Shows the row count alone and so does not trigger the conversion, as in
              // QueryResult(columns=["id", "name"], rows=2).
              std::string out = "QueryResult(columns=[";
              for (std::size_t i = 0; i < r.data.columns.size(); ++i) {
                if (i != 0) out += ", ";
                append_debug_quoted(out, r.data.columns[i]);
              }
              out += fmt::format("], rows={})", r.row_count);
              return out;
            });
  document_methods(cls, {{"to_dicts", "to_dicts($self)\n--\n\nRows as a list of `{column: value}` dicts."}});
  finish_class(cls);
  return cls;
}

nb::object query_result_to_py(QueryRows rows) {
  // Taken before the rows are moved into the result object, which needs the count for its whole
  // life.
  const std::size_t n = rows.rows.size();
  return nb::cast(PyQueryResult{std::move(rows), n, {}, 0});
}

}  // namespace quorvel::python
