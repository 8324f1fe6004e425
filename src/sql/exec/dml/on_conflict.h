#pragma once
// INSERT ... ON CONFLICT: the clause resolved against its table, and the
// storage of one proposed row that detects conflicts on the primary key and
// on every unique index, skips the row (DO NOTHING) or updates the existing
// row (DO UPDATE) through row mutation. Counter assignments (col = col + k)
// on tables without indexes, foreign keys and generated columns rewrite the
// stored bytes in place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/dml/row_change.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;

// col = col + operand (or - operand) on a stored INTEGER column.
struct InPlaceAssignment {
  bool subtract = false;
  std::int64_t operand = 0;
  std::size_t column = 0;  // in the table's column list
  std::size_t slot = 0;    // physical slot in the stored row
};

struct ResolvedConflict {
  enum class Action : std::uint8_t { DoNothing, DoUpdate };
  enum class Target : std::uint8_t { PrimaryKey, UniqueIndex, Any };
  Action action = Action::DoNothing;
  Target target = Target::Any;
  std::size_t index = 0;  // UniqueIndex: position in the table's index list
  SetList assignments;    // DoUpdate: (the column's own name, expression), in clause order
  std::optional<Expr> where;
  std::optional<std::vector<InPlaceAssignment>> in_place;
};

SqlResult<ResolvedConflict> resolve_on_conflict(const OnConflictClause& clause, const TableSchema& table);
std::optional<std::vector<InPlaceAssignment>> compile_in_place_assignments(const TableSchema& table,
                                                                            const SetList& assignments);

// The per-statement state of the DO UPDATE side: the rows it changed are
// collected for the statement-level UPDATE triggers.
struct DoUpdateState {
  std::vector<std::string> assigned_names;
  std::vector<DeferredFkCheck> deferred;
  std::vector<Row> old_rows;
  std::vector<Row> new_rows;
  const TableSchema* table = nullptr;
  bool referenced = false;
  bool update_triggers = false;            // enabled BEFORE or AFTER UPDATE triggers
  bool statement_update_triggers = false;  // enabled FOR EACH STATEMENT UPDATE triggers
};
// Fires the BEFORE STATEMENT UPDATE triggers.
SqlResult<DoUpdateState> prepare_do_update_state(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table,
                                                 const ResolvedConflict& conflict);
// The AFTER STATEMENT UPDATE triggers over the collected rows; INSERT calls
// it after its last row.
SqlStatus fire_do_update_after_statement_triggers(txn::WriteTxn& txn, SchemaCache& schema,
                                                  const DoUpdateState& state);

struct ConflictOutcome {
  enum class Kind : std::uint8_t { Inserted, Skipped, Updated };
  Kind kind = Kind::Inserted;
  std::optional<RowChange> rows;  // Updated with RETURNING: OLD and NEW
};

// Stores one proposed row (`key` and `row_bytes` already encoded, `row` in
// column order, `pk_values` in key order) under the resolved clause. A
// conflict that is not the target's is DuplicateKey or UniqueViolation, with
// nothing of the row left behind.
SqlResult<ConflictOutcome> insert_with_on_conflict(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState* state,
                                                   const TableSchema& table, std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> row_bytes,
                                                   std::span<const Value> row, std::span<const Value> pk_values,
                                                   const ResolvedConflict& conflict, bool returning);

// Applies the compiled counters to a stored row; none when the row's shape
// calls for the general path (an older, shorter row, a non-INTEGER or
// non-compact column). NULL stays NULL; a NOT NULL column holding NULL fails.
SqlResult<std::optional<ByteBuffer>> apply_in_place_assignments(const TableSchema& table,
                                                                std::span<const std::uint8_t> stored,
                                                                std::span<const InPlaceAssignment> assignments);

}  // namespace quorvel::sql
