#include "python/py_util.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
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
std::array<MethodDoc, kForwarders> g_docs{};
std::size_t g_used = 0;

// Arguments are passed on through vectorcall, without building tuples.
template <std::size_t N>
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (self == nullptr) return PyObject_Vectorcall(g_targets[N], args, n, kwnames);
  const MethodDoc& doc = g_docs[N];
  if (doc.fast != nullptr && kwnames == nullptr && n >= doc.min_args && n <= doc.max_args) {
    PyObject* out = doc.fast(self, args, n);
    if (out != nullptr || PyErr_Occurred() != nullptr) return out;
  }
  // Instance methods: the bound function takes the instance first.
  const Py_ssize_t total = n + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
  constexpr Py_ssize_t kInline = 8;
  PyObject* small[kInline + 1];
  PyObject** stack = small;
  std::unique_ptr<PyObject*[]> heap;
  if (total > kInline) {
    heap.reset(new (std::nothrow) PyObject*[static_cast<std::size_t>(total) + 1]);
    if (!heap) return PyErr_NoMemory();
    stack = heap.get();
  }
  stack[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
  return PyObject_Vectorcall(g_targets[N], stack, n + 1, kwnames);
}

using ForwardFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... I>
constexpr std::array<ForwardFn, kForwarders> make_forwarders(std::index_sequence<I...>) {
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
    g_docs[slot] = m;
    g_defs[slot] = PyMethodDef{m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForwarderFns[slot])),
                               METH_FASTCALL | METH_KEYWORDS, m.doc};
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
