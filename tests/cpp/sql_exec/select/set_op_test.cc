// UNION, INTERSECT and EXCEPT with and without ALL: duplicates under column
// collations, NULLs, the left operand's names, and the compound's ORDER BY,
// OFFSET and LIMIT.
#include "sql/exec/select/cte.h"
#include "sql/exec/select/set_op.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SetOpConn : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE l (id INTEGER PRIMARY KEY, v TEXT COLLATE NOCASE, n INTEGER)");
    ok("CREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)");
    ok("INSERT INTO l VALUES (1, 'x', 1), (2, 'x', 1), (3, 'x', 1), (4, 'Abc', NULL), (5, 'b', 2)");
    ok("INSERT INTO r VALUES (1, 'x', 1), (2, 'x', 1), (3, 'aBC', NULL), (4, 'c', 3)");
  }
};

struct SetOpCase {
  const char* sql;
  const char* expected;
};

TEST_F(SetOpConn, Operators) {
  const SetOpCase cases[] = {
      {"SELECT v FROM l UNION ALL SELECT v FROM r WHERE n = 3",
       "Text(\"x\")\nText(\"x\")\nText(\"x\")\nText(\"Abc\")\nText(\"b\")\nText(\"c\")\n"},
      // The NOCASE left column makes 'Abc' and 'aBC' one row; the first seen is kept.
      {"SELECT v FROM l UNION SELECT v FROM r", "Text(\"x\")\nText(\"Abc\")\nText(\"b\")\nText(\"c\")\n"},
      {"SELECT v FROM l INTERSECT SELECT v FROM r", "Text(\"x\")\nText(\"Abc\")\n"},
      {"SELECT v FROM l EXCEPT SELECT v FROM r", "Text(\"b\")\n"},
      {"SELECT v FROM l WHERE v = 'x' INTERSECT ALL SELECT v FROM r", "Text(\"x\")\nText(\"x\")\n"},
      {"SELECT v FROM l WHERE v = 'x' EXCEPT ALL SELECT v FROM r", "Text(\"x\")\n"},
      {"SELECT v FROM l WHERE v = 'x' EXCEPT SELECT v FROM r", ""},
      // Two NULLs are one row; several columns compare together.
      {"SELECT NULL UNION SELECT NULL", "Null\n"},
      {"SELECT NULL INTERSECT SELECT NULL", "Null\n"},
      {"SELECT n, v FROM l INTERSECT SELECT n, v FROM r", "Integer(1) Text(\"x\")\nNull Text(\"Abc\")\n"},
      // ORDER BY by name, position and expression; OFFSET and LIMIT.
      {"SELECT n FROM l UNION SELECT n FROM r ORDER BY n DESC", "Integer(3)\nInteger(2)\nInteger(1)\nNull\n"},
      {"SELECT n FROM l UNION SELECT n FROM r ORDER BY 1 NULLS LAST LIMIT 2 OFFSET 1", "Integer(2)\nInteger(3)\n"},
      {"SELECT v FROM l UNION SELECT v FROM r ORDER BY v", "Text(\"Abc\")\nText(\"b\")\nText(\"c\")\nText(\"x\")\n"},
      {"SELECT n FROM l UNION SELECT n FROM r ORDER BY -n NULLS LAST LIMIT 1", "Integer(3)\n"},
      {"SELECT 1 UNION SELECT 2 LIMIT -1", ""},
      {"SELECT 1 UNION ALL SELECT 2 OFFSET -5", "Integer(1)\nInteger(2)\n"},
      {"SELECT 1 UNION ALL SELECT 2 OFFSET 5", ""},
      // Nested compounds associate to the left.
      {"SELECT 1 UNION ALL SELECT 1 UNION SELECT 2", "Integer(1)\nInteger(2)\n"},
      {"SELECT 1, 2 UNION SELECT 1", "error: compound column count mismatch: left has 2, right has 1"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 2", "error: invalid value: ORDER BY position 2 out of range"},
  };
  for (const SetOpCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(columns("SELECT 1 AS a UNION SELECT 2 AS b"), "a");
}

// Set operations, DISTINCT and GROUP BY merge two values exactly when = says
// they are equal: a COLLATE on text inside an ARRAY folds nothing (arrays
// compare element by element without a collation), while intervals inside
// one still compare by length.
TEST_F(SetOpConn, DeduplicationAgreesWithEquality) {
  struct Pair {
    const char* left;
    const char* right;
    bool equal;
  };
  const Pair pairs[] = {
      {"'A' COLLATE NOCASE", "'a'", true},
      {"ARRAY['A' COLLATE NOCASE]", "ARRAY['a']", false},
      {"ARRAY['a ' COLLATE RTRIM]", "ARRAY['a']", false},
      {"ARRAY[ARRAY['A' COLLATE NOCASE]]", "ARRAY[ARRAY['a']]", false},
      {"ARRAY[INTERVAL '1 month']", "ARRAY[INTERVAL '30 days']", true},
      {"ARRAY['A' COLLATE NOCASE, INTERVAL '1 month']", "ARRAY['a', INTERVAL '30 days']", false},
      {"ARRAY['a' COLLATE NOCASE, INTERVAL '1 month']", "ARRAY['a', INTERVAL '30 days']", true},
  };
  for (const Pair& p : pairs) {
    const std::string both = fmt::format("SELECT {} AS x UNION ALL SELECT {}", p.left, p.right);
    const std::pair<std::string, int> checks[] = {
        {fmt::format("SELECT {} = {}", p.left, p.right), -1},
        {fmt::format("SELECT COUNT(*) FROM (SELECT {} AS x UNION SELECT {}) AS d", p.left, p.right), p.equal ? 1 : 2},
        {fmt::format("SELECT COUNT(*) FROM (SELECT {} AS x INTERSECT SELECT {}) AS d", p.left, p.right),
         p.equal ? 1 : 0},
        {fmt::format("SELECT COUNT(*) FROM (SELECT {} AS x EXCEPT SELECT {}) AS d", p.left, p.right), p.equal ? 0 : 1},
        {fmt::format("SELECT COUNT(*) FROM (SELECT DISTINCT x FROM ({}) AS u) AS d", both), p.equal ? 1 : 2},
        {fmt::format("SELECT COUNT(*) FROM (SELECT x FROM ({}) AS u GROUP BY x) AS d", both), p.equal ? 1 : 2},
    };
    for (const auto& [sql, count] : checks) {
      const std::string expected =
          count < 0 ? fmt::format("Boolean({})\n", p.equal) : fmt::format("Integer({})\n", count);
      EXPECT_EQ(rows(sql), expected) << sql;
    }
  }
}

// A tripped cancel flag stops the operation even for empty operands, and
// stops CTE materialisation before any body runs.
TEST(SetOpCancel, TrippedFlagStops) {
  core::CancelToken token;
  token.cancel();
  CompoundSelect c;
  QueryResult left, right;
  left.columns = right.columns = {"a"};
  auto r = execute_set_operation(c, left, right, {}, {}, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
  bool ran = false;
  auto m = materialize_ctes({}, false, CteMap{}, &token, [&](const SelectBody&, const CteMap&) {
    ran = true;
    return SqlResult<MaterializedRelation>(MaterializedRelation{});
  });
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is_interrupted());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::sql
