/*
 * Decides for table scans which stored entries pass a WHERE and appends the passing rows to a
 * RowTable. prepare_full_scan_filter picks one strategy per scan, and filter_full_scan_cell
 * applies it to an entry: simple column tests read the key or record bytes and decode the row once
 * it passes, while other filters decode the columns they read, evaluate, then complete the row.
 * RowDecoder keeps the row in its scratch buffer between those steps, so filter decode,
 * evaluation, complete_with and emit must run in that order on one entry. Pointers to the WHERE
 * and column maps are borrowed.
 */
#include "sql/exec/scan/scan_filter.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "sql/eval/collation.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/sort/sort.h"
#include "sql/json/json_ops.h"
#include "sql/json/json_value.h"
#include "sql/parser/placement.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {

namespace {


std::vector<std::size_t> all_columns(const TableSchema& t) {
  std::vector<std::size_t> v(t.columns().size());
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

// The columns not in `needed`, which must be ascending because it is probed by binary search. With
// four columns and needed {1, 3} the result is {0, 2}; with every column needed it is empty.
std::vector<std::size_t> complement(const TableSchema& t, std::span<const std::size_t> needed) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < t.columns().size(); ++i) {
    if (!std::binary_search(needed.begin(), needed.end(), i)) out.push_back(i);
  }
  return out;
}

// The two plans are disjoint and together cover the table, so running the filter plan and then the
// completion plan yields the whole row without decoding a column twice.
SplitDecodePlan split_plan(const TableSchema& t, std::span<const std::size_t> needed) {
  return {build_scan_decode_plan(t, needed), build_scan_decode_plan(t, complement(t, needed))};
}

bool is_numeric(ValueKind k) noexcept { return k == ValueKind::Integer || k == ValueKind::Real; }

// The constant compares with the column's stored values the same way on the
// stored bytes as through the evaluator.
bool comparable_with(const ColumnSpec& c, const Value& v) noexcept {
  // A NULL constant fits a column of any kind here; extract_column_between turns NULL bounds away
  // before it asks.
  if (v.is_null()) return true;
  // INTEGER and REAL mix freely, so an INTEGER column may be compared with 2.5 on this route.
  if (is_numeric(c.data_type.kind)) return is_numeric(v.kind());
  // Under a collation other than Binary, equality and order can differ from those of the bytes: a
  // case-insensitive one calls 'A' and 'a' equal. Such columns are left to the evaluator.
  if (c.data_type.kind == ValueKind::Text && c.key_collation != Collation::Binary) return false;
  return v.kind() == c.data_type.kind;
}

// Finds where the column's value can be read without decoding the row. The result stays NotUsable
// when it can't be, and the extract functions then give up so that the WHERE takes a decoding
// route.
ColumnLocation locate_column(const TableSchema& t, std::size_t col, const RowEvalEnv& env) {
  ColumnLocation loc;
  const ColumnSpec& c = t.columns()[col];
  const auto& pk = t.primary_key();
  // The key is searched first, so a primary-key column is read from the entry's key and the checks
  // for stored columns below don't apply to it.
  for (std::size_t i = 0; i < pk.size(); ++i) {
    if (pk[i] == col) {
      loc.kind = ColumnLocation::Kind::Key;
      loc.key_position = i;
      loc.key_count = pk.size();
      return loc;
    }
  }
  if (c.generated_kind == GeneratedKind::Virtual || t.physical_of(col) == kNoPhysicalColumn) return loc;
  // The default is evaluated once here, and read_column copies it for each record that lacks the
  // column. Without a default, absent_value stays empty and such a record reads as NULL.
  if (c.default_expr) {
    auto v = evaluate_column_default(*c.default_expr, c.data_type, c.nullable, c.name, t.strict(), env.cancel);
    // A default that fails to evaluate leaves the location NotUsable instead of failing the scan's
    // preparation.
    if (!v) return loc;
    loc.absent_value = std::move(*v);
  }
  loc.kind = ColumnLocation::Kind::Stored;
  loc.slot = t.physical_of(col);
  return loc;
}

