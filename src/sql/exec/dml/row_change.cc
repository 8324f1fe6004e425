/*
 * Prepares and applies row updates and deletes on a table, with their constraints, index entries,
 * foreign keys, triggers and cascades. prepare_row_changes computes the NEW rows up front and
 * packs them into a RowChangeBatch, which apply_row_mutation hands to a MutationRun. That run
 * keeps a stack of tasks: a batch writes one row, the keys referencing that row are worked off
 * with any child batches, then the row's AFTER work runs and the batch returns to the stack for
 * its next row. Ownership of the batch travels with the task, so a parent cannot advance while its
 * cascade is running. Errors end the run at once and leave earlier writes in the transaction for
 * the caller to undo.
 */
#include "sql/exec/dml/row_change.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/exec/dml/correlated_set.h"
#include "sql/exec/dml/fk_actions.h"
#include "sql/exec/dml/index_maint.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/session/row_decode.h"
#include "sql/values/casts.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

// A CHECK fails only on BOOLEAN false or INTEGER 0; NULL passes.
bool check_fails(const Value& v) {
  return (v.is(ValueKind::Boolean) && !v.as_boolean()) || (v.is(ValueKind::Integer) && v.as_integer() == 0);
}

// Compares the event kind alone. The assigned column names play no part here; they travel in the
// FiringEvent that batch_event builds.
bool has_event(const TriggerDef& t, bool is_delete) {
  return std::any_of(t.events.begin(), t.events.end(), [&](const TriggerEvent& e) {
    return e.kind == (is_delete ? TriggerEvent::Kind::Delete : TriggerEvent::Kind::Update);
  });
}

bool rows_identical(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!value_identical(a[i], b[i])) return false;
  }
  return true;
}

// Ignores case because the assigned names are kept as the statement wrote them, which may differ
// in case from the schema's column names.
bool name_in(std::string_view name, std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return ascii_equal_ignore_case(n, name); });
}

// The event a batch fires: DELETE, or UPDATE with the assigned names.
FiringEvent batch_event(const RowChangeBatch& b) {
  if (b.source.kind == NewRowSource::Kind::NoNewRow) return FiringEvent{TriggerEvent::Kind::Delete, {}};
  return FiringEvent{TriggerEvent::Kind::Update, b.assigned_names};
}

// Clears the output first, so the same scratch vector can serve one row after another. The row
// must be in column order, since the key's column numbers index straight into it.
void primary_key_values(const TableSchema& table, std::span<const Value> row, std::vector<Value>& out) {
  out.clear();
  for (std::uint16_t c : table.primary_key()) out.push_back(row[c]);
}

// ---- the work stack ----

struct ProcessBatch {
  std::unique_ptr<RowChangeBatch> batch;
};
// Holds both the batch and the written row until the row's cascades are done. The batch is not on
// the stack as a ProcessBatch in the meantime, so its next row has to wait.
struct AfterRow {
  std::unique_ptr<RowChangeBatch> batch;
  PendingRowChange change;
};
// Progress through the foreign keys that reference one written row. It has its own copies of the
// key, OLD and NEW because the change itself moves into the AfterRow task; next is the position of
// the key to run.
struct ReferencingKeys {
  const TableSchema* table = nullptr;
  ByteBuffer key;
  Row old_row;
  std::optional<Row> new_row;
  std::size_t next = 0;
};
using MutationTask = std::variant<ProcessBatch, AfterRow, ReferencingKeys>;

// State of a single apply_row_mutation call. The buffers at the end are scratch space reused from
// row to row, so their contents hold only until the next method that fills them.
class MutationRun {
 public:
  MutationRun(txn::WriteTxn& txn, SchemaCache& schema, std::vector<DeferredFkCheck>& deferred,
              CorrelatedSetContext* correlated)
      : txn_(txn), schema_(schema), deferred_(deferred), correlated_(correlated) {}

