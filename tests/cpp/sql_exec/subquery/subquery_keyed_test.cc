// Keyed correlated subqueries of a single-table WHERE: EXISTS and IN as
// semi-join filters of the scan, comparisons with keyed scalar subqueries,
// the residual terms evaluated per row, collations of keys and values, and
// the correlation analysis the roads rest on.
#include "sql/catalog/stored_expr.h"
#include "sql/exec/subquery/subquery_hashed.h"
#include "sql/exec/subquery/subquery_semi_join.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SubqueryKeyed : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
    ok("INSERT INTO o VALUES (1, 1, 7), (2, 2, NULL), (3, 3, 5), (4, NULL, 1)");
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
    ok("INSERT INTO t VALUES (1, 1, NULL), (2, 1, 5), (3, 2, 5), (4, 2, 5), (5, 3, 9), (6, NULL, 7)");
  }
  struct Case {
    const char* sql;
    const char* expected;
  };
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  }
  // The same statements over the outer table and over a view of it.
  void check_over_table_and_view(std::span<const Case> cases) {
    ok("CREATE VIEW ov AS SELECT id, k, x FROM o");
    for (const Case& c : cases) {
      EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
      std::string over_view = c.sql;
      over_view.replace(over_view.find("FROM o "), 7, "FROM ov AS o ");
      EXPECT_EQ(rows(over_view), c.expected) << over_view;
    }
  }
};

TEST_F(SubqueryKeyed, ThreeValuedAnswersOfEachKeyedTest) {
  const Case cases[] = {
      // A NULL among the key's values makes NOT IN unknown; a key without inner rows passes even for NULL x.
      {"SELECT id FROM o WHERE x NOT IN (SELECT v FROM t WHERE t.k = o.k)", "Integer(3)\nInteger(4)\n"},
      {"SELECT id FROM o WHERE x IN (SELECT v FROM t WHERE t.k = o.k)", ""},
      {"SELECT id FROM o WHERE 5 IN (SELECT v FROM t WHERE t.k = o.k)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM o WHERE x - 2 IN (SELECT v FROM t WHERE t.k = o.k) AND x > 0", "Integer(1)\n"},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k)", "Integer(1)\nInteger(2)\nInteger(3)\n"},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = o.k)", "Integer(4)\n"},
      // An outer term besides the key: a candidate with the key that fails it does not count.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.v > o.x)", "Integer(3)\n"},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.v >= o.x)",
       "Integer(1)\nInteger(2)\nInteger(4)\n"},
      // An aggregate in the select list is not keyed: per row, EXISTS of one COUNT row is always true.
      {"SELECT id FROM o WHERE EXISTS (SELECT count(*) FROM t WHERE t.k = o.k)",
       "Integer(1)\nInteger(2)\nInteger(3)\nInteger(4)\n"},
      // Keyed scalar subqueries: empty values, COUNT's 0, and the comparison with NULL.
      {"SELECT id FROM o WHERE 0 = (SELECT count(*) FROM t WHERE t.k = o.k)", "Integer(4)\n"},
      {"SELECT id FROM o WHERE (SELECT sum(v) FROM t WHERE t.k = o.k) IS NULL", "Integer(4)\n"},
      {"SELECT id FROM o WHERE x < (SELECT sum(v) FROM t WHERE t.k = o.k)", "Integer(3)\n"},
      {"SELECT id FROM o WHERE x = (SELECT v FROM t WHERE t.k = o.k AND t.v > 6)", ""},
      {"SELECT id FROM o WHERE id = (SELECT max(t.id) - 1 FROM t WHERE t.k = o.k)", "Integer(1)\n"},
      // The subquery on the left stays a per-row term.
      {"SELECT id FROM o WHERE (SELECT max(v) FROM t WHERE t.k = o.k) = 5", "Integer(1)\nInteger(2)\n"},
      // Keyed WHERE with grouping and with keyed select items.
      {"SELECT count(*), sum(x) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k)",
       "Integer(3) Integer(12)\n"},
      {"SELECT id, (SELECT count(*) FROM t WHERE t.k = o.k) FROM o WHERE o.k NOT IN (SELECT k FROM t WHERE t.v = o.x)",
       "Integer(2) Integer(2)\nInteger(3) Integer(1)\nInteger(4) Integer(0)\n"},
  };
  check_over_table_and_view(cases);
  // Two inner rows for a key of a plain scalar subquery fail the statement,
  // even where another term would have dropped that outer row.
  const Case errors[] = {
      {"SELECT id FROM o WHERE x = (SELECT v FROM t WHERE t.k = o.k) AND id = 3",
       "error: scalar subquery returned more than one row"},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.nope)", "error: column 'o.nope' not found"},
  };
  check(errors);
  // A CTE named like the inner table is what the subquery reads.
  EXPECT_EQ(rows("WITH t AS (SELECT 3 AS k) SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k)"),
            "Integer(3)\n");
  EXPECT_EQ(rows("WITH t AS (SELECT 3 AS k, 4 AS w) SELECT id, EXISTS (SELECT 1 FROM t WHERE t.k = o.k), "
                 "(SELECT w FROM t WHERE k = o.k) FROM o WHERE id > 1"),
            "Integer(2) Boolean(false) Null\nInteger(3) Boolean(true) Integer(4)\nInteger(4) Boolean(false) Null\n");
}

