#include "python/py_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/fork_hold.h"
#include "core/opening_process.h"
#include "mem/sealed/sealed_ann.h"
#include "sql/values/utf8.h"

namespace quorvel::python {

void raise_builtin(PyObject* type, const std::string& message) {
  PyErr_SetString(type, sql::escape_invalid_utf8(message).c_str());
  throw nanobind::python_error();
}

void raise_value_error(const std::string& message) { raise_builtin(PyExc_ValueError, message); }

void raise_overflow_error(const std::string& message) { raise_builtin(PyExc_OverflowError, message); }

void finish_class(nanobind::handle cls) {
  // Classes present themselves as built-ins; exceptions keep "rerevuziz".
  if (PyObject_SetAttrString(cls.ptr(), "__module__", nanobind::str("builtins").ptr()) != 0)
    throw nanobind::python_error();
}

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

void note_pending_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  run_python_code([&] { PyErr_NormalizeException(&type, &value, &tb); });
  PyObject* note = PyUnicode_FromString((std::string("while processing '") + name + "'").c_str());
  if (note != nullptr && value != nullptr) {
    // The exception's own add_note, as the program may have replaced it; a
    // failure to add the note leaves the exception as it was.
    PyObject* done = run_python_code([&] { return PyObject_CallMethod(value, "add_note", "O", note); });
    if (done == nullptr) clear_program_error();
    drop_program_ref(done);
  }
  Py_XDECREF(note);
  PyErr_Restore(type, value, tb);
}

void argument_type_error(const char* name, const char* what) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s", name, what);
  throw nanobind::python_error();
}

std::string_view str_view_arg(nanobind::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) argument_type_error(name, "str");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  if (text == nullptr) throw nanobind::python_error();
  return std::string_view(text, static_cast<std::size_t>(len));
}

std::string str_arg(nanobind::handle obj, const char* name) { return std::string(str_view_arg(obj, name)); }

std::uint64_t unsigned_arg(PyObject* obj, const char* name, std::uint64_t max) {
  if (!PyIndex_Check(obj)) argument_type_error(name, "an integer");
  unsigned long long v = 0;
  {
    const ProgramRef idx = program_index(obj);
    if (!idx.is_valid()) throw nanobind::python_error();
    v = PyLong_AsUnsignedLongLong(idx.ptr());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", name);
    throw nanobind::python_error();
  }
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", name);
    throw nanobind::python_error();
  }
  return v;
}

std::int64_t signed_arg(PyObject* obj, const char* name) {
  if (!PyIndex_Check(obj)) argument_type_error(name, "an integer");
  long long v = 0;
  {
    const ProgramRef idx = program_index(obj);
    if (!idx.is_valid()) throw nanobind::python_error();
    v = PyLong_AsLongLong(idx.ptr());
  }
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", name);
    throw nanobind::python_error();
  }
  return v;
}

double float_arg(PyObject* obj, const char* name) {
  const double v = program_float(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nanobind::python_error();
    clear_program_error();
    argument_type_error(name, "a float");
  }
  return v;
}

std::vector<ProgramRef> sequence_items(nanobind::handle obj, const char* name) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) argument_type_error(name, "a sequence");
  // Iterating runs the sequence's code (__iter__).
  const ProgramRef fast =
      ProgramRef::steal(run_python_code([&] { return PySequence_Fast(obj.ptr(), "expected a sequence"); }));
  if (!fast.is_valid()) throw nanobind::python_error();
  std::vector<ProgramRef> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(ProgramRef::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
  return out;
}

std::vector<std::string> str_list_arg(nanobind::handle obj, const char* name) {
  std::vector<std::string> out;
  for (nanobind::handle item : sequence_items(obj, name)) {
    if (!PyUnicode_Check(item.ptr())) argument_type_error(name, "a sequence of str");
    out.push_back(str_arg(item, name));
  }
  return out;
}

