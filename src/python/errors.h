#pragma once
// The nine exception classes of the module and the classification of engine
// errors into them. A classifier turns an engine error into a pending Python
// exception: the class and the message, made into an object only when it is
// raised (with the interpreter lock held).
#include <Python.h>

#include <cstdint>
#include <string>

#include "ann/config.h"
#include "core/db_error.h"
#include "mem/core/error.h"
#include "vector/ann_index.h"
#include "sql/values/sql_error.h"

namespace quorvel::ai {
class BeliefGraphError;
class ToolError;
}

namespace quorvel::python {

enum class ExceptionKind : std::uint8_t {
  Encryption = 0,
  Integrity = 1,
  Operational = 2,
  Programming = 3,
  Data = 4,
  NotSupported = 5,
  Llm = 6,
  Agent = 7,
};

// Class accessors; each class is created on first use and kept for the process.
PyObject* quorvel_error_type();
PyObject* exception_type(ExceptionKind kind);
PyObject* agent_error_type();

struct PendingError {
  ExceptionKind kind;
  std::string message;

  // Sets the Python error indicator (interpreter lock held).
  void restore() const;
};

PendingError exception_for_kind(ExceptionKind kind, std::string message);

ExceptionKind db_error_kind(const core::DbError& e) noexcept;
ExceptionKind sql_error_kind(const sql::SqlError& e) noexcept;

PendingError core_error_to_pyerr(core::DbError e);
PendingError sql_error_to_pyerr(sql::SqlError e);
PendingError ann_error_to_pyerr(const vector::AnnError& e);
// Errors of the JSON reader and writer: their description with its position.
PendingError json_error_to_pyerr(sql::SqlError e);

// The class of a memory-engine error: wrapped SQL and storage errors keep the
// class they get everywhere else.
ExceptionKind mem_error_kind(const mem::MemError& e) noexcept;
PendingError memory_error_to_pyerr(mem::MemError e);
// Embedder and reranker failures: "embedding operation interrupted" or
// "embedding backend error: {}", both OperationalError.
PendingError embedder_error_to_pyerr(const mem::EmbedError& e);

// Belief-graph errors: a wrapped memory error by mem_error_kind, GraphTooLarge
// OperationalError, SelfModelChainCorrupt IntegrityError, every other variant
// ProgrammingError; the message is the error's text.
PendingError ai_error_to_pyerr(const ai::BeliefGraphError& e);
// A failed tool is an OperationalError, an unknown tool or bad arguments a
// ProgrammingError; the message is the tool error's text.
PendingError tool_error_to_pyerr(const ai::ToolError& e);

// Raised from nanobind-bound code: sets the error and unwinds to the binding.
[[noreturn]] void raise(const PendingError& e);

}  // namespace quorvel::python
