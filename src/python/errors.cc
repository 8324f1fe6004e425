/*
 * Turns the engine's error types into Python exceptions in two steps. A translator first reduces
 * an error to a PendingError, an exception kind with a message, and raise() then sets it as the
 * current Python error and throws it through nanobind. Errors that wrap another take the kind of
 * the innermost one they carry, so a storage failure gets the same class whether it comes directly
 * or inside a SQL or memory error. Exception classes are created on first use and kept in shared
 * slots, which is why raising needs the interpreter lock.
 */
#include "python/errors.h"

#include <nanobind/nanobind.h>

#include <array>
#include <new>
#include <string_view>
#include <mutex>

#include "ai/errors.h"
#include "ai/tool.h"
#include "python/py_util.h"
#include "sql/values/utf8.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// The name must be of the form "module.Class": PyErr_NewExceptionWithDoc requires the dot and
// takes the part before it as the class's module.
struct ClassSpec {
  const char* name;
  const char* doc;
};

constexpr ClassSpec kBase = {"rerevuziz.QuorvelError", "Base class for every error raised by Quorvel."};
// The order must follow the values of ExceptionKind, because exception_type uses the kind as an
// index both here and in g_kinds. A new kind needs an entry here and a larger size in both arrays.
constexpr std::array<ClassSpec, 8> kKinds = {{
    {"rerevuziz.EncryptionError", "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."},
    {"rerevuziz.IntegrityError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."},
    {"rerevuziz.OperationalError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."},
    {"rerevuziz.ProgrammingError", "API misuse: missing object, malformed query, or out-of-order transaction call."},
    {"rerevuziz.DataError", "Invalid value, type mismatch, overflow, or out-of-range data."},
    {"rerevuziz.NotSupportedError", "Unsupported feature, format version, cipher, or KDF."},
    {"rerevuziz.LlmError", "LLM client backend, HTTP, or transport failure."},
    {"rerevuziz.AgentError", "Agent loop, proposal, or verification failure."},
}};

// Class objects live for the whole process; they are created with the
// interpreter lock held, which serialises first use.
PyObject* g_base = nullptr;
// A null slot means the class has not been created yet.
std::array<PyObject*, 8> g_kinds{};

PyObject* create_class(const ClassSpec& spec, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(spec.name, spec.doc, base, nullptr);
  if (cls == nullptr) {
    // The original exception is dropped in favour of a RuntimeError that names the class which
    // could not be made.
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, (std::string("Failed to initialize new exception type. ") + spec.name).c_str());
    throw nb::python_error();
  }
  return cls;
}

using K = ExceptionKind;
using DK = core::DbError::Kind;

// Indexed by the storage variant's position.
constexpr std::array<ExceptionKind, core::DbError::kVariantCount> kStorageKinds = {
    K::Integrity,    K::Encryption,  K::Operational, K::Encryption,  K::Operational,  K::Operational,
    K::Operational,  K::Integrity,   K::Integrity,   K::Integrity,   K::Integrity,    K::Integrity,
    K::Data,         K::Data,        K::Data,        K::Integrity,   K::NotSupported, K::Encryption,
    K::Encryption,   K::Encryption,  K::Programming, K::Programming, K::Operational,  K::Operational,
    K::NotSupported, K::NotSupported, K::Operational, K::Programming, K::Programming, K::Programming,
    K::Encryption,   K::Operational, K::Operational, K::Operational, K::Operational,  K::Operational,
    K::Integrity,    K::Integrity,   K::Integrity,   K::Programming, K::Programming,  K::Operational,
    K::Operational,  K::Operational, K::Operational, K::Operational,
};
// The table above has 46 entries, for positions 0 to 45, and AtomInUse belongs to the last. Adding
// a kind before it moves it off 45 and stops the build until the table is brought in line.
// Reordering earlier kinds does not trip this check, so their entries have to be moved by hand.
static_assert(static_cast<int>(DK::AtomInUse) == 45);

}  // namespace

// Returns a borrowed pointer; the reference stays in g_base. If creation throws, g_base is still
// null and the next call tries again.
PyObject* quorvel_error_type() {
  if (g_base == nullptr) g_base = create_class(kBase, PyExc_Exception);
  return g_base;
}

