// Index ranges that answer a WHERE by themselves: which WHEREs the bounds of
// an index path enforce whole, the per-key step of an index-only COUNT, and
// COUNT(*) and row reads through such paths against the general pipeline.
#include <random>

#include "sql/catalog/stored_expr.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/index_scan.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

ByteBuffer key_of(std::vector<Value> values) { return encode_key_values(values); }

class IndexBoundsTest : public SqlConnFixture {
 protected:
  void make_table() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, s TEXT COLLATE NOCASE)");
    ok("CREATE INDEX t_ab ON t (a, b)");
    ok("CREATE INDEX t_s ON t (s)");
  }
};

TEST_F(IndexBoundsTest, WhereCoveredByTheBoundsOfThePath) {
  make_table();
  auto table = conn_->table_schema("t");
  ASSERT_TRUE(table);
  // The path of a = 1 AND 3 < b AND b <= 9, checked against other WHEREs.
  AccessPath ab{AccessPath::IndexScan{}};
  auto& p = std::get<AccessPath::IndexScan>(ab.node);
  p.index_name = "t_ab";
  p.key_columns = {1, 2};
  p.eq_count = 1;
  p.bounds = {{BinaryOpKind::Gt, Value::integer(3)}, {BinaryOpKind::LtEq, Value::integer(9)}};
  const std::pair<const char*, bool> against_ab[] = {
      {"a = 1 AND b > 3 AND b <= 9", true},
      {"1 = t.a AND 9 >= b AND b > 3", true},
      {"a = 1 AND b > 3 AND c = 2", false},
      {"a = 1 AND a = 1 AND b > 3", false},
      {"a = 1 AND b > 3", false},
      {"a = 1 AND b > 3 AND b <= 9 AND b < 20", false},
      {"a = 1 AND (b > 3 AND b <= 9 OR b = 1)", false},
      {"b = 1 AND b > 3 AND b <= 9", false},
  };
  for (const auto& [where, covered] : against_ab) {
    auto e = parse_expr_text(where);
    ASSERT_TRUE(e) << where;
    EXPECT_EQ(where_covered_by_index_bounds(*table, &*e, ab), covered) << where;
  }
  // WHEREs with the path the planner gives them.
  const std::pair<const char*, bool> planned[] = {
      {"a = 1", true},          {"a = 1 AND b = 2", true},      {"a = 1 AND b < $1", true},
      {"a = NULL", false},      {"a = 1 AND b IS NULL", false}, {"s = 'X'", true},
      {"s > 'a' AND s < 'c'", true}, {"id = 1", false},         {"c = 1", false},
  };
  for (const auto& [where, covered] : planned) {
    auto e = parse_expr_text(where);
    ASSERT_TRUE(e) << where;
    const std::vector<Value> params{Value::integer(5)};
    const AccessPath path = plan_access_path(*table, &*e, false, params);
    EXPECT_EQ(where_covered_by_index_bounds(*table, &*e, path, params), covered) << where;
  }
  EXPECT_FALSE(where_covered_by_index_bounds(*table, nullptr, ab));
}

