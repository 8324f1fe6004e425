#pragma once
// Registration entry points of the module's parts, called by the module's
// execution step in namespace order.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace quorvel::python {

// cli_main, mcp_main and connect.
bool add_entry_functions(PyObject* module);
bool add_vector_functions(PyObject* module);

// Class objects, created on first call. Each binds into `scope` and fixes the
// class's Python-visible identity.
nanobind::object cancel_token_type(nanobind::handle scope);
nanobind::object database_type(nanobind::handle scope);
nanobind::object query_result_type(nanobind::handle scope);
nanobind::object database_options_type(nanobind::handle scope);
nanobind::object vector_index_type(nanobind::handle scope);
nanobind::object filter_type(nanobind::handle scope);
// The memory API.
nanobind::object memory_type(nanobind::handle scope);
nanobind::object recall_options_type(nanobind::handle scope);
nanobind::object mock_embedder_type(nanobind::handle scope);
nanobind::object atom_hit_type(nanobind::handle scope);
nanobind::object remember_outcome_type(nanobind::handle scope);
nanobind::object memory_region_info_type(nanobind::handle scope);
nanobind::object region_identity_type(nanobind::handle scope);
nanobind::object mock_reranker_type(nanobind::handle scope);
nanobind::object eviction_policy_type(nanobind::handle scope);
nanobind::object erasure_receipt_type(nanobind::handle scope);
nanobind::object slot_erasure_type(nanobind::handle scope);
nanobind::object atom_attestation_type(nanobind::handle scope);
nanobind::object memory_maintenance_type(nanobind::handle scope);
nanobind::object memory_region_inventory_type(nanobind::handle scope);
nanobind::object reembed_report_type(nanobind::handle scope);

// The agent API.
nanobind::object tool_registry_type(nanobind::handle scope);

// Underscore-named test entry points (not in __all__).
void add_test_hooks(nanobind::module_ m);
void add_agent_tool_test_hooks(nanobind::module_ m);

}  // namespace quorvel::python
