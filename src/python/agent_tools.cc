// ToolRegistry and the Python tool and verifier adapters.
#include "python/agent_tools.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/command_tool.h"
#include "ai/file_tools.h"
#include "ai/memory_tools.h"
#include "python/agent_values.h"
#include "python/errors.h"
#include "python/fork_guard.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"
#include "sql/json/json.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

using sql::JsonValue;

// Engine text as a Python str; bytes that are not UTF-8 become U+FFFD.
nb::object text_to_py(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw nb::python_error();
  return nb::steal(s);
}

nb::list texts_to_py(const std::vector<std::string>& texts) {
  nb::list out;
  for (const std::string& t : texts) out.append(text_to_py(t));
  return out;
}

// A str, bytes or os.PathLike object as the path's bytes (a str encoded as
// the file system encodes names).
std::string path_arg(nb::handle obj, const char* name) {
  // __fspath__ is the object's own code (pathlib's is Python).
  const ProgramRef fs = ProgramRef::steal(run_python_code([&] { return PyOS_FSPath(obj.ptr()); }));
  // Whatever error the path protocol raised is dropped and replaced by a TypeError naming the
  // argument, so an exception thrown inside an object's own `__fspath__` does not reach the
  // caller.
  if (!fs.is_valid()) {
    clear_program_error();
    argument_type_error(name, "a str, bytes or os.PathLike object");
  }
  // PyOS_FSPath gives back either a str or a bytes object. Bytes pass through untouched with one
  // more reference taken, while a str is encoded into a new object. A str that cannot be encoded
  // raises its own encoding error here, not the TypeError above.
  const ProgramRef bytes = PyBytes_Check(fs.ptr()) ? ProgramRef::borrow(fs)
                                                   : ProgramRef::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
  if (!bytes.is_valid()) throw nb::python_error();
  // Built from pointer and length, so a zero byte inside the path does not cut it short. The bytes
  // are copied because `bytes` lets go of its object on return.
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

[[noreturn]] void raise_type_error(const std::string& message) { raise_builtin(PyExc_TypeError, message); }

// The access marker of one registry for the duration of a method call.
class RegistryAccess {
 public:
  // `access` is 0 when free, the number of readers when positive, and -1 under one exclusive user.
  // With two readers it is 2: a third makes it 3, while an exclusive request raises "Already
  // borrowed". Both checks come before the change, because a constructor that throws gets no
  // destructor call and the count would stay wrong.
  RegistryAccess(PyToolRegistry& r, bool exclusive) : r_(r), exclusive_(exclusive) {
    if (r_.access < 0) raise_builtin(PyExc_RuntimeError, "Already mutably borrowed");
    if (exclusive_ && r_.access > 0) raise_builtin(PyExc_RuntimeError, "Already borrowed");
    r_.access = exclusive_ ? -1 : r_.access + 1;
  }
  // An exclusive hold can only have started from 0, so it goes straight back there; a shared one
  // gives back just its own count.
  ~RegistryAccess() { r_.access = exclusive_ ? 0 : r_.access - 1; }
  // A copy would undo the same hold twice and leave the count one too low.
  RegistryAccess(const RegistryAccess&) = delete;
  RegistryAccess& operator=(const RegistryAccess&) = delete;

 private:
  // Held by reference, so the registry's Python object must stay alive for as long as the hold
  // does.
  PyToolRegistry& r_;
  bool exclusive_;
};

// One positional argument, as every adapter call passes.
ProgramRef call_one(nb::handle fn, nb::handle arg) {
  // A null result means a Python exception is set; nb::python_error takes it over, so every caller
  // sees a C++ exception and never a null reference.
  ProgramRef out = ProgramRef::steal(run_python_code([&] { return PyObject_CallOneArg(fn.ptr(), arg.ptr()); }));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// The adapters look methods up by name on each call instead of keeping them, so a method replaced
// on the Python object later is the one that runs. A missing attribute is an error here;
// optional_attr is the lenient form.
ProgramRef method(PyObject* obj, const char* name) {
  ProgramRef fn = ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(obj, name); }));
  if (!fn.is_valid()) throw nb::python_error();
  return fn;
}

// ---- the Python tool adapter

