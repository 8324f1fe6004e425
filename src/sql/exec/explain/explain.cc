/*
 * Turns a parsed statement into plan lines and, under ANALYZE, runs it and adds timing and row
 * figures to the first line. Control enters through the registered handler, goes to run_explain
 * and on to explain_statement, which picks a renderer by statement kind. Queries recurse through
 * explain_query and explain_query_body until each SELECT core is handed to explain_select_core. A
 * list of CTE names travels down with the recursion so that a CTE reference is not taken for a
 * table. Renderers return their lines unindented, and each caller indents what it embeds.
 */
#include "sql/exec/explain/explain.h"

#include <chrono>

#include <fmt/format.h>

#include "sql/exec/plan/planner.h"
#include "sql/session/handlers.h"
#include "sql/session/session_internal.h"
#include "sql/session/statement_kind.h"
#include "txn/access_counter.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

// Counts come from the write transaction when both pointers are set. A missing tree is not an
// error: it gives an empty optional, as does a context with no transaction, and the plan line then
// omits its row count. Other storage errors fail the EXPLAIN. The cancel flag is polled on the
// write path before the count is taken.
SqlResult<std::optional<std::uint64_t>> ExplainContext::entry_count(std::string_view tree) const {
  if (write_txn != nullptr) {
    if (core::cancelled(write_txn->cancel.get())) return sql_fail(SqlError::interrupted());
    auto n = write_txn->table_entry_count(tree);
    if (n) return std::optional<std::uint64_t>(*n);
    if (n.error().kind() == core::DbError::Kind::TableNotFound) return std::optional<std::uint64_t>();
    return sql_fail(SqlError::storage(std::move(n.error())));
  }
  if (read_txn != nullptr) {
    auto d = read_txn->open_table(tree);
    if (d) return std::optional<std::uint64_t>(d->entry_count);
    if (d.error().kind() == core::DbError::Kind::TableNotFound) return std::optional<std::uint64_t>();
    return sql_fail(SqlError::storage(std::move(d.error())));
  }
  return std::optional<std::uint64_t>();
}

