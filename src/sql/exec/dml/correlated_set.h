#pragma once
// UPDATE SET lists whose expressions hold subqueries. The NEW rows are first
// computed with the subqueries answered before any write; when a cascade or
// a trigger later changes a target row before its turn, the row's NEW values
// must be computed again from its current values, and the SET subqueries must
// then still see the tables as they were before the statement wrote anything.
// For that the context keeps a read view of the write transaction taken just
// before the first write, and answers the subqueries from it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/dml/row_change.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

struct StatementContext;
class SchemaCache;
class CorrelatedApply;

class CorrelatedSetContext {
 public:
  CorrelatedSetContext(StatementContext& ctx, const TableSchema& table, std::string target_name);
  ~CorrelatedSetContext();
  CorrelatedSetContext(const CorrelatedSetContext&) = delete;
  CorrelatedSetContext& operator=(const CorrelatedSetContext&) = delete;

  // True when a SET subquery reads a column of the target row.
  bool reads_target_row() const noexcept { return reads_target_row_; }
  bool has_read_view() const noexcept { return read_view_ != nullptr; }

  // The SET list for one row: every expression holding a subquery evaluated
  // over the row (its subqueries answered from the read view) and turned into
  // its value; the others copied. Needs the read view.
  SqlResult<SetList> evaluate_update_assignments(std::span<const Value> row);

 private:
  friend SqlResult<std::unique_ptr<CorrelatedSetContext>> prepare_correlated_set(StatementContext& ctx,
                                                                                  const TableSchema& table,
                                                                                  std::string_view target_name,
                                                                                  const SetList& set);
  friend SqlResult<bool> prepare_pre_update_view(CorrelatedSetContext& c, txn::WriteTxn& txn,
                                                 const SchemaCache& schema, const TableSchema& table);

  // Binds the subqueries against the target row, in the read view's context,
  // the first time a row needs them.
  SqlStatus bind();

  StatementContext& ctx_;
  const TableSchema& table_;
  std::string target_name_;
  std::vector<std::string> assigned_names_;
  std::vector<std::uint8_t> has_subquery_;
  std::vector<Expr> exprs_;
  bool reads_target_row_ = false;
  bool bound_ = false;
  std::unique_ptr<txn::ReadTxn> read_view_;
  std::unique_ptr<StatementContext> view_ctx_;
  std::unique_ptr<CorrelatedApply> apply_;
};

// None when no SET expression holds a subquery.
SqlResult<std::unique_ptr<CorrelatedSetContext>> prepare_correlated_set(StatementContext& ctx,
                                                                        const TableSchema& table,
                                                                        std::string_view target_name,
                                                                        const SetList& set);

// Stores a read view of the write transaction's current state in the context
// when rows of the table can change under the statement (an enabled BEFORE or
// AFTER UPDATE trigger, a foreign key referencing the table, or one of its
// own) and no SET subquery reads the target row. Answers whether it did.
SqlResult<bool> prepare_pre_update_view(CorrelatedSetContext& c, txn::WriteTxn& txn, const SchemaCache& schema,
                                        const TableSchema& table);

// A read snapshot that sees the write transaction as it is now: its tables,
// its pages (shared; the writer copies a shared page before changing it), its
// cancellation flag and read budget. Later writes are not seen.
SqlResult<std::unique_ptr<txn::ReadTxn>> begin_read_of_write_state(txn::WriteTxn& txn);

}  // namespace quorvel::sql