class PyTool final : public ai::AgentTool {
 public:
  // Name, description and schema are fixed at registration: changing them on the Python object
  // later does not alter what spec() reports, although `call` itself is looked up afresh each
  // time. release() hands the strong reference over to the raw pointer.
  PyTool(std::string name, std::string description, JsonValue schema, nb::object obj)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)),
        obj_(obj.release().ptr()) {}
  // Tools may be destroyed while the interpreter lock is released, as ~PyToolRegistry does on
  // purpose. That is why the reference is a raw pointer given back through release_py_ref, not an
  // nb::object, whose destructor needs the lock.
  ~PyTool() override { release_py_ref(obj_); }
  PyTool(const PyTool&) = delete;
  PyTool& operator=(const PyTool&) = delete;

  llm::ToolSpec spec() const override { return {name_, description_, schema_}; }
  // Nothing is read from the Python object here, so a Python tool cannot declare permissions of
  // its own.
  ai::ToolPermissions permissions() const override { return ai::no_tool_permissions(); }

  ai::ToolResult<std::string> call(const JsonValue& args) override {
    // The first callable does all the work on Python objects; the second turns an error text into
    // a failed result under this tool's name. The engine thus gets a ToolResult either way.
    return call_with_interpreter<ai::ToolResult<std::string>>(
        [&]() -> ai::ToolResult<std::string> {
          const ProgramRef py_args = json_value_to_py(args);
          const ProgramRef result = call_one(method(obj_, "call"), py_args);
          // A str is passed on as it is and any other value is rendered as JSON text. Returning
          // "ok" gives ok without quotes, and returning True gives true.
          if (PyUnicode_Check(result.ptr())) {
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(result.ptr(), &len);
            // A str can hold lone surrogates, which have no UTF-8 form; the conversion then fails
            // and its error is thrown.
            if (text == nullptr) throw nb::python_error();
            // The UTF-8 buffer belongs to the str object, so it is copied before `result` drops
            // its reference.
            return std::string(text, static_cast<std::size_t>(len));
          }
          return sql::render_json_text(py_to_json_value(result));
        },
        [&](std::string text) -> ai::ToolResult<std::string> {
          return ai::tool_fail(ai::ToolError::failed(name_, ai::bounded_display_text(text)));
        });
  }

 private:
  std::string name_;
  std::string description_;
  JsonValue schema_;
  PyObject* obj_;
};

// A str attribute read at registration: the read's own error, or TypeError.
std::string str_attr(nb::handle obj, const char* name) {
  const ProgramRef v = required_attr(obj, name);
  // Checked first so that the message speaks of a tool attribute: name = 5 raises "tool attribute
  // 'name' must be a str". Subclasses of str pass.
  if (!PyUnicode_Check(v.ptr())) raise_type_error(fmt::format("tool attribute '{}' must be a str", name));
  return str_arg(v, name);
}

// ---- the Python verifier adapter

nb::dict request_dict(const ai::CheckInput& in) {
  // Built anew for each request, so Python code that changes the dict does not touch the engine's
  // input. The keys must stay in step with check_input_from_py, which reads the same layout back
  // for the tests.
  nb::dict d;
  d["kind"] = text_to_py(ai::check_kind_name(in.kind));
  d["goal"] = goal_to_py_dict(in.goal);
  nb::list calls;
  for (const llm::ToolCall& c : in.tool_calls) {
    nb::dict call;
    call["id"] = text_to_py(c.id);
    call["name"] = text_to_py(c.name);
    call["arguments"] = json_value_to_py(c.arguments);
    calls.append(call);
  }
  d["tool_calls"] = calls;
  // Each entry is a (source, content) tuple in that order, and the entries keep the engine's
  // order.
  nb::list evidence;
  for (const auto& [source, content] : in.evidence)
    evidence.append(nb::make_tuple(text_to_py(source), text_to_py(content)));
  d["evidence"] = evidence;
  return d;
}

// A member of a result dict; nothing when absent (None is present).
PyObject* dict_member(nb::handle d, const char* key) {
  // The pointer is borrowed from the dict: it takes no reference and is good only while the dict
  // still holds the entry. Callers keep the dict alive and read the member before fetching
  // another.
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
  return v;
}

bool bool_member(PyObject* v, const char* key) {
  // Strict on purpose of type, not truth: 1, 0 and None are refused. True and False are single
  // objects, so comparing the pointer is enough after the check.
  if (!PyBool_Check(v)) raise_type_error(fmt::format("'{}' must be a bool", key));
  return v == Py_True;
}

std::string str_member(PyObject* v, const char* key) {
  // Because dict_member reports None as present, {"reason": None} ends here with a TypeError; a
  // verifier with no reason to give has to leave the key out.
  if (!PyUnicode_Check(v)) raise_type_error(fmt::format("'{}' must be a str", key));
  return str_arg(nb::handle(v), key);
}