// The value of a literal or a bound parameter; other expressions, even constant arithmetic such as
// 1 + 2, give none.
std::optional<Value> scan_constant(const Expr& e, const RowEvalEnv& env) {
  if (auto* l = e.get_if<Expr::Literal>()) return l->value;
  if (auto* p = e.get_if<Expr::Parameter>()) {
    auto params = env.params.empty() ? statement_parameters() : env.params;
    // Parameter numbers start at 1: with two parameters, 1 and 2 are valid while 0 and 3 give
    // none. No error is raised here; a compiled filter reports the mismatch when it evaluates the
    // parameter.
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  return std::nullopt;
}

// The value of a key column or a whole stored column as a Value; for stored
// columns without an offset `cell_out` receives the cell instead.
struct ColumnRead {
  std::optional<Value> value;
  std::optional<ColumnCell> cell;
};

// On success exactly one of `value` and `cell` is set. The cell comes back just for a stored
// column that is present in the record when `want_value` is false, so callers test `cell` first
// and may then dereference `value`.
SqlResult<ColumnRead> read_column(const ColumnLocation& loc, std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> record, bool want_value) {
  ColumnRead r;
  if (loc.kind == ColumnLocation::Kind::Key) {
    std::size_t at = 0;
    // Key values have no index, and the length of one is known only by decoding it, so reaching
    // position 2 means decoding positions 0 and 1 first. The loop has no count of its own: it ends
    // at key_position or at a decoding error.
    for (std::size_t i = 0;; ++i) {
      auto d = decode_tagged_value(key.subspan(at));
      if (!d) return std::unexpected(std::move(d.error()));
      if (i == loc.key_position) {
        r.value = std::move(d->value);
        return r;
      }
      at += d->consumed;
    }
  }
  auto d = decode_row_column(record, loc.slot);
  if (!d) return std::unexpected(std::move(d.error()));
  if (d->absent) {
    r.value = loc.absent_value ? *loc.absent_value : Value();
    return r;
  }
  if (!want_value) {
    r.cell = d->cell;
    return r;
  }
  auto v = materialize_value(d->cell);
  if (!v) return std::unexpected(std::move(v.error()));
  r.value = std::move(*v);
  return r;
}

// Tests `column +/- literal` against the constant with the evaluator's operators. For `a + 1 > 4`
// and a stored 4, the shifted value is 5 and 5 > 4 holds. An error from the arithmetic is returned
// to the caller, not treated as a row that fails the test.
SqlResult<bool> compare_with_offset(const Value& v, const ColumnComparison& c) {
  auto shifted = apply_binary_op(v, c.offset->op, c.offset->literal);
  if (!shifted) return std::unexpected(std::move(shifted.error()));
  // The operator was kept as written when the constant stood on the left, so the operands go back
  // in their written order here.
  auto r = c.offset->constant_first ? apply_binary_op(c.constant, c.op, *shifted)
                                    : apply_binary_op(*shifted, c.op, c.constant);
  if (!r) return std::unexpected(std::move(r.error()));
  return value_is_true(*r);
}


}  // namespace

// The result keeps pointers to `where` and to the table's column map, so both must outlive it. An
// empty optional is a success: the table needs no special decoding.
SqlResult<std::optional<ScanFilter>> build_generated_columns_plan(const TableSchema& table, const Expr* where,
                                                                  const core::CancelToken* cancel) {
  if (!table.has_virtual_columns()) return std::optional<ScanFilter>();
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  ScanFilter f;
  f.full = build_scan_decode_plan(table, all_columns(table));
  f.column_map = &table.column_map();
  f.where = where;
  if (where) {
    auto needed = referenced_table_columns(*where, table);
    // When the referenced columns can't be determined, the filter plan takes the whole row and the
    // completion plan is built for no columns, which keeps the split valid without saving work.
    f.split = split_plan(table, needed ? *needed : all_columns(table));
  }
  return std::optional<ScanFilter>(std::move(f));
}

// Recognises a WHERE that is a single comparison and returns none for anything else, including AND
// chains. None is not an error; the caller tries the next strategy.
std::optional<ColumnComparison> extract_column_comparison(const Expr& where, const TableSchema& table,
                                                          const RowEvalEnv& env) {
  auto* b = where.get_if<Expr::BinaryOp>();
  if (!b || !is_comparison_op(b->op)) return std::nullopt;
  // One side a constant, the other a column or column +/- literal.
  const Expr* col_side = b->left.get();
  const Expr* const_side = b->right.get();
  auto constant = scan_constant(*const_side, env);
  bool constant_first = false;
  // The right side is tried as the constant first. If it isn't one, the sides swap and
  // constant_first records that the written order was `constant op column`.
  if (!constant) {
    std::swap(col_side, const_side);
    constant = scan_constant(*const_side, env);
    constant_first = true;
  }
  if (!constant) return std::nullopt;
  ColumnComparison c;
  c.op = b->op;
  c.constant = std::move(*constant);
  std::optional<std::size_t> col = table_column_of(table, *col_side);
  if (!col) {
    auto* arith = col_side->get_if<Expr::BinaryOp>();
    if (!arith || (arith->op != BinaryOpKind::Add && arith->op != BinaryOpKind::Sub)) return std::nullopt;
    // The literal must be the right operand: `a + 1` and `a - 1` match, `1 + a` does not.
    auto* lit = arith->right->get_if<Expr::Literal>();
    col = table_column_of(table, *arith->left);
    if (!col || !lit || !is_numeric(lit->value.kind())) return std::nullopt;
    if (!is_numeric(table.columns()[*col].data_type.kind)) return std::nullopt;
    // With an offset the operator stays unflipped and the written order is stored instead;
    // compare_with_offset uses it to place the operands.
    c.offset = ColumnOffset{arith->op, lit->value, constant_first};
  } else if (constant_first) {
    // A bare column is normalised to stand on the left, because the cell comparison takes the
    // column's value first: `5 < a` becomes `a > 5`.
    c.op = flip_comparison(c.op);
  }
  if (!comparable_with(table.columns()[*col], c.constant)) return std::nullopt;
  c.location = locate_column(table, *col, env);
  if (c.location.kind == ColumnLocation::Kind::NotUsable) return std::nullopt;
  return c;
}

