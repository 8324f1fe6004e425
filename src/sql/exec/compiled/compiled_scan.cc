/*
 * Plans and runs SELECTs over a single table. Building a plan works out once which primary-key
 * values the WHERE pins, which columns the output and the WHERE read, and which indexes hold all
 * of those columns. Each execution then takes one of three routes: a single key lookup, a walk
 * over a covering index's entries, or a general scan. The routes meet again at the end: a row laid
 * out by table column position is tested against the WHERE, unless that is already settled, and
 * projected by the plan's output decode. Key lookups share one set of buffers per thread, guarded
 * by a flag against nested use.
 */
#include "sql/exec/compiled/compiled_scan.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/index_scan.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_table.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

// The visitors here and below spell out a reference return type; with a deduced one the visit
// would yield a copy, and the returned reference would dangle.
const TableSchema& TableScanPlan::table() const noexcept {
  return std::visit([](const auto& n) -> const TableSchema& { return n.table; }, base.node);
}
const Expr& TableScanPlan::where() const noexcept {
  return std::visit([](const auto& n) -> const Expr& { return n.where; }, base.node);
}
const FilterDecodePlan& TableScanPlan::decode() const noexcept {
  return std::visit([](const auto& n) -> const FilterDecodePlan& { return n.decode; }, base.node);
}
const std::vector<std::string>& TableScanPlan::column_names() const noexcept {
  return std::visit([](const auto& n) -> const std::vector<std::string>& { return n.output_names; }, base.node);
}

namespace {

// The table columns an output decode plan reads.
void add_output_columns(const FilterDecodePlan& decode, const TableSchema& t, std::vector<std::size_t>& out) {
  // May append a column more than once; the plan builder sorts and removes duplicates afterwards.
  if (std::holds_alternative<FilterDecodePlan::FullRow>(decode.node)) {
    for (std::size_t i = 0; i < t.columns().size(); ++i) out.push_back(i);
  } else if (const auto* x = std::get_if<FilterDecodePlan::Expressions>(&decode.node)) {
    for (const Expr& e : x->exprs) {
      auto refs = referenced_table_columns(e, t).value_or(std::vector<std::size_t>());
      out.insert(out.end(), refs.begin(), refs.end());
    }
  } else {
    const auto& c = std::get<FilterDecodePlan::Columns>(decode.node);
    out.insert(out.end(), c.outputs.begin(), c.outputs.end());
  }
}

SqlError interrupted() { return SqlError::interrupted(); }

// Where a covering index's entries put the needed columns: each at its key
// part, the others (primary-key columns) at their primary-key value.
std::optional<CoveringIndex> covering_index(const TableSchema& t, const IndexDef& index,
                                            std::span<const std::size_t> needed) {
  auto placed = covering_index_placement(t, index, needed);
  if (!placed) return std::nullopt;
  // Both slot lists start empty, and a slot left empty tells the entry reader to skip that value.
  // With two key parts, primary key (column 0) and needed columns {0, 3}, column 3 being the
  // second part, this gives part_columns {none, 3} and pk_columns {0}.
  CoveringIndex out{index.name, std::vector<std::optional<std::size_t>>(index.key_parts.size()),
                    std::vector<std::optional<std::size_t>>(t.primary_key().size())};
  const auto& pk = t.primary_key();
  for (std::size_t col : needed) {
    if (auto at = placed->find(col); at != placed->end()) {
      out.part_columns[at->second] = col;
    } else {
      // Relies on the placement having succeeded: a needed column it did not map to a key part
      // must be in the primary key, else this index would run past pk_columns.
      out.pk_columns[static_cast<std::size_t>(std::find(pk.begin(), pk.end(), col) - pk.begin())] = col;
    }
  }
  return out;
}

}  // namespace

