#pragma once
// Operators on the structured value types: the JSON operators (-> ->> #> #>>
// @> <@ ? ?| ?& #- and the path predicates), TSVECTOR concatenation and the
// vector distances. JSON removal and concatenation are the JSON module's
// `eval_json_subtract` and `eval_json_concat`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

enum class VectorMetric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// <->, <#>, <=>: REAL, or NULL for a NULL operand or a zero cosine denominator.
SqlResult<Value> vector_distance_op(const Value& left, const Value& right, VectorMetric metric);
// The refusal of a vector operator whose operands are not both vectors:
// TypeMismatch "VECTOR", got "{left type} vs {right type}" (with the cast
// advice when the other side is TEXT).
SqlError vector_operand_mismatch(const Value& left, const Value& right);
// The distance vector_distance_op gives between two vectors of one length,
// bit for bit (none for its NULL). `right_squares` is
// vector_sum_of_squares(right), read by cosine alone: a caller that scores
// many vectors against one computes it once.
std::optional<double> vector_distance(VectorMetric metric, std::span<const float> left, std::span<const float> right,
                                      double right_squares) noexcept;
double vector_sum_of_squares(std::span<const float> v) noexcept;

// The distances vector_distance_op gives between `query` and each of `count`
// (at most kVectorDistanceBatch) vectors of its length, bit for bit: each is
// summed element by element in order, the vectors side by side. `rows` holds
// them element-major (element i of vector r at rows[i * kVectorDistanceBatch
// + r]); null_out[r] says the distance is NULL (a zero cosine denominator).
inline constexpr std::size_t kVectorDistanceBatch = 16;
void vector_distances_side_by_side(VectorMetric metric, std::span<const float> query, const float* rows,
                                   std::size_t count, double* out, bool* null_out) noexcept;
// The same for a full batch read where the vectors lie: rows[r] holds vector
// r's elements as native floats at any alignment. False, with nothing
// written, on a processor without the vector lanes this needs; the caller
// then copies the rows element-major for the form above.
bool vector_distances_side_by_side_in_place(VectorMetric metric, std::span<const float> query,
                                            const std::uint8_t* const* rows, double* out, bool* null_out) noexcept;

// || of two TSVECTOR values.
SqlResult<Value> tsvector_concat(const Value& left, const Value& right, const core::CancelToken* cancel);

// The JSON operators (codes JsonGet to JsonPathMatchTz), both operands non-NULL.
SqlResult<Value> eval_json_operator(const Value& left, BinaryOpKind op, const Value& right,
                                    const core::CancelToken* cancel);

}  // namespace quorvel::sql