TEST_F(SubqueryKeyed, KeysAndValuesCompareUnderTheirCollations) {
  ok("CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, pad TEXT COLLATE RTRIM, day DATE)");
  ok("INSERT INTO n VALUES (1, 'ABC', 'x  ', '2024-01-05'), (2, 'q', 'y', '2024-01-06')");
  ok("CREATE TABLE m (id INTEGER PRIMARY KEY, name TEXT, pad TEXT, d TEXT)");
  ok("INSERT INTO m VALUES (1, 'abc', 'x', '2024-01-05'), (2, 'Q', 'y ', '2024-01-07'), (3, 'z', 'X', NULL)");
  const Case cases[] = {
      // The key takes the collation of the column written left of `=`.
      {"SELECT id FROM m WHERE EXISTS (SELECT 1 FROM n WHERE n.name = m.name)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM m WHERE EXISTS (SELECT 1 FROM n WHERE m.name = n.name)", ""},
      {"SELECT id FROM m WHERE EXISTS (SELECT 1 FROM n WHERE n.day = m.d)", "Integer(1)\n"},
      // IN values: the operand's collation (m.name's BINARY), else the subquery column's.
      {"SELECT id FROM m WHERE name IN (SELECT name FROM n WHERE n.id = m.id)", ""},
      {"SELECT id FROM m WHERE 'abc' IN (SELECT name FROM n WHERE n.id = m.id)", "Integer(1)\n"},
      {"SELECT id FROM m WHERE pad IN (SELECT pad FROM n WHERE n.id = m.id)", ""},
      {"SELECT id FROM m WHERE pad || '' IN (SELECT pad FROM n WHERE n.id = m.id)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM m WHERE pad COLLATE BINARY IN (SELECT pad FROM n WHERE n.id = m.id)", ""},
      // The same rule for keyed IN items of the select list.
      {"SELECT name IN (SELECT name FROM n WHERE n.id = m.id), name || '' IN (SELECT name FROM n WHERE n.id = m.id) "
       "FROM m",
       "Boolean(false) Boolean(true)\nBoolean(false) Boolean(true)\nBoolean(false) Boolean(false)\n"},
      // ANY / ALL over an uncorrelated subquery compare under its column's collation.
      {"SELECT id FROM m WHERE name || '' = ANY (SELECT name FROM n)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM m WHERE pad || '' = ANY (SELECT pad FROM n)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM m WHERE name || '' <> ALL (SELECT name FROM n)", "Integer(3)\n"},
      {"SELECT id FROM m WHERE name || '' = ANY (SELECT name COLLATE BINARY FROM n)", ""},
      {"SELECT 'abc' = ANY (SELECT name FROM n WHERE n.id = m.id) FROM m",
       "Boolean(true)\nBoolean(false)\nBoolean(false)\n"},
  };
  check(cases);
}

