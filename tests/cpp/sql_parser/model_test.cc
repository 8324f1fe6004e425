// The expression, query, DML and statement models: debug rendering, deep
// copies and the rendering of expressions to result column names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace quorvel::sql {
namespace {

// Builds expression, query and statement trees by hand and compares their text in two forms: the
// debug text, which spells out nested fields, and to_sql, which gives the short text of a result
// column. No SQL is parsed here, so a failure points at the models or their renderers. The col,
// lit, bin and fn helpers make the small trees that the tests put into larger records. Most
// expectations are whole strings, so adding, renaming or reordering a field of a record changes
// them. Deep copies are checked through the debug text too: a tree is copied, and the texts of
// copy and source are compared.
Expr col(const char* n) { return Expr::Column{n}; }
Expr lit(std::int64_t v) { return Expr::Literal{Value::integer(v)}; }
// The operands are taken by value and moved into their boxes, so calls nest: bin(bin(a, Add, b),
// Mul, c) is a product whose left operand is the sum.
Expr bin(Expr l, BinaryOpKind op, Expr r) { return Expr::BinaryOp{Box<Expr>(std::move(l)), op, Box<Expr>(std::move(r))}; }
// The name is stored as given, and its letter case matters to to_sql below. A null filter means
// there is no FILTER clause and shows as None in the debug text.
Expr fn(const char* name, std::vector<Expr> args, bool distinct = false, Box<Expr> filter = nullptr) {
  return Expr::Function{name, std::move(args), distinct, std::move(filter)};
}

TEST(DebugRendering, ScalarForms) {
  struct Case {
    Value v;
    const char* out;
  } cases[] = {
      {Value::null(), "Null"},
      {Value::integer(-7), "Integer(-7)"},
      {Value::real(1.0), "Real(1.0)"},
      {Value::real(1e16), "Real(1e16)"},
      {Value::real(0.0001), "Real(0.0001)"},
      {Value::real(0.00001), "Real(1e-5)"},
      {Value::real(1.5e-7), "Real(1.5e-7)"},
      {Value::real(-2.5e20), "Real(-2.5e20)"},
      {Value::real(123456789.0), "Real(123456789.0)"},
      {Value::real(-3.25), "Real(-3.25)"},
      {Value::real(0.1), "Real(0.1)"},
      {Value::real(9999999999999998.0), "Real(9999999999999998.0)"},
      {Value::real(-0.0), "Real(-0.0)"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), "Real(NaN)"},
      {Value::real(-std::numeric_limits<double>::infinity()), "Real(-inf)"},
      {Value::text("a\"b\\c\n"), "Text(\"a\\\"b\\\\c\\n\")"},
      {Value::text("it's caf\xC3\xA9 \t\r"), "Text(\"it's caf\xC3\xA9 \\t\\r\")"},
      // Controls, formats, other separators and combining marks are escaped.
      {Value::text(std::string("\x7f|\xC2\xA0|e\xCC\x81|\xE2\x80\x8B|") + std::string(1, '\0')),
       "Text(\"\\u{7f}|\\u{a0}|e\\u{301}|\\u{200b}|\\0\")"},
      {Value::blob(std::string_view("\x01\xff", 2)), "Blob([1, 255])"},
      {Value::boolean(true), "Boolean(true)"},
      {Value::date(-1), "Date(-1)"},
      {Value::interval(1, 2, 3), "Interval { months: 1, days: 2, micros: 3 }"},
      {Value::json("{\"a\":1}"), "Json(\"{\\\"a\\\":1}\")"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::null()}), "Array([Integer(1), Null])"},
      {Value::vector(std::vector<float>{1.5f, 0.1f, 1e20f}), "Vector([1.5, 0.1, 1e20])"},
  };
  // The expected text is added to the message because a failure inside the loop would otherwise
  // not show which row it came from.
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.v), c.out) << c.out;
  // A type without parameters prints as its kind alone; a vector type also prints its dimension.
  EXPECT_EQ(debug_string(DataType(ValueKind::Integer)), "Integer");
  EXPECT_EQ(debug_string(DataType::vector(3)), "Vector { dim: 3 }");
}