// Accepts BETWEEN and NOT BETWEEN over a plain column, with both bounds constant and comparable on
// the stored bytes.
std::optional<ColumnBetween> extract_column_between(const Expr& where, const TableSchema& table,
                                                    const RowEvalEnv& env) {
  auto* bt = where.get_if<Expr::Between>();
  if (!bt) return std::nullopt;
  auto col = table_column_of(table, *bt->expr);
  auto lo = scan_constant(*bt->low, env);
  auto hi = scan_constant(*bt->high, env);
  // NULL bounds are left to the evaluator: NOT BETWEEN over them is not a plain negation.
  if (!col || !lo || !hi || lo->is_null() || hi->is_null()) return std::nullopt;
  const ColumnSpec& cs = table.columns()[*col];
  if (!comparable_with(cs, *lo) || !comparable_with(cs, *hi)) return std::nullopt;
  ColumnBetween r{std::move(*lo), std::move(*hi), bt->negated, locate_column(table, *col, env)};
  if (r.location.kind == ColumnLocation::Kind::NotUsable) return std::nullopt;
  return r;
}

// Accepts a non-negated IN over a plain INTEGER column. One value of another kind rejects the
// whole set, since the members are kept as plain int64 values.
std::optional<ColumnIntegerSet> extract_column_integer_set(const Expr& where, const TableSchema& table,
                                                          const RowEvalEnv& env) {
  const auto* in = where.get_if<Expr::InSet>();
  if (!in || in->negated || in->values.empty()) return std::nullopt;
  const std::optional<std::size_t> col = table_column_of(table, *in->expr);
  if (!col || table.columns()[*col].data_type.kind != ValueKind::Integer) return std::nullopt;
  ColumnIntegerSet s;
  for (const Value& v : in->values) {
    if (!v.is(ValueKind::Integer)) return std::nullopt;
    s.values.push_back(v.as_integer());
  }
  // Sorting must come before index_values, which takes front() and back() as the smallest and
  // largest value, and contains falls back to a binary search. Duplicates do no harm: they set the
  // same bit twice.
  std::sort(s.values.begin(), s.values.end());
  s.index_values();
  s.location = locate_column(table, *col, env);
  if (s.location.kind == ColumnLocation::Kind::NotUsable) return std::nullopt;
  return s;
}

// Sets spanning at most this many integers keep a bitmap (8 KiB at most).
constexpr std::uint64_t kDenseIntegerSpan = std::uint64_t{1} << 16;

// Builds one bit per integer from the smallest value to the largest. For {10, 75} the span is 65,
// which takes 65 / 64 + 1 = 2 words; 75 lands at offset 65, word 1, bit 1.
void ColumnIntegerSet::index_values() {
  // Cleared first so that an early return leaves no bitmap of earlier values; an empty `dense` is
  // what sends contains to the binary search.
  dense.clear();
  if (values.empty()) return;
  // Unsigned differences: the span of any two int64 values fits.
  const std::uint64_t span = static_cast<std::uint64_t>(values.back()) - static_cast<std::uint64_t>(values.front());
  // The comparison is >= because a span of 65535 already needs 65536 bits, which is 1024 words. A
  // span of 65536 stays with the binary search.
  if (span >= kDenseIntegerSpan) return;
  dense.assign(span / 64 + 1, 0);
  for (const std::int64_t v : values) {
    const std::uint64_t at = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(values.front());
    dense[at / 64] |= std::uint64_t{1} << (at % 64);
  }
}

bool ColumnIntegerSet::contains(std::int64_t v) const noexcept {
  if (dense.empty()) return std::binary_search(values.begin(), values.end(), v);
  // Below the first value the difference wraps past the bitmap.
  const std::uint64_t at = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(values.front());
  // The word index is checked before the word is read. With 10 as the first value, 9 gives offset
  // 2^64 - 1, whose word index is far beyond the bitmap. Values above the last one either miss the
  // bitmap too or hit a zero bit in its last word.
  return at / 64 < dense.size() && ((dense[at / 64] >> (at % 64)) & 1) != 0;
}