// The base class is created on demand along the way, so every kind derives from QuorvelError
// whichever is asked for first. The result is borrowed from its slot.
PyObject* exception_type(ExceptionKind kind) {
  auto& slot = g_kinds[static_cast<std::size_t>(kind)];
  if (slot == nullptr) slot = create_class(kKinds[static_cast<std::size_t>(kind)], quorvel_error_type());
  return slot;
}

PyObject* agent_error_type() { return exception_type(ExceptionKind::Agent); }

// Messages may quote bytes of the caller's input; Python needs valid UTF-8.
void PendingError::restore() const {
  PyObject* type = exception_type(kind);
  PyErr_SetString(type, sql::escape_invalid_utf8(message).c_str());
}

PendingError exception_for_kind(ExceptionKind kind, std::string message) { return {kind, std::move(message)}; }

// The variant position is used as an index without a range check, so the mapping is only as right
// as the order of kStorageKinds.
ExceptionKind db_error_kind(const core::DbError& e) noexcept {
  return kStorageKinds[static_cast<std::size_t>(e.variant_index())];
}

ExceptionKind sql_error_kind(const sql::SqlError& e) noexcept {
  using SK = sql::SqlError::Kind;
  switch (e.kind()) {
    case SK::DuplicateKey:
    case SK::NotNullViolation:
    case SK::UniqueViolation:
    case SK::CheckViolation:
    case SK::ForeignKeyViolation:
      return K::Integrity;
    case SK::TypeMismatch:
    case SK::RowTooLarge:
    case SK::KeyTooLarge:
    case SK::InvalidValue:
    case SK::DivisionByZero:
    case SK::IntegerOverflow:
    case SK::InvalidDateLiteral:
    case SK::InvalidTimeLiteral:
    case SK::InvalidTimestampLiteral:
    case SK::InvalidIntervalLiteral:
    case SK::InvalidExtractField:
    case SK::InvalidDateTruncUnit:
    case SK::InvalidTimezone:
      return K::Data;
    case SK::Unsupported:
    case SK::TimeZoneUnsupported:
      return K::NotSupported;
    case SK::RecursiveCteMaxIterations:
      return K::Operational;
    case SK::Storage:
      // The wrapped storage error decides the class, so one listed as Encryption in the table
      // stays an EncryptionError when it surfaces through SQL.
      return e.storage_error() != nullptr ? db_error_kind(*e.storage_error()) : K::Operational;
    // Kinds not named above count as misuse of the API. A newly added kind lands here without a
    // compiler warning, so it needs a case of its own if another class fits better.
    default:
      return K::Programming;
  }
}

namespace {

// What a storage error's text leaves out for a Python caller: the connect
// argument that avoids it. Empty for every other error.
std::string_view python_way_out(const core::DbError* e) {
  // A null pointer is accepted, so callers can pass the result of an accessor without testing it.
  if (e != nullptr && e->is(core::DbError::Kind::RegionKeysDisabled))
    return "; pass region_keys=True to connect, on every connect to the file (an in-memory database cannot have "
           "region keys, so it holds plaintext regions only)";
  return {};
}

// Covers a list as the sole type and on either side of an operator: "ARRAY", "VECTOR(3) vs ARRAY"
// and "ARRAY vs VECTOR(3)".
bool names_python_list(const std::string& got) {
  return got == "ARRAY" || got.ends_with(" vs ARRAY") || got.starts_with("ARRAY vs ");
}

}  // namespace

PendingError core_error_to_pyerr(core::DbError e) { return {db_error_kind(e), e.text().append(python_way_out(&e))}; }

PendingError sql_error_to_pyerr(sql::SqlError e) {
  // A Python list arrives as an ARRAY: a vector column or a vector operand
  // ("VECTOR(3) vs ARRAY") wants a NumPy array, a JSON or JSONB one JSON.
  using SK = sql::SqlError::Kind;
  const std::string& got = e.second_text();
  // A prefix test is used because the type name may carry its dimension, as in VECTOR(3). These
  // specific hints must come before the general return at the end, which would otherwise answer
  // first.
  if (e.is(SK::TypeMismatch) && e.text_field().starts_with("VECTOR") && names_python_list(got))
    return {sql_error_kind(e), e.text() + " (a VECTOR parameter is a one-dimensional float32 NumPy array; a Python "
                                          "list is an ARRAY)"};
  if (e.is(SK::TypeMismatch) && (e.text_field() == "JSON" || e.text_field() == "JSONB") && names_python_list(got))
    return {sql_error_kind(e), e.text() + " (a Python list is an ARRAY: pass json.dumps(value), or convert it in "
                                          "SQL with to_jsonb($1))"};
  // Database.execute and query take one statement; the script method runs several.
  if (e.is(SK::Unsupported) && e.text_field() == "multiple statements")
    return {sql_error_kind(e), e.text() + " (execute and query run one statement; run several with "
                                          "execute_script)"};
  return {sql_error_kind(e), e.text().append(python_way_out(e.storage_error()))};
}

