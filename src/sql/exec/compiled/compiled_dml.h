#pragma once
// Compiled plans of cached INSERT, UPDATE and DELETE statements: what a
// statement needs of the catalog is worked out once per catalog generation
// and kept with the statement-cache entry. Single-row INSERTs of INTEGER
// parameters run a byte-level program over a pre-encoded row, and other
// single-row INSERTs into tables with nothing to run around the row store
// their converted values without the general executor; DELETE by
// primary key or key range removes stored entries directly, and UPDATE
// rewrites the stored records it finds by key, key range or full scan. Every
// fast path declines to the general executor, before writing anything,
// whenever a statement or a parameter value does not fit it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/dml/insert_shape.h"
#include "sql/exec/dml/on_conflict.h"
#include "sql/exec/dml/row_write.h"
#include "sql/session/handlers.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// A compiled write refused inside a read-only transaction.
inline std::unexpected<SqlError> read_only_refusal() {
  return sql_fail(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
}

class SchemaCache;

// ---- row templates ----

// The planned content of one stored slot: a constant (NULL marks the slot
// NULL), always NULL, or an INTEGER known only at execution.
struct RowSlot {
  enum class Kind : std::uint8_t { Constant, NullPlaceholder, IntegerPlaceholder };
  Kind kind = Kind::IntegerPlaceholder;
  Value value;
};
// `count` INTEGER placeholders.
std::vector<RowSlot> new_row_slots(std::size_t count);
// The template of the slots: the row image with 8 zero bytes as the payload
// of each INTEGER placeholder, and (slot, payload offset) of each. An
// internal error when the list does not have `expected` entries or cannot
// be encoded.
SqlResult<RowTemplate> encode_row_template(std::span<const RowSlot> slots, std::size_t expected);

// ---- the trivial INSERT program ----

// One instruction: writes an 8-byte INTEGER payload at `offset`; at
// kNoTarget (a VIRTUAL column's value, which is not stored) it only computes
// it, so that a row whose value cannot be computed is refused.
struct RowPatch {
  enum Op : std::uint8_t { Copy = 0, Constant = 1, Sum = 2, Affine = 3 };
  static constexpr std::uint32_t kNoTarget = 0xFFFFFFFF;
  std::uint8_t op = Copy;
  std::uint8_t first = 0;   // zero-based parameter number
  std::uint8_t second = 0;  // Sum only
  std::uint32_t offset = 0;
  std::int64_t constant = 0;  // Constant: the value; Affine: the multiplier
  std::int64_t addend = 0;    // Affine
};

struct TrivialInsertProgram {
  struct FkCheck {
    std::vector<std::uint8_t> params;  // per local key column
    std::string parent;                // the referenced table's stored name
  };
  struct IndexEntry {
    std::string tree;
    std::vector<std::pair<std::uint8_t, Collation>> parts;  // (parameter, collation) in key order
  };
  enum class Upsert : std::uint8_t { None, DoNothing, DoUpdateInPlace };
  ByteBuffer image;
  std::vector<RowPatch> patches;
  std::vector<FkCheck> foreign_keys;
  std::vector<IndexEntry> indexes;
  Upsert upsert = Upsert::None;
  std::vector<InPlaceAssignment> in_place;
  std::uint8_t key_param = 0;
};

// One value of a single VALUES row: a constant already converted to its
// column's type, or a parameter (zero-based) converted when it arrives.
struct InsertValueSlot {
  bool is_parameter = false;
  Value constant;
  std::size_t parameter = 0;
  std::size_t column = 0;
};

// The program of a single-row INSERT whose row covers every column of a
// table keyed by one INTEGER column, computing the `generated` columns (the
// statement's `InsertShape::generated`); none when some part does not fit.
std::optional<TrivialInsertProgram> build_trivial_insert_program(const SchemaCache& schema, const TableSchema& table,
                                                                 std::span<const InsertValueSlot> values,
                                                                 const ResolvedConflict* conflict,
                                                                 std::span<const InsertShape::GeneratedStep> generated);

// Outcome of running a program: written (a result or an error) or declined
// with nothing written.
struct ProgramRun {
  bool declined = false;
  SqlResult<std::uint64_t> rows = 0;
};
ProgramRun run_trivial_insert_program(txn::WriteTxn& txn, const TableSchema& table,
                                      const TrivialInsertProgram& program, std::span<const Value> params,
                                      RowWriteBuffers& buffers);

// ---- schema predicates the compilers share ----

// Enabled BEFORE or AFTER triggers of either granularity listing the event.
bool table_has_dml_triggers(const SchemaCache& schema, std::string_view table, TriggerEvent::Kind event);
// Every foreign key of the table references another existing table's whole
// primary key, by name and in order, with no collation-aware key column.
bool fks_reference_primary_keys(const TableSchema& table, const SchemaCache& schema);

// The plan of a cached INSERT, or null when none can be built.
CompiledStatementPtr compile_insert_plan(SessionState& session, const Statement& stmt);

// Installs the INSERT, UPDATE and DELETE plan compilers into the session.
void register_compiled_dml_builders() noexcept;

}  // namespace quorvel::sql
