/*
 * Runs simple UPDATEs by rewriting stored records in a single pass. try_update_write_loop first
 * checks the table, the SET list and the access path, and may decline only during that stage. Its
 * step lambda then takes one entry through decoding, range test, WHERE, evaluation and
 * re-encoding, and gathers the new records in a batch. The table is written after the scan has
 * ended, so the scan does not meet its own output and an error in a row leaves the table
 * untouched. The other functions place a key against range bounds and patch one value inside a
 * record.
 */
#include "sql/exec/dml/update_loop.h"

#include <algorithm>
#include <cstring>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/exec/dml/dml_expr_walk.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/index_maint.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/session/row_decode.h"
#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/row_record.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

// Values with tags 3 to 9 have their payload right after the tag byte in encode_value's output;
// for other tags overwrite_slot_in_place skips four more bytes.
bool fixed_width_tag(std::uint8_t tag) { return tag >= 3 && tag <= 9; }

// column is the index in table.columns(), slot the position in the stored record; the two can
// differ, so they are not interchangeable. expr points into the statement, which must outlive the
// loop.
struct Assignment {
  std::size_t column = 0;
  std::size_t slot = 0;
  const Expr* expr = nullptr;
};

// The columns an expression reads, added to `needed`; false when a name is
// not a stored column of the table (the general path reports it).
bool add_read_columns(const Expr& e, const TableSchema& table, std::vector<std::size_t>& needed) {
  // The walk goes on after a name that cannot be served, so needed may have grown even when the
  // answer is false. The caller then declines and drops the list.
  bool served = true;
  visit_column_refs(e, [&](std::string_view, std::string_view name) {
    auto c = table_column_named(table, name);
    if (!c || table.columns()[*c].is_generated()) {
      served = false;
      return;
    }
    // Keeps a column once however often it is read: SET a = b + b adds b a single time.
    if (std::find(needed.begin(), needed.end(), *c) == needed.end()) needed.push_back(*c);
  });
  return served;
}

}  // namespace

// With bounds >= 10 and < 20, key 5 is Before, 10 is InRange, and 20 and 25 are After. List order
// matters when the bounds exclude each other: with > 20, < 10, key 15 is Before, but with the two
// swapped it is After, which ends a scan.
KeyRangeTest compare_key_bounds(const Value& key, std::span<const KeyBound> bounds) {
  for (const auto& [op, bound] : bounds) {
    const auto c = Value::compare_general(key, bound);
    switch (op) {
      case BinaryOpKind::Lt: if (c >= 0) return KeyRangeTest::After; break;
      case BinaryOpKind::LtEq: if (c > 0) return KeyRangeTest::After; break;
      case BinaryOpKind::Gt: if (c <= 0) return KeyRangeTest::Before; break;
      case BinaryOpKind::GtEq: if (c < 0) return KeyRangeTest::Before; break;
      default: break;
    }
  }
  return KeyRangeTest::InRange;
}

// A failure comes in two parts, the Failed result and the reason in error; with other results
// error is left as it was.
KeyRangeTest test_key_range(std::span<const std::uint8_t> key, bool integer_key, std::span<const KeyBound> bounds,
                            std::optional<SqlError>& error) {
  if (integer_key) {
    // Emptiness is tested first so that key[0] is not read from an empty key. The tag byte is then
    // cut off, because decode_key_integer is given what follows it.
    if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) {
      error.emplace(SqlError::invalid_value("not an integer key"));
      return KeyRangeTest::Failed;
    }
    auto d = decode_key_integer(key.subspan(1));
    if (!d) {
      error.emplace(std::move(d.error()));
      return KeyRangeTest::Failed;
    }
    return compare_key_bounds(Value::integer(d->value), bounds);
  }
  auto d = decode_key_values(key, 1);
  if (!d) {
    error.emplace(std::move(d.error()));
    return KeyRangeTest::Failed;
  }
  return compare_key_bounds((*d)[0], bounds);
}

