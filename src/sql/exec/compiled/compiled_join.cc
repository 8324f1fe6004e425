#include "sql/exec/compiled/compiled_join.h"

#include <algorithm>
#include <utility>

#include "sql/exec/compiled/compiled_scan.h"
#include "sql/exec/select/group_fold.h"
#include "sql/exec/select/select.h"
#include "sql/exec/plan/where_join_keys.h"
#include "sql/session/work_memory.h"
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

const std::vector<std::size_t>* needed_of(const JoinPlan& plan, std::size_t i) {
  if (!plan.needed || i >= plan.needed->per_table.size() || plan.needed->per_table[i].empty()) return nullptr;
  return &plan.needed->per_table[i];
}

SqlResult<RowTable> read_table(const ReadSource& read, const JoinPlan& plan, std::size_t i) {
  if (const auto* cols = needed_of(plan, i)) return scan_table_rows_projected(read, plan.tables[i].table, *cols);
  return scan_table_rows(read, plan.tables[i].table);
}

// The cached inputs of this data key; none when the cache holds another key's.
std::shared_ptr<const JoinInputs> cached_inputs(JoinInputCache& cache, const CompiledDataKey& key) {
  std::lock_guard lock(cache.mutex);
  if (cache.inputs && cache.inputs->key == key) return cache.inputs;
  return nullptr;
}

// The joined tables' rows of this data key with each step's hash entry: from
// the cache, or read and built now (and kept when small enough). A failed
// build leaves the cache as it was.
SqlResult<std::shared_ptr<const JoinInputs>> join_inputs(const ReadSource& read, const JoinPlan& plan,
                                                         JoinInputCache& cache, const CompiledDataKey& key) {
  std::lock_guard lock(cache.mutex);
  if (cache.inputs && cache.inputs->key == key) return cache.inputs;
  auto fresh = std::make_shared<JoinInputs>();
  fresh->key = key;
  std::size_t values = 0;
  for (std::size_t i = 1; i < plan.tables.size(); ++i) {
    auto rows = read_table(read, plan, i);
    if (!rows) return std::unexpected(rows.error());
    values += rows->size() * rows->width();
    fresh->rows.push_back(std::move(*rows));
  }
  const bool kept = values <= cache.max_values;
  InterruptCheck check(read.cancel);
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const JoinPlanStep& step = plan.steps[i];
    std::optional<IntegerKeyMap> map;
    std::optional<JoinHashTable> table;
    bool hashed = !step.keys.pairs.empty();
    if (step.single_key) {
      if (step.merge && !kept) {
        hashed = false;
      } else {
        auto built = build_integer_key_map(fresh->rows[i], step.keys.pairs[0].right, check);
        if (!built) return std::unexpected(built.error());
        if (auto* m = std::get_if<IntegerKeyMap>(&*built)) {
          map = std::move(*m);
          hashed = false;
        }
      }
    }
    if (hashed) {
      auto built = build_join_hash_table(JoinBuildSource{&fresh->rows[i], std::nullopt}, step.keys, check);
      if (!built) return std::unexpected(built.error());
      table = std::move(*built);
    }
    fresh->integer_maps.push_back(std::move(map));
    fresh->hash_tables.push_back(std::move(table));
  }
  if (kept) cache.inputs = fresh;
  return std::shared_ptr<const JoinInputs>(std::move(fresh));
}

// Whether the first joined table alone holds more values than the cache keeps.
bool too_large_to_keep(const ReadSource& read, const JoinPlan& plan, const JoinInputCache& cache) {
  const TableSchema& table = plan.tables[1].table;
  auto d = read.snapshot->open_table(table.name());
  return d && d->entry_count * table.columns().size() > cache.max_values;
}

