// LLMClient and the Python LLM client adapter.
#include "python/llm_client.h"

#include <nanobind/stl/string.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/replay.h"
#include "llm/provider.h"
#include "python/agent_args.h"
#include "python/agent_values.h"
#include "python/errors.h"
#include "python/llm_dicts.h"
#include "python/module_parts.h"
#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// ---- the Python adapter

class PyLlmClient final : public llm::LlmClient {
 public:
  // Takes over the strong reference as a raw pointer, so that the destructor, not nb::object,
  // decides how it is given up.
  PyLlmClient(std::string model_id, nb::object obj) : model_id_(std::move(model_id)), obj_(obj.release().ptr()) {}
  // Engine threads may drop the last reference without the interpreter lock.
  ~PyLlmClient() override { release_py_ref_queued(obj_); }
  // A copy would hold the same single reference and release it twice.
  PyLlmClient(const PyLlmClient&) = delete;
  PyLlmClient& operator=(const PyLlmClient&) = delete;

  // The request goes out as a dict and the answer comes back through completion_result_from_py,
  // all inside call_with_interpreter. The second callable turns a failure text into a backend
  // error, the form engine callers expect from a client.
  llm::LlmResult<llm::CompletionResponse> complete(const llm::CompletionRequest& request) const override {
    return call_with_interpreter<llm::LlmResult<llm::CompletionResponse>>(
        [&]() -> llm::LlmResult<llm::CompletionResponse> {
          const ProgramRef py_request = completion_request_to_py(request, model_id_);
          // Looked up at every call, so an object that lacks the method fails here and not when
          // the adapter is made.
          const ProgramRef fn =
              ProgramRef::steal(run_python_code([&] { return PyObject_GetAttrString(obj_, "complete"); }));
          if (!fn.is_valid()) throw nb::python_error();
          const ProgramRef result =
              ProgramRef::steal(run_python_code([&] { return PyObject_CallOneArg(fn.ptr(), py_request.ptr()); }));
          if (!result.is_valid()) throw nb::python_error();
          return completion_result_from_py(result);
        },
        [](std::string text) -> llm::LlmResult<llm::CompletionResponse> {
          return llm::llm_fail(llm::LlmClientError::backend(std::move(text)));
        });
  }

  std::string_view model_id() const noexcept override { return model_id_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }

  // The object's own count when it gives a usable one, else the estimate.
  std::uint64_t count_tokens(std::span<const llm::ChatMessage> messages) const override {
    // An empty result stands for an unusable answer: no such method, a None attribute, a raised
    // error, a non-int, or an int outside the unsigned 64-bit range. Where a Python error may be
    // pending it is cleared, and the estimate below takes over.
    std::optional<std::uint64_t> counted = call_with_interpreter<std::optional<std::uint64_t>>(
        [&]() -> std::optional<std::uint64_t> {
          PyObject* fn = run_python_code([&] { return PyObject_GetAttrString(obj_, "count_tokens"); });
          if (fn == nullptr) {
            clear_callback_error();
            return std::nullopt;
          }
          const ProgramRef method = ProgramRef::steal(fn);
          if (method.is_none()) return std::nullopt;
          nb::list messages_list;
          for (const llm::ChatMessage& m : messages) messages_list.append(chat_message_to_py(m));
          const ProgramRef py_messages = std::move(messages_list);
          const ProgramRef r =
              ProgramRef::steal(run_python_code([&] { return PyObject_CallOneArg(method.ptr(), py_messages.ptr()); }));
          // Covers both a raised error and a wrong type. A bool passes PyLong_Check, so True
          // counts as 1.
          if (!r.is_valid() || !PyLong_Check(r.ptr())) {
            clear_callback_error();
            return std::nullopt;
          }
          // A negative or too large int sets OverflowError, so -1 ends in the estimate and not in
          // 18446744073709551615.
          const unsigned long long n = PyLong_AsUnsignedLongLong(r.ptr());
          if (PyErr_Occurred()) {
            clear_callback_error();
            return std::nullopt;
          }
          return static_cast<std::uint64_t>(n);
        },
        [](std::string) -> std::optional<std::uint64_t> { return std::nullopt; });
    return counted ? *counted : llm::estimate_token_count(messages);
  }

