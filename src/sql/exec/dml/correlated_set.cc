/*
 * Evaluates the SET list of an UPDATE whose expressions contain subqueries, row by row, against a
 * frozen view of the write transaction's state. prepare_correlated_set copies the assignments and
 * notes whether a subquery reads the target row. prepare_pre_update_view then opens the view if
 * triggers or foreign keys could change rows during the statement. After that,
 * evaluate_update_assignments binds the subqueries on first use and replaces their expressions
 * with literal values for each row. It fails when no view is in place.
 */
#include "sql/exec/dml/correlated_set.h"

#include <algorithm>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/placement.h"
#include "sql/session/statement_context.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Subqueries see the target row under the name the statement wrote.
SourceScope target_row_scope(const TableSchema& table, std::string_view target_name) {
  const ScopeInputItem item{std::string(target_name), table.name(), table.columns()};
  return build_source_scope(std::span<const ScopeInputItem>(&item, 1));
}

// Disabled and INSTEAD OF triggers are passed over; one remaining trigger with an UPDATE event is
// enough.
bool has_update_trigger(const SchemaCache& schema, const TableSchema& table) {
  for (const TriggerDef& t : schema.table_triggers(table.name())) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    if (std::any_of(t.events.begin(), t.events.end(),
                    [](const TriggerEvent& e) { return e.kind == TriggerEvent::Kind::Update; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

CorrelatedSetContext::CorrelatedSetContext(StatementContext& ctx, const TableSchema& table, std::string target_name)
    : ctx_(ctx), table_(table), target_name_(std::move(target_name)) {}

// The apply and the view context refer to each other and to the view: they go
// first, the view (unregistering its reader) last.
CorrelatedSetContext::~CorrelatedSetContext() {
  apply_.reset();
  view_ctx_.reset();
  read_view_.reset();
}

SqlStatus CorrelatedSetContext::bind() {
  if (bound_) return {};
  if (!read_view_) return fail_invalid("internal error: SET subqueries evaluated again without a read view");
  // The subqueries run under a copy of the statement's context with the write transaction removed
  // and the view as their reader, so they do not see rows changed after the view was opened. The
  // row scratch is cleared so the copy does not share it.
  view_ctx_ = std::make_unique<StatementContext>(ctx_);
  view_ctx_->write_txn = nullptr;
  view_ctx_->read_txn = read_view_.get();
  view_ctx_->row_scratch = nullptr;
  apply_ = std::make_unique<CorrelatedApply>(*view_ctx_);
  const SourceScope scope = target_row_scope(table_, target_name_);
  const DispatcherQueryCallback run(*view_ctx_);
  for (std::size_t i = 0; i < exprs_.size(); ++i) {
    if (!has_subquery_[i]) continue;
    bool correlated = false;
    if (auto s = bind_expression_subqueries(*view_ctx_, exprs_[i], scope, *apply_, correlated, run); !s) return s;
  }
  // Set only after all expressions are bound, so a failed attempt is started again by the next
  // call.
  bound_ = true;
  return {};
}

// Keeps the order of the SET list. For SET a = a + 1, b = (SELECT max(x) FROM t) with a maximum of
// 7, the result assigns a the untouched expression a + 1 and b the literal 7.
SqlResult<SetList> CorrelatedSetContext::evaluate_update_assignments(std::span<const Value> row) {
  if (auto s = bind(); !s) return std::unexpected(std::move(s.error()));
  SetList out;
  out.reserve(exprs_.size());
  const RowEvalEnv env{ctx_.params, ctx_.cancel, apply_.get()};
  for (std::size_t i = 0; i < exprs_.size(); ++i) {
    if (!has_subquery_[i]) {
      out.emplace_back(assigned_names_[i], exprs_[i]);
      continue;
    }
    auto v = eval_over_row(exprs_[i], row, table_.column_map(), env);
    if (!v) return std::unexpected(std::move(v.error()));
    out.emplace_back(assigned_names_[i], Expr(Expr::Literal{std::move(*v)}));
  }
  return out;
}

SqlResult<std::unique_ptr<CorrelatedSetContext>> prepare_correlated_set(StatementContext& ctx,
                                                                        const TableSchema& table,
                                                                        std::string_view target_name,
                                                                        const SetList& set) {
  // A null pointer means the list has no subquery and needs no context.
  const bool queried =
      std::any_of(set.begin(), set.end(), [](const auto& a) { return expr_contains_subquery(a.second); });
  if (!queried) return std::unique_ptr<CorrelatedSetContext>();
  auto c = std::make_unique<CorrelatedSetContext>(ctx, table, std::string(target_name));
  const SourceScope scope = target_row_scope(table, target_name);
  for (const auto& [name, expr] : set) {
    const bool has = expr_contains_subquery(expr);
    // The three vectors run in parallel, so each assignment adds to all of them, including those
    // without a subquery. Only the analysis below is skipped, once one subquery is known to read
    // the target row.
    c->assigned_names_.push_back(name);
    c->has_subquery_.push_back(has ? 1 : 0);
    c->exprs_.push_back(expr);
    if (!has || c->reads_target_row_) continue;
    // A reference the binder cannot place counts as reading the row: such a
    // statement gets no read view and keeps the plain refusal.
    auto reads = subquery_references_outer_row(ctx.schema, expr, scope, true);
    if (!reads) return std::unexpected(std::move(reads.error()));
    c->reads_target_row_ = *reads;
  }
  return c;
}

SqlResult<bool> prepare_pre_update_view(CorrelatedSetContext& c, txn::WriteTxn& txn, const SchemaCache& schema,
                                        const TableSchema& table) {
  if (c.reads_target_row_) return false;
  // Rows can change midway through an enabled update trigger, through foreign keys that point at
  // this table, or through the table's own. With none of these, no view is opened.
  const bool rows_can_change = has_update_trigger(schema, table) ||
                               !foreign_keys_referencing(schema, table.name()).empty() ||
                               !table.foreign_keys().empty();
  if (!rows_can_change) return false;
  auto view = begin_read_of_write_state(txn);
  if (!view) return std::unexpected(std::move(view.error()));
  // The old apply and context refer to the old view, so they go before it is replaced. Clearing
  // bound_ makes the next evaluation bind against the new view.
  c.apply_.reset();
  c.view_ctx_.reset();
  c.bound_ = false;
  c.read_view_ = std::move(*view);
  return true;
}

// Starts an ordinary read and redirects it to the transaction's uncommitted trees by overlaying
// their roots. The caller owns the view.
SqlResult<std::unique_ptr<txn::ReadTxn>> begin_read_of_write_state(txn::WriteTxn& txn) {
  if (auto e = txn.entry_check(); !e) return sql_fail(SqlError::storage(std::move(e.error())));
  if (!txn.manager) return fail_invalid("internal error: a write transaction without its manager");
  auto view = std::make_unique<txn::ReadTxn>(txn.manager->begin_read());
  txn::TableOverlay overlay;
  // Root, depth and entry count are copied by value, so later updates to the transaction's table
  // states do not move the view.
  for (const auto& [name, state] : txn.tables) {
    txn::TableDescriptor d;
    d.entry_count = state.entry_count;
    d.root = state.root;
    d.depth = state.depth;
    overlay.tables.emplace(name, d);
  }
  overlay.entry_count = txn.default_tree.entry_count;
  overlay.root_page = txn.default_tree.root;
  // A transaction that has not opened the catalog has no root of its own and uses the committed
  // one.
  overlay.catalog_root = txn.catalog ? txn.catalog->root : txn.committed->catalog_root;
  view->overlay = std::move(overlay);
  // Descriptors read through the transaction's catalog must not reach the
  // cache of committed descriptors other snapshots share.
  view->descriptor_cache.reset();
  // The overlaid roots belong to the transaction, so pages come from its source and table states
  // held by the fresh read are dropped. The cancel flag and read budget are also the
  // transaction's.
  view->pages = txn.pages;
  view->tables.clear();
  view->cancel = txn.cancel;
  view->read_budget = txn.read_budget;
  return view;
}

}  // namespace quorvel::sql
