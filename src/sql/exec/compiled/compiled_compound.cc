/*
 * Builds and runs plans for a set operation over two single-table SELECTs that neither filter nor
 * reorder their rows. The builder accepts a compound only if both branches reduce to a list of
 * column positions, and takes names and collations from the left one. Execution derives a data key
 * from the snapshot, reuses the cached branch rows if their key equals it, and otherwise reads
 * both tables again under the cache mutex. The set operation then runs outside the lock on rows
 * belonging to that execution.
 */
#include "sql/exec/compiled/compiled_compound.h"

#include <algorithm>

#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/select/set_op.h"
#include "sql/parser/placement.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

namespace {

// A branch: one plain table, a SELECT list of `*` and columns, nothing else.
std::optional<CompoundBranch> build_branch(const SchemaCache& schema, const SelectBody& body) {
  if (!body.is_select()) return std::nullopt;
  const SelectStmt& s = *std::get<0>(body.node);
  // The branch reader only scans and picks columns, so a clause it would ignore, such as WHERE or
  // LIMIT, must rule the plan out here.
  if (!s.joins.empty() || !s.group_by.empty() || s.having || s.distinct || s.where_clause || !s.order_by.empty() ||
      s.limit || s.offset || s.from_subquery || s.from_args || s.from_json_table || s.from.empty())
    return std::nullopt;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e != nullptr && expr_contains_window_function(e->expr)) return std::nullopt;
  }
  if (select_items_have_aggregate_or_subquery(s.columns)) return std::nullopt;
  const TableSchema* t = schema.get_table(ascii_lowercase(s.from));
  // Branch rows are reused while the data key matches, so column expressions must pass the cache
  // check too.
  if (t == nullptr || !exprs_cacheable(schema, t->columns())) return std::nullopt;
  auto positions = projection_column_indices(s.columns, *t);
  if (!positions) return std::nullopt;
  return CompoundBranch{*t, std::move(*positions)};
}

// The branch rows in output order, each table column decoded once.
SqlResult<RowTable> read_branch(txn::ReadTxn& snapshot, const CompoundBranch& b) {
  // Sorting and deduplicating gives the scan each column once: for positions {2, 0, 2} it is asked
  // for {0, 2}, while the output row still has three values.
  std::vector<std::size_t> needed = b.positions;
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  const ReadSource read{&snapshot, nullptr, snapshot.cancel.get()};
  auto rows = scan_table_rows_projected(read, b.table, needed);
  if (!rows) return std::unexpected(rows.error());
  RowTable out(b.positions.size());
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // Cancellation is polled at row 0 and then every 256 rows.
    if ((i & 0xFF) == 0 && core::cancelled(read.cancel)) return sql_fail(SqlError::interrupted());
    const auto row = rows->row(i);
    std::span<Value> r = out.append_row();
    // Scanned rows are indexed by table position, not by place in the needed list.
    for (std::size_t k = 0; k < b.positions.size(); ++k) r[k] = row[b.positions[k]];
  }
  return out;
}

}  // namespace

std::optional<CompoundPlan> build_compound_plan(const SchemaCache& schema, const CompoundSelect& compound) {
  if (!compound.order_by.empty() || compound.limit || compound.offset) return std::nullopt;
  auto left = build_branch(schema, compound.left);
  auto right = left ? build_branch(schema, compound.right) : std::nullopt;
  // An empty left branch leaves the right one empty as well, so this test covers both.
  if (!right) return std::nullopt;
  // The names and collations the general path gives the left operand's
  // columns: one statement has one set of names whichever path runs it.
  auto described = describe_select_columns(schema, nullptr, *std::get<0>(compound.left.node));
  if (!described || !*described) return std::nullopt;
  const std::vector<ColumnSpec>& columns = **described;
  // Branches of unequal width, say two columns against three, get no plan.
  if (columns.size() != left->positions.size() || columns.size() != right->positions.size()) return std::nullopt;
  CompoundPlan plan;
  for (const ColumnSpec& c : columns) {
    plan.column_names.push_back(c.shown_name());
    plan.collations.push_back(c.key_collation);
  }
  plan.all = compound.all;
  plan.op = compound.op;
  plan.branches.push_back(std::move(*left));
  plan.branches.push_back(std::move(*right));
  return plan;
}

SqlResult<QueryResult> execute_compound_plan(txn::ReadTxn& snapshot, const CompoundPlan& plan,
                                             CompoundInputCache& cache, const CompoundSelect& compound) {
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  const std::optional<CompiledDataKey> key = compiled_data_key(snapshot);
  if (!key) return sql_fail(SqlError::plan("compound plan over a write transaction's state"));
  std::shared_ptr<const CompoundInputs> inputs;
  {
    // The lock stays held during the table reads; if one fails, the early return leaves the
    // previous cache entry in place.
    std::lock_guard lock(cache.mutex);
    if (cache.inputs && cache.inputs->key == *key) {
      // Sharing ownership keeps these rows alive after unlocking, even if another execution
      // replaces the entry.
      inputs = cache.inputs;
    } else {
      auto fresh = std::make_shared<CompoundInputs>();
      fresh->key = *key;
      for (int b = 0; b < 2; ++b) {
        auto rows = read_branch(snapshot, plan.branches[b]);
        if (!rows) return std::unexpected(rows.error());
        fresh->rows[b] = std::move(*rows);
      }
      cache.inputs = fresh;
      inputs = std::move(fresh);
    }
  }
  // The cached inputs are const, so the results are built from them and only those results are
  // moved onward.
  QueryResult left{plan.column_names, inputs->rows[0]};
  QueryResult right{plan.column_names, inputs->rows[1]};
  return execute_set_operation(compound, std::move(left), std::move(right), plan.collations, {}, cancel);
}

}  // namespace quorvel::sql
