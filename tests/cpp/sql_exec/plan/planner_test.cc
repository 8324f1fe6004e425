// The access path chosen for each WHERE shape, as EXPLAIN prints it, and the
// same rows whichever path runs (index, key or full scan).
#include <random>

#include "sql/catalog/stored_expr.h"
#include "sql/exec/plan/planner.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Checks the planner from two sides: the text EXPLAIN prints for a condition, and the rows that
// condition returns. The fixture's plan helper flattens EXPLAIN output into one string, so an
// expected path is a plain string comparison. Row checks run a condition twice, once bare and once
// as `(condition) = TRUE`, which offers the planner no path. The last test also calls the planner
// directly, on a schema amended in memory, to read the fields of the chosen path. Expected row
// counts and index choices depend on the inserted rows and on the order in which indexes are
// created.
class PlannerTest : public SqlConnFixture {
 protected:
  // The plan lines joined by "\n", or "error: ...".
  std::string plan(std::string_view sql, std::vector<Value> params = {}) {
    // The parameters are bound to the EXPLAIN statement itself, so a condition on $1 is planned
    // with its value at hand.
    auto r = conn_->query(fmt::format("EXPLAIN {}", sql), params);
    // A failed statement becomes ordinary text, so the caller's comparison fails and shows the
    // message instead of reading rows that do not exist.
    if (!r) return "error: " + r.error().text();
    std::vector<std::string> lines;
    for (const auto& row : r->rows) lines.emplace_back(row[0].as_text());
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  void make_table() {
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, name TEXT COLLATE NOCASE, r REAL)");
    // Six rows, the count that the expected plan lines repeat; adding or removing one changes
    // those strings.
    ok("INSERT INTO p VALUES (1, 1, 2, 'Ann', 0.5), (2, 1, 3, 'bob', -1.0), (3, 2, 2, 'ABC', 0.0), "
       "(4, NULL, 1, 'abc', NULL), (5, 3, NULL, NULL, 2.5), (6, 1, 2, 'Cy', 1.5)");
    // i_a has to be created before i_ab: both can serve `a = 1`, and the expected line names i_a.
    ok("CREATE INDEX i_a ON p (a)");
    ok("CREATE INDEX i_ab ON p (a, b)");
    ok("CREATE INDEX i_name ON p (name)");
  }
};