ai::Verdict read_verdict(nb::handle r) {
  // A bare bool is the short form of a verdict and leaves the reason empty.
  if (PyBool_Check(r.ptr())) return {r.ptr() == Py_True, {}};
  // Other values are not judged by truth, so a verify() that falls off its end and returns None is
  // an error and not a rejection.
  if (!PyDict_Check(r.ptr())) raise_value_error("verify() must return a bool or {satisfied, reason}");
  PyObject* satisfied = dict_member(r, "satisfied");
  if (satisfied == nullptr) raise_value_error("verify() result missing 'satisfied'");
  ai::Verdict v{bool_member(satisfied, "satisfied"), {}};
  if (PyObject* reason = dict_member(r, "reason")) v.reason = str_member(reason, "reason");
  return v;
}

// An optional attribute (a method or the identity): nothing when reading it
// fails for any reason or gives None.
std::optional<ProgramRef> optional_attr(PyObject* obj, const char* name) {
  // Each caller has its own meaning for nothing: register_tool uses an empty schema, score() falls
  // back to verify(), cross_check() accepts, and py_to_verifier leaves the verifier without an
  // identity.
  PyObject* fn = run_python_code([&] { return PyObject_GetAttrString(obj, name); });
  if (fn == nullptr) {
    clear_callback_error();
    return std::nullopt;
  }
  ProgramRef out = ProgramRef::steal(fn);
  if (out.is_none()) return std::nullopt;
  return out;
}

class PyVerifier final : public ai::Verifier {
 public:
  // The identity arrives already read and checked by py_to_verifier, so attestation() can answer
  // without touching Python. The strong reference moves into obj_, and the destructor gives it
  // back.
  PyVerifier(nb::object obj, std::optional<ai::Attestation> identity)
      : obj_(obj.release().ptr()), identity_(std::move(identity)) {}
  ~PyVerifier() override { release_py_ref(obj_); }
  PyVerifier(const PyVerifier&) = delete;
  PyVerifier& operator=(const PyVerifier&) = delete;

  ai::VerifierResult<ai::Verdict> verify(const ai::CheckInput& input) override {
    return run<ai::Verdict>([&] {
      const ProgramRef request = request_dict(input);
      return read_verdict(call_one(method(obj_, "verify"), request));
    });
  }

  ai::VerifierResult<ai::CheckScore> score(const ai::CheckInput& input) override {
    return run<ai::CheckScore>([&] {
      const ProgramRef request = request_dict(input);
      std::optional<ProgramRef> fn = optional_attr(obj_, "score");
      if (!fn) {
        // Without a score method the verdict is mapped onto the scale's two ends: satisfied gives
        // 1.0, otherwise 0.0. The verdict's reason is carried over, the cell stays empty and the
        // result is not terminal.
        const ai::Verdict v = read_verdict(call_one(method(obj_, "verify"), request));
        return ai::CheckScore{v.satisfied, v.satisfied ? 1.0 : 0.0, v.reason, {}, false};
      }
      const ProgramRef r = call_one(*fn, request);
      // Unlike verify(), a bare bool is not accepted, since it carries no score.
      if (!PyDict_Check(r.ptr()))
        raise_value_error("score() must return {satisfied, score, reason?, cell?, terminal?}");
      ai::CheckScore s;
      PyObject* satisfied = dict_member(r, "satisfied");
      if (satisfied == nullptr) raise_value_error("score() result missing 'satisfied'");
      s.satisfied = bool_member(satisfied, "satisfied");
      PyObject* score = dict_member(r, "score");
      if (score == nullptr) raise_value_error("score() result missing 'score'");
      // An int or an object with `__float__` is accepted as well as a float; the latter runs the
      // program's own code, hence the wrapper.
      s.score = run_python_code([&] { return PyFloat_AsDouble(score); });
      // -1.0 is both the error value and a possible score, so only a pending exception marks a
      // failure. A verifier that returns -1 keeps its score.
      if (s.score == -1.0 && PyErr_Occurred()) throw nb::python_error();
      // The remaining members are optional, and an absent one leaves the field of CheckScore as it
      // was initialised.
      if (PyObject* reason = dict_member(r, "reason")) s.reason = str_member(reason, "reason");
      if (PyObject* cell = dict_member(r, "cell")) s.cell = str_member(cell, "cell");
      if (PyObject* terminal = dict_member(r, "terminal")) s.terminal = bool_member(terminal, "terminal");
      return s;
    });
  }