TEST_F(SubqueryKeyed, StoredLayoutsWithoutSlotsGiveTheSameRows) {
  // Composite key, DEFAULT column, VIRTUAL column, text key: each outer layout
  // answers the same semi-join, with the key read from the record or decoded.
  const char* layouts[] = {
      "CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)",
      "CREATE TABLE q (id INTEGER, k INTEGER, x INTEGER, PRIMARY KEY (id, x))",
      "CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, d INTEGER DEFAULT 3)",
      "CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, g INTEGER GENERATED ALWAYS AS (x + 1) VIRTUAL)",
      "CREATE TABLE q (id TEXT PRIMARY KEY, k INTEGER, x INTEGER)",
  };
  for (const char* ddl : layouts) {
    ok("DROP TABLE IF EXISTS q");
    ok(ddl);
    const bool text = std::string_view(ddl).find("id TEXT") != std::string_view::npos;
    ok(fmt::format("INSERT INTO q (id, k, x) VALUES ({0}1{0}, 1, 5), ({0}2{0}, 2, 6), ({0}3{0}, NULL, 9), "
                   "({0}4{0}, 3, 9)",
                   text ? "'" : ""));
    EXPECT_EQ(rows("SELECT x FROM q WHERE EXISTS (SELECT 1 FROM t WHERE t.k = q.k) AND x NOT IN (SELECT v FROM t "
                   "WHERE t.k = q.k) ORDER BY x"),
              "Integer(6)\n")
        << ddl;
    EXPECT_EQ(rows("SELECT x FROM q WHERE k + 1 IN (SELECT id FROM t WHERE t.v = q.x) ORDER BY x"), "Integer(5)\n")
        << ddl;
    EXPECT_EQ(rows("SELECT x FROM q WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = q.k AND t.v < q.x)"),
              "Integer(5)\nInteger(9)\nInteger(9)\n")
        << ddl;
  }
}

TEST_F(SubqueryKeyed, ExistsOverAViewFiltersItsRowsOnce) {
  ok("CREATE VIEW tv AS SELECT k, v, v - 5 AS w FROM t");
  const Case cases[] = {
      // w is 0 for v = 5: the inner-only term drops those rows.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM tv WHERE tv.k = o.k AND w)", "Integer(3)\n"},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM tv WHERE tv.k = o.k AND tv.v > o.x)", "Integer(3)\n"},
      // A bare outer name is told apart from the view's columns once the view has run.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM tv WHERE tv.k = o.k AND x > 6)", "Integer(1)\n"},
  };
  check(cases);
}

// Keyed WHERE terms filter the rows first; correlated subqueries left in the
// WHERE, the select list or HAVING then run over them in a grouped SELECT.
TEST_F(SubqueryKeyed, GroupedSelectsBehindAKeyedWhere) {
  const Case cases[] = {
      {"SELECT count(*), sum((SELECT count(*) FROM t WHERE t.k = o.k)) FROM o "
       "WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k)",
       "Integer(3) Integer(5)\n"},
      {"SELECT k, (SELECT count(*) FROM t WHERE t.k = o.k) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k) "
       "GROUP BY k HAVING (SELECT max(v) FROM t WHERE t.k = o.k) < 9 ORDER BY k",
       "Integer(1) Integer(2)\nInteger(2) Integer(2)\n"},
      // The residual term reads the outer row beyond its key: it runs per row.
      {"SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k) AND "
       "x > (SELECT count(*) FROM t WHERE t.k = o.k AND t.v > o.x)",
       "Integer(2)\n"},
  };
  check_over_table_and_view(cases);
}

