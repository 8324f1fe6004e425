// ON CONFLICT binding: conflict column lists, and DO UPDATE assignments bound
// to column positions of a table.
#include <gtest/gtest.h>

#include "sql/parser/on_conflict.h"
#include "sql/values/schema.h"

namespace quorvel::sql {
namespace {

// Compares conflict column lists with order ignored and repeats counted, then resolves DO UPDATE
// assignments against a small schema built in the test, expecting either table positions or a
// specific error kind.
TEST(OnConflict, ColumnListsCompareAsMultisets) {
  using V = std::vector<std::uint16_t>;
  EXPECT_TRUE(conflict_columns_equal(V{2, 0}, V{0, 2}));
  // Both lists have three entries and the same distinct values, so neither a length check nor a
  // set comparison could tell them apart; 0 occurs twice on the left and once on the right.
  EXPECT_FALSE(conflict_columns_equal(V{0, 0, 1}, V{0, 1, 1}));
  EXPECT_TRUE(conflict_columns_equal(V{}, V{}));
  EXPECT_FALSE(conflict_columns_equal(V{1}, V{1, 1}));
}

TEST(OnConflict, AssignmentsBindToPositionsAndRefuseUnknownOrGenerated) {
  TableSchema::Parts p;
  p.name = "t";
  auto col = [](std::string name, std::uint16_t pos) {
    ColumnSpec c;
    c.name = std::move(name);
    c.data_type = DataType(ValueKind::Integer);
    c.position = pos;
    return c;
  };
  ColumnSpec id = col("id", 0);
  id.nullable = false;
  ColumnSpec gen = col("g", 2);
  gen.generated_kind = GeneratedKind::Stored;
  gen.generated_sql = "n + 1";
  // The order here matches the position given to each column: id is 0, n is 1 and g is 2.
  p.columns = {id, col("n", 1), gen};
  p.primary_key = {0};
  auto table = TableSchema::create(p);
  ASSERT_TRUE(table) << table.error().text();

  const Expr one{Expr::Literal{Value::integer(1)}};
  // "N" finds column n, so case is ignored, and the results keep the order of the assignments, 1
  // then 0, rather than table order.
  auto bound = resolve_conflict_assignments({{"N", one}, {"id", one}}, *table);
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_EQ(bound->size(), 2u);
  EXPECT_EQ((*bound)[0].column, 1u);
  EXPECT_EQ((*bound)[1].column, 0u);

  auto unknown = resolve_conflict_assignments({{"nope", one}}, *table);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SqlError::Kind::ColumnNotFound);
  // Column g exists, so the lookup succeeds and the refusal comes from its being generated.
  auto generated = resolve_conflict_assignments({{"g", one}}, *table);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().kind(), SqlError::Kind::CannotUpdateGeneratedColumn);
}

}  // namespace
}  // namespace quorvel::sql
