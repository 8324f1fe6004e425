// Volatile calls in stored expressions and the catalog finding they raise.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "sql/catalog/stored_expr.h"
#include "sql/catalog/volatile_calls.h"

namespace quorvel::sql::catalog_test {
namespace {

// Folds each outcome into one string so the table can compare with a single check: "?" when the
// text does not parse, "-" when no call is found, otherwise the name left in the slot.
std::string first_volatile(std::string_view sql) {
  auto e = parse_expr_text(sql);
  EXPECT_TRUE(e) << sql << ": " << e.error().text();
  // EXPECT_TRUE only records the failure and carries on, so this return keeps the code from
  // dereferencing an empty result.
  if (!e) return "?";
  std::optional<std::string> slot;
  find_time_dependent_call(*e, slot);
  return slot.value_or("-");
}

// Function names reach the expression tree upper-cased, so findings name them so.
TEST(VolatileCalls, WhichCallsCount) {
  EXPECT_TRUE(is_current_time_function("CLOCK_TIMESTAMP", 0));
  // The argument count decides: AGE with one argument depends on the current time, with two it
  // only compares its arguments.
  EXPECT_TRUE(is_current_time_function("AGE", 1));
  EXPECT_FALSE(is_current_time_function("AGE", 2));
  EXPECT_FALSE(is_current_time_function("NOW2", 0));
  EXPECT_FALSE(is_current_time_function("DATE", 0));  // DATE, TIME, DATETIME follow their own rule

  // DATE and DATETIME count when they have no argument or when the argument is the string 'now' in
  // any letter case. In "a + now() * rand()" the leftmost call is the one reported. The search
  // also enters subqueries.
  const std::pair<const char*, const char*> cases[] = {
      {"now()", "NOW"},
      {"age(ts)", "AGE"},
      {"age(a, b)", "-"},
      {"DATE('now')", "DATE"},
      {"date('NOW')", "DATE"},
      {"DATETIME('Now', '+1 day')", "DATETIME"},
      {"date('today')", "-"},
      {"date(col)", "-"},
      {"date()", "DATE"},
      {"random() + 1", "RANDOM"},
      {"a + now() * rand()", "NOW"},
      {"x > (SELECT max(y) FROM t WHERE y < Current_Timestamp())", "CURRENT_TIMESTAMP"},
      {"now2() + current_date_x()", "-"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(first_volatile(sql), want) << sql;
}

TEST(VolatileCalls, PersistedExpressionFinding) {
  SchemaCache c;
  TableSchema::Parts p = int_table("t", 3, {0}).into_parts();
  c.put_table(*TableSchema::create(p));
  EXPECT_FALSE(c.findings.volatile_expression);

  // Each later step edits the same parts and puts the table again under its old name, so the
  // finding must follow the latest schema.
  p.columns[2].generated_kind = GeneratedKind::Stored;
  p.columns[2].generated_sql = "c1 + random()";
  c.put_table(*TableSchema::create(p));
  EXPECT_EQ(c.findings.volatile_expression,
            std::optional<std::string>("generated column \"t.c2\" calls volatile function RANDOM()"));

  // A harmless expression here leaves the index predicate as the sole source of the next finding.
  p.columns[2].generated_sql = "c1 + 1";
  IndexDef ix;
  ix.name = "ix";
  ix.key_parts = {IndexKeyPart::column_part(1)};
  ix.predicate_sql = "c1 > (SELECT 1 WHERE now() > 0)";
  p.indexes = {ix};
  c.put_table(*TableSchema::create(p));
  EXPECT_EQ(c.findings.volatile_expression,
            std::optional<std::string>("predicate of partial index \"ix\" on table \"t\" calls volatile function NOW()"));

  p.indexes[0].predicate_sql.reset();
  // The key part has a null expression and only its text, so the finding has to come from "Rand()"
  // itself.
  p.indexes[0].key_parts.push_back(IndexKeyPart::expression_part(nullptr, "Rand()"));
  c.put_table(*TableSchema::create(p));
  EXPECT_EQ(c.findings.volatile_expression,
            std::optional<std::string>("expression key of index \"ix\" on table \"t\" calls volatile function RAND()"));

  // The upper-case name removes table "t", and the finding goes with it.
  c.remove_table("T");
  EXPECT_FALSE(c.findings.volatile_expression);
}

}  // namespace
}  // namespace quorvel::sql::catalog_test
