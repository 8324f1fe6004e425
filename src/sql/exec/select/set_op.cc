/*
 * Combines the finished results of two SELECTs into one for UNION, INTERSECT and EXCEPT, with or
 * without ALL. The column counts are checked first, then the rows are merged or filtered under one
 * collation per column, and the output keeps the left side's column names. A trailing ORDER BY,
 * LIMIT or OFFSET is applied last, by running the ordinary row pipeline over the combined rows.
 */
#include "sql/exec/select/set_op.h"

#include <map>

#include "sql/exec/scan/pipeline.h"
#include "sql/exec/select/select.h"

namespace quorvel::sql {

namespace {

using CountMap = std::map<std::vector<Value>, std::uint64_t, DistinctSet::Less>;

SqlResult<RowTable> combine(const CompoundSelect& c, RowTable left, RowTable right,
                            const std::vector<Collation>& colls, const core::CancelToken* cancel) {
  if (c.op == CompoundOp::Union && c.all) {
    // UNION ALL compares nothing, so it skips the key sets and leaves cancellation to the caller's
    // checks before and after.
    left.append_rows_from(std::move(right));
    return left;
  }
  if (c.op == CompoundOp::Union) {
    DistinctSet seen(colls);
    RowTable out(left.width());
    for (RowTable* side : {&left, &right}) {
      for (std::size_t i = 0; i < side->size(); ++i) {
        if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
        // The key is inserted before the row is moved out, since the move gives up its values. The
        // left side goes first, so among rows equal under the collations the left one is kept.
        if (seen.insert_row((*side)[i])) out.append_row_moved((*side)[i]);
      }
    }
    return out;
  }
  const bool intersect = c.op == CompoundOp::Intersect;
  std::vector<bool> keep(left.size());
  if (c.all) {
    DistinctSet keys(colls);
    CountMap counts;
    for (std::size_t i = 0; i < right.size(); ++i) {
      if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
      ++counts[keys.normalized_key(right[i])];
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
      auto it = counts.find(keys.normalized_key(left[i]));
      const bool matched = it != counts.end() && it->second > 0;
      // Each match uses up one right-hand copy. With three equal rows on the left and two on the
      // right, INTERSECT ALL keeps the first two and EXCEPT ALL keeps the third.
      if (matched) --it->second;
      keep[i] = intersect ? matched : !matched;
    }
  } else {
    DistinctSet r(colls), s(colls);
    for (std::size_t i = 0; i < right.size(); ++i) {
      if (auto st = check_cancel_every_256(i, cancel); !st) return std::unexpected(st.error());
      r.insert_row(right[i]);
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (auto st = check_cancel_every_256(i, cancel); !st) return std::unexpected(st.error());
      // The membership test must come first: only rows that pass it enter `s`, which then drops
      // later duplicates.
      keep[i] = r.contains(left[i]) == intersect && s.insert_row(left[i]);
    }
  }
  left.compact(keep);
  return left;
}

}  // namespace

SqlResult<QueryResult> execute_set_operation(const CompoundSelect& compound, QueryResult left, QueryResult right,
                                             std::span<const Collation> collations, std::span<const Value> params,
                                             const core::CancelToken* cancel, std::span<const ColumnSpec> named) {
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  const std::size_t width = left.columns.size();
  if (width != right.columns.size()) {
    return sql_fail(SqlError::compound_column_count_mismatch(width, right.columns.size()));
  }
  std::vector<Collation> colls(width, Collation::Binary);
  // A list that does not hold one collation per column is ignored as a whole, leaving Binary
  // comparison everywhere.
  if (collations.size() == width) colls.assign(collations.begin(), collations.end());
  auto rows = combine(compound, std::move(left.rows), std::move(right.rows), colls, cancel);
  if (!rows) return std::unexpected(rows.error());
  QueryResult out{std::move(left.columns), std::move(*rows)};
  if (!compound.order_by.empty() || compound.limit || compound.offset) {
    // ORDER BY, OFFSET and LIMIT resolve against the output columns: the
    // pipeline over `*` of a relation shaped like the result does exactly that.
    std::vector<ColumnSpec> specs(width);
    for (std::size_t i = 0; i < width; ++i) {
      if (named.size() == width) {
        specs[i].take_name_of(named[i]);
      } else {
        specs[i].name = out.columns[i];
      }
      specs[i].position = static_cast<std::uint16_t>(i);
      // Sorting gets the same collation that decided which rows were equal.
      specs[i].key_collation = colls[i];
    }
    SelectStmt tail;
    tail.columns.push_back(ProjectionItem{ProjectionItem::AllColumns{}});
    tail.order_by = compound.order_by;
    tail.limit = compound.limit;
    tail.offset = compound.offset;
    PipelineContext pc;
    pc.input_columns = specs;
    // The context points at `tail`, which must therefore outlive the pipeline run.
    pc.stmt = &tail;
    pc.row_width = width;
    pc.env = RowEvalEnv{params, cancel};
    auto sorted = run_select_pipeline(pc, std::move(out.rows));
    if (!sorted) return std::unexpected(sorted.error());
    out.rows = to_query_result(std::move(*sorted)).rows;
  }
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace quorvel::sql