namespace {

// Indents add up through nesting: a line from a compound inside a compound is prefixed by two
// spaces twice and ends up four deep.
void append_indented(ExplainLines& out, const ExplainLines& lines, std::string_view indent) {
  for (const std::string& l : lines) out.push_back(fmt::format("{}{}", indent, l));
}

// Outer names come first, then the query's own. The complete list is passed to each CTE body, so a
// body also sees its own name and those of later CTEs.
std::vector<std::string> cte_names_of(const SelectQuery& q, std::span<const std::string> outer = {}) {
  std::vector<std::string> names(outer.begin(), outer.end());
  names.reserve(outer.size() + q.ctes.size());
  for (const CteDefinition& c : q.ctes) names.push_back(c.name);
  return names;
}

// The CTE blocks of a query: "WITH {} AS" (under `head`) then the body's lines (under `body`).
SqlStatus append_ctes(const ExplainContext& ctx, const SelectQuery& q, std::span<const std::string> names,
                      std::string_view head, std::string_view body, ExplainLines& out) {
  for (const CteDefinition& c : q.ctes) {
    out.push_back(fmt::format("{}WITH {} AS", head, c.name));
    auto lines = explain_query_body(ctx, c.body, names);
    if (!lines) return std::unexpected(lines.error());
    append_indented(out, *lines, body);
  }
  return {};
}

// The last branch has no type test and prints DISABLE TRIGGER ALL, so a new operation needs its
// own branch ahead of it or it will be shown under that text.
SqlResult<ExplainLines> explain_alter(const AlterTableStmt& a) {
  const std::string& t = a.table;
  return std::visit(
      [&](const auto& op) -> ExplainLines {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          return {fmt::format("ALTER TABLE {} ADD COLUMN {}", t, op.column.name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          return {fmt::format("ALTER TABLE {} DROP COLUMN {}", t, op.name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          return {fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", t, op.old_name, op.new_name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          return {fmt::format("ALTER TABLE {} RENAME TO {}", t, op.new_name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::EnableTrigger>) {
          return {fmt::format("ALTER TABLE {} ENABLE TRIGGER {}", t, op.name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::DisableTrigger>) {
          return {fmt::format("ALTER TABLE {} DISABLE TRIGGER {}", t, op.name)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::EnableAllTriggers>) {
          return {fmt::format("ALTER TABLE {} ENABLE TRIGGER ALL", t)};
        } else if constexpr (std::is_same_v<T, AlterTableOp::AddForeignKey>) {
          return {fmt::format("ALTER TABLE {} ADD FOREIGN KEY REFERENCES {}", t, op.foreign_key.foreign_table)};
        } else {
          return {fmt::format("ALTER TABLE {} DISABLE TRIGGER ALL", t)};
        }
      },
      a.op.node);
}

// A VALUES source is summed up by its row count and its expressions are not looked at. For a
// SELECT source the CTE heads are indented by two and their bodies by four, while the main body's
// lines stay flush under the INSERT line.
SqlResult<ExplainLines> explain_insert(const ExplainContext& ctx, const InsertStmt& ins) {
  const std::string table = ascii_lowercase(ins.table);
  if (auto* v = std::get_if<InsertSource::Values>(&ins.source.node)) {
    return ExplainLines{fmt::format("INSERT INTO {} ({} rows)", table, v->rows.size())};
  }
  const auto& sel = std::get<InsertSource::Select>(ins.source.node);
  ExplainLines out{fmt::format("INSERT INTO {} ... SELECT", table)};
  if (!sel.query) return out;
  const auto names = cte_names_of(*sel.query);
  if (auto s = append_ctes(ctx, *sel.query, names, "  ", "    ", out); !s) return std::unexpected(s.error());
  auto body = explain_query_body(ctx, sel.query->body, names);
  if (!body) return std::unexpected(body.error());
  append_indented(out, *body, "");
  return out;
}

}  // namespace

SqlResult<ExplainLines> explain_statement(const ExplainContext& ctx, const Statement& stmt) {
  // The statement's names are checked as running it checks them first: a
  // plan is never shown for a statement that would fail that check.
  if (auto ok = run_statement_name_check(ctx.schema, stmt); !ok) return std::unexpected(std::move(ok.error()));
  // The view and ALTER branches need no transaction data; the later ones read entry counts through
  // the context.
  if (auto* v = stmt.get_if<Statement::CreateView>()) {
    return ExplainLines{fmt::format("CREATE VIEW {}", ascii_lowercase(v->stmt.name))};
  }
  if (auto* v = stmt.get_if<Statement::DropView>()) {
    return ExplainLines{fmt::format("DROP VIEW {}", ascii_lowercase(v->stmt.name))};
  }
  if (auto* a = stmt.get_if<Statement::AlterTable>()) return explain_alter(a->stmt);
  if (auto* i = stmt.get_if<Statement::Insert>()) return explain_insert(ctx, i->stmt);
  if (auto* s = stmt.get_if<Statement::Select>()) {
    if (!s->query) return ExplainLines{};
    return explain_query(ctx, *s->query, {});
  }
  if (auto* u = stmt.get_if<Statement::Update>()) {
    return explain_update_delete(ctx, "UPDATE", u->stmt.table, u->stmt.where_clause.get());
  }
  if (auto* d = stmt.get_if<Statement::Delete>()) {
    return explain_update_delete(ctx, "DELETE FROM", d->stmt.table, d->stmt.where_clause.get());
  }
  // Nested EXPLAIN is caught here to give it a message of its own instead of the general one
  // below.
  if (stmt.is<Statement::Explain>()) return sql_fail(SqlError::unsupported("EXPLAIN EXPLAIN"));
  return sql_fail(SqlError::unsupported("EXPLAIN for this statement type"));
}

// For WITH a AS (SELECT * FROM t) SELECT * FROM a, with three rows in t, the lines are "WITH a
// AS", "  SCAN TABLE t rows=3" and "SCAN CTE a".
SqlResult<ExplainLines> explain_query(const ExplainContext& ctx, const SelectQuery& query,
                                      std::span<const std::string> outer_cte_names) {
  ExplainLines out;
  const auto names = cte_names_of(query, outer_cte_names);
  if (auto st = append_ctes(ctx, query, names, "", "  ", out); !st) return std::unexpected(st.error());
  auto body = explain_query_body(ctx, query.body, names);
  if (!body) return std::unexpected(body.error());
  append_indented(out, *body, "");
  return out;
}

SqlResult<ExplainLines> explain_query_body(const ExplainContext& ctx, const SelectBody& body,
                                           std::span<const std::string> cte_names) {
  if (auto* s = std::get_if<Box<SelectStmt>>(&body.node)) {
    if (!*s) return ExplainLines{};
    return explain_select_core(ctx, **s, cte_names);
  }
  if (auto* c = std::get_if<Box<CompoundSelect>>(&body.node)) {
    if (!*c) return ExplainLines{};
    // Indexed by the numeric value of the set operator, so the order of the words must match the
    // order of the enumerators.
    static constexpr std::string_view kWords[] = {"UNION", "INTERSECT", "EXCEPT"};
    ExplainLines out{fmt::format("{}{}", kWords[static_cast<int>((*c)->op)], (*c)->all ? " ALL" : "")};
    // Left before right, both with the same CTE names. A side that is itself a compound recurses
    // and prints its own operator line.
    for (const SelectBody* side : {&(*c)->left, &(*c)->right}) {
      auto lines = explain_query_body(ctx, *side, cte_names);
      if (!lines) return std::unexpected(lines.error());
      append_indented(out, *lines, "  ");
    }
    return out;
  }
  // A writing body gets one line with the table name as written; no access path is planned for it
  // and no schema lookup is made.
  if (auto* i = std::get_if<Box<InsertStmt>>(&body.node)) return ExplainLines{fmt::format("INSERT INTO {}", (*i)->table)};
  if (auto* u = std::get_if<Box<UpdateStmt>>(&body.node)) return ExplainLines{fmt::format("UPDATE {}", (*u)->table)};
  const auto& d = std::get<Box<DeleteStmt>>(body.node);
  return ExplainLines{fmt::format("DELETE FROM {}", d->table)};
}

// The verb is put in front of the ordinary access-path line, so an UPDATE without WHERE on three
// rows reads "UPDATE SCAN TABLE t rows=3". The not-found error keeps the caller's spelling, while
// the line shows the lower-cased name.
SqlResult<ExplainLines> explain_update_delete(const ExplainContext& ctx, std::string_view verb,
                                              const std::string& table_name, const Expr* where) {
  const std::string lowered = ascii_lowercase(table_name);
  const TableSchema* table = ctx.schema.get_table(lowered);
  if (!table) return sql_fail(SqlError::table_not_found(table_name));
  const AccessPath path = plan_access_path(*table, where, false, {});
  auto count = ctx.entry_count(table->name());
  if (!count) return std::unexpected(count.error());
  return ExplainLines{
      fmt::format("{} {}", verb, render_access_path_line(lowered, std::nullopt, path, *table, *count))};
}

namespace {

// A write reports the rows it affected and a query the rows it returned; other results count as 0.
std::uint64_t emitted_count(const ExecutionResult& r) {
  if (r.is_rows_affected()) return r.affected();
  if (r.is_rows()) return r.query().rows.size();
  return 0;
}

}  // namespace

SqlResult<ExecutionResult> run_explain(StatementContext& ctx, const Statement::Explain& explain) {
  if (!explain.inner) return sql_fail(SqlError::unsupported("EXPLAIN for this statement type"));
  const Statement& inner = *explain.inner;
  // ANALYZE really executes the inner statement, which a read transaction cannot do for a write.
  // Plain EXPLAIN of the same write is allowed, since it just renders.
  if (explain.analyze && ctx.read_txn != nullptr && statement_is_mutating(inner)) {
    return sql_fail(
        SqlError::unsupported("EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"));
  }
  // Rendering first makes the row counts those from before the run: ANALYZE of a DELETE that
  // empties a three-row table still says rows=3.
  const ExplainContext ectx{ctx.schema, ctx.write_txn, ctx.read_txn};
  auto lines = explain_statement(ectx, inner);
  if (!lines) return std::unexpected(lines.error());

  if (explain.analyze) {
    // The counter is attached before the clock starts, so attaching is not timed. It stays empty
    // for a write transaction without a manager, and the scanned figure is then 0.
    std::optional<txn::AccessCounterGuard> counter;
    if (ctx.write_txn != nullptr && ctx.write_txn->manager) {
      counter.emplace(txn::push_access_counter(*ctx.write_txn->manager));
    } else if (ctx.read_txn != nullptr) {
      counter.emplace(ctx.read_txn->attach_access_counter());
    }
    const auto started = std::chrono::steady_clock::now();
    SqlResult<ExecutionResult> ran =
        ctx.write_txn != nullptr
            ? execute_in_write_transaction(ctx.session, ctx.db, *ctx.write_txn, inner, ctx.params)
        : ctx.read_txn != nullptr ? execute_in_read_transaction(ctx.session, ctx.db, *ctx.read_txn, inner, ctx.params)
                                  : sql_fail(SqlError::plan("EXPLAIN ANALYZE has no transaction"));
    const auto ended = std::chrono::steady_clock::now();
    // The value has to be read before the reset, which ends the guard and with it the counting.
    const std::uint64_t scanned = counter ? counter->value() : 0;
    counter.reset();
    // A failed run returns its error and the rendered plan is dropped.
    if (!ran) return std::unexpected(ran.error());
    const auto elapsed = ended > started ? ended - started : std::chrono::steady_clock::duration::zero();
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const std::uint64_t emitted = emitted_count(*ran);
    // The figures describe the whole statement, so they go on the first line alone, for example "
    // (actual time=1.250ms scanned=3 emitted=2)". A scanned count of 0 is left out. A plan without
    // lines, as from a null query, has nowhere to put them.
    if (!lines->empty()) {
      lines->front() += scanned != 0 ? fmt::format(" (actual time={:.3f}ms scanned={} emitted={})", ms, scanned, emitted)
                                     : fmt::format(" (actual time={:.3f}ms emitted={})", ms, emitted);
    }
  }
  QueryResult q{{"plan"}, RowTable(1)};
  q.rows.reserve(lines->size());
  // The strings are moved out, so the plan lines are spent after this loop.
  for (std::string& l : *lines) q.rows.append_row()[0] = Value::text(std::move(l));
  return ExecutionResult::rows(std::move(q));
}

namespace {

SqlResult<ExecutionResult> handle_explain(StatementContext& ctx, const Statement& stmt) {
  auto* e = stmt.get_if<Statement::Explain>();
  if (!e) return sql_fail(SqlError::plan("expected an EXPLAIN statement"));
  return run_explain(ctx, *e);
}

}  // namespace

void register_explain_handlers() { register_explain_handler(&handle_explain); }

}  // namespace quorvel::sql