// True or false when the stored value decides; none when it is neither NULL
// nor an INTEGER (the evaluator then decides).
SqlResult<std::optional<bool>> eval_column_integer_set(const ColumnIntegerSet& s, std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> value) {
  if (s.location.kind == ColumnLocation::Kind::Stored) {
    // The usual entry, an eight-byte INTEGER or a NULL, is tested where it
    // lies; anything else takes the checked decoding below.
    const ColumnEntry e = locate_column_entry(value, s.location.slot);
    // `NULL IN (...)` is NULL, which does not satisfy a WHERE, so the row is rejected without
    // consulting the set.
    if (e.state == ColumnEntry::State::Null) return std::optional<bool>(false);
    // The size check keeps the copy below within the payload. An entry that is absent, malformed
    // or of another type falls through to read_column, which supplies defaults and reports errors.
    if (e.state == ColumnEntry::State::Found && e.span.tag == static_cast<std::uint8_t>(KeyTag::Integer) &&
        e.span.payload.size() == sizeof(std::int64_t)) {
      std::int64_t n;
      // Copied rather than read through a pointer, as a payload inside a byte span need not be
      // aligned for an int64.
      std::memcpy(&n, e.span.payload.data(), sizeof n);
      return std::optional<bool>(s.contains(n));
    }
  }
  auto r = read_column(s.location, key, value, false);
  if (!r) return std::unexpected(std::move(r.error()));
  std::optional<std::int64_t> n;
  if (r->cell) {
    if (r->cell->kind == ColumnCell::Kind::Null) return std::optional<bool>(false);
    if (r->cell->kind == ColumnCell::Kind::Integer) n = r->cell->i;
  } else {
    if (r->value->is_null()) return std::optional<bool>(false);
    if (r->value->is(ValueKind::Integer)) n = r->value->as_integer();
  }
  // A non-NULL value of another kind, such as a REAL, is left undecided: comparing it with
  // integers is the evaluator's business.
  if (!n) return std::optional<bool>();
  return std::optional<bool>(s.contains(*n));
}

// Tests one entry without decoding the row. With an offset a Value is requested, because the
// arithmetic works on Values; otherwise a stored cell is compared as it lies.
SqlResult<bool> eval_column_comparison(const ColumnComparison& c, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  auto r = read_column(c.location, key, value, c.offset.has_value());
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->cell) return compare_cell_op(*r->cell, c.op, c.constant);
  if (c.offset) return compare_with_offset(*r->value, c);
  return compare_values_op(*r->value, c.op, c.constant);
}

SqlResult<bool> eval_column_between(const ColumnBetween& b, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value) {
  auto r = read_column(b.location, key, value, false);
  if (!r) return std::unexpected(std::move(r.error()));
  bool in_range = false;
  if (r->cell) {
    // NULL fails both BETWEEN and NOT BETWEEN, so it must return before the negation at the end,
    // which would otherwise turn a false into a match.
    if (r->cell->kind == ColumnCell::Kind::Null) return false;
    auto ge = compare_cell_op(*r->cell, BinaryOpKind::GtEq, b.low);
    if (!ge) return ge;
    auto le = compare_cell_op(*r->cell, BinaryOpKind::LtEq, b.high);
    if (!le) return le;
    in_range = *ge && *le;
  } else {
    if (r->value->is_null()) return false;
    in_range = compare_values_op(*r->value, BinaryOpKind::GtEq, b.low) &&
               compare_values_op(*r->value, BinaryOpKind::LtEq, b.high);
  }
  // With bounds 3 and 7, a stored 9 is out of range: BETWEEN rejects it and NOT BETWEEN accepts
  // it. Both bounds are inclusive.
  return b.negated ? !in_range : in_range;
}

// Compiles recursively and resolves names and collations once, so evaluation reads columns by
// position. Node types without a case of their own become Other nodes holding a compiled program.
// The result can point into `e`, which must stay alive while it is used.
CompiledFilter compile_filter(const Expr& e, const ColumnMap& columns) {
  CompiledFilter f;
  using K = CompiledFilter::Kind;
  if (auto* l = e.get_if<Expr::Literal>()) {
    f.kind = K::Constant;
    f.constant = l->value;
  } else if (auto* bc = e.get_if<Expr::BoundColumn>()) {
    f.kind = K::Constant;
    f.constant = bc->value;
  } else if (auto* c = e.get_if<Expr::Column>()) {
    auto pos = columns.resolve(ascii_lowercase(c->name));
    if (pos) {
      f.kind = K::Column;
      f.index = *pos;
    } else {
      // An unresolved name is no error at this point; the node stays Other and goes through
      // CompiledExpr like the remaining kinds.
      f.expr = &e;
    }
  } else if (auto* b = e.get_if<Expr::BinaryOp>()) {
    f.kind = K::Binary;
    f.binary = b->op;
    f.collation = binary_op_collation(b->op, *b->left, *b->right, columns);
    f.children.push_back(compile_filter(*b->left, columns));
    f.children.push_back(compile_filter(*b->right, columns));
  } else if (auto* u = e.get_if<Expr::UnaryOp>()) {
    f.kind = K::Unary;
    f.unary = u->op;
    f.children.push_back(compile_filter(*u->expr, columns));
  } else if (auto* n = e.get_if<Expr::IsNull>()) {
    f.kind = K::IsNull;
    f.children.push_back(compile_filter(*n->expr, columns));
  } else if (auto* nn = e.get_if<Expr::IsNotNull>()) {
    f.kind = K::IsNotNull;
    f.children.push_back(compile_filter(*nn->expr, columns));
  } else if (auto* p = e.get_if<Expr::Parameter>()) {
    // Just the number is stored. The value is looked up at each evaluation, so the compiled form
    // does not depend on the parameters.
    f.kind = K::Parameter;
    f.index = p->index;
  } else {
    f.expr = &e;
  }
  if (f.kind == K::Other && f.expr == nullptr) f.expr = &e;
  if (f.kind == K::Other) f.program = CompiledExpr::compile(*f.expr, columns);
  return f;
}