// Gives no plan when the base planner declines the statement or the columns of the WHERE can't be
// worked out.
std::optional<TableScanPlan> build_table_scan_plan(const SchemaCache& schema, const SelectStmt& select) {
  auto base = build_prepared_scan_plan(schema, select);
  if (!base) return std::nullopt;
  TableScanPlan plan{std::move(*base), std::nullopt, false, {}, {}, {}};
  // Taken from the plan and not from `base`, whose contents have just been moved out.
  const TableSchema& t = plan.table();
  const QueryTable self{&t, select.from_alias ? *select.from_alias : select.from};
  if (auto keys = extract_pk_equalities(std::span(&self, 1), 0, plan.where())) {
    plan.key_items = std::move(keys->items);
    // True only when the key equalities make up the whole WHERE, which lets a lookup skip
    // evaluating it.
    plan.where_is_key = keys->all_consumed;
  }
  add_output_columns(plan.decode(), t, plan.needed_columns);
  auto where_cols = referenced_table_columns(plan.where(), t);
  // Without the full list of WHERE columns, a row decoded from needed_columns could lack a value
  // the filter reads.
  if (!where_cols) return std::nullopt;
  plan.needed_columns.insert(plan.needed_columns.end(), where_cols->begin(), where_cols->end());
  // Sorting comes first because unique drops only adjacent duplicates: outputs {2, 0} and WHERE
  // column {2} end up as {0, 2}. The row decode and the covering check below need the finished
  // list.
  std::sort(plan.needed_columns.begin(), plan.needed_columns.end());
  plan.needed_columns.erase(std::unique(plan.needed_columns.begin(), plan.needed_columns.end()),
                            plan.needed_columns.end());
  plan.row_decode = build_scan_decode_plan(t, plan.needed_columns);
  for (const IndexDef& index : t.indexes()) {
    if (auto c = covering_index(t, index, plan.needed_columns)) plan.covering.push_back(std::move(*c));
  }
  return plan;
}

// Encodes the pinned values in primary-key order into `out`. True means the key is ready, false
// that a value can't be turned into its column's type, and an error that a parameter is missing.
// After false or an error `out` may hold part of a key and must not be used.
SqlResult<bool> resolve_pk_lookup_key(std::span<const KeyItem> items, const TableSchema& table,
                                      std::span<const Value> params, ByteBuffer& out, bool* exact_types) {
  out.clear();
  if (exact_types != nullptr) *exact_types = true;
  const auto& pk = table.primary_key();
  for (std::size_t i = 0; i < items.size() && i < pk.size(); ++i) {
    const Value* v = nullptr;
    if (const auto* lit = std::get_if<Value>(&items[i])) {
      v = lit;
    } else {
      const std::uint64_t n = std::get<std::uint64_t>(items[i]);
      // Parameter numbers count from 1: with two parameters, 2 reads params[1], while 0 and 3 fail
      // here before the index is formed.
      if (n == 0 || n > params.size()) return sql_fail(SqlError::parameter_count_mismatch(n, params.size()));
      v = &params[n - 1];
    }
    const ColumnSpec& col = table.columns()[pk[i]];
    // A value already of the column's kind is encoded as it is. For vectors and arrays the kind
    // alone is not enough, so they go through the type check below.
    if (v->kind() == col.data_type.kind && !v->is(ValueKind::Vector) && !v->is(ValueKind::Array)) {
      encode_key_value(*v, out);
      continue;
    }
    auto coerced = check_key_constant_type(col.data_type, BinaryOpKind::Eq, *v);
    if (!coerced) return false;
    // The key now holds a converted constant, so finding the row no longer proves the WHERE as
    // written; the caller has to evaluate it.
    if (exact_types != nullptr) *exact_types = false;
    encode_key_value(coerced->second, out);
  }
  return true;
}

