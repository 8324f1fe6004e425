#pragma once
// Walks of the statement model shared by the DML executors: every column
// reference of an expression tree, subqueries and nested DML bodies included.
#include <functional>
#include <string_view>

#include "sql/parser/expr.h"

namespace quorvel::sql {

// Called with the qualifier (empty for a plain reference) and the column name.
using ColumnRefVisitor = std::function<void(std::string_view qualifier, std::string_view name)>;

// Visits every column reference anywhere in the tree: operands, arguments,
// CASE branches, window definitions (OVER), and every clause of nested queries
// (CTE bodies, set operations, INSERT / UPDATE / DELETE bodies).
void visit_column_refs(const Expr& e, const ColumnRefVisitor& fn);
void visit_column_refs(const SelectStmt& s, const ColumnRefVisitor& fn);
void visit_column_refs(const SelectQuery& q, const ColumnRefVisitor& fn);

}  // namespace quorvel::sql