  std::optional<ai::Attestation> attestation() override { return identity_; }

  // A verifier without cross_check accepts every candidate: it is the
  // program's own checker, and its score already accepted it.
  ai::VerifierResult<bool> cross_check(const ai::CheckInput& input) override {
    return run<bool>([&] {
      std::optional<ProgramRef> fn = optional_attr(obj_, "cross_check");
      // Decided before the request is built, so a verifier without the method costs no conversion
      // of goal, calls and evidence.
      if (!fn) return true;
      const ProgramRef request = request_dict(input);
      const ProgramRef r = call_one(*fn, request);
      // The answer has to be a real bool: returning None gives an error, not a false.
      return bool_member(r.ptr(), "cross_check() result");
    });
  }

 private:
  // Shared frame of the three operations: the body returns a plain T, which becomes the success
  // value, and an error text becomes a VerifierError. Bodies can therefore throw freely instead of
  // building error results.
  template <class T, class F>
  ai::VerifierResult<T> run(F&& body) {
    return call_with_interpreter<ai::VerifierResult<T>>(
        [&]() -> ai::VerifierResult<T> { return body(); },
        [](std::string text) -> ai::VerifierResult<T> { return std::unexpected(ai::VerifierError{std::move(text)}); });
  }

  // An owned strong reference, kept raw for the same reason as in PyTool.
  PyObject* obj_;
  std::optional<ai::Attestation> identity_;
};

// ---- ToolRegistry methods

PyToolRegistry& registry_of(nb::handle obj) {
  // The type has to be checked first, because inst_ptr does not check it. The returned reference
  // lives only as long as the Python object behind `obj`.
  if (!nb::isinstance<PyToolRegistry>(obj)) argument_type_error("tools", "a ToolRegistry");
  return *nb::inst_ptr<PyToolRegistry>(obj);
}

void insert(PyToolRegistry& self, ai::ToolResult<ai::AgentToolPtr> tool) {
  // A tool that could not be built raises before the registry is changed, so a failed add leaves
  // the earlier tools as they were.
  if (!tool) raise(tool_error_to_pyerr(tool.error()));
  self.registry.register_tool(std::move(*tool));
}

void register_tool(PyToolRegistry& self, nb::handle tool) {
  // Taken before any attribute is read, since a property on the tool is Python code that could
  // call back into this registry; such a call gets a RuntimeError. All reads finish before
  // register_tool, so a failing one registers nothing.
  RegistryAccess hold(self, true);
  std::string name = str_attr(tool, "name");
  std::string description = str_attr(tool, "description");
  std::optional<ProgramRef> given = optional_attr(tool.ptr(), "input_schema");
  // An input_schema that is missing or None becomes an empty JSON object.
  JsonValue schema = given ? py_to_json_value(*given) : JsonValue::object();
  self.registry.register_tool(
      std::make_unique<PyTool>(std::move(name), std::move(description), std::move(schema), nb::borrow(tool)));
}

void add_file_tool(PyToolRegistry& self, nb::handle allowed, ai::FileToolKind kind) {
  RegistryAccess hold(self, true);
  std::vector<std::string> roots;
  // Every root is converted before the tool is made, so one bad item raises and no tool is added.
  for (nb::handle item : sequence_items(allowed, "allowed")) roots.push_back(path_arg(item, "allowed"));
  insert(self, ai::make_file_tool(kind, roots));
}

// A memory tool reaches the database of the Memory it was made over, so it
// carries that Memory's process and, like the Memory, refuses to work in a
// forked child (fork_guard.h); dropping it there lets its engine go unclosed.
class MemoryToolOfProcess final : public ai::AgentTool {
 public:
  MemoryToolOfProcess(ai::AgentToolPtr tool, ProcessStamp made_in) : tool_(std::move(tool)), made_in_(made_in) {}
  // Must happen in the destructor body: once the body ends, tool_ is destroyed in the ordinary
  // way, which is too late to hold back the engine in a forked child.
  ~MemoryToolOfProcess() override { abandon_if_inherited(made_in_, tool_); }
  MemoryToolOfProcess(const MemoryToolOfProcess&) = delete;
  MemoryToolOfProcess& operator=(const MemoryToolOfProcess&) = delete;

