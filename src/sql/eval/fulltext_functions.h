#pragma once
// The evaluator's entry to the text search functions and operators.
#include <span>

#include "core/cancel.h"
#include "sql/eval/functions.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// True for the full-text scalar functions (constructors and utilities).
bool is_full_text_function(FunctionId id) noexcept;
// Calls one of them with its evaluated arguments.
SqlResult<Value> call_full_text_function(FunctionId id, std::span<const Value> args, const core::CancelToken* cancel);

// @@ with a non-JSON left operand.
SqlResult<Value> eval_full_text_match(const Value& left, const Value& right, const core::CancelToken* cancel);
// LENGTH of a TSVECTOR: its number of lexemes.
SqlResult<Value> tsvector_length(const Value& v);

}  // namespace quorvel::sql
