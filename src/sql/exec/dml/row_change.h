#pragma once
// Row mutation for UPDATE, DELETE, ON CONFLICT DO UPDATE and referential
// actions: the prepared batch of row changes of one table, the computation of
// NEW rows from a SET list, and the write loop that applies a batch with its
// constraints, index entries, foreign-key checks and cascades. Cascades run
// as nested batches on an explicit work stack, depth-first, without recursion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/dml_rows.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;
class CorrelatedSetContext;

// An UPDATE's SET list: (column name as written, expression).
using SetList = std::vector<std::pair<std::string, Expr>>;

// One prepared change: the row's key, OLD, and NEW (absent for DELETE).
struct PendingRowChange {
  ByteBuffer key;
  Row old_row;
  std::optional<Row> new_row;
};

// Rewrites the SET list for one target row (key, OLD values), e.g. with the
// values of subqueries that read the row.
using SetRewriter = std::function<SqlResult<SetList>(txn::WriteTxn&, std::span<const std::uint8_t>,
                                                     std::span<const Value>)>;

// How NEW rows come about, and how they are computed again when a stored row
// changed between preparation and its write.
struct NewRowSource {
  enum class Kind : std::uint8_t { NoNewRow, Assignments, Fixed, Correlated };
  Kind kind = Kind::NoNewRow;
  SetList assignments;  // Assignments
};

// The caller's instruction to `prepare_row_changes`.
struct RowSourceDesc {
  enum class Kind : std::uint8_t { Delete, Plain, Rewritten };
  Kind kind = Kind::Delete;
  SetList set;            // Plain and Rewritten
  SetRewriter rewriter;   // Rewritten
};

struct RowChangeBatch {
  std::vector<std::string> assigned_names;
  std::vector<Row> transition_old;
  std::vector<Row> transition_new;
  std::vector<RowChange> changes;
  NewRowSource source;
  const TableSchema* table = nullptr;
  std::vector<PendingRowChange> pending;
  std::size_t next_pending = 0;
  std::uint64_t counter = 0;
  bool reread = false;
  bool referenced = false;
  bool row_triggers = false;
  bool collect_changes = false;
  bool statement_triggers = false;
  bool top_level = false;
};

struct MutationOutcome {
  std::vector<RowChange> changes;
  std::uint64_t count = 0;
};

// NEW = OLD with the SET list applied (every expression reads OLD), then the
// generated columns recomputed over NEW in column order. NOT NULL and CHECK
// are not tested here.
// `excluded` is the proposed row of ON CONFLICT DO UPDATE (EXCLUDED.x), if any.
SqlResult<Row> compute_updated_row(const TableSchema& table, const SetList& set, std::span<const Value> old_row,
                                   const core::CancelToken* cancel, std::span<const Value> excluded = {});

// Computes every NEW row before anything is written and decides the batch's
// flags; fires the BEFORE STATEMENT triggers with the transition rows.
SqlResult<std::unique_ptr<RowChangeBatch>> prepare_row_changes(txn::WriteTxn& txn, SchemaCache& schema,
                                                               const TableSchema& table, RowSourceDesc source,
                                                               bool collect_changes, std::vector<KeyedRow> rows,
                                                               bool top_level);

// Applies the batch and every cascade it sets off. NO ACTION keys whose
// referenced key changed are appended to `deferred` for `enforce_foreign_keys`.
// Writes made before an error stay in the transaction: the caller undoes the
// statement. `correlated` computes again the SET list of a row of the
// top-level batch that changed after preparation when that list holds
// subqueries; without it such a row fails the statement.
SqlResult<MutationOutcome> apply_row_mutation(txn::WriteTxn& txn, SchemaCache& schema,
                                              std::unique_ptr<RowChangeBatch> batch,
                                              std::vector<DeferredFkCheck>& deferred,
                                              CorrelatedSetContext* correlated = nullptr);

// The CHECK constraints of a row (`ctx.row`, column order): each column's
// CHECK in column order, preceded by its NOT NULL test when `not_null` is
// set, then the table CHECKs. A CHECK fails only on FALSE or INTEGER 0.
SqlStatus check_row_constraints(const TableSchema& table, const EvalContext& ctx, bool not_null);
// NOT NULL and the CHECKs of a complete row (column order), as every write of
// a new or changed row tests them.
SqlStatus validate_new_row(const TableSchema& table, std::span<const Value> row, const core::CancelToken* cancel);
// The CHECK of one column over `ctx.row`; none passes. CheckViolation names
// the constraint, or the column when the CHECK has no name.
SqlStatus check_column_check(const ColumnSpec& col, const EvalContext& ctx);

// The key of a row: its primary-key values, plainly key-encoded in key order.
void encode_row_key(const TableSchema& table, std::span<const Value> row, ByteBuffer& out);

}  // namespace quorvel::sql
