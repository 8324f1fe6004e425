#pragma once
// Small helpers shared by the module's plain CPython functions.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"

namespace quorvel::python {

// A str, or None for an absent text.
inline nanobind::object optional_text(const std::optional<std::string>& s) {
  return s ? nanobind::object(nanobind::str(s->data(), s->size())) : nanobind::none();
}

// The largest unsigned 64-bit value.
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Runs `body` and turns an escaping C++ exception into a pending Python error.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (const nanobind::cast_error&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "argument conversion failed");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// A METH_VARARGS | METH_KEYWORDS function as the method record's pointer type.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A Python built-in exception of `type` (invalid UTF-8 in the message
// escaped), thrown as python_error; ValueError and OverflowError by name.
[[noreturn]] void raise_builtin(PyObject* type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_overflow_error(const std::string& message);

// A parameter that takes any object, None included; the function checks it.
inline auto any_arg(const char* name) { return nanobind::arg(name).none(); }

// A Python object a static holds for the rest of the process (a class
// object). Its reference is never dropped: static objects are destroyed by
// exit(), which may run with no interpreter lock to be had (a child forked
// from a thread other than the main one ends through exit() when that
// thread ends, its thread state gone) or after the interpreter is gone.
class ProcessLifeObject : public nanobind::handle {
 public:
  constexpr ProcessLifeObject() noexcept = default;
  // Holds a new reference to `obj`.
  ProcessLifeObject& operator=(nanobind::handle obj) noexcept {
    obj.inc_ref();
    nanobind::handle::operator=(obj);
    return *this;
  }
  operator nanobind::object() const { return nanobind::borrow(*this); }
};

// A bound class made to look like a built-in type: module "builtins".
void finish_class(nanobind::handle cls);

// Adds a value to the module under `name` and appends the name to __all__.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// A built-in function bound to the module from a method record (the record
// must outlive the process: a static).
bool add_function(PyObject* module, PyMethodDef* def);

// Adds the note "while processing '{name}'" to the pending Python error of a
// failed argument conversion, which otherwise stays as the conversion raised it.
void note_pending_argument(const char* name);

// Runs one argument conversion; a failure gains the note naming the argument.
// The note is added once the handler has ended: adding it may run Python code.
template <class F>
auto converting(const char* name, F&& convert) {
  try {
    return convert();
  } catch (nanobind::python_error& e) {
    e.restore();
  }
  note_pending_argument(name);
  throw nanobind::python_error();
}

// "argument '{name}' must be {what}" as a TypeError, thrown as python_error.
[[noreturn]] void argument_type_error(const char* name, const char* what);

// The UTF-8 text of a str argument, owned by the str object: valid while the
// caller's reference keeps it alive, which covers the call it was passed to.
// TypeError naming the argument for anything else.
std::string_view str_view_arg(nanobind::handle obj, const char* name);
std::string str_arg(nanobind::handle obj, const char* name);

// An integer (anything with __index__) as an unsigned value no larger than
// `max`, or as a signed 64-bit value: TypeError naming the argument,
// OverflowError when out of range.
std::uint64_t unsigned_arg(PyObject* obj, const char* name, std::uint64_t max);
std::int64_t signed_arg(PyObject* obj, const char* name);
// Python's float conversion; TypeError naming the argument when it fails.
double float_arg(PyObject* obj, const char* name);

// A sequence of str (not a str itself) as owned texts; TypeError naming `name`.
std::vector<std::string> str_list_arg(nanobind::handle obj, const char* name);

// A direct entry for plain positional calls of an instance method (see
// MethodDoc). It declines a call by returning null with no Python error set;
// the bound method then runs it.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// The docstring Python shows for one method: "name(sig)\n--\n\nbody", so that
// __text_signature__ is "(sig)" and __doc__ the body alone. With `fast`, calls
// of `min_args` to `max_args` positional arguments skip the bound method's own
// argument handling; every other call (keywords, other counts) still goes to
// the bound method, which keeps its errors.
struct MethodDoc {
  const char* name;
  const char* doc;
  bool is_static = false;
  FastMethod fast = nullptr;
  Py_ssize_t min_args = 0;
  Py_ssize_t max_args = 0;
};

// Replaces each named method of a bound class by a built-in method that
// forwards to it and carries the given docstring and text signature.
void document_methods(nanobind::handle cls, std::initializer_list<MethodDoc> methods);


// The pending Python exception as "{qualified type name}: {str(exc)}"
// ("{name}: <exception str() failed>" when str() raises), cleared. With
// `interrupted`, whether it was an InterruptedError. In a callback, an
// exception that is not an Exception is kept (below). str() is the program's
// code: never call this inside a catch handler (see run_python_code).
std::string take_exception_text(bool* interrupted = nullptr);

// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit)
// raised by Python code that engine code called back belongs to the program,
// not to the engine: the callback fails like any other, the thread keeps the
// exception, its further callbacks fail at once without running, and the
// binding call raises the exception as itself once the engine has finished
// and cleaned up. With the interpreter lock held:
// Clears the pending error, keeping it as above when it is such an exception.
void clear_callback_error() noexcept;
// Whether this thread keeps one, and its text.
bool has_kept_exception() noexcept;
std::string kept_exception_text();
// Sets the kept exception as the pending Python error and forgets it; false
// when there is none.
bool restore_kept_exception() noexcept;
// Throws the kept exception as python_error, if there is one.
void raise_kept_exception();
// Forgets a kept exception that no binding call raised.
void drop_kept_exception() noexcept;

// Releases a reference held by an engine-side object, from whatever thread
// drops it last. Nothing is touched once the interpreter is going away.
void release_py_ref(PyObject* obj) noexcept;
// As release_py_ref, but a thread without the interpreter lock never waits
// for it: the reference is queued and dropped the next time the interpreter
// runs its pending calls.
void release_py_ref_queued(PyObject* obj) noexcept;

// The gate through which engine code enters Python. CPython 3.11 ends a
// thread that asks for the interpreter lock once finalization has begun
// with pthread_exit, which unwinds the C++ stack: through noexcept frames
// (terminate), through catch-all handlers (abort) and through destructors
// that touch Python objects without the lock. And once the interpreter has
// finished, the process destroys static objects (the module's state, the
// engine's function-local tables) that engine work on another thread would
// still use. The atexit hook, the last point before finalization the module
// sees, closes the way into Python to other threads (a callback fails, the
// engine ends its operation normally, a reference is left alone) and waits,
// for a bounded time, until no other thread is in a callback. Calls
// themselves run and return as ever: atexit handlers registered before the
// module's import run after the hook while daemon threads run too, and one
// may wait for such a thread. Once the interpreter finalizes nothing can
// wait for another thread: the cancel tokens Python code made are tripped,
// and a thread that comes back from engine work is parked with the
// interpreter lock released, as it would have ended with the process. A
// process-level exit function, run after the interpreter is gone and before
// static objects are destroyed, stops the engine's background threads and
// waits, for a bounded time, until no other thread is in engine work.
// Anything committed stays committed.
//
// Registers the atexit hook that notes the exiting thread and the process
// exit function; called once per module import.
bool register_interpreter_exit_hook();
// Trips `token` when finalization begins (at once if it has begun).
void cancel_at_interpreter_exit(const core::CancelTokenPtr& token);
// How long the exit waits for other threads (10 s unless changed).
void set_interpreter_exit_wait_limit(double seconds) noexcept;
// Enters Python from engine code: true when the gate lets this thread in (it
// must then call leave_python_from_engine), false when it must stay out.
bool enter_python_from_engine() noexcept;
void leave_python_from_engine() noexcept;
// Blocks the calling thread until the process ends; it no longer counts as
// inside engine work or a callback.
[[noreturn]] void park_thread_for_good() noexcept;

// This process's id, renewed in the child of a fork (see fork_guard.h).
pid_t current_process_id() noexcept;

// Runs `call`, one C-API call that may run Python code (a method of the
// program's object, an attribute read, str()), and returns its result. Python
// code may give the interpreter lock up and take it back, and once the
// interpreter finalizes, CPython ends any thread but the finalizing one as it
// takes the lock back, with a forced unwind: through our frames it would drop
// the Python references they hold, with no lock, in an interpreter being torn
// down. The unwind stops here, before any frame of ours: the thread is parked
// and what its frames hold is left to the exiting process. So `call` must hold
// nothing that has a destructor; C-API calls throw no C++ exception, so
// anything caught is that unwind. It must not run inside a catch handler
// either: the unwind meeting a handler while another exception is being
// handled terminates the process.
template <class F>
auto run_python_code(F&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    park_thread_for_good();
  }
}

// Drops a reference to an object the program handed over or may have kept
// (a result, an exception, an argument it could fill), which may run its
// code (__del__). Inside call_with_interpreter the drop waits for the end of
// the call, where the guard drops every such reference through
// run_python_code; elsewhere it is dropped at once through run_python_code.
void drop_program_ref(PyObject* obj) noexcept;

// An owned reference that is dropped through drop_program_ref: no C++
// destructor runs the program's code. The engine holds what it gets from the
// program's code in these, not in nanobind::object.
class ProgramRef : public nanobind::handle {
 public:
  ProgramRef() noexcept = default;
  ProgramRef(nanobind::object obj) noexcept : nanobind::handle(obj.release()) {}  // NOLINT: implicit on purpose
  static ProgramRef steal(PyObject* obj) noexcept {
    ProgramRef r;
    r.m_ptr = obj;
    return r;
  }
  static ProgramRef borrow(nanobind::handle obj) noexcept { return steal(obj.inc_ref().ptr()); }
  ProgramRef(ProgramRef&& other) noexcept : nanobind::handle(other) { other.m_ptr = nullptr; }
  ProgramRef& operator=(ProgramRef&& other) noexcept {
    if (this != &other) {
      drop_program_ref(m_ptr);
      m_ptr = std::exchange(other.m_ptr, nullptr);
    }
    return *this;
  }
  ProgramRef(const ProgramRef&) = delete;
  ProgramRef& operator=(const ProgramRef&) = delete;
  ~ProgramRef() { drop_program_ref(m_ptr); }
};

// The pending Python error, cleared; its references dropped as
// drop_program_ref drops them.
void clear_program_error() noexcept;

// The C-API calls of argument conversions that may run the program's code,
// each through run_python_code: an object's __index__, its __float__, an
// attribute read (a property, __getattr__), a method called with no
// arguments. A failure leaves the Python error pending and gives a null
// reference (program_float: -1.0 with the error set, as PyFloat_AsDouble).
ProgramRef program_index(PyObject* obj) noexcept;
double program_float(PyObject* obj) noexcept;
ProgramRef program_attr(PyObject* obj, const char* name) noexcept;
ProgramRef program_call_method(PyObject* obj, const char* name) noexcept;

// A sequence that is not a str, as a list of its items; TypeError naming
// `name` otherwise.
std::vector<ProgramRef> sequence_items(nanobind::handle obj, const char* name);

// The attribute, or nothing when reading it raised AttributeError; any other
// error of the read propagates.
std::optional<ProgramRef> probe_attr(nanobind::handle obj, const char* name);
// The attribute; the read's own error propagates.
ProgramRef required_attr(nanobind::handle obj, const char* name);

// PyGILState_Ensure for a thread the gate let in; should CPython end the
// thread anyway (the hook never ran), it is parked instead of unwound.
PyGILState_STATE ensure_interpreter_lock() noexcept;

// Releases the interpreter lock for engine work; an outermost release forgets
// an exception kept by an earlier call that did not raise it.
PyThreadState* unlock_interpreter() noexcept;
// Takes the interpreter lock back after engine work; a thread other than the
// finalizing one, or one that CPython ends while it waits, is parked instead.
void relock_interpreter(PyThreadState* state) noexcept;

// Releases the interpreter lock for its scope; takes it back through
// relock_interpreter.
class UnlockedInterpreter {
 public:
  UnlockedInterpreter() noexcept : state_(unlock_interpreter()) {}
  ~UnlockedInterpreter() { relock_interpreter(state_); }
  UnlockedInterpreter(const UnlockedInterpreter&) = delete;
  UnlockedInterpreter& operator=(const UnlockedInterpreter&) = delete;

