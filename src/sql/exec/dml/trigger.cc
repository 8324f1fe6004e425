/*
 * Fires a table's triggers around a data change and runs their stored SQL bodies. A
 * TriggerStatementScope has to be open first, since execute_trigger_body copies its context for
 * the nested statements. The firing functions copy the matching definitions, test WHEN and hand
 * the body on; row triggers expose their values through a trigger context, statement triggers
 * through temporary transition tables reached by alias. Bodies can change tables and so fire
 * further triggers, and a thread-local depth counter bounds that recursion.
 */
#include "sql/exec/dml/trigger.h"

#include <algorithm>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval.h"
#include "sql/exec/dml/index_maint.h"
#include "sql/exec/select/cte.h"
#include "sql/parser/parse.h"
#include "sql/session/handlers.h"
#include "sql/session/statement_context.h"
#include "sql/values/key_encoding.h"
#include "sql/values/seams.h"
#include "sql/values/table_record.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

thread_local std::uint32_t t_depth = 0;
// Goes up by one for each transition table name and is not reset, so nested firings of the same
// trigger on this thread get different names.
thread_local std::uint64_t t_transition_sequence = 0;
// Borrowed from the innermost open TriggerStatementScope, and null outside one.
thread_local StatementContext* t_statement = nullptr;

// Adds one level for its lifetime; `entered()` is false at the limit.
class DepthLevel {
 public:
  // With a limit of N, the level that raises the counter to N is the last one admitted. A refused
  // object leaves the counter alone, and `entered_` keeps its destructor from giving back a level
  // it never took.
  DepthLevel() noexcept : entered_(t_depth < kTriggerDepthLimit) {
    if (entered_) ++t_depth;
  }
  ~DepthLevel() {
    if (entered_ && t_depth > 0) --t_depth;
  }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

std::unexpected<SqlError> recursion_limit() {
  return sql_fail(SqlError::unsupported(fmt::format("trigger recursion limit ({}) exceeded", kTriggerDepthLimit)));
}

// An UPDATE trigger with a column list needs at least one listed column among the assigned ones:
// for the list (Price), assigning `price` matches and assigning only `qty` does not. Without a
// list the event kind alone decides.
bool event_matches(const TriggerEvent& e, const FiringEvent& event) {
  if (e.kind != event.kind) return false;
  if (e.kind != TriggerEvent::Kind::Update || e.columns.empty()) return true;
  return std::any_of(e.columns.begin(), e.columns.end(), [&](const std::string& c) {
    return std::any_of(event.assigned.begin(), event.assigned.end(),
                       [&](const std::string& a) { return ascii_equal_ignore_case(a, c); });
  });
}

bool selected(const TriggerDef& t, TriggerGranularity granularity, TriggerTiming timing, const FiringEvent& event) {
  return t.enabled && t.granularity == granularity && t.timing == timing && trigger_matches(t, event);
}

// The matching triggers, copied so that bodies changing the definitions do
// not change this firing.
std::vector<TriggerDef> matching(const SchemaCache& schema, std::string_view table, TriggerGranularity granularity,
                                 TriggerTiming timing, const FiringEvent& event) {
  std::vector<TriggerDef> out;
  for (const TriggerDef& t : schema.table_triggers(table)) {
    if (selected(t, granularity, timing, event)) out.push_back(t);
  }
  return out;
}

// A WHEN that yields NULL counts as not met and skips the trigger. For integers, 0 skips and 2
// fires.
bool condition_true(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(ValueKind::Boolean)) return v.as_boolean();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return true;
}

// A live transition table: its schema (registered in the lookup cache) and tree.
struct TransitionTable {
  // The lookup cache holds a plain pointer to this object. Heap ownership keeps its address fixed
  // while the vector of tables grows, and the cache entry must be erased before the schema is
  // destroyed.
  std::unique_ptr<TableSchema> schema;
};

SqlStatus register_transition_schema(SchemaCache& schema, const TableSchema* table) {
  return schema.transition_tables.with_exclusive(
      [&](TransitionTableMap& m) { m.insert_or_assign(table->name(), table); });
}