TEST_F(SubqueryKeyed, CorrelationAnalysisSortsTheTerms) {
  TableSchema::Parts op, ip;
  op.name = "o";
  ip.name = "t";
  auto column = [](std::string name, Collation c = Collation::Binary) {
    ColumnSpec s;
    s.name = std::move(name);
    s.data_type.kind = ValueKind::Integer;
    s.key_collation = c;
    return s;
  };
  op.columns = {column("id"), column("k", Collation::NoCase), column("w"), column("k2")};
  ip.columns = {column("id"), column("k"), column("v"), column("w")};
  op.primary_key = ip.primary_key = {0};
  auto outer_schema = TableSchema::create(op);
  auto inner_schema = TableSchema::create(ip);
  ASSERT_TRUE(outer_schema && inner_schema);
  const OuterTableRef outer{&*outer_schema, std::string("O")};
  struct SplitCase {
    const char* where;
    std::optional<std::string> alias;
    std::size_t keys;
    bool inner;
    std::size_t outer_terms;
  };
  const SplitCase cases[] = {
      {"t.k = o.k AND t.v > 3 AND t.w = o.w + 1", std::nullopt, 1, true, 1},
      {"k = o.k AND k2 = t.k AND k = k", std::nullopt, 2, true, 0},
      // With an alias, the bare table name no longer names the inner source.
      {"x.k = o.k AND t.k = o.k", std::string("x"), 1, false, 1},
      {"1 = 1 AND v > 2 AND w > 0", std::nullopt, 0, true, 0},
      {"EXISTS (SELECT 1 FROM u WHERE u.x = o.id) AND v = o.k", std::nullopt, 1, true, 0},
  };
  for (const SplitCase& c : cases) {
    auto where = parse_expr_text(c.where);
    ASSERT_TRUE(where) << c.where;
    auto keys = extract_equi_keys(&*where, outer, *inner_schema, c.alias);
    auto split = split_correlated_predicates(&*where, outer, *inner_schema, c.alias);
    EXPECT_EQ(keys.size(), c.keys) << c.where;
    EXPECT_EQ(split.outer_terms.size(), c.outer_terms) << c.where;
    EXPECT_EQ(split.inner_filter.has_value(), c.inner) << c.where;
  }
  // The key's collation is the one of the column written left of `=`.
  auto a = parse_expr_text("o.k = t.k");
  auto b = parse_expr_text("t.k = o.k");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(extract_equi_keys(&*a, outer, *inner_schema, std::nullopt).at(0).collation, Collation::NoCase);
  EXPECT_EQ(extract_equi_keys(&*b, outer, *inner_schema, std::nullopt).at(0).collation, Collation::Binary);
  for (const char* item : {"v", "t.v", "v COLLATE NOCASE"}) {
    auto e = parse_expr_text(item);
    ASSERT_TRUE(e);
    auto p = resolve_in_subquery_column(*e, *inner_schema);
    ASSERT_TRUE(p) << item;
    EXPECT_EQ(*p, 2u);
  }
  for (const char* item : {"v + 1", "count(v)"}) {
    auto e = parse_expr_text(item);
    ASSERT_TRUE(e);
    auto p = resolve_in_subquery_column(*e, *inner_schema);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "unsupported: complex IN subquery column");
  }
  // An outer NULL binds as a value that no comparison is true for.
  auto term = parse_expr_text("t.v > o.w");
  ASSERT_TRUE(term);
  const Value row[] = {Value::integer(1), Value::integer(2), Value(), Value::integer(4)};
  Expr bound = bind_outer_values(*term, row, outer_schema->column_map(), inner_schema->column_map(), outer);
  auto* op_node = bound.get_if<Expr::BinaryOp>();
  ASSERT_TRUE(op_node);
  auto* bc = op_node->right->get_if<Expr::BoundColumn>();
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->value.is_null());
  EXPECT_TRUE(op_node->left->is<Expr::QualifiedColumn>());
}

TEST_F(SubqueryKeyed, HashedSetsStopOnACancelledStatement) {
  core::CancelToken cancelled;
  cancelled.cancel();
  RowTable rows(2);
  for (int i = 0; i < 600; ++i) {
    const Value r[] = {Value::integer(i % 7), Value::integer(i)};
    rows.append_row(r);
  }
  const KeyColumn keys[] = {{0, Collation::Binary}};
  auto built = build_hashed_row_index(rows, keys, std::nullopt, &cancelled);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is_interrupted());
  auto index = build_hashed_row_index(rows, keys, std::nullopt, nullptr);
  ASSERT_TRUE(index);
  const Value probe[] = {Value::integer(3)};
  auto found = probe_hashed_row_index(*index, rows, probe, nullptr);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_FALSE(probe_hashed_row_index(*index, rows, probe, &cancelled));
  EXPECT_FALSE(collect_distinct_key_tuples(rows, keys, &cancelled));
  auto distinct = collect_distinct_key_tuples(rows, keys, nullptr);
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->size(), 7u);
}

TEST_F(SubqueryKeyed, StoredColumnsReadStraightFromTheRow) {
  const std::uint8_t text_key[] = {static_cast<std::uint8_t>(KeyTag::Text), 'a', 0};
  auto r = read_stored_column({StoredColumnSlot::Kind::KeyInteger, 0}, text_key, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: not an integer key");
  EXPECT_FALSE(read_stored_column({StoredColumnSlot::Kind::KeyInteger, 0}, {}, {}));
  const Value key_values[] = {Value::integer(-42)};
  const ByteBuffer key = encode_key_values(key_values);
  auto k = read_stored_column({StoredColumnSlot::Kind::KeyInteger, 0}, key, {});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->debug(), "Integer(-42)");
}

}  // namespace
}  // namespace quorvel::sql