 private:
  std::string model_id_;
  PyObject* obj_;
};

// ---- LLMClient

struct PyLlmClientHandle {
  llm::LlmClientPtr client;
  // For a replay client this points to the same object as `client`, with its concrete type kept so
  // that misses() can be read; for the others it is null.
  std::shared_ptr<ai::ReplayLlmClient> replay;
};

nb::object wrap(llm::LlmClientPtr client, std::shared_ptr<ai::ReplayLlmClient> replay = nullptr) {
  return nb::cast(PyLlmClientHandle{std::move(client), std::move(replay)});
}

nb::object from_provider(const std::string& provider, const std::string& model) {
  auto client = llm::llm_client_from_provider(provider, model);
  // A provider that cannot be built surfaces as the Llm exception class, with the factory's text
  // unchanged.
  if (!client) raise(exception_for_kind(ExceptionKind::Llm, std::move(client).error()));
  return wrap(std::move(*client));
}

nb::object provider(nb::handle provider_obj, nb::handle model_obj) {
  const std::string provider = text_param(provider_obj, "provider");
  const std::string model = text_param(model_obj, "model");
  return from_provider(provider, model);
}

// The variable's value when set and valid UTF-8, else the default.
std::string env_or(const std::string& name, std::string fallback) {
  const char* v = std::getenv(name.c_str());
  // Only an unset variable takes the default here: one set to the empty string decodes without
  // error and is returned as empty.
  if (v == nullptr) return fallback;
  // Decoded just to test the bytes; the object is dropped and the original C string returned. On
  // failure the error has to be cleared, or it would stay pending under a normal return.
  PyObject* decoded = PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(std::char_traits<char>::length(v)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  Py_DECREF(decoded);
  return v;
}

nb::object from_env(nb::handle prefix_obj, nb::handle provider_obj, nb::handle model_obj) {
  const std::string prefix = text_param(prefix_obj, "prefix");
  std::string provider = text_param(provider_obj, "default_provider");
  std::string model = text_param(model_obj, "default_model");
  // With prefix "APP" this reads APP_PROVIDER and APP_MODEL. Each falls back by itself, so a model
  // from the environment may meet the default provider.
  provider = env_or(prefix + "_PROVIDER", std::move(provider));
  model = env_or(prefix + "_MODEL", std::move(model));
  return from_provider(provider, model);
}

nb::object replay(nb::handle graph_obj) {
  const ai::BeliefGraph* graph = belief_graph_of(graph_obj);
  if (graph == nullptr) converting("graph", [] { argument_type_error("graph", "a BeliefGraph"); });
  auto client = [&] {
    // The lock is released while the client is built from the graph and is back before the error
    // is raised, which needs it.
    UnlockedInterpreter unlocked;
    return ai::ReplayLlmClient::from_graph(*graph);
  }();
  if (!client) raise(ai_error_to_pyerr(client.error()));
  std::shared_ptr<ai::ReplayLlmClient> r = std::move(*client);
  return wrap(r, r);
}

nb::dict complete(const PyLlmClientHandle& self, nb::handle request_obj) {
  // The request is converted to engine values in full first, as Python objects may not be touched
  // once the lock is released.
  const llm::CompletionRequest request = completion_request_from_py(request_obj);
  // A reference of its own keeps the client alive even if the handle's is dropped during the call.
  // It is reset before the lock is taken back, so if it is the last one the client is destroyed
  // without the lock; the adapter's destructor allows for that.
  llm::LlmClientPtr client = self.client;
  auto r = [&] {
    UnlockedInterpreter unlocked;
    auto out = client->complete(request);
    client.reset();
    return out;
  }();
  if (!r) raise(exception_for_kind(ExceptionKind::Llm, r.error().text()));
  return completion_response_to_py(*r);
}

// Takes the messages alone, not a request dict. With the Python adapter behind the handle, each
// one is converted back to a dict for the object's own counter.
std::uint64_t count_tokens(const PyLlmClientHandle& self, nb::handle messages_obj) {
  std::vector<llm::ChatMessage> messages;
  for (nb::handle item : sequence_items(messages_obj, "messages"))
    messages.push_back(chat_message_from_py(item));
  return self.client->count_tokens(messages);
}

}  // namespace