TEST(DebugRendering, ExpressionsShowEveryField) {
  // A default Literal holds the null value, so it needs no Value argument.
  EXPECT_EQ(Expr(Expr::Literal{}).debug(), "Literal(Null)");
  EXPECT_EQ(Expr(Expr::CountStar{}).debug(), "CountStar");
  EXPECT_EQ(Expr(Expr::Parameter{1}).debug(), "Parameter(1)");
  EXPECT_EQ(bin(col("a"), BinaryOpKind::Add, lit(1)).debug(),
            "BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Integer(1)) }");
  EXPECT_EQ(fn("F", {}).debug(), "Function { name: \"F\", args: [], distinct: false, filter: None }");
  Expr like = Expr::Like{Box<Expr>(col("x")), Box<Expr>(Expr(Expr::Literal{Value::text("a%")})), nullptr, false};
  EXPECT_EQ(like.debug(),
            "Like { expr: Column(\"x\"), pattern: Literal(Text(\"a%\")), escape: None, negated: false }");
  // Each copy changes one field and must then print differently, which shows that the field
  // reaches the debug text. The same holds for the argument order in the last comparison.
  Expr like_esc = like;
  std::get<Expr::Like>(like_esc.node).escape = Box<Expr>(Expr(Expr::Literal{Value::text("!")}));
  Expr like_neg = like;
  std::get<Expr::Like>(like_neg.node).negated = true;
  EXPECT_NE(like_esc.debug(), like.debug());
  EXPECT_NE(like_neg.debug(), like.debug());
  EXPECT_NE(fn("F", {col("a"), col("b")}).debug(), fn("F", {col("b"), col("a")}).debug());

  // With the operand left null this is the form CASE WHEN a THEN 1 ELSE 2 END. The missing operand
  // prints as None, and a result that is present is wrapped in Some.
  Expr::Case c;
  c.conditions.emplace_back(col("a"), lit(1));
  c.else_result = Box<Expr>(lit(2));
  EXPECT_EQ(Expr(c).debug(),
            "Case { operand: None, conditions: [(Column(\"a\"), Literal(Integer(1)))], else_result: "
            "Some(Literal(Integer(2))) }");

  // CURRENT ROW has no offset, so its box is null and the bound prints as its bare name, while
  // PRECEDING prints its offset expression in parentheses.
  WindowSpec spec;
  spec.frame = WindowFrame{FrameUnits::Rows, FrameBound{FrameBound::Kind::Preceding, Box<Expr>(lit(2))},
                           FrameBound{FrameBound::Kind::CurrentRow, nullptr}};
  EXPECT_EQ(debug_string(spec),
            "WindowSpec { partition_by: [], order_by: [], frame: Some(WindowFrame { units: Rows, start: "
            "Preceding(Literal(Integer(2))), end: CurrentRow }) }");
  EXPECT_EQ(Expr(Expr::WindowFunction{"ROW_NUMBER", {}, Box<WindowSpec>(WindowSpec{})}).debug(),
            "WindowFunction { name: \"ROW_NUMBER\", args: [], spec: WindowSpec { partition_by: [], order_by: [], "
            "frame: None } }");
  EXPECT_EQ(Expr(Expr::InputRef{3, Collation::NoCase}).debug(), "InputRef { index: 3, collation: Some(NoCase) }");
  EXPECT_EQ(Expr(Expr::Cast{Box<Expr>(col("v")), DataType::vector(4)}).debug(),
            "Cast { expr: Column(\"v\"), data_type: Vector { dim: 4 } }");
}

TEST(DebugRendering, InSetKeepsInsertionOrderAcrossCopies) {
  Expr::InSet s;
  s.expr = Box<Expr>(col("x"));
  // This copy is taken before any value is inserted into s, so it keeps showing the empty set and
  // the default fields.
  Expr empty = s;
  EXPECT_EQ(empty.debug(),
            "InSet { expr: Column(\"x\"), values: {}, families: ConversionFamilies(0), has_null: false, "
            "negated: false, collation: Binary }");
  // Inserting from 40 down to 1 makes the order visible: a container that sorted its values would
  // print Integer(1) first.
  for (int i = 40; i > 0; --i) s.values.insert(Value::integer(i));
  EXPECT_FALSE(s.values.insert(Value::real(7.0)));  // INTEGER 7 is already there
  // Equality crosses the numeric kinds but not from number to text: Real(7.0) is a duplicate of
  // Integer(7), while Text("7") is a new value. Lookup follows the same rule, so Real(40.0) finds
  // Integer(40).
  EXPECT_TRUE(s.values.insert(Value::text("7")));
  EXPECT_TRUE(s.values.contains(Value::real(40.0)));
  // The family bits are combined by hand here; the debug text prints the resulting mask as a
  // number, 48 for Integer and Text together.
  s.families.bits = ConversionFamilies::of(ValueKind::Integer).bits | ConversionFamilies::of(ValueKind::Text).bits;
  Expr e = s;
  Expr copy = e;
  EXPECT_EQ(copy.debug(), e.debug());
  // The two searches pin both ends of the list: the first values inserted, then the last integer
  // followed by the text that came after it.
  EXPECT_NE(e.debug().find("values: {Integer(40), Integer(39),"), std::string::npos);
  EXPECT_NE(e.debug().find("Integer(1), Text(\"7\")}, families: ConversionFamilies(48)"), std::string::npos);
}

