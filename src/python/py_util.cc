#include "python/py_util.h"

#include <array>
#include <atomic>
#include <utility>

namespace quorvel::python {

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool ok = text != nullptr && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return ok && PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (fn == nullptr) return false;
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  bool ok = name != nullptr;
  if (ok) {
    const char* text = PyUnicode_AsUTF8(name);
    ok = text != nullptr && add_to_module(module, text, fn);
  }
  Py_XDECREF(name);
  Py_DECREF(fn);
  return ok;
}

void argument_type_error(const char* name, const char* what) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s", name, what);
  throw nanobind::python_error();
}

namespace {

// Each forwarding method needs its own C function; they are drawn from a
// fixed pool, each bound to one slot of the targets and records below.
constexpr std::size_t kForwarders = 64;
std::array<PyObject*, kForwarders> g_targets{};
std::array<PyMethodDef, kForwarders> g_defs{};
std::size_t g_used = 0;

template <std::size_t N>
PyObject* forward(PyObject* self, PyObject* args, PyObject* kw) {
  if (self == nullptr) return PyObject_Call(g_targets[N], args, kw);
  // Instance methods: the nanobind function takes the instance first.
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* all = PyTuple_New(n + 1);
  if (all == nullptr) return nullptr;
  Py_INCREF(self);
  PyTuple_SET_ITEM(all, 0, self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(all, i + 1, item);
  }
  PyObject* out = PyObject_Call(g_targets[N], all, kw);
  Py_DECREF(all);
  return out;
}

template <std::size_t... I>
constexpr std::array<PyCFunctionWithKeywords, kForwarders> make_forwarders(std::index_sequence<I...>) {
  return {forward<I>...};
}
constexpr auto kForwarderFns = make_forwarders(std::make_index_sequence<kForwarders>{});

}  // namespace

void document_methods(nanobind::handle cls, std::initializer_list<MethodDoc> methods) {
  for (const MethodDoc& m : methods) {
    if (g_used == kForwarders) {
      PyErr_SetString(PyExc_RuntimeError, "too many documented methods");
      throw nanobind::python_error();
    }
    const std::size_t slot = g_used;
    PyObject* target = PyObject_GetAttrString(cls.ptr(), m.name);
    if (target == nullptr) throw nanobind::python_error();
    g_targets[slot] = target;  // kept for the life of the process
    g_defs[slot] = PyMethodDef{m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForwarderFns[slot])),
                               METH_VARARGS | METH_KEYWORDS, m.doc};
    ++g_used;
    PyObject* method = nullptr;
    if (m.is_static) {
      PyObject* fn = PyCFunction_NewEx(&g_defs[slot], nullptr, nullptr);
      if (fn != nullptr) {
        method = PyStaticMethod_New(fn);
        Py_DECREF(fn);
      }
    } else {
      method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_defs[slot]);
    }
    if (method == nullptr) throw nanobind::python_error();
    const int rc = PyObject_SetAttrString(cls.ptr(), m.name, method);
    Py_DECREF(method);
    if (rc != 0) throw nanobind::python_error();
  }
}

std::uint64_t current_thread_identity() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace quorvel::python
