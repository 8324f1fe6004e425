/*
 * Reads a whole table as it is stored, for a SELECT without filter, order, grouping or limit,
 * either into one result or row by row. Both ways build the same plan, which fixes the columns to
 * decode and the output shape. The collected read walks a leaf list kept between executions and
 * starts only when the snapshot has a data key; the stream owns its snapshot and moves a cursor. A
 * statement that does not qualify is handed back unread, as an empty optional or with its
 * snapshot.
 */
#include "sql/exec/compiled/compiled_stream.h"

#include <algorithm>

#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/compiled/compiled_scan.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/session/session_state.h"

namespace quorvel::sql {

// Only a change of manager replaces an existing list; the commit generation is not compared here.
// The shared pointer keeps a replaced list alive for a read still using it.
std::shared_ptr<txn::LeafListCache> LeafPageCache::for_key(const CompiledDataKey& key) {
  std::lock_guard lock(mutex);
  if (!leaves || manager_id != key.manager_id) {
    leaves = std::make_shared<txn::LeafListCache>();
    manager_id = key.manager_id;
  }
  return leaves;
}

std::optional<CachedSelectPlan> build_cached_select_plan(const SchemaCache& schema, const Statement& stmt) {
  const auto* sel = stmt.get_if<Statement::Select>();
  if (sel == nullptr || !sel->query || !sel->query->ctes.empty() || sel->query->recursive ||
      !sel->query->body.is_select())
    return std::nullopt;
  const SelectStmt& s = *std::get<0>(sel->query->body.node);
  // Each of these clauses would filter, reorder, regroup, cut or join the stored rows or take them
  // from elsewhere, so one alone rules the plan out.
  if (s.where_clause || !s.order_by.empty() || s.limit || s.offset || !s.joins.empty() || !s.group_by.empty() ||
      s.having || s.distinct || s.from_subquery || s.from_args || s.from_json_table || s.from.empty())
    return std::nullopt;
  const std::string name = ascii_lowercase(s.from);
  const TableSchema* t = schema.get_table(name);
  if (t == nullptr || !exprs_cacheable(schema, t->columns())) return std::nullopt;
  auto decode = build_filter_decode_plan(s.columns, *t);
  if (!decode) return std::nullopt;
  CachedSelectPlan plan{t->name(), *t, std::move(*decode), build_projection_plan(s.columns, t->columns()), {}};
  std::vector<std::size_t> needed;
  if (std::holds_alternative<FilterDecodePlan::FullRow>(plan.decode.node)) {
    for (std::size_t i = 0; i < t->columns().size(); ++i) needed.push_back(i);
  } else if (const auto* c = std::get_if<FilterDecodePlan::Columns>(&plan.decode.node)) {
    needed = c->outputs;
  } else {
    for (const Expr& e : std::get<FilterDecodePlan::Expressions>(plan.decode.node).exprs) {
      auto refs = referenced_table_columns(e, *t);
      if (!refs) return std::nullopt;
      needed.insert(needed.end(), refs->begin(), refs->end());
    }
  }
  // std::unique drops adjacent repeats only, so the sort comes first: {2, 0, 2} becomes {0, 2}.
  // The output order is not lost, since projection goes by plan.decode.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  plan.row_decode = build_scan_decode_plan(plan.table, needed);
  return plan;
}

namespace {

// Rows one at a time from a cursor over the table, in key order.
class WholeTableStream final : public RowStream {
 public:
  WholeTableStream(std::unique_ptr<txn::ReadTxn> snapshot, CachedSelectPlan plan, txn::CachedScanStart start)
      : snapshot_(std::move(snapshot)), plan_(std::move(plan)), cursor_(std::move(start.cursor)),
        counters_(std::move(start.counters)) {}
  // Adds the visits in one step at the end, tombstones included, so a stream dropped early still
  // reports the entries it reached.
  ~WholeTableStream() override {
    if (visited_ == 0) return;
    for (const auto& c : counters_) c->fetch_add(visited_, std::memory_order_acq_rel);
  }

  // Loops past tombstones until it has a row. The entry is decoded into owned values before the
  // cursor moves, and a failed move is returned in place of that row. At the end finished_ is set,
  // so further calls keep giving an empty optional.
  SqlResult<std::optional<std::vector<Value>>> next_row() override {
    while (!finished_) {
      if (core::cancelled(snapshot_->cancel.get())) return sql_fail(SqlError::interrupted());
      if (!cursor_.valid) {
        finished_ = true;
        break;
      }
      auto e = cursor_.entry(*snapshot_);
      if (!e) return sql_fail(SqlError::storage(e.error()));
      ++visited_;
      std::optional<std::vector<Value>> row;
      if (e->value_type != page::ValueType::Tombstone) {
        auto decoded = decode_entry(*e);
        if (!decoded) return std::unexpected(decoded.error());
        row = std::move(*decoded);
      }
      auto more = cursor_.next_entry(*snapshot_);
      if (!more) return sql_fail(SqlError::storage(more.error()));
      if (row) return row;
    }
    return std::optional<std::vector<Value>>();
  }
  const std::vector<std::string>& columns() const override { return plan_.columns; }