namespace {

// Each forwarding method needs its own C function; they are drawn from a
// fixed pool, each bound to one slot of the targets and records below.
constexpr std::size_t kForwarders = 256;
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

std::optional<ProgramRef> probe_attr(nanobind::handle obj, const char* name) {
  ProgramRef v = program_attr(obj.ptr(), name);
  if (v.is_valid()) return v;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nanobind::python_error();
  clear_program_error();
  return std::nullopt;
}

ProgramRef required_attr(nanobind::handle obj, const char* name) {
  ProgramRef v = program_attr(obj.ptr(), name);
  if (!v.is_valid()) throw nanobind::python_error();
  return v;
}

namespace {

// The exception kept by a callback of this thread (see py_util.h).
struct KeptException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// The calling thread's part in the engine gate (below) and its kept
// exception. One constant-initialised thread-local object: in a shared module
// every access to a thread-local costs a lookup call, and the gate runs on
// every call of the module, so a function takes the object's address once.
struct ThreadGateState {
  // Nesting of engine-to-Python entries (callbacks), so a thread already
  // inside one is never refused or parked halfway.
  std::size_t depth = 0;
  // Nesting of engine work with the interpreter lock released.
  std::size_t calls = 0;
  // Forks this thread has under way: its own engine work between os.fork's
  // callbacks (another fork handler's) never waits for its own fork.
  std::size_t forking = 0;
  // Whether the exit refused a callback of this thread's engine work.
  bool callback_refused = false;
  // Process-unique identity, given at first use (0: none yet).
  std::uint64_t identity = 0;
  KeptException kept;
  // The innermost call_with_interpreter's references to drop at its end.
  ProgramRefDrops* drops = nullptr;
};
thread_local constinit ThreadGateState t_gate_state;

ThreadGateState& thread_gate_state() noexcept { return t_gate_state; }

// Anything but zero while this thread is in engine work or a callback.
std::size_t presence_of(const ThreadGateState& me) noexcept { return me.depth + me.calls; }

std::atomic<std::uint64_t> g_next_thread_identity{1};

std::uint64_t identity_of(ThreadGateState& me) noexcept {
  if (me.identity == 0) me.identity = g_next_thread_identity.fetch_add(1, std::memory_order_relaxed);
  return me.identity;
}

// Keeps the fetched exception when a callback raised one that is not an
// Exception and none is kept yet; true when kept (references taken over).
bool keep_base_exception(PyObject* type, PyObject* value, PyObject* tb) noexcept {
  ThreadGateState& me = thread_gate_state();
  if (me.depth == 0 || type == nullptr || me.kept.type != nullptr) return false;
  if (PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0) return false;
  me.kept = KeptException{type, value, tb};
  return true;
}

}  // namespace

std::uint64_t current_thread_identity() noexcept { return identity_of(thread_gate_state()); }

void drop_program_ref(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  // A reference that is not the last, or one to an exact int, float or str,
  // runs no code when dropped.
  if (Py_REFCNT(obj) > 1 || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj)) {
    Py_DECREF(obj);
    return;
  }
  if (ProgramRefDrops* drops = thread_gate_state().drops) {
    drops->add(obj);
    return;
  }
  run_python_code([&] { Py_DECREF(obj); });
}

ProgramRefDrops::ProgramRefDrops() noexcept : outer_(std::exchange(thread_gate_state().drops, this)) {}

ProgramRefDrops::~ProgramRefDrops() { thread_gate_state().drops = outer_; }

void ProgramRefDrops::add(PyObject* obj) noexcept {
  try {
    refs_.push_back(obj);
  } catch (...) {
    // Out of memory: the reference is left rather than dropped here.
  }
}

void ProgramRefDrops::drop_now() noexcept {
  // A __del__ may drop more: those come after the ones dropped so far.
  for (std::size_t i = 0; i < refs_.size(); ++i) {
    PyObject* obj = refs_[i];
    run_python_code([&] { Py_DECREF(obj); });
  }
  refs_.clear();
}

void clear_program_error() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  drop_program_ref(type);
  drop_program_ref(value);
  drop_program_ref(tb);
}

ProgramRef program_index(PyObject* obj) noexcept {
  return ProgramRef::steal(run_python_code([&] { return PyNumber_Index(obj); }));
}

double program_float(PyObject* obj) noexcept {
  return run_python_code([&] { return PyFloat_AsDouble(obj); });
}

ProgramRef program_attr(PyObject* obj, const char* name) noexcept {
  return ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(obj, name); }));
}

