// A constant that every row's evaluation would compute (it reads no row, no
// parameter, no clock) and that does not evaluate fails for every row: the
// statement is refused before any row is read, in every clause, on empty
// tables as on full ones, and a view or materialized view holding one is
// refused when it is made. A constant reached only on some rows (a CASE
// result, a COALESCE fallback) is left to the rows.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sql/exec/fts/fts_register.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class ConstantsBeforeRows : public SqlConnFixture {
 protected:
  ConstantsBeforeRows() {
    register_full_text_support();
    ok("CREATE TABLE d (id INTEGER PRIMARY KEY, doc TSVECTOR, s TEXT)");
    ok("CREATE TABLE full_d (id INTEGER PRIMARY KEY, doc TSVECTOR, s TEXT)");
    ok("INSERT INTO full_d VALUES (1, to_tsvector('a cat'), 'x')");
  }
};

TEST_F(ConstantsBeforeRows, AConstantThatCannotBeEvaluatedRefusesTheStatement) {
  for (const char* constant : {"to_tsquery('a & ')", "CAST('x' AS INTEGER)", "regexp_like('a', '(')", "1 / 0"}) {
    const std::string refused = rows(fmt::format("SELECT {}", constant));
    ASSERT_EQ(refused.rfind("error: ", 0), 0u) << constant;
    for (const char* table : {"d", "full_d"}) {
      for (const std::string& sql : {
               fmt::format("SELECT {} IS NULL FROM {}", constant, table),
               fmt::format("SELECT id FROM {} WHERE {} IS NOT NULL", table, constant),
               fmt::format("SELECT count(*) FROM {} GROUP BY id HAVING {} IS NULL", table, constant),
               fmt::format("SELECT id FROM {} ORDER BY {} IS NULL", table, constant),
               fmt::format("SELECT id FROM {} WHERE EXISTS (SELECT 1 FROM d WHERE {} IS NULL)", table, constant),
               fmt::format("WITH c AS (SELECT id, {} IS NULL AS n FROM {}) SELECT id FROM c", constant, table),
               fmt::format("SELECT id FROM (SELECT id FROM {} WHERE {} IS NULL) s", table, constant),
               fmt::format("UPDATE {} SET s = 'y' WHERE {} IS NULL", table, constant),
               fmt::format("DELETE FROM {} WHERE id = 5 AND {} IS NULL", table, constant),
               fmt::format("INSERT INTO d SELECT id + 10, doc, s FROM {} WHERE {} IS NULL", table, constant),
               fmt::format("EXPLAIN SELECT id FROM {} WHERE {} IS NULL", table, constant),
           }) {
        EXPECT_EQ(rows(sql), refused) << sql;
        EXPECT_EQ(run(sql), refused) << "cached: " << sql;
        EXPECT_EQ(script(sql), refused) << "script: " << sql;
      }
    }
  }
  EXPECT_EQ(rows("SELECT count(*) FROM full_d WHERE s = 'x'"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT count(*) FROM d"), "Integer(0)\n");
}

// Long left-deep chains (each node's facts worked out once) answer as short
// ones: a failing constant at either end refuses the statement, a parameter
// at the chain's root leaves its constant operands evaluated ahead, and a
// chain that evaluates answers.
TEST_F(ConstantsBeforeRows, LongChainsAreCheckedAsShortOnes) {
  auto chain = [](std::string_view term, std::string_view op) {
    std::vector<std::string> terms(500, std::string(term));
    return fmt::format("{}", fmt::join(terms, op));
  };
  const std::string ors = chain("s = 'x'", " OR ");
  const std::string ones = chain("1", " + ");
  const std::string refused = rows("SELECT 1 / 0");
  const std::vector<Value> one{Value::integer(1)};
  for (const std::string& sql : {
           fmt::format("SELECT id FROM d WHERE {} OR s = CAST(1 / 0 AS TEXT)", ors),
           fmt::format("SELECT id FROM d WHERE s = CAST(1 / 0 AS TEXT) OR {}", ors),
           fmt::format("SELECT {} + 1 / 0 FROM d", ones),
           fmt::format("SELECT id FROM d WHERE id = 1 / 0 + {} + $1", ones),
       }) {
    auto r = conn_->query(sql, sql.find('$') != std::string::npos ? std::span<const Value>(one) : std::span<const Value>());
    ASSERT_FALSE(r.has_value()) << sql.substr(0, 60);
    EXPECT_EQ("error: " + r.error().text(), refused) << sql.substr(0, 60);
  }
  EXPECT_EQ(rows(fmt::format("SELECT id FROM full_d WHERE {}", ors)), "Integer(1)\n");
  EXPECT_EQ(rows(fmt::format("SELECT {} FROM full_d", ones)), "Integer(500)\n");
  auto r = conn_->query(fmt::format("SELECT id FROM full_d WHERE id = {} + $1 - 500", ones), one);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(render_rows(r->rows), "Integer(1) \n");
}

// A relation that does not exist is the error a statement names first, as
// when no constant is there to fail.
TEST_F(ConstantsBeforeRows, AMissingRelationIsReportedBeforeAConstant) {
  const std::string missing = rows("SELECT 1 FROM nope");
  ASSERT_EQ(missing.rfind("error: ", 0), 0u);
  for (const char* sql : {"SELECT 1 / 0 FROM nope", "SELECT d.id FROM d JOIN nope ON 1 / 0 = 1",
                          "UPDATE nope SET s = 'y' WHERE 1 / 0 = 1", "DELETE FROM nope WHERE 1 / 0 = 1"}) {
    EXPECT_EQ(rows(sql), missing) << sql;
    EXPECT_EQ(run(sql), missing) << "cached: " << sql;
  }
  // A CTE or a system table is a relation the statement can read.
  EXPECT_EQ(rows("WITH c AS (SELECT 1 AS x) SELECT 1 / 0 FROM c"), rows("SELECT 1 / 0"));
}

TEST_F(ConstantsBeforeRows, ViewsAndMaterializedViewsHoldingOneAreRefusedWhenMade) {
  const std::string refused = rows("SELECT to_tsquery('a & ')");
  for (const char* kind : {"VIEW", "MATERIALIZED VIEW"}) {
    for (const char* body : {"SELECT id FROM d WHERE doc @@ to_tsquery('a & ')",
                             "SELECT id, to_tsquery('a & ') IS NULL FROM d",
                             "SELECT id FROM d WHERE s = CAST(CAST('x' AS INTEGER) AS TEXT)"}) {
      const std::string sql = fmt::format("CREATE {} vq AS {}", kind, body);
      EXPECT_EQ(rows(sql).rfind("error: ", 0), 0u) << sql;
      if (std::string(body).find("tsquery") != std::string::npos) {
        EXPECT_EQ(rows(sql), refused) << sql;
      }
      EXPECT_EQ(rows("SELECT * FROM vq"), "error: table 'vq' not found") << sql;
    }
  }
  // A view that can answer is made, and a materialized view of it refreshes
  // once rows exist.
  ok("CREATE MATERIALIZED VIEW mq AS SELECT id FROM d WHERE doc @@ to_tsquery('cat')");
  ok("INSERT INTO d VALUES (1, to_tsvector('a cat'), 'x')");
  ok("REFRESH MATERIALIZED VIEW mq");
  EXPECT_EQ(rows("SELECT id FROM mq"), "Integer(1)\n");
}

// CASE results, later WHEN conditions and COALESCE fallbacks are evaluated
// only for the rows that reach them, so a constant there is not evaluated
// ahead; on a row that does reach it, it fails as before.
TEST_F(ConstantsBeforeRows, ConstantsReachedOnlyOnSomeRowsAreLeftToTheRows) {
  const char* answering[] = {
      "SELECT CASE WHEN id < 0 THEN CAST('x' AS INTEGER) ELSE id END FROM full_d",
      "SELECT CASE WHEN id > 0 THEN id WHEN CAST('x' AS INTEGER) > 0 THEN 0 END FROM full_d",
      "SELECT CASE id WHEN 1 THEN 1 ELSE 1 / 0 END FROM full_d",
      "SELECT id FROM full_d WHERE COALESCE(id, CAST('x' AS INTEGER)) > 0",
      "SELECT COALESCE(s, CAST('x' AS INTEGER)::TEXT) FROM full_d",
      "SELECT IIF(id > 0, id, 1 / 0) FROM full_d",
      "SELECT CASE WHEN false THEN CAST('x' AS INTEGER) END FROM full_d",
      "SELECT id FROM full_d WHERE CASE WHEN id = 1 THEN true ELSE (SELECT 1 / 0 FROM d) > 0 END",
  };
  for (const char* sql : answering) {
    EXPECT_EQ(rows(sql).rfind("error: ", 0), std::string::npos) << sql << ": " << rows(sql);
  }
  EXPECT_EQ(rows("SELECT CASE WHEN id > 0 THEN CAST('x' AS INTEGER) END FROM full_d").rfind("error: ", 0), 0u);
  // A parameter's value is the rows' business (its check is the operator's).
  auto r = conn_->query("SELECT id FROM d WHERE CAST($1 AS INTEGER) > 0", std::vector<Value>{Value::text("x")});
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace quorvel::sql