  SqlResult<MutationOutcome> run(std::unique_ptr<RowChangeBatch> batch) {
    stack_.emplace_back(ProcessBatch{std::move(batch)});
    while (!stack_.empty()) {
      // The task is moved out before the pop because its handler pushes further tasks, and growing
      // the vector would invalidate a reference into it.
      MutationTask task = std::move(stack_.back());
      stack_.pop_back();
      // Tested before each task, so a long cascade can be cancelled between two rows or two
      // referencing keys.
      if (auto c = check_cancel(txn_.cancel.get()); !c) return std::unexpected(std::move(c.error()));
      SqlStatus s;
      if (auto* p = std::get_if<ProcessBatch>(&task)) {
        s = process(std::move(p->batch));
      } else if (auto* a = std::get_if<AfterRow>(&task)) {
        s = after_row(std::move(*a));
      } else {
        s = referencing(std::move(std::get<ReferencingKeys>(task)));
      }
      if (!s) return std::unexpected(std::move(s.error()));
    }
    return std::move(outcome_);
  }

 private:
  // Carries one pending row through re-read, BEFORE triggers, constraints, foreign keys and the
  // write, then queues its follow-up work. Without a pending row left it closes the batch.
  SqlStatus process(std::unique_ptr<RowChangeBatch> batch) {
    RowChangeBatch& b = *batch;
    if (b.next_pending >= b.pending.size()) return finish(std::move(batch));
    // The position advances before any other work, so a row that turns out to be gone is not taken
    // up again when the batch comes back.
    PendingRowChange change = std::move(b.pending[b.next_pending++]);
    const TableSchema& table = *b.table;
    // Triggers and cascades of earlier rows may have changed or removed this row since it was
    // prepared, so the stored version decides.
    if (b.reread) {
      auto stored = txn_.get(table.name(), change.key);
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
      if (!*stored) {  // deleted earlier in this statement
        // The batch goes back for its next row without raising the counter; a vanished row is not
        // counted, fires no row triggers and leaves no change behind.
        stack_.emplace_back(ProcessBatch{std::move(batch)});
        return {};
      }
      auto current = decode_row(table, change.key, **stored, txn_.cancel.get());
      if (!current) return std::unexpected(std::move(current.error()));
      // NEW was computed from the prepared OLD, so a differing stored row needs it again. For SET
      // n = n + 1 prepared at n = 5, NEW holds 6; if a trigger has since stored 7, the
      // recomputation gives 8 and the trigger's change is not lost.
      if (!rows_identical(*current, change.old_row)) {
        switch (b.source.kind) {
          case NewRowSource::Kind::Assignments: {
            auto n = compute_updated_row(table, b.source.assignments, *current, txn_.cancel.get());
            if (!n) return std::unexpected(std::move(n.error()));
            change.new_row = std::move(*n);
            break;
          }
          // A DELETE has no NEW row to compute; taking over the current OLD row below is enough.
          case NewRowSource::Kind::NoNewRow: break;
          case NewRowSource::Kind::Correlated:
            // The context belongs to the statement's own SET list, so it cannot answer for a child
            // batch. Such a batch, or a run without a context, falls through to the error.
            if (correlated_ != nullptr && b.top_level) {
              auto set = correlated_->evaluate_update_assignments(*current);
              if (!set) return std::unexpected(std::move(set.error()));
              auto n = compute_updated_row(table, *set, *current, txn_.cancel.get());
              if (!n) return std::unexpected(std::move(n.error()));
              change.new_row = std::move(*n);
              break;
            }
            [[fallthrough]];
          case NewRowSource::Kind::Fixed:
            return sql_fail(SqlError::unsupported(
                "SET subqueries that read the row, for a row a cascade or trigger changed earlier in the same UPDATE"));
        }
        // OLD must match what is stored, because write() derives the index entries to remove from
        // it and the triggers and referential actions receive it.
        change.old_row = std::move(*current);
      }
    }
    if (b.row_triggers) {
      if (auto s = before_row(b, change); !s) return s;
    }
    if (change.new_row) {
      const Row& nr = *change.new_row;
      // Runs on the final NEW row, after any recomputation, and before the write, so a row that
      // breaks a constraint never reaches storage.
      if (auto s = validate_new_row(table, nr, txn_.cancel.get()); !s) return s;
      bool pk_changed = false;
      for (std::uint16_t c : table.primary_key()) pk_changed |= !value_identical(change.old_row[c], nr[c]);
      for (const ForeignKeySchema& fk : table.foreign_keys()) {
        // A foreign key is checked when the primary key changed, when one of its columns changed
        // value, or when the SET list names one of its columns. SET a = a therefore still checks a
        // key on a, while a key whose columns are neither named nor changed is skipped.
        bool run = pk_changed;
        for (std::size_t i = 0; !run && i < fk.columns.size(); ++i) {
          const std::uint16_t c = fk.columns[i];
          run = !value_identical(change.old_row[c], nr[c]) || name_in(table.columns()[c].name, b.assigned_names);
        }
        if (!run) continue;
        if (auto s = check_row_foreign_key(txn_, schema_, table, fk, nr, key_scratch_); !s) return s;
      }
    }
    // Comes before the write, so a reference that forbids the change stops it while the row is
    // still stored under its old key.
    if (b.referenced) {
      std::optional<std::span<const Value>> nr;
      if (change.new_row) nr = std::span<const Value>(*change.new_row);
      if (auto s = check_restrict_references(txn_, schema_, table, referencing(table), change.key, change.old_row, nr);
          !s) {
        return s;
      }
    }
    if (auto s = write(table, change); !s) return s;
    // Counts written rows, not pending ones. after_row relies on this having happened, as it takes
    // counter - 1 as the row's slot in the transition tables.
    ++b.counter;
    ReferencingKeys refs;
    const bool referenced = b.referenced;
    if (referenced) {
      refs.table = &table;
      refs.key = change.key;
      // Copies are needed here because the change is moved into the AfterRow task just below.
      refs.old_row = change.old_row;
      refs.new_row = change.new_row;
    }
    // The stack is last in, first out: AfterRow goes below the referencing keys, so the row's
    // cascades finish before its AFTER triggers fire. The table reference stays usable after the
    // batch has moved, as the batch merely points to the schema.
    stack_.emplace_back(AfterRow{std::move(batch), std::move(change)});
    if (referenced) stack_.emplace_back(std::move(refs));
    return {};
  }