// Measures one encoded key value, tag included, without decoding it. The result has to agree with
// what decode_tagged_value consumes, or the values after a skipped one would be read from the
// wrong offset.
SqlResult<std::size_t> key_value_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return sql_fail(SqlError::invalid_value("empty key data"));
  const std::uint8_t tag = bytes[0];
  switch (tag) {
    case 0:
      return std::size_t{1};
    case 3:
      if (bytes.size() < 2) return sql_fail(SqlError::invalid_value("truncated boolean"));
      return std::size_t{2};
    case 4:
    case 6:
    case 7:
    case 8: {
      if (bytes.size() < 2) return sql_fail(SqlError::invalid_value("truncated integer"));
      const int head = bytes[1];
      // The distance of the second byte from 128 is the number of bytes that follow it: 130 and
      // 126 both mean two, for a total length of 4, and 128 means none, for a total of 2.
      const std::size_t n = static_cast<std::size_t>(head >= 128 ? head - 128 : 128 - head);
      if (bytes.size() < 2 + n) return sql_fail(SqlError::invalid_value("truncated integer"));
      return 2 + n;
    }
    case 5:
      if (bytes.size() < 9) return sql_fail(SqlError::invalid_value("truncated real"));
      return std::size_t{9};
    case 9:
      if (bytes.size() < 17) return sql_fail(SqlError::invalid_value("truncated interval"));
      return std::size_t{17};
    default:
      break;
  }
  if (tag > 15) return sql_fail(SqlError::invalid_value(fmt::format("unknown key tag: {}", tag)));
  // The remaining tags run up to a zero byte, and a zero followed by 0xFF is content, not the end.
  // For tag, 65, 0, 0xFF, 66, 0 the scan steps over the pair and returns 6. A following value
  // can't be mistaken for the second half of such a pair, as its tag is at most 15.
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] != 0) continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql_fail(SqlError::invalid_value("unterminated null-escaped string"));
}

// The pointer leads into plan.covering, so it is valid only while the plan lives unchanged. Null
// sends the caller to the general scan.
const CoveringIndex* find_covering_index(const TableScanPlan& plan, const AccessPath::IndexScan& path) noexcept {
  for (const CoveringIndex& c : plan.covering) {
    if (ascii_equal_ignore_case(c.name, path.index_name)) return &c;
  }
  return nullptr;
}

namespace {

// Places the next `slots.size()` key values of `bytes` (from `at`) into their
// row slots, skipping the values no slot takes by their encoded length.
SqlStatus place_key_values(std::span<const std::uint8_t> bytes, std::size_t& at,
                           std::span<const std::optional<std::size_t>> slots, std::vector<Value>& row) {
  for (const auto& slot : slots) {
    // An offset past the end would make subspan undefined; one exactly at the end gives an empty
    // span, which key_value_length reports as an error.
    if (at > bytes.size()) return sql_fail(SqlError::invalid_value("truncated index entry"));
    if (!slot) {
      auto n = key_value_length(bytes.subspan(at));
      if (!n) return std::unexpected(std::move(n.error()));
      at += *n;
      continue;
    }
    auto d = decode_tagged_value(bytes.subspan(at));
    if (!d) return std::unexpected(std::move(d.error()));
    row[*slot] = std::move(d->value);
    at += d->consumed;
  }
  return {};
}

}  // namespace

// Fills `row` only when it returns Row. After Stop or PassOver the row still holds the previous
// entry's values and must not be read.
SqlResult<CoveringStep> collect_covering_index_row(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> value,
                                                   const AccessPath::IndexScan& path, const CoveringIndex& index,
                                                   std::uint64_t part_count, bool unique, std::vector<Value>& row) {
  const ByteBuffer& prefix = path.eq_key;
  // Ending at the first key without the equality prefix relies on the entries coming in key order,
  // where the matching ones form a single run.
  if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
    return CoveringStep::Stop;
  }
  auto range = check_index_range(key, path.eq_count, path.bounds, part_count);
  if (!range) return std::unexpected(std::move(range.error()));
  // The range is settled on the encoded key, before the cost of decoding any value.
  if (*range == IndexEntryStep::Stop) return CoveringStep::Stop;
  if (*range == IndexEntryStep::PassOver) return CoveringStep::PassOver;
  std::size_t at = 0;
  if (auto ok = place_key_values(key, at, index.part_columns, row); !ok) return std::unexpected(ok.error());
  // A unique entry without NULL key parts keeps the primary key in its value.
  if (unique && !value.empty()) {
    // In the value the primary key stands first, so reading starts at zero; in the other branch it
    // follows the key parts, so `at` carries on from where they ended.
    std::size_t v_at = 0;
    if (auto ok = place_key_values(value, v_at, index.pk_columns, row); !ok) return std::unexpected(ok.error());
  } else if (auto ok = place_key_values(key, at, index.pk_columns, row); !ok) {
    return std::unexpected(ok.error());
  }
  return CoveringStep::Row;
}

