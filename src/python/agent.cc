// Agent and its two report classes. A run is the agent layer's own loop,
// driven with the interpreter lock released; the Python objects it calls
// (client, tools, verifier, operator) take the lock for each call.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "python/agent_args.h"
#include "python/agent_errors.h"
#include "python/agent_settings.h"
#include "python/agent_tools.h"
#include "python/agent_values.h"
#include "python/errors.h"
#include "python/llm_client.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Sole owner of the C++ agent behind a Python `Agent`. The bound methods reach it through agent()
// and not through agent_, which keeps the process check in front of every use; a new method must
// do the same.
struct PyAgent {
  std::unique_ptr<ai::Agent> agent_;
  // Tested by agent() before a call and by the destructor before the agent is freed.
  ProcessStamp made_in;

  explicit PyAgent(std::unique_ptr<ai::Agent> a) : agent_(std::move(a)) {}
  // Has to be spelled out, since the declared destructor suppresses the implicit move. The
  // moved-from object keeps a null agent_, so its destructor has nothing to free.
  PyAgent(PyAgent&&) noexcept = default;
  // The agent, for a call: refused in a forked child (fork_guard.h).
  ai::Agent& agent() const {
    made_in.check("this Agent");
    return *agent_;
  }
  // The agent may hold the last engine reference, whose close takes engine
  // locks: it goes without the interpreter lock.
  ~PyAgent() {
    // The tests run in this order: null after a move; then an inherited agent, which is left alone
    // here once abandon_if_inherited returns true; then whether this thread holds the lock, since
    // only a holder can give it up. A thread without the lock skips the body, and the unique_ptr
    // frees the agent right after it.
    if (agent_ && !abandon_if_inherited(made_in, agent_) && PyGILState_Check() != 0) {
      UnlockedInterpreter unlocked;
      // Must happen inside this scope. Left to the member's own destructor, the close would run
      // after the lock had been taken back.
      agent_.reset();
    }
  }
};

struct PyAgentReport {
  ai::AgentReport report;
};

struct PyDiscoveryReport {
  ai::DiscoveryReport report;
};

// Maps None to nullptr and an instance of T to a pointer into the Python object; anything else
// raises a TypeError naming the argument. The pointer is borrowed, so it is good only while the
// caller keeps `obj` alive.
template <class T>
const T* optional_instance(nb::handle obj, const char* name, const char* what) {
  if (obj.is_none()) return nullptr;
  if (!nb::isinstance<T>(obj)) converting(name, [&] { argument_type_error(name, what); });
  return nb::inst_ptr<T>(obj);
}

// nanobind hands over `self` as raw storage, so the object exists only once the placement new at
// the end has run. Every argument is checked before that, and an exception on the way leaves no
// half-built Agent.
void init_agent(PyAgent* self, nb::handle memory, nb::handle region_obj, nb::handle llm_obj, nb::handle tools_obj,
                nb::handle budget_obj, nb::handle config_obj) {
  if (!nb::isinstance<PyMemory>(memory)) converting("memory", [] { argument_type_error("memory", "a Memory"); });
  std::string region = text_param(region_obj, "region");
  if (!tools_obj.is_none() && !nb::isinstance<PyToolRegistry>(tools_obj))
    converting("tools", [] { argument_type_error("tools", "a ToolRegistry"); });
  const PyAgentBudget* budget = optional_instance<PyAgentBudget>(budget_obj, "budget", "an AgentBudget");
  const PyAgentConfig* py_config = optional_instance<PyAgentConfig>(config_obj, "config", "an AgentConfig");

  // Without a config argument the agent gets a default ai::AgentConfig.
  ai::AgentConfig config;
  if (py_config != nullptr) {
    // Copied, so setting a plain field on the Python AgentConfig later does not reach this agent.
    config = py_config->config;
    // The overrides live beside the config in the Python object, not inside it, and join it only
    // here. The agent gets its own const copy: a later set_prompt_library on the same AgentConfig
    // changes only agents built afterwards.
    config.prompt_library = std::make_shared<const ai::PromptLibrary>(py_config->prompts);
  }
  mem::MemoryEnginePtr engine = nb::inst_ptr<PyMemory>(memory)->engine();
  // Read before the tools are taken: a client without a model id leaves the
  // registry as it was.
  llm::LlmClientPtr client = llm_client_param(llm_obj);
  // Comes last of the conversions because it takes from the caller's registry; an earlier bad
  // argument must not cost the caller its tools.
  ai::AgentToolRegistry tools = tools_obj.is_none() ? ai::AgentToolRegistry{} : take_tool_registry(tools_obj);
  std::unique_ptr<ai::Agent> agent;
  {
    // The moved-in engine, client and tools are consumed here without the lock, so nothing in this
    // block may touch a Python object directly. `agent` is declared outside to outlive the block.
    UnlockedInterpreter unlocked;
    agent = std::make_unique<ai::Agent>(budget != nullptr ? budget->budget : ai::AgentBudget{}, std::move(config),
                                        ai::BeliefGraph(std::move(engine), std::move(region)), std::move(client),
                                        std::move(tools));
  }
  // The lock is held again at this point, and the constructor only moves a pointer.
  new (self) PyAgent(std::move(agent));
}