  // Fires the BEFORE ROW triggers; their bodies may not change the row.
  SqlStatus before_row(const RowChangeBatch& b, const PendingRowChange& change) {
    const TableSchema& table = *b.table;
    const FiringEvent event = batch_event(b);
    // The batch flag is also set by statement-level triggers, so this test spares the two reads
    // when no row-level BEFORE trigger matches.
    if (!has_row_triggers(schema_, table.name(), TriggerTiming::Before, event)) return {};
    auto before = txn_.get(table.name(), change.key);
    if (!before) return sql_fail(SqlError::storage(std::move(before.error())));
    auto fired = fire_row_triggers(txn_, schema_, table.name(), TriggerTiming::Before, event, change.old_row,
                                   change.new_row, table.columns());
    if (!fired) return std::unexpected(std::move(fired.error()));
    auto after = txn_.get(table.name(), change.key);
    if (!after) return sql_fail(SqlError::storage(std::move(after.error())));
    // Compares the stored bytes from before and after the triggers. NEW and the checks that follow
    // rest on the row as read earlier, so a trigger body that altered it would have its change
    // overwritten.
    if (!*before || !*after || **before != **after) {
      return sql_fail(SqlError::unsupported("a BEFORE trigger cannot modify or delete the row being processed"));
    }
    return {};
  }

