#pragma once
// Trigger firing for the writers: the matching of stored triggers against the
// event a statement fires, row-level firing (BEFORE, AFTER, INSTEAD OF) with
// WHEN conditions, statement-level firing with transition tables, and the
// execution of trigger bodies inside the write transaction. A per-thread
// depth counter (limit 32) bounds nested firings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/eval/eval_state.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

class SchemaCache;
struct StatementContext;

inline constexpr std::uint32_t kTriggerDepthLimit = 32;

// What a writer fires for; `assigned` holds an UPDATE's SET column names.
struct FiringEvent {
  TriggerEvent::Kind kind = TriggerEvent::Kind::Insert;
  std::vector<std::string> assigned;
};

// One of the trigger's events matches (UPDATE OF lists compared ASCII
// case-insensitively with the assigned names).
bool trigger_matches(const TriggerDef& trigger, const FiringEvent& event);

// Some enabled FOR EACH ROW trigger of the table with this timing matches
// (WHEN is not considered).
bool has_row_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                      const FiringEvent& event);
// Some enabled FOR EACH STATEMENT trigger of the table (any timing) matches.
bool has_statement_triggers(const SchemaCache& schema, std::string_view table, const FiringEvent& event);

struct InsertTriggerFlags {
  bool before = false;
  bool after = false;
};
InsertTriggerFlags insert_row_trigger_flags(const SchemaCache& schema, std::string_view table);

// The WHEN condition over the firing rows: NULL, FALSE and 0 are false.
SqlResult<bool> evaluate_trigger_when(std::string_view when_sql, const TriggerContext& ctx,
                                      const core::CancelToken* cancel);

// Fires the matching row triggers of one timing for one row change, in name
// order. True when the timing is INSTEAD OF and some body ran.
SqlResult<bool> fire_row_triggers(txn::WriteTxn& txn, SchemaCache& schema, std::string_view table,
                                  TriggerTiming timing, const FiringEvent& event, std::optional<Row> old_row,
                                  std::optional<Row> new_row, std::span<const ColumnSpec> columns);

// Fires the matching statement triggers of one timing; triggers with
// REFERENCING see the rows as tables for the duration of their body.
SqlStatus fire_statement_triggers(txn::WriteTxn& txn, SchemaCache& schema, std::string_view table,
                                  TriggerTiming timing, const FiringEvent& event, std::span<const ColumnSpec> columns,
                                  std::span<const Row> old_rows, std::span<const Row> new_rows);

// Runs the statements of a body (INSERT, SELECT, UPDATE, DELETE) in the
// write transaction, within the statement installed by `TriggerStatementScope`.
SqlStatus execute_trigger_body(txn::WriteTxn& txn, SchemaCache& schema, std::string_view body_sql);

// Makes the writer's statement context the one trigger bodies fired by it run
// in (with no parameters); restores the previous one when it ends.
class TriggerStatementScope {
 public:
  explicit TriggerStatementScope(StatementContext& ctx) noexcept;
  ~TriggerStatementScope();
  TriggerStatementScope(const TriggerStatementScope&) = delete;
  TriggerStatementScope& operator=(const TriggerStatementScope&) = delete;

 private:
  StatementContext* previous_;
};

// The thread's current nesting of trigger firings.
std::uint32_t trigger_depth() noexcept;

}  // namespace quorvel::sql