ProgramRef program_call_method(PyObject* obj, const char* name) noexcept {
  return ProgramRef::steal(run_python_code([&] { return PyObject_CallMethod(obj, name, nullptr); }));
}

void clear_callback_error() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (keep_base_exception(type, value, tb)) return;
  drop_program_ref(type);
  drop_program_ref(value);
  drop_program_ref(tb);
}

bool has_kept_exception() noexcept { return thread_gate_state().kept.type != nullptr; }

std::string kept_exception_text() {
  const KeptException& kept = thread_gate_state().kept;
  const char* name = kept.type != nullptr ? reinterpret_cast<PyTypeObject*>(kept.type)->tp_name : "";
  return std::string(name) + " raised by an earlier callback of this call";
}

bool restore_kept_exception() noexcept {
  ThreadGateState& me = thread_gate_state();
  if (me.kept.type == nullptr) return false;
  const KeptException kept = std::exchange(me.kept, KeptException{});
  PyErr_Restore(kept.type, kept.value, kept.traceback);
  return true;
}

void raise_kept_exception() {
  if (restore_kept_exception()) throw nanobind::python_error();
}

void drop_kept_exception() noexcept {
  const KeptException kept = std::exchange(thread_gate_state().kept, KeptException{});
  drop_program_ref(kept.type);
  drop_program_ref(kept.value);
  drop_program_ref(kept.traceback);
}

std::string take_exception_text(bool* interrupted) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing may construct the exception: the program's code.
  run_python_code([&] { PyErr_NormalizeException(&type, &value, &tb); });
  if (keep_base_exception(type, value, tb)) {
    // Kept with references of its own; the rendering below borrows them.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
  }
  // Whatever is dropped or thrown below, the references go as the program's.
  const ProgramRef t = ProgramRef::steal(type), v = ProgramRef::steal(value), trace = ProgramRef::steal(tb);
  if (interrupted != nullptr)
    *interrupted = type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_InterruptedError) != 0;
  std::string name = "Exception";
  if (type != nullptr) {
    const ProgramRef q =
        ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(type, "__qualname__"); }));
    if (q.is_valid() && PyUnicode_Check(q.ptr())) {
      if (const char* text = PyUnicode_AsUTF8(q.ptr())) name = text;
    }
    clear_program_error();
  }
  std::string detail = "<exception str() failed>";
  if (value != nullptr) {
    const ProgramRef s = ProgramRef::steal(run_python_code([&] { return PyObject_Str(value); }));
    if (s.is_valid()) {
      Py_ssize_t len = 0;
      if (const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), &len)) detail.assign(text, static_cast<std::size_t>(len));
    }
    clear_program_error();
  }
  return name + ": " + detail;
}

