/*
 * Gathers all rows an UPDATE or DELETE will change, with their keys, before handing them back. One
 * route scans the table along a planned path and leaves filter_target_rows to finish the WHERE
 * clause if the scan did not. The other runs a SELECT for primary keys and expression values, then
 * reads each row by key through the same write transaction.
 */
#include "sql/exec/dml/dml_target.h"

#include "sql/eval/eval.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

SqlResult<TargetRows> collect_dml_target_rows(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              std::span<const Value> params) {
  AccessPath path = plan_access_path(table, where, false, params);
  // An inverted-index path is replaced by a full scan, which reaches every row; the WHERE clause
  // still does the narrowing, in the scan or in filter_target_rows.
  if (path.is<AccessPath::InvertedScan>()) path = AccessPath{AccessPath::FullScan{}};
  auto scanned = scan_table_in_write_txn(txn, table, where, std::nullopt, std::move(path), nullptr, params,
                                         txn.cancel.get());
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  TargetRows out;
  // A missing WHERE counts as applied, so true means that no further filtering is needed.
  out.where_applied = scanned->where_applied || where == nullptr;
  out.rows.reserve(scanned->rows.size());
  for (std::size_t i = 0; i < scanned->rows.size(); ++i) {
    auto r = scanned->rows.row(i);
    KeyedRow k;
    // The values are moved out of the scan result and must be in place before the key is encoded
    // from them.
    k.values.assign(std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    // Stored keys are the plain key encoding of the primary-key values.
    encode_row_key(table, k.values, k.key);
    out.rows.push_back(std::move(k));
  }
  return out;
}

SqlStatus filter_target_rows(std::vector<KeyedRow>& rows, const Expr* where, const TableSchema& table,
                             const core::CancelToken* cancel) {
  if (where == nullptr) return {};
  EvalContext ctx;
  ctx.columns = &table.column_map();
  ctx.cancel = cancel;
  const CompiledExpr program = CompiledExpr::compile(*where, table.column_map());
  // Compacts in place and keeps the order: if B of A, B, C is rejected, C moves to slot 1 and the
  // resize to 2 drops the last slot.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ctx.row = rows[i].values;
    auto v = program.eval(ctx);
    if (!v) {
      // Earlier compaction may have left moved-from rows in the list, so on an error it is
      // emptied, not returned half filtered.
      rows.clear();
      return std::unexpected(std::move(v.error()));
    }
    if (!value_is_true(*v)) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

}  // namespace quorvel::sql

#include "sql/exec/select/select.h"
#include "sql/session/row_decode.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

SqlResult<QueriedTargets> collect_targets_by_query(StatementContext& ctx, const TableSchema& table,
                                                   std::string_view name, const Expr* where,
                                                   std::span<const Expr* const> exprs) {
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: a write runs without a write transaction");
  txn::WriteTxn& txn = *ctx.write_txn;
  SelectStmt select;
  const auto& pk = table.primary_key();
  // Key columns go first and the expressions after them, so result column pk.size() + j holds the
  // value of exprs[j].
  for (std::uint16_t c : pk) {
    select.columns.push_back(ProjectionItem{ProjectionItem::Expr{
        Expr(Expr::QualifiedColumn{std::string(name), table.columns()[c].name}), std::nullopt}});
  }
  for (const Expr* e : exprs) select.columns.push_back(ProjectionItem{ProjectionItem::Expr{*e, std::nullopt}});
  select.from = std::string(name);
  if (where != nullptr) select.where_clause = Box<Expr>(*where);
  SelectQuery query;
  query.body.node = Box<SelectStmt>(std::move(select));
  auto result = execute_select_query(ctx, query);
  if (!result) return std::unexpected(std::move(result.error()));
  // The key loop and the subspan below index by this width, so it is checked before any row is
  // touched.
  if (result->rows.width() != pk.size() + exprs.size())
    return fail_invalid("internal error: target query returned a short row");
  QueriedTargets out{{}, RowTable(exprs.size())};
  out.rows.reserve(result->rows.size());
  for (std::span<Value> r : result->rows) {
    if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
    KeyedRow k;
    // Appending the key values in primary-key order rebuilds the key under which the row is
    // stored.
    for (std::size_t i = 0; i < pk.size(); ++i) encode_key_value(r[i], k.key);
    auto stored = txn.get(table.name(), k.key);
    if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
    // A key with no stored row is skipped before either output grows, which keeps rows[i] paired
    // with row i of `values`.
    if (!*stored) continue;
    auto values = decode_row(table, k.key, **stored, txn.cancel.get());
    if (!values) return std::unexpected(std::move(values.error()));
    k.values = std::move(*values);
    out.rows.push_back(std::move(k));
    // With 2 key columns and 3 expressions, subspan(2) leaves exactly the 3 expression values.
    out.values.append_row_moved(r.subspan(pk.size()));
  }
  return out;
}

}  // namespace quorvel::sql