TEST(DebugRendering, QueryAndDmlRecords) {
  // A select without FROM holds an empty from string, not an absent one, so it prints as "" next
  // to the optional parts, which print as None.
  SelectStmt one;
  one.columns.push_back(ProjectionItem{ProjectionItem::Expr{lit(1), std::nullopt}});
  EXPECT_EQ(debug_string(one),
            "SelectStmt { columns: [Expr { expr: Literal(Integer(1)), alias: None }], from: \"\", from_alias: None, "
            "from_subquery: None, from_args: None, from_json_table: None, joins: [], distinct: false, "
            "where_clause: None, order_by: [], limit: None, offset: None, group_by: [], having: None }");
  // The order item keeps nulls_first optional: None means that the query named no placement, which
  // differs from an explicit true or false.
  EXPECT_EQ(debug_string(OrderByItem{col("a"), std::nullopt, std::nullopt, true, std::nullopt}),
            "OrderByItem { expr: Column(\"a\"), output_name: None, output_ordinal: None, descending: true, "
            "nulls_first: None }");
  EXPECT_EQ(debug_string(DeleteStmt{"t", nullptr, std::nullopt}),
            "DeleteStmt { table: \"t\", where_clause: None, returning: None }");

  // The nested braces are two rows of two expressions. No column list is given, so columns prints
  // as an empty list.
  InsertStmt ins;
  ins.table = "t";
  ins.source.node = InsertSource::Values{{{lit(1), lit(2)}, {lit(3), lit(4)}}};
  ins.on_conflict = OnConflictClause{std::nullopt, ConflictAction{ConflictAction::DoNothing{}}};
  EXPECT_EQ(debug_string(ins),
            "InsertStmt { table: \"t\", columns: [], source: Values([[Literal(Integer(1)), Literal(Integer(2))], "
            "[Literal(Integer(3)), Literal(Integer(4))]]), on_conflict: Some(OnConflictClause { target: None, "
            "action: DoNothing }), returning: None }");

  UpdateStmt up;
  up.table = "T";
  up.assignments.emplace_back("a", lit(1));
  // RETURNING is an optional list, so a clause that is present prints as Some([...]) and an absent
  // one as None.
  up.returning = std::vector<ProjectionItem>{ProjectionItem{ProjectionItem::AllFromOld{}}};
  EXPECT_EQ(debug_string(up),
            "UpdateStmt { table: \"T\", assignments: [(\"a\", Literal(Integer(1)))], where_clause: None, "
            "returning: Some([AllFromOld]) }");

  // A copy of a query whose CTE body is an INSERT copies the INSERT whole.
  SelectQuery q;
  q.ctes.push_back(CteDefinition{"w", {"x"}, SelectBody{Box<InsertStmt>(ins)}});
  q.body.node = Box<SelectStmt>(one);
  // The copy must be made before the rows of q are cleared. If both queries shared the boxed
  // INSERT, clearing would change both and their texts would stay equal.
  SelectQuery copy = q;
  std::get<InsertSource::Values>(std::get<Box<InsertStmt>>(q.ctes[0].body.node)->source.node).rows.clear();
  EXPECT_NE(debug_string(copy), debug_string(q));
  EXPECT_NE(debug_string(copy).find("Insert(InsertStmt { table: \"t\""), std::string::npos);
}

