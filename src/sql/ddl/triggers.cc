/*
 * Creates and drops triggers, keeping the catalog record and the schema cache in step. CREATE
 * first settles what the target is, then checks the WHEN condition, the body text and the kinds of
 * statement in it, and only then looks for an existing trigger of the name. Both statements change
 * the catalog record before the cache, so a failed write returns with the cache untouched.
 * Conditions and bodies are kept as SQL text, which is why they are read back before being stored.
 */
#include "sql/ddl/triggers.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/stored_text_check.h"
#include "sql/eval/eval_state.h"
#include "sql/parser/placement.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

TriggerEvent stored_event(const TriggerEventKind& e) {
  return std::visit(
      [](const auto& n) -> TriggerEvent {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TriggerEventKind::Insert>) {
          return TriggerEvent::insert();
        } else if constexpr (std::is_same_v<T, TriggerEventKind::Delete>) {
          return TriggerEvent::remove();
        } else {
          // Whatever is neither INSERT nor DELETE is taken as UPDATE and keeps its column list.
          return TriggerEvent::update(n.columns);
        }
      },
      e.node);
}

SqlStatus check_no_subquery(const Expr& e) {
  if (expr_contains_subquery(e)) {
    return sql_fail(SqlError::unsupported("subqueries are not supported in trigger WHEN conditions"));
  }
  return {};
}

}  // namespace

