/*
 * Plans a SELECT with joins once and runs that plan against read snapshots, keeping the joined
 * tables' rows between runs. build_join_plan copies the schemas, extracts the equality keys of
 * each join step and, where the WHERE clause allows it, a primary-key lookup for the first
 * (driving) table. execute_join_plan takes the other tables' rows from JoinInputCache under the
 * snapshot's data key and probes integer-key maps step by step. When the maps cannot answer the
 * statement, run_join_select joins the same inputs instead. Both routes finish in run_select_rows.
 */
#include "sql/exec/compiled_join.h"

#include <algorithm>
#include <utility>

#include "sql/exec/compiled_scan.h"
#include "sql/exec/select.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

namespace {

// Sources over the plan's tables; the driving one reads through the snapshot.
std::vector<JoinSource> plan_sources(const JoinPlan& plan) {
  std::vector<JoinSource> out;
  out.reserve(plan.tables.size());
  for (const JoinPlanTable& t : plan.tables) {
    JoinSource s;
    s.qualifier = t.qualifier;
    s.relation_name = t.relation_name;
    s.table = &t.table;
    s.columns = t.table.columns();
    out.push_back(std::move(s));
  }
  return out;
}

// A null result makes read_table fetch whole rows. That covers a plan without needed-column data,
// an index past its list and a table whose list is empty. The pointer refers into the plan.
const std::vector<std::size_t>* needed_of(const JoinPlan& plan, std::size_t i) {
  if (!plan.needed || i >= plan.needed->per_table.size() || plan.needed->per_table[i].empty()) return nullptr;
  return &plan.needed->per_table[i];
}

SqlResult<RowTable> read_table(const ReadSource& read, const JoinPlan& plan, std::size_t i) {
  if (const auto* cols = needed_of(plan, i)) return scan_table_rows_projected(read, plan.tables[i].table, *cols);
  return scan_table_rows(read, plan.tables[i].table);
}

// The integer-key map of a step's right rows; none when a right key is
// neither NULL nor INTEGER. Polls the flag every 256 rows.
SqlResult<std::optional<IntegerKeyMap>> build_integer_map(const RowTable& right, std::size_t column,
                                                          const core::CancelToken* cancel) {
  IntegerKeyMap map;
  map.reserve(right.size());
  for (std::size_t r = 0; r < right.size(); ++r) {
    if (r % 256 == 255 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    const Value& v = right.row(r)[column];
    // A NULL key equals nothing, so the row gets no entry; a right or full outer join still emits
    // it later as unmatched.
    if (v.is_null()) continue;
    // One key of another kind rules out the map for the whole step. The empty optional is not an
    // error: it sends the statement down the general path.
    if (!v.is(ValueKind::Integer)) return std::optional<IntegerKeyMap>();
    // Duplicate keys gather their positions in one entry: right keys 7, 9, 7 give 7 the rows 0 and
    // 2, and 9 the row 1.
    map[v.as_integer()].push(r);
  }
  return std::optional<IntegerKeyMap>(std::move(map));
}

// The joined tables' rows of this data key: from the cache, or read now
// (and kept when small enough).
SqlResult<std::shared_ptr<const JoinInputs>> join_inputs(const ReadSource& read, const JoinPlan& plan,
                                                         JoinInputCache& cache, const CompiledDataKey& key) {
  // Held while the tables are read, so concurrent runs on one cache wait here and can then share
  // the finished inputs instead of reading them again.
  std::lock_guard lock(cache.mutex);
  // Only the data key is compared, although the contents depend on the plan, so a cache must not
  // be shared between different plans.
  if (cache.inputs && cache.inputs->key == key) return cache.inputs;
  auto fresh = std::make_shared<JoinInputs>();
  fresh->key = key;
  std::size_t values = 0;
  // Table 0, the driving one, is not cached. rows[i] therefore holds table i + 1, which is the
  // right side of step i.
  for (std::size_t i = 1; i < plan.tables.size(); ++i) {
    auto rows = read_table(read, plan, i);
    if (!rows) return std::unexpected(rows.error());
    values += rows->size() * rows->width();
    fresh->rows.push_back(std::move(*rows));
  }
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    std::optional<IntegerKeyMap> map;
    if (plan.steps[i].single_key) {
      auto built = build_integer_map(fresh->rows[i], plan.steps[i].keys.pairs[0].right, read.cancel);
      if (!built) return std::unexpected(built.error());
      map = std::move(*built);
    }
    // Pushed even when the step has no map, to keep integer_maps aligned with plan.steps.
    fresh->integer_maps.push_back(std::move(map));
  }
  // The limit counts cells over all the tables: 1000 rows of 8 columns and 500 of 4 make 10000
  // values. Larger inputs still serve this call, and the earlier cache entry stays in place.
  if (values <= JoinInputCache::kMaxValues) cache.inputs = fresh;
  return std::shared_ptr<const JoinInputs>(std::move(fresh));
}

// The driving row the key pins (zero or one row); none when no key can be built.
SqlResult<std::optional<RowTable>> driving_lookup(txn::ReadTxn& snapshot, const JoinPlan& plan,
                                                  std::span<const Value> params) {
  const TableSchema& t = plan.tables[0].table;
  ByteBuffer key;
  auto built = resolve_pk_lookup_key(*plan.driving_key, t, params, key);
  if (!built) return std::unexpected(built.error());
  // No key differs from no row: this sends the caller to the general path with the driving table
  // unread, while a key that finds nothing yields an empty table that counts as the driving input.
  if (!*built) return std::optional<RowTable>();
  RowTable rows(t.columns().size());
  auto found = snapshot.get(t.name(), key);
  if (!found) return sql_fail(SqlError::storage(found.error()));
  if (*found) {
    std::vector<Value> row;
    if (auto ok = decode_row_reusing_buffer(plan.driving_decode, key, **found, row, snapshot.cancel.get()); !ok)
      return std::unexpected(ok.error());
    rows.append_row_moved(row);
  }
  return std::optional<RowTable>(std::move(rows));
}

// Say which side's rows survive without a partner, padded with NULLs; a full outer join keeps both
// sides.
bool keeps_unmatched_left(JoinKind k) noexcept { return k == JoinKind::Left || k == JoinKind::FullOuter; }
bool keeps_unmatched_right(JoinKind k) noexcept { return k == JoinKind::Right || k == JoinKind::FullOuter; }

// Writes one output row of a step: the needed columns of the left and right
// rows under `proj`, else the left row followed by the right one. A missing
// side stays NULL.
void emit_joined(RowTable& out, const JoinProjection* proj, std::span<const Value> left,
                 std::span<const Value> right) {
  auto row = out.append_row();
  if (proj != nullptr) {
    for (std::size_t i = 0; i < proj->refs.size(); ++i) {
      const JoinColumnRef& r = proj->refs[i];
      const auto& side = r.right ? right : left;
      if (!side.empty()) row[i] = side[r.position];
    }
    return;
  }
  std::copy(left.begin(), left.end(), row.begin());
  // The right values start at left.size(), so without a projection a missing left side must come
  // as a full-width span of NULLs. An empty span would shift the right values into the left
  // columns.
  std::copy(right.begin(), right.end(), row.begin() + static_cast<std::ptrdiff_t>(left.size()));
}

// Every step through its cached integer-key map over the cached right rows;
// none when some left key is neither NULL nor INTEGER (the general path
// then runs).
SqlResult<std::optional<RowTable>> join_by_integer_maps(const JoinPlan& plan, const JoinInputs& inputs,
                                                        std::span<const JoinClause> joins, RowTable rows,
                                                        const core::CancelToken* cancel) {
  // One counter runs through all loops and steps, so many short loops together still reach a check
  // of the cancel flag.
  std::size_t polled = 0;
  auto poll = [&]() -> SqlStatus {
    if (++polled % 256 == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    return {};
  };
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const IntegerKeyMap& map = *inputs.integer_maps[i];
    const RowTable& right = inputs.rows[i];
    const std::size_t lk = plan.steps[i].keys.pairs[0].left;
    // The whole key column is checked before the step emits anything, which lets the probe below
    // call as_integer on each non-NULL key. It is repeated per step because a later key may come
    // from a table joined earlier.
    for (std::size_t l = 0; l < rows.size(); ++l) {
      if (auto s = poll(); !s) return std::unexpected(s.error());
      const Value& v = rows.row(l)[lk];
      if (!v.is_null() && !v.is(ValueKind::Integer)) return std::optional<RowTable>();
    }
    const JoinKind kind = joins[i].join_type;
    const std::size_t lw = rows.width();
    std::optional<JoinProjection> proj;
    // Only the last step narrows its output. Earlier steps keep full rows because the key
    // positions of later steps count over the full combined width.
    if (i + 1 == plan.steps.size() && plan.needed) proj = split_columns_by_join_side(plan.needed->output, lw);
    RowTable out(proj ? proj->refs.size() : lw + right.width());
    // Stays empty for joins that drop unmatched right rows, and that emptiness is the test used
    // below to skip the tracking and the final pass.
    std::vector<bool> matched(keeps_unmatched_right(kind) ? right.size() : 0, false);
    for (std::size_t l = 0; l < rows.size(); ++l) {
      if (auto s = poll(); !s) return std::unexpected(s.error());
      const auto lrow = std::as_const(rows).row(l);
      std::span<const std::uint64_t> hits;
      if (!lrow[lk].is_null()) {
        if (auto it = map.find(lrow[lk].as_integer()); it != map.end()) hits = it->second.positions();
      }
      for (std::uint64_t p : hits) {
        if (auto s = poll(); !s) return std::unexpected(s.error());
        if (!matched.empty()) matched[p] = true;
        emit_joined(out, proj ? &*proj : nullptr, lrow, right.row(p));
      }
      if (hits.empty() && keeps_unmatched_left(kind)) emit_joined(out, proj ? &*proj : nullptr, lrow, {});
    }
    if (!matched.empty()) {
      // Padding for right rows without a partner when no projection is used; with one, an empty
      // left span is enough.
      const std::vector<Value> nulls(lw);
      for (std::size_t r = 0; r < right.size(); ++r) {
        if (auto s = poll(); !s) return std::unexpected(s.error());
        if (matched[r]) continue;
        emit_joined(out, proj ? &*proj : nullptr, proj ? std::span<const Value>() : nulls, right.row(r));
      }
    }
    // The output becomes the left input of the next step.
    rows = std::move(out);
  }
  // Catches a cancellation raised after the last multiple of 256.
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return std::optional<RowTable>(std::move(rows));
}

}  // namespace

