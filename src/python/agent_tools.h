#pragma once
// The agent's tools and verifier from Python: `ToolRegistry`, the adapter
// that makes a registered Python object an agent tool, and the adapter that
// makes a Python verifier the agent's `Verifier`. The adapters are called by
// the agent runtime with the interpreter lock released; each operation takes
// the lock for its own duration and never lets a Python exception escape.
#include <nanobind/nanobind.h>

#include "ai/tool.h"
#include "ai/verifier.h"

namespace quorvel::python {

// The native value of a `ToolRegistry`, with its access marker: > 0 while
// read, -1 while held for modification (registration may run Python code
// of the registered object, which must not reach the same registry).
struct PyToolRegistry {
  ai::AgentToolRegistry registry;
  int access = 0;

  PyToolRegistry() = default;
  PyToolRegistry(PyToolRegistry&&) noexcept = default;
  PyToolRegistry& operator=(PyToolRegistry&&) noexcept = default;
  // The memory tools may hold the last reference to an engine, whose close
  // takes engine locks: the tools go without the interpreter lock.
  ~PyToolRegistry();
};

// Every tool out of a `ToolRegistry` (what an agent takes at construction),
// leaving it empty and usable. TypeError when `obj` is no ToolRegistry.
ai::AgentToolRegistry take_tool_registry(nanobind::handle obj);

// The verifier adapter over a Python object, with the identity read once
// from its `checker_id` and `checker_version`: none when reading either fails
// or gives None; TypeError when both are present and one is not a str.
ai::VerifierPtr py_to_verifier(nanobind::handle obj);

}  // namespace quorvel::python