// The record starts with two bytes, low byte first, whose low 15 bits are the column count,
// followed by a bitmap with one NULL bit per column and then the values. With 10 columns the
// bitmap takes (10 + 7) / 8 = 2 bytes, so values start at byte 4, and the bit for slot 9 is bit 1
// of byte 3.
SqlResult<bool> overwrite_slot_in_place(ByteBuffer& record, std::size_t slot, const Value& v) {
  if (record.size() < 2) return fail_invalid("row data too short");
  const std::size_t count = (record[0] | (record[1] << 8)) & 0x7FFF;
  const bool compact = (record[1] << 8) & kRowFormatFlag;
  const std::size_t bitmap = (count + 7) / 8;
  if (record.size() < 2 + bitmap) return fail_invalid("truncated null bitmap");
  auto null_at = [&](std::size_t i) { return (record[2 + i / 8] >> (i % 8)) & 1; };
  // The slot is compared with the count before its bit is read, which keeps null_at inside the
  // bitmap. A NULL on either side cannot be patched, since NULL columns have no bytes among the
  // values.
  if (slot >= count || v.is_null() || null_at(slot)) return false;
  std::size_t pos = 2 + bitmap;
  for (std::size_t i = 0; i < slot; ++i) {
    if (null_at(i)) continue;
    auto s = encoded_column_span(record, pos, compact);
    if (!s) return std::unexpected(std::move(s.error()));
    pos = s->next;
  }
  auto old = encoded_column_span(record, pos, compact);
  if (!old) return std::unexpected(std::move(old.error()));
  ByteBuffer fresh;
  if (auto e = encode_value(v, fresh); !e) return std::unexpected(std::move(e.error()));
  const std::uint8_t tag = fresh[0];
  // The payload lengths must agree, or the values behind this one would have to move. A fresh
  // encoding of 9 bytes with a tag outside 3 to 9 has a payload of 4 and fits only over an old
  // payload of 4.
  const std::size_t head = fixed_width_tag(tag) ? 1 : 5;
  if (fresh.size() < head || fresh.size() - head != old->payload.size()) return false;
  // Only the tag and the payload are overwritten; bytes between them keep their old content, so in
  // the compact format both tags must belong to the same class.
  if (compact && fixed_width_tag(tag) != fixed_width_tag(old->tag)) return false;
  record[pos] = tag;
  // The old payload is a view into record; its distance from the start is used to reach the same
  // bytes through record's own pointer.
  std::memcpy(record.data() + (old->payload.data() - record.data()), fresh.data() + head, fresh.size() - head);
  return true;
}

