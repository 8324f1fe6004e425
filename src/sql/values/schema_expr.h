#pragma once
// The seam to stored expressions. The expression tree and its evaluator live
// above this layer; schema objects and the encodings reach them through
// `SchemaExpr`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

struct EvalContext;

// A column reference found in an expression, outside subqueries.
struct ColumnRef {
  std::string qualifier;  // empty for a plain reference
  std::string name;
};

// The syntactic arithmetic shape of an expression, as the front end sees it:
// column × literal, literal × column, (either) + literal, column + column.
struct ArithmeticShape {
  enum class Kind : std::uint8_t { Other, Scaled, ScaledPlus, Sum } kind = Kind::Other;
  std::string column1;          // the bare column name (qualifier dropped)
  std::string column2;          // Sum only
  std::int64_t multiplier = 0;  // Scaled, ScaledPlus
  std::int64_t addend = 0;      // ScaledPlus
};

// A stored expression (DEFAULT, CHECK, generated column, partial-index
// predicate, index key expression). Implemented by the expression layer.
class SchemaExpr {
 public:
  virtual ~SchemaExpr() = default;
  // True when the tree, any sub-expression or nested subquery holds a node
  // bound to a runtime row position (BoundColumn, InputRef).
  virtual bool contains_bound_column() const = 0;
  // Every column reference outside subqueries, through operators, function
  // arguments and FILTER, CASE, IN, BETWEEN, LIKE, COALESCE, casts, COLLATE,
  // window arguments, array elements and quantified comparisons.
  virtual void collect_column_refs(std::vector<ColumnRef>& out) const = 0;
  virtual ArithmeticShape arithmetic_shape() const = 0;
  virtual SqlResult<Value> eval(const EvalContext& ctx) const = 0;
};
using SchemaExprPtr = std::shared_ptr<const SchemaExpr>;

}  // namespace quorvel::sql