  llm::ToolSpec spec() const override { return tool_->spec(); }
  ai::ToolPermissions permissions() const override { return tool_->permissions(); }
  ai::ToolResult<std::string> call(const JsonValue& args) override {
    // Tested on every call because the fork can come long after registration. The refusal is a
    // failed tool result, which the agent receives like any other tool error.
    if (made_in_.inherited()) return ai::tool_fail(ai::ToolError::failed(spec().name, made_in_.refusal(kWhat)));
    return tool_->call(args);
  }

  const ProcessStamp& made_in() const noexcept { return made_in_; }
  // What the refusal names: the Memory the tool was made over.
  static constexpr const char* kWhat = "this Memory";

 private:
  ai::AgentToolPtr tool_;
  ProcessStamp made_in_;
};

void add_memory_tool(PyToolRegistry& self, nb::handle memory, nb::handle region, bool recall) {
  RegistryAccess hold(self, true);
  if (!nb::isinstance<PyMemory>(memory)) argument_type_error("memory", "a Memory");
  const PyMemory& m = *nb::inst_ptr<PyMemory>(memory);
  mem::MemoryEnginePtr engine = m.engine();
  std::string name = str_arg(region, "region");
  ai::AgentToolPtr tool;
  if (recall)
    tool = std::make_unique<ai::MemRecallTool>(std::move(engine), std::move(name));
  else
    tool = std::make_unique<ai::MemRememberTool>(std::move(engine), std::move(name));
  // The stamp is copied from the Memory and not taken now, so a tool made in a child over an
  // inherited Memory still counts as inherited.
  self.registry.register_tool(std::make_unique<MemoryToolOfProcess>(std::move(tool), m.made_in));
}

void add_run_command(PyToolRegistry& self, nb::handle allowed, nb::handle workdir, nb::handle timeout_ms) {
  RegistryAccess hold(self, true);
  const std::vector<std::string> programs = str_list_arg(allowed, "allowed");
  // The working directory may be any path-like object, whereas the program names go through the
  // list-of-str conversion. All three arguments are converted before the tool is built.
  const std::string dir = path_arg(workdir, "workdir");
  const std::uint64_t timeout = unsigned_arg(timeout_ms.ptr(), "timeout_ms", std::numeric_limits<std::uint64_t>::max());
  insert(self, ai::make_run_command_tool(programs, dir, timeout));
}

nb::list names(PyToolRegistry& self) {
  // A shared hold: readers may overlap one another, but not a registration or a running
  // `_tool_registry_call`. The returned list is a copy, so changing it leaves the registry alone.
  RegistryAccess hold(self, false);
  return texts_to_py(self.registry.names());
}

bool contains(PyToolRegistry& self, nb::handle name) {
  RegistryAccess hold(self, false);
  return self.registry.contains(str_view_arg(name, "name"));
}

nb::list specs(PyToolRegistry& self) {
  RegistryAccess hold(self, false);
  nb::list out;
  for (const llm::ToolSpec& s : self.registry.specs()) {
    nb::dict d;
    d["name"] = text_to_py(s.name);
    d["description"] = text_to_py(s.description);
    d["input_schema"] = json_value_to_py(s.input_schema);
    out.append(d);
  }
  return out;
}

nb::object permissions_to_py(const ai::ToolPermissions& p) {
  // All three keys are always set. None means that the tool declares no such permission, while a
  // dict with empty lists means that it declares one with nothing listed.
  nb::dict d;
  if (p.network) {
    nb::dict n;
    n["allow_domains"] = texts_to_py(p.network->allow_domains);
    d["network"] = n;
  } else {
    d["network"] = nb::none();
  }
  if (p.filesystem) {
    nb::dict f;
    f["read"] = texts_to_py(p.filesystem->read);
    f["write"] = texts_to_py(p.filesystem->write);
    d["filesystem"] = f;
  } else {
    d["filesystem"] = nb::none();
  }
  if (p.exec) {
    nb::dict e;
    e["programs"] = texts_to_py(p.exec->programs);
    e["working_dir"] = text_to_py(p.exec->working_dir);
    e["timeout_ms"] = nb::steal(PyLong_FromUnsignedLongLong(p.exec->timeout_ms));
    d["exec"] = e;
  } else {
    d["exec"] = nb::none();
  }
  return d;
}

nb::object permissions(PyToolRegistry& self, nb::handle name) {
  RegistryAccess hold(self, false);
  auto p = self.registry.permissions(str_view_arg(name, "name"));
  // An unknown name gives None, not an error; a registered tool without permissions still gives a
  // dict, with None under its keys.
  return p ? permissions_to_py(*p) : nb::none();
}