TEST(DebugRendering, Statements) {
  EXPECT_EQ(Statement(Statement::Commit{}).debug(), "Commit");
  EXPECT_EQ(Statement(Statement::Begin{TxnAccessMode::ReadOnly}).debug(), "Begin { access_mode: ReadOnly }");
  EXPECT_EQ(Statement(Statement::Savepoint{"sp1"}).debug(), "Savepoint(\"sp1\")");
  EXPECT_EQ(Statement(Statement::Truncate{TruncateStmt{{"t"}}}).debug(), "Truncate(TruncateStmt { tables: [\"t\"] })");
  EXPECT_EQ(Statement(Statement::SetTimezone{TimezoneSpec{TimezoneSpec::OffsetSeconds{3600}}, false}).debug(),
            "SetTimezone { zone: OffsetSeconds(3600), local: false }");
  // A qualified name is kept as one string with its dot, not as separate parts.
  EXPECT_EQ(Statement(Statement::Reindex{ReindexTarget{ReindexTarget::TableOrIndex{"s.i"}}}).debug(),
            "Reindex(TableOrIndex(\"s.i\"))");
  // The columns, key_exprs and collations lists run in parallel, one entry for each index key. Key
  // 0 is the plain column a with a NoCase collation and no expression; key 1 is an expression with
  // no collation, whose text also stands in columns.
  CreateIndexStmt ci;
  ci.index_name = "i";
  ci.table_name = "t";
  ci.columns = {"a", "lower(b)"};
  ci.key_exprs.push_back(std::nullopt);
  ci.key_exprs.push_back(std::pair<Expr, std::string>{fn("LOWER", {col("b")}), "lower(b)"});
  ci.collations = {Collation::NoCase, std::nullopt};
  ci.kind.node = IndexMethod::Inverted{InvertedIndexKind{InvertedIndexKind::Ann{IndexMetric::Cosine}}};
  // Parts of the text are searched instead of the whole, so the other fields of the index record
  // are not pinned here.
  std::string d = Statement(Statement::CreateIndex{ci}).debug();
  EXPECT_NE(d.find("key_exprs: [None, Some((Function { name: \"LOWER\""), std::string::npos) << d;
  EXPECT_NE(d.find("collations: [Some(NoCase), None], kind: Inverted(Ann { metric: Cosine })"), std::string::npos)
      << d;
}

// These names are labels, not SQL to be read again. No parentheses are written, so (a + b) * c
// becomes a + b * c, and a text literal loses its quotes. COUNT without arguments becomes COUNT(*)
// in upper case, while count gives count(). Forms without a name of their own, such as a negation,
// a parameter or a CASE, become a question mark, even inside a call: UPPER(?).
TEST(SqlRendering, ResultColumnNames) {
  // One filter expression serves two cases, as fn takes its box by value.
  Box<Expr> pos(bin(col("a"), BinaryOpKind::Gt, lit(0)));
  struct Case {
    Expr e;
    const char* out;
  } cases[] = {
      {fn("COUNT", {}), "COUNT(*)"},
      {Expr::CountStar{}, "COUNT(*)"},
      {fn("count", {}), "count()"},
      {fn("COUNT", {col("a")}, true), "COUNT(DISTINCT a)"},
      {fn("SUM", {col("a")}, false, pos), "SUM(a) FILTER (WHERE a > 0)"},
      {fn("COUNT", {}, false, pos), "COUNT(*) FILTER (WHERE a > 0)"},
      {bin(bin(col("a"), BinaryOpKind::Add, col("b")), BinaryOpKind::Mul, col("c")), "a + b * c"},
      {Expr::QualifiedColumn{"t", "a"}, "t.a"},
      {bin(col("a"), BinaryOpKind::Concat, Expr(Expr::Literal{Value::text("x")})), "a || x"},
      {Expr::Literal{Value::real(1.0)}, "1.0"},
      {Expr::Literal{}, "NULL"},
      {Expr::Literal{Value::boolean(true)}, "TRUE"},
      {fn("UPPER", {Expr(Expr::Case{})}), "UPPER(?)"},
      {Expr::UnaryOp{UnaryOpKind::Neg, Box<Expr>(col("a"))}, "?"},
      {Expr::Parameter{1}, "?"},
      {Expr::WindowFunction{"ROW_NUMBER", {}, Box<WindowSpec>(WindowSpec{})}, "ROW_NUMBER()"},
      {Expr::WindowFunction{"SUM", {col("a")}, Box<WindowSpec>(WindowSpec{})}, "SUM(a)"},
      {bin(col("doc"), BinaryOpKind::JsonGet, Expr(Expr::Literal{Value::text("k")})), "doc -> k"},
      {bin(col("v"), BinaryOpKind::VectorL2, col("q")), "v <-> q"},
      {bin(col("j"), BinaryOpKind::JsonPathExistsTz, col("p")), "j @?_tz p"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.to_sql(), c.out) << c.out;
}

}  // namespace
}  // namespace quorvel::sql
