// IN lists: the value of x IN (...) for every row equals that of the
// equivalent chain x = a OR x = b ... (the per-item comparison), whichever
// way the list is evaluated (one hash probe or item by item) and whichever
// access path reads the rows (key lookups or a scan); EXPLAIN names the keyed
// path, and DELETE and UPDATE through it change exactly the rows the chain names.
// A list on a leading primary-key column reads only the key ranges it names.
#include "sql_exec/join_fixture.h"
#include "txn/access_counter.h"

namespace quorvel::sql {
namespace {

class InListTest : public SqlConnFixture {
 protected:
  std::string plan(std::string_view sql) {
    auto r = conn_->query(fmt::format("EXPLAIN {}", sql), {});
    if (!r) return "error: " + r.error().text();
    std::vector<std::string> lines;
    for (const auto& row : r->rows) lines.emplace_back(row[0].as_text());
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  // "x IN (items)" and its chain of "=", with `pad` never-matching integers
  // appended so that lists reach the size that is hashed.
  struct Pred {
    std::string in;
    std::string chain;
  };
  static Pred pred(std::string_view x, std::vector<std::string> items, bool negated = false, int pad = 12) {
    for (int k = 0; k < pad; ++k) items.push_back(std::to_string(-1000000 - k));
    std::vector<std::string> eqs;
    for (const std::string& i : items) eqs.push_back(fmt::format("{} = {}", x, i));
    Pred p;
    p.in = fmt::format("{} {}IN ({})", x, negated ? "NOT " : "", fmt::join(items, ", "));
    p.chain = fmt::format("{}({})", negated ? "NOT " : "", fmt::join(eqs, " OR "));
    return p;
  }

  void make_table(std::string_view name) {
    ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, g INTEGER, i INTEGER, r REAL, s TEXT, "
                   "n TEXT COLLATE NOCASE, d DATE)",
                   name));
    ok(fmt::format("CREATE INDEX {0}_gi ON {0} (g, i)", name));
    ok(fmt::format("INSERT INTO {} VALUES (1, 1, 1, 1.0, 'a', 'ABC', '2024-01-01'), "
                   "(2, 1, 2, 2.5, '1', 'abc', '2024-01-02'), (3, 2, 3, -0.0, 'b', 'x', NULL), "
                   "(4, 2, NULL, NULL, NULL, NULL, '2024-01-01'), (5, 1, 5, 0.0, 'A', 'Abc', '2023-12-31'), "
                   "(7, 1, 2, 7.0, 'c', 'y', '2024-01-02'), (9, 2, 9, 9.5, '9', 'z', NULL)",
                   name));
  }
};

TEST_F(InListTest, ValueMatchesTheChainOfEqualities) {
  make_table("t");
  ok("CREATE TABLE e (id INTEGER PRIMARY KEY, g INTEGER, i INTEGER, r REAL, s TEXT, n TEXT COLLATE NOCASE, d DATE)");
  const Pred cases[] = {
      pred("id", {"1", "5", "5", "9", "42"}),                 // duplicates, absent ids
      pred("id", {"2.0", "3", "7.5"}),                        // REAL items on the INTEGER key
      pred("id", {"1", "NULL", "3"}),                         // NULL: not found gives NULL
      pred("id", {"1", "NULL"}, true),                        // NOT IN with NULL
      pred("id", {"1", "3"}, true),
      pred("i", {"2", "2", "NULL", "5.0"}),
      pred("r", {"1", "2.5", "0", "9"}),                      // INTEGER items on REAL, -0.0 = 0
      pred("s", {"'a'", "1", "'9'", "9"}),                    // TEXT and INTEGER items on TEXT
      pred("n", {"'abc'", "'Y'"}),                            // the column's NOCASE
      pred("s", {"'A' COLLATE NOCASE", "'B' COLLATE NOCASE"}),
      pred("d", {"'2024-01-01'", "DATE '2023-12-31'", "'junk'"}),  // TEXT converts to DATE
      pred("i", {"$1", "3"}),
  };
  for (const Pred& p : cases) {
    // $1 is 9 where the list names it.
    const std::vector<Value> params =
        p.in.find("$1") == std::string::npos ? std::vector<Value>{} : std::vector<Value>{Value::integer(9)};
    for (const char* table : {"t", "e"}) {
      const std::string in = fmt::format("SELECT id, {} FROM {} ORDER BY id", p.in, table);
      const std::string chain = fmt::format("SELECT id, {} FROM {} ORDER BY id", p.chain, table);
      auto a = conn_->query(in, params);
      auto b = conn_->query(chain, params);
      ASSERT_TRUE(a && b) << in;
      ASSERT_EQ(a->rows.size(), b->rows.size()) << in;
      for (std::size_t k = 0; k < a->rows.size(); ++k) {
        EXPECT_EQ(a->rows[k][1].debug(), b->rows[k][1].debug()) << in << " row " << a->rows[k][0].debug();
      }
      for (const char* shape : {"{}", "{} OR s = 'c'", "g = 1 AND {}", "{} AND i > 1"}) {
        const std::string w1 = fmt::format(fmt::runtime(shape), p.in);
        const std::string w2 = fmt::format(fmt::runtime(shape), p.chain);
        auto x = conn_->query(fmt::format("SELECT * FROM {} WHERE {} ORDER BY id", table, w1), params);
        auto y = conn_->query(fmt::format("SELECT * FROM {} WHERE {} ORDER BY id", table, w2), params);
        ASSERT_TRUE(x && y) << w1;
        EXPECT_EQ(render_rows(x->rows), render_rows(y->rows)) << w1;
      }
    }
  }
}

// Lists whose items are all parameters (bound as literals once a scan or a
// join tests the WHERE on many rows) keep the chain's value, NULL and NOT IN
// included, on a scan, an index walk with a residual test and a join filter.
TEST_F(InListTest, ParameterListsMatchTheChainOfEqualities) {
  make_table("t");
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER)");
  ok("INSERT INTO u VALUES (10, 1), (11, 2), (12, 3), (13, 5), (14, 7), (15, 9), (16, 4)");
  struct Case {
    std::string column;
    std::vector<std::string> items;
    bool negated = false;
  };
  const Case cases[] = {
      {"id", {"1", "5", "5", "9", "42"}},
      {"id", {"2.0", "3", "7.5"}},
      {"id", {"1", "NULL", "3"}},
      {"id", {"1", "NULL"}, true},
      {"i", {"2", "2", "NULL", "5.0"}},
      {"r", {"1", "2.5", "0", "9"}},
      {"s", {"'a'", "1", "'9'", "9"}},
      {"n", {"'abc'", "'Y'"}},
      {"d", {"'2024-01-01'", "DATE '2023-12-31'"}},
  };
  for (const Case& c : cases) {
    const std::string column = "t." + c.column;
    const Pred p = pred(column, c.items, c.negated);
    std::vector<std::string> items = c.items;
    for (int k = 0; k < 12; ++k) items.push_back(std::to_string(-1000000 - k));
    std::vector<Value> params;
    std::vector<std::string> marks;
    for (const std::string& item : items) {
      auto v = conn_->query("SELECT " + item, {});
      ASSERT_TRUE(v && v->rows.size() == 1) << item;
      params.push_back(v->rows[0][0]);
      marks.push_back(fmt::format("${}", params.size()));
    }
    const std::string in =
        fmt::format("{} {}IN ({})", column, c.negated ? "NOT " : "", fmt::join(marks, ", "));
    for (const char* shape : {"SELECT * FROM t WHERE {} ORDER BY id", "SELECT * FROM t WHERE g = 1 AND {} ORDER BY id",
                              "SELECT t.id, u.id FROM u JOIN t ON t.id = u.tid WHERE {} ORDER BY u.id"}) {
      const std::string with_params = fmt::format(fmt::runtime(shape), in);
      const std::string with_chain = fmt::format(fmt::runtime(shape), p.chain);
      auto x = conn_->query(with_params, params);
      auto y = conn_->query(with_chain, {});
      ASSERT_TRUE(x && y) << with_params << (x ? "" : x.error().text());
      EXPECT_EQ(render_rows(x->rows), render_rows(y->rows)) << with_params;
    }
  }
}

