/*
 * Applies keyed EXISTS and IN terms to the rows of one outer table as its leaves are walked,
 * putting off the full decode of a row until something needs it. `SemiJoinScanState` carries
 * everything between the steps: `add_keyed_probes` fills its filters and returns the terms left
 * over, `prepare` then derives the column reads from those filters, and `walk_rows_through_probes`
 * tests stored rows and collects the passing ones in `passed_rows`. That order matters, as
 * `prepare` sees only filters already added. Views take another path: their rows are in memory, so
 * they are filtered there and the statement's WHERE is cut down to the residual.
 */
#include "sql/exec/subquery/subquery_semi_join.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/placement.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// The outer table's column a plain operand names (bare, or qualified by the
// table's name or alias), looking through COLLATE when asked to.
std::optional<std::size_t> plain_outer_column(const Expr& e, const OuterTableRef& outer, bool through_collate) {
  const Expr* x = &e;
  while (through_collate && x->is<Expr::Collate>()) x = x->get_if<Expr::Collate>()->expr.get();
  // The qualifier is checked here because `table_column_of` is given only the table and the
  // expression, not the alias.
  if (auto* q = x->get_if<Expr::QualifiedColumn>()) {
    const std::string qualifier = ascii_lowercase(q->table);
    if (qualifier != outer.table->name() && !(outer.alias && ascii_lowercase(*outer.alias) == qualifier)) {
      return std::nullopt;
    }
  }
  return table_column_of(*outer.table, *x);
}

// A linear search of this row's gathered columns. Null means the column was not gathered; a
// gathered SQL NULL still gives a pointer. The pointer lasts only until `gathered` is next
// changed.
const Value* gathered_value(const SemiJoinScanState& st, std::uint64_t position) {
  for (const auto& [p, v] : st.gathered) {
    if (p == position) return &v;
  }
  return nullptr;
}

// Fills `probe` in the order of `wanted`, which for a filter is its key order. A position missing
// from `gathered` would become a default Value, so `needed` must cover the key positions of every
// filter.
void gather_probe_values(const SemiJoinScanState& st, std::span<const std::uint64_t> wanted,
                         std::vector<Value>& probe) {
  probe.clear();
  for (std::uint64_t p : wanted) {
    const Value* v = gathered_value(st, p);
    probe.push_back(v ? *v : Value());
  }
}

// Decodes at most once per row, however many filters ask for it; `row_passes` clears the flag for
// the next row.
SqlStatus decode_whole_row(SemiJoinScanState& st, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> value) {
  if (st.full_decoded) return {};
  if (auto s = st.decoder.decode_full(key, value, st.env.cancel); !s) return s;
  st.full_decoded = true;
  return {};
}

// Whether the row passes every filter; errors end the scan.
SqlResult<bool> row_passes(SemiJoinScanState& st, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> value) {
  // Both must be reset first, or this row would be tested with the previous row's values.
  st.gathered.clear();
  st.full_decoded = false;
  if (st.slots) {
    for (std::size_t i = 0; i < st.needed.size(); ++i) {
      auto v = read_stored_column((*st.slots)[i], key, value);
      if (!v) return std::unexpected(std::move(v.error()));
      st.gathered.emplace_back(st.needed[i], std::move(*v));
    }
  } else {
    if (auto s = st.decoder.decode_with(st.partial_plan, key, value, st.env.cancel); !s) {
      return std::unexpected(s.error());
    }
    for (std::uint64_t p : st.needed) st.gathered.emplace_back(p, st.decoder.scratch()[p]);
  }
  const ColumnMap& outer_map = st.table->column_map();
  std::vector<Value>& probe = st.scratch.probe;
  for (ExistsFilter& f : st.exists_filters) {
    gather_probe_values(st, f.key_positions, probe);
    bool found = false;
    // Without other outer terms the key alone decides, so the row need not be decoded in full.
    if (f.set.outer_terms.empty()) {
      auto r = probe_hashed_row_set(f.set.probe_index, probe, st.env.cancel);
      if (!r) return r;
      found = *r;
    } else {
      HashedRowSet& s = f.set.probe_index;
      if (auto m = find_matching_inner_rows(s.index, s.rows, probe, st.env.cancel, st.scratch.matches); !m) {
        return std::unexpected(m.error());
      }
      // With no candidate for the key `found` stays false, and the full decode is skipped.
      if (!st.scratch.matches.empty()) {
        if (auto d = decode_whole_row(st, key, value); !d) return std::unexpected(d.error());
        auto r = exists_matching_candidate(f.set.outer_terms, f.set.inner_schema->column_map(), s.rows,
                                           st.scratch.matches, st.decoder.scratch(), outer_map, st.outer,
                                           st.env.cancel);
        if (!r) return r;
        found = *r;
      }
    }
    // EXISTS without a match (false, false) and NOT EXISTS with one (true, true) both drop the
    // row.
    if (found == f.negated) return false;
  }
  for (std::size_t i = 0; i < st.in_filters.size(); ++i) {
    InFilter& f = st.in_filters[i];
    gather_probe_values(st, f.key_positions, probe);
    auto any = keyed_in_prefix_found(f.set, probe, st.env.cancel);
    if (!any) return any;
    // With no inner row for the key, IN is false and NOT IN true whatever the operand is, even
    // NULL, so the operand is not read.
    if (!*any) {
      if (f.negated) continue;
      return false;
    }
    Value x;
    const auto& slot = st.in_left_slots[i];
    // `read_stored_column` is not handed the cancel flag, so it is polled here.
    if (slot) {
      if (auto c = check_cancel_flag(st.env.cancel); !c) return std::unexpected(c.error());
    }
    // The cheapest source comes first: a value already gathered for a key, then a single stored
    // column. An operand without a slot, or a row already decoded, is evaluated over the whole
    // row.
    if (slot && !st.full_decoded) {
      if (const Value* g = gathered_value(st, slot->first)) {
        x = *g;
      } else {
        auto v = read_stored_column(slot->second, key, value);
        if (!v) return std::unexpected(std::move(v.error()));
        x = std::move(*v);
      }
    } else {
      if (auto d = decode_whole_row(st, key, value); !d) return std::unexpected(d.error());
      auto v = eval_over_row(f.left, st.decoder.scratch(), outer_map, st.env);
      if (!v) return std::unexpected(std::move(v.error()));
      x = std::move(*v);
    }
    auto answer = keyed_in_value_answer(f.set, probe, x, f.negated, st.env.cancel);
    if (!answer) return answer;
    if (!*answer) return false;
  }
  // The visitor emits a passing row from the decoder, so it must be whole by now.
  if (auto d = decode_whole_row(st, key, value); !d) return std::unexpected(d.error());
  return true;
}

