// Qualifier resolution over nested scopes, strict and lenient.
#include "convert_stmt_helpers.h"

namespace quorvel::sql::test {
namespace {

TEST(Qualifiers, ResolvedForms) {
  expect_accepted({
      {"SELECT x.a FROM t AS x", "QualifiedColumn { table: \"x\", column: \"a\" }, alias: None"},
      // the relation name beside its alias names the same source; the item keeps its written name
      {"SELECT t.a FROM t AS x", "QualifiedColumn { table: \"x\", column: \"a\" }, alias: Some(\"t.a\")"},
      {"SELECT 1 FROM Orders AS O JOIN u ON orders.k = u.k", "left: QualifiedColumn { table: \"o\", column: \"k\" }"},
      {"SELECT 1 FROM t AS x WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id)",
       "right: QualifiedColumn { table: \"x\", column: \"id\" }"},
      {"SELECT 1 FROM t AS x JOIN LATERAL (SELECT t.a) AS s ON true", "QualifiedColumn { table: \"x\", column: \"a\" }"},
      // the short name of a schema-qualified table becomes the full one; the item keeps its written name
      {"SELECT orders.id FROM sales.orders",
       "columns: [Expr { expr: QualifiedColumn { table: \"sales.orders\", column: \"id\" }, alias: "
       "Some(\"orders.id\") }]"},
      {"SELECT orders.id AS i FROM sales.orders",
       "QualifiedColumn { table: \"sales.orders\", column: \"id\" }, alias: Some(\"i\")"},
      {"SELECT T.A FROM T", "QualifiedColumn { table: \"t\", column: \"a\" }, alias: None"},
      // an outer reference from a subquery resolves in the enclosing FROM list
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id)",
       "right: QualifiedColumn { table: \"t\", column: \"id\" }"},
      // the inner FROM list shadows the outer one: no ambiguity across scopes
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM t WHERE t.id = 1)",
       "QualifiedColumn { table: \"t\", column: \"id\" }"},
      {"SELECT 1 FROM a JOIN LATERAL (SELECT a.x) AS s ON true", "QualifiedColumn { table: \"a\", column: \"x\" }"},
      {"SELECT 1 FROM a JOIN f(a.x) AS g ON true", "args: Some([QualifiedColumn { table: \"a\", column: \"x\" }])"},
      {"SELECT s.x FROM (SELECT 1 AS x) AS s", "QualifiedColumn { table: \"s\", column: \"x\" }"},
      {"WITH c AS (SELECT 1 AS x) SELECT c.x FROM c", "QualifiedColumn { table: \"c\", column: \"x\" }"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v + t.v",
       "QualifiedColumn { table: \"excluded\", column: \"v\" }"},
      {"UPDATE t SET v = t.v + 1 RETURNING old.v, new.v, t.v", "QualifiedColumn { table: \"new\", column: \"v\" }"},
      {"DELETE FROM Sales.T WHERE t.a = 1 RETURNING old.*", "QualifiedColumn { table: \"sales.t\", column: \"a\" }"},
      {"INSERT INTO t VALUES (1) RETURNING new.a", "QualifiedColumn { table: \"new\", column: \"a\" }"},
      {"CREATE TRIGGER g AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END",
       "Values([[QualifiedColumn { table: \"new\", column: \"id\" }]])"},
      {"CREATE MATERIALIZED VIEW mv AS SELECT orders.id FROM sales.orders",
       "QualifiedColumn { table: \"sales.orders\", column: \"id\" }"},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY zz.q", "QualifiedColumn { table: \"zz\", column: \"q\" }"},
  });
}

TEST(Qualifiers, Refusals) {
  expect_refusals({
      // both sources claim t: neither answers to it
      {"SELECT t.a FROM t AS x JOIN t AS y ON true", "column 't.a' not found"},
      {"SELECT Q.a FROM t", "column 'q.a' not found"},
      {"SELECT t.x FROM s1.t JOIN s2.t ON true", "column 't.x' is ambiguous"},
      {"SELECT t.x FROM t JOIN t ON true", "column 't.x' is ambiguous"},
      {"SELECT 1 FROM a JOIN (SELECT a.x) AS s ON true", "column 'a.x' not found"},
      // the target table is not visible in the INSERT source
      {"INSERT INTO t SELECT t.a FROM u", "column 't.a' not found"},
      {"INSERT INTO log VALUES (new.id)", "column 'new.id' not found"},
      {"SELECT old.a FROM t", "column 'old.a' not found"},
      {"UPDATE t SET v = excluded.v", "column 'excluded.v' not found"},
      {"CREATE VIEW v AS SELECT z.a FROM t", "column 'z.a' not found"},
      {"EXPLAIN SELECT q.a FROM t", "column 'q.a' not found"},
      {"CREATE TRIGGER g AFTER INSERT ON t BEGIN INSERT INTO log SELECT u.a FROM t; END", "column 'u.a' not found"},
  });
}

TEST(Qualifiers, LenientLeavesUnknownQualifiersAlone) {
  for (const char* sql : {"SELECT z.a FROM t AS x", "SELECT t.x FROM s1.t JOIN s2.t ON true",
                          "CREATE VIEW v AS SELECT z.a FROM t"}) {
    EXPECT_FALSE(converted(sql, true).empty()) << sql;
  }
  EXPECT_NE(converted("SELECT z.a FROM t AS x", true).find("QualifiedColumn { table: \"z\", column: \"a\" }"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::sql::test