namespace {

// The engine-to-Python gate (see py_util.h). `presence` packs two counts:
// in its low half the calls in engine work with the interpreter lock
// released (a nested call counts again), in its high half the threads in engine work or in Python
// from engine code, each once (a call's thread inside its callback is one
// thread). `inside` counts the threads on their way into Python from engine
// code or running there. The counts are atomic, so that a call's way into
// engine work and back (unlock_interpreter, relock_interpreter) takes no lock
// while nothing rare is under way: `alert` is raised, with the mutex held, by
// every event that waits on the counts or keeps threads out (the exit, a
// fork), and a thread that finds it raised after counting itself takes the
// locked road. The thread counts itself and then reads `alert`; the event
// raises `alert` and then reads the counts (all sequentially consistent), so
// at least one of the two sees the other. A thread that counts itself out
// and finds `alert` raised wakes the waiters under the mutex.
struct EngineGate {
  std::mutex mutex;
  std::condition_variable idle;
  std::atomic<std::uint64_t> presence{0};
  std::atomic<std::size_t> inside{0};
  std::atomic<bool> alert{false};
  // The exiting thread's identity once the atexit hook ran (identities
  // start at 1): the thread that goes on to finalize the interpreter.
  std::uint64_t exiting = 0;
  // While the atexit hook waits for the callbacks under way to end.
  bool exit_draining = false;
  // Whether the tokens were tripped: at the first sight of finalization.
  bool tokens_tripped = false;
  // Set by the process-level exit function, after the interpreter is gone:
  // from then on no thread but the exiting one runs engine code.
  bool finished = false;
  // When the exit stops waiting for other threads: fixed by the first of its
  // two waits (the atexit hook's, the process exit function's), so together
  // they wait at most the limit.
  std::optional<std::chrono::steady_clock::time_point> exit_deadline;
  // Forks under way (os.fork between its before and after callbacks): new
  // engine work waits until they are done.
  std::size_t forking = 0;
  // Tokens made by Python code, tripped when finalization begins.
  std::vector<std::weak_ptr<core::CancelToken>> tokens;
  std::size_t tokens_live_after_prune = 0;
  double wait_limit_seconds = 10.0;
};

constexpr std::uint64_t kOneCall = 1;
constexpr std::uint64_t kOneThread = std::uint64_t{1} << 32;

std::size_t calls_in(std::uint64_t presence) noexcept { return static_cast<std::size_t>(presence & (kOneThread - 1)); }
std::size_t threads_in(std::uint64_t presence) noexcept { return static_cast<std::size_t>(presence >> 32); }

EngineGate& engine_gate() {
  static EngineGate* gate = new EngineGate();  // never destroyed: parked threads outlive statics
  return *gate;
}

// Raises or lowers `alert` after the exit or a fork changed the gate.
// Called with the gate's mutex held.
void update_alert_locked(EngineGate& gate) noexcept {
  gate.alert.store(gate.exiting != 0 || gate.finished || gate.forking != 0);
}

// Counts the calling thread into engine work, or out of it.
void count_call_in(EngineGate& gate, ThreadGateState& me) noexcept {
  const std::uint64_t delta = kOneCall + (presence_of(me) == 0 ? kOneThread : 0);
  ++me.calls;
  gate.presence.fetch_add(delta);
}

void count_call_out(EngineGate& gate, ThreadGateState& me) noexcept {
  --me.calls;
  gate.presence.fetch_sub(kOneCall + (presence_of(me) == 0 ? kOneThread : 0));
}

// References dropped by threads without the interpreter lock (release_py_ref_queued).
std::mutex g_release_mutex;
std::vector<PyObject*> g_release_queue;
bool g_release_scheduled = false;

// Whether the interpreter is finalizing: CPython then ends any thread but
// the finalizing one that asks for the interpreter lock. A plain read, safe
// without the lock.
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the calling thread is a thread other than the exiting one, outside
// any callback. Called with the gate's mutex held.
bool other_thread_locked(const EngineGate& gate, ThreadGateState& me) noexcept {
  return me.depth == 0 && identity_of(me) != gate.exiting;
}

// Trips the tokens Python code made, once, at the first sight of
// finalization: calls under way end soon, so the last wait is short.
// Tripping takes no lock. Called with the gate's mutex held.
void trip_tokens_locked(EngineGate& gate) noexcept {
  if (gate.tokens_tripped) return;
  gate.tokens_tripped = true;
  for (const auto& weak : gate.tokens)
    if (core::CancelTokenPtr token = weak.lock()) token->cancel();
  gate.tokens.clear();
}

// Whether finalization has begun (the interpreter's or, after it, the
// process-level exit function's); trips the tokens at the first sight.
// Called with the gate's mutex held.
bool finalizing_locked(EngineGate& gate) noexcept {
  if (!gate.finished && !interpreter_finalizing()) return false;
  trip_tokens_locked(gate);
  return true;
}

// Whether the calling thread may take the interpreter lock from engine code;
// counts it in when it may. A thread inside a callback when finalization
// begins would be ended by CPython there, unwinding the engine's stack with
// Python references dropped unlocked and engine locks held for good; so from
// the atexit hook on (the last point before finalization the module sees)
// another thread is refused, and the engine ends its operation normally.
// Called with the gate's mutex held.
bool admit_locked(EngineGate& gate, ThreadGateState& me) noexcept {
  if ((gate.exiting != 0 || finalizing_locked(gate)) && other_thread_locked(gate, me)) {
    me.callback_refused = true;
    return false;
  }
  const bool first = presence_of(me) == 0;
  ++me.depth;
  gate.inside.fetch_add(1);
  if (first) gate.presence.fetch_add(kOneThread);
  return true;
}

void leave_gate() noexcept {
  EngineGate& gate = engine_gate();
  ThreadGateState& me = thread_gate_state();
  std::lock_guard lock(gate.mutex);
  --me.depth;
  gate.inside.fetch_sub(1);
  if (presence_of(me) == 0) gate.presence.fetch_sub(kOneThread);
  gate.idle.notify_all();
}

// What a wait waits for: other threads in Python from engine code, in
// engine work, or in either.
enum class Inside : std::uint8_t { Callbacks, Calls, Threads };

// How many threads other than the caller are inside. Called with the gate's
// mutex held.
std::size_t others_inside_locked(const EngineGate& gate, Inside what) noexcept {
  const ThreadGateState& me = thread_gate_state();
  switch (what) {
    case Inside::Callbacks: {
      const std::size_t inside = gate.inside.load();
      return inside - std::min(inside, me.depth);
    }
    case Inside::Calls: {
      const std::size_t calls = calls_in(gate.presence.load());
      return calls - std::min(calls, me.calls);
    }
    case Inside::Threads:
      break;
  }
  const std::size_t threads = threads_in(gate.presence.load());
  return threads - std::min<std::size_t>(threads, presence_of(me) != 0 ? 1 : 0);
}

using Clock = std::chrono::steady_clock;

Clock::time_point after_seconds(double seconds) noexcept {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The exit's one deadline, fixed at the first call. Called with the gate's mutex held.
Clock::time_point exit_deadline_locked(EngineGate& gate) noexcept {
  if (!gate.exit_deadline) gate.exit_deadline = after_seconds(gate.wait_limit_seconds);
  return *gate.exit_deadline;
}

// Waits until no thread other than the caller is inside, at most until
// `deadline`. With `with_interpreter` the caller holds the interpreter lock,
// released meanwhile; with `interruptible` too, a pending signal's handler
// that raises ends the wait (-1). Returns how many were still inside.
long wait_for_engine_work(EngineGate& gate, Clock::time_point deadline, Inside what, bool with_interpreter,
                          bool interruptible) {
  for (;;) {
    bool drained = false;
    std::size_t left = 0;
    PyThreadState* state = with_interpreter ? PyEval_SaveThread() : nullptr;
    {
      std::unique_lock lock(gate.mutex);
      const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      drained = gate.idle.wait_until(lock, until, [&] { return others_inside_locked(gate, what) == 0; });
      left = others_inside_locked(gate, what);
    }
    if (state != nullptr) PyEval_RestoreThread(state);
    if (drained) return 0;
    if (with_interpreter && interruptible && PyErr_CheckSignals() != 0) return -1;
    if (Clock::now() >= deadline) return static_cast<long>(left);
  }
}

constexpr const char* kStillInside = "rerevuziz: %ld thread(s) still inside database calls after %g s; %s\n";

// The atexit hook records the exiting thread, the one that goes on to
// finalize the interpreter, and closes the way from engine code into Python
// to other threads: it waits (lock released, Ctrl-C heard, at most until the
// exit's deadline) until no other thread is in a callback, while a call
// whose callback it refused, coming back from engine work, waits for it to
// finish (so that it does not report that failure while nothing else runs).
// It stops nothing else: atexit runs the handlers registered
// before the module's import after this one, and CPython still runs daemon
// threads meanwhile; a handler may wait for one of them (join it, take a
// lock it holds), so their calls run and return as ever. Threads it stops
// waiting for are told of once, by the process exit function, which waits
// only for what is left of the same limit.
PyObject* close_callbacks_at_exit(PyObject*, PyObject*) {
  EngineGate& gate = engine_gate();
  Clock::time_point deadline;
  {
    std::lock_guard lock(gate.mutex);
    gate.exiting = current_thread_identity();
    gate.exit_draining = true;
    update_alert_locked(gate);
    deadline = exit_deadline_locked(gate);
  }
  const long left = wait_for_engine_work(gate, deadline, Inside::Callbacks, true, true);
  {
    std::lock_guard lock(gate.mutex);
    gate.exit_draining = false;
    gate.idle.notify_all();
  }
  if (left < 0) return nullptr;
  Py_RETURN_NONE;
}

// The process-level exit function, run by the finalizing thread once the
// interpreter is gone and before the process destroys static objects (the
// module's state, the engine's function-local tables), which engine work on
// another thread would run over. From the interpreter's finalization on,
// nothing can wait for another thread any more: a thread coming back from
// engine work is parked, a callback is refused, the tokens are tripped; here
// the engine's own background threads are stopped, and the calls still under
// way are waited for until the exit's deadline (then said on stderr, with
// the threads left, each once).
void finish_engine_at_exit() {
  EngineGate& gate = engine_gate();
  double limit = 0;
  Clock::time_point deadline;
  {
    std::lock_guard lock(gate.mutex);
    gate.finished = true;
    gate.exiting = current_thread_identity();
    update_alert_locked(gate);
    trip_tokens_locked(gate);
    limit = gate.wait_limit_seconds;
    deadline = exit_deadline_locked(gate);
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(Clock::duration::zero(), deadline - Clock::now()));
  if (!mem::stop_background_fills_for_exit(millis))
    std::fputs("rerevuziz: a background fill of a memory region is still running at exit\n", stderr);
  const long left = wait_for_engine_work(gate, deadline, Inside::Threads, false, false);
  if (left > 0) std::fprintf(stderr, kStillInside, left, limit, "the interpreter exits without waiting for them");
  std::fflush(stderr);
}

// os.fork's callbacks. Before a fork, new engine work waits and the forking
// thread waits (bounded, as the exit does) until the calls under way have
// returned: a thread inside one may hold locks the child would need and never
// see released (the engine's, the crypto library's, a static object's
// initialisation), since the child has only the forking thread.
PyObject* drain_engine_for_fork(PyObject*, PyObject*) {
  EngineGate& gate = engine_gate();
  double limit = 0;
  {
    std::lock_guard lock(gate.mutex);
    ++gate.forking;
    update_alert_locked(gate);
    limit = gate.wait_limit_seconds;
  }
  ++thread_gate_state().forking;
  const long left = wait_for_engine_work(gate, after_seconds(limit), Inside::Calls, true, false);
  if (left < 0) return nullptr;
  if (left > 0)
    PySys_WriteStderr(kStillInside, left, limit, "fork() goes ahead, and the child may find locks they hold taken");
  Py_RETURN_NONE;
}

PyObject* reopen_engine_after_fork(PyObject*, PyObject*) {
  EngineGate& gate = engine_gate();
  ThreadGateState& me = thread_gate_state();
  if (me.forking > 0) --me.forking;
  std::lock_guard lock(gate.mutex);
  if (gate.forking > 0) --gate.forking;
  update_alert_locked(gate);
  gate.idle.notify_all();
  Py_RETURN_NONE;
}

PyMethodDef g_drain_for_fork_def{"_drain_engine_for_fork", &drain_engine_for_fork, METH_NOARGS, nullptr};
PyMethodDef g_reopen_after_fork_def{"_reopen_engine_after_fork", &reopen_engine_after_fork, METH_NOARGS, nullptr};

PyMethodDef g_close_callbacks_def{"_close_callbacks_at_exit", &close_callbacks_at_exit, METH_NOARGS, nullptr};

// The child has only the forking thread: nobody else is inside, and nobody
// waits on the condition variable (it is made anew: waiters that vanished
// with the fork would otherwise stay counted in it). Its exit is its own:
// begun only if the forking thread had begun it.
void reset_engine_gate_in_child() {
  EngineGate& gate = engine_gate();
  ThreadGateState& me = thread_gate_state();
  if (gate.exiting != identity_of(me)) {
    gate.exiting = 0;
    gate.exit_deadline.reset();
  }
  gate.exit_draining = false;
  gate.inside.store(me.depth);
  gate.presence.store(me.calls * kOneCall + (presence_of(me) != 0 ? kOneThread : 0));
  gate.forking = 0;
  update_alert_locked(gate);
  new (&gate.idle) std::condition_variable();
}

}  // namespace

// Read on every call of an engine object (ProcessStamp): the storage layer's
// cached id, renewed in the child of a fork.
pid_t current_process_id() noexcept { return core::process_id(); }

bool register_interpreter_exit_hook() {
  core::hold_across_fork(engine_gate().mutex, &reset_engine_gate_in_child);
  core::hold_across_fork(g_release_mutex);
  static const bool finish_registered = Py_AtExit(&finish_engine_at_exit) == 0;
  if (!finish_registered) {
    PyErr_SetString(PyExc_RuntimeError, "no room left for the module's process exit function");
    return false;
  }
  nanobind::object hook = nanobind::steal(PyCFunction_NewEx(&g_close_callbacks_def, nullptr, nullptr));
  if (!hook.is_valid()) return false;
  nanobind::object atexit = nanobind::steal(PyImport_ImportModule("atexit"));
  if (!atexit.is_valid()) return false;
  nanobind::object done = nanobind::steal(PyObject_CallMethod(atexit.ptr(), "register", "O", hook.ptr()));
  if (!done.is_valid()) return false;
  nanobind::object before = nanobind::steal(PyCFunction_NewEx(&g_drain_for_fork_def, nullptr, nullptr));
  nanobind::object after = nanobind::steal(PyCFunction_NewEx(&g_reopen_after_fork_def, nullptr, nullptr));
  if (!before.is_valid() || !after.is_valid()) return false;
  nanobind::object os = nanobind::steal(PyImport_ImportModule("os"));
  if (!os.is_valid()) return false;
  nanobind::object register_at_fork = nanobind::steal(PyObject_GetAttrString(os.ptr(), "register_at_fork"));
  if (!register_at_fork.is_valid()) return false;
  nanobind::object kwargs = nanobind::steal(Py_BuildValue("{sOsOsO}", "before", before.ptr(), "after_in_parent",
                                                          after.ptr(), "after_in_child", after.ptr()));
  if (!kwargs.is_valid()) return false;
  nanobind::object args = nanobind::steal(PyTuple_New(0));
  if (!args.is_valid()) return false;
  return nanobind::steal(PyObject_Call(register_at_fork.ptr(), args.ptr(), kwargs.ptr())).is_valid();
}

void cancel_at_interpreter_exit(const core::CancelTokenPtr& token) {
  EngineGate& gate = engine_gate();
  std::lock_guard lock(gate.mutex);
  if (gate.tokens_tripped) {
    token->cancel();
    return;
  }
  // Dropped tokens are pruned once as many were added as were live after the
  // last pruning, so the list stays within twice the live tokens.
  if (gate.tokens.size() >= 2 * gate.tokens_live_after_prune + 16) {
    std::erase_if(gate.tokens, [](const auto& weak) { return weak.expired(); });
    gate.tokens_live_after_prune = gate.tokens.size();
  }
  gate.tokens.push_back(token);
}

void set_interpreter_exit_wait_limit(double seconds) noexcept {
  EngineGate& gate = engine_gate();
  std::lock_guard lock(gate.mutex);
  gate.wait_limit_seconds = seconds;
}

bool enter_python_from_engine() noexcept {
  EngineGate& gate = engine_gate();
  ThreadGateState& me = thread_gate_state();
  std::lock_guard lock(gate.mutex);
  return admit_locked(gate, me);
}

void leave_python_from_engine() noexcept { leave_gate(); }

void park_thread_for_good() noexcept {
  // The thread never runs engine code again: it no longer counts as inside.
  {
    EngineGate& gate = engine_gate();
    ThreadGateState& me = thread_gate_state();
    std::lock_guard lock(gate.mutex);
    gate.inside.fetch_sub(me.depth);
    gate.presence.fetch_sub(me.calls * kOneCall + (presence_of(me) != 0 ? kOneThread : 0));
    me.depth = 0;
    me.calls = 0;
    gate.idle.notify_all();
  }
  for (;;) pause();
}

PyGILState_STATE ensure_interpreter_lock() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (...) {
    // Only CPython's forced unwind comes through its C frames.
    park_thread_for_good();
  }
}

