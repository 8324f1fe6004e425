#pragma once
// What one statement gives back: a row count, a query result, or nothing.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/values/row_table.h"
#include "sql/values/value.h"

namespace quorvel::sql {

using Row = std::vector<Value>;

// Output column names in select-list order and the rows, one value per column:
// one flat table, so a result of many rows holds no heap block per row.
struct QueryResult {
  std::vector<std::string> columns;
  RowTable rows;
};

// The outcome of one statement: RowsAffected (INSERT, UPDATE, DELETE and other
// counting statements), Rows (SELECT, RETURNING, EXPLAIN), Ok (DDL, session
// and transaction statements).
struct ExecutionResult {
  struct RowsAffected {
    std::uint64_t count = 0;
  };
  struct Rows {
    QueryResult result;
  };
  struct Ok {};
  std::variant<RowsAffected, Rows, Ok> node;

  static ExecutionResult rows_affected(std::uint64_t n) { return ExecutionResult{RowsAffected{n}}; }
  static ExecutionResult rows(QueryResult q) { return ExecutionResult{Rows{std::move(q)}}; }
  static ExecutionResult ok() { return ExecutionResult{Ok{}}; }

  bool is_ok() const noexcept { return std::holds_alternative<Ok>(node); }
  bool is_rows() const noexcept { return std::holds_alternative<Rows>(node); }
  bool is_rows_affected() const noexcept { return std::holds_alternative<RowsAffected>(node); }
  // Only for the matching variant.
  std::uint64_t affected() const { return std::get<RowsAffected>(node).count; }
  const QueryResult& query() const { return std::get<Rows>(node).result; }
  QueryResult& query() { return std::get<Rows>(node).result; }
};

}  // namespace quorvel::sql