// The driving row the key pins (zero or one row); none when no key can be built.
SqlResult<std::optional<RowTable>> driving_lookup(txn::ReadTxn& snapshot, const JoinPlan& plan,
                                                  std::span<const Value> params) {
  const TableSchema& t = plan.tables[0].table;
  ByteBuffer key;
  auto built = resolve_pk_lookup_key(*plan.driving_key, t, params, key);
  if (!built) return std::unexpected(built.error());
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

// One step over the cached right rows: the integer-key map, a merge of both
// sides or a map built now for single INTEGER keys, else the hash join over
// the step's cached hash table (or one built now).
SqlResult<RowTable> join_step(const JoinPlan& plan, const JoinInputs& inputs, std::size_t i, const JoinClause& clause,
                              RowTable left, bool left_in_key_order, InterruptCheck& check,
                              const core::CancelToken* cancel) {
  const JoinPlanStep& step = plan.steps[i];
  const RowTable& right = inputs.rows[i];
  std::optional<JoinProjection> proj;
  if (i + 1 == plan.steps.size() && plan.needed && step.keys.all_consumed) {
    proj = split_columns_by_join_side(plan.needed->output, left.width());
  }
  JoinStepInput in;
  in.clause = &clause;
  in.combined = std::span<const ColumnSpec>(plan.columns).first(step.width);
  in.projection = proj ? &*proj : nullptr;
  in.keys = &step.keys;
  in.cancel = cancel;
  WorkMemoryLease held;
  if (i > 0) {
    if (auto s = hold_step_output(left, held); !s) return std::unexpected(s.error());
  }
  if (step.single_key) {
    auto integers = left_keys_are_integers(left, step.keys.pairs[0].left, check);
    if (!integers) return std::unexpected(integers.error());
    if (*integers) {
      if (const auto& map = inputs.integer_maps[i]) return execute_integer_map_join(left, right, in, *map, check);
      if (step.merge && left_in_key_order) {
        auto merged = execute_merge_join(left, right, in, check);
        if (!merged) return std::unexpected(merged.error());
        if (auto* rows = std::get_if<RowTable>(&*merged)) return std::move(*rows);
      } else {
        auto built = build_integer_key_map(right, step.keys.pairs[0].right, check);
        if (!built) return std::unexpected(built.error());
        if (auto* map = std::get_if<IntegerKeyMap>(&*built)) return execute_integer_map_join(left, right, in, *map, check);
      }
    }
  }
  if (const auto& table = inputs.hash_tables[i]) return execute_hash_join_shared(left, right, in, *table, check);
  auto table = build_join_hash_table(JoinBuildSource{&right, std::nullopt}, step.keys, check);
  if (!table) return std::unexpected(table.error());
  return execute_hash_join(left, right, in, *table, check);
}

// The columns of the plan's output rows of `width` values.
std::vector<ColumnSpec> join_plan_output_columns(const JoinPlan& plan, std::size_t width) {
  return plan.needed && !plan.steps.empty() && width == plan.needed->output.size()
             ? project_column_specs(plan.columns, plan.needed->output)
             : plan.columns;
}

}  // namespace