 private:
  PyThreadState* state_;
};

// Collects the references drop_program_ref is given on this thread while a
// call_with_interpreter runs (nested calls each their own), and drops them
// at its end through run_python_code.
class ProgramRefDrops {
 public:
  ProgramRefDrops() noexcept;
  ~ProgramRefDrops();  // drops nothing itself: drop_now() does, first
  ProgramRefDrops(const ProgramRefDrops&) = delete;
  ProgramRefDrops& operator=(const ProgramRefDrops&) = delete;
  void add(PyObject* obj) noexcept;
  void drop_now() noexcept;

 private:
  std::vector<PyObject*> refs_;
  ProgramRefDrops* outer_;
};

// Runs `body` with the interpreter lock taken (re-entrantly) and returns its
// value; an escaping Python or C++ error becomes `fail(text)`, so nothing is
// thrown into the engine that called. A thread the gate keeps out gets
// `fail` with the shutdown text without running `body`. Everything that may
// run the program's code happens here, with the lock held, outside any catch
// handler and through run_python_code: `body`'s own calls and conversions,
// the rendering of a Python exception (taken once its handler has ended) and
// the dropping of the references `body` held in ProgramRefs.
template <class R, class F, class Fail>
R call_with_interpreter(F&& body, Fail&& fail) noexcept {
  if (!enter_python_from_engine()) return fail(std::string("the Python interpreter is shutting down"));
  const PyGILState_STATE state = ensure_interpreter_lock();
  std::optional<R> out;
  {
    ProgramRefDrops drops;
    bool python_failed = false;
    try {
      try {
        if (has_kept_exception())
          out.emplace(fail(kept_exception_text()));
        else
          out.emplace(body());
      } catch (nanobind::python_error& e) {
        // Pending again, rendered below once this handler has ended.
        e.restore();
        python_failed = true;
      } catch (const std::bad_alloc&) {
        out.emplace(fail(std::string("out of memory")));
      } catch (const std::exception& e) {
        out.emplace(fail(std::string(e.what())));
      }
    } catch (...) {
      // CPython's forced unwind is no C++ exception (there is no object to
      // bind: caught as itself it would bind a reference to null), so it is
      // told by the exception pointer it lacks.
      if (!std::current_exception()) park_thread_for_good();
      // Rendering the failure itself failed (memory): a fixed text.
      if (!out) out.emplace(fail(std::string("interpreter call failed")));
    }
    if (python_failed) {
      try {
        out.emplace(fail(take_exception_text()));
      } catch (...) {
        // Out of memory (the program's code runs inside run_python_code).
        out.emplace(fail(std::string("interpreter call failed")));
      }
    }
    drops.drop_now();
  }
  run_python_code([&] { PyGILState_Release(state); });
  leave_python_from_engine();
  return std::move(*out);
}

// Process-unique identity of the calling thread, never reused.
std::uint64_t current_thread_identity() noexcept;

}  // namespace quorvel::python