void remove_transition_tables(txn::WriteTxn& txn, SchemaCache& schema, std::vector<TransitionTable>& created) {
  for (TransitionTable& t : created) {
    // Refers into the schema, which lives until `created.clear()`. The lookup entry is erased
    // before that, so the cache is not left with a pointer to a freed schema. Failures are ignored
    // so that the remaining tables are still handled.
    const std::string& name = t.schema->name();
    (void)schema.transition_tables.with_exclusive([&](TransitionTableMap& m) { m.erase(name); });
    (void)txn.drop_table(name);
  }
  created.clear();
}

// Builds, creates and fills one transition table; on error what was created
// is left in `created` for the caller to remove.
SqlStatus create_transition_table(txn::WriteTxn& txn, SchemaCache& schema, std::string name,
                                  std::string_view source_table, std::span<const ColumnSpec> columns,
                                  std::span<const Row> rows, std::vector<TransitionTable>& created) {
  TableSchema::Parts parts;
  parts.name = std::move(name);
  const TableSchema* source = schema.get_table(source_table);
  // When the cache knows no table of that name, the columns passed by the caller describe the rows
  // instead.
  const std::span<const ColumnSpec> cols = source != nullptr ? std::span<const ColumnSpec>(source->columns()) : columns;
  // The rows carry every value, generated ones included: the copy stores
  // them as plain columns.
  for (const ColumnSpec& c : cols) {
    ColumnSpec plain;
    plain.name = c.name;
    plain.data_type = c.data_type;
    // Positions are renumbered from the count so far, giving 0, 1, 2 whatever the source positions
    // were.
    plain.position = static_cast<std::uint16_t>(parts.columns.size());
    plain.key_collation = c.key_collation;
    parts.columns.push_back(std::move(plain));
  }
  auto built = TableSchema::create(std::move(parts));
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto s = check_physical_column_layout(*built); !s) return s;
  auto owned = std::make_unique<TableSchema>(std::move(*built));
  // Stays valid after `owned` is moved into `created`, because only the pointer moves and not the
  // schema.
  const TableSchema& table = *owned;
  if (auto c = txn.create_table(table.name()); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  // Listed before registration and filling, so that an error in either still leaves the caller
  // something to remove. When create_table fails there is nothing to list.
  created.push_back(TransitionTable{std::move(owned)});
  if (auto s = register_transition_schema(schema, &table); !s) return s;
  ByteBuffer key;
  ByteBuffer value;
  std::vector<Value> slots;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    // The copy declares no primary key, so the row's position serves as its key: rows[0] goes
    // under 0 and rows[1] under 1. Equal rows therefore stay separate.
    encode_key_integer(static_cast<std::uint8_t>(KeyTag::Integer), static_cast<std::int64_t>(i), key);
    if (auto s = encode_stored_row(table, rows[i], slots, value); !s) return s;
    auto stored = txn.insert(table.name(), key, value, true);
    if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
  }
  return {};
}

}  // namespace

bool trigger_matches(const TriggerDef& trigger, const FiringEvent& event) {
  return std::any_of(trigger.events.begin(), trigger.events.end(),
                     [&](const TriggerEvent& e) { return event_matches(e, event); });
}

bool has_row_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                      const FiringEvent& event) {
  const auto& list = schema.table_triggers(table);
  return std::any_of(list.begin(), list.end(), [&](const TriggerDef& t) {
    return selected(t, TriggerGranularity::ForEachRow, timing, event);
  });
}

// Timing is not tested, so BEFORE and AFTER triggers both count here.
bool has_statement_triggers(const SchemaCache& schema, std::string_view table, const FiringEvent& event) {
  const auto& list = schema.table_triggers(table);
  return std::any_of(list.begin(), list.end(), [&](const TriggerDef& t) {
    return t.enabled && t.granularity == TriggerGranularity::ForEachStatement && trigger_matches(t, event);
  });
}

