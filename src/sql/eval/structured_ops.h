#pragma once
// Operators on the structured value types: the JSON operators (-> ->> #> #>>
// @> <@ ? ?| ?& #- and the path predicates), TSVECTOR concatenation and the
// vector distances. JSON removal and concatenation are the JSON module's
// `eval_json_subtract` and `eval_json_concat`.
#include <cstdint>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

enum class VectorMetric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// <->, <#>, <=>: REAL, or NULL for a NULL operand or a zero cosine denominator.
SqlResult<Value> vector_distance_op(const Value& left, const Value& right, VectorMetric metric);

// || of two TSVECTOR values.
SqlResult<Value> tsvector_concat(const Value& left, const Value& right, const core::CancelToken* cancel);

// The JSON operators (codes JsonGet to JsonPathMatchTz), both operands non-NULL.
SqlResult<Value> eval_json_operator(const Value& left, BinaryOpKind op, const Value& right,
                                    const core::CancelToken* cancel);

}  // namespace quorvel::sql