TEST_F(InListTest, KeyedPathsInExplain) {
  make_table("t");
  ok("CREATE TABLE c (a INTEGER, b INTEGER, v TEXT, PRIMARY KEY (a, b))");
  const struct {
    const char* sql;
    const char* lines;
  } cases[] = {
      {"SELECT * FROM t WHERE id IN (9, 1, 1, NULL)", "SEARCH TABLE t USING PRIMARY KEY (id IN (2 values)) of 7 rows"},
      {"SELECT * FROM t WHERE id IN (3.0) AND s = 'b'", "SEARCH TABLE t USING PRIMARY KEY (id IN (1 value)) of 7 rows"},
      {"SELECT * FROM c WHERE a = 1 AND b IN (2, 3)", "SEARCH TABLE c USING PRIMARY KEY (a = 1, b IN (2 values)) of 0 rows"},
      {"SELECT * FROM t WHERE g = 1 AND i IN (2, 5)", "SEARCH TABLE t USING INDEX t_gi (g = ?, i IN (2 values)) of 7 rows"},
      {"DELETE FROM t WHERE id IN (1, 2)", "DELETE FROM SEARCH TABLE t USING PRIMARY KEY (id IN (2 values)) of 7 rows"},
      // A point lookup is preferred; lists that cannot key the column exactly scan.
      {"SELECT * FROM t WHERE id = 2 AND id IN (1, 2)", "SEARCH TABLE t USING PRIMARY KEY (id = 2) of 7 rows"},
      {"SELECT * FROM t WHERE id IN (1, 2.5)", "SCAN TABLE t rows=7\nFILTER"},
      {"SELECT * FROM t WHERE id NOT IN (1, 2)", "SCAN TABLE t rows=7\nFILTER"},
      {"SELECT * FROM t WHERE id IN (1, 2) OR s = 'a'", "SCAN TABLE t rows=7\nFILTER"},
      {"SELECT * FROM t WHERE id IN (1, i)", "SCAN TABLE t rows=7\nFILTER"},
      {"SELECT * FROM t WHERE n IN ('a', 'b')", "SCAN TABLE t rows=7\nFILTER"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.sql), c.lines) << c.sql;
  EXPECT_EQ(rows("SELECT id FROM t WHERE id IN (9, 1, 1, NULL, 4000)"), "Integer(1)\nInteger(9)\n");
  EXPECT_EQ(rows("SELECT id FROM t WHERE g = 1 AND i IN (5, 2, 42)"), "Integer(2)\nInteger(7)\nInteger(5)\n");
  EXPECT_EQ(rows("SELECT id FROM t WHERE id IN (1, 2, 3) LIMIT 2"), "Integer(1)\nInteger(2)\n");
}

