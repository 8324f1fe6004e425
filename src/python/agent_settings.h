#pragma once
// The settings an agent is built from (AgentConfig, AgentBudget, LlmProposer,
// PromptLibrary, DiscoveryGoal), the proposal operator adapter with its
// Completer, and the Agent class with its two report classes.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "ai/agent.h"
#include "ai/discovery.h"
#include "ai/prompts.h"
#include "sql/json/json_value.h"

namespace quorvel::python {

struct PyAgentConfig {
  ai::AgentConfig config;
  // Held apart from the engine record, which shares its library read-only.
  ai::PromptLibrary prompts;
};

struct PyAgentBudget {
  ai::AgentBudget budget;
};

struct PyLlmProposer {
  float temperature = 0.9f;
  std::optional<std::uint32_t> max_tokens;
  std::optional<sql::JsonValue> artifact_schema;
  bool plain_json = false;
};

struct PyPromptLibrary {
  ai::PromptLibrary library;
};

struct PyDiscoveryGoal {
  ai::DiscoveryGoal goal;
};

// Class objects, in registration order.
nanobind::object agent_type(nanobind::handle scope);
nanobind::object agent_config_type(nanobind::handle scope);
nanobind::object agent_budget_type(nanobind::handle scope);
nanobind::object llm_proposer_type(nanobind::handle scope);
nanobind::object completer_type(nanobind::handle scope);
nanobind::object prompt_library_type(nanobind::handle scope);
nanobind::object discovery_goal_type(nanobind::handle scope);
nanobind::object agent_report_type(nanobind::handle scope);
nanobind::object discovery_report_type(nanobind::handle scope);

// The proposal operator over a Python object with `propose(ctx, llm)`.
ai::ProposalOperatorPtr py_to_proposal_operator(nanobind::handle obj);

// Underscore-named test entry points: drive the Python proposal operator.
void add_agent_test_hooks(nanobind::module_ m);

}  // namespace quorvel::python