 private:
  SqlResult<std::vector<Value>> decode_entry(const page::LeafEntry& e) {
    page::Bytes value = e.value;
    core::ReadBudget* budget = snapshot_->read_budget.get();
    // Inline bytes are charged here; for an overflow value the budget is passed on to
    // read_overflow_chain instead.
    if (e.value_type == page::ValueType::Inline) {
      if (auto r = page::charge_read_budget(budget, value.size()); !r) return sql_fail(SqlError::storage(r.error()));
    } else {
      auto ref = page::leaf_node::overflow_reference(value);
      if (!ref) return sql_fail(SqlError::storage(ref.error()));
      auto v = page::read_overflow_chain(*snapshot_, ref->first, ref->len, snapshot_->cancel.get(), budget);
      if (!v) return sql_fail(SqlError::storage(v.error()));
      // Kept in a member because `value` becomes a view of it and must stay valid through the
      // decode below.
      overflow_ = std::move(*v);
      value = page::Bytes(overflow_.data(), overflow_.size());
    }
    const RowEvalEnv env{{}, snapshot_->cancel.get()};
    if (auto ok = decode_row_reusing_buffer(plan_.row_decode, e.key, value, scratch_, env.cancel); !ok)
      return std::unexpected(ok.error());
    std::vector<Value> out(plan_.columns.size());
    if (auto ok = project_table_row(plan_.decode, plan_.table, scratch_, env, out); !ok)
      return std::unexpected(ok.error());
    return out;
  }

  // Declared before the cursor so that it is destroyed after it.
  std::unique_ptr<txn::ReadTxn> snapshot_;
  CachedSelectPlan plan_;
  buffer::Cursor cursor_;
  std::vector<txn::AccessCounterPtr> counters_;
  std::vector<std::uint8_t> overflow_;
  std::vector<Value> scratch_;
  std::uint64_t visited_ = 0;
  bool finished_ = false;
};

}  // namespace

SqlResult<std::optional<QueryResult>> read_whole_table(txn::ReadTxn& snapshot, SessionState& session,
                                                       const Statement& stmt, LeafPageCache& cache) {
  const std::optional<CompiledDataKey> key = compiled_data_key(snapshot);
  if (!key) return std::optional<QueryResult>();
  auto plan = build_cached_select_plan(session.schema(), stmt);
  if (!plan) return std::optional<QueryResult>();
  if (core::cancelled(snapshot.cancel.get())) return sql_fail(SqlError::interrupted());
  const std::shared_ptr<txn::LeafListCache> leaves = cache.for_key(*key);
  const RowEvalEnv env{{}, snapshot.cancel.get()};
  QueryResult out{plan->columns, RowTable(plan->columns.size())};
  // Every entry becomes a row: the catalog's count sizes the table once (a
  // failed lookup only leaves it to grow; the scan reports the failure).
  if (auto d = snapshot.open_table(plan->table_name)) out.rows.try_reserve(d->entry_count);
  // SELECT * decodes each entry straight into its output row, through a
  // writer that the table's rows reach only once it is gone.
  std::optional<RowDecoder> whole_rows;
  std::optional<RowTableWriter> writer;
  // Other shapes go through scratch and append_projected_row and leave both optionals empty; the
  // callback tells the cases apart by whole_rows.
  if (std::holds_alternative<FilterDecodePlan::FullRow>(plan->decode.node)) {
    whole_rows.emplace(plan->table);
    writer.emplace(out.rows);
  }
  std::vector<Value> scratch;
  auto done = txn::collect_cached_entries<SqlError>(
      snapshot, *leaves, plan->table_name, [&](page::Bytes k, page::Bytes v) -> SqlStatus {
        if (whole_rows) return whole_rows->decode_full_into(k, v, env.cancel, *writer);
        if (auto ok = decode_row_reusing_buffer(plan->row_decode, k, v, scratch, env.cancel); !ok) return ok;
        return append_projected_row(plan->decode, plan->table, scratch, env, out.rows);
      });
  // Must come before `out` is moved below, because the writer was built on its rows. On failure
  // the partly filled result is dropped with `out`.
  writer.reset();
  if (!done) return std::unexpected(done.error());
  return std::optional<QueryResult>(std::move(out));
}

SqlResult<RowStreamOpening> open_whole_table_stream(SessionState& session, const Statement& stmt,
                                                    std::unique_ptr<txn::ReadTxn> snapshot) {
  auto plan = snapshot ? build_cached_select_plan(session.schema(), stmt) : std::nullopt;
  // A null snapshot or a missing plan gives the caller back what it passed in; if opening the scan
  // fails below, the snapshot is destroyed and only the error returns.
  if (!plan) return RowStreamOpening(std::move(snapshot));
  auto start = txn::open_cached_scan(*snapshot, plan->table_name);
  if (!start) return sql_fail(SqlError::storage(start.error()));
  // Moving the pointer leaves the transaction object in place, so the cursor opened on it above
  // goes on with the same one.
  return RowStreamOpening(std::unique_ptr<RowStream>(
      std::make_unique<WholeTableStream>(std::move(snapshot), std::move(*plan), std::move(*start))));
}

}  // namespace quorvel::sql
