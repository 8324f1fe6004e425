/*
 * Turns a table schema and a list of wanted columns into a decode plan, then runs that plan on
 * each row's key bytes and record bytes to fill a row indexed by logical column. Building happens
 * once per plan: it adds the inputs of VIRTUAL columns, splits columns between key and record, and
 * prepares defaults and arithmetic shortcuts. Decoding goes key, stored columns, defaults, then
 * VIRTUAL columns, since each VIRTUAL expression reads its inputs from the row being filled.
 * Errors come back as results and stop the row at that step.
 */
#include "sql/values/decode_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/values/casts.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql/values/schema_objects.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

// Returns the first match in declaration order, or nothing when no column carries the name.
std::optional<std::size_t> column_ignoring_case(std::span<const ColumnSpec> cols, std::string_view name) {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (ascii_equal_ignore_case(cols[i].name, name)) return i;
  }
  return std::nullopt;
}

void sort_unique(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<std::size_t> collect_referenced_columns(const SchemaExpr& expr, const ColumnMap& columns) {
  std::vector<ColumnRef> refs;
  expr.collect_column_refs(refs);
  std::vector<std::size_t> out;
  for (const ColumnRef& r : refs) {
    // The evaluator's rule; a name that finds nothing fails when evaluated.
    auto c = r.qualifier.empty() ? columns.resolve(r.name) : columns.resolve_qualified(r.qualifier, r.name);
    // An ambiguous name comes back as an error just like an unknown one, so both are left out here
    // without failing the caller.
    if (c) out.push_back(*c);
  }
  sort_unique(out);
  return out;
}

// Recognises column × constant, optionally plus a constant, and the sum of two columns. The kind
// is set only once the columns are found, so every early return leaves kind 0, which sends
// eval_column_program to the general evaluator. A shape with multiplier 3 and addend 4 becomes
// kind 1 with k = 3 and a = 4.
ColumnProgram match_affine_column_expr(const SchemaExpr& expr, const TableSchema& table) {
  const ArithmeticShape s = expr.arithmetic_shape();
  ColumnProgram p;
  const auto& cols = table.columns();
  switch (s.kind) {
    case ArithmeticShape::Kind::Scaled:
    case ArithmeticShape::Kind::ScaledPlus: {
      auto c = column_ignoring_case(cols, s.column1);
      if (!c) return p;
      p.kind = 1;
      p.c1 = *c;
      p.k = s.multiplier;
      p.a = s.kind == ArithmeticShape::Kind::ScaledPlus ? s.addend : 0;
      return p;
    }
    case ArithmeticShape::Kind::Sum: {
      auto c1 = column_ignoring_case(cols, s.column1);
      auto c2 = column_ignoring_case(cols, s.column2);
      if (!c1 || !c2) return p;
      p.kind = 2;
      p.c1 = *c1;
      p.c2 = *c2;
      return p;
    }
    default: return p;
  }
}

DecodePlan build_scan_decode_plan(const TableSchema& table, std::span<const std::size_t> needed_in) {
  DecodePlan plan;
  const auto& cols = table.columns();
  std::vector<std::size_t> needed(needed_in.begin(), needed_in.end());
  if (table.has_virtual_columns()) {
    // Close over the columns VIRTUAL expressions read.
    for (bool added = true; added;) {
      added = false;
      // The length is fixed for the pass and elements are reached by index, as push_back below
      // grows the vector and may reallocate it.
      const std::size_t n = needed.size();
      for (std::size_t i = 0; i < n; ++i) {
        const ColumnSpec& c = cols[needed[i]];
        if (c.generated_kind != GeneratedKind::Virtual || !c.generated_expr) continue;
        for (std::size_t r : collect_referenced_columns(*c.generated_expr, table.column_map())) {
          if (std::find(needed.begin(), needed.end(), r) == needed.end()) {
            needed.push_back(r);
            added = true;
          }
        }
      }
    }
    sort_unique(needed);
  }
  std::vector<bool> is_needed(cols.size(), false);
  for (std::size_t n : needed) {
    if (n < cols.size()) is_needed[n] = true;
  }
  const auto& pk = table.primary_key();
  // Gives a column's position within the primary key, which need not follow column order: with a
  // key of columns (2, 0), logical column 0 has key index 1.
  auto pk_index = [&pk](std::size_t logical) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] == logical) return i;
    }
    return std::nullopt;
  };
  auto default_entry = [&](std::size_t logical) {
    const ColumnSpec& c = cols[logical];
    return DefaultEntry{table.physical_of(logical), logical, c.default_expr, c.name, c.data_type, c.nullable};
  };
  for (std::size_t n : needed) {
    if (n >= cols.size()) continue;
    if (auto k = pk_index(n)) {
      plan.pk_moves.push_back({*k, n});
    } else {
      // A needed VIRTUAL column outside the key gets a stored move as well; its entry in virtuals
      // runs later and overwrites the slot.
      plan.stored.push_back({table.physical_of(n), n});
    }
  }
  // The complement goes into the rest lists, which decode_logical_row does not read.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (is_needed[i]) continue;
    if (auto k = pk_index(i)) {
      plan.rest_pk_moves.push_back({*k, i});
    } else {
      plan.rest_stored.push_back({table.physical_of(i), i});
    }
  }
  auto by_physical = [](const StoredColumnMove& a, const StoredColumnMove& b) { return a.physical < b.physical; };
  // Sorting must come before the loop below, which copies the moves into two parallel arrays:
  // stored_physical[i] and stored_slots[i] describe the same column, in ascending physical order.
  std::sort(plan.stored.begin(), plan.stored.end(), by_physical);
  std::sort(plan.rest_stored.begin(), plan.rest_stored.end(), by_physical);
  for (const StoredColumnMove& s : plan.stored) {
    if (cols[s.logical].default_expr) plan.defaults.push_back(default_entry(s.logical));
    plan.stored_physical.push_back(s.physical);
    plan.stored_slots.push_back(s.logical);
  }
  for (const StoredColumnMove& s : plan.rest_stored) {
    if (cols[s.logical].default_expr) plan.rest_defaults.push_back(default_entry(s.logical));
  }
  if (table.has_virtual_columns()) {
    for (std::size_t n : needed) {
      if (n >= cols.size()) continue;
      const ColumnSpec& c = cols[n];
      if (c.generated_kind != GeneratedKind::Virtual || !c.generated_expr) continue;
      plan.virtuals.push_back({n, c.data_type, c.nullable, c.generated_expr, match_affine_column_expr(*c.generated_expr, table)});
    }
  }
  plan.needed = std::move(needed);
  plan.columns = &table.column_map();
  plan.logical_count = cols.size();
  // Counts the whole key, not just the needed part, because decoding a key of several columns
  // takes the full count.
  plan.pk_count = pk.size();
  plan.strict = table.strict();
  return plan;
}

