// CancelToken: the Python face of the engine's shared one-shot flag.
#include "python/cancel_token.h"

#include "python/module_parts.h"
#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

// Registers the Python class once and hands back the cached object on later calls, whose scope is
// then ignored. Each Python object wraps a shared core token, so cancel, check and is_cancelled
// act on the same flag as the other holders of that token.
nb::object cancel_token_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyCancelToken>(scope, "CancelToken",
                                  "CancelToken()\n--\n\nA one-shot cancellation flag that can be tripped from another "
                                  "Python thread.",
                                  nb::is_final())
            .def("__init__",
                 [](PyCancelToken* self) {
                   // Exit registration has to come before the move, because the move leaves the
                   // local pointer null.
                   auto token = std::make_shared<core::CancelToken>();
                   cancel_at_interpreter_exit(token);
                   // nanobind passes raw storage to __init__, so the object is constructed in
                   // place instead of assigned.
                   new (self) PyCancelToken{std::move(token)};
                 })
            .def("cancel", [](PyCancelToken& t) { t.token->cancel(); })
            .def("check",
                 [](PyCancelToken& t) {
                   // The Python error must be set before the throw, since nb::python_error picks
                   // up the error currently pending.
                   if (t.token->is_cancelled()) {
                     PyErr_SetString(PyExc_InterruptedError, "operation interrupted");
                     throw nb::python_error();
                   }
                 })
            .def_prop_ro(
                "is_cancelled", [](PyCancelToken& t) { return t.token->is_cancelled(); },
                "True once `cancel` has run.")
            .def("__repr__", [](PyCancelToken& t) {
              return std::string("CancelToken(cancelled=") + (t.token->is_cancelled() ? "true" : "false") + ")";
            });
  document_methods(cls, {
                            {"cancel", "cancel($self)\n--\n\nTrip the flag; work that polls it stops at its next "
                                       "check point."},
                            {"check", "check($self)\n--\n\nRaise InterruptedError once the flag is tripped."},
                        });
  finish_class(cls);
  return cls;
}

// Unlike __init__, this adds no interpreter-exit registration; it only wraps the pointer it is
// given.
nb::object cancel_token_to_py(core::CancelTokenPtr token) { return nb::cast(PyCancelToken{std::move(token)}); }

}  // namespace quorvel::python
