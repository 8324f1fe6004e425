#include "sql/exec/compiled_join.h"

#include <algorithm>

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

const std::vector<std::size_t>* needed_of(const JoinPlan& plan, std::size_t i) {
  if (!plan.needed || i >= plan.needed->per_table.size() || plan.needed->per_table[i].empty()) return nullptr;
  return &plan.needed->per_table[i];
}

SqlResult<RowTable> read_table(const ReadSource& read, const JoinPlan& plan, std::size_t i) {
  if (const auto* cols = needed_of(plan, i)) return scan_table_rows_projected(read, plan.tables[i].table, *cols);
  return scan_table_rows(read, plan.tables[i].table);
}

// The joined tables' rows of this data key: from the cache, or read now
// (and kept when small enough).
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

}  // namespace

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
  const std::vector<JoinSource> sources = plan_sources(plan);
  plan.needed = join_needed_columns(select, sources);
  const TableSchema& driving = plan.tables[0].table;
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
  const std::optional<CompiledDataKey> key = compiled_data_key(snapshot);
  if (!key) return sql_fail(SqlError::plan("join plan over a write transaction's state"));
  const ReadSource read{&snapshot, nullptr, cancel};
  auto inputs = join_inputs(read, plan, cache, *key);
  if (!inputs) return std::unexpected(inputs.error());

  std::vector<JoinSource> sources = plan_sources(plan);
  for (std::size_t i = 1; i < sources.size(); ++i) sources[i].rows = (*inputs)->rows[i - 1];
  if (plan.driving_key) {
    auto driving = driving_lookup(snapshot, plan, params);
    if (!driving) return std::unexpected(driving.error());
    if (*driving) sources[0].rows = std::move(**driving);
  }
  auto joined = run_join_select(read, select.joins, sources, plan.needed);
  if (!joined) return std::unexpected(joined.error());
  const RowEvalEnv env{params, cancel};
  return run_select_rows(select, joined->columns, std::move(joined->rows), env, false);
}

}  // namespace quorvel::sql
