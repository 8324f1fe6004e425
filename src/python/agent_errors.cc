// Agent run errors as Python exceptions, with the recovery record of a failed
// trace write: the LLM calls the run could not store, as request and response
// dicts.
#include "python/agent_errors.h"

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <new>
#include <string_view>

#include "ai/errors.h"
#include "ai/prompts.h"
#include "python/errors.h"
#include "python/llm_dicts.h"

namespace nb = nanobind;

namespace quorvel::python {

using K = ExceptionKind;

namespace {

// Bytes that are not valid UTF-8 become replacement characters, so text from a provider cannot
// make the error report itself fail on decoding.
nb::str py_text(std::string_view s) {
  return nb::steal<nb::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The exception object of a pending error, not raised.
nb::object make_exception(const PendingError& e) {
  nb::str message = py_text(e.message);
  nb::object exc = nb::steal(PyObject_CallOneArg(exception_type(e.kind), message.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  return exc;
}

// Unknown tokens or cost become None, which keeps them apart from a measured 0.
nb::dict recovery_usage(const ai::UsageRecord& u) {
  nb::dict d;
  d["steps"] = u.steps;
  d["tokens"] = u.tokens_known ? nb::object(nb::int_(u.tokens_used)) : nb::none();
  d["wall_secs"] = u.wall_secs;
  d["cost_usd"] = u.cost_known ? nb::object(nb::float_(u.cost_usd)) : nb::none();
  d["proposals"] = u.proposals;
  d["checker_calls"] = u.checker_calls;
  return d;
}

// Keys in bytewise order, as the JSON form of these records reads back.
nb::dict recovery_call(const ai::RetainedLlmCall& r) {
  const ai::LlmCallRecord& call = r.call;
  nb::dict d;
  d["request"] = completion_request_to_py(call.request, call.model_id);
  d["request_hash"] = py_text(r.request_hash);
  d["model_id"] = py_text(call.model_id);
  nb::dict client;
  client["endpoint_sha256"] = py_text(call.identity.endpoint_sha256);
  client["provider"] = py_text(call.identity.provider);
  client["wire_defaults_sha256"] = py_text(call.identity.wire_defaults_sha256);
  d["client"] = client;
  nb::dict prompt;
  prompt["hash"] = py_text(r.prompt.hash);
  prompt["id"] = py_text(ai::prompt_id_name(r.prompt.node));
  prompt["source"] = py_text(r.prompt.is_override ? "override" : "shipped_default");
  prompt["text"] = py_text(r.prompt.text);
  prompt["version"] = r.prompt.version;
  d["prompt"] = prompt;
  d["attempt"] = call.attempt;
  nb::dict outcome;
  // `kind` tells the reader which other key to expect: `response` on success, `error` on failure.
  // Just one of the two is present.
  if (call.outcome) {
    outcome["kind"] = "response";
    outcome["response"] = completion_response_to_py(*call.outcome);
  } else {
    outcome["kind"] = "error";
    outcome["error"] = llm_client_error_to_dict(call.outcome.error());
  }
  d["outcome"] = outcome;
  return d;
}

// Builds the exception, hangs both attributes on it, and makes it pending only as the last step. A
// failure midway therefore leaves no half-filled AgentError behind. With 3 stored calls and 2
// kept, the message reads "failed to persist LLM traces (3 confirmed; 2 retained)" and
// `recovery["calls"]` has 2 entries.
void set_trace_persist_error(const ai::TracePersistFailure& f) {
  nb::object exc = make_exception(
      {K::Agent, fmt::format("failed to persist LLM traces ({} confirmed; {} retained)", f.confirmed,
                             f.retained.size())});
  nb::dict recovery;
  recovery["usage"] = recovery_usage(f.usage);
  recovery["confirmed_persisted"] = f.confirmed;
  nb::list calls;
  for (const ai::RetainedLlmCall& r : f.retained) calls.append(recovery_call(r));
  recovery["calls"] = calls;
  exc.attr("recovery") = recovery;
  // An exception object held as data: it is not raised, but lets the caller see the cause of the
  // failed write.
  exc.attr("storage_error") = make_exception(ai_error_to_pyerr(f.storage_error));
  PyErr_SetObject(exception_type(K::Agent), exc.ptr());
}

// Graph and LLM errors keep their own exception kinds; whatever is neither falls to the Agent
// kind.
PendingError plain_run_error(const ai::AgentRunError& e) {
  if (const ai::BeliefGraphError* g = e.graph()) return ai_error_to_pyerr(*g);
  if (const llm::LlmClientError* l = e.llm()) return {K::Llm, l->text()};
  return {K::Agent, e.text()};
}

}  // namespace

void agent_run_error_to_pyerr(const ai::AgentRunError& e) {
  // Works whether or not this thread already holds the lock, and must be paired with the release
  // at the end.
  const PyGILState_STATE state = PyGILState_Ensure();
  const ai::TracePersistFailure* f = e.trace_persist_failure();
  if (f == nullptr) {
    plain_run_error(e).restore();
  } else {
    // Exceptions stop here because the function reports through the pending Python error, and one
    // escaping would skip the release below.
    try {
      set_trace_persist_error(*f);
    } catch (nb::python_error& err) {
      // The record could not be built: its own error is raised instead.
      err.restore();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
  }
  PyGILState_Release(state);
}

}  // namespace quorvel::python