std::int64_t creation_time_micros() {
  // With a transaction clock set, all objects created under the same clock value get the same
  // time.
  if (auto clock = transaction_clock()) return *clock;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

std::optional<FoundTrigger> find_trigger(const SchemaCache& cache, std::string_view name) {
  // The cache groups triggers by table, so a search by name alone has to go through each list. The
  // returned pointer reaches into that list and must not be kept across a change to it.
  for (const auto& [key, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      if (ascii_equal_ignore_case(t.name, name)) return FoundTrigger{key, &t};
    }
  }
  return std::nullopt;
}

SqlStatus delete_trigger_record(txn::WriteTxn& txn, std::string_view name) {
  // Creating the tree is how its presence is ensured: TableAlreadyExists is the usual answer and
  // is ignored, while other errors stop the removal.
  if (auto c = txn.create_table(kTriggersTree); !c && !c.error().is(core::DbError::Kind::TableAlreadyExists)) {
    return sql_fail(SqlError::storage(std::move(c.error())));
  }
  auto d = delete_catalog_record(txn, kTriggersTree, name);
  if (!d) return std::unexpected(std::move(d.error()));
  return {};
}

void add_trigger(SchemaCache& cache, TriggerDef trigger) { cache.insert_trigger(std::move(trigger)); }

SqlStatus check_trigger_target(const SchemaCache& cache, std::string_view target, TriggerTiming timing) {
  // INSTEAD OF passes unchecked here; execute_create_trigger itself makes sure that its target is
  // a view.
  if (timing == TriggerTiming::InsteadOf) return {};
  const std::string lowered = ascii_lowercase(target);
  if (cache.lookup_view(lowered) != nullptr) {
    // A write to a view runs its INSTEAD OF triggers and nothing else: a
    // BEFORE or AFTER trigger there could never fire.
    if (cache.get_table(lowered) != nullptr) return {};
    return sql_fail(SqlError::unsupported(
        fmt::format("view '{}' cannot have BEFORE or AFTER triggers (use INSTEAD OF)", target)));
  }
  if (cache.get_matview(lowered) == nullptr) return {};
  // Its rows change only by REFRESH, which fires no trigger, and INSERT,
  // UPDATE and DELETE are refused on it: such a trigger could never fire.
  return sql_fail(SqlError::unsupported(fmt::format("materialized view '{}' cannot have triggers", target)));
}

SqlResult<ExecutionResult> execute_create_trigger(txn::WriteTxn& txn, SchemaCache& cache,
                                                  const CreateTriggerStmt& stmt) {
  const std::string target = ascii_lowercase(stmt.target);
  const ViewDef* view = cache.lookup_view(target);
  const TableSchema* table = cache.get_table(stmt.target);
  // INSTEAD OF needs a view, and other timings need a view or a table to exist before
  // check_trigger_target decides whether they may fire there. A missing target is thus reported as
  // not found, not as an unsupported trigger.
  if (stmt.timing == TriggerTiming::InsteadOf) {
    if (view == nullptr) return sql_fail(SqlError::unsupported("INSTEAD OF triggers can only be created on views"));
    if (stmt.granularity == TriggerGranularity::ForEachStatement) {
      return sql_fail(SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW"));
    }
  } else if (view == nullptr && table == nullptr) {
    return sql_fail(SqlError::table_not_found(stmt.target));
  } else if (auto m = check_trigger_target(cache, stmt.target, stmt.timing); !m) {
    return std::unexpected(std::move(m.error()));
  }
  // The statement may bring the condition as text, as a tree or as both. Text is parsed here even
  // without a tree, so a condition that cannot be read is refused now and not when the trigger
  // fires.
  std::optional<Expr> parsed_when;
  if (stmt.when_sql) {
    auto w = parse_expr_text(*stmt.when_sql);
    if (!w) return std::unexpected(std::move(w.error()));
    parsed_when = std::move(*w);
  }
  if (stmt.when_expr) {
    if (auto s = check_no_subquery(*stmt.when_expr); !s) return std::unexpected(std::move(s.error()));
    if (stmt.when_sql) {
      if (auto s = check_stored_expr_text("trigger WHEN", *stmt.when_sql, *stmt.when_expr); !s)
        return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = check_stored_body_text(stmt.body_sql, stmt.body); !s) return std::unexpected(std::move(s.error()));
  if (parsed_when) {
    // The parsed text gets the subquery check as well, because it may have come without a tree to
    // check above.
    if (auto s = check_no_subquery(*parsed_when); !s) return std::unexpected(std::move(s.error()));
  }
  for (const Statement& s : stmt.body) {
    if (!s.is<Statement::Insert>() && !s.is<Statement::Select>() && !s.is<Statement::Update>() &&
        !s.is<Statement::Delete>()) {
      return sql_fail(SqlError::unsupported(
          fmt::format("trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: {}", s.debug())));
    }
  }
  // The name is looked up only after the checks above, so IF NOT EXISTS still reports a bad
  // condition or body even when the trigger is already there.
  if (find_trigger(cache, stmt.name)) {
    if (stmt.if_not_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::unsupported(fmt::format("trigger '{}' already exists", stmt.name)));
  }

  TriggerDef def;
  def.name = ascii_lowercase(stmt.name);
  def.timing = stmt.timing;
  for (const TriggerEventKind& e : stmt.events) def.events.push_back(stored_event(e));
  // A table gives its stored name whatever case the statement used; without one the target is a
  // view, recorded under its lower-cased name.
  def.table = table != nullptr ? table->name() : target;
  def.granularity = stmt.granularity;
  def.when_sql = stmt.when_sql;
  def.body_sql = stmt.body_sql;
  if (stmt.referencing) {
    def.referencing = TriggerReferencing{stmt.referencing->new_table_alias, stmt.referencing->old_table_alias};
  }
  def.enabled = true;
  def.created_at_micros = creation_time_micros();
  // The record is written from def before def is moved into the cache; reversing the two would
  // store an emptied definition.
  if (auto p = persist_trigger_def(txn, def); !p) return std::unexpected(std::move(p.error()));
  add_trigger(cache, std::move(def));
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> execute_drop_trigger(txn::WriteTxn& txn, SchemaCache& cache, const DropTriggerStmt& stmt) {
  if (!find_trigger(cache, stmt.name)) {
    if (stmt.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::unsupported(fmt::format("trigger '{}' not found", stmt.name)));
  }
  if (auto d = delete_trigger_record(txn, stmt.name); !d) return std::unexpected(std::move(d.error()));
  // Reached only once the record is gone, so a failed delete leaves the trigger active in the
  // cache.
  cache.remove_trigger(stmt.name);
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