// ---- test entry points

// A verifier request from its dict form (the same keys the adapter hands to
// Python), so the tests can drive the adapter directly.
ai::CheckInput check_input_from_py(nb::handle obj) {
  const JsonValue j = py_to_json_value(obj);
  // Each field must be there with its kind: a missing key or another kind
  // raises ValueError naming it.
  auto need = [](const JsonValue& parent, const char* key, JsonValue::Kind kind) -> const JsonValue& {
    // A parent that is not an object is treated like one that lacks the key, so both raise the
    // same ValueError and as_object() is never called on another kind.
    const JsonValue* v = parent.kind() == JsonValue::Object ? parent.as_object().find(key) : nullptr;
    if (v == nullptr || v->kind() != kind) raise_value_error(fmt::format("request field '{}' missing or mistyped", key));
    return *v;
  };
  auto text = [&](const JsonValue& v, const char* what) -> const std::string& {
    if (v.kind() != JsonValue::String) raise_value_error(fmt::format("request field '{}' holds a non-string", what));
    return v.as_string();
  };
  ai::CheckInput in;
  const std::string& kind = need(j, "kind", JsonValue::String).as_string();
  // Only two names are compared; any other text, "rank" included, selects Rank.
  in.kind = kind == "constraint" ? ai::CheckKind::Constraint
            : kind == "acceptance" ? ai::CheckKind::Acceptance
                                   : ai::CheckKind::Rank;
  const JsonValue& goal = need(j, "goal", JsonValue::Object);
  in.goal.prompt = need(goal, "prompt", JsonValue::String).as_string();
  for (const JsonValue& c : need(goal, "acceptance_criteria", JsonValue::Array).as_array())
    in.goal.acceptance_criteria.push_back(text(c, "acceptance_criteria"));
  for (const JsonValue& c : need(goal, "constraints", JsonValue::Array).as_array())
    in.goal.constraints.push_back(text(c, "constraints"));
  // The one optional field: absent or null leaves the target unset, and any other non-string
  // raises.
  if (const JsonValue* t = goal.as_object().find("target"); t != nullptr && !t->is_null())
    in.goal.target = text(*t, "target");
  for (const JsonValue& c : need(j, "tool_calls", JsonValue::Array).as_array())
  {
    // The arguments may be JSON of any kind, so only their presence is tested and need(), which
    // demands one kind, does not fit.
    const JsonValue* args = c.kind() == JsonValue::Object ? c.as_object().find("arguments") : nullptr;
    if (args == nullptr) raise_value_error("request field 'arguments' missing or mistyped");
    in.tool_calls.push_back({need(c, "id", JsonValue::String).as_string(), need(c, "name", JsonValue::String).as_string(),
                             *args});
  }
  for (const JsonValue& e : need(j, "evidence", JsonValue::Array).as_array()) {
    // Only the first two elements are read, so ["a", "b", "c"] gives the pair a and b, while ["a"]
    // raises.
    if (e.kind() != JsonValue::Array || e.as_array().size() < 2) raise_value_error("request field 'evidence' holds a non-pair");
    in.evidence.emplace_back(text(e.as_array()[0], "evidence"), text(e.as_array()[1], "evidence"));
  }
  return in;
}

// One overload for each result type, picked by verifier_answer through its T. A verdict becomes
// the tuple (satisfied, reason).
nb::object verifier_value(const ai::Verdict& v) { return nb::make_tuple(v.satisfied, text_to_py(v.reason)); }
nb::object verifier_value(const ai::CheckScore& s) {
  nb::dict d;
  d["satisfied"] = s.satisfied;
  d["score"] = s.score;
  d["reason"] = text_to_py(s.reason);
  d["cell"] = text_to_py(s.cell);
  d["terminal"] = s.terminal;
  return d;
}
nb::object verifier_value(bool b) { return nb::bool_(b); }
nb::object verifier_value(const std::vector<bool>& v) {
  nb::list out;
  for (bool b : v) out.append(nb::bool_(b));
  return out;
}

template <class T>
nb::object verifier_answer(ai::VerifierResult<T> r) {
  // The error case has to leave first, since the value below exists only on success.
  if (!r) raise(exception_for_kind(ExceptionKind::Agent, r.error().text()));
  return verifier_value(*r);
}

}  // namespace