// A conjunct the keyed filters may answer, judged on its shape alone.
bool keyed_shape(const Expr& conjunct, const OuterTableRef& outer, const SchemaCache& schema) {
  if (auto* x = conjunct.get_if<Expr::Exists>()) return keyed_exists_candidate(*x, outer, schema);
  if (auto* in = conjunct.get_if<Expr::InSubquery>()) {
    return schema.get_table(in->subquery->from) && keyed_in_candidate(*in, outer, schema);
  }
  if (auto* b = conjunct.get_if<Expr::BinaryOp>()) {
    auto* sq = b->right->get_if<Expr::ScalarSubquery>();
    return sq && schema.get_table(sq->subquery->from) && subquery_keyed_by_table(*sq->subquery, outer, schema);
  }
  return false;
}

}  // namespace

SemiJoinScanState::SemiJoinScanState(const TableSchema& t, const OuterTableRef& o, RowEvalEnv e)
    : table(&t), outer(o), env(e), decoder(t), passed_rows(t.columns().size()) {}

// Call after the last filter is added and before the first row. Key positions {3, 1} and {1, 4}
// give `needed` = {3, 1, 4}; `slots` runs parallel to it, so only a copy is sorted for the decode
// plan.
void SemiJoinScanState::prepare() {
  needed.clear();
  auto add = [&](std::span<const std::uint64_t> positions) {
    for (std::uint64_t p : positions) {
      if (std::find(needed.begin(), needed.end(), p) == needed.end()) needed.push_back(p);
    }
  };
  for (const ExistsFilter& f : exists_filters) add(f.key_positions);
  for (const InFilter& f : in_filters) add(f.key_positions);
  std::vector<StoredColumnSlot> all;
  for (std::uint64_t p : needed) {
    auto s = column_storage_slot(*table, static_cast<std::size_t>(p));
    // One column without a slot leaves `all` short, so `slots` stays empty and every key column
    // goes through the partial decode.
    if (!s) break;
    all.push_back(*s);
  }
  slots.reset();
  if (all.size() == needed.size()) slots = std::move(all);
  std::vector<std::size_t> sorted(needed.begin(), needed.end());
  std::sort(sorted.begin(), sorted.end());
  partial_plan = build_scan_decode_plan(*table, sorted);
  in_left_slots.clear();
  for (const InFilter& f : in_filters) {
    std::optional<std::pair<std::size_t, StoredColumnSlot>> slot;
    // A COLLATE operand gets no slot and is evaluated over the whole row. An entry is pushed even
    // when empty, since `row_passes` indexes this list by filter number.
    if (auto col = plain_outer_column(f.left, outer, false)) {
      if (auto s = column_storage_slot(*table, *col)) slot.emplace(*col, *s);
    }
    in_left_slots.push_back(slot);
  }
}

