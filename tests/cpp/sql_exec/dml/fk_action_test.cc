// Referential actions through a connection: CASCADE, SET NULL, SET DEFAULT,
// RESTRICT and NO ACTION on DELETE and UPDATE of parent rows, cascade chains,
// self-referencing tables, and failures that leave every table unchanged.
#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using V = std::vector<std::string>;

TEST_F(DmlDb, CascadeChainsRunDepthFirstThroughEveryLevel) {
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT)");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER REFERENCES a(id) ON DELETE CASCADE ON UPDATE CASCADE, "
     "tag TEXT)");
  ok("CREATE INDEX b_tag ON b (tag)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, bid INTEGER REFERENCES b(id) ON DELETE CASCADE)");
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id) ON DELETE SET NULL)");
  ok("INSERT INTO a VALUES (1, 'one'), (2, 'two')");
  ok("INSERT INTO b VALUES (10, 1, 'x'), (11, 1, 'y'), (12, 2, 'z')");
  ok("INSERT INTO c VALUES (100, 10), (101, 11), (102, 12)");
  ok("INSERT INTO d VALUES (1000, 100), (1001, 102)");
  // ON UPDATE CASCADE moves the children's keys; the rows of a count once.
  EXPECT_EQ(affected("UPDATE a SET id = 5 WHERE id = 1"), 1u);
  EXPECT_EQ(text("SELECT id, aid FROM b ORDER BY id"), (V{"10|5", "11|5", "12|2"}));
  // ON DELETE CASCADE through b (a second index: child batch) and c, then SET NULL in d.
  EXPECT_EQ(affected("DELETE FROM a WHERE id = 5"), 1u);
  EXPECT_EQ(text("SELECT id FROM b"), (V{"12"}));
  EXPECT_EQ(text("SELECT id FROM c"), (V{"102"}));
  EXPECT_EQ(text("SELECT id, cid FROM d ORDER BY id"), (V{"1000|NULL", "1001|102"}));
  for (const char* t : {"a", "b", "c", "d"}) expect_consistent(t);
}

TEST_F(DmlDb, SetNullSetDefaultAndRestrict) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
  ok("INSERT INTO p VALUES (0, 'zero'), (1, 'one'), (2, 'two')");
  ok("CREATE TABLE n (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE SET NULL)");
  ok("CREATE TABLE s (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 0 REFERENCES p(id) ON DELETE SET DEFAULT)");
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, code TEXT REFERENCES p(code) ON UPDATE RESTRICT ON DELETE RESTRICT)");
  ok("INSERT INTO n VALUES (1, 1), (2, 2)");
  ok("INSERT INTO s VALUES (1, 1), (2, 2)");
  ok("INSERT INTO r VALUES (1, 'two')");
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 1"), 1u);
  EXPECT_EQ(text("SELECT id, pid FROM n ORDER BY id"), (V{"1|NULL", "2|2"}));
  EXPECT_EQ(text("SELECT id, pid FROM s ORDER BY id"), (V{"1|0", "2|2"}));
  // RESTRICT refuses before anything is written; keys it does not cover pass.
  const auto before = table_trees("p");
  EXPECT_EQ(err("DELETE FROM p WHERE id = 2"), "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'r'");
  EXPECT_EQ(err("UPDATE p SET code = 'TWO' WHERE id = 2"),
            "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'r'");
  EXPECT_EQ(table_trees("p"), before);
  EXPECT_EQ(text("SELECT pid FROM n WHERE id = 2"), (V{"2"}));
  // SET DEFAULT onto a default the parent lacks fails the whole statement.
  ok("CREATE TABLE s2 (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 9 REFERENCES p(id) ON DELETE SET DEFAULT)");
  ok("INSERT INTO p VALUES (3, 'three')");
  ok("INSERT INTO s2 VALUES (1, 3)");
  EXPECT_EQ(err("DELETE FROM p WHERE id = 3"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(text("SELECT id, pid FROM s2"), (V{"1|3"}));
  for (const char* t : {"p", "n", "s", "s2", "r"}) expect_consistent(t);
}

TEST_F(DmlDb, NoActionIsCheckedAtTheEndOfTheStatement) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, CONSTRAINT c_p FOREIGN KEY (pid) REFERENCES p(id))");
  ok("INSERT INTO p VALUES (1), (2)");
  ok("INSERT INTO c VALUES (1, 1)");
  EXPECT_EQ(err("DELETE FROM p WHERE id = 1"), "FOREIGN KEY constraint violated: c_p");
  EXPECT_EQ(err("UPDATE p SET id = 3 WHERE id = 1"), "FOREIGN KEY constraint violated: c_p");
  // The key goes and comes back within one statement: the check passes.
  EXPECT_EQ(affected("UPDATE p SET id = CASE id WHEN 1 THEN 5 ELSE 1 END"), 2u);
  EXPECT_EQ(text("SELECT id FROM p ORDER BY id"), (V{"1", "5"}));
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 5"), 1u);
  expect_consistent("p");
}

TEST_F(DmlDb, SelfReferencingRowsAndTheDirectCascade) {
  ok("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree(id) ON DELETE CASCADE)");
  ok("INSERT INTO tree VALUES (1, 1), (2, 1), (3, 2), (4, 3), (5, NULL)");
  // The moved row references itself: its own key change cascades onto it.
  ok("CREATE TABLE selfu (id INTEGER PRIMARY KEY, up INTEGER REFERENCES selfu(id) ON UPDATE CASCADE)");
  ok("INSERT INTO selfu VALUES (1, 1), (2, 1), (3, 2)");
  auto moved = conn_->execute("UPDATE selfu SET id = 10 WHERE id = 1 RETURNING id, up");
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(rows_of(moved->query()), (std::vector<Row>{{Value::integer(10), Value::integer(10)}}));
  EXPECT_EQ(text("SELECT id, up FROM selfu ORDER BY id"), (V{"2|10", "3|2", "10|10"}));
  expect_consistent("selfu");
  EXPECT_EQ(affected("DELETE FROM tree WHERE id = 2"), 1u);
  EXPECT_EQ(text("SELECT id FROM tree ORDER BY id"), (V{"1", "5"}));
  ok("CREATE TABLE rs (id INTEGER PRIMARY KEY, up INTEGER REFERENCES rs(id) ON DELETE RESTRICT ON UPDATE RESTRICT)");
  ok("INSERT INTO rs VALUES (1, 1), (2, 1)");
  EXPECT_EQ(err("DELETE FROM rs WHERE id = 1"), "FOREIGN KEY constraint violated: cannot change 'rs': referenced by 'rs'");
  EXPECT_EQ(affected("DELETE FROM rs WHERE id = 2"), 1u);
  EXPECT_EQ(err("UPDATE rs SET id = 9 WHERE id = 1"), "FOREIGN KEY constraint violated: cannot change 'rs': referenced by 'rs'");
  EXPECT_EQ(affected("DELETE FROM rs WHERE id = 1"), 1u);  // references only itself
  // A child with only its backing index and nothing watching it: rows go directly.
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE k (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)");
  ok("INSERT INTO p VALUES (1), (2)");
  ok("INSERT INTO k VALUES (1, 1), (2, 1), (3, 2)");
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 2"), 1u);
  EXPECT_EQ(text("SELECT id FROM k ORDER BY id"), (V{"1", "2"}));
  EXPECT_EQ(affected("DELETE FROM p"), 1u);  // every child row: both trees emptied
  EXPECT_TRUE(text("SELECT id FROM k").empty());
  for (const char* t : {"tree", "rs", "p", "k"}) expect_consistent(t);
}

}  // namespace
}  // namespace quorvel::sql::update_test