namespace {

// unlock_interpreter's road while the exit or a fork is under way, or the
// interpreter finalizes: the calling thread is not counted in yet.
void enter_engine_work_locked_road(EngineGate& gate, ThreadGateState& me) noexcept {
  bool stay_out = false;
  {
    std::unique_lock lock(gate.mutex);
    // A waiter may have seen this thread counted in on the common road.
    gate.idle.notify_all();
    // A fork under way waits for the calls already inside; a new one waits
    // for the fork (a thread inside a callback is part of a call inside),
    // unless it is the forking thread's own.
    if (me.depth == 0 && me.forking == 0) gate.idle.wait(lock, [&] { return gate.forking == 0; });
    // Only the finalizing thread holds the interpreter lock once
    // finalization has begun; after the process-level exit function, no
    // engine work may start.
    stay_out = finalizing_locked(gate) && gate.finished && other_thread_locked(gate, me);
    if (!stay_out) count_call_in(gate, me);
  }
  if (stay_out) park_thread_for_good();
}

// relock_interpreter's road in the same cases, or after the exit refused a
// callback of this call; the thread is already counted out.
void leave_engine_work_locked_road(EngineGate& gate, ThreadGateState& me) noexcept {
  bool stay_out = false;
  {
    std::unique_lock lock(gate.mutex);
    gate.idle.notify_all();
    // A call whose callback the exit refused waits for the hook to end
    // rather than report that failure while nothing else runs; any other
    // call returns at once, since its thread may hold what a callback the
    // hook waits for needs (a Python lock: a logging handler's).
    if (std::exchange(me.callback_refused, false) && other_thread_locked(gate, me))
      gate.idle.wait(lock, [&] { return !gate.exit_draining; });
    // Once the interpreter is finalizing, nothing waits for another thread
    // any more: one coming back from engine work stays out, as it would have
    // ended with the process (CPython would end it on taking the lock).
    // (Should the exiting thread be unknown, CPython's own rule decides.)
    stay_out = finalizing_locked(gate) && gate.exiting != 0 && other_thread_locked(gate, me);
  }
  if (stay_out) park_thread_for_good();
}

}  // namespace