  // Replaces or deletes the stored row together with its index entries. Entries of the old row go
  // first, then the row is stored, then the new entries are added; old entries are found through
  // the old key values and new ones carry the new key values.
  SqlStatus write(const TableSchema& table, PendingRowChange& change) {
    primary_key_values(table, change.old_row, old_pk_);
    if (!change.new_row) {
      if (auto s = remove_row_index_entries(txn_, table, change.old_row, old_pk_); !s) return s;
      if (auto d = txn_.delete_key(table.name(), change.key); !d)
        return sql_fail(SqlError::storage(std::move(d.error())));
      return {};
    }
    const Row& nr = *change.new_row;
    primary_key_values(table, nr, new_pk_);
    new_key_.clear();
    for (const Value& v : new_pk_) encode_key_value(v, new_key_);
    // Both size limits are tested before the first removal, so an oversized key or row fails with
    // nothing of this row touched.
    if (new_key_.size() > kMaxKeyBytes) return sql_fail(SqlError::key_too_large(new_key_.size(), kMaxKeyBytes));
    if (auto s = encode_stored_row(table, nr, slots_, row_bytes_); !s) return s;
    if (row_bytes_.size() > kMaxRowBytes) return sql_fail(SqlError::row_too_large(row_bytes_.size(), kMaxRowBytes));
    // Compares encoded keys, since those are what storage uses; an assignment that leaves the key
    // bytes the same takes the plain overwrite path.
    const bool key_changed = new_key_ != change.key;
    // The plan has one pair per index, in the order of the table's index list: first says the old
    // entry must go, second that a new one must be added. An index with neither set is left alone.
    auto plan = plan_index_changes(table, change.old_row, nr, key_changed, txn_.cancel.get());
    if (!plan) return std::unexpected(std::move(plan.error()));
    const auto& indexes = table.indexes();
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (!(*plan)[i].first) continue;
      if (auto s = remove_index_entries(txn_, table, indexes[i], change.old_row, old_pk_); !s) return s;
    }
    // Uniqueness of the key is tested row by row, not at the end of the statement. With rows 1 and
    // 2 and SET id = id + 1, writing row 1 first finds key 2 taken and fails, whereas writing row
    // 2 first succeeds.
    if (key_changed) {
      if (auto d = txn_.delete_key(table.name(), change.key); !d)
        return sql_fail(SqlError::storage(std::move(d.error())));
      // The row under the new key, if any, is never overwritten.
      auto stored = txn_.insert_if_absent(table.name(), new_key_, row_bytes_);
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
      if (!*stored) return sql_fail(SqlError::duplicate_key());
    } else {
      auto stored = txn_.insert(table.name(), new_key_, row_bytes_, true);
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
    }
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (!(*plan)[i].second) continue;
      if (auto s = add_index_entry(txn_, table, indexes[i], nr, new_pk_); !s) return s;
    }
    return {};
  }

  // Finishes a row once its cascades are done: refreshes NEW, records the transition rows, fires
  // the AFTER ROW triggers and collects the change for the caller.
  SqlStatus after_row(AfterRow task) {
    RowChangeBatch& b = *task.batch;
    PendingRowChange& change = task.change;
    // The extra read is made just for rows that triggers or the caller's change list will see.
    if (b.referenced && change.new_row && (b.statement_triggers || b.collect_changes || b.row_triggers)) {
      // A referential action of this row's own work may have changed it.
      encode_row_key(*b.table, *change.new_row, new_key_);
      auto stored = txn_.get(b.table->name(), new_key_);
      if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
      // If a cascade left no row under this key, NEW stays as it was written.
      if (*stored) {
        auto current = decode_row(*b.table, new_key_, **stored, txn_.cancel.get());
        if (!current) return std::unexpected(std::move(current.error()));
        change.new_row = std::move(*current);
      }
    }
    if (b.statement_triggers) {
      // Slots follow the written rows, not the prepared ones. If the second of three rows has
      // vanished, the third is written with counter 2 and lands in slot 1, closing the gap;
      // finish() then cuts the leftover third slot.
      const std::size_t at = static_cast<std::size_t>(b.counter - 1);
      if (at < b.transition_old.size()) b.transition_old[at] = change.old_row;
      if (change.new_row && at < b.transition_new.size()) b.transition_new[at] = *change.new_row;
    }
    if (b.row_triggers) {
      auto fired = fire_row_triggers(txn_, schema_, b.table->name(), TriggerTiming::After, batch_event(b),
                                     change.old_row, change.new_row, b.table->columns());
      if (!fired) return std::unexpected(std::move(fired.error()));
    }
    // Moves the rows out, so it has to follow the transition copies and the triggers, which still
    // read them.
    if (b.collect_changes) b.changes.push_back(RowChange{std::move(change.old_row), std::move(change.new_row)});
    stack_.emplace_back(ProcessBatch{std::move(task.batch)});
    return {};
  }

  // Runs one referencing foreign key per call. When a step yields a child batch, it goes on top of
  // this task, so that child and its own cascades complete before the next key is tried.
  SqlStatus referencing(ReferencingKeys task) {
    std::optional<std::span<const Value>> nr;
    if (task.new_row) nr = std::span<const Value>(*task.new_row);
    auto step =
        run_referencing_key(txn_, schema_, *task.table, referencing(*task.table), task.old_row, nr, task.next,
                            deferred_);
    if (!step) return std::unexpected(std::move(step.error()));
    // No key is left at this position; the task is dropped, which uncovers the row's AfterRow
    // task.
    if (!step->more) return {};
    std::unique_ptr<RowChangeBatch> child = std::move(step->child);
    ++task.next;
    stack_.emplace_back(std::move(task));
    // A step may have more keys to come and yet no child batch; then this task is simply popped
    // again with next raised by one.
    if (child) stack_.emplace_back(ProcessBatch{std::move(child)});
    return {};
  }

  // The keys that reference a table, looked up once per statement.
  const ReferencingKeyList& referencing(const TableSchema& table) {
    auto it = referencing_.find(&table);
    if (it == referencing_.end()) {
      it = referencing_.emplace(&table, foreign_keys_referencing(schema_, table.name())).first;
    }
    return it->second;
  }

  // Closes a batch with no pending rows left. The AFTER STATEMENT triggers fire even when no row
  // was written, with empty transition tables.
  SqlStatus finish(std::unique_ptr<RowChangeBatch> batch) {
    if (batch->statement_triggers) {
      RowChangeBatch& b = *batch;
      const std::size_t n = static_cast<std::size_t>(b.counter);
      if (b.transition_old.size() > n) b.transition_old.resize(n);
      if (b.transition_new.size() > n) b.transition_new.resize(n);
      if (auto s = fire_statement_triggers(txn_, schema_, b.table->name(), TriggerTiming::After, batch_event(b),
                                           b.table->columns(), b.transition_old, b.transition_new);
          !s) {
        return s;
      }
    }
    // Child batches report nothing: the outcome counts and lists the rows of the statement's own
    // batch, not those reached by cascades.
    if (batch->top_level) {
      outcome_.changes = std::move(batch->changes);
      outcome_.count = batch->counter;
    }
    return {};
  }

  txn::WriteTxn& txn_;
  SchemaCache& schema_;
  std::vector<DeferredFkCheck>& deferred_;
  CorrelatedSetContext* correlated_;
  std::vector<MutationTask> stack_;
  std::unordered_map<const TableSchema*, ReferencingKeyList> referencing_;
  MutationOutcome outcome_;
  ByteBuffer key_scratch_;
  ByteBuffer new_key_;
  ByteBuffer row_bytes_;
  std::vector<Value> slots_;
  std::vector<Value> old_pk_;
  std::vector<Value> new_pk_;
};

}  // namespace