TEST_F(InListTest, DeleteAndUpdateChangeTheRowsTheChainNames) {
  const Pred cases[] = {
      pred("id", {"1", "5", "5", "NULL", "42"}),
      pred("i", {"2", "9"}),
  };
  for (const Pred& p : cases) {
    for (const char* extra : {"", " AND g = 1"}) {
      for (const char* stmt : {"DELETE FROM {} WHERE {}{}", "UPDATE {} SET s = 'changed', i = i + 100 WHERE {}{}"}) {
        ok("DROP TABLE IF EXISTS a");
        ok("DROP TABLE IF EXISTS b");
        make_table("a");
        make_table("b");
        ok(fmt::format(fmt::runtime(stmt), "a", p.in, extra));
        ok(fmt::format(fmt::runtime(stmt), "b", p.chain, extra));
        EXPECT_EQ(rows("SELECT * FROM a ORDER BY id"), rows("SELECT * FROM b ORDER BY id")) << stmt << " " << p.in;
        // The same inside an explicit transaction, through its own rows.
        ok("BEGIN");
        ok(fmt::format(fmt::runtime(stmt), "a", p.in, extra));
        ok(fmt::format(fmt::runtime(stmt), "b", p.chain, extra));
        EXPECT_EQ(rows("SELECT * FROM a WHERE id IN (1, 2, 5, 7, 9) ORDER BY id"),
                  rows("SELECT * FROM b WHERE id IN (1, 2, 5, 7, 9) ORDER BY id"));
        ok("COMMIT");
      }
    }
  }
}


