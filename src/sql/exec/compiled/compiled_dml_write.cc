// The UPDATE and DELETE plans. On a table that no index, foreign key, CHECK
// or trigger watches, a DELETE whose WHERE pins a single-column primary key
// (pk = constant or $n, or a conjunction of range bounds) removes entries
// straight from the table's tree; an UPDATE rewrites the stored records of
// the rows it finds by key, key range or full scan (a key range whose bounds
// are the whole WHERE in the leaf cells themselves). Everything else runs
// the general executor.
#include <algorithm>
#include <cstring>
#include <memory>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/exec/compiled/compiled_dml.h"
#include "sql/exec/dml/dml_expr_walk.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/dml_returning.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/update.h"
#include "sql/exec/dml/update_loop.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/parser/placement.h"
#include "sql/session/handlers.h"
#include "sql/session/row_decode.h"
#include "sql/session/session_state.h"
#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/row_record.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// The value of the key in WHERE: a constant as written, or `$n` (one-based).
struct KeySource {
  bool is_parameter = false;
  Value constant;
  std::uint64_t parameter = 0;
};

struct RangeBound {
  BinaryOpKind op = BinaryOpKind::Lt;
  KeySource value;
};

// The table's only key column, when its keys compare bytewise.
std::optional<std::size_t> plain_single_key(const TableSchema& table) {
  if (table.primary_key().size() != 1) return std::nullopt;
  const std::size_t c = table.primary_key()[0];
  if (table.columns()[c].key_collation != Collation::Binary) return std::nullopt;
  return c;
}

bool names_key(const Expr& e, const TableSchema& table, std::size_t key) {
  const std::string& name = table.columns()[key].name;
  if (const auto* c = e.get_if<Expr::Column>()) return ascii_equal_ignore_case(c->name, name);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return ascii_equal_ignore_case(q->column, name);
  return false;
}

std::optional<KeySource> key_operand(const Expr& e) {
  if (const auto* lit = e.get_if<Expr::Literal>()) return KeySource{false, lit->value, 0};
  if (const auto* par = e.get_if<Expr::Parameter>()) return KeySource{true, Value(), par->index};
  return std::nullopt;
}

// `key op operand` or `operand op key`, oriented with the key on the left.
std::optional<RangeBound> key_comparison(const Expr& e, const TableSchema& table, std::size_t key) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || !b->left || !b->right) return std::nullopt;
  if (names_key(*b->left, table, key)) {
    if (auto v = key_operand(*b->right)) return RangeBound{b->op, std::move(*v)};
  } else if (names_key(*b->right, table, key)) {
    if (auto v = key_operand(*b->left)) return RangeBound{flip_comparison(b->op), std::move(*v)};
  }
  return std::nullopt;
}

std::optional<KeySource> match_pk_equality(const Expr* where, const TableSchema& table) {
  if (where == nullptr) return std::nullopt;
  auto key = plain_single_key(table);
  if (!key) return std::nullopt;
  auto cmp = key_comparison(*where, table, *key);
  if (!cmp || cmp->op != BinaryOpKind::Eq) return std::nullopt;
  return std::move(cmp->value);
}

bool is_range_op(BinaryOpKind op) {
  return op == BinaryOpKind::Lt || op == BinaryOpKind::Gt || op == BinaryOpKind::LtEq || op == BinaryOpKind::GtEq;
}
bool is_lower_bound(BinaryOpKind op) { return op == BinaryOpKind::Gt || op == BinaryOpKind::GtEq; }

std::optional<std::vector<RangeBound>> match_pk_range(const Expr* where, const TableSchema& table) {
  if (where == nullptr) return std::nullopt;
  auto key = plain_single_key(table);
  if (!key) return std::nullopt;
  std::vector<RangeBound> bounds;
  for (const Expr* term : split_conjuncts(*where)) {
    auto cmp = key_comparison(*term, table, *key);
    if (!cmp || !is_range_op(cmp->op)) return std::nullopt;
    bounds.push_back(std::move(*cmp));
  }
  return bounds;
}

// The key value of a source: the constant, or the statement's `$n`.
SqlResult<Value> key_value(const KeySource& s, std::span<const Value> params) {
  if (!s.is_parameter) return s.constant;
  if (s.parameter == 0 || s.parameter > params.size()) {
    return sql_fail(SqlError::parameter_count_mismatch(s.parameter, params.size()));
  }
  return params[s.parameter - 1];
}

bool where_has_subquery(const Expr* where) { return where != nullptr && expr_contains_subquery(*where); }

// The target of an UPDATE or DELETE plan: a view or materialized view (the
// plan passes every execution on), a table, or nothing (no plan). `name` is
// set to the catalog's name of the target.
struct PlanTarget {
  const TableSchema* table = nullptr;
  bool none = false;
};
PlanTarget resolve_plan_target(const SchemaCache& schema, std::string_view written, std::string& name) {
  name = ascii_lowercase(written);
  if (schema.lookup_view(name) != nullptr || schema.get_matview(name) != nullptr) return {};
  const TableSchema* t = schema.get_table(name);
  if (t == nullptr) return PlanTarget{nullptr, true};
  name = t->name();
  return PlanTarget{t, false};
}