// Returns none when the FROM clause has a form not handled here, a table is unknown, or its column
// expressions cannot be cached. The plan holds its own copies of the table schemas.
std::optional<JoinPlan> build_join_plan(const SchemaCache& schema, const SelectStmt& select) {
  if (select.from_subquery || select.from_args || select.from_json_table || select.from.empty()) return std::nullopt;
  JoinPlan plan;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
    const TableSchema* t = schema.get_table(ascii_lowercase(name));
    if (t == nullptr || !exprs_cacheable(schema, t->columns())) return false;
    plan.tables.push_back(JoinPlanTable{*t, qualifier_lower(name, alias), name});
    return true;
  };
  if (!add(select.from, select.from_alias)) return std::nullopt;
  bool outer_right = false;
  for (const JoinClause& j : select.joins) {
    if (j.table.args || j.subquery || !add(j.table.name, j.table.alias)) return std::nullopt;
    outer_right = outer_right || j.join_type == JoinKind::Right || j.join_type == JoinKind::FullOuter;
  }
  // Built only once all tables are added, because the sources point at schemas inside plan.tables
  // and a growing vector would move them.
  const std::vector<JoinSource> sources = plan_sources(plan);
  plan.needed = join_needed_columns(select, sources);
  plan.columns = concat_join_columns(sources, sources.size());
  std::size_t width = plan.tables[0].table.columns().size();
  for (std::size_t i = 0; i < select.joins.size(); ++i) {
    // Step i sees the columns of the first i + 2 tables, and width marks where its right table
    // begins. With tables of 3, 2 and 4 columns, step 0 splits at 3 and step 1 at 5.
    const std::vector<ColumnSpec> combined = concat_join_columns(sources, i + 2);
    JoinPlanStep step{extract_equi_join_keys(select.joins[i].on_clause.get(), combined, width), false};
    // The map tests one equality and nothing else, so an ON clause with a second pair or a
    // leftover condition must not use it.
    step.single_key = step.keys.pairs.size() == 1 && step.keys.all_consumed && select.joins[i].on_clause;
    plan.steps.push_back(std::move(step));
    width = combined.size();
  }
  const TableSchema& driving = plan.tables[0].table;
  // Pinning the driving row is wrong under a right or full outer join: a right row whose only
  // partner is another driving row would look unmatched and be emitted with NULLs.
  if (select.where_clause && !outer_right && !driving.has_virtual_columns()) {
    std::vector<QueryTable> tables;
    for (const JoinPlanTable& t : plan.tables) tables.push_back(QueryTable{&t.table, t.qualifier});
    if (auto keys = extract_pk_equalities(tables, 0, *select.where_clause)) {
      plan.driving_key = std::move(keys->items);
      std::vector<std::size_t> cols;
      if (const auto* n = needed_of(plan, 0)) {
        cols = *n;
      } else {
        for (std::size_t i = 0; i < driving.columns().size(); ++i) cols.push_back(i);
      }
      plan.driving_decode = build_scan_decode_plan(driving, cols);
    }
  }
  return plan;
}

