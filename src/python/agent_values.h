#pragma once
// The agent API's record classes: Goal, Task, Hypothesis, Evidence,
// Reflection, SelfModel, CoInstantiationCheck, ChainReport, VerifiedExport and
// TraceEvictionPolicy. Each wraps one engine record; its properties return
// new Python objects on every read.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <variant>

#include "ai/audit_record.h"
#include "ai/belief_graph.h"
#include "ai/graph_records.h"
#include "mem/core/engine.h"

namespace quorvel::python {

// A verified artifact as exported: the full atom kind is kept, the short kind
// derived from it when read.
struct VerifiedExport {
  std::int64_t atom = 0;
  std::string atom_kind;
  std::string artifact;
  double score = 0.0;
  std::string checker_id;
  std::string checker_version;
  std::int64_t checked_at_micros = 0;
};

// How BeliefGraph.evict_traces picks the traces it removes.
struct TraceKeepLastN {
  std::uint64_t n = 0;
};
struct TraceByAge {
  std::int64_t older_than_micros = 0;
};
struct TraceByTotalCost {
  double max_cost_usd = 0.0;
};
using TraceEvictionRule = std::variant<TraceKeepLastN, TraceByAge, TraceByTotalCost>;
struct TraceEvictionPolicy {
  TraceEvictionRule rule;
};

// Class objects, in registration order.
nanobind::object belief_graph_type(nanobind::handle scope);
nanobind::object goal_type(nanobind::handle scope);
nanobind::object task_type(nanobind::handle scope);
nanobind::object hypothesis_type(nanobind::handle scope);
nanobind::object evidence_type(nanobind::handle scope);
nanobind::object reflection_type(nanobind::handle scope);
nanobind::object self_model_type(nanobind::handle scope);
nanobind::object co_instantiation_check_type(nanobind::handle scope);
nanobind::object chain_report_type(nanobind::handle scope);
nanobind::object verified_export_type(nanobind::handle scope);
nanobind::object trace_eviction_policy_type(nanobind::handle scope);

// An instance of the named class (or a subclass), its record borrowed from
// the object; TypeError naming the argument otherwise.
const ai::Goal& goal_param(nanobind::handle obj, const char* name);
const ai::Task& task_param(nanobind::handle obj, const char* name);
const ai::Hypothesis& hypothesis_param(nanobind::handle obj, const char* name);
const ai::Evidence& evidence_param(nanobind::handle obj, const char* name);
const ai::Reflection& reflection_param(nanobind::handle obj, const char* name);
const ai::SelfModel& self_model_param(nanobind::handle obj, const char* name);
const ai::CoInstantiationCheck& check_param(nanobind::handle obj, const char* name);
const TraceEvictionPolicy& trace_policy_param(nanobind::handle obj, const char* name);

// Underscore-named test entry points: every belief-graph error variant raised
// through its classification.
void add_belief_graph_test_hooks(nanobind::module_ m);

// A new BeliefGraph object over the region (the region's shared state, fresh
// object); the graph of a BeliefGraph object, or null for any other object.
nanobind::object make_belief_graph(mem::MemoryEnginePtr engine, std::string region);
const ai::BeliefGraph* belief_graph_of(nanobind::handle obj);

// {"prompt", "acceptance_criteria", "constraints", "target"}, in that order:
// how goals reach Python verifiers and proposal operators.
nanobind::dict goal_to_py_dict(const ai::Goal& goal);

}  // namespace quorvel::python