// ---- DELETE ----

class CompiledDelete final : public CompiledStatement {
 public:
  std::string table;
  bool general = true;  // no key plan: every execution runs the general executor
  std::optional<KeySource> key;
  std::vector<RangeBound> range;
  std::size_t key_column = 0;
  DataType key_type;
  bool integer_key = false;

  SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement& stmt) override {
    const auto* del = stmt.get_if<Statement::Delete>();
    if (del == nullptr) return sql_fail(SqlError::unsupported("CompiledDelete received non-DELETE statement"));
    if (ctx.write_txn == nullptr) return read_only_refusal();
    if (general || (del->stmt.returning && !key)) return execute_delete(ctx, del->stmt);
    const TableSchema* t = ctx.schema.get_table(table);
    if (t == nullptr) return sql_fail(SqlError::table_not_found(del->stmt.table));
    std::optional<QueryResult> returned;
    auto served = key ? delete_point(ctx, *t, del->stmt.returning, returned) : delete_range(ctx, *t);
    if (!served) return std::unexpected(std::move(served.error()));
    if (!*served) return execute_delete(ctx, del->stmt);
    if (auto f = note_rows_changed(ctx.schema, t->name(), **served); !f) return std::unexpected(f.error());
    if (returned) return ExecutionResult::rows(std::move(*returned));
    return ExecutionResult::rows_affected(**served);
  }
  bool binds_parameters() const override { return true; }
  bool is_context_free() const override { return false; }
  bool uses_statement_clock() const override { return true; }

 private:
  // Rows deleted, or none when the key cannot be one of the column. With
  // RETURNING the row is read and answered before it is deleted.
  SqlResult<std::optional<std::uint64_t>> delete_point(StatementContext& ctx, const TableSchema& t,
                                                       const std::optional<std::vector<ProjectionItem>>& returning,
                                                       std::optional<QueryResult>& returned) {
    auto v = key_value(*key, ctx.params);
    if (!v) return std::unexpected(std::move(v.error()));
    auto bound = check_key_constant_type(key_type, BinaryOpKind::Eq, *v);
    if (!bound) return std::optional<std::uint64_t>();
    ByteBuffer k;
    encode_key_value(bound->second, k);
    txn::WriteTxn& txn = *ctx.write_txn;
    if (returning) {
      auto stored = txn.get(t.name(), k);
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
      std::vector<RowChange> changes;
      if (*stored) {
        auto old_row = decode_row(t, k, **stored, txn.cancel.get());
        if (!old_row) return std::unexpected(std::move(old_row.error()));
        changes.push_back(RowChange{std::move(*old_row), std::nullopt});
      }
      auto out = evaluate_returning(t, *returning, changes, txn.cancel.get(), ctx.params);
      if (!out) return std::unexpected(std::move(out.error()));
      returned = std::move(*out);
      if (changes.empty()) return std::optional<std::uint64_t>(0);
    }
    auto removed = txn.delete_key(t.name(), k);
    if (!removed) return sql_fail(SqlError::storage(std::move(removed.error())));
    return std::optional<std::uint64_t>(*removed ? 1 : 0);
  }

  SqlResult<std::optional<std::uint64_t>> delete_range(StatementContext& ctx, const TableSchema& t) {
    std::vector<KeyBound> bounds;
    ByteBuffer start;
    for (const RangeBound& b : range) {
      auto v = key_value(b.value, ctx.params);
      if (!v) return std::unexpected(std::move(v.error()));
      // The coerced bound may carry another operator: `id > 1.5` keys as `id >= 2`.
      auto kb = check_key_constant_type(key_type, b.op, *v);
      if (!kb) return std::optional<std::uint64_t>();
      if (is_lower_bound(kb->first)) {
        ByteBuffer enc;
        encode_key_value(kb->second, enc);
        if (enc > start) start = std::move(enc);
      }
      bounds.push_back(std::move(*kb));
    }
    std::vector<ByteBuffer> keys;
    std::optional<SqlError> failure;
    txn::WriteTxn& txn = *ctx.write_txn;
    auto walked = txn.for_each_entry<SqlError>(
        t.name(), start, [&](page::Bytes key, page::Bytes) -> SqlResult<bool> {
          if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
          switch (test_key_range(key, integer_key, bounds, failure)) {
            case KeyRangeTest::Failed: return std::unexpected(std::move(*failure));
            case KeyRangeTest::Before: return true;
            case KeyRangeTest::After: return false;
            case KeyRangeTest::InRange: break;
          }
          keys.emplace_back(key.begin(), key.end());
          return true;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::uint64_t removed = 0;
    for (const ByteBuffer& k : keys) {
      auto r = txn.delete_key(t.name(), k);
      if (!r) return sql_fail(SqlError::storage(std::move(r.error())));
      removed += *r ? 1 : 0;
    }
    return std::optional<std::uint64_t>(removed);
  }
};

CompiledStatementPtr compile_delete(SessionState& session, const Statement& stmt) {
  const auto* del = stmt.get_if<Statement::Delete>();
  if (del == nullptr) return nullptr;
  const SchemaCache& schema = session.schema();
  const DeleteStmt& s = del->stmt;
  auto plan = std::make_shared<CompiledDelete>();
  const PlanTarget target = resolve_plan_target(schema, s.table, plan->table);
  if (target.none) return nullptr;
  if (target.table == nullptr) return plan;
  const TableSchema* t = target.table;
  const Expr* where = s.where_clause ? s.where_clause.get() : nullptr;
  if (where == nullptr || where_has_subquery(where)) return plan;
  if (!t->indexes().empty() || !foreign_keys_referencing(schema, t->name()).empty() ||
      table_has_dml_triggers(schema, t->name(), TriggerEvent::Kind::Delete)) {
    return plan;
  }
  const auto key = plain_single_key(*t);
  if (!key) return plan;
  plan->key_column = *key;
  plan->key_type = t->columns()[*key].data_type;
  plan->integer_key = plan->key_type.kind == ValueKind::Integer;
  if ((plan->key = match_pk_equality(where, *t))) {
    plan->general = false;
  } else if (auto range = match_pk_range(where, *t)) {
    plan->range = std::move(*range);
    plan->general = false;
  }
  return plan;
}

// ---- UPDATE ----

// A SET item: its code (0 general, 1 +k, 2 -k, 3 *k, 4 k, 5 +$n, 6 -$n,
// 7 *$n, 8 $n), operand, and the target column.
struct SetItem {
  std::uint8_t code = 0;
  std::int64_t operand = 0;
  std::size_t column = 0;
  const Expr* expr = nullptr;  // in the statement the plan is executed with
};

std::pair<std::uint8_t, std::int64_t> set_code(const Expr& e, std::string_view column) {
  auto is_col = [&](const Expr& x) {
    const auto* c = x.get_if<Expr::Column>();
    return c != nullptr && ascii_equal_ignore_case(c->name, column);
  };
  auto int_lit = [](const Expr& x) -> std::optional<std::int64_t> {
    const auto* l = x.get_if<Expr::Literal>();
    if (l == nullptr || !l->value.is(ValueKind::Integer)) return std::nullopt;
    return l->value.as_integer();
  };
  auto param = [](const Expr& x) -> std::optional<std::int64_t> {
    const auto* p = x.get_if<Expr::Parameter>();
    if (p == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(p->index);
  };
  if (auto p = param(e)) return {8, *p};
  if (auto k = int_lit(e)) return {4, *k};
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || !b->left || !b->right) return {0, 0};
  const BinaryOpKind op = b->op;
  if (is_col(*b->left)) {
    if (auto k = int_lit(*b->right)) {
      if (op == BinaryOpKind::Add) return {1, *k};
      if (op == BinaryOpKind::Sub) return {2, *k};
      if (op == BinaryOpKind::Mul) return {3, *k};
    } else if (auto p = param(*b->right)) {
      if (op == BinaryOpKind::Add) return {5, *p};
      if (op == BinaryOpKind::Sub) return {6, *p};
      if (op == BinaryOpKind::Mul) return {7, *p};
    }
  } else if (is_col(*b->right)) {
    if (auto k = int_lit(*b->left)) {
      if (op == BinaryOpKind::Add) return {1, *k};
      if (op == BinaryOpKind::Mul) return {3, *k};
    } else if (auto p = param(*b->left)) {
      if (op == BinaryOpKind::Add) return {5, *p};
      if (op == BinaryOpKind::Mul) return {7, *p};
    }
  }
  return {0, 0};
}

// The value a column receives: NOT NULL enforced, converted to its type
// (`parameter`: the `$N` that gave it, or 0).
SqlResult<Value> coerce_assigned_value(Value v, const ColumnSpec& col, bool strict, std::uint64_t parameter = 0) {
  if (v.is_null()) {
    if (!col.nullable) return sql_fail(SqlError::not_null_violation(col.name));
    return v;
  }
  return coerce_for_column(std::move(v), col, strict, parameter);
}

// The new value of one SET item by its code; none when the code does not
// apply to these values (the expression is then evaluated).
SqlResult<std::optional<Value>> coded_value(const SetItem& item, const Value& cur, std::span<const Value> params) {
  std::int64_t operand = item.operand;
  if (item.code >= 5) {
    if (operand < 1 || static_cast<std::uint64_t>(operand) > params.size()) return std::optional<Value>();
    const Value& p = params[operand - 1];
    if (!p.is(ValueKind::Integer)) return std::optional<Value>();
    operand = p.as_integer();
  }
  if (item.code == 4 || item.code == 8) return std::optional<Value>(Value::integer(operand));
  if (!cur.is(ValueKind::Integer)) return std::optional<Value>();
  std::int64_t out = 0;
  bool overflow = false;
  switch (item.code) {
    case 1: case 5: overflow = __builtin_add_overflow(cur.as_integer(), operand, &out); break;
    case 2: case 6: overflow = __builtin_sub_overflow(cur.as_integer(), operand, &out); break;
    default: overflow = __builtin_mul_overflow(operand, cur.as_integer(), &out); break;
  }
  if (overflow) return sql_fail(SqlError::integer_overflow());
  return std::optional<Value>(Value::integer(out));
}

// Scratch of the fast UPDATE forms, reused for every row of a statement.
struct UpdateScratch {
  std::vector<Value> row;       // one value per table column
  std::vector<Value> fresh;     // per SET item, its new value
  std::vector<Value> physical;  // per stored slot, for re-encoding
  ByteBuffer record;            // a row record being rewritten
  std::optional<QueryResult> returned;
};

// The thread's scratch, lent to one fast UPDATE at a time; a statement that
// finds it lent (nothing on the fast paths re-enters them, but a lease must
// never be shared) works on its own. Given back with its large buffers freed.
class CompiledScratchLease {
 public:
  CompiledScratchLease() : scratch_(lent_ ? &own_ : &thread_scratch_), borrowed_(!lent_) { lent_ = true; }
  ~CompiledScratchLease() {
    scratch_->returned.reset();
    scratch_->row.clear();
    scratch_->fresh.clear();
    scratch_->physical.clear();
    if (scratch_->record.capacity() > 1920) ByteBuffer().swap(scratch_->record);
    if (borrowed_) lent_ = false;
  }
  CompiledScratchLease(const CompiledScratchLease&) = delete;
  CompiledScratchLease& operator=(const CompiledScratchLease&) = delete;
  UpdateScratch& get() noexcept { return *scratch_; }

 private:
  static thread_local UpdateScratch thread_scratch_;
  static thread_local bool lent_;
  UpdateScratch own_;
  UpdateScratch* scratch_;
  bool borrowed_;
};
thread_local UpdateScratch CompiledScratchLease::thread_scratch_;
thread_local bool CompiledScratchLease::lent_ = false;

// The types whose stored payload has one fixed width.
bool fixed_width_type(DataType type) {
  switch (type.kind) {
    case ValueKind::Integer: case ValueKind::Real: case ValueKind::Boolean: case ValueKind::Time:
    case ValueKind::Date: case ValueKind::Timestamp: case ValueKind::Interval: return true;
    default: return false;
  }
}

class CompiledUpdate final : public CompiledStatement {
 public:
  std::string table;
  // The fast parts are present: no index, foreign key, CHECK, UPDATE trigger
  // or VIRTUAL column watches the table, and no SET item is a key column or
  // holds a subquery.
  bool fast = false;
  std::vector<std::pair<std::uint8_t, std::int64_t>> codes;  // per SET item
  std::vector<std::size_t> columns;                          // per SET item
  std::optional<KeySource> key;                              // WHERE pk = constant or $n
  DataType key_type;
  bool integer_key = false;  // the primary key is one INTEGER column
  // Every assigned and STORED generated column is a NOT NULL column of a
  // fixed-width type without DEFAULT: a key range is rewritten in the leaves.
  bool in_place = false;
  // Column access: the record is rewritten slot by slot instead of being
  // decoded and encoded whole. Set when nothing needs the whole row (no
  // STORED generated column) and every column the SET expressions read is
  // a stored column or a key column.
  bool by_column = false;
  bool reads_key = false;                  // a SET expression reads a key column
  std::vector<std::uint16_t> slots;        // per SET item, its record slot
  std::vector<std::uint16_t> read_slots;   // ascending record slots to load
  std::vector<std::size_t> read_columns;   // per read slot, its column

  SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement& stmt) override {
    const auto* upd = stmt.get_if<Statement::Update>();
    if (upd == nullptr) return sql_fail(SqlError::unsupported("CompiledUpdate received non-UPDATE statement"));
    if (ctx.write_txn == nullptr) return read_only_refusal();
    if (!fast) return execute_update(ctx, upd->stmt);
    const TableSchema* t = ctx.schema.get_table(table);
    if (t == nullptr) return sql_fail(SqlError::table_not_found(upd->stmt.table));
    const UpdateStmt& s = upd->stmt;
    CompiledScratchLease lease;
    UpdateScratch& scratch = lease.get();
    if (key) {
      auto v = key_value(*key, ctx.params);
      if (!v) return std::unexpected(std::move(v.error()));
      // A constant that cannot be a key of the column leaves the access path to decide.
      if (auto bound = check_key_constant_type(key_type, BinaryOpKind::Eq, *v)) {
        ByteBuffer k;
        encode_key_value(bound->second, k);
        return update_point(ctx, *t, s, k, scratch);
      }
    }
    if (s.returning) return execute_update(ctx, s);
    const Expr* where = s.where_clause ? s.where_clause.get() : nullptr;
    const AccessPath path = plan_access_path(*t, where, false, ctx.params);
    if (const auto* l = path.get_if<AccessPath::PkLookup>(); l != nullptr && l->exact) {
      ByteBuffer k;
      for (const Value& v : l->values) encode_key_value(v, k);
      return update_point(ctx, *t, s, k, scratch);
    }
    const auto* range = path.get_if<AccessPath::PkRange>();
    if (range == nullptr && !path.is<AccessPath::FullScan>()) return execute_update(ctx, s);
    // A failure part-way puts back the rows already rewritten, as the
    // general executor does.
    return run_statement_atomically(*ctx.write_txn, [&]() -> SqlResult<ExecutionResult> {
      const bool filter = where != nullptr && !(range != nullptr && range->exact);
      auto done = range != nullptr && range->exact && in_place
                      ? update_range_in_place(ctx, *t, s, *range, scratch)
                      : update_gathered(ctx, *t, s, range, filter ? where : nullptr, scratch);
      if (!done) return done;
      if (auto f = note_rows_changed(ctx.schema, t->name(), done->affected()); !f) return std::unexpected(f.error());
      return done;
    });
  }
  bool binds_parameters() const override { return true; }
  bool is_context_free() const override { return false; }
  bool uses_statement_clock() const override { return true; }

 private:
  // One row by its encoded key, found, rewritten and stored in one visit.
  SqlResult<ExecutionResult> update_point(StatementContext& ctx, const TableSchema& t, const UpdateStmt& s,
                                          const ByteBuffer& k, UpdateScratch& scratch) {
    txn::WriteTxn& txn = *ctx.write_txn;
    auto updated = txn.update_with<SqlError>(t.name(), k, scratch.record, [&](std::vector<std::uint8_t>& record) {
      return rewrite_record(ctx, t, s, k, record, scratch);
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (*updated) {
      if (auto f = forget_cached_table_entry(ctx.schema, t.name()); !f) return std::unexpected(f.error());
      if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
    }
    if (s.returning) {
      if (scratch.returned) return ExecutionResult::rows(std::move(*scratch.returned));
      auto none = evaluate_returning(t, *s.returning, {}, txn.cancel.get(), ctx.params);
      if (!none) return std::unexpected(std::move(none.error()));
      return ExecutionResult::rows(std::move(*none));
    }
    return ExecutionResult::rows_affected(*updated ? 1 : 0);
  }

  // A key range whose bounds are the whole WHERE: each row is rewritten in
  // a copy and put back into its leaf cell when its length is unchanged;
  // the others are written afterwards as one batch.
  SqlResult<ExecutionResult> update_range_in_place(StatementContext& ctx, const TableSchema& t, const UpdateStmt& s,
                                                   const AccessPath::PkRange& range, UpdateScratch& scratch) {
    txn::WriteTxn& txn = *ctx.write_txn;
    txn::KeyValuePairs spill;
    auto changed = txn.rewrite_in_place<SqlError>(
        t.name(), range.start_key, [&](page::Bytes key, std::span<std::uint8_t> value) -> SqlResult<txn::RewriteAction> {
          std::optional<SqlError> failure;
          switch (test_key_range(key, integer_key, range.bounds, failure)) {
            case KeyRangeTest::Failed: return std::unexpected(std::move(*failure));
            case KeyRangeTest::Before: return txn::RewriteAction::Unchanged;
            case KeyRangeTest::After: return txn::RewriteAction::Stop;
            case KeyRangeTest::InRange: break;
          }
          scratch.record.assign(value.begin(), value.end());
          if (auto r = rewrite_record(ctx, t, s, key, scratch.record, scratch); !r) {
            return std::unexpected(std::move(r.error()));
          }
          if (scratch.record.size() == value.size()) {
            std::memcpy(value.data(), scratch.record.data(), value.size());
            return txn::RewriteAction::Changed;
          }
          txn::push_key_value_pair(spill, std::vector<std::uint8_t>(key.begin(), key.end()),
                                   std::exchange(scratch.record, {}));
          return txn::RewriteAction::Unchanged;
        });
    if (!changed) return std::unexpected(std::move(changed.error()));
    auto written = txn.update_batch(t.name(), spill);
    if (!written) return sql_fail(SqlError::storage(std::move(written.error())));
    return ExecutionResult::rows_affected(*changed + *written);
  }

  // Every entry (`range` null) or the entries of a key range are copied out,
  // filtered by `where` when given, rewritten and written as one batch.
  SqlResult<ExecutionResult> update_gathered(StatementContext& ctx, const TableSchema& t, const UpdateStmt& s,
                                             const AccessPath::PkRange* range, const Expr* where,
                                             UpdateScratch& scratch) {
    txn::WriteTxn& txn = *ctx.write_txn;
    const core::CancelToken* cancel = txn.cancel.get();
    txn::KeyValuePairs pairs;
    std::optional<SqlError> failure;
    auto gathered = txn.for_each_entry<SqlError>(
        t.name(), range != nullptr ? page::Bytes(range->start_key) : page::Bytes(),
        [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
          if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
          if (range != nullptr) {
            switch (test_key_range(key, integer_key, range->bounds, failure)) {
              case KeyRangeTest::Failed: return std::unexpected(std::move(*failure));
              case KeyRangeTest::Before: return true;
              case KeyRangeTest::After: return false;
              case KeyRangeTest::InRange: break;
            }
          }
          txn::push_key_value_pair(pairs, std::vector<std::uint8_t>(key.begin(), key.end()),
                                   std::vector<std::uint8_t>(value.begin(), value.end()));
          return true;
        });
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    EvalContext ec;
    ec.columns = &t.column_map();
    ec.params = ctx.params;
    ec.cancel = cancel;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto& [key, value] = pairs[i];
      if (where != nullptr) {
        if (auto d = decode_row_into(t, key, value, scratch.row, cancel); !d) return std::unexpected(d.error());
        ec.row = scratch.row;
        auto w = eval_expr(*where, ec);
        if (!w) return std::unexpected(std::move(w.error()));
        if (!value_is_true(*w)) continue;
      }
      if (auto r = rewrite_record(ctx, t, s, key, value, scratch); !r) return std::unexpected(std::move(r.error()));
      if (kept != i) pairs[kept] = std::move(pairs[i]);
      ++kept;
    }
    pairs.resize(kept);
    auto written = txn.update_batch(t.name(), pairs);
    if (!written) return sql_fail(SqlError::storage(std::move(written.error())));
    return ExecutionResult::rows_affected(*written);
  }

  // The record of the row under `key` rewritten by the SET items: slot by
  // slot when the plan allows it and the record holds every slot of the
  // table, else decoded and encoded whole.
  SqlStatus rewrite_record(StatementContext& ctx, const TableSchema& t, const UpdateStmt& s, page::Bytes key,
                           std::vector<std::uint8_t>& record, UpdateScratch& scratch) {
    if (by_column && !s.returning) {
      // A record written before a column was added takes that column's
      // DEFAULT, which only the whole-row decoding supplies.
      auto count = row_record_column_count(record);
      if (!count) return std::unexpected(std::move(count.error()));
      if (*count >= t.physical_count()) return rewrite_columns(ctx, t, s, key, record, scratch);
    }
    return rewrite(ctx, t, s, key, record, scratch.returned);
  }

  // The primary-key values of a stored key, into the row at their columns.
  SqlStatus load_key_values(const TableSchema& t, page::Bytes key, std::vector<Value>& row) const {
    const auto& pk = t.primary_key();
    if (integer_key) {
      if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) return fail_invalid("not an integer key");
      auto d = decode_key_integer(key.subspan(1));
      if (!d) return std::unexpected(std::move(d.error()));
      row[pk[0]] = Value::integer(d->value);
      return {};
    }
    auto d = decode_key_values(key, pk.size());
    if (!d) return std::unexpected(std::move(d.error()));
    for (std::size_t i = 0; i < pk.size(); ++i) row[pk[i]] = std::move((*d)[i]);
    return {};
  }

  // The new value of SET item `i` given the column's current value: by its
  // code when that applies, else by evaluating the expression over `ec`'s
  // row; NOT NULL enforced and converted to the column's type.
  SqlResult<Value> assigned_value(StatementContext& ctx, const TableSchema& t, const UpdateStmt& stmt, std::size_t i,
                                  const Value& cur, const EvalContext& ec) const {
    const SetItem item{codes[i].first, codes[i].second, columns[i], &stmt.assignments[i].second};
    std::optional<Value> nv;
    if (item.code != 0) {
      auto coded = coded_value(item, cur, ctx.params);
      if (!coded) return std::unexpected(std::move(coded.error()));
      nv = std::move(*coded);
    }
    if (!nv) {
      auto e = eval_expr(*item.expr, ec);
      if (!e) return std::unexpected(std::move(e.error()));
      nv = std::move(*e);
    }
    return coerce_assigned_value(std::move(*nv), t.columns()[columns[i]], t.strict(), parameter_number(*item.expr));
  }

  // The stored record rewritten slot by slot: only the assigned columns and
  // the columns the SET expressions read are decoded, a new value of the
  // same encoded width overwrites its payload, and anything else (a NULL, a
  // width change) re-encodes the record from all of its slots. The record
  // holds every slot of the table. Every SET expression sees the old row.
  SqlStatus rewrite_columns(StatementContext& ctx, const TableSchema& t, const UpdateStmt& stmt, page::Bytes key,
                            std::vector<std::uint8_t>& record, UpdateScratch& scratch) {
    const auto& cols = t.columns();
    std::vector<Value>& row = scratch.row;
    row.assign(cols.size(), Value());
    if (reads_key) {
      if (auto k = load_key_values(t, key, row); !k) return k;
    }
    if (auto d = decode_row_columns(record, read_slots, read_columns, row); !d) return d;
    EvalContext ec;
    ec.row = row;
    ec.columns = &t.column_map();
    ec.params = ctx.params;
    ec.cancel = ctx.write_txn->cancel.get();
    std::vector<Value>& fresh = scratch.fresh;
    fresh.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto v = assigned_value(ctx, t, stmt, i, row[columns[i]], ec);
      if (!v) return std::unexpected(std::move(v.error()));
      fresh[i] = std::move(*v);
    }
    bool in_place_ok = true;
    for (std::size_t i = 0; in_place_ok && i < columns.size(); ++i) {
      if (fresh[i].is_null() && row[columns[i]].is_null()) continue;  // a NULL cell stays as it is
      auto w = overwrite_slot_in_place(record, slots[i], fresh[i]);
      if (!w) return std::unexpected(std::move(w.error()));
      in_place_ok = *w;
    }
    if (in_place_ok) return {};
    // Rebuild from every slot.
    std::vector<Value>& physical = scratch.physical;
    physical.assign(t.physical_count(), Value());
    std::vector<std::uint16_t> all(physical.size());
    std::vector<std::size_t> dest(physical.size());
    for (std::size_t p = 0; p < physical.size(); ++p) {
      all[p] = static_cast<std::uint16_t>(p);
      dest[p] = p;
    }
    if (auto d = decode_row_columns(record, all, dest, physical); !d) return d;
    for (std::size_t i = 0; i < columns.size(); ++i) physical[slots[i]] = std::move(fresh[i]);
    ByteBuffer out;
    if (auto e = encode_row_into(physical, out); !e) return e;
    if (out.size() > kMaxRowBytes) return sql_fail(SqlError::row_too_large(out.size(), kMaxRowBytes));
    record.swap(out);
    return {};
  }

  // The stored record rewritten with the SET items and the STORED generated
  // columns recomputed; every SET expression sees the old row. RETURNING is
  // answered before the record is handed back, so its failure writes nothing.
  SqlStatus rewrite(StatementContext& ctx, const TableSchema& t, const UpdateStmt& stmt,
                    std::span<const std::uint8_t> key, std::vector<std::uint8_t>& record,
                    std::optional<QueryResult>& returned) {
    auto old_row = decode_row(t, key, record, ctx.write_txn->cancel.get());
    if (!old_row) return std::unexpected(std::move(old_row.error()));
    std::vector<Value> row = *old_row;
    EvalContext ec;
    ec.row = *old_row;
    ec.columns = &t.column_map();
    ec.params = ctx.params;
    ec.cancel = ctx.write_txn->cancel.get();
    const auto& cols = t.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto v = assigned_value(ctx, t, stmt, i, (*old_row)[columns[i]], ec);
      if (!v) return std::unexpected(std::move(v.error()));
      row[columns[i]] = std::move(*v);
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (cols[c].generated_kind != GeneratedKind::Stored || !cols[c].generated_expr) continue;
      const ColumnProgram program = match_affine_column_expr(*cols[c].generated_expr, t);
      auto g = eval_column_program(program, *cols[c].generated_expr, row, t.column_map(), ctx.params);
      if (!g) return sql_fail(g.error().for_column(cols[c].name));
      auto cv = coerce_assigned_value(std::move(*g), cols[c], t.strict());
      if (!cv) return std::unexpected(std::move(cv.error()));
      row[c] = std::move(*cv);
    }
    std::vector<Value> slots(t.physical_count());
    const auto& stored = t.non_pk_indices();
    const auto& slot_of = t.non_pk_physical_positions();
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (cols[stored[i]].generated_kind == GeneratedKind::Virtual) continue;
      slots[slot_of[i]] = std::move(row[stored[i]]);
    }
    ByteBuffer out;
    if (auto e = encode_row_into(slots, out); !e) return e;
    if (out.size() > kMaxRowBytes) return sql_fail(SqlError::row_too_large(out.size(), kMaxRowBytes));
    if (stmt.returning) {
      auto new_row = decode_row(t, key, out, ctx.write_txn->cancel.get());
      if (!new_row) return std::unexpected(std::move(new_row.error()));
      const RowChange change{std::move(*old_row), std::move(*new_row)};
      auto rows = evaluate_returning(t, *stmt.returning, std::span<const RowChange>(&change, 1),
                                     ctx.write_txn->cancel.get(), ctx.params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      returned = std::move(*rows);
    }
    record.assign(out.begin(), out.end());
    return {};
  }
};