// Evaluates the tree bottom-up over a decoded row. `row` must use the positions of the column map
// the filter was compiled with, and the columns it reads must already be decoded.
SqlResult<Value> eval_filter_node(const CompiledFilter& f, std::span<const Value> row, const ColumnMap& columns,
                                  const RowEvalEnv& env) {
  using K = CompiledFilter::Kind;
  switch (f.kind) {
    case K::Constant: return f.constant;
    // A position beyond the row reads as NULL instead of reaching past the span.
    case K::Column: return f.index < row.size() ? row[f.index] : Value();
    case K::Parameter: {
      auto params = env.params.empty() ? statement_parameters() : env.params;
      if (f.index == 0 || f.index > params.size()) {
        return sql_fail(SqlError::parameter_count_mismatch(f.index, params.size()));
      }
      return params[f.index - 1];
    }
    case K::Binary: {
      auto l = eval_filter_node(f.children[0], row, columns, env);
      if (!l) return l;
      // A BOOLEAN left side that already decides AND / OR leaves the right unevaluated.
      if (l->is(ValueKind::Boolean)) {
        if (f.binary == BinaryOpKind::And && !l->as_boolean()) return Value::boolean(false);
        if (f.binary == BinaryOpKind::Or && l->as_boolean()) return Value::boolean(true);
      }
      auto r = eval_filter_node(f.children[1], row, columns, env);
      if (!r) return r;
      return eval_binary_with_collation(*l, f.binary, *r, f.collation, env.cancel);
    }
    case K::Unary: {
      auto v = eval_filter_node(f.children[0], row, columns, env);
      if (!v) return v;
      return apply_unary_op(f.unary, *v);
    }
    case K::IsNull:
    case K::IsNotNull: {
      auto v = eval_filter_node(f.children[0], row, columns, env);
      if (!v) return v;
      // One expression serves both kinds: for IS NOT NULL the right-hand comparison is false, so
      // the result is true exactly when the value is not NULL.
      return Value::boolean(v->is_null() == (f.kind == K::IsNull));
    }
    case K::Other: return eval_over_row(f.program, row, columns, env);
  }
  return Value();
}

RowDecoder::RowDecoder(const TableSchema& table)
    : table_(&table), full_(build_scan_decode_plan(table, all_columns(table))), scratch_(table.columns().size()) {
  // Both conditions are needed for the direct route: nothing has to be computed, and plan
  // positions match scratch positions one to one.
  direct_ = full_.virtuals.empty() && full_.logical_count == scratch_.size();
  // Turns the plan's moves into a lookup by key position. If key value 0 belongs in column 2 and
  // key value 1 in column 0, key_slots_ is {2, 0}; a key value without a move keeps kNoKeySlot.
  key_slots_.assign(full_.pk_count, kNoKeySlot);
  for (const PrimaryKeyMove& m : full_.pk_moves) {
    if (m.key_index < key_slots_.size()) key_slots_[m.key_index] = m.logical;
  }
}

SqlStatus RowDecoder::decode_into_scratch(const DecodePlan& plan, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> value, const core::CancelToken* cancel) {
  const bool clear = scratch_clear_ && scratch_.size() == plan.logical_count;
  // The flag drops before decoding starts, so a decode that fails halfway leaves the scratch
  // marked as used and the next call resets it.
  scratch_clear_ = false;
  // A cleared scratch row needs no reset before decoding.
  if (clear) return decode_logical_row(plan, key, value, scratch_, cancel);
  return decode_row_reusing_buffer(plan, key, value, scratch_, cancel);
}

SqlStatus RowDecoder::decode_full(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                  const core::CancelToken* cancel) {
  return decode_into_scratch(full_, key, value, cancel);
}

SqlStatus RowDecoder::decode_with(const DecodePlan& plan, std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> value, const core::CancelToken* cancel) {
  return decode_into_scratch(plan, key, value, cancel);
}

// Must follow decode_with for the same entry. Just the slots this plan fills are set to NULL, so
// the values the filter plan decoded survive; resetting the whole row here would lose them.
SqlStatus RowDecoder::complete_with(const DecodePlan& plan, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value, const core::CancelToken* cancel) {
  for (std::size_t n : plan.needed) {
    if (n < scratch_.size()) scratch_[n] = Value();
  }
  return decode_logical_row(plan, key, value, scratch_, cancel);
}