// Tells where a column can be read without decoding the row, or none when the row must be decoded.
// A default on any column rules out the whole table, not just that column.
std::optional<StoredColumnSlot> column_storage_slot(const TableSchema& table, std::size_t column) {
  if (table.primary_key().size() != 1 || table.has_virtual_columns()) return std::nullopt;
  for (const ColumnSpec& c : table.columns()) {
    if (c.default_expr) return std::nullopt;
  }
  if (column >= table.columns().size()) return std::nullopt;
  // The primary key column is read from the row's key, so it has no position in the value and its
  // index is a plain 0.
  if (column == table.primary_key()[0]) {
    const bool integer = table.columns()[column].data_type.kind == ValueKind::Integer;
    return StoredColumnSlot{integer ? StoredColumnSlot::Kind::KeyInteger : StoredColumnSlot::Kind::KeyOther, 0};
  }
  const std::uint16_t physical = table.physical_of(column);
  if (physical == kNoPhysicalColumn) return std::nullopt;
  return StoredColumnSlot{StoredColumnSlot::Kind::ValueSlot, physical};
}

// False stops the walk and always comes with `last_error` set; a row that merely fails a filter
// returns true.
bool semi_join_row_visitor(SemiJoinScanState& st, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> value) {
  auto passed = row_passes(st, key, value);
  if (!passed) {
    st.last_error = std::move(passed.error());
    return false;
  }
  if (*passed) st.decoder.emit(st.passed_rows);
  return true;
}

// Splits WHERE at its top-level ANDs. For `EXISTS (...) AND a > 5` with a keyed EXISTS, the result
// is just `a > 5`, which the caller still has to apply to the passed rows.
SqlResult<std::vector<Expr>> add_keyed_probes(StatementContext& ctx, const Expr& where, SemiJoinScanState& st) {
  std::vector<Expr> residual;
  for (const Expr* term : split_conjuncts(where)) {
    if (auto* x = term->get_if<Expr::Exists>()) {
      auto f = build_exists_probe(ctx, *x, st.outer);
      if (!f) return std::unexpected(std::move(f.error()));
      if (*f) {
        st.exists_filters.push_back(std::move(**f));
        continue;
      }
    } else if (auto* in = term->get_if<Expr::InSubquery>(); in && plain_outer_column(*in->expr, st.outer, true)) {
      auto f = build_in_probe(ctx, *in, st.outer);
      if (!f) return std::unexpected(std::move(f.error()));
      if (*f) {
        st.in_filters.push_back(std::move(**f));
        continue;
      }
    }
    residual.push_back(*term);
  }
  return residual;
}

SqlStatus walk_rows_through_probes(const ReadSource& source, const TableSchema& table, SemiJoinScanState& st) {
  std::optional<LeafWalk> walk;
  // The write transaction wins when present; otherwise the snapshot must be set.
  if (source.write_txn) walk.emplace(*source.write_txn);
  else walk.emplace(*source.snapshot);
  if (auto s = load_leaves(*walk, table.name()); !s) return s;
  SqlStatus failed;
  // All shards share the one mutable `st`, so their rows must be visited one at a time.
  auto walked = fold_shards<SqlStatus>(
      *walk, false,
      [&](const LeafShard& shard, SqlStatus& out) {
        out = walk_shard_rows(*walk, shard, [&](page::Bytes k, page::Bytes v) -> SqlResult<bool> {
          if (!semi_join_row_visitor(st, k, v)) return std::unexpected(std::move(*st.last_error));
          return true;
        });
      },
      [&](SqlStatus& s) {
        // Moving the error out leaves `s` without a value, so the next line still returns false.
        if (!s) failed = std::move(s);
        return s.has_value();
      });
  // A shard's own error takes precedence over the status of the fold.
  if (!failed) return failed;
  return walked;
}

// False means the statement and rows are untouched. True means the rows are filtered and WHERE
// holds only the unanswered terms, or nothing.
SqlResult<bool> filter_view_rows_by_keyed_subqueries(StatementContext& ctx, SelectStmt& stmt, JoinSource& source) {
  if (!stmt.where_clause || !source.rows || find_cte_relation(stmt.from) || !ctx.schema.lookup_view(stmt.from)) {
    return false;
  }
  auto schema = table_schema_for_relation(ascii_lowercase(stmt.from), source.columns);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // `outer` points into the local `schema`, which must outlive the filtering below.
  const OuterTableRef outer{&*schema, stmt.from_alias};
  const std::vector<const Expr*> conjuncts = split_conjuncts(*stmt.where_clause);
  // A shape test only: a term that looks keyed here may still come back in the residual.
  if (std::none_of(conjuncts.begin(), conjuncts.end(),
                   [&](const Expr* c) { return keyed_shape(*c, outer, ctx.schema); })) {
    return false;
  }
  auto rest = filter_rows_by_keyed_subqueries(ctx, stmt, outer, *source.rows);
  if (!rest) return std::unexpected(std::move(rest.error()));
  stmt.where_clause = {};
  if (*rest) stmt.where_clause = Box<Expr>(std::move(**rest));
  return true;
}

}  // namespace quorvel::sql