PendingError ann_error_to_pyerr(const vector::AnnError& e) { return {K::Data, e.text()}; }

PendingError json_error_to_pyerr(sql::SqlError e) {
  // The JSON module reports its failures as invalid values whose text is the
  // reader's description, already ending in " at line L column C" when the
  // failure has a position.
  if (e.is(sql::SqlError::Kind::InvalidValue)) return {K::Data, e.text_field()};
  return {K::Data, e.text()};
}

// There is no default case, so compilers that check enum switches can point out a new kind left
// unmapped. The return after the switch covers a value outside the listed ones.
ExceptionKind mem_error_kind(const mem::MemError& e) noexcept {
  using MK = mem::MemError::Kind;
  switch (e.kind()) {
    case MK::Sql:
      // The kind of the wrapped SQL error is used, which may in turn come from a storage error: a
      // duplicate key inside a memory call is still an IntegrityError.
      return e.sql_error() != nullptr ? sql_error_kind(*e.sql_error()) : K::Programming;
    case MK::Database:
      return e.db_error() != nullptr ? db_error_kind(*e.db_error()) : K::Operational;
    case MK::Embedding:
    case MK::Io:
      return K::Operational;
    case MK::RegionForgotten:
      return K::Encryption;
    case MK::RegionNotFound:
    case MK::RegionNotAttached:
      return K::Programming;
    case MK::LinkCycle:
      return K::Integrity;
    case MK::AtomNotLive:
    case MK::AtomNotMutable:
    case MK::IdempotencyConflict:
    case MK::DimensionMismatch:
    case MK::MetricMismatch:
    case MK::ModelMismatch:
    case MK::ReadLimitExceeded:
    case MK::WorkLimitExceeded:
    case MK::Invalid:
      return K::Data;
  }
  return K::Data;
}

PendingError memory_error_to_pyerr(mem::MemError e) {
  const core::DbError* storage = e.db_error();
  // A storage error can sit directly in the memory error or one level down inside its SQL error.
  // Both places are searched so that the region_keys hint appears either way.
  if (storage == nullptr && e.sql_error() != nullptr) storage = e.sql_error()->storage_error();
  return {mem_error_kind(e), e.text().append(python_way_out(storage))};
}

PendingError ai_error_to_pyerr(const ai::BeliefGraphError& e) {
  using GK = ai::BeliefGraphError::Kind;
  switch (e.kind()) {
    case GK::Mem:
      // A wrapped memory error keeps its own class; DataError is used only when none is attached.
      return {e.mem_error() != nullptr ? mem_error_kind(*e.mem_error()) : K::Data, e.text()};
    case GK::GraphTooLarge:
      return {K::Operational, e.text()};
    case GK::SelfModelChainCorrupt:
      return {K::Integrity, e.text()};
    default:
      return {K::Programming, e.text()};
  }
}

// Backend failures and interruptions alike become OperationalError. An exception kept from a
// callback still takes precedence, because raise() looks for it first.
PendingError embedder_error_to_pyerr(const mem::EmbedError& e) { return {K::Operational, e.text()}; }

// Only a tool that ran and failed is a runtime failure; the other kinds are reported as misuse.
PendingError tool_error_to_pyerr(const ai::ToolError& e) {
  return {e.kind() == ai::ToolError::Kind::Failed ? K::Operational : K::Programming, e.text()};
}

void raise(const PendingError& e) {
  // A failure that a callback's KeyboardInterrupt (or the like) caused is
  // raised as that exception.
  raise_kept_exception();
  // Reached only when no kept exception was raised above. The Python error must be set before the
  // throw, because nb::python_error captures the current error when it is constructed.
  e.restore();
  throw nb::python_error();
}


}  // namespace quorvel::python