std::optional<JoinPlan> build_join_plan(const SchemaCache& schema, const SelectStmt& select) {
  if (auto keyed = plan_where_join_keys(select, schema)) {
    auto plan = build_join_plan(schema, *keyed);
    if (plan) plan->keyed_select = std::make_shared<const SelectStmt>(std::move(*keyed));
    return plan;
  }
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
  const std::vector<JoinSource> sources = plan_sources(plan);
  plan.columns = concat_join_columns(sources, sources.size());
  const ColumnMap all = ColumnMap::build(plan.columns);
  plan.needed = join_needed_columns(select, sources, all);
  const TableSchema& driving = plan.tables[0].table;
  std::optional<std::size_t> driving_pk;
  if (driving.primary_key().size() == 1) driving_pk = driving.primary_key()[0];
  std::size_t width = driving.columns().size();
  bool left_major = true;  // every step so far keeps the driving rows' order
  for (std::size_t i = 0; i < select.joins.size(); ++i) {
    JoinPlanStep step;
    // Each step's columns lead the plan's: the last step's map is the plan's.
    step.width = width + sources[i + 1].columns.size();
    const std::span<const ColumnSpec> combined = std::span<const ColumnSpec>(plan.columns).first(step.width);
    const Expr* on = select.joins[i].on_clause.get();
    step.keys = i + 2 == sources.size() ? extract_equi_join_keys(on, combined, all, width)
                                        : extract_equi_join_keys(on, combined, width);
    const JoinKind kind = select.joins[i].join_type;
    step.single_key = step.keys.pairs.size() == 1 && step.keys.all_consumed && select.joins[i].on_clause;
    step.merge = step.single_key && left_major && driving_pk && step.keys.pairs[0].left == *driving_pk &&
                 (kind == JoinKind::Inner || kind == JoinKind::Cross);
    left_major = left_major && kind != JoinKind::Right && kind != JoinKind::FullOuter;
    width = step.width;
    plan.steps.push_back(std::move(step));
  }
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
                                         const SelectStmt& written, std::span<const Value> params) {
  const SelectStmt& select = plan.keyed_select ? *plan.keyed_select : written;
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  const std::optional<CompiledDataKey> key = compiled_data_key(snapshot);
  if (!key) return sql_fail(SqlError::plan("join plan over a write transaction's state"));
  const ReadSource read{&snapshot, nullptr, cancel};
  const RowEvalEnv env{params, cancel};
  const JoinWhere where{select.where_clause.get(), params};
  std::vector<JoinSource> sources = plan_sources(plan);

  // The driving rows: the one row the WHERE pins by key, else the table's
  // rows filtered by the WHERE terms that read it alone.
  std::optional<RowTable> driving;
  bool in_key_order = true;
  if (plan.driving_key) {
    auto pinned = driving_lookup(snapshot, plan, params);
    if (!pinned) return std::unexpected(pinned.error());
    driving = std::move(*pinned);
  }
  std::shared_ptr<const JoinInputs> inputs = cached_inputs(cache, *key);
  // A large driving table beside small joined tables is never read whole:
  // the joined tables are, and the driving rows join a chunk at a time.
  const bool chunks = !driving && driving_takes_chunks(read, select.joins, sources);
  if (!inputs && !plan.steps.empty() && !chunks) {
    // Without cached inputs, few driving rows look their partners up through
    // the first joined table's key or index instead of reading it whole.
    if (!driving) {
      auto rows = read_driving_rows(read, select.joins, sources, plan.needed, where, in_key_order);
      if (!rows) return std::unexpected(rows.error());
      driving = std::move(*rows);
    }
    auto probed = probe_join_input(read, sources[1], needed_of(plan, 1), nullptr, params, *driving,
                                   select.joins[0].join_type, plan.steps[0].keys);
    if (!probed) return std::unexpected(probed.error());
    // A first joined table too large for the cache is not read whole either:
    // the general join reads it a chunk at a time against the driving rows.
    const bool streamed = !*probed && too_large_to_keep(read, plan, cache) &&
                          right_input_streams(read, sources[1], select.joins[0].join_type, plan.steps[0].keys,
                                              driving->size());
    if (*probed || streamed) {
      // Rows read through the driving read kept only those its WHERE share
      // holds for; a row pinned by key was not tested.
      sources[0].where_applied = !plan.driving_key;
      sources[0].rows = std::move(*driving);
      sources[0].key_ordered = in_key_order;
      if (*probed) sources[1].rows = std::move(**probed);
      auto joined = run_join_select(read, select.joins, sources, plan.needed, nullptr, &where);
      if (!joined) return std::unexpected(joined.error());
      return run_select_rows(select, joined->columns, std::move(joined->rows), env, false);
    }
  }
  if (!inputs) {
    auto built = join_inputs(read, plan, cache, *key);
    if (!built) return std::unexpected(built.error());
    inputs = std::move(*built);
  }
  InterruptCheck check(cancel);
  auto join_steps = [&](RowTable rows, bool ordered) -> SqlResult<RowTable> {
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      auto joined = join_step(plan, *inputs, i, select.joins[i], std::move(rows), ordered, check, cancel);
      if (!joined) return std::unexpected(joined.error());
      rows = std::move(*joined);
    }
    return rows;
  };
  RowTable rows;
  if (chunks) {
    // Each chunk holds at least as many rows as the largest joined input, so
    // a step that still works on its whole input (a merge, or a probe that
    // finds no INTEGER keys) costs no more than the reading.
    std::size_t largest = 0;
    for (const RowTable& r : inputs->rows) largest = std::max(largest, r.size());
    auto filter = driving_filter(read, select.joins, sources, plan.needed, where);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // A grouping takes the joined rows as the chunks are joined.
    std::optional<GroupedJoinOutput> grouped;
    JoinedRowsSink sink;
    if (GroupedJoinOutput::wanted(select, env)) {
      grouped.emplace(select, env);
      sink = [&](RowTable& joined) { return grouped->consume(join_plan_output_columns(plan, joined.width()), joined); };
    }
    auto joined = join_driving_chunks(read, plan.tables[0].table, needed_of(plan, 0), filter->get(), params, largest,
                                      join_steps, grouped ? &sink : nullptr);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (grouped) return grouped->finish();
    rows = std::move(*joined);
  } else {
    if (!driving) {
      auto read_rows = read_driving_rows(read, select.joins, sources, plan.needed, where, in_key_order);
      if (!read_rows) return std::unexpected(read_rows.error());
      driving = std::move(*read_rows);
    }
    auto joined = join_steps(std::move(*driving), in_key_order);
    if (!joined) return std::unexpected(joined.error());
    rows = std::move(*joined);
  }
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return run_select_rows(select, join_plan_output_columns(plan, rows.width()), std::move(rows), env, false);
}

}  // namespace quorvel::sql