// `row` is indexed by table column, `out` by output position; an error can leave `out` partly
// written.
SqlStatus project_table_row(const FilterDecodePlan& decode, const TableSchema& table, std::span<const Value> row,
                            const RowEvalEnv& env, std::span<Value> out) {
  if (std::holds_alternative<FilterDecodePlan::FullRow>(decode.node)) {
    std::copy_n(row.begin(), out.size(), out.begin());
  } else if (const auto* c = std::get_if<FilterDecodePlan::Columns>(&decode.node)) {
    // With outputs {2, 0}, the row (a, b, c) projects to (c, a).
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = row[c->outputs[i]];
  } else {
    const auto& x = std::get<FilterDecodePlan::Expressions>(decode.node);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto v = eval_over_row(x.exprs[i], row, table.column_map(), env);
      if (!v) return sql_fail(std::move(v.error()));
      out[i] = std::move(*v);
    }
  }
  return {};
}

SqlStatus append_projected_row(const FilterDecodePlan& decode, const TableSchema& table, std::span<const Value> row,
                               const RowEvalEnv& env, RowTable& out) {
  // The new row is filled in place to spare a temporary, so a failed projection has to take it off
  // again or `out` would keep a half-written row.
  auto ok = project_table_row(decode, table, row, env, out.append_row());
  if (!ok) out.pop_row();
  return ok;
}