SqlStatus check_column_check(const ColumnSpec& col, const EvalContext& ctx) {
  if (!col.check_sql) return {};
  // A CHECK whose text exists but whose expression was not loaded is an error; letting it pass
  // would silently drop the constraint.
  if (!col.check_expr) {
    return fail_invalid(fmt::format("internal error: the CHECK of column '{}' is not loaded", col.name));
  }
  auto v = col.check_expr->eval(ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  if (check_fails(*v)) return sql_fail(SqlError::check_violation(col.check_name ? *col.check_name : col.name));
  return {};
}

// Expects generated columns to be filled in already, as compute_updated_row does, because their
// CHECK and NOT NULL rules are tested like any other.
SqlStatus validate_new_row(const TableSchema& table, std::span<const Value> row, const core::CancelToken* cancel) {
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &table.column_map();
  ctx.cancel = cancel;
  return check_row_constraints(table, ctx, true);
}

SqlStatus check_row_constraints(const TableSchema& table, const EvalContext& ctx, bool not_null) {
  const auto& cols = table.columns();
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const ColumnSpec& col = cols[c];
    // A row shorter than the column list counts as NULL in the places it lacks: two values for
    // three columns fail if the third is NOT NULL.
    if (not_null && !col.nullable && (c >= ctx.row.size() || ctx.row[c].is_null())) {
      return sql_fail(SqlError::not_null_violation(col.name));
    }
    if (auto s = check_column_check(col, ctx); !s) return s;
  }
  for (const TableCheckConstraint& tc : table.check_constraints()) {
    if (!tc.expr) return fail_invalid("internal error: a table CHECK expression is not loaded");
    auto v = tc.expr->eval(ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    // A table CHECK without a name is reported by its SQL text, since it has no column to name.
    if (check_fails(*v)) return sql_fail(SqlError::check_violation(tc.name ? *tc.name : tc.sql));
  }
  return {};
}

// Must produce the same bytes as the key encoding in MutationRun::write, because after_row uses it
// to find the row that write() stored.
void encode_row_key(const TableSchema& table, std::span<const Value> row, ByteBuffer& out) {
  out.clear();
  for (std::uint16_t c : table.primary_key()) encode_key_value(row[c], out);
}

SqlResult<Row> compute_updated_row(const TableSchema& table, const SetList& set, std::span<const Value> old_row,
                                   const core::CancelToken* cancel, std::span<const Value> excluded) {
  // Starting from a copy keeps unassigned columns and leaves OLD untouched for the expressions.
  // With a = 1 and b = 2, SET a = b, b = a gives a = 2 and b = 1. A column assigned twice keeps
  // the last value.
  Row next(old_row.begin(), old_row.end());
  const auto& cols = table.columns();
  EvalContext ctx;
  ctx.row = old_row;
  ctx.columns = &table.column_map();
  ctx.cancel = cancel;
  // An empty span means there is no proposed row, and EXCLUDED is then not set up in the context.
  if (!excluded.empty()) {
    ctx.excluded_map = &table.column_map();
    ctx.excluded_row = excluded;
  }
  for (const auto& [name, expr] : set) {
    auto c = table.find_column(name);
    if (!c) return sql_fail(SqlError::column_not_found(name));
    if (cols[*c].is_generated()) return sql_fail(SqlError::cannot_update_generated_column(cols[*c].name));
    SqlResult<Value> v = expr.get_if<Expr::Literal>() != nullptr ? SqlResult<Value>(expr.get_if<Expr::Literal>()->value)
                                                                   : eval_expr(expr, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    // The value is converted to the column's type before it is stored in NEW, so generated
    // columns, CHECKs and index entries work with the converted value.
    auto cv = coerce_for_column(std::move(*v), cols[*c], table.strict(), parameter_number(expr));
    if (!cv) return std::unexpected(std::move(cv.error()));
    next[*c] = std::move(*cv);
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (!cols[c].is_generated()) continue;
    if (!cols[c].generated_expr) {
      return fail_invalid(
          fmt::format("internal error: the stored expression of column '{}' is not loaded", cols[c].name));
    }
    EvalContext g = ctx;
    // Generated columns read NEW, including generated columns before them that are already
    // recomputed. One that read a later generated column would still see its OLD value, so the
    // column order matters.
    g.row = next;
    auto v = cols[c].generated_expr->eval(g);
    if (!v) return sql_fail(v.error().for_column(cols[c].name));
    auto cv = coerce_for_column(std::move(*v), cols[c], table.strict());
    if (!cv) return std::unexpected(std::move(cv.error()));
    next[c] = std::move(*cv);
  }
  return next;
}

// Does everything that can be done before the first row is written. The batch keeps a pointer to
// the table, which must outlive it.
SqlResult<std::unique_ptr<RowChangeBatch>> prepare_row_changes(txn::WriteTxn& txn, SchemaCache& schema,
                                                               const TableSchema& table, RowSourceDesc source,
                                                               bool collect_changes, std::vector<KeyedRow> rows,
                                                               bool top_level) {
  const core::CancelToken* cancel = txn.cancel.get();
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  // No target row: the statement changes nothing of the table, whose cached
  // and persisted ANN indexes stay valid.
  if (!rows.empty()) {
    if (auto s = forget_table_indexes(txn, schema, table); !s) return std::unexpected(std::move(s.error()));
  }
  const bool is_delete = source.kind == RowSourceDesc::Kind::Delete;
  auto batch = std::make_unique<RowChangeBatch>();
  for (const TriggerDef& t : schema.table_triggers(table.name())) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf || !has_event(t, is_delete)) continue;
    if (t.granularity == TriggerGranularity::ForEachStatement) batch->statement_triggers = true;
    // Set for statement-level triggers too, since their bodies can change rows as well; through
    // this flag the batch re-reads each row before writing it.
    batch->row_triggers = true;
  }
  if (!is_delete) {
    for (const auto& a : source.set) batch->assigned_names.push_back(a.first);
  }
  batch->pending.reserve(rows.size());
  for (KeyedRow& r : rows) {
    if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    // Stays empty for a DELETE, and that absence is what tells write() to remove the row.
    std::optional<Row> next;
    if (source.kind == RowSourceDesc::Kind::Plain) {
      auto n = compute_updated_row(table, source.set, r.values, cancel);
      if (!n) return std::unexpected(std::move(n.error()));
      next = std::move(*n);
    } else if (source.kind == RowSourceDesc::Kind::Rewritten) {
      auto set = source.rewriter(txn, r.key, r.values);
      if (!set) return std::unexpected(std::move(set.error()));
      auto n = compute_updated_row(table, *set, r.values, cancel);
      if (!n) return std::unexpected(std::move(n.error()));
      next = std::move(*n);
    }
    if (batch->statement_triggers) {
      // Copies are taken here because the next step moves the key and values into the pending
      // change.
      batch->transition_old.push_back(r.values);
      if (next) batch->transition_new.push_back(*next);
    }
    batch->pending.push_back(PendingRowChange{std::move(r.key), std::move(r.values), std::move(next)});
  }
  batch->referenced = !foreign_keys_referencing(schema, table.name()).empty();
  // The source kind must be set before the BEFORE STATEMENT triggers fire: it starts as NoNewRow,
  // which batch_event reads as a DELETE. The SET list can be moved away now, as the loop above was
  // its last reader.
  switch (source.kind) {
    case RowSourceDesc::Kind::Delete: batch->source.kind = NewRowSource::Kind::NoNewRow; break;
    case RowSourceDesc::Kind::Plain:
      batch->source.kind = NewRowSource::Kind::Assignments;
      batch->source.assignments = std::move(source.set);
      break;
    // No assignments are kept, because the rewritten list differs from row to row; computing it
    // again takes the CorrelatedSetContext given to apply_row_mutation.
    case RowSourceDesc::Kind::Rewritten: batch->source.kind = NewRowSource::Kind::Correlated; break;
  }
  batch->table = &table;
  // Without triggers and foreign keys in either direction, nothing in the run can change a row
  // between preparation and write, so the prepared rows are used without a second read.
  batch->reread = batch->row_triggers || batch->referenced || !table.foreign_keys().empty();
  batch->collect_changes = collect_changes;
  batch->top_level = top_level;
  if (batch->statement_triggers) {
    if (auto s = fire_statement_triggers(txn, schema, table.name(), TriggerTiming::Before, batch_event(*batch),
                                         table.columns(), batch->transition_old, batch->transition_new);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return batch;
}

SqlResult<MutationOutcome> apply_row_mutation(txn::WriteTxn& txn, SchemaCache& schema,
                                              std::unique_ptr<RowChangeBatch> batch,
                                              std::vector<DeferredFkCheck>& deferred,
                                              CorrelatedSetContext* correlated) {
  // Each call gets a fresh run, so the cached key lists, counts and collected changes do not carry
  // over from one batch to another.
  MutationRun run(txn, schema, deferred, correlated);
  return run.run(std::move(batch));
}

}  // namespace quorvel::sql