SqlResult<QueryResult> execute_join_plan(txn::ReadTxn& snapshot, const JoinPlan& plan, JoinInputCache& cache,
                                         const SelectStmt& select, std::span<const Value> params) {
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  // The cache needs a key that identifies the data being read; a snapshot without one is refused.
  const std::optional<CompiledDataKey> key = compiled_data_key(snapshot);
  if (!key) return sql_fail(SqlError::plan("join plan over a write transaction's state"));
  const ReadSource read{&snapshot, nullptr, cancel};
  auto inputs = join_inputs(read, plan, cache, *key);
  if (!inputs) return std::unexpected(inputs.error());

  const RowEvalEnv env{params, cancel};
  std::optional<RowTable> driving_rows;
  if (plan.driving_key) {
    auto driving = driving_lookup(snapshot, plan, params);
    if (!driving) return std::unexpected(driving.error());
    driving_rows = std::move(*driving);
  }
  // Every step answered by its cached integer-key map, over the one row the
  // key pins or (without a WHERE to push down) the whole driving table.
  const JoinInputs& cached = **inputs;
  // all_of also holds for an empty list, hence the separate test for steps below.
  const bool maps = std::all_of(cached.integer_maps.begin(), cached.integer_maps.end(),
                                [](const auto& m) { return m.has_value(); });
  if (maps && !plan.steps.empty() && (driving_rows || !select.where_clause)) {
    RowTable left;
    if (driving_rows) {
      // Copied, not moved, because the general path needs the row again if a left key turns out
      // not to be an integer.
      left = *driving_rows;
    } else {
      auto all = read_table(read, plan, 0);
      if (!all) return std::unexpected(all.error());
      left = std::move(*all);
    }
    auto joined = join_by_integer_maps(plan, cached, select.joins, std::move(left), cancel);
    if (!joined) return std::unexpected(joined.error());
    if (*joined) {
      // With needed columns known, the last step has already narrowed the rows, so the column
      // specs must be narrowed in the same order.
      std::vector<ColumnSpec> columns = plan.needed && (*joined)->width() == plan.needed->output.size()
                                            ? project_column_specs(plan.columns, plan.needed->output)
                                            : plan.columns;
      return run_select_rows(select, columns, std::move(**joined), env, false);
    }
  }

  std::vector<JoinSource> sources = plan_sources(plan);
  // Copied because the cached inputs are shared with other runs. Source 0 gets rows only if a key
  // pinned them; otherwise the join reads that table itself.
  for (std::size_t i = 1; i < sources.size(); ++i) sources[i].rows = cached.rows[i - 1];
  if (driving_rows) sources[0].rows = std::move(*driving_rows);
  const JoinWhere where{select.where_clause.get(), params};
  auto joined = run_join_select(read, select.joins, sources, plan.needed, nullptr, &where);
  if (!joined) return std::unexpected(joined.error());
  return run_select_rows(select, joined->columns, std::move(joined->rows), env, false);
}

}  // namespace quorvel::sql