llm::LlmClientPtr llm_client_param(nb::handle obj) {
  // An LLMClient is unwrapped rather than adapted: the agent shares its inner client, so replay
  // misses it causes show up on the same handle.
  if (nb::isinstance<PyLlmClientHandle>(obj)) return nb::inst_ptr<PyLlmClientHandle>(obj)->client;
  const ProgramRef model = required_attr(obj, "model_id");
  // Checked first so that a non-str gets this message, which names llm.model_id.
  if (!PyUnicode_Check(model.ptr())) raise_builtin(PyExc_TypeError, "llm.model_id must be a str");
  return std::make_shared<PyLlmClient>(text_param(model, "model_id"), nb::borrow(obj));
}

nb::object llm_client_type(nb::handle scope) {
  // The class is built once per process; on later calls the scope argument is ignored.
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using H = PyLlmClientHandle;
  cls = nb::class_<H>(scope, "LLMClient",
                      "A ready LLM client: a built-in provider (claude/openai/gemini/ollama) or the\ncanned `mock`. "
                      "Pass it - or any object with `model_id` + `complete` - to `Agent`.",
                      nb::is_final())
            .def_static("provider", &provider, any_arg("provider"), any_arg("model"))
            .def_static("from_env", &from_env, any_arg("prefix"), any_arg("default_provider"),
                        any_arg("default_model"))
            .def_static("mock", [] { return from_provider("mock", "mock"); })
            .def_static("replay", &replay, any_arg("graph"))
            .def_prop_ro("model_id", [](const H& h) { return std::string(h.client->model_id()); })
            .def_prop_ro(
                "replay_misses",
                [](const H& h) -> nb::object {
                  return h.replay ? nb::object(nb::int_(h.replay->misses())) : nb::none();
                },
                "Cache misses during replay (0 on a faithful replay); `None` otherwise.")
            .def("count_tokens", &count_tokens, any_arg("messages"))
            .def("complete", &complete, any_arg("request"));
  // The entries ending in true are the ones bound with def_static above; the two instance methods
  // show $self instead.
  document_methods(
      cls,
      {
          {"provider",
           "provider(provider, model)\n--\n\nBuild a provider client. API keys come from the environment\n"
           "(`ANTHROPIC_API_KEY` / `OPENAI_API_KEY` / `GEMINI_API_KEY`; ollama needs none).",
           true},
          {"from_env",
           "from_env(prefix, default_provider, default_model)\n--\n\nSelect a client from the environment: "
           "`{prefix}_PROVIDER` / `{prefix}_MODEL`,\neach falling back to the given default.",
           true},
          {"mock", "mock()\n--\n\nA canned-response client (no key, no network); for quickstarts and tests.", true},
          {"replay",
           "replay(graph)\n--\n\nA deterministic-replay client seeded from a graph's recorded `llm_trace`\nchain: "
           "replays recorded responses by request hash with zero live calls.\nPass it to `Agent` to "
           "reproduce/audit a recorded run; `replay_misses` is 0\non a faithful replay. Errors if the graph has no "
           "traces.",
           true},
          {"count_tokens",
           "count_tokens($self, messages)\n--\n\nBest-effort token count for a list of message dicts."},
          {"complete",
           "complete($self, request)\n--\n\nRun one completion. `request` is a dict (messages/tools/...); returns a "
           "dict\n(content/tool_calls/usage/finish_reason). Releases the GIL during the call."},
      });
  finish_class(cls);
  return cls;
}

void add_llm_client_test_hooks(nb::module_ m) {
  // Wraps what an agent would hold, so tests can drive the adapter's complete and count_tokens
  // from Python.
  m.def("_py_llm_client", [](nb::handle obj) { return wrap(llm_client_param(obj)); });
}

}  // namespace quorvel::python
