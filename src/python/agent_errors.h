#pragma once
// Agent run errors at the Python boundary.

namespace quorvel::ai {
class AgentRunError;
}  // namespace quorvel::ai

namespace quorvel::python {

// Agent run errors: graph errors as ai_error_to_pyerr, LLM errors LlmError,
// budget and agent errors AgentError. A failed trace write is an AgentError
// "failed to persist LLM traces ({} confirmed; {} retained)" carrying the
// `recovery` record and the `storage_error` exception. Sets the Python error
// (taking the interpreter lock when the thread lacks it).
void agent_run_error_to_pyerr(const ai::AgentRunError& e);

}  // namespace quorvel::python
