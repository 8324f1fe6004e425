#pragma once
// The completion dictionaries of the agent API in both directions, and the
// dictionary form of an LLM call error. All run with the interpreter lock held.
//
// Python to engine is strict: every dictionary must be a dict ("{} must be a
// dict"), a member set to None counts as absent, members the format does not
// name are ignored, and the first error ends the conversion.
#include <nanobind/nanobind.h>

#include <string_view>

#include "llm/client.h"
#include "llm/completion.h"

namespace quorvel::python {

llm::CompletionRequest completion_request_from_py(nanobind::handle obj);
llm::ChatMessage chat_message_from_py(nanobind::handle obj);

// What a Python client's complete() returned: a str is the content alone; a
// dict is read strictly except "usage", which is read leniently (malformed
// reads as none).
llm::CompletionResponse completion_result_from_py(nanobind::handle obj);

nanobind::dict completion_response_to_py(const llm::CompletionResponse& response);
nanobind::dict completion_request_to_py(const llm::CompletionRequest& request, std::string_view model_id);
nanobind::dict chat_message_to_py(const llm::ChatMessage& message);

// "kind", "message", "pre_dispatch", "retryable", led by "status" and
// "retry_after" for an HTTP failure.
nanobind::dict llm_client_error_to_dict(const llm::LlmClientError& error);

// Underscore-named entry points that reach these conversions from tests.
void add_llm_dict_test_hooks(nanobind::module_ m);

}  // namespace quorvel::python