PyToolRegistry::~PyToolRegistry() {
  // The lock can be released only by a thread that holds it. Otherwise, or with nothing to drop,
  // the member's own destructor does the rest.
  if (registry.empty() || PyGILState_Check() == 0) return;
  UnlockedInterpreter unlocked;
  // Assigning an empty registry destroys the tools here, while the lock is released. Left to the
  // member's destructor, they would go only after `unlocked` had taken the lock back, and any
  // engine work in their destructors would block other Python threads.
  registry = ai::AgentToolRegistry();
}

ai::AgentToolRegistry take_tool_registry(nb::handle obj) {
  PyToolRegistry& self = registry_of(obj);
  // Exclusive, so tools cannot be taken away from under a method that is still using the registry.
  RegistryAccess hold(self, true);
  // An agent made here with a memory tool made over an inherited Memory is
  // refused as one made over that Memory is; the registry keeps its tools.
  for (const std::string& name : self.registry.names())
    if (const auto* tool = dynamic_cast<const MemoryToolOfProcess*>(self.registry.tool(name)))
      tool->made_in().check(MemoryToolOfProcess::kWhat);
  // Runs only after every tool has passed the check above, so a refusal moves nothing. The
  // exchange puts a fresh registry in place, and the Python object can be filled again.
  return std::exchange(self.registry, ai::AgentToolRegistry());
}

ai::VerifierPtr py_to_verifier(nb::handle obj) {
  std::optional<ai::Attestation> identity;
  std::optional<ProgramRef> id = optional_attr(obj.ptr(), "checker_id");
  std::optional<ProgramRef> version = optional_attr(obj.ptr(), "checker_version");
  // An identity needs both parts. With only one of them the verifier simply has none, and the type
  // of the lone part is not looked at.
  if (id && version) {
    if (!PyUnicode_Check(id->ptr()) || !PyUnicode_Check(version->ptr()))
      raise_type_error("verifier checker_id and checker_version must be str");
    identity = ai::Attestation{str_arg(*id, "checker_id"), str_arg(*version, "checker_version")};
  }
  // The verifier takes its own reference, so the Python object lives at least as long as the
  // adapter.
  return std::make_shared<PyVerifier>(nb::borrow(obj), std::move(identity));
}

nb::object tool_registry_type(nb::handle scope) {
  static ProcessLifeObject cls;
  // The class is created on the first call; later calls return the same object and ignore `scope`.
  if (cls.is_valid()) return cls;
  cls = nb::class_<PyToolRegistry>(scope, "ToolRegistry",
                                   "ToolRegistry()\n--\n\nTools to hand an `Agent`; the agent takes ownership, leaving "
                                   "this empty.",
                                   nb::is_final())
            .def("__init__", [](PyToolRegistry* self) { new (self) PyToolRegistry(); })
            .def("register", &register_tool, any_arg("tool"))
            .def("add_mem_recall",
                 [](PyToolRegistry& self, nb::handle memory, nb::handle region) {
                   add_memory_tool(self, memory, region, true);
                 },
                 any_arg("memory"), any_arg("region"))
            .def("add_mem_remember",
                 [](PyToolRegistry& self, nb::handle memory, nb::handle region) {
                   add_memory_tool(self, memory, region, false);
                 },
                 any_arg("memory"), any_arg("region"))
            .def("add_file_read",
                 [](PyToolRegistry& self, nb::handle allowed) {
                   add_file_tool(self, allowed, ai::FileToolKind::FileRead);
                 },
                 any_arg("allowed"))
            .def("add_file_write",
                 [](PyToolRegistry& self, nb::handle allowed) {
                   add_file_tool(self, allowed, ai::FileToolKind::FileWrite);
                 },
                 any_arg("allowed"))
            .def("add_list_dir",
                 [](PyToolRegistry& self, nb::handle allowed) {
                   add_file_tool(self, allowed, ai::FileToolKind::ListDir);
                 },
                 any_arg("allowed"))
            .def("add_run_command", &add_run_command, any_arg("allowed"), any_arg("workdir"), any_arg("timeout_ms"))
            .def("names", &names)
            .def("contains", &contains, any_arg("name"))
            .def("specs", &specs)
            .def("permissions", &permissions, any_arg("name"));
  // Each text follows CPython's convention: a signature line, a line with `--`, a blank line, then
  // the description.
  document_methods(
      cls,
      {
          {"register",
           "register($self, tool)\n--\n\nRegister a Python tool: any object with `name`, `description`,\n"
           "`input_schema` (a JSON-Schema dict) and `call(args: dict) -> str`."},
          {"add_mem_recall",
           "add_mem_recall($self, memory, region)\n--\n\nRegister the built-in semantic-recall tool over a memory "
           "region."},
          {"add_mem_remember",
           "add_mem_remember($self, memory, region)\n--\n\nRegister the built-in remember tool over a memory region."},
          {"add_file_read",
           "add_file_read($self, allowed)\n--\n\nRegister an allowlisted file-read tool (paths canonicalized at build "
           "time)."},
          {"add_file_write", "add_file_write($self, allowed)\n--\n\nRegister an allowlisted file-write tool."},
          {"add_list_dir", "add_list_dir($self, allowed)\n--\n\nRegister an allowlisted directory-listing tool."},
          {"add_run_command",
           "add_run_command($self, allowed, workdir, timeout_ms)\n--\n\nRegister an allowlisted command tool: "
           "`allowed` holds program basenames, and each call\nis killed after `timeout_ms`. No shell is used; the "
           "arguments are a literal argument vector."},
          {"names", "names($self)\n--\n\nThe registered tool names."},
          {"contains", "contains($self, name)\n--\n\n"},
          {"specs", "specs($self)\n--\n\nThe tool specs (`name`/`description`/`input_schema`) the agent advertises."},
          {"permissions",
           "permissions($self, name)\n--\n\nA named tool's declared permissions as a dict, if it is registered."},
      });
  finish_class(cls);
  return cls;
}