SqlStatus RowDecoder::decode_stored_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                        const core::CancelToken* cancel, std::span<Value> row) {
  // A single-column key needs neither the slot table nor an offset, so its value is decoded
  // straight into its column.
  if (full_.pk_count == 1 && !full_.pk_moves.empty()) {
    auto used = decode_tagged_key_into(key, row[full_.pk_moves.front().logical]);
    if (!used) return std::unexpected(std::move(used.error()));
  } else if (!full_.pk_moves.empty()) {
    // The key values in order, each into its row slot; later key bytes are ignored.
    std::size_t at = 0;
    Value skipped;
    for (std::size_t slot : key_slots_) {
      // A key value without a slot is still decoded, into a throwaway Value, because its length is
      // needed to find the next one.
      auto used = decode_tagged_key_into(key.subspan(at), slot == kNoKeySlot ? skipped : row[slot]);
      if (!used) return std::unexpected(std::move(used.error()));
      at += *used;
    }
  }
  if (!full_.stored.empty()) {
    if (auto s = decode_row_columns(value, full_.stored_physical, full_.stored_slots, row); !s) return s;
  }
  if (!full_.defaults.empty()) {
    auto count = row_record_column_count(value);
    if (!count) return std::unexpected(std::move(count.error()));
    for (const DefaultEntry& d : full_.defaults) {
      // A record with fewer columns than the table takes defaults for the rest. With a count of 3,
      // physical columns 0 to 2 keep what was decoded, even a NULL, and physical column 3 gets its
      // default.
      if (d.physical < *count) continue;
      auto v = evaluate_column_default(*d.expr, d.data_type, d.nullable, d.name, full_.strict, cancel);
      if (!v) return std::unexpected(std::move(v.error()));
      row[d.logical] = std::move(*v);
    }
  }
  return {};
}

// The row is built in the scratch row and moved to the table whole once
// decoded, so a failure leaves no row behind.
SqlStatus RowDecoder::decode_full_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                       const core::CancelToken* cancel, RowTable& out) {
  if (decodes_direct(out.width())) {
    if (!scratch_clear_) {
      // decode_stored_row leaves slots the entry does not fill untouched, so values of a previous
      // row would show through without this reset.
      for (Value& v : scratch_) v = Value();
    }
    scratch_clear_ = false;
    if (auto s = decode_stored_row(key, value, cancel, scratch_); !s) return s;
  } else if (auto s = decode_full(key, value, cancel); !s) {
    return s;
  }
  emit(out);
  return {};
}

SqlStatus RowDecoder::decode_full_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                       const core::CancelToken* cancel, RowTableWriter& out) {
  // On the direct route the row is decoded in the writer's own storage and the scratch row stays
  // unused. Each begin_row is paired with commit_row or discard_row, so a failed decode adds no
  // row.
  if (decodes_direct(out.width())) {
    std::span<Value> row = out.begin_row();
    auto s = decode_stored_row(key, value, cancel, row);
    if (s) {
      out.commit_row();
    } else {
      out.discard_row();
    }
    return s;
  }
  if (auto s = decode_full(key, value, cancel); !s) return s;
  move_scratch_to(out);
  return {};
}

void RowDecoder::emit(RowTable& out) { move_scratch_to(out); }

namespace {

// `test(columns)` evaluates the filter over the decoded row.
template <class Test>
SqlResult<bool> decode_and_test_row(RowDecoder& dec, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value, bool filtered, const ScanFilter* sf,
                                    const RowEvalEnv& env, RowTable& out, Test&& test) {
  // With neither a filter nor virtual columns to compute, the row goes to the table without a
  // separate test.
  if (!sf && !filtered) {
    if (auto s = dec.decode_full_into(key, value, env.cancel, out); !s) return std::unexpected(s.error());
    return true;
  }
  if (sf) {
    // Rows that fail the test return before complete_with, which saves decoding the columns the
    // filter does not read. A result of NULL counts as failing, since value_is_true must hold.
    if (filtered && sf->split) {
      if (auto s = dec.decode_with(sf->split->filter, key, value, env.cancel); !s) return std::unexpected(s.error());
      auto v = test(*sf->column_map);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!value_is_true(*v)) return false;
      if (auto s = dec.complete_with(sf->split->completion, key, value, env.cancel); !s) {
        return std::unexpected(s.error());
      }
      dec.emit(out);
      return true;
    }
    if (auto s = dec.decode_with(sf->full, key, value, env.cancel); !s) return std::unexpected(s.error());
  } else if (auto s = dec.decode_full(key, value, env.cancel); !s) {
    return std::unexpected(s.error());
  }
  if (filtered) {
    // The map must match the plan that filled the scratch row: the scan filter's own map when
    // there is one, else the table's.
    auto v = test(sf ? *sf->column_map : dec.table().column_map());
    if (!v) return std::unexpected(std::move(v.error()));
    if (!value_is_true(*v)) return false;
  }
  dec.emit(out);
  return true;
}

}  // namespace

// This overload walks the expression tree for each row. The one taking a RowFilter below suits
// repeated calls, as it compiles the filter.
SqlResult<bool> decode_and_filter_row(RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const Expr* filter,
                                      const ScanFilter* sf, const RowEvalEnv& env, RowTable& out) {
  return decode_and_test_row(dec, key, value, filter != nullptr, sf, env, out,
                             [&](const ColumnMap& map) { return eval_over_row(*filter, dec.scratch(), map, env); });
}

RowFilter RowFilter::bind(const Expr* where, const TableSchema& table, const ScanFilter* sf) {
  RowFilter f;
  f.expr_ = where;
  f.columns_ = sf ? sf->column_map : &table.column_map();
  return f;
}

