#pragma once
// EXPLAIN and EXPLAIN ANALYZE: a statement described as lines of text, one
// result row per line in the column "plan", rendered before anything runs;
// ANALYZE then runs the statement and appends measured figures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/plan/access_path.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

// What the renderers read: the schema cache and the entry counts of the
// statement's transaction.
struct ExplainContext {
  const SchemaCache& schema;
  txn::WriteTxn* write_txn = nullptr;
  txn::ReadTxn* read_txn = nullptr;

  // Entries of the named tree in the transaction; none when there is no such tree.
  SqlResult<std::optional<std::uint64_t>> entry_count(std::string_view tree) const;
};

using ExplainLines = std::vector<std::string>;

SqlResult<ExplainLines> explain_statement(const ExplainContext& ctx, const Statement& stmt);
// A query's lines: each CTE's block, then the body's. `outer_cte_names` are
// the CTEs of the enclosing query that the query can read.
SqlResult<ExplainLines> explain_query(const ExplainContext& ctx, const SelectQuery& query,
                                      std::span<const std::string> outer_cte_names);
SqlResult<ExplainLines> explain_query_body(const ExplainContext& ctx, const SelectBody& body,
                                           std::span<const std::string> cte_names);
SqlResult<ExplainLines> explain_update_delete(const ExplainContext& ctx, std::string_view verb,
                                              const std::string& table, const Expr* where);

// The lines of one SELECT core.
SqlResult<ExplainLines> explain_select_core(const ExplainContext& ctx, const SelectStmt& select,
                                            std::span<const std::string> cte_names);
// "SCAN TABLE t rows=3", "SEARCH TABLE t USING PRIMARY KEY (id = 5) of 3 rows", ...
std::string render_access_path_line(std::string_view table_name, const std::optional<std::string>& alias,
                                    const AccessPath& path, const TableSchema& table,
                                    std::optional<std::uint64_t> row_count);
// A value as it appears inside an access-path line.
std::string render_plan_literal(const Value& v);
// The entry count of a table by the name the schema cache resolves.
SqlResult<std::optional<std::uint64_t>> table_row_count(const ExplainContext& ctx, std::string_view name);

// The EXPLAIN statement handler: renders, and under ANALYZE runs the inner
// statement in the same transaction.
SqlResult<ExecutionResult> run_explain(StatementContext& ctx, const Statement::Explain& explain);

// Registers the EXPLAIN handler with the session's dispatcher.
void register_explain_handlers();

}  // namespace quorvel::sql