// The prompt is copied to a C++ string and the process check made while the lock is still held;
// the loop then works on C++ data alone until it calls back into Python.
nb::object run(const PyAgent& self, nb::handle prompt_obj) {
  std::string prompt = text_param(prompt_obj, "prompt");
  ai::Agent& agent = self.agent();
  // The lambda bounds the unlocked stretch: the result is formed inside it, and the lock is back
  // before anything below looks at `r`.
  auto r = [&] {
    UnlockedInterpreter unlocked;
    return agent.run(std::move(prompt));
  }();
  // Placed before the test of `r`, so an exception raised here wins over the run's own error and
  // also over a successful report.
  raise_kept_exception();
  if (!r) {
    agent_run_error_to_pyerr(r.error());
    // agent_run_error_to_pyerr leaves the error pending; python_error picks it up and carries it
    // through the C++ frames to nanobind.
    throw nb::python_error();
  }
  // Needs the report class registered through agent_report_type, or the cast has no Python type to
  // produce.
  return nb::cast(PyAgentReport{std::move(*r)});
}

nb::object run_discovery(const PyAgent& self, nb::handle goal_obj) {
  if (!nb::isinstance<PyDiscoveryGoal>(goal_obj))
    converting("goal", [] { argument_type_error("goal", "a DiscoveryGoal"); });
  // A copy, because the search reads the goal with the lock released, when other Python threads
  // may be using or dropping the original object.
  const ai::DiscoveryGoal goal = nb::inst_ptr<PyDiscoveryGoal>(goal_obj)->goal;
  ai::Agent& agent = self.agent();
  auto r = [&] {
    UnlockedInterpreter unlocked;
    return agent.run_discovery(goal);
  }();
  // Same order as in run: this comes ahead of both the error and the report.
  raise_kept_exception();
  if (!r) {
    agent_run_error_to_pyerr(r.error());
    throw nb::python_error();
  }
  return nb::cast(PyDiscoveryReport{std::move(*r)});
}

// Builds the view from the agent's engine and region, so it addresses the same memory region the
// runs write to. The agent itself is not handed out.
nb::object graph(const PyAgent& self) {
  const ai::BeliefGraph& g = self.agent().graph;
  return make_belief_graph(g.engine(), g.region());
}

// None when no cap fired. The name is passed with its length, since a string_view need not end in
// a null byte.
nb::object budget_cap(const std::optional<ai::BudgetKind>& cap) {
  if (!cap) return nb::none();
  const std::string_view name = ai::budget_kind_report_name(*cap);
  return nb::str(name.data(), name.size());
}

nb::str termination_text(const ai::Termination& t) {
  const std::string_view text = t.text();
  return nb::str(text.data(), text.size());
}

}  // namespace

nb::object agent_type(nb::handle scope) {
  // Built on the first call and kept for the process; later calls return the same type and ignore
  // `scope`. Two type objects for one C++ class would break isinstance checks and casts.
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // Arguments are bound as plain handles, so wrong types reach init_agent and get its errors
  // instead of nanobind's overload message. `tools`, `budget` and `config` are keyword-only.
  cls = nb::class_<PyAgent>(scope, "Agent",
                            "Agent(memory, region, llm, *, tools=None, budget=None, config=None)\n--\n\nA single-agent "
                            "cognition runtime over one memory region.",
                            nb::is_final())
            .def("__init__", &init_agent, any_arg("memory"), any_arg("region"), any_arg("llm"), nb::kw_only(),
                 any_arg("tools") = nb::none(), any_arg("budget") = nb::none(), any_arg("config") = nb::none())
            .def("run", &run, any_arg("prompt"))
            .def("run_discovery", &run_discovery, any_arg("goal"))
            .def("graph", &graph);
  document_methods(
      cls,
      {
          {"run",
           "run($self, prompt)\n--\n\nRun the cognition loop on `prompt` to a terminal state. Releases the GIL\nduring "
           "the run (a Python LLM callback re-acquires it when invoked)."},
          {"run_discovery",
           "run_discovery($self, goal)\n--\n\nRun a discovery search. Requires `config.proposal_operator` and an "
           "attested\n`config.verifier` (the sole authority that gates minting)."},
          {"graph",
           "graph($self)\n--\n\nA read/write view of the agent's belief graph (inspect goals/tasks/audit\nchain after "
           "a run)."},
      });
  finish_class(cls);
  return cls;
}

