#pragma once
// The types of the values an expression gives, told from its text before it
// runs: a literal's or a CAST's type, a column's declared type (through the
// caller's lookup), what each operator and each function of the library
// returns for the types it is given, the clock values, and the types CASE
// and COALESCE may pick among their branches (values are never converted to
// a branch's common type: each keeps its own). Every place that asks what
// type an expression has asks here: a query's output columns (and so views,
// CTEs and derived tables), the operand check, and the check of a column's
// DEFAULT and generation where they are declared.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// The set of types the non-NULL values of an expression can have. Unknown
// when any type may come (a parameter, a subquery, a column whose type is
// not told, a function whose result depends on what its data holds); empty
// when the expression gives only NULL or fails for every type it is given.
class ValueTypes {
 public:
  ValueTypes() = default;  // empty
  static ValueTypes unknown() noexcept;
  // One type; the NULL type gives the empty set.
  static ValueTypes of(DataType t) noexcept;
  static ValueTypes of_kinds(std::initializer_list<ValueKind> kinds) noexcept;

  bool known() const noexcept { return !unknown_; }
  bool empty() const noexcept { return !unknown_ && kinds_ == 0; }
  // Unknown holds every kind.
  bool has(ValueKind k) const noexcept;
  // The type of every non-NULL value, when there is exactly one.
  std::optional<DataType> single() const noexcept;
  // The members of a known set, in kind order.
  std::vector<DataType> types() const;

  // The union. Two VECTOR dimensions make it unknown (a set holds one).
  ValueTypes& operator|=(const ValueTypes& o) noexcept;
  bool operator==(const ValueTypes&) const = default;

 private:
  std::uint32_t kinds_ = 0;  // bit k: ValueKind k
  std::uint32_t dim_ = 0;    // the VECTOR member's dimension
  bool unknown_ = false;
};

// The declared type of a column reference (an `Expr::Column` or
// `Expr::QualifiedColumn` node), or none when it cannot be told.
using ColumnTypeLookup = std::function<std::optional<DataType>(const Expr& column)>;

// The one rule. Without a lookup every column reference is unknown.
ValueTypes expr_value_types(const Expr& e, const ColumnTypeLookup& column_type = {});

// A non-NULL value of the type, standing for any value of it where only the
// type decides (an operator's refusal); none for NULL and a VECTOR of no
// told dimension.
std::optional<Value> sample_value_of(const DataType& type);

// The first operator of `e`, in evaluation order, that refuses every
// non-NULL value its operands can have by the same rule (both operands'
// types known, and no pair of them has a result): the error its evaluation
// gives, so a declaration that would fail each write whose operands are not
// NULL is refused where it is made. Nothing when every operator takes some
// of its operands' values.
SqlStatus check_operand_types(const Expr& e, const ColumnTypeLookup& column_type);

}  // namespace quorvel::sql