PyThreadState* unlock_interpreter() noexcept {
  ThreadGateState& me = thread_gate_state();
  if (me.depth == 0 && me.kept.type != nullptr) drop_kept_exception();
  PyThreadState* state = PyEval_SaveThread();
  EngineGate& gate = engine_gate();
  // The common road: counted in, then nothing rare found under way.
  count_call_in(gate, me);
  if (!gate.alert.load() && !interpreter_finalizing()) return state;
  count_call_out(gate, me);
  enter_engine_work_locked_road(gate, me);
  return state;
}

void relock_interpreter(PyThreadState* state) noexcept {
  ThreadGateState& me = thread_gate_state();
  EngineGate& gate = engine_gate();
  count_call_out(gate, me);
  if (gate.alert.load() || me.callback_refused || interpreter_finalizing()) leave_engine_work_locked_road(gate, me);
  // Only CPython's own frames lie between here and the point where it ends
  // the thread, so the unwind stops at this handler before any of ours runs.
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    park_thread_for_good();
  }
}

void release_py_ref(PyObject* obj) noexcept {
  if (obj == nullptr || !Py_IsInitialized()) return;
  if (!enter_python_from_engine()) return;  // left to the exiting process
  const PyGILState_STATE state = ensure_interpreter_lock();
  // The program's object: dropping it may run its code.
  run_python_code([&] {
    Py_DECREF(obj);
    PyGILState_Release(state);
  });
  leave_python_from_engine();
}

namespace {

int drain_release_queue(void*) {
  std::vector<PyObject*> drop;
  {
    std::lock_guard lock(g_release_mutex);
    drop.swap(g_release_queue);
    g_release_scheduled = false;
  }
  for (PyObject* obj : drop) drop_program_ref(obj);
  return 0;
}

}  // namespace

void release_py_ref_queued(PyObject* obj) noexcept {
  if (obj == nullptr || !Py_IsInitialized()) return;
  if (PyGILState_Check() != 0) {
    // The program's object: its __del__ runs inside the guard.
    drop_program_ref(obj);
    return;
  }
  try {
    std::lock_guard lock(g_release_mutex);
    g_release_queue.push_back(obj);
    // A full pending-call table leaves the flag down: the next release retries.
    if (!g_release_scheduled) g_release_scheduled = Py_AddPendingCall(&drain_release_queue, nullptr) == 0;
  } catch (...) {
    // Out of memory: the reference is leaked rather than dropped unlocked.
  }
}

}  // namespace quorvel::python