// The logical list must be sorted ascending, as membership is a binary search. The rest lists stay
// untouched. A remaining VIRTUAL entry may still read a removed column, whose slot the plan then
// no longer fills.
void remove_entries_for_columns(DecodePlan& plan, std::span<const std::size_t> logical) {
  auto gone = [&logical](std::size_t l) { return std::binary_search(logical.begin(), logical.end(), l); };
  std::erase_if(plan.pk_moves, [&](const PrimaryKeyMove& m) { return gone(m.logical); });
  std::erase_if(plan.stored, [&](const StoredColumnMove& m) { return gone(m.logical); });
  std::erase_if(plan.defaults, [&](const DefaultEntry& m) { return gone(m.logical); });
  std::erase_if(plan.virtuals, [&](const VirtualEntry& m) { return gone(m.logical); });
  std::erase_if(plan.needed, gone);
  // The parallel arrays are rebuilt from the filtered moves, otherwise decoding would still write
  // the removed columns.
  plan.stored_physical.clear();
  plan.stored_slots.clear();
  for (const StoredColumnMove& s : plan.stored) {
    plan.stored_physical.push_back(s.physical);
    plan.stored_slots.push_back(s.logical);
  }
}

// With no row and an empty column map, a column reference finds nothing.
SqlResult<Value> eval_constant_expr(const SchemaExpr& expr, const core::CancelToken* cancel) {
  EvalContext ctx;
  ctx.columns = &ColumnMap::empty();
  ctx.cancel = cancel;
  return expr.eval(ctx);
}

SqlResult<Value> evaluate_column_default(const SchemaExpr& expr, DataType type, bool nullable, std::string_view name,
                                         bool strict, const core::CancelToken* cancel) {
  auto v = eval_constant_expr(expr, cancel);
  if (!v) return v;
  auto c = coerce_to_column_type(*v, type, strict);
  if (!c) return c;
  // Cancellation is checked before the NULL test, so a cancelled statement is not reported as a
  // constraint violation.
  if (auto x = check_cancel(cancel); !x) return std::unexpected(std::move(x.error()));
  if (c->is_null() && !nullable) return sql_fail(SqlError::not_null_violation(std::string(name)));
  return c;
}