void add_agent_tool_test_hooks(nb::module_ m) {
  // Calls one tool by name as the agent would (interpreter lock released);
  // a tool error raises through its classifier.
  m.def("_tool_registry_call", [](nb::handle registry, nb::handle name, nb::handle args) {
    PyToolRegistry& self = registry_of(registry);
    // Held across the unlocked call, so a tool that uses this same registry from its `call`, or
    // another thread that does, gets a RuntimeError instead of touching it mid-call.
    RegistryAccess hold(self, true);
    const std::string tool = str_arg(name, "name");
    const JsonValue arguments = py_to_json_value(args);
    auto r = [&] {
      // The inner scope takes the lock back before the result is examined, because raising and
      // converting both need it. The name and arguments were converted beforehand for the same
      // reason.
      UnlockedInterpreter unlocked;
      return self.registry.call(tool, arguments);
    }();
    if (!r) raise(tool_error_to_pyerr(r.error()));
    return text_to_py(*r);
  });
  // What an agent does at construction: takes every tool; their number.
  m.def("_tool_registry_take", [](nb::handle registry) {
    ai::AgentToolRegistry taken = take_tool_registry(registry);
    UnlockedInterpreter unlocked;
    const std::size_t n = taken.size();
    // Emptied by hand because `taken` was declared before `unlocked` and would otherwise be
    // destroyed after the lock is held again.
    taken = ai::AgentToolRegistry();
    return n;
  });
  // Runs one verifier operation through the adapter with the interpreter
  // lock released; a verifier error raises AgentError with its text.
  m.def("_verifier_run", [](nb::handle obj, const std::string& op, nb::handle requests) {
    ai::VerifierPtr v = py_to_verifier(obj);
    std::vector<ai::CheckInput> inputs;
    for (nb::handle r : sequence_items(requests, "requests")) inputs.push_back(check_input_from_py(r));
    // Answered from the stored identity, so it needs no request and no released lock.
    if (op == "attestation") {
      auto a = v->attestation();
      return a ? nb::object(nb::make_tuple(text_to_py(a->checker_id), text_to_py(a->checker_version))) : nb::none();
    }
    auto unlocked = [](auto&& call) {
      // Lives only for the call, so the lock is back before verifier_answer creates Python
      // objects.
      UnlockedInterpreter released;
      return call();
    };
    if (op == "cross_check_all") return verifier_answer(unlocked([&] { return v->cross_check_all(inputs); }));
    // Only cross_check_all may run on an empty list; the operations below read the first request
    // and ignore the rest.
    if (inputs.empty()) raise_value_error("one request needed");
    if (op == "verify") return verifier_answer(unlocked([&] { return v->verify(inputs[0]); }));
    if (op == "score") return verifier_answer(unlocked([&] { return v->score(inputs[0]); }));
    // Any other operation name ends up here as cross_check.
    return verifier_answer(unlocked([&] { return v->cross_check(inputs[0]); }));
  });
}

}  // namespace quorvel::python
