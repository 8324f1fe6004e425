// The raw-text rewrites of Connection::execute.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sql/session/text_rewrites.h"

namespace quorvel::sql {
namespace {

const std::string kTriggers =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, "
    "action_statement FROM information_schema.triggers";

// Results are compared as whole strings, so a change of spacing or column order in the rewrite
// fails here too.
TEST(ShowRewrite, TriggersAndMaterializedViews) {
  const std::string all = kTriggers + " ORDER BY trigger_name";
  for (const char* text : {"SHOW TRIGGERS;", "  show triggers  ", "Show Triggers;;"})
    EXPECT_EQ(show_statement_rewrite(text), all) << text;
  // The name is folded to lowercase inside the literal, and LOWER on the column side makes the
  // match ignore case.
  EXPECT_EQ(show_statement_rewrite("SHOW TRIGGERS ON Orders"),
            kTriggers + " WHERE LOWER(event_object_table) = LOWER('orders') ORDER BY trigger_name");
  // The quote in the name is doubled to stay inside the SQL literal, and the space before the
  // semicolon is trimmed.
  EXPECT_EQ(show_statement_rewrite("SHOW TRIGGERS ON it's ;"),
            kTriggers + " WHERE LOWER(event_object_table) = LOWER('it''s') ORDER BY trigger_name");
  EXPECT_EQ(show_statement_rewrite("SHOW MATERIALIZED VIEWS;"),
            "SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname");
  // No rewrite: a missing table name, FOR instead of ON, two spaces inside the keyword pair, and
  // an unrelated statement.
  for (const char* text : {"SHOW TRIGGERS ON", "SHOW TRIGGERS FOR t", "SHOW  MATERIALIZED VIEWS", "SELECT 1"})
    EXPECT_EQ(show_statement_rewrite(text), std::nullopt) << text;
}

// Parameters are numbered in the order of the literals, and the closing semicolon is dropped from
// the text.
TEST(LiteralInsert, LiteralsBecomeParameters) {
  auto r = parameterize_literal_insert("INSERT INTO t VALUES (1, -2.5, 'a''b', TRUE, null);");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "INSERT INTO t VALUES ($1, $2, $3, $4, $5)");
  ASSERT_EQ(r->values.size(), 5u);
  EXPECT_EQ(r->values[0].as_integer(), 1);
  // The minus sign belongs to the literal, so the text holds a bare $2 and the value carries the
  // sign.
  EXPECT_EQ(r->values[1].as_real(), -2.5);
  EXPECT_EQ(r->values[2].as_text(), "a'b");
  EXPECT_TRUE(r->values[3].as_boolean());
  EXPECT_TRUE(r->values[4].is_null());

  // The column list and the case of the keywords come through untouched.
  r = parameterize_literal_insert("insert into t (a, b) values (1, 'x''y')");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "insert into t (a, b) values ($1, $2)");
  EXPECT_EQ(r->values[1].as_text(), "x'y");
}

// A form outside one complete row of plain literals yields nullopt. Near misses matter most: "+1"
// and "- 1" are refused although "-2.5" is accepted, the 20-digit number exceeds a 64-bit integer,
// and "truex" only starts like a keyword.
TEST(LiteralInsert, AnythingElseRunsUnchanged) {
  for (const char* text :
       {" INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1), (2)", "INSERT INTO t VALUES (1) RETURNING a",
        "INSERT INTO t VALUES (now())", "INSERT INTO t VALUES (+1)", "INSERT INTO t VALUES (99999999999999999999)",
        "INSERT INTO t SELECT 1", "INSERT INTO t VALUES ($1)", "INSERT INTO t VALUES ()", "INSERT INTO t VALUES (- 1)",
        "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", "INSERT INTO t VALUES ('open", "INSERTINTO t VALUES (1)",
        "INSERT INTO t VALUES (truex)"})
    EXPECT_EQ(parameterize_literal_insert(text), std::nullopt) << text;
  // "values" inside another word is not the keyword.
  auto r = parameterize_literal_insert("INSERT INTO myvalues VALUES (7)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "INSERT INTO myvalues VALUES ($1)");
}

}  // namespace
}  // namespace quorvel::sql