// The shortcuts apply only when the operands are integers inside the row; NULL and other kinds go
// to the evaluator. With k = 3 and a = 4, a value of 5 gives 15, then 19.
SqlResult<Value> eval_column_program(const ColumnProgram& p, const SchemaExpr& expr, std::span<const Value> row,
                                     const ColumnMap& columns, std::span<const Value> params) {
  if (p.kind == 1 && p.c1 < row.size() && row[p.c1].is(ValueKind::Integer)) {
    std::int64_t prod, sum;
    // The product must fit by itself: 2^62 × 2 - 1 fails although the final result would fit in 64
    // bits.
    if (__builtin_mul_overflow(row[p.c1].as_integer(), p.k, &prod) || __builtin_add_overflow(prod, p.a, &sum)) {
      return sql_fail(SqlError::integer_overflow());
    }
    return Value::integer(sum);
  }
  if (p.kind == 2 && p.c1 < row.size() && p.c2 < row.size() && row[p.c1].is(ValueKind::Integer) &&
      row[p.c2].is(ValueKind::Integer)) {
    std::int64_t sum;
    if (__builtin_add_overflow(row[p.c1].as_integer(), row[p.c2].as_integer(), &sum)) {
      return sql_fail(SqlError::integer_overflow());
    }
    return Value::integer(sum);
  }
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &columns;
  ctx.params = params;
  return expr.eval(ctx);
}

// Grows the row if needed but never clears it, so slots outside the plan keep their values. On an
// error the row may be partly filled.
SqlStatus decode_logical_row(const DecodePlan& plan, std::span<const std::uint8_t> pk_bytes,
                             std::span<const std::uint8_t> record, std::vector<Value>& row,
                             const core::CancelToken* cancel) {
  if (row.size() < plan.logical_count) row.resize(plan.logical_count);
  // A single-column key is decoded as one tagged value, a longer one as a list picked from by key
  // index. With no key column needed, the key bytes are not read.
  if (plan.pk_count == 1 && !plan.pk_moves.empty()) {
    auto v = decode_tagged_value(pk_bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    row[plan.pk_moves.front().logical] = std::move(v->value);
  } else if (!plan.pk_moves.empty()) {
    auto vals = decode_key_values(pk_bytes, plan.pk_count);
    if (!vals) return std::unexpected(std::move(vals.error()));
    for (const PrimaryKeyMove& m : plan.pk_moves) row[m.logical] = std::move((*vals)[m.key_index]);
  }
  if (!plan.stored.empty()) {
    if (auto s = decode_row_columns(record, plan.stored_physical, plan.stored_slots, row); !s) return s;
  }
  if (!plan.defaults.empty()) {
    auto count = row_record_column_count(record);
    if (!count) return std::unexpected(std::move(count.error()));
    for (const DefaultEntry& d : plan.defaults) {
      // Only columns past the record's end take their default. In a record of 3 columns, physical
      // 2 keeps what was stored, even NULL, while physical 3 gets its DEFAULT.
      if (d.physical < *count) continue;
      auto v = evaluate_column_default(*d.expr, d.data_type, d.nullable, d.name, plan.strict, cancel);
      if (!v) return std::unexpected(std::move(v.error()));
      row[d.logical] = std::move(*v);
    }
  }
  for (const VirtualEntry& ve : plan.virtuals) {
    auto v = eval_column_program(ve.program, *ve.expr, row, plan.columns ? *plan.columns : ColumnMap::empty(), {});
    if (!v) return std::unexpected(std::move(v.error()));
    // NULL skips coercion and is settled here, either as an error or as an empty value.
    if (v->is_null()) {
      if (!ve.nullable) {
        return fail_invalid(fmt::format("VIRTUAL generated column at position {} produced NULL but is NOT NULL", ve.logical));
      }
      row[ve.logical] = Value();
      continue;
    }
    auto c = coerce_to_column_type(*v, ve.data_type, plan.strict);
    if (!c) return std::unexpected(std::move(c.error()));
    row[ve.logical] = std::move(*c);
  }
  return {};
}

SqlStatus decode_row_reusing_buffer(const DecodePlan& plan, std::span<const std::uint8_t> pk_bytes,
                                    std::span<const std::uint8_t> record, std::vector<Value>& row,
                                    const core::CancelToken* cancel) {
  // When the size already fits, only the needed slots are reset, so a value from the previous row
  // cannot linger in them; other slots keep their contents.
  if (row.size() == plan.logical_count) {
    for (std::size_t n : plan.needed) {
      if (n < row.size()) row[n] = Value();
    }
  } else {
    // Clearing first makes every slot a fresh value; resize alone would keep the old leading ones.
    row.clear();
    row.resize(plan.logical_count);
  }
  return decode_logical_row(plan, pk_bytes, record, row, cancel);
}

}  // namespace quorvel::sql