InsertTriggerFlags insert_row_trigger_flags(const SchemaCache& schema, std::string_view table) {
  const FiringEvent insert{TriggerEvent::Kind::Insert, {}};
  return {has_row_triggers(schema, table, TriggerTiming::Before, insert),
          has_row_triggers(schema, table, TriggerTiming::After, insert)};
}

// The current row is the new one when present and the old one otherwise, as for a DELETE.
// Statement triggers pass an empty context, so their condition sees no row and an empty column
// map. The text is parsed on each call.
SqlResult<bool> evaluate_trigger_when(std::string_view when_sql, const TriggerContext& tc,
                                      const core::CancelToken* cancel) {
  auto expr = parse_expr_text(when_sql);
  if (!expr) return std::unexpected(std::move(expr.error()));
  const ColumnMap map = ColumnMap::build(tc.columns);
  EvalContext ctx;
  if (tc.new_row) {
    ctx.row = *tc.new_row;
  } else if (tc.old_row) {
    ctx.row = *tc.old_row;
  }
  ctx.columns = &map;
  ctx.trigger_map = &map;
  ctx.old_row = tc.old_row;
  ctx.new_row = tc.new_row;
  ctx.cancel = cancel;
  auto v = eval_expr(*expr, ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  return condition_true(*v);
}

SqlResult<bool> fire_row_triggers(txn::WriteTxn& txn, SchemaCache& schema, std::string_view table,
                                  TriggerTiming timing, const FiringEvent& event, std::optional<Row> old_row,
                                  std::optional<Row> new_row, std::span<const ColumnSpec> columns) {
  const core::CancelTokenPtr cancel = txn.cancel;
  // One level covers the whole list, so triggers of the same firing share it and only those fired
  // from inside a body go deeper.
  DepthLevel level;
  if (!level.entered()) return recursion_limit();
  const std::vector<TriggerDef> triggers =
      matching(schema, table, TriggerGranularity::ForEachRow, timing, event);
  if (triggers.empty()) return false;
  // The columns are copied: the rows and their layout outlive every body.
  const std::vector<ColumnSpec> cols(columns.begin(), columns.end());
  // The spans set below look into `cols` and the by-value row parameters, which this function owns
  // until it returns, so the context stays valid through each body.
  TriggerContext tc;
  tc.columns = cols;
  if (old_row) tc.old_row = std::span<const Value>(*old_row);
  if (new_row) tc.new_row = std::span<const Value>(*new_row);
  bool ran = false;
  for (const TriggerDef& t : triggers) {
    if (t.when_sql) {
      auto fire = evaluate_trigger_when(*t.when_sql, tc, cancel.get());
      if (!fire) return std::unexpected(std::move(fire.error()));
      if (!*fire) continue;
    }
    SqlStatus body;
    {
      // Installed only around the body, since WHEN receives `tc` directly. The inner block ends
      // the guard before the body's result is examined.
      SlotGuard slot(set_trigger_context, static_cast<const TriggerContext*>(&tc));
      body = execute_trigger_body(txn, schema, t.body_sql);
    }
    if (!body) return std::unexpected(std::move(body.error()));
    // Only an INSTEAD OF body that ran turns the answer true; BEFORE and AFTER triggers leave it
    // false however many ran.
    if (t.timing == TriggerTiming::InsteadOf) ran = true;
  }
  return ran;
}

SqlStatus fire_statement_triggers(txn::WriteTxn& txn, SchemaCache& schema, std::string_view table,
                                  TriggerTiming timing, const FiringEvent& event, std::span<const ColumnSpec> columns,
                                  std::span<const Row> old_rows, std::span<const Row> new_rows) {
  const core::CancelTokenPtr cancel = txn.cancel;
  const std::vector<TriggerDef> triggers =
      matching(schema, table, TriggerGranularity::ForEachStatement, timing, event);
  for (const TriggerDef& t : triggers) {
    // Taken inside the loop, so each trigger gives its level back before the next one starts.
    DepthLevel level;
    if (!level.entered()) return recursion_limit();
    if (t.when_sql) {
      auto fire = evaluate_trigger_when(*t.when_sql, TriggerContext{}, cancel.get());
      if (!fire) return std::unexpected(std::move(fire.error()));
      if (!*fire) continue;
    }
    AliasScope scope;
    std::vector<TransitionTable> created;
    if (t.referencing) {
      const std::string lowered = ascii_lowercase(t.name);
      struct Side {
        const std::optional<std::string>& alias;
        std::span<const Row> rows;
        const char* suffix;
      };
      const Side sides[] = {{t.referencing->new_table_alias, new_rows, "new"},
                            {t.referencing->old_table_alias, old_rows, "old"}};
      for (const Side& side : sides) {
        if (!side.alias) continue;
        // For a trigger named Audit with the counter reaching 3, the new side is called
        // `__trans_audit_3_new`.
        std::string name = fmt::format("__trans_{}_{}_{}", lowered, ++t_transition_sequence, side.suffix);
        // Has to come before the create call, which moves `name` away.
        scope.insert_or_assign(ascii_lowercase(*side.alias), name);
        if (auto s = create_transition_table(txn, schema, std::move(name), table, columns, side.rows, created); !s) {
          // The alias scope has not been pushed yet at this point, so removing the tables,
          // including those of a side already finished, is all the cleanup needed.
          remove_transition_tables(txn, schema, created);
          return s;
        }
      }
    }
    // Remembered before the scope is moved from, because its state afterwards says nothing
    // reliable about whether a pop is due.
    const bool pushed = !scope.empty();
    if (pushed) push_alias_scope(std::move(scope));
    SqlStatus body = execute_trigger_body(txn, schema, t.body_sql);
    // The alias scope and the tables are taken down before the body's result is checked, so both
    // steps also run after a failed body.
    if (pushed) pop_alias_scope();
    remove_transition_tables(txn, schema, created);
    if (!body) return body;
  }
  return {};
}

SqlStatus execute_trigger_body(txn::WriteTxn& txn, SchemaCache& schema, std::string_view body_sql) {
  if (t_statement == nullptr) return fail_invalid("internal error: a trigger fired outside a statement");
  // The whole body is parsed before anything runs, so a syntax error has no effects. The kind
  // check in the loop works one statement at a time, so those ahead of a refused statement have
  // already run.
  auto statements = parse_trigger_body(body_sql);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // Working on a copy keeps the changes below out of the firing statement's context. The body
  // writes through the same transaction, but sees no parameters and does not share the
  // `row_scratch` pointer.
  StatementContext nested = *t_statement;
  nested.write_txn = &txn;
  nested.read_txn = nullptr;
  nested.params = {};
  nested.row_scratch = nullptr;
  // `schema` is the session's cache, the one the context already carries.
  (void)schema;
  SlotGuard params(set_statement_parameters, std::span<const Value>{});
  // A stored body names stored relations only, never the CTEs of the
  // statement that fired it.
  RelationScope no_ctes(nullptr);
  for (const Statement& stmt : *statements) {
    const bool allowed = std::holds_alternative<Statement::Insert>(stmt.node) ||
                         std::holds_alternative<Statement::Select>(stmt.node) ||
                         std::holds_alternative<Statement::Update>(stmt.node) ||
                         std::holds_alternative<Statement::Delete>(stmt.node);
    if (!allowed) {
      return sql_fail(SqlError::unsupported(fmt::format("trigger body cannot execute {}", debug_string(stmt))));
    }
    // Whatever a successful statement returns, such as the result of a SELECT, is dropped; an
    // error ends the body at once.
    auto r = dispatch_statement(nested, stmt);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Scopes nest like a stack: each remembers the context it replaced and its destructor puts that
// one back, so they must end in reverse order. `ctx` is held by address and has to outlive the
// scope.
TriggerStatementScope::TriggerStatementScope(StatementContext& ctx) noexcept : previous_(t_statement) {
  t_statement = &ctx;
}

TriggerStatementScope::~TriggerStatementScope() { t_statement = previous_; }

std::uint32_t trigger_depth() noexcept { return t_depth; }

}  // namespace quorvel::sql