namespace {

SqlResult<bool> row_passes(const Expr& where, std::span<const Value> row, const TableSchema& t,
                           const RowEvalEnv& env) {
  auto v = eval_over_row(where, row, t.column_map(), env);
  // An evaluation error ends the query; it is not taken as a row that fails the filter.
  if (!v) return sql_fail(std::move(v.error()));
  return value_is_true(*v);
}

// Scans the path and projects the rows the WHERE keeps.
SqlResult<QueryResult> scan_and_project(txn::ReadTxn& snapshot, const TableScanPlan& plan, AccessPath path,
                                        const RowEvalEnv& env) {
  const TableSchema& t = plan.table();
  auto scanned = scan_table(snapshot, t, &plan.where(), std::nullopt, std::move(path), nullptr, env.params);
  if (!scanned) return std::unexpected(scanned.error());
  QueryResult out{plan.column_names(), RowTable(plan.column_names().size())};
  out.rows.reserve(scanned->rows.size());
  for (std::size_t i = 0; i < scanned->rows.size(); ++i) {
    if (core::cancelled(env.cancel)) return sql_fail(interrupted());
    const auto row = scanned->rows.row(i);
    // The scan was handed the WHERE and reports whether it already applied it; only if not are its
    // rows tested here.
    if (!scanned->where_applied) {
      auto keep = row_passes(plan.where(), row, t, env);
      if (!keep) return std::unexpected(keep.error());
      if (!*keep) continue;
    }
    if (auto ok = append_projected_row(plan.decode(), t, row, env, out.rows); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Answers an index path from the entries of a covering index alone.
SqlResult<QueryResult> walk_covering_index(txn::ReadTxn& snapshot, const TableScanPlan& plan,
                                           const AccessPath::IndexScan& path, const CoveringIndex& index,
                                           const RowEvalEnv& env) {
  const TableSchema& t = plan.table();
  const std::uint64_t part_count = index_part_count(t, path);
  // Starts at the encoded range bound when there is one, else at the first entry with the equality
  // prefix.
  const ByteBuffer start = encode_scan_bound(path.eq_key, path.bounds).value_or(path.eq_key);
  QueryResult out{plan.column_names(), RowTable(plan.column_names().size())};
  // One row serves every entry, sized to the whole table so that slots match column positions.
  // Slots of columns outside needed_columns are never filled.
  std::vector<Value> row(t.columns().size());
  // The callback's own error type is the storage layer's, so SQL errors are parked here and the
  // walk is stopped.
  std::optional<SqlError> failed;
  auto on_entry = [&](page::Bytes k, page::Bytes v) -> core::DbResult<txn::ScanControl> {
    auto step = collect_covering_index_row(k, v, path, index, part_count, path.unique, row);
    if (!step) {
      failed = std::move(step.error());
      return txn::ScanControl::Stop;
    }
    if (*step == CoveringStep::Stop) return txn::ScanControl::Stop;
    if (*step == CoveringStep::PassOver) return txn::ScanControl::Continue;
    auto keep = row_passes(plan.where(), row, t, env);
    if (!keep) {
      failed = std::move(keep.error());
      return txn::ScanControl::Stop;
    }
    if (!*keep) return txn::ScanControl::Continue;
    if (core::cancelled(env.cancel)) {
      failed = interrupted();
      return txn::ScanControl::Stop;
    }
    if (auto ok = append_projected_row(plan.decode(), t, row, env, out.rows); !ok) {
      failed = std::move(ok.error());
      return txn::ScanControl::Stop;
    }
    return txn::ScanControl::Continue;
  };
  auto walked = txn::scan_table_rows_with_callback(snapshot, path.tree_name, start, on_entry);
  if (!walked) return sql_fail(SqlError::storage(std::move(walked.error())));
  // A walk stopped by an error looks like one that ended normally, so this must be checked before
  // the rows collected so far are returned.
  if (failed) return sql_fail(std::move(*failed));
  return out;
}

// Per-thread buffers of the key lookup, so a lookup allocates only its output.
struct LookupScratch {
  ByteBuffer key;
  std::vector<std::uint8_t> overflow;
  std::vector<Value> row;
};
thread_local LookupScratch t_lookup;

}  // namespace

SqlResult<QueryResult> execute_table_scan_plan(txn::ReadTxn& snapshot, const TableScanPlan& plan,
                                               std::span<const Value> params) {
  const RowEvalEnv env{params, snapshot.cancel.get()};
  if (core::cancelled(env.cancel)) return sql_fail(interrupted());
  const TableSchema& t = plan.table();
  if (!plan.key_items) {
    // Chosen at each execution, since the parameter values take part in the choice.
    AccessPath path = plan_access_path(t, &plan.where(), true, params);
    if (const auto* ix = path.get_if<AccessPath::IndexScan>()) {
      // `ix` points into `path`, so the path is moved on only after this branch has been passed.
      if (const CoveringIndex* c = find_covering_index(plan, *ix)) {
        return walk_covering_index(snapshot, plan, *ix, *c, env);
      }
    }
    return scan_and_project(snapshot, plan, std::move(path), env);
  }

  // A nested lookup on this thread (a subquery's) takes fresh buffers.
  LookupScratch local;
  static thread_local bool in_use = false;
  // The outer lookup may still be evaluating expressions over its row; sharing the buffers would
  // let a nested one overwrite it.
  LookupScratch& s = in_use ? local : t_lookup;
  // Has to be read before the flag is set, else a nested call would count as the owner too.
  const bool owner = !in_use;
  in_use = true;
  struct Release {
    bool owner;
    ~Release() {
      // Runs on every return. A nested call leaves the flag set, because the outer lookup is still
      // using the shared buffers.
      if (owner) in_use = false;
    }
  } release{owner};

  bool exact = true;
  auto built = resolve_pk_lookup_key(*plan.key_items, t, params, s.key, &exact);
  if (!built) return std::unexpected(built.error());
  // No key could be formed from the values, so the whole table is scanned and the WHERE itself
  // decides.
  if (!*built) return scan_and_project(snapshot, plan, AccessPath{AccessPath::FullScan{}}, env);

  QueryResult out{plan.column_names(), RowTable(plan.column_names().size())};
  page::PageRef leaf;  // holds the viewed row's leaf until the row is projected
  auto found = snapshot.get_view(t.name(), s.key, s.overflow, leaf);
  if (!found) return sql_fail(SqlError(std::move(found.error())));
  // A missing key is a normal empty result that still carries the column names.
  if (!*found) return out;
  if (auto ok = decode_row_reusing_buffer(plan.row_decode, s.key, **found, s.row, env.cancel); !ok)
    return std::unexpected(ok.error());
  // The lookup settles the WHERE only if the key covers all of it and no constant was converted.
  // With a key equality and a further condition on another column, where_is_key is false and the
  // row found is still tested.
  if (!(plan.where_is_key && exact)) {
    auto keep = row_passes(plan.where(), s.row, t, env);
    if (!keep) return std::unexpected(keep.error());
    if (!*keep) return out;
  }
  if (auto ok = append_projected_row(plan.decode(), t, s.row, env, out.rows); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace quorvel::sql
