#pragma once
// LLM clients from Python: the `LLMClient` class over the system's own
// clients, and the adapter that lets any Python object with `model_id` and
// `complete` serve as an agent's model.
#include <nanobind/nanobind.h>

#include "llm/client.h"

namespace quorvel::python {

nanobind::object llm_client_type(nanobind::handle scope);

// The client an agent holds for its `llm` argument: the inner client of an
// LLMClient, else the Python adapter over the object and its `model_id`
// (read once: the lookup's AttributeError, or TypeError for a non-str).
llm::LlmClientPtr llm_client_param(nanobind::handle obj);

// Underscore-named test entry point: an LLMClient over the Python adapter.
void add_llm_client_test_hooks(nanobind::module_ m);

}  // namespace quorvel::python