namespace {

// Lists shorter than this are compared item by item once compiled anyway.
constexpr std::size_t kInlinedListMin = 8;

bool is_parameter_list(const Expr::InList& list, std::span<const Value> params) {
  if (list.list.size() < kInlinedListMin) return false;
  for (const Expr& item : list.list) {
    const auto* p = item.get_if<Expr::Parameter>();
    // One item that is not a bound parameter disqualifies the list, which lets inline_lists read
    // each item's index without checking again.
    if (p == nullptr || p->index == 0 || p->index > params.size()) return false;
  }
  return true;
}

// Rewrites the AND chain under `e` in place; true when a list was inlined.
bool inline_lists(Expr& e, std::span<const Value> params) {
  if (auto* b = e.get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::And) {
    // Both sides are visited before the results are combined. Writing the two calls directly into
    // the || would skip the right side whenever the left one had a list.
    const bool left = inline_lists(*b->left, params);
    const bool right = inline_lists(*b->right, params);
    return left || right;
  }
  auto* list = e.get_if<Expr::InList>();
  if (list == nullptr || !is_parameter_list(*list, params)) return false;
  for (Expr& item : list->list) {
    const std::uint64_t k = item.get_if<Expr::Parameter>()->index;
    item = Expr(Expr::Literal{params[static_cast<std::size_t>(k - 1)]});
  }
  return true;
}

// The read-only twin of inline_lists: it descends through AND alone, so lists under OR or NOT are
// not found. It may stop at the first hit because it changes nothing.
bool has_parameter_list(const Expr& e, std::span<const Value> params) {
  if (const auto* b = e.get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::And) {
    return has_parameter_list(*b->left, params) || has_parameter_list(*b->right, params);
  }
  const auto* list = e.get_if<Expr::InList>();
  return list != nullptr && is_parameter_list(*list, params);
}

}  // namespace

std::unique_ptr<Expr> inline_in_list_parameters(const Expr& where, std::span<const Value> params) {
  // Checking first avoids copying the whole expression when there is nothing to inline.
  if (params.empty() || !has_parameter_list(where, params)) return nullptr;
  auto copy = std::make_unique<Expr>(where);
  inline_lists(*copy, params);
  return copy;
}

CompiledExpr compile_with_parameters(const Expr& where, const ColumnMap& columns, std::span<const Value> params,
                                     std::unique_ptr<Expr>& holder) {
  holder = inline_in_list_parameters(where, params);
  return CompiledExpr::compile(holder ? *holder : where, columns);
}

// The first call walks the tree and just sets used_; the second compiles, and later calls reuse
// the program. Inlined lists hold the parameter values of that second call, so one RowFilter must
// not be reused with other parameters. Empty env.params simply means nothing is inlined.
SqlResult<Value> RowFilter::eval(std::span<const Value> row, const ColumnMap& columns, const RowEvalEnv& env) const {
  if (!program_ && used_) program_ = compile_with_parameters(*expr_, *columns_, env.params, inlined_);
  used_ = true;
  if (!program_) return eval_over_row(*expr_, row, columns, env);
  return eval_over_row(program_, row, columns, env);
}

SqlResult<bool> decode_and_filter_row(RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const RowFilter& filter,
                                      const ScanFilter* sf, const RowEvalEnv& env, RowTable& out) {
  return decode_and_test_row(dec, key, value, static_cast<bool>(filter), sf, env, out, [&](const ColumnMap& map) {
    return filter.eval(dec.scratch(), map, env);
  });
}

// Tries the strategies from cheapest to most general and returns at the first that fits. Tests on
// stored bytes come before those on a decoded row. The pointers `where` and `scan_filter` are
// kept, so both must outlive the result.
SqlResult<FullScanFilter> prepare_full_scan_filter(const TableSchema& table, const Expr* where,
                                                   const ScanFilter* scan_filter, const RowEvalEnv& env) {
  FullScanFilter f;
  f.where = where;
  f.scan_filter = scan_filter;
  if (!where) return f;
  if ((f.comparison = extract_column_comparison(*where, table, env))) return f;
  if ((f.between = extract_column_between(*where, table, env))) return f;
  if ((f.integer_set = extract_column_integer_set(*where, table, env))) {
    // An INTEGER set can leave a row undecided, so with a scan filter it also needs a bound WHERE
    // to fall back on. Comparison and BETWEEN always decide or fail and need none.
    if (scan_filter) f.bound = RowFilter::bind(scan_filter->where, table, scan_filter);
    return f;
  }
  if (auto* b = where->get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::JsonContains) {
    auto col = table_column_of(table, *b->left);
    // Containment is tested on the record's bytes, which requires a JSONB column that is
    // physically stored.
    if (col && table.columns()[*col].data_type.kind == ValueKind::Jsonb &&
        table.columns()[*col].generated_kind != GeneratedKind::Virtual &&
        table.physical_of(*col) != kNoPhysicalColumn) {
      const Expr& rhs = *b->right;
      // The right side may be a literal, a parameter, or a cast directly around one of these, so
      // its value is the same for every row and is computed once.
      const bool constant = rhs.is<Expr::Literal>() || rhs.is<Expr::Parameter>() ||
                            (rhs.is<Expr::Cast>() && (rhs.get_if<Expr::Cast>()->expr->is<Expr::Literal>() ||
                                                      rhs.get_if<Expr::Cast>()->expr->is<Expr::Parameter>()));
      if (constant) {
        auto v = eval_constant(rhs, env);
        // If the constant fails to evaluate or is not JSONB, nothing is reported here: the general
        // routes below take over and deal with it per row.
        if (v && v->is(ValueKind::Jsonb)) {
          f.jsonb = FullScanFilter::Jsonb{std::move(*v), table.physical_of(*col)};
          return f;
        }
      }
    }
  }
  if (scan_filter) {
    f.bound = RowFilter::bind(scan_filter->where, table, scan_filter);
    return f;
  }
  const ColumnMap& map = table.column_map();
  auto needed = referenced_table_columns(*where, table);
  // A split pays off only when the filter leaves some column unread. If it reads them all, or its
  // columns are unknown, `plan` stays empty and each row is decoded in full.
  if (needed && needed->size() < table.columns().size()) {
    if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
    f.plan = split_plan(table, *needed);
  }
  f.compiled = compile_filter(*where, map);
  return f;
}