// Decides whether an update may rewrite single columns, and which record
// slots it must load: the assigned columns and every column the SET
// expressions read, the key columns excepted (their values come from the key).
void plan_column_access(CompiledUpdate& plan, const TableSchema& t, const UpdateStmt& s) {
  const auto& cols = t.columns();
  for (const ColumnSpec& c : cols) {
    if (c.generated_kind == GeneratedKind::Stored) return;
  }
  const auto& pk = t.primary_key();
  std::vector<std::size_t> needed(plan.columns.begin(), plan.columns.end());
  bool served = true;
  for (const auto& a : s.assignments) {
    visit_column_refs(a.second, [&](std::string_view, std::string_view name) {
      auto c = table_column_named(t, name);
      if (!c || cols[*c].generated_kind == GeneratedKind::Virtual) {
        served = false;
        return;
      }
      if (std::find(pk.begin(), pk.end(), *c) != pk.end()) {
        plan.reads_key = true;
      } else if (std::find(needed.begin(), needed.end(), *c) == needed.end()) {
        needed.push_back(*c);
      }
    });
  }
  if (!served) return;
  std::vector<std::pair<std::uint16_t, std::size_t>> reads;
  for (std::size_t c : needed) reads.emplace_back(t.physical_of(c), c);
  std::sort(reads.begin(), reads.end());
  for (const auto& [slot, c] : reads) {
    plan.read_slots.push_back(slot);
    plan.read_columns.push_back(c);
  }
  for (std::size_t c : plan.columns) plan.slots.push_back(t.physical_of(c));
  plan.by_column = true;
}