// Primary key bounds are printed as values after fitting them to an INTEGER key: 5.0 becomes 5,
// `id > 2.5` becomes `id >= 3` and `id <= 2.5` becomes `id < 3`. No integer equals 5.5, so that
// equality yields no key and stays a filter over the scan. Index bounds are printed as `?`.
TEST_F(PlannerTest, ChosenPathPerPredicateShape) {
  make_table();
  struct Case {
    const char* where;
    const char* lines;
  };
  const Case cases[] = {
      {"", "SCAN TABLE p rows=6"},
      {"WHERE id = 5", "SEARCH TABLE p USING PRIMARY KEY (id = 5) of 6 rows"},
      {"WHERE id = 5.0 AND b = 1", "SEARCH TABLE p USING PRIMARY KEY (id = 5) of 6 rows"},
      {"WHERE id = 5.5", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE id > 2.5", "SEARCH TABLE p USING PRIMARY KEY RANGE (id >= 3) of 6 rows"},
      {"WHERE id <= 2.5", "SEARCH TABLE p USING PRIMARY KEY RANGE (id < 3) of 6 rows"},
      {"WHERE 5 < id", "SEARCH TABLE p USING PRIMARY KEY RANGE (id > 5) of 6 rows"},
      {"WHERE id BETWEEN 1 AND 3", "SEARCH TABLE p USING PRIMARY KEY RANGE (id >= 1, id <= 3) of 6 rows"},
      {"WHERE id NOT BETWEEN 1 AND 3", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE id IN (1, 2) OR id = 3", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE id = NULL", "SCAN TABLE p rows=6\nFILTER"},
      // Equal scores: the index defined first wins.
      {"WHERE a = 1", "SEARCH TABLE p USING INDEX i_a (a = ?) of 6 rows"},
      {"WHERE a = 1 AND b = 2", "SEARCH TABLE p USING INDEX i_ab (a = ?, b = ?) of 6 rows"},
      {"WHERE b > 2 AND a = 1", "SEARCH TABLE p USING INDEX i_ab (a = ?, b > ?) of 6 rows"},
      {"WHERE a > 1 AND a <= 3", "SEARCH TABLE p USING INDEX i_a (a > ?, a <= ?) of 6 rows"},
      {"WHERE b = 2", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE a = random()", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE a = CAST('1' AS INTEGER)", "SEARCH TABLE p USING INDEX i_a (a = ?) of 6 rows"},
      {"WHERE a = abs(-1)", "SEARCH TABLE p USING INDEX i_a (a = ?) of 6 rows"},
      {"WHERE a = 'x'", "SCAN TABLE p rows=6\nFILTER"},
      // A NOCASE column is served by an index keyed under NOCASE.
      {"WHERE name = 'ABC'", "SEARCH TABLE p USING INDEX i_name (name = ?) of 6 rows"},
      {"WHERE r >= 0", "SCAN TABLE p rows=6\nFILTER"},
      {"WHERE id > 2 AND a = 1", "SEARCH TABLE p USING PRIMARY KEY RANGE (id > 2) of 6 rows"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(fmt::format("SELECT * FROM p {}", c.where)), c.lines) << c.where;
  EXPECT_EQ(plan("SELECT * FROM p WHERE a = $1", {Value::integer(1)}), "SEARCH TABLE p USING INDEX i_a (a = ?) of 6 rows");
  // Parameters bind by number, not by place in the text: $1 is 1 and belongs to id, hence `id =
  // 1`. The full primary key also beats the index on a.
  EXPECT_EQ(plan("SELECT * FROM p WHERE a = $2 AND id = $1", {Value::integer(1), Value::integer(9)}),
            "SEARCH TABLE p USING PRIMARY KEY (id = 1) of 6 rows");
}

TEST_F(PlannerTest, IndexChoiceRules) {
  ok("CREATE TABLE k (x INTEGER, y INTEGER, z INTEGER, v TEXT, PRIMARY KEY (x, y))");
  ok("INSERT INTO k VALUES (1, 1, 5, 'a'), (1, 2, 6, 'b'), (2, 1, 5, 'c')");
  ok("CREATE INDEX k_z ON k (z)");
  // The index columns z and v together with the key columns x and y make up the whole row, which
  // is why `SELECT *` through this index is expected to be COVERING.
  ok("CREATE UNIQUE INDEX k_zu ON k (z, v)");
  // `v = 'a'` and `v > 'a'` can be true only for a non-NULL v, so either one qualifies for this
  // partial index without repeating its condition.
  ok("CREATE INDEX k_v_part ON k (v) WHERE v IS NOT NULL");
  // This index is expected only when the WHERE itself contains `y > 0`. `y = 1` implies that too,
  // yet its expected plan is a scan.
  ok("CREATE INDEX k_y_part ON k (y) WHERE y > 0");
  // The expression is matched by meaning rather than spelling: `LOWER(k.v)` finds it as `lower(v)`
  // does, while `upper(v)` does not.
  ok("CREATE INDEX k_low ON k (lower(v))");
  struct Case {
    const char* where;
    const char* lines;
  };
  const Case cases[] = {
      {"x = 1", "SEARCH TABLE k USING PRIMARY KEY PREFIX (x = 1) of 3 rows"},
      {"x = 1 AND y = 2", "SEARCH TABLE k USING PRIMARY KEY (x = 1, y = 2) of 3 rows"},
      {"y = 2", "SCAN TABLE k rows=3\nFILTER"},
      // A prefix that is not the whole WHERE gives way to an index; of two
      // equal candidates the unique one wins.
      {"x = 1 AND z = 5", "SEARCH TABLE k USING INDEX k_zu (z = ?) of 3 rows COVERING"},
      {"x = 1 AND v > 'a'", "SEARCH TABLE k USING INDEX k_v_part (v > ?) of 3 rows"},
      {"x = 1 AND y > 0", "SEARCH TABLE k USING INDEX k_y_part (y > ?) of 3 rows"},
      {"z = 5 AND v = 'a'", "SEARCH TABLE k USING INDEX k_zu (z = ?, v = ?) of 3 rows COVERING"},
      {"z = 5 AND x = 2", "SEARCH TABLE k USING INDEX k_zu (z = ?) of 3 rows COVERING"},
      {"v = 'a'", "SEARCH TABLE k USING INDEX k_v_part (v = ?) of 3 rows"},
      {"y = 1 AND y > 0", "SEARCH TABLE k USING INDEX k_y_part (y = ?) of 3 rows"},
      {"y = 1", "SCAN TABLE k rows=3\nFILTER"},
      {"lower(v) = 'a'", "SEARCH TABLE k USING INDEX k_low of 3 rows"},
      {"LOWER(k.v) = 'a'", "SEARCH TABLE k USING INDEX k_low of 3 rows"},
      {"upper(v) = 'a'", "SCAN TABLE k rows=3\nFILTER"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(fmt::format("SELECT * FROM k WHERE {}", c.where)), c.lines) << c.where;
  // Runs the expression index instead of only explaining it; 'b' is stored in the row with key (1,
  // 2).
  EXPECT_EQ(rows("SELECT x, y FROM k WHERE lower(v) = 'b'"), "Integer(1) Integer(2)\n");
}

// Every predicate gives the same rows through its chosen path as through a
// full scan of the same condition (wrapped so that no path applies).
TEST_F(PlannerTest, SameRowsWhicheverPathRuns) {
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT COLLATE NOCASE)");
  // A fixed seed gives the same table on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string values;
  for (int i = 1; i <= 400; ++i) {
    // Draws 0 to 8, with 8 stored as NULL, so a holds 0 to 7 or NULL; b likewise holds 0 to 3 or
    // NULL.
    const int a = static_cast<int>(rng() % 9);
    const int b = static_cast<int>(rng() % 5);
    // 'x' and 'X' are equal under the column's NOCASE, so a search for either must return both
    // spellings.
    const char* s[] = {"'x'", "'X'", "'y'", "NULL"};
    values += fmt::format("{}({}, {}, {}, {})", i == 1 ? "" : ", ", i, a == 8 ? "NULL" : std::to_string(a),
                          b == 4 ? "NULL" : std::to_string(b), s[rng() % 4]);
  }
  ok("INSERT INTO d VALUES " + values);
  ok("CREATE INDEX d_a ON d (a)");
  ok("CREATE INDEX d_ab ON d (a, b)");
  ok("CREATE INDEX d_aid ON d (a, id)");
  // s repeats heavily; the id in the key is what lets this index be UNIQUE.
  ok("CREATE UNIQUE INDEX d_sid ON d (s, id)");
  const char* wheres[] = {
      "a = 3", "a = 3 AND b = 1", "a = 3 AND b > 1", "a >= 2 AND a < 5", "a > 6", "a < 2", "a = 3 AND id > 200",
      "a = 3 AND id >= 100 AND id < 300", "s = 'X'", "s = 'x' AND id < 50", "id BETWEEN 10 AND 20",
      "a = 7 AND b IS NULL", "a = 2.0", "b < 1 AND a = 1",
  };
  for (const char* w : wheres) {
    const std::string fast = fmt::format("SELECT id, a, b, s FROM d WHERE {} ORDER BY id", w);
    // The wrapping keeps the meaning: where the condition is NULL, `NULL = TRUE` is NULL as well,
    // and the row is dropped either way.
    const std::string slow = fmt::format("SELECT id, a, b, s FROM d WHERE ({}) = TRUE ORDER BY id", w);
    // Without this check a condition that fell back to a scan would compare one scan with another
    // and prove nothing.
    EXPECT_NE(plan(fast).find("SEARCH"), std::string::npos) << w << ": " << plan(fast);
    EXPECT_EQ(rows(fast), rows(slow)) << w;
  }
  // No INTEGER equals 2.5, so the bound must not be rounded to 2 or 3.
  EXPECT_EQ(rows("SELECT id FROM d WHERE a = 2.5"), "");
  // Batch mode under LIMIT walks the primary-key-ordered index in passes.
  for (const char* w : {"a = 3 AND id > 0", "a = 3 AND id > 0 AND b = 2", "a = 1 AND id < 390"}) {
    // These queries have no ORDER BY, so row order is compared too: with a fixed, d_aid yields
    // ascending ids, as the table scan does. 1000 exceeds the table's 400 rows, so that pass runs
    // to the end.
    for (int limit : {1, 10, 40, 1000}) {
      const std::string fast = fmt::format("SELECT id FROM d WHERE {} LIMIT {}", w, limit);
      const std::string slow = fmt::format("SELECT id FROM d WHERE ({}) = TRUE LIMIT {}", w, limit);
      EXPECT_EQ(rows(fast), rows(slow)) << w << " " << limit;
    }
  }
  EXPECT_EQ(plan("SELECT id FROM d WHERE a = 3 AND id > 0 LIMIT 5"),
            "SEARCH TABLE d USING INDEX d_aid (a = ?, id > ?) of 400 rows\nLIMIT 5");
  // The write transaction's own rows are seen through the index.
  ok("BEGIN");
  // This row meets the three conditions below, and it is the only one with an id above 500.
  ok("INSERT INTO d VALUES (1000, 3, 3, 'z')");
  for (const char* w : {"a = 3", "a = 3 AND b = 3", "a = 3 AND id > 500"}) {
    EXPECT_EQ(rows(fmt::format("SELECT id FROM d WHERE {} ORDER BY id", w)),
              rows(fmt::format("SELECT id FROM d WHERE ({}) = TRUE ORDER BY id", w)))
        << w;
  }
  ok("ROLLBACK");
}

TEST_F(PlannerTest, InvertedIndexes) {
  ok("CREATE TABLE g (id INTEGER PRIMARY KEY, doc JSONB, body TEXT)");
  // Rows 1 and 3 contain `{"a": 1}`, row 4 is NULL throughout. The empty object is contained in
  // any non-NULL document, so it should match rows 1 to 3.
  ok("INSERT INTO g VALUES (1, CAST('{\"a\": 1, \"t\": [\"x\"]}' AS JSONB), 'the cat and the dog'), "
     "(2, CAST('{\"a\": 2}' AS JSONB), 'a cat alone'), (3, CAST('{\"a\": 1, \"b\": 2}' AS JSONB), 'dog days'), "
     "(4, NULL, NULL)");
  ok("CREATE INDEX g_doc ON g USING gin (doc)");
  const char* wheres[] = {
      "doc @> CAST('{\"a\": 1}' AS JSONB)",
      "doc @> CAST('{\"a\": 1, \"b\": 2}' AS JSONB)",
      "doc @> CAST('{\"t\": [\"x\"]}' AS JSONB)",
      "doc @> CAST('{\"zz\": 1}' AS JSONB)",
      "doc @> CAST('{}' AS JSONB)",
  };
  for (const char* w : wheres) {
    EXPECT_EQ(rows(fmt::format("SELECT id FROM g WHERE {} ORDER BY id", w)),
              rows(fmt::format("SELECT id FROM g WHERE ({}) = TRUE ORDER BY id", w)))
        << w;
  }
  EXPECT_EQ(rows("SELECT id FROM g WHERE doc @> CAST('{\"a\": 1}' AS JSONB) ORDER BY id"), "Integer(1)\nInteger(3)\n");
  // EXPLAIN shows the inverted index that serves the containment.
  EXPECT_EQ(plan("SELECT id FROM g WHERE doc @> CAST('{\"a\": 1}' AS JSONB)"),
            "SEARCH TABLE g USING INVERTED INDEX of 4 rows");

  // The planner's inverted step over a full-text index (planned from the schema alone).
  auto table = conn_->table_schema("g");
  ASSERT_TRUE(table);
  // The edited parts build a separate schema used only for planning; the connection's table gets
  // no full-text index, so these paths are inspected and not run.
  TableSchema::Parts parts = table->parts();
  IndexDef fts;
  fts.name = "g_body";
  fts.kind = IndexKind::Fts;
  fts.option = static_cast<std::uint8_t>(FtsConfig::English);  // TEXT is matched under english
  // Column positions count from zero: id is 0, doc is 1, body is 2.
  fts.key_parts.push_back(IndexKeyPart::column_part(2));
  parts.indexes.push_back(std::move(fts));
  auto with_fts = TableSchema::create(std::move(parts));
  ASSERT_TRUE(with_fts);
  struct Case {
    const char* where;
    // Passed to the planner as its permission for an inverted path; with false, even `cat & dog`
    // must not get one.
    bool allow;
    std::vector<std::string> keys;  // empty: no inverted path
    // 1 when the keys alone do not settle the match: `cat & !dog` looks up only cat, and the
    // exclusion of dog remains to be tested.
    int complex;
  };
  // Expected keys are sorted and free of duplicates, so `dog & cat & dog` gives cat, dog. `cat |
  // dog` has no word that each match must contain, and a further AND term also rules the path out.
  const Case cases[] = {
      {"body @@ to_tsquery('cat & dog')", true, {"cat", "dog"}, 0},
      {"body @@ to_tsquery('dog & cat & dog')", true, {"cat", "dog"}, 0},
      {"body @@ to_tsquery('cat & cow:*')", true, {"cat"}, 1},
      {"body @@ to_tsquery('cat & !dog')", true, {"cat"}, 1},
      {"body @@ to_tsquery('cat | dog')", true, {}, 0},
      {"body @@ to_tsquery('cat & dog')", false, {}, 0},
      {"body @@ to_tsquery('cat & dog') AND id > 0", true, {}, 0},
      {"doc @> CAST('{\"a\": 1}' AS JSONB)", true, {"?"}, 1},
      {"doc @@ to_tsquery('cat')", true, {}, 0},
  };
  for (const Case& c : cases) {
    auto where = parse_expr_text(c.where);
    ASSERT_TRUE(where) << c.where;
    const AccessPath path = plan_access_path(*with_fts, &*where, c.allow, {});
    auto* inv = path.get_if<AccessPath::InvertedScan>();
    // An empty list means another kind of path is expected, so there is no inverted scan to look
    // into.
    if (c.keys.empty()) {
      EXPECT_FALSE(inv) << c.where;
      continue;
    }
    ASSERT_TRUE(inv) << c.where;
    EXPECT_EQ(static_cast<int>(inv->complex_query), c.complex) << c.where;
    // `?` stands for keys whose bytes are not compared; only the tree, the kind and the flag are
    // checked for the JSONB index.
    if (c.keys[0] == "?") {
      EXPECT_EQ(inv->tree_name, "__idx_g_g_doc");
      EXPECT_EQ(inv->kind, 0);
      continue;
    }
    EXPECT_EQ(inv->tree_name, "__idx_g_g_body");
    std::vector<std::string> keys;
    // Keys are byte sequences, turned into strings so that a mismatch prints readably; the
    // comparison is sensitive to their order.
    for (const auto& k : inv->keys) keys.emplace_back(k.begin(), k.end());
    EXPECT_EQ(keys, c.keys) << c.where;
  }
}

}  // namespace
}  // namespace quorvel::sql