TEST(IndexKeyCountStep, PrefixNullsAndBounds) {
  using Op = BinaryOpKind;
  auto key = [](std::optional<std::int64_t> b, std::int64_t pk) {
    return key_of({Value::integer(1), b ? Value::integer(*b) : Value::null(), Value::integer(pk)});
  };
  AccessPath::IndexScan path;
  path.eq_key = key_of({Value::integer(1)});
  path.eq_count = 1;
  struct Case {
    std::vector<KeyBound> bounds;
    std::vector<std::optional<std::int64_t>> keys;  // the b of each key, in key order
    std::uint64_t count;
    std::size_t stopped_at;  // index of the key that ends the scan; keys.size() when none
  };
  const std::optional<std::int64_t> null;
  const Case cases[] = {
      {{{Op::Lt, Value::integer(9)}}, {null, null, 2, 8, 9, 10}, 2, 4},
      {{{Op::LtEq, Value::integer(9)}}, {null, 2, 9, 9, 10, 11}, 3, 4},
      {{{Op::Gt, Value::integer(3)}}, {3, 3, 4, 50}, 2, 4},
      {{{Op::Gt, Value::integer(3)}, {Op::GtEq, Value::integer(1)}, {Op::Lt, Value::integer(5)}}, {3, 4, 5}, 1, 2},
      {{}, {null, 1, 2}, 3, 3},
  };
  for (const Case& c : cases) {
    path.bounds = c.bounds;
    IndexKeyCount st = index_key_count_state(path, 2);
    std::size_t at = 0;
    for (; at < c.keys.size(); ++at) {
      if (count_index_key(st, key(c.keys[at], static_cast<std::int64_t>(at))) == CountStep::Stop) break;
    }
    EXPECT_EQ(st.count, c.count) << c.bounds.size();
    EXPECT_EQ(at, c.stopped_at) << c.bounds.size();
  }
  // A key of another prefix ends the scan; an index with no part after the
  // prefix counts every key of the prefix.
  path.bounds = {{Op::Lt, Value::integer(9)}};
  IndexKeyCount st = index_key_count_state(path, 1);
  EXPECT_FALSE(st.ranged);
  EXPECT_EQ(count_index_key(st, key_of({Value::integer(1), Value::integer(50)})), CountStep::Continue);
  EXPECT_EQ(count_index_key(st, key_of({Value::integer(2), Value::integer(1)})), CountStep::Stop);
  EXPECT_EQ(st.count, 1u);
}

// Index-only counts and unfiltered index reads give what the general
// pipeline gives; the twin's extra term keeps it off those roads.
TEST_F(IndexBoundsTest, CountsAndRowsThroughCoveringBoundsMatchTheGeneralPipeline) {
  make_table();
  std::mt19937 rng(11);
  std::string sql;
  const char* words[] = {"'a'", "'A'", "'b'", "'bc'", "'C'", "NULL"};
  for (int i = 1; i <= 3000; ++i) {
    sql += sql.empty() ? "INSERT INTO t VALUES " : ", ";
    auto maybe = [&](int mod) { return rng() % 6 == 0 ? std::string("NULL") : std::to_string(rng() % mod); };
    sql += fmt::format("({}, {}, {}, {}, {})", i, maybe(4), maybe(20), maybe(3), words[rng() % 6]);
    if (i % 500 == 0) {
      ok(sql);
      sql.clear();
    }
  }
  ok("DELETE FROM t WHERE id % 7 = 0");
  const char* wheres[] = {"a = 1",
                          "a = 1 AND b = 4",
                          "a = 2 AND b < 9",
                          "a = 2 AND b <= 9",
                          "a = 0 AND b > 3",
                          "a = 0 AND b >= 3 AND b < 12",
                          "a = 3 AND b > 3 AND b <= 9",
                          "a = 1 AND b > 2.5 AND b < 7.5",
                          "a = 1 AND b > 30",
                          "s = 'B'",
                          "s < 'b'",
                          "s >= 'B' AND s < 'c'",
                          "a = 2 AND b < 9 AND c = 1"};
  for (const char* w : wheres) {
    for (const char* head : {"SELECT COUNT(*) FROM t", "SELECT COUNT(*) AS n, COUNT(*) FROM t"}) {
      const std::string q = fmt::format("{} WHERE {}", head, w);
      EXPECT_EQ(rows(q), rows(fmt::format("{} WHERE {} AND id = id", head, w))) << q;
      EXPECT_EQ(columns(q), columns(fmt::format("{} WHERE {} AND id = id", head, w))) << q;
    }
    const std::string q = fmt::format("SELECT id, a, b, s FROM t WHERE {} ORDER BY id", w);
    EXPECT_EQ(rows(q), rows(fmt::format("SELECT id, a, b, s FROM t WHERE {} AND id = id ORDER BY id", w))) << q;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t WHERE a = 1 OFFSET 1"), "");
  // Inside a write transaction the same reads see its own changes.
  ok("BEGIN");
  ok("UPDATE t SET b = NULL WHERE a = 2 AND b < 5");
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 2 AND b < 9 ORDER BY id"),
            rows("SELECT id FROM t WHERE a = 2 AND b < 9 AND id = id ORDER BY id"));
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 2 AND b >= 0 ORDER BY id"),
            rows("SELECT id FROM t WHERE a = 2 AND b >= 0 AND id = id ORDER BY id"));
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::sql