CompiledStatementPtr compile_update(SessionState& session, const Statement& stmt) {
  const auto* upd = stmt.get_if<Statement::Update>();
  if (upd == nullptr) return nullptr;
  const SchemaCache& schema = session.schema();
  const UpdateStmt& s = upd->stmt;
  auto plan = std::make_shared<CompiledUpdate>();
  const PlanTarget target = resolve_plan_target(schema, s.table, plan->table);
  if (target.none) return nullptr;
  if (target.table == nullptr) return plan;
  const TableSchema* t = target.table;
  const Expr* where = s.where_clause ? s.where_clause.get() : nullptr;
  bool eligible = !where_has_subquery(where);
  for (const auto& a : s.assignments) eligible = eligible && !expr_contains_subquery(a.second);
  const auto& cols = t->columns();
  for (const auto& [name, expr] : s.assignments) {
    auto c = t->find_column(name);
    if (!c || cols[*c].is_generated()) return nullptr;  // the executor reports it
    if (t->physical_of(*c) == kNoPhysicalColumn) eligible = false;  // a key column
    plan->columns.push_back(*c);
    plan->codes.push_back(set_code(expr, cols[*c].name));
  }
  const bool checks = !t->check_constraints().empty() ||
                      std::any_of(cols.begin(), cols.end(), [](const ColumnSpec& c) { return c.check_sql.has_value(); });
  // The general executor computes every VIRTUAL column of the old and the
  // new row, and refuses the row when one fails or breaks its NOT NULL; the
  // fast forms never compute them, so such tables take the general executor.
  eligible = eligible && t->indexes().empty() && t->foreign_keys().empty() && !checks &&
             !t->has_virtual_columns() && foreign_keys_referencing(schema, t->name()).empty() &&
             !table_has_dml_triggers(schema, t->name(), TriggerEvent::Kind::Update);
  if (!eligible) return plan;
  const auto& pk = t->primary_key();
  plan->integer_key = pk.size() == 1 && cols[pk[0]].data_type.kind == ValueKind::Integer;
  plan->key = match_pk_equality(where, *t);
  if (plan->key) plan->key_type = cols[pk[0]].data_type;
  auto fixed = [](const ColumnSpec& c) { return !c.nullable && fixed_width_type(c.data_type) && !c.default_expr; };
  plan->in_place = std::all_of(plan->columns.begin(), plan->columns.end(), [&](std::size_t c) { return fixed(cols[c]); }) &&
                   std::all_of(cols.begin(), cols.end(), [&](const ColumnSpec& c) {
                     return c.generated_kind != GeneratedKind::Stored || fixed(c);
                   });
  plan->fast = true;
  plan_column_access(*plan, *t, s);
  return plan;
}

}  // namespace

void register_compiled_dml_builders() noexcept {
  register_compiled_statement_builder(StatementKind::Insert, &compile_insert_plan);
  register_compiled_statement_builder(StatementKind::Update, &compile_update);
  register_compiled_statement_builder(StatementKind::Delete, &compile_delete);
}

}  // namespace quorvel::sql