// The jsonb, compiled and plan members are not carried over, so call this only when
// tests_stored_bytes() holds. A copy of another filter would have no test left and could accept
// every row.
FullScanFilter FullScanFilter::copy_for_thread(const TableSchema& table) const {
  FullScanFilter f;
  f.where = where;
  f.scan_filter = scan_filter;
  f.comparison = comparison;
  f.between = between;
  f.integer_set = integer_set;
  // Bound anew rather than copied, because a RowFilter changes its own state while evaluating and
  // must not be shared between threads.
  if (integer_set && scan_filter) f.bound = RowFilter::bind(scan_filter->where, table, scan_filter);
  return f;
}

SqlResult<bool> filter_full_scan_cell(const FullScanFilter& f, RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const RowEvalEnv& env, RowTable& out) {
  // Runs once the stored bytes have already passed the test: it decodes the whole row and appends
  // it without evaluating the WHERE again.
  auto accept = [&]() -> SqlResult<bool> {
    if (!f.scan_filter) {
      if (auto s = dec.decode_full_into(key, value, env.cancel, out); !s) return std::unexpected(s.error());
      return true;
    }
    if (auto s = dec.decode_with(f.scan_filter->full, key, value, env.cancel); !s) return std::unexpected(s.error());
    dec.emit(out);
    return true;
  };
  if (f.comparison || f.between) {
    auto pass = f.comparison ? eval_column_comparison(*f.comparison, key, value)
                             : eval_column_between(*f.between, key, value);
    if (!pass) return pass;
    return *pass ? accept() : SqlResult<bool>(false);
  }
  if (f.integer_set) {
    auto pass = eval_column_integer_set(*f.integer_set, key, value);
    if (!pass) return std::unexpected(std::move(pass.error()));
    // Two levels of optional are unwrapped here: an empty one means the set could not decide, and
    // the full evaluator runs below.
    if (*pass) return **pass ? accept() : SqlResult<bool>(false);
    if (f.scan_filter) return decode_and_filter_row(dec, key, value, f.bound, f.scan_filter, env, out);
    return decode_and_filter_row(dec, key, value, f.where, nullptr, env, out);
  }
  if (f.jsonb) {
    auto d = decode_row_column(value, f.jsonb->slot);
    if (!d) return std::unexpected(std::move(d.error()));
    // NULL contains nothing that could make the WHERE true, so the row is dropped at once. A
    // column absent from the record is different: its default may match, so it goes to the
    // evaluator.
    if (!d->absent && d->cell.kind == ColumnCell::Kind::Null) return false;
    if (!d->absent && d->cell.kind == ColumnCell::Kind::Jsonb) {
      if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
      InterruptCheck check(env.cancel);
      auto c = jsonb_contains(d->cell.bytes, f.jsonb->constant.as_bytes(), check);
      if (!c) return std::unexpected(std::move(c.error()));
      return *c ? accept() : SqlResult<bool>(false);
    }
    return decode_and_filter_row(dec, key, value, f.where, f.scan_filter, env, out);
  }
  // Also reached without a WHERE, when `bound` is empty; the row is then decoded with the virtual
  // columns computed and appended untested.
  if (f.scan_filter) return decode_and_filter_row(dec, key, value, f.bound, f.scan_filter, env, out);
  if (f.compiled) {
    const ColumnMap& map = dec.table().column_map();
    auto s = f.plan ? dec.decode_with(f.plan->filter, key, value, env.cancel) : dec.decode_full(key, value, env.cancel);
    if (!s) return std::unexpected(s.error());
    auto v = eval_filter_node(*f.compiled, dec.scratch(), map, env);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!value_is_true(*v)) return false;
    // Without a plan the scratch row is already complete. With one, the columns the filter did not
    // read are still missing and must be decoded before emit.
    if (f.plan) {
      if (auto c = dec.complete_with(f.plan->completion, key, value, env.cancel); !c) return std::unexpected(c.error());
    }
    dec.emit(out);
    return true;
  }
  // For a filter from prepare_full_scan_filter, this point means there is neither a WHERE nor a
  // scan filter, so the entry passes.
  return accept();
}

}  // namespace quorvel::sql
