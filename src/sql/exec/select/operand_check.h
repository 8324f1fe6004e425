#pragma once
// The operands of a statement checked against its parameter values before
// any row is read: a vector distance (<->, <#>, <=>) or a comparison between
// a column and a constant that the operator refuses for every row whose
// column is not NULL (a Python list or a text against a VECTOR, a list
// against a TEXT or JSONB distance) fails with the error the first row would
// give. Without the check such a statement answers no rows on an empty input
// and fails once rows exist.
//
// The check runs for every execution (parameter values change), in every
// shape: joins, derived tables, CTEs, views, set operations, window
// orderings and subqueries. It refuses only what evaluation would refuse: an
// operand whose type cannot be told without running the query passes.
// A cached statement's memo (session/statement_memo.h) holds the check
// prepared once: the operators with a constant operand, found by one walk,
// and their other operands' types, told (by a second walk) only when a
// constant of a kind some operator may refuse first comes. An execution then
// only looks at its constants.
#include <span>

#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

class SchemaCache;
struct Statement;

SqlStatus check_statement_operands(const SchemaCache& schema, const Statement& stmt, std::span<const Value> params);

// Installs the check and the statement memo's builder in the session
// (called once at engine registration).
void register_operand_check();

}  // namespace quorvel::sql
