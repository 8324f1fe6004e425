// Every SqlError variant renders its one line of text.
#include <gtest/gtest.h>

#include "sql/values/sql_error.h"

namespace quorvel::sql {
namespace {

// Checks SqlError through its factory functions, comparing rendered texts with exact strings. The
// first test walks a table laid out in variant order, so a single loop pins both the wording and
// the index. The second converts a storage-layer error into an SqlError and tells a cancellation
// from another storage failure. The last adds a column, and optionally a parameter number, to an
// existing type mismatch and compares the results with the original.
TEST(SqlError, Texts) {
  using E = SqlError;
  // A row's position is data too: it is the expected variant index, so a new row belongs where its
  // variant stands in the order. For example, duplicate_key sits in row 5, counting from 0, and
  // must report index 5.
  struct Case {
    SqlError e;
    const char* text;
  } cases[] = {
      {E::parse("x"), "parse error: x"},
      {E::plan("x"), "plan error: x"},
      {E::table_not_found("t"), "table 't' not found"},
      {E::table_already_exists("t"), "table 't' already exists"},
      {E::column_not_found("c"), "column 'c' not found"},
      {E::duplicate_key(), "duplicate primary key"},
      {E::not_null_violation("t.c"), "NOT NULL constraint failed: t.c"},
      {E::type_mismatch("INTEGER", "TEXT"), "type mismatch: expected INTEGER, got TEXT"},
      {E::primary_key_required(), "primary key required"},
      {E::duplicate_column("x"), "duplicate column: x"},
      {E::row_too_large(5, 4), "row too large: encoded size 5 exceeds limit 4"},
      {E::key_too_large(5, 4), "key too large: encoded size 5 exceeds limit 4"},
      {E::unsupported("x"), "unsupported: x"},
      {E::invalid_value("x"), "invalid value: x"},
      {E::division_by_zero(), "division by zero"},
      {E::integer_overflow(), "integer overflow"},
      {E::ambiguous_column("c"), "column 'c' is ambiguous"},
      {E::index_not_found("i"), "index 'i' not found"},
      {E::index_already_exists("i"), "index 'i' already exists"},
      {E::unique_violation("i"), "unique constraint violated on index 'i'"},
      {E::check_violation("c"), "CHECK constraint failed: c"},
      {E::foreign_key_violation("x"), "FOREIGN KEY constraint violated: x"},
      {E::transaction_already_active(), "transaction already active"},
      {E::no_active_transaction(), "no active transaction"},
      {E::savepoint_not_found("s"), "savepoint 's' does not exist"},
      {E::subquery_multiple_columns(), "subquery must return exactly one column"},
      {E::subquery_multiple_rows(), "scalar subquery returned more than one row"},
      {E::query_returned_no_rows(), "query returned no rows"},
      {E::parameter_count_mismatch(2, 3), "parameter count mismatch: expected 2, got 3"},
      {E::compound_column_count_mismatch(1, 2), "compound column count mismatch: left has 1, right has 2"},
      {E::cte_column_alias_mismatch("c", 1, 2), "CTE 'c' column alias count mismatch: expected 1, got 2"},
      {E::duplicate_cte_name("x"), "duplicate CTE name: 'x'"},
      {E::recursive_cte_no_union("c"), "recursive CTE 'c' requires UNION or UNION ALL"},
      {E::recursive_cte_max_iterations("c", 1000), "recursive CTE 'c' exceeded maximum iterations (1000)"},
      {E::window_function_requires_order_by("rank"), "window function 'rank' requires ORDER BY"},
      {E::view_not_found("v"), "view 'v' not found"},
      {E::view_already_exists("v"), "view 'v' already exists"},
      {E::cannot_modify_view("v"), "cannot modify view 'v'"},
      {E::circular_view_reference("v"), "circular or too deeply nested view reference: 'v'"},
      {E::interrupted(), "storage error: the operation was cancelled"},
      {E::invalid_date_literal("x"), "invalid DATE literal: x"},
      {E::invalid_time_literal("x"), "invalid TIME literal: x"},
      {E::invalid_timestamp_literal("x"), "invalid TIMESTAMP literal: x"},
      {E::invalid_interval_literal("x"), "invalid INTERVAL literal: x"},
      {E::invalid_extract_field("x"), "invalid EXTRACT field: x"},
      {E::invalid_date_trunc_unit("x"), "invalid DATE_TRUNC unit: x"},
      {E::time_zone_unsupported("z"), "time zone not supported: z"},
      {E::invalid_timezone("z"), "invalid timezone: z"},
      {E::cannot_insert_into_generated_column("g"), "cannot insert into generated column 'g'"},
      {E::cannot_update_generated_column("g"), "cannot update generated column 'g'"},
      {E::generated_column_reference("g"), "GENERATED column 'g' cannot reference another generated column"},
  };
  // Breaks the build when a variant is added without a row here. It also keeps the loop below,
  // which runs to kVariantCount, inside the array.
  static_assert(sizeof(cases) / sizeof(cases[0]) == SqlError::kVariantCount);
  for (int i = 0; i < SqlError::kVariantCount; ++i) {
    EXPECT_EQ(cases[i].e.variant_index(), i) << cases[i].text;
    EXPECT_EQ(cases[i].e.text(), cases[i].text);
  }
  // A materialized view's refusal is one message of the same variant.
  const SqlError matview = E::cannot_modify_matview("m");
  EXPECT_TRUE(matview.is(SqlError::Kind::CannotModifyView));
  EXPECT_EQ(matview.text(), "materialized view 'm' is read-only — use REFRESH MATERIALIZED VIEW");
  // Both errors share a kind and a name, so equality has to look past the variant to what
  // separates the two messages.
  EXPECT_NE(matview, E::cannot_modify_view("m"));
}

TEST(SqlError, StorageWrapsDbErrorUnchanged) {
  // Relies on an implicit conversion from DbError; with an explicit constructor this form of
  // initialization would not compile.
  SqlError e = core::DbError::table_not_found("t");
  ASSERT_TRUE(e.is(SqlError::Kind::Storage));
  // The expected text is built from the storage error's own text, so rewording that message does
  // not break this check; what is fixed here is the prefix.
  EXPECT_EQ(e.text(), "storage error: " + core::DbError::table_not_found("t").text());
  // A cancellation also renders with the "storage error: " prefix, so is_interrupted is what tells
  // it from a failure such as a missing table.
  EXPECT_TRUE(SqlError::interrupted().is_interrupted());
  EXPECT_FALSE(e.is_interrupted());
  EXPECT_EQ(SqlError::type_mismatch("A", "B").debug(), "TypeMismatch { expected: \"A\", got: \"B\" }");
}

// A type mismatch met by a written value names its column, and the `$N`
// that gave the value; kind and fields stay, and other variants are unchanged.
TEST(SqlError, TypeMismatchNamesItsColumn) {
  const SqlError plain = SqlError::type_mismatch("INTEGER", "TEXT");
  const SqlError named = plain.for_column("x");
  EXPECT_EQ(named.text(), "type mismatch: expected INTEGER, got TEXT (column 'x')");
  EXPECT_EQ(plain.for_column("x", 2).text(), "type mismatch: expected INTEGER, got TEXT (column 'x', parameter $2)");
  // A second call replaces the column note instead of adding to it. Called without a parameter
  // number, it also drops the earlier $2, so the text ends in (column 'x') again.
  EXPECT_EQ(plain.for_column("x", 2).for_column("x").text(), named.text());
  EXPECT_TRUE(named.is(SqlError::Kind::TypeMismatch));
  // Still the bare type name: the column note shows up in the text but is not spliced into this
  // field.
  EXPECT_EQ(named.second_text(), "TEXT");
  EXPECT_NE(named, plain);
  EXPECT_EQ(SqlError::not_null_violation("c").for_column("x").text(), "NOT NULL constraint failed: c");
}

}  // namespace
}  // namespace quorvel::sql