TEST_F(InListTest, KeyPrefixListsReadOnlyTheirRanges) {
  // (s, n) leads with TEXT: 'a' must not reach the rows of 'aa'.
  ok("CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w INTEGER, PRIMARY KEY (src, dst, kind))");
  ok("CREATE TABLE p (s TEXT, n INTEGER, w INTEGER, PRIMARY KEY (s, n))");
  std::string edges, names;
  for (int i = 0; i < 3000; ++i) {
    edges += fmt::format("{}({}, {}, 'k{}', {})", i ? ", " : "", i / 10, i % 37, i % 3, i % 7);
    names += fmt::format("{}('{}', {}, {})", i ? ", " : "", std::string(1 + i % 3, static_cast<char>('a' + i % 5)), i, i % 4);
  }
  ok("INSERT INTO e VALUES " + edges);
  ok("INSERT INTO p VALUES " + names);
  EXPECT_EQ(plan("SELECT * FROM e WHERE src IN (3, 7, 250)"),
            "SEARCH TABLE e USING PRIMARY KEY PREFIX (src IN (3 values)) of 3000 rows");
  EXPECT_EQ(plan("SELECT * FROM e WHERE src = 4 AND dst IN (1, 5) AND w > 2"),
            "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = 4, dst IN (2 values)) of 3000 rows");
  EXPECT_EQ(plan("SELECT * FROM p WHERE s IN ('a', 'bb')"),
            "SEARCH TABLE p USING PRIMARY KEY PREFIX (s IN (2 values)) of 3000 rows");
  const Pred cases[] = {
      pred("src", {"3", "7", "7", "250", "NULL", "9000"}),
      pred("src", {"0", "299"}, false, 0),
      pred("s", {"'a'", "'bb'", "'ccc'", "'z'"}, false, 0),
  };
  for (const Pred& p : cases) {
    const char* table = p.in[0] == 's' && p.in[1] == ' ' ? "p" : "e";
    for (const char* shape : {"{}", "{} AND w > 2", "src = 4 AND dst IN (1, 5, 36) AND {}", "{} AND dst = 5"}) {
      if (table[0] == 'p' && std::string_view(shape).find("dst") != std::string_view::npos) continue;
      const std::string w1 = fmt::format(fmt::runtime(shape), p.in);
      const std::string w2 = fmt::format(fmt::runtime(shape), p.chain);
      const std::string expected = rows(fmt::format("SELECT * FROM {} WHERE {}", table, w2));
      EXPECT_EQ(rows(fmt::format("SELECT * FROM {} WHERE {}", table, w1)), expected) << w1;
      EXPECT_EQ(run(fmt::format("SELECT * FROM {} WHERE {}", table, w1)),
                script(fmt::format("SELECT * FROM {} WHERE {}", table, w2)))
          << w1;
    }
  }
  // Three ranges of ten entries each, not the table.
  auto counter = txn::push_access_counter(*core_->manager());
  EXPECT_EQ(rows("SELECT count(*) FROM (SELECT * FROM e WHERE src IN (3, 7, 250) LIMIT 100) AS r"), "Integer(30)\n");
  EXPECT_LT(counter.value(), 100u);
  EXPECT_EQ(rows("SELECT src, dst, kind FROM e WHERE src IN (7, 3) LIMIT 2"),
            "Integer(3) Integer(0) Text(\"k1\")\nInteger(3) Integer(1) Text(\"k2\")\n");
  // Writes through the prefixes, and reads of the write transaction's own rows.
  ok("CREATE TABLE f (src INTEGER, dst INTEGER, kind TEXT, w INTEGER, PRIMARY KEY (src, dst, kind))");
  ok("INSERT INTO f SELECT * FROM e");
  ok("BEGIN");
  ok("DELETE FROM e WHERE src IN (3, 250) AND w < 5");
  ok("DELETE FROM f WHERE (src = 3 OR src = 250) AND w < 5");
  ok("UPDATE e SET w = w + 10 WHERE src IN (7, 3)");
  ok("UPDATE f SET w = w + 10 WHERE src = 7 OR src = 3");
  EXPECT_EQ(rows("SELECT * FROM e WHERE src IN (3, 7, 250)"),
            rows("SELECT * FROM f WHERE src IN (3, 7, 250) ORDER BY src, dst, kind"));
  ok("COMMIT");
  EXPECT_EQ(rows("SELECT * FROM e ORDER BY src, dst, kind"), rows("SELECT * FROM f ORDER BY src, dst, kind"));
}

}  // namespace
}  // namespace quorvel::sql
