// Stored expressions built by the evaluator: registration with the catalog,
// column references, the arithmetic shape and evaluation over table rows.
#include "eval_fixture.h"

#include "sql/eval/eval.h"
#include "sql/eval/schema_expr_impl.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql::testing {
namespace {

// Parses SQL into a stored expression. Registration runs on every call, so it is in place
// whichever test runs first or alone, and it must tolerate being repeated. A parse failure is
// recorded with the SQL text and yields null.
SchemaExprPtr stored(std::string_view sql) {
  register_eval_support();
  auto e = parse_stored_expr(sql);
  EXPECT_TRUE(e.has_value()) << sql;
  return e ? *e : nullptr;
}

// One expression is evaluated over two column layouts in turn: price is at position 0 in the first
// and at 2 in the second. The results are 3 * 4 + 1 = 13 and 2 * 5 + 1 = 11.
TEST(StoredExpr, RegistersAndEvaluatesOverEachRowShape) {
  const SchemaExprPtr e = stored("price * qty + 1");
  ASSERT_NE(e, nullptr);
  const ColumnMap m1 = ColumnMap::from_names(std::vector<std::string>{"price", "qty"});
  const ColumnMap m2 = ColumnMap::from_names(std::vector<std::string>{"qty", "id", "price"});
  const Value r1[] = {Value::integer(3), Value::integer(4)};
  const Value r2[] = {Value::integer(5), Value::integer(9), Value::integer(2)};
  EvalContext c1, c2;
  c1.row = r1;
  // The context holds only a pointer to the map, so the map must outlive each evaluation.
  c1.columns = &m1;
  c2.row = r2;
  c2.columns = &m2;
  EXPECT_EQ(show(e->eval(c1)), "Integer(13)");
  EXPECT_EQ(show(e->eval(c2)), "Integer(11)");
  // Going back to the first layout catches a column position kept from the second: price would
  // then be looked up at 2, beyond this row of two values.
  EXPECT_EQ(show(e->eval(c1)), "Integer(13)");
  EvalContext none;
  // Without columns no name can resolve, and the error names the leftmost reference.
  EXPECT_EQ(show(e->eval(none)), "error: column 'price' not found");
}

TEST(StoredExpr, ColumnReferencesAndBoundNodes) {
  std::vector<ColumnRef> refs;
  // References must be found inside CASE, function arguments, || and LIKE alike, in the order they
  // are written and with their qualifier kept.
  stored("CASE WHEN t.a > 0 THEN COALESCE(b, c) END || LOWER(d) LIKE e")->collect_column_refs(refs);
  std::string seen;
  for (const ColumnRef& r : refs) seen += (r.qualifier.empty() ? "" : r.qualifier + ".") + r.name + " ";
  EXPECT_EQ(seen, "t.a b c d e ");
  EXPECT_FALSE(stored("a + 1")->contains_bound_column());
  // Parsed SQL refers to columns by name, so a node bound to a position has to be built by hand.
  auto bound = make_schema_expr(Expr(Expr::BinaryOp{Box<Expr>(Expr(Expr::InputRef{0, std::nullopt})), BinaryOpKind::Add,
                                                   Box<Expr>(Expr(Expr::Literal{Value::integer(1)}))}));
  EXPECT_TRUE((*bound)->contains_bound_column());
}

TEST(StoredExpr, ArithmeticShape) {
  using K = ArithmeticShape::Kind;
  // The expected fields of one shape. Multiplier and addend are 0 for Sum and Other, whereas a
  // lone column plus a constant has multiplier 1.
  struct ShapeCase {
    const char* sql;
    K kind;
    const char* c1;
    const char* c2;
    std::int64_t mul, add;
  };
  // Recognition goes by form, not by algebra: a * 3 + 7 is ScaledPlus but 7 + a * 3 is Other, and
  // a - 1 is not read as adding -1. The constants must be INTEGER, and a qualifier is dropped, so
  // t.a is reported as a.
  const ShapeCase cases[] = {
      {"a * 3", K::Scaled, "a", "", 3, 0},
      {"3 * t.a", K::Scaled, "a", "", 3, 0},
      {"a * 3 + 7", K::ScaledPlus, "a", "", 3, 7},
      {"a + b", K::Sum, "a", "b", 0, 0},
      {"a + 1", K::ScaledPlus, "a", "", 1, 1},
      {"4 + t.a", K::ScaledPlus, "a", "", 1, 4},
      {"a - 1", K::Other, "", "", 0, 0},
      {"a * 1.5", K::Other, "", "", 0, 0},
      {"7 + a * 3", K::Other, "", "", 0, 0},
      {"a - b", K::Other, "", "", 0, 0},
  };
  for (const ShapeCase& c : cases) {
    const ArithmeticShape s = stored(c.sql)->arithmetic_shape();
    EXPECT_EQ(s.kind, c.kind) << c.sql;
    EXPECT_EQ(s.column1, c.c1) << c.sql;
    EXPECT_EQ(s.column2, c.c2) << c.sql;
    EXPECT_EQ(s.multiplier, c.mul) << c.sql;
    EXPECT_EQ(s.addend, c.add) << c.sql;
  }
}

// What an expression gives over every row of the columns' types without
// failing: an INSERT leaves such a VIRTUAL value uncomputed where nothing
// reads it, so anything some row can fail must answer none.
TEST(StoredExpr, InfallibleKind) {
  const ColumnMap map = ColumnMap::from_names(std::vector<std::string>{"i", "r", "t", "j", "b"});
  // Types follow the order of the names in the map, so position 0 is i with INTEGER, and so on.
  const DataType types[] = {DataType(ValueKind::Integer), DataType(ValueKind::Real), DataType(ValueKind::Text),
                            DataType(ValueKind::Jsonb), DataType(ValueKind::Boolean)};
  const std::optional<ValueKind> none;
  // Concatenation qualifies only when its operands are TEXT, INTEGER or NULL. Arithmetic needs a
  // REAL result: i * 0.5 qualifies, while i + 1 may overflow. The kind is that of the expression,
  // not of a particular value, so NULL + r answers REAL although it yields NULL.
  const std::pair<const char*, std::optional<ValueKind>> cases[] = {
      {"t", ValueKind::Text},
      {"upper(t)", ValueKind::Text},
      {"LOWER(t COLLATE NOCASE)", ValueKind::Text},
      {"t || '-x'", ValueKind::Text},
      {"i || t || 7", ValueKind::Text},
      {"NULL || t", ValueKind::Text},
      {"i * 0.5", ValueKind::Real},
      {"r - i + 1", ValueKind::Real},
      {"upper(i)", none},       // an INTEGER argument is converted
      {"t || j", none},         // JSONB concatenation
      {"t || r", none},
      {"t || b", none},
      {"i + 1", none},          // INTEGER arithmetic overflows
      {"i * i", none},
      {"r / 2.0", none},        // division
      {"r * 'x'", none},
      {"substr(t, 1, 2)", none},
      {"CAST(i AS TEXT)", none},
      {"missing || t", none},   // a name that does not resolve fails
      {"NULL + r", ValueKind::Real},
  };
  for (const auto& [sql, kind] : cases) EXPECT_EQ(infallible_kind(*stored(sql), map, types), kind) << sql;
}

TEST(StoredExpr, KeyPartValues) {
  // The column part is addressed by its position in the row, 1 being id, while the expression part
  // finds name through the column map.
  IndexKeyPart col = IndexKeyPart::column_part(1);
  IndexKeyPart ex = IndexKeyPart::expression_part(stored("LOWER(name)"), "LOWER(name)");
  const IndexKeyPart parts[] = {col, ex};
  const ColumnMap m = ColumnMap::from_names(std::vector<std::string>{"name", "id"});
  const Value row[] = {Value::text("AbC"), Value::integer(4)};
  auto v = eval_key_part_values(parts, row, m, nullptr);
  // Both assertions stop the test early, since the lines below read through the result and index
  // two elements.
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 2u);
  // Values come in the order of the key parts, not of the table's columns: id first, then the
  // lowered name.
  EXPECT_EQ((*v)[0].debug(), "Integer(4)");
  EXPECT_EQ((*v)[1].debug(), "Text(\"abc\")");
}

}  // namespace
}  // namespace quorvel::sql::testing
