// Entry point of the native module rerevuziz._core: fills the namespace in
// its fixed order, each addition also appended to __all__.
#include <nanobind/nanobind.h>

#include "python/agent_settings.h"
#include "python/agent_values.h"
#include "python/errors.h"
#include "python/llm_client.h"
#include "python/llm_dicts.h"
#include "python/module_parts.h"
#include "python/open_registry.h"
#include "python/py_util.h"
#include "python/values.h"
#include "sql/json/json_sql.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

void add(PyObject* module, const char* name, nb::handle value) {
  if (!add_to_module(module, name, value.ptr())) throw nb::python_error();
}

}  // namespace

}  // namespace quorvel::python

NB_MODULE(_core, m) {
  using namespace quorvel::python;
  PyObject* mod = m.ptr();
  m.doc() = "";
  // Engines hold the Python embedders and rerankers attached to them, and
  // those often reach module globals that hold the engine: such objects are
  // alive at exit by design, not leaked references.
  nb::set_leak_warnings(false);
  if (!register_interpreter_exit_hook()) throw nb::python_error();
  static_cast<void>(registry());  // its fork handlers, before any thread connects
  import_value_modules();
  quorvel::sql::register_json_support();

  add(mod, "__version__", nb::str(QUORVEL_VERSION));

  add(mod, "QuorvelError", quorvel_error_type());
  constexpr const char* kNames[] = {"EncryptionError", "IntegrityError", "OperationalError", "ProgrammingError",
                                    "DataError",       "NotSupportedError", "LlmError"};
  for (int k = 0; k < 7; ++k) add(mod, kNames[k], exception_type(static_cast<ExceptionKind>(k)));
  PyObject* agent = agent_error_type();
  if (PyObject_SetAttrString(agent, "recovery", Py_None) != 0 ||
      PyObject_SetAttrString(agent, "storage_error", Py_None) != 0)
    throw nb::python_error();
  add(mod, "AgentError", agent);

  if (!add_entry_functions(mod)) throw nb::python_error();

  add(mod, "CancelToken", cancel_token_type(m));
  add(mod, "Database", database_type(m));
  add(mod, "QueryResult", query_result_type(m));
  add(mod, "DatabaseOptions", database_options_type(m));
  add(mod, "VectorIndex", vector_index_type(m));
  add(mod, "Filter", filter_type(m));

  if (!add_vector_functions(mod)) throw nb::python_error();
  // The memory API's classes, in their fixed order; the agent classes follow
  // them when that API exists.
  add(mod, "Memory", memory_type(m));
  add(mod, "RecallOptions", recall_options_type(m));
  add(mod, "MockEmbedder", mock_embedder_type(m));
  add(mod, "AtomHit", atom_hit_type(m));
  add(mod, "RememberOutcome", remember_outcome_type(m));
  add(mod, "MemoryMaintenance", memory_maintenance_type(m));
  add(mod, "MemoryRegionInfo", memory_region_info_type(m));
  add(mod, "MemoryRegionInventory", memory_region_inventory_type(m));
  add(mod, "EvictionPolicy", eviction_policy_type(m));
  add(mod, "ErasureReceipt", erasure_receipt_type(m));
  add(mod, "ReembedReport", reembed_report_type(m));
  add(mod, "RegionIdentity", region_identity_type(m));
  add(mod, "SlotErasure", slot_erasure_type(m));
  add(mod, "AtomAttestation", atom_attestation_type(m));
  add(mod, "MockReranker", mock_reranker_type(m));
  // The agent API's classes.
  add(mod, "LLMClient", llm_client_type(m));
  add(mod, "BeliefGraph", belief_graph_type(m));
  add(mod, "Goal", goal_type(m));
  add(mod, "Task", task_type(m));
  add(mod, "Hypothesis", hypothesis_type(m));
  add(mod, "Evidence", evidence_type(m));
  add(mod, "Reflection", reflection_type(m));
  add(mod, "SelfModel", self_model_type(m));
  add(mod, "CoInstantiationCheck", co_instantiation_check_type(m));
  add(mod, "ChainReport", chain_report_type(m));
  add(mod, "VerifiedExport", verified_export_type(m));
  add(mod, "TraceEvictionPolicy", trace_eviction_policy_type(m));
  add(mod, "ToolRegistry", tool_registry_type(m));
  add(mod, "Agent", agent_type(m));
  add(mod, "AgentConfig", agent_config_type(m));
  add(mod, "AgentBudget", agent_budget_type(m));
  add(mod, "LlmProposer", llm_proposer_type(m));
  add(mod, "Completer", completer_type(m));
  add(mod, "PromptLibrary", prompt_library_type(m));
  add(mod, "DiscoveryGoal", discovery_goal_type(m));
  add(mod, "AgentReport", agent_report_type(m));
  add(mod, "DiscoveryReport", discovery_report_type(m));
  add_test_hooks(m);
  add_llm_dict_test_hooks(m);
  add_belief_graph_test_hooks(m);
  add_llm_client_test_hooks(m);
  add_agent_test_hooks(m);
}