nb::object agent_report_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using R = PyAgentReport;
  cls = nb::class_<R>(scope, "AgentReport", "The outcome of `Agent.run`.", nb::is_final())
            .def_prop_ro("goal_id",
                         [](const R& r) -> nb::object {
                           // Tests whether an id is present, not its value: an id of 0 would come
                           // back as 0, not None.
                           return r.report.goal_id ? nb::object(nb::int_(*r.report.goal_id)) : nb::none();
                         })
            .def_prop_ro("final_answer", [](const R& r) { return optional_text(r.report.final_answer); })
            .def_prop_ro("tasks_done", [](const R& r) { return r.report.tasks_done; })
            .def_prop_ro(
                "terminated_by", [](const R& r) { return termination_text(r.report.terminated_by); },
                "Completion, drift, cap, unavailable-usage, or invalid-cost-limit status.")
            .def_prop_ro(
                "budget_exceeded", [](const R& r) { return budget_cap(r.report.terminated_by.cap()); },
                "The cap that fired if `terminated_by == budget_exceeded`, else `None`.")
            .def_prop_ro("chain_valid", [](const R& r) { return r.report.chain_valid; })
            .def("__repr__", [](const R& r) {
              // Booleans print in lower case, unlike Python's own: `..., tasks_done=2,
              // chain_valid=true)`.
              return "AgentReport(terminated_by=" + std::string(r.report.terminated_by.text()) +
                     ", tasks_done=" + std::to_string(r.report.tasks_done) +
                     ", chain_valid=" + (r.report.chain_valid ? "true" : "false") + ")";
            });
  finish_class(cls);
  return cls;
}

nb::object discovery_report_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using R = PyDiscoveryReport;
  // Read-only properties over the stored report; there is no constructor, so instances come only
  // from run_discovery.
  cls = nb::class_<R>(scope, "DiscoveryReport", "The outcome of `Agent.run_discovery`.", nb::is_final())
            .def_prop_ro("verified",
                         [](const R& r) -> nb::object {
                           return r.report.verified ? nb::object(nb::int_(*r.report.verified)) : nb::none();
                         })
            .def_prop_ro("minted",
                         [](const R& r) {
                           // A new list on every access. Appending to it changes neither the
                           // report nor the next read.
                           nb::list out;
                           for (ai::AtomId id : r.report.minted) out.append(id);
                           return out;
                         })
            .def_prop_ro("sample_reject_reason",
                         [](const R& r) { return optional_text(r.report.sample_reject_reason); })
            .def_prop_ro("best_artifact",
                         [](const R& r) {
                           return r.report.best_artifact ? json_value_to_py(*r.report.best_artifact) : nb::none();
                         })
            .def_prop_ro("best_score", [](const R& r) { return r.report.best_score; })
            .def_prop_ro("best_valid_score", [](const R& r) { return r.report.best_valid_score; })
            .def_prop_ro("proposals", [](const R& r) { return r.report.proposals; })
            .def_prop_ro("checker_calls", [](const R& r) { return r.report.checker_calls; })
            .def_prop_ro("valid_candidates", [](const R& r) { return r.report.valid_candidates; })
            .def_prop_ro("barren_rounds", [](const R& r) { return r.report.barren_rounds; })
            .def_prop_ro("cross_check_failures", [](const R& r) { return r.report.cross_check_failures; })
            .def_prop_ro("terminated_by", [](const R& r) { return termination_text(r.report.terminated_by); })
            .def_prop_ro("budget_exceeded", [](const R& r) { return budget_cap(r.report.terminated_by.cap()); })
            .def_prop_ro("chain_valid", [](const R& r) { return r.report.chain_valid; });
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