SqlResult<std::optional<ExecutionResult>> try_update_write_loop(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const UpdateStmt& stmt, const TableSchema& table,
                                                                std::span<const Value> params) {
  const auto& cols = table.columns();
  // Preconditions: decline before reading any row.
  if (stmt.returning || !table.indexes().empty() || !table.foreign_keys().empty() ||
      !table.check_constraints().empty() || !foreign_keys_referencing(schema, table.name()).empty()) {
    return std::nullopt;
  }
  for (const ColumnSpec& c : cols) {
    if (c.check_sql || c.is_generated()) return std::nullopt;
  }
  // Only the event kind counts: an UPDATE OF trigger declines the loop even when its columns are
  // not assigned.
  for (const TriggerDef& t : schema.table_triggers(table.name())) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Update) return std::nullopt;
    }
  }
  std::vector<Assignment> assignments;
  // Starts with the key columns because the range test in step reads the first of them from the
  // decoded row, whether or not the statement names it.
  std::vector<std::size_t> needed(table.primary_key().begin(), table.primary_key().end());
  for (const auto& [name, expr] : stmt.assignments) {
    auto c = table.find_column(name);
    if (!c) return std::nullopt;
    // A new key value would move the row to another entry, while the batch writes records back
    // under the keys they were read with.
    if (std::find(table.primary_key().begin(), table.primary_key().end(), *c) != table.primary_key().end()) {
      return std::nullopt;
    }
    const std::uint16_t slot = table.physical_of(*c);
    if (slot == kNoPhysicalColumn) return std::nullopt;
    if (!add_read_columns(expr, table, needed)) return std::nullopt;
    assignments.push_back({*c, slot, &expr});
  }
  const Expr* where = stmt.where_clause ? stmt.where_clause.get() : nullptr;
  AccessPath path = plan_access_path(table, where, false, params);
  // True when the access path alone decides WHERE, so that step need not evaluate it; a missing
  // WHERE counts as decided.
  bool exact = where == nullptr;
  if (const auto* l = path.get_if<AccessPath::PkLookup>()) exact |= l->exact;
  if (const auto* r = path.get_if<AccessPath::PkRange>()) exact |= r->exact;
  if (!path.is<AccessPath::FullScan>() && !path.is<AccessPath::PkLookup>() && !path.is<AccessPath::PkRange>()) {
    return std::nullopt;
  }
  // where is non-null here, since exact starts as true without one.
  if (!exact && !add_read_columns(*where, table, needed)) return std::nullopt;

  const DecodePlan plan = build_scan_decode_plan(table, needed);
  const core::CancelToken* cancel = txn.cancel.get();
  std::vector<Value> row;
  // New values are kept apart from row until the last expression is evaluated: SET a = b, b = a on
  // (1, 2) gives fresh = {2, 1}.
  std::vector<Value> fresh(assignments.size());
  std::vector<Value> slots;
  txn::KeyValuePairs batch;
  EvalContext ctx;
  ctx.columns = &table.column_map();
  ctx.cancel = cancel;
  // Compiled once: a statement's expressions are the same for every row.
  const CompiledExpr where_program = exact ? CompiledExpr() : CompiledExpr::compile(*where, table.column_map());
  std::vector<CompiledExpr> assignment_programs;
  assignment_programs.reserve(assignments.size());
  for (const Assignment& a : assignments) {
    assignment_programs.push_back(CompiledExpr::compile(*a.expr, table.column_map()));
  }

  // One entry: decode what is read, filter, evaluate, rewrite the record.
  auto step = [&](page::Bytes key, page::Bytes value) -> SqlResult<KeyRangeTest> {
    if (auto s = decode_logical_row(plan, key, value, row, cancel); !s) return std::unexpected(std::move(s.error()));
    if (const auto* r = path.get_if<AccessPath::PkRange>()) {
      const KeyRangeTest b = compare_key_bounds(row[table.primary_key()[0]], r->bounds);
      // Skips the entry in both cases; visit turns After into the end of the scan, which relies on
      // entries arriving in ascending key order.
      if (b != KeyRangeTest::InRange) return b;
    }
    ctx.row = row;
    if (!exact) {
      auto v = where_program.eval(ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      // Before stands for "skip and go on" here and says nothing about the key's position; After
      // would end the scan at the first row WHERE rejects.
      if (!value_is_true(*v)) return KeyRangeTest::Before;
    }
    // Every expression reads the row as it was.
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      auto v = assignment_programs[i].eval(ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      const ColumnSpec& col = cols[assignments[i].column];
      if (v->is_null()) {
        if (!col.nullable) return sql_fail(SqlError::not_null_violation(col.name));
      } else {
        auto cv = coerce_for_column(std::move(*v), col, table.strict(), parameter_number(*assignments[i].expr));
        if (!cv) return std::unexpected(std::move(cv.error()));
        *v = std::move(*cv);
      }
      fresh[i] = std::move(*v);
    }
    // A copy is patched and value stays intact, because the rebuild below decodes it again if a
    // later assignment does not fit after an earlier one was already written.
    ByteBuffer record(value.begin(), value.end());
    auto count = row_record_column_count(record);
    if (!count) return std::unexpected(std::move(count.error()));
    // A record with fewer columns than the table stores, say 4 of 5, goes straight to re-encoding.
    bool in_place = *count >= table.physical_count();
    for (std::size_t i = 0; in_place && i < assignments.size(); ++i) {
      auto w = overwrite_slot_in_place(record, assignments[i].slot, fresh[i]);
      if (!w) return std::unexpected(std::move(w.error()));
      in_place = *w;
    }
    if (!in_place) {
      // A width change, a NULL or an older, shorter row: encode the row again.
      auto full = decode_row(table, key, value, cancel);
      if (!full) return std::unexpected(std::move(full.error()));
      // The rebuilt row is indexed by column, not by slot. A column assigned twice ends with its
      // last value on both routes.
      for (std::size_t i = 0; i < assignments.size(); ++i) (*full)[assignments[i].column] = fresh[i];
      if (auto s = encode_stored_row(table, *full, slots, record); !s) return std::unexpected(std::move(s.error()));
    }
    // Exactly 1073741824 bytes still pass. An error here comes before the batch is written.
    if (record.size() > 1073741824) return sql_fail(SqlError::row_too_large(record.size(), 1073741824));
    txn::push_key_value_pair(batch, std::vector<std::uint8_t>(key.begin(), key.end()), std::move(record));
    return KeyRangeTest::InRange;
  };

  if (const auto* l = path.get_if<AccessPath::PkLookup>()) {
    ByteBuffer key;
    for (const Value& v : l->values) encode_key_value(v, key);
    auto stored = txn.get(table.name(), key);
    if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
    // A missing key is no error: the batch stays empty and the statement reports 0 rows.
    if (*stored) {
      auto r = step(key, **stored);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  } else {
    ByteBuffer start;
    // The start key only positions the scan; step still tests the bounds on the entries it meets.
    // For a full scan it stays empty.
    if (const auto* r = path.get_if<AccessPath::PkRange>()) start = r->start_key;
    auto visit = [&](page::Bytes k, page::Bytes v) -> SqlResult<bool> {
      auto r = step(k, v);
      if (!r) return std::unexpected(std::move(r.error()));
      return *r != KeyRangeTest::After;
    };
    auto visited = txn.for_each_entry<SqlError>(table.name(), start, visit);
    if (!visited) return std::unexpected(std::move(visited.error()));
  }
  // Last chance to stop before the first write.
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  if (batch.empty()) return ExecutionResult::rows_affected(0);
  auto written = txn.update_batch(table.name(), batch);
  if (!written) return sql_fail(SqlError::storage(std::move(written.error())));
  // Runs only after a successful write, so an UPDATE that matched nothing leaves the cached entry
  // alone.
  if (auto s = note_rows_changed(schema, table.name(), *written); !s) return std::unexpected(std::move(s.error()));
  return ExecutionResult::rows_affected(*written);
}

}  // namespace quorvel::sql
